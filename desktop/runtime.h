// The asynchronous runtime that serves commands off the main thread: a fixed
// set of workers for short tasks and a blocking pool that grows with demand
// (up to a cap, idle threads retire) for work that waits on processes or the
// network. Both are thread-safe. A thread starts when a job finds none idle,
// so a run that posts nothing starts none. Jobs must not throw; a job that does ends
// the process (an internal invariant failure).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

#include "platform/mutex.h"

namespace desktop {

class ThreadPool {
 public:
  // Threads start while jobs wait, up to `max_threads`; the first
  // `min_threads` of them stay for the pool's life.
  ThreadPool(std::size_t min_threads, std::size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job) EXCLUDES(mutex_);

 private:
  void worker(bool permanent) EXCLUDES(mutex_);
  // The next job for a worker; none once the worker is to end (the pool
  // stops, or a grown thread found nothing for a while), and then the
  // worker is no longer counted.
  std::optional<std::function<void()>> next_job(bool permanent) EXCLUDES(mutex_);

  vm::Mutex mutex_;
  vm::CondVar ready_;    // a job was posted, or the pool stops
  vm::CondVar drained_;  // the last thread has ended
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  std::size_t threads_ GUARDED_BY(mutex_) = 0;
  std::size_t idle_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  const std::size_t min_, max_;
};

class Runtime {
 public:
  Runtime();
  // A short task (a task command).
  void spawn(std::function<void()> task) { workers_.post(std::move(task)); }
  // Work that blocks: waits for a process, a port or the network.
  void spawn_blocking(std::function<void()> job) { blocking_.post(std::move(job)); }

 private:
  ThreadPool workers_;
  ThreadPool blocking_;
};

}  // namespace desktop
