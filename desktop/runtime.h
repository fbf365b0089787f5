// The asynchronous runtime that serves commands off the main thread: a fixed
// set of workers for short tasks and a blocking pool that grows with demand
// (up to a cap, idle threads retire) for work that waits on processes or the
// network. Both are thread-safe. Jobs must not throw; a job that does ends
// the process (an internal invariant failure).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace desktop {

class ThreadPool {
 public:
  // `min_threads` stay for the pool's life; more start while jobs wait, up to `max_threads`.
  ThreadPool(std::size_t min_threads, std::size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);

 private:
  void worker(bool permanent);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0, idle_ = 0;
  const std::size_t min_, max_;
  bool stopping_ = false;
  std::condition_variable drained_;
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
