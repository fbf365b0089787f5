// The event loop without a window: a queue of jobs run on the thread that
// calls run_loop(). Used by the tests and by a run without a display.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "desktop/app.h"

namespace desktop {
namespace {

class HeadlessBackend final : public Backend {
 public:
  vm::Result<void> create_windows(AppHandle) override { return {}; }

  void run_loop() override {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return quit_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  void post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    ready_.notify_one();
  }

  void quit() override {
    std::lock_guard lock(mutex_);
    quit_ = true;
    ready_.notify_one();
  }

  std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
  void emit(std::string_view, const std::string&) override {}
  void accept_certificate(const std::string&, const std::string&) override {}

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool quit_ = false;
};

}  // namespace

std::unique_ptr<Backend> make_headless_backend() { return std::make_unique<HeadlessBackend>(); }

}  // namespace desktop
