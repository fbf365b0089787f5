/*
 * Ties the local engines' life to the framework's callbacks. Setup hands the launch to a detached
 * thread and returns, so the event loop need not wait for it. The window and exit events each ask
 * for the same stop, so one shut-down can request it more than once.
 */
#include "shell/hooks.h"

#include <cstdio>
#include <cstdlib>

#include "engine/autostart.h"
#include "engine/stop.h"
#include "platform/thread.h"
#include "shell/app_parts.h"
#include "shell/server_trust.h"
#include "shell/start_checks.h"
#include "shell/update_commands.h"

namespace vm {
namespace {

constexpr std::size_t kStartupThreadStack = 2 * 1024 * 1024;

}  // namespace

vm::Result<void> setup_hook(desktop::App& app) {
  accept_server_certificate(app.handle());
  // The handle is captured by value because the detached thread outlives this call and its `app`
  // reference.
  auto started = start_detached_thread(kStartupThreadStack, [app = app.handle()] {
    auto& state = app_state(app);
    autostart_engines(state, resource_lookup(app), start_checks(state));
    // Beside the installed tree only, so it may follow the launches.
    finish_interrupted_update(app);
  });
  if (!started) {
    // Without the start-up thread no engine would ever start: end here.
    std::fprintf(stderr, "failed to spawn the start-up thread: %s\n", started.error().c_str());
    // Ends at once, without static destructors or exit handlers; the message is already out, since
    // stderr is unbuffered.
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
  // NoWait keeps the main thread from being held up by an engine's exit.
  if (event == desktop::WindowEvent::Destroyed) stop_all_engines(app_state(app), StopWait::NoWait);
}

void run_event_handler(desktop::AppHandle app, desktop::RunEvent event) {
  if (event == desktop::RunEvent::ExitRequested || event == desktop::RunEvent::Exit)
    stop_all_engines(app_state(app), StopWait::NoWait);
}

}  // namespace vm
