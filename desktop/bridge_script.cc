#include "desktop/bridge_script.h"

#include <initializer_list>
#include <utility>

namespace desktop {
namespace {

using Marks = std::initializer_list<std::pair<std::string_view, std::string>>;

// Every mark in `script` replaced by its value.
std::string with_marks(std::string script, Marks marks) {
  for (const auto& [mark, value] : marks) {
    for (auto at = script.find(mark); at != std::string::npos; at = script.find(mark, at + value.size()))
      script.replace(at, mark.size(), value);
  }
  return script;
}

// The scripts below spell the program's name as @PROGRAM@, the global as
// @GLOBAL@ and the drag attribute as @DRAG@.
std::string with_names(std::string script, const ProductNames& names) {
  return with_marks(
      std::move(script),
      {{"@GLOBAL@", names.bridge_global()}, {"@DRAG@", drag_attribute(names)}, {"@PROGRAM@", names.program}});
}

}  // namespace

std::string drag_attribute(const ProductNames& names) { return "data-" + names.program + "-drag-region"; }

std::string bridge_page_script(const ProductNames& names) {
  return with_names(R"JS((() => {
  'use strict';
  if (window.@GLOBAL@) return;
  const CALL = '@PROGRAM@:call', ANSWER = '@PROGRAM@:answer', EVENT = '@PROGRAM@:event';
  const DRAG = '@DRAG@';
  const doc = document;
  const stringify = JSON.stringify, parse = JSON.parse;
  const pending = new Map();
  const handlers = new Map();
  let nextCall = 1, nextListener = 1;

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let text;
      try {
        text = stringify({ id, command: String(command), args: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e && e.message ? e.message : e));
        return;
      }
      pending.set(id, { resolve, reject });
      doc.dispatchEvent(new CustomEvent(CALL, { detail: text }));
    });
  }

  doc.addEventListener(ANSWER, (e) => {
    let m;
    try { m = parse(e.detail); } catch { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.error);
  });

  doc.addEventListener(EVENT, (e) => {
    let m;
    try { m = parse(e.detail); } catch { return; }
    for (const id of m.ids || []) {
      const h = handlers.get(id);
      if (h && h.event === m.event) {
        try { h.handler({ event: m.event, id, payload: m.payload }); } catch (err) { setTimeout(() => { throw err; }); }
      }
    }
  });

  function unlisten(event, id) {
    handlers.delete(id);
    return invoke('event:unlisten', { event, eventId: id });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('the event handler must be a function');
    const id = nextListener++;
    handlers.set(id, { event: String(event), handler });
    return invoke('event:listen', { event: String(event), handler: id }).then(
      () => () => { unlisten(String(event), id).catch(() => {}); },
      (err) => { handlers.delete(id); throw err; });
  }

  const emit = (event, payload) => invoke('event:emit', { event, payload: payload === undefined ? null : payload });
  const emit_to = (target, event, payload) =>
    invoke('event:emit_to', { target, event, payload: payload === undefined ? null : payload });

  // Walking out from the pressed element, the first element that carries the
  // mark or takes clicks decides; only a marked element that was itself
  // pressed moves the window, so controls inside a drag region keep working.
  const CLICK_TAGS = new Set(['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY']);
  const CLICK_ROLES = new Set(['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option']);
  function takesClicks(el) {
    if (CLICK_TAGS.has(el.tagName)) return true;
    const editable = el.getAttribute('contenteditable');
    if (editable !== null && editable.toLowerCase() !== 'false') return true;
    const tabindex = el.getAttribute('tabindex');
    if (tabindex !== null && tabindex.trim() !== '-1') return true;
    const role = el.getAttribute('role');
    return role !== null && CLICK_ROLES.has(role.trim().toLowerCase());
  }
  function dragsWindow(target) {
    for (let el = target; el && el.nodeType === 1; el = el.parentElement) {
      if (el.hasAttribute(DRAG)) return el === target;
      if (takesClicks(el)) return false;
    }
    return false;
  }
  doc.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const target = e.composedPath ? e.composedPath()[0] : e.target;
    if (!target || target.nodeType !== 1 || !dragsWindow(target)) return;
    e.preventDefault();
    const command = e.detail === 2 ? 'window:internal_toggle_maximize' : 'window:start_dragging';
    invoke(command, {}).catch(() => {});
  }, true);

  const core = Object.freeze({ invoke });
  const event = Object.freeze({ listen, unlisten, emit, emit_to });
  Object.defineProperty(window, '@GLOBAL@', {
    value: Object.freeze({ core, event, invoke }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)JS",
                    names);
}

std::string bridge_relay_script(const ProductNames& names, const std::string& key) {
  std::string script = with_names(R"JS((() => {
  'use strict';
  const doc = document;
  const post = (path, body) =>
    fetch('@ORIGIN@' + path, { method: 'POST', body, cache: 'no-store', headers: { '@HEADER@': '@KEY@' } });
  doc.addEventListener('@PROGRAM@:call', (e) => {
    if (typeof e.detail !== 'string') return;
    post('@CALL@', e.detail).then((r) => (r.ok ? r.text() : '')).then(
      (answer) => { if (answer) doc.dispatchEvent(new CustomEvent('@PROGRAM@:answer', { detail: answer })); },
      () => {});
  });
  // One request for events is always out; a refused or failed one is asked
  // again a second later.
  const poll = () => post('@EVENTS@', '').then((r) => (r.ok ? r.text() : Promise.reject(r.status))).then(
    (text) => {
      for (const delivery of text.split('\n'))
        if (delivery) doc.dispatchEvent(new CustomEvent('@PROGRAM@:event', { detail: delivery }));
      poll();
    },
    () => setTimeout(poll, 1000));
  poll();
})();
)JS",
                                  names);
  return with_marks(std::move(script), {{"@ORIGIN@", names.origin()},
                                        {"@HEADER@", std::string(kBridgeKeyHeader)},
                                        {"@KEY@", key},
                                        {"@CALL@", std::string(kBridgeCallPath)},
                                        {"@EVENTS@", std::string(kBridgeEventsPath)}});
}

}  // namespace desktop
