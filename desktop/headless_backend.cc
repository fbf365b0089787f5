// The event loop without a window: a queue of jobs run on the thread that
// calls run_loop(). Used by the tests and by a run without a display.
#include <deque>
#include <optional>

#include "desktop/app.h"
#include "platform/mutex.h"

namespace desktop {
namespace {

class HeadlessBackend final : public Backend {
 public:
  vm::Result<void> create_windows(AppHandle) override { return {}; }

  void run_loop() override EXCLUDES(mutex_) {
    while (auto job = next_job()) (*job)();
  }

  void post(std::function<void()> fn) override EXCLUDES(mutex_) {
    vm::MutexLock lock(mutex_);
    jobs_.push_back(std::move(fn));
    ready_.notify_one();
  }

  void quit() override EXCLUDES(mutex_) {
    vm::MutexLock lock(mutex_);
    quit_ = true;
    ready_.notify_one();
  }

  std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
  void emit(std::string_view, const std::string&) override {}
  void accept_certificate(const std::string&, const std::string&) override {}

 private:
  // The next posted job; none once quit was asked and every job posted
  // before it has run.
  std::optional<std::function<void()>> next_job() EXCLUDES(mutex_) {
    vm::MutexLock lock(mutex_);
    while (!quit_ && jobs_.empty()) ready_.wait(mutex_);
    if (jobs_.empty()) return std::nullopt;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  vm::Mutex mutex_;
  vm::CondVar ready_;  // a job was posted, or quit was asked
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  bool quit_ GUARDED_BY(mutex_) = false;
};

}  // namespace

std::unique_ptr<Backend> make_headless_backend() { return std::make_unique<HeadlessBackend>(); }

}  // namespace desktop
