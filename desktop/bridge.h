// The page's side of a window, written once above every window backend: the
// call envelope, the check that a call comes from the shell's own page, the
// router of the framework's built-in commands with their permission check,
// and the page's event listeners.
//
// A backend creates one Bridge per web view and only passes strings: the
// message text each call of the page arrives as, the answer text it hands
// back, and the deliveries of events it hands the page. What only the native
// window can do (its address, reaching the page, window queries, starting a
// move) it offers through NativeView.
//
// Main thread, except that a call's answer may come from any thread; the
// backend then moves it to its main loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.h"

namespace desktop {

// True for an address of the shell's own page: <scheme>://app/... (the
// scheme of ProductNames, in any case).
bool is_own_page(std::string_view address, std::string_view scheme);

// True for an address that a link may open in the user's browser.
bool opens_in_browser(std::string_view address);

// What the bridge needs of the native window and its web view.
class NativeView {
 public:
  virtual ~NativeView() = default;
  // The address of the document the view shows now; "" when it is closed.
  virtual std::string current_address() const = 0;
  // Hands one delivery of an event to the page's relay script: compact JSON
  // on one line, {"event":…,"payload":…,"ids":[…]} (the listener ids).
  virtual void send_to_page(const std::string& delivery) = 0;
  // A window query ("title", "is_maximized", "inner_size", …); none for a
  // name the window does not answer or while it is closed.
  virtual std::optional<Json> window_query(std::string_view name) const = 0;
  // Starts a move of the window by the pointer, when the primary button is
  // still down from a press in the view. Fails when there is no pointer.
  virtual vm::Result<void> start_dragging() = 0;
  // Maximises or restores the window, when it may be resized and maximised.
  virtual void toggle_maximize() = 0;
};

enum class MessageFate {
  NotOurs,    // not from the shell's own page: nothing runs, nothing answers
  Malformed,  // from the page but no call envelope: answered with nothing
  Accepted,   // `answer` gets the one answer text, on any thread (a refusal
              // when the envelope has the script's id but cannot be read)
};

// The longest call that a command takes: the page's calls carry a mode, an
// action, a server address or an amount, a few hundred bytes, and its
// largest, an event's payload, a few KiB. A call far beyond that is no call
// of the page's own. The relay script refuses it in the page, before it is
// sent: by the time a backend is handed a call, the web view has carried
// its whole body into this process (a refused 256 MiB call took this
// process to 543 MiB). One that arrives all the same is refused without
// being parsed (a 200 MiB argument took a minute and more than a GiB to
// parse), and a backend need read no more of it than one byte past this.
inline constexpr std::size_t kMaxCallBytes = 1 << 20;
inline constexpr std::string_view kCallTooLargeText =
    "the call is larger than 1 MiB, more than any command takes, so it was not run";

// What a page may keep listening for, until its document changes: at most
// kMaxListeners listeners, each for a name of at most kMaxEventNameBytes
// (the page listens for a handful of short names). Without the bounds a
// page script could make the window keep any amount of memory.
inline constexpr std::size_t kMaxListeners = 1000;
inline constexpr std::size_t kMaxEventNameBytes = 256;
inline constexpr std::string_view kTooManyListenersText =
    "the page listens for 1000 events already, the most a page may";

class Bridge {
 public:
  // `view` outlives the bridge. The page's scheme comes from the app's configuration.
  Bridge(AppHandle app, const WindowSettings& settings, NativeView& view);

  // One message of the page's relay script: {"id":…,"command":…,"args":…}.
  // A command with ":" is a built-in; the others go to the application's
  // command handler. The answer text is {"id":…,"ok":true,"value":…} or
  // {"id":…,"ok":false,"error":"…"}.
  MessageFate on_message(const std::string& text, std::function<void(std::string)> answer);

  // A new document has none of the old one's listeners.
  void document_changed() { listeners_.clear(); }

  // Delivers an event (compact JSON payload) to the page's listeners of
  // that name, when the view shows the shell's own page.
  void deliver(const std::string& event, const std::string& payload_json);

 private:
  void run_builtin(const std::string& command, const Json& args, const Responder& responder);

  AppHandle app_;
  WindowSettings settings_;
  NativeView& view_;
  ProductNames names_;
  std::map<std::int64_t, std::string> listeners_;  // the page's listener id → event name
};

}  // namespace desktop
