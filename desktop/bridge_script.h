// The scripts that put the bridge into the page.
//
// The page script runs in the page's own script world, in the top frame, at
// document start, before any script of the page: it defines
// window.__<PROGRAM>__ with core.invoke (also window.__<PROGRAM>__.invoke) and
// event.listen / unlisten / emit / emit_to, and moves the window from the
// elements that carry the drag attribute.
//
// The relay script runs in the framework's own script world of the same
// frame, the only world that can reach the window's message handler; the
// two talk through DOM events on the document. Frames and pages other than
// the shell's own top-level page never get the relay, so they cannot reach
// the shell at all.
#pragma once

#include <string>
#include <string_view>

#include "desktop/context.h"

namespace desktop {

// Every name below is made from the program's name (ProductNames::program): the
// script world that holds the relay and the message handler, and the
// handler, are both named by it; the page's events are "<program>:call",
// "<program>:answer" and "<program>:event"; the global is ProductNames::bridge_global.

// The attribute that marks an element as a drag region of the window:
// "data-<program>-drag-region".
std::string drag_attribute(const ProductNames& names);

std::string bridge_page_script(const ProductNames& names);
std::string bridge_relay_script(const ProductNames& names);

// The relay's entry for events: a script for the framework's world that
// hands one delivery (compact JSON: event, payload, listener ids) to the page.
std::string bridge_delivery_script(const ProductNames& names, const std::string& delivery_json);

}  // namespace desktop
