// The scripts that put the bridge into the page.
//
// The page script runs in the page's own script world, in the top frame, at
// document start, before any script of the page: it defines
// window.__<PROGRAM>__ with core.invoke (also window.__<PROGRAM>__.invoke) and
// event.listen / unlisten / emit / emit_to, and moves the window from the
// elements that carry the drag attribute.
//
// The relay script runs in the framework's own script world of the same
// frame; the two talk through DOM events on the document. The relay carries
// the calls to the window, those the page makes in one go together, one a
// line: as a user message (kBridgeCallMessage) through the function
// kBridgeSendFunction that the web process extension
// (desktop/web_process_extension.cc) gives the relay's world, where the
// window loaded it, and as POSTs to the page's own origin at kBridgeCallPath
// otherwise (a call that way costs the page about three times as long; a
// request costs far more than a call's text). The window answers each line
// with that call's answer when it came at once, or with an empty line and
// the answer later, as a delivery beside the events. It keeps one POST to
// kBridgeEventsPath out. That one's
// body is the number of the last delivery of events that arrived; the window
// answers it with the number of its own last delivery, then every delivery
// after the one named, one per line in the order they were made, and keeps
// them until a later request names them (a request cut off on its way loses
// nothing). Both carry the window's bridge key in the kBridgeKeyHeader
// header; the key lives only in the relay's world. The relay settles every call: one the
// window refused, one too large to send and one whose answer was lost fail
// with a sentence saying so. (Script messages and scripts run from the
// window would need a script engine in the window's own process, which the
// extension's user messages and these plain requests do not.)
//
// Frames: only the top frame of the shell's own page gets the two scripts,
// and only the top frame's relay world the extension's function; page
// script reaches neither that function nor the key.
// A frame of any other address is never loaded (the window refuses the
// navigation), and one of another origin could not reach the page's objects.
// A frame of the page's own origin, or an about:blank or srcdoc frame that
// the page makes, has no bridge of its own either, but it shares the page's
// origin and so its objects: its script can call through the parent's
// bridge (or dispatch the call event on the parent's document) exactly as
// the page can, under the same permissions and window label. Only the
// page's own script makes such a frame.
#pragma once

#include <string>
#include <string_view>

#include "desktop/app_context.h"

namespace desktop {

// Every name below is made from the program's name (ProductNames::program): the
// script world that holds the relay is named by it; the page's events are "<program>:call",
// "<program>:answer" and "<program>:event"; the global is ProductNames::bridge_global.

// The attribute that marks an element as a drag region of the window:
// "data-<program>-drag-region".
std::string drag_attribute(const ProductNames& names);

inline constexpr std::string_view kBridgeCallPath = "/.bridge/call";
inline constexpr std::string_view kBridgeEventsPath = "/.bridge/events";
inline constexpr std::string_view kBridgeKeyHeader = "X-Bridge-Key";
// The user message the web process extension (desktop/web_process_extension.cc)
// carries the calls in, and the module's file name.
inline constexpr std::string_view kBridgeCallMessage = "call";
// The global of the relay's script world the extension defines.
inline constexpr std::string_view kBridgeSendFunction = "__send";
inline constexpr std::string_view kWebProcessExtensionFile = "libvelmarin-bridge.so";

std::string bridge_page_script(const ProductNames& names);
// `key`: the window's bridge key, letters and digits only.
std::string bridge_relay_script(const ProductNames& names, const std::string& key);

}  // namespace desktop
