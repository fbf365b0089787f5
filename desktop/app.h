// Our small web-view application framework: an application builder, managed
// state looked up by type, one command handler, events to the page, hooks for
// setup, window events and run events, the asynchronous runtime and the
// lookup of files in the resource folder.
//
// The event loop runs on the main thread. Hooks and the command handler run
// there too; commands that finish elsewhere answer through their responder,
// which the window hands back to the main loop. An AppHandle is a cheap
// copyable reference to the running application, usable from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "desktop/app_context.h"
#include "desktop/invoke.h"
#include "desktop/runtime.h"
#include "platform/result.h"

namespace desktop {

enum class WindowEvent { Destroyed, CloseRequested };
enum class RunEvent { Ready, ExitRequested, Exit };

// A native window as the hooks see it. Requests may fail; callers decide.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual vm::Result<void> unminimize() = 0;
  virtual vm::Result<void> show() = 0;
  virtual vm::Result<void> set_focus() = 0;
};

// Sends a named event with a JSON payload to the page's listeners.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

class AppCore;
class App;

class AppHandle : public EventEmitter {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // The managed state of type T; it must have been registered.
  template <class T>
  T& state() const {
    return *static_cast<T*>(state_ptr(typeid(T)));
  }

  void emit(std::string_view event, const Json& payload) override;
  // Makes the windows' web view accept exactly this certificate (PEM text)
  // from exactly this host (as the page's addresses name it) beside what the
  // system's store trusts; any other certificate the store would refuse
  // stays refused, this one included at any other host. Any thread; it takes
  // effect on the main loop, before any later request of the page. The web
  // view cannot take a certificate back, so an acceptance lasts until the
  // program ends; a caller that no longer wants it does not give it again
  // at the next start. A text that is no certificate accepts nothing.
  void accept_certificate(std::string host, std::string pem) const;
  std::shared_ptr<Window> window(std::string_view label) const;
  Runtime& runtime() const;
  const AppContext& context() const;
  // The program's command line, the program's name first.
  const std::vector<std::string>& args() const;
  // The application's version text, from its configuration.
  const std::string& version() const;
  // A file or folder of the resource folder, when it exists there.
  std::optional<std::filesystem::path> resolve_resource(std::string_view relative) const;
  // Ends the event loop; the process then exits with `code`.
  void exit(int code) const;
  // Ends the event loop and starts the program again with its arguments.
  void restart() const;

  // For the window backend (main thread): one call of the page, handed to the
  // command handler; a window event; the user's or the last window's request
  // to quit.
  void dispatch(Invoke call) const;
  void window_event(Window& window, WindowEvent event) const;
  void request_exit() const;

 private:
  void* state_ptr(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

// The window system behind the framework: the real window or a headless loop.
class Backend {
 public:
  virtual ~Backend() = default;
  // Main thread, before the loop runs: creates the configured windows.
  virtual vm::Result<void> create_windows(AppHandle app) = 0;
  // Main thread: runs the loop until quit().
  virtual void run_loop() = 0;
  // Any thread.
  virtual void post(std::function<void()> fn) = 0;
  virtual void quit() = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // Main thread: delivers an event (compact JSON payload) to the page.
  virtual void emit(std::string_view event, const std::string& payload_json) = 0;
  // Main thread: see AppHandle::accept_certificate. Also before the windows
  // exist; a backend without a web view ignores it.
  virtual void accept_certificate(const std::string& host, const std::string& pem) = 0;
};

// A loop without any window, for tests and headless runs.
std::unique_ptr<Backend> make_headless_backend();

using InvokeHandler = std::function<bool(AppHandle, Invoke&)>;
using SetupHook = std::function<vm::Result<void>(App&)>;
using WindowEventHandler = std::function<void(AppHandle, Window&, WindowEvent)>;
using RunEventHandler = std::function<void(AppHandle, RunEvent)>;
using SecondLaunchHandler = std::function<void(AppHandle, std::vector<std::string> args, std::string cwd)>;
using BackendFactory = std::function<std::unique_ptr<Backend>()>;
// Shows the user a short message (title, text) before any window exists and
// returns once it is dismissed; where no display can be opened, nothing.
using NoticeHandler = std::function<void(const std::string& title, const std::string& text)>;

class Builder {
 public:
  Builder(int argc = 0, char** argv = nullptr);
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& single_instance(SecondLaunchHandler handler);
  template <class T>
  Builder& manage(std::unique_ptr<T> state) {
    T* raw = state.release();
    return manage_raw(typeid(T), std::shared_ptr<void>(raw, [](void* p) { delete static_cast<T*>(p); }));
  }
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  // The window system; a factory that answers none (no display could be
  // opened) makes build() fail. Without a factory, the headless loop.
  Builder& backend(BackendFactory factory);
  // How a start that cannot go on tells the user, besides standard error.
  Builder& notice(NoticeHandler handler);
  // A condition this start must meet once it is the first instance of its
  // runtime folder (a later start there has handed over by then), checked in
  // build() before the window system starts; one that fails ends the
  // process with status 1, its sentence on standard error and through the
  // notice. Set once.
  Builder& start_condition(std::function<vm::Result<void>()> condition);
  // Overrides where resources are looked up (tests); by default the folder
  // "resources" beside the executable, else ../share/<program>/resources (the
  // ProductNames::program, as the install lays it out).
  Builder& resource_dir(std::filesystem::path dir);

  // The built application. With a single_instance handler, a second launch
  // hands over to the first instance here and ends this process with status
  // 0 before anything else happens; the first instance calls the handler on
  // its main thread for each later start. When the first instance does not
  // reply in time (it is stopped or its loop hangs), the second says so in
  // one sentence on standard error and through the notice, and ends with
  // status 1.
  vm::Result<App> build(AppContext context);

 private:
  Builder& manage_raw(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<AppCore> core_;
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  AppHandle handle() const { return AppHandle(core_); }

  // Runs the event loop on this (the main) thread; never returns.
  [[noreturn]] void run(RunEventHandler on_run_event);
  // The same, answering the exit code instead of ending the process.
  int run_return(RunEventHandler on_run_event);

 private:
  std::shared_ptr<AppCore> core_;
};

}  // namespace desktop
