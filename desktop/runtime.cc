#include "desktop/runtime.h"

#include <chrono>
#include <exception>

namespace desktop {

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads)
    : min_(min_threads), max_(max_threads < min_threads ? min_threads : max_threads) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < min_; ++i) {
    ++threads_;
    std::thread(&ThreadPool::worker, this, true).detach();
  }
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  ready_.notify_all();
  drained_.wait(lock, [&] { return threads_ == 0; });
}

void ThreadPool::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ < jobs_.size() && threads_ < max_) {
    ++threads_;
    std::thread(&ThreadPool::worker, this, false).detach();
  } else {
    ready_.notify_one();
  }
}

void ThreadPool::worker(bool permanent) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool woke = true;
    if (permanent) ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    else woke = ready_.wait_for(lock, std::chrono::seconds(10), [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty() && (stopping_ || !woke)) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      std::terminate();
    }
    lock.lock();
  }
  if (--threads_ == 0) drained_.notify_all();
}

Runtime::Runtime() : workers_(4, 4), blocking_(0, 64) {}

}  // namespace desktop
