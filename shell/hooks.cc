#include "shell/hooks.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/autostart.h"
#include "engine/stop.h"
#include "shared/app_state.h"

namespace vm {
namespace {

struct StartupJob {
  desktop::AppHandle app;
  std::filesystem::path data_dir;
};

void* startup_thread(void* arg) {
  std::unique_ptr<StartupJob> job(static_cast<StartupJob*>(arg));
  autostart_engines(job->app, job->data_dir);
  return nullptr;
}

}  // namespace

vm::Result<void> setup_hook(desktop::App& app, const std::filesystem::path& data_dir) {
  auto* job = new StartupJob{app.handle(), data_dir};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, startup_thread, job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Without the start-up thread no engine would ever start: end here.
    std::fprintf(stderr, "failed to spawn the start-up thread: %s\n", std::strerror(rc));
    std::_Exit(1);
  }
  return {};
}

void focus_main_window(desktop::AppHandle app, std::vector<std::string>, std::string) {
  auto window = app.window("main");
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void window_event_handler(desktop::AppHandle app, desktop::Window&, desktop::WindowEvent event) {
  if (event == desktop::WindowEvent::Destroyed) stop_all_engines(app.state<AppState>());
}

void run_event_handler(desktop::AppHandle app, desktop::RunEvent event) {
  if (event == desktop::RunEvent::ExitRequested || event == desktop::RunEvent::Exit)
    stop_all_engines(app.state<AppState>());
}

}  // namespace vm
