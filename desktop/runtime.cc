#include "desktop/runtime.h"

#include <chrono>
#include <exception>
#include <thread>

namespace desktop {

namespace {
// How long a thread beyond the pool's minimum waits for a job before it ends.
constexpr auto kIdleLife = std::chrono::seconds(10);
}  // namespace

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads)
    : min_(min_threads), max_(max_threads < min_threads ? min_threads : max_threads) {}

ThreadPool::~ThreadPool() {
  vm::MutexLock lock(mutex_);
  stopping_ = true;
  ready_.notify_all();
  while (threads_ != 0) drained_.wait(mutex_);
}

void ThreadPool::post(std::function<void()> job) {
  vm::MutexLock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ < jobs_.size() && threads_ < max_) {
    // The first `min_` threads stay; the ones beyond retire when idle.
    const bool permanent = threads_ < min_;
    ++threads_;
    std::thread(&ThreadPool::worker, this, permanent).detach();
  } else {
    ready_.notify_one();
  }
}

std::optional<std::function<void()>> ThreadPool::next_job(bool permanent) {
  vm::MutexLock lock(mutex_);
  ++idle_;
  const auto deadline = std::chrono::steady_clock::now() + kIdleLife;
  while (!stopping_ && jobs_.empty()) {
    if (permanent) ready_.wait(mutex_);
    else if (!ready_.wait_until(mutex_, deadline)) break;
  }
  --idle_;
  // Jobs posted before the pool stopped still run.
  if (jobs_.empty()) {
    if (--threads_ == 0) drained_.notify_all();
    return std::nullopt;
  }
  auto job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void ThreadPool::worker(bool permanent) {
  // After the last next_job the pool may be gone: nothing here touches it.
  while (auto job = next_job(permanent)) {
    try {
      (*job)();
    } catch (...) {
      std::terminate();
    }
  }
}

Runtime::Runtime() : workers_(4, 4), blocking_(0, 64) {}

}  // namespace desktop
