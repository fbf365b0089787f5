/*
 * Holds the one shared state behind the builder, the application and its handles, and carries a
 * program from start to exit. The builder fills that state, and build() settles in order whether
 * this is the first instance, whether the start condition holds and which window system runs.
 * run_return() then creates the windows, queues the setup hook and drives the loop. Handles reach
 * the same state through a shared pointer; events, certificates and later launches are posted to
 * the backend's loop, while a quit only records its status or restart flag and stops that loop.
 */
#include "desktop/app.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "desktop/single_instance.h"
#include "platform/paths.h"
#include "platform/self.h"

namespace desktop {

// Owned jointly by the Builder, the App, each AppHandle and the tasks they post, so it lives as
// long as the last of them.
class AppCore {
 public:
  std::vector<std::string> argv;
  std::filesystem::path executable;  // as started; a restart runs what is at this path now
  // One entry for each type. The pointer is untyped, so the key alone makes the cast in
  // AppHandle::state() valid.
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  InvokeHandler invoke;
  SetupHook setup;
  WindowEventHandler on_window_event;
  RunEventHandler on_run_event;
  SecondLaunchHandler on_second_launch;
  NoticeHandler notice;
  std::function<vm::Result<void>()> start_condition;
  BackendFactory backend_factory;
  std::unique_ptr<Backend> backend;
  AppContext context;
  // Set only by Builder::resource_dir(); when it is set, the default folders are not searched at
  // all.
  std::optional<std::filesystem::path> resource_dir;
  Runtime runtime;
  std::atomic<int> exit_code{0};
  std::atomic<bool> restart{false};
  // Set by whichever comes first, request_exit() or the end of the loop, so that ExitRequested is
  // reported once.
  std::atomic<bool> exiting{false};
  // Null when there is no second-launch handler or the claim failed; build() then serves no later
  // starts.
  std::unique_ptr<InstanceListener> instance;
};

// ---- AppHandle ----

void* AppHandle::state_ptr(std::type_index type) const {
  auto it = core_->states.find(type);
  // Asking for a type that was never registered breaks an invariant; there is no null result for
  // callers to test.
  if (it == core_->states.end()) vm::invariant_failed();
  return it->second.get();
}

void AppHandle::emit(std::string_view event, const Json& payload) {
  // Serialised on the calling thread, so the payload need not outlive this call. The replace
  // handler substitutes invalid UTF-8, where the default one would throw.
  std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string name(event);
  // The task holds its own reference to the core, so the handle that posted it may be gone by the
  // time it runs.
  auto core = core_;
  core->backend->post([core, name, text] { core->backend->emit(name, text); });
}

void AppHandle::accept_certificate(std::string host, std::string pem) const {
  auto core = core_;
  core->backend->post(
      [core, host = std::move(host), pem = std::move(pem)] { core->backend->accept_certificate(host, pem); });
}

std::shared_ptr<Window> AppHandle::window(std::string_view label) const { return core_->backend->window(label); }

Runtime& AppHandle::runtime() const { return core_->runtime; }

const AppContext& AppHandle::context() const { return core_->context; }

const std::vector<std::string>& AppHandle::args() const { return core_->argv; }

const std::string& AppHandle::version() const { return core_->context.config.version; }

std::optional<std::filesystem::path> AppHandle::resolve_resource(std::string_view relative) const {
  std::vector<std::filesystem::path> roots;
  if (core_->resource_dir) {
    roots.push_back(*core_->resource_dir);
  } else {
    auto exe = vm::executable_dir();
    roots.push_back(exe / "resources");
    // With the executable in /usr/bin and a program named demo, this second root is
    // /usr/share/demo/resources. The first root that has the file wins.
    roots.push_back(exe.parent_path() / "share" / product_names(core_->context.config).program / "resources");
  }
  for (const auto& root : roots) {
    std::error_code ec;
    auto candidate = root / std::filesystem::path(relative);
    // The error code overload does not throw; a path that cannot be examined counts as absent and
    // the next root is tried.
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

void AppHandle::exit(int code) const {
  // The status is stored before the loop is told to stop, because run_return() reads it once the
  // loop has ended.
  core_->exit_code = code;
  core_->backend->quit();
}

void AppHandle::restart() const {
  core_->restart = true;
  core_->backend->quit();
}

void AppHandle::dispatch(Invoke call) const {
  // The handler gets the call by reference and answers false for a command it does not know. It
  // must then leave the responder unused, since the rejection goes through it.
  if (!core_->invoke || !core_->invoke(*this, call)) call.responder.reject(command_not_found_text(call.command));
}

void AppHandle::window_event(Window& window, WindowEvent event) const {
  if (core_->on_window_event) core_->on_window_event(*this, window, event);
}

void AppHandle::request_exit() const {
  // exchange() returns the old value, so only the first request passes. A repeated one, even from
  // inside the ExitRequested hook, does nothing.
  if (core_->exiting.exchange(true)) return;
  if (core_->on_run_event) core_->on_run_event(*this, RunEvent::ExitRequested);
  core_->backend->quit();
}

// ---- Builder ----

Builder::Builder(int argc, char** argv) : core_(std::make_shared<AppCore>()) {
  for (int i = 0; i < argc; ++i) core_->argv.emplace_back(argv[i]);
  // Looked up at the start and kept for run(); if the lookup fails, the path stays empty.
  if (auto exe = vm::executable_path()) core_->executable = std::move(exe).value();
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::single_instance(SecondLaunchHandler handler) {
  core_->on_second_launch = std::move(handler);
  return *this;
}
Builder& Builder::notice(NoticeHandler handler) {
  core_->notice = std::move(handler);
  return *this;
}
Builder& Builder::start_condition(std::function<vm::Result<void>()> condition) {
  core_->start_condition = std::move(condition);
  return *this;
}
Builder& Builder::manage_raw(std::type_index type, std::shared_ptr<void> state) {
  // Registered once; a second registration of the same type is a programming error.
  if (!core_->states.emplace(type, std::move(state)).second) vm::invariant_failed();
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  core_->invoke = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  core_->setup = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  core_->on_window_event = std::move(handler);
  return *this;
}
Builder& Builder::backend(BackendFactory factory) {
  core_->backend_factory = std::move(factory);
  return *this;
}
Builder& Builder::resource_dir(std::filesystem::path dir) {
  core_->resource_dir = std::move(dir);
  return *this;
}

vm::Result<App> Builder::build(AppContext context) {
  core_->context = std::move(context);
  if (core_->on_second_launch) {
    std::error_code ec;
    // With the error code, an unreadable working directory gives an empty text instead of an
    // exception.
    Handover self{core_->argv, std::filesystem::current_path(ec).string()};
    const ShellConfig& config = core_->context.config;
    // Claimed before the start condition and the backend, so a later start hands over without
    // checking the one or opening the other.
    auto claim = claim_single_instance(product_names(config).program, config.identifier, self);
    // A failed claim is not fatal: the program goes on as a lone instance without a listener.
    if (!claim) {
      std::fprintf(stderr, "%s; a second start will not find this one.\n", claim.error().c_str());
    } else if (claim->handed_over()) {
      if (!claim->answered) {
        // Ending quietly would look as if the start had been lost.
        const std::string& name = core_->context.config.product_name;
        const std::string text =
            name + " is already running but is not answering; close it or wait for it, then start " + name + " again.";
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(nullptr);
        if (core_->notice) core_->notice(name, text);
        std::_Exit(1);
      }
      // _Exit() does not promise to flush the standard streams, so they are flushed first.
      std::fflush(nullptr);
      std::_Exit(0);
    } else {
      core_->instance = std::move(claim->listener);
    }
  }
  if (core_->start_condition) {
    if (vm::Result<void> met = core_->start_condition(); !met) {
      std::fprintf(stderr, "%s\n", met.error().c_str());
      std::fflush(nullptr);
      if (core_->notice) core_->notice(core_->context.config.product_name, met.error());
      std::_Exit(1);
    }
  }
  core_->backend = core_->backend_factory ? core_->backend_factory() : make_headless_backend();
  if (!core_->backend) return vm::fail("no display could be opened");
  // Serving begins only now because the callback posts to the backend, which must exist by then.
  if (core_->instance) {
    // The core owns the listener and the listener keeps this callback; a shared pointer here would
    // form a cycle that never frees the core.
    std::weak_ptr<AppCore> weak = core_;
    core_->instance->serve([weak](Handover handover, InstanceListener::Reply reply) {
      auto core = weak.lock();
      if (!core) return;
      // Replied from the main loop, once the handler has run: a window whose
      // loop hangs does not answer, and the later start says so.
      core->backend->post([weak, handover = std::move(handover), reply = std::move(reply)] {
        auto core = weak.lock();
        if (core && core->on_second_launch) core->on_second_launch(AppHandle(core), handover.args, handover.cwd);
        reply();
      });
    });
  }
  return App(core_);
}

// ---- App ----

int App::run_return(RunEventHandler on_run_event) {
  core_->on_run_event = std::move(on_run_event);
  AppHandle app(core_);
  // On failure neither setup nor any run event happens, and the stored exit code is not consulted.
  if (auto made = core_->backend->create_windows(app); !made) {
    // Without its window the application cannot serve anything.
    return 1;
  }
  // Queued rather than called, so setup runs inside the loop with the windows already created.
  // Capturing this is sound because run_loop() below blocks within the same call. A failed setup
  // stores status 1 and stops the loop, yet Ready still follows in the same task.
  core_->backend->post([this, app] {
    if (core_->setup) {
      auto ok = core_->setup(*this);
      if (!ok) app.exit(1);
    }
    if (core_->on_run_event) core_->on_run_event(app, RunEvent::Ready);
  });
  core_->backend->run_loop();
  // A loop ended by exit() or restart() has not been through request_exit(), so ExitRequested is
  // sent here; otherwise the flag is already set and only Exit follows.
  if (!core_->exiting.exchange(true) && core_->on_run_event) core_->on_run_event(app, RunEvent::ExitRequested);
  if (core_->on_run_event) core_->on_run_event(app, RunEvent::Exit);
  return core_->exit_code;
}

void App::run(RunEventHandler on_run_event) {
  int code = run_return(std::move(on_run_event));
  // Done after the loop and the Exit event. An empty argument list gives nothing to start again
  // with, and if the restart fails and returns, the process still ends with the code.
  if (core_->restart && !core_->argv.empty()) (void)vm::restart_program(core_->executable, core_->argv);
  std::_Exit(code);
}

}  // namespace desktop
