/*
 * Builds, as text, the two JavaScript programs that carry the page's calls and events; each is a
 * raw string whose @...@ marks are swapped for real values. A call goes from the page script's
 * invoke to the relay as a DOM event and on to the window in a batch, and its answer returns as
 * another DOM event that settles the promise kept under the call's id. Both scripts must be built
 * from the same ProductNames, because the event names they meet on come from names.program.
 */
#include "desktop/bridge_script.h"

#include <initializer_list>
#include <utility>

#include "desktop/bridge.h"

namespace desktop {
namespace {

using Marks = std::initializer_list<std::pair<std::string_view, std::string>>;

// Every mark in `script` replaced by its value.
std::string with_marks(std::string script, Marks marks) {
  // Marks are taken in list order, and each pass searches the whole text, values put in by earlier
  // passes included. A value that holds a later mark would be rewritten too, so the order of a
  // list matters.
  for (const auto& [mark, value] : marks) {
    // The search goes on behind the value just written, so a value containing its own mark cannot
    // loop forever. With the program demo, the 6 characters of @DRAG@ become the 21 of
    // data-demo-drag-region and the next search starts at at + 21. A mark must not be empty: it
    // would match without end.
    for (auto at = script.find(mark); at != std::string::npos; at = script.find(mark, at + value.size()))
      script.replace(at, mark.size(), value);
  }
  return script;
}

// The scripts below spell the program's name as @PROGRAM@, the global as
// @GLOBAL@ and the drag attribute as @DRAG@.
std::string with_names(std::string script, const ProductNames& names) {
  // The values go in raw, with no JavaScript escaping. @PROGRAM@ and @DRAG@ land inside
  // single-quoted literals, so a quote, backslash or line break in the program's name would break
  // the script; @GLOBAL@ also follows "window." and has to be a valid identifier.
  return with_marks(
      std::move(script),
      {{"@GLOBAL@", names.bridge_global()}, {"@DRAG@", drag_attribute(names)}, {"@PROGRAM@", names.program}});
}

}  // namespace

// The page script looks for exactly this attribute, so the page's markup has to use the same
// program name.
std::string drag_attribute(const ProductNames& names) { return "data-" + names.program + "-drag-region"; }

// A second run in the same document returns at once because the global exists; without that check
// a new copy would count its ids from 1 again, with empty maps.
std::string bridge_page_script(const ProductNames& names) {
  // invoke writes id as the first member because the relay's fail and leading_call_id in bridge.cc
  // find it only at the very start of the text. listen stores its handler before it sends
  // event:listen, so an event that overtakes the answer still finds it, and a refusal takes it out
  // again. An exception in one handler is thrown again from a timer, which lets the other ids of
  // the delivery run.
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

// The choice between messages and fetch for calls is made once, when the script starts, so the
// function named by kBridgeSendFunction has to exist by then. Calls can be joined by line breaks
// because JSON text escapes those inside strings. A poll reply's line counts as an event only if
// it begins with {"event":, so Bridge::deliver has to keep that member first.
std::string bridge_relay_script(const ProductNames& names, const std::string& key) {
  // Batches are sized by an upper bound, three bytes per code unit plus one for the line break. A
  // 1,000-unit call counts as 3,001, so 349 of them (1,047,349) fit under 1,048,576 and the 350th
  // flushes first. In poll, with seen at 4, a reply that starts with 6 raises it to 6 before its
  // lines are dispatched, and the next request sends 6; a reply numbered no higher than seen is
  // skipped.
  std::string script = with_names(R"JS((() => {
  'use strict';
  const doc = document;
  const LIMIT = @LIMIT@;
  const LOST = 'the answer to this call was lost on its way from the window, so it is not known whether it ran';
  const post = (path, body) =>
    fetch('@ORIGIN@' + path, { method: 'POST', body, cache: 'no-store', headers: { '@HEADER@': '@KEY@' } });
  const answer = (text) => doc.dispatchEvent(new CustomEvent('@PROGRAM@:answer', { detail: text }));
  // Every call settles: one the window refused, one that is too large to
  // send, and one whose answer never came back fail with a sentence that
  // says so. The page script writes the call's id first.
  const fail = (call, error) => {
    const id = /^\{"id":(\d+),/.exec(call);
    if (id) answer('{"id":' + id[1] + ',"ok":false,"error":' + JSON.stringify(error) + '}');
  };
  const refused = (status) => (status === 400 ? 'the window could not read this call, so it was not run'
    : status === 403 ? 'the window refused this call, so it was not run' : LOST);
  // The window would be handed the whole body before it could refuse it;
  // a text of more code units than LIMIT has more bytes than that too.
  const tooLarge = (text) => text.length > LIMIT ||
    (text.length * 3 > LIMIT && new TextEncoder().encode(text).length > LIMIT);
  // Calls made in one go (before the page's script yields) travel in one
  // request, one a line, as many as fit in LIMIT bytes; line i of the
  // answer is call i's answer, "" when it comes later with the events and
  // "?" when the window could not read the call.
  let queue = [], queued = 0;
  const send = (calls) => post('@CALL@', calls.join('\n')).then(
    (r) => (r.ok ? r.text().then((text) => {
      const answers = text.split('\n');
      calls.forEach((call, i) => {
        const a = answers[i];
        if (a === '?') fail(call, 'the window could not read this call, so it was not run');
        else if (a) answer(a);
        else if (a === undefined) fail(call, LOST);
      });
    }) : calls.forEach((call) => fail(call, refused(r.status))))).catch(() => calls.forEach((call) => fail(call, LOST)));
  // Where the web process extension gave this world its function, calls
  // travel as its messages (fewer hops than a request); the reply is read
  // as a request's answer, with "!" for a call the window refused, and is
  // no text when it was lost.
  const viaMessage = typeof @SEND@ === 'function' ? @SEND@ : null;
  const sendMessage = (calls) => viaMessage(calls.join('\n'), (text) => {
    const answers = typeof text === 'string' ? text.split('\n') : [];
    calls.forEach((call, i) => {
      const a = answers[i];
      if (a === '?') fail(call, 'the window could not read this call, so it was not run');
      else if (a === '!') fail(call, refused(403));
      else if (a) answer(a);
      else if (a === undefined) fail(call, LOST);
    });
  });
  const flush = () => {
    const calls = queue;
    queue = [];
    queued = 0;
    (viaMessage ? sendMessage : send)(calls);
  };
  doc.addEventListener('@PROGRAM@:call', (e) => {
    const call = e.detail;
    if (typeof call !== 'string') return;
    if (tooLarge(call)) return fail(call, '@TOO_LARGE@');
    // Each code unit of the text is at most three bytes of UTF-8.
    const bytes = call.length * 3 + 1;
    if (queue.length && queued + bytes > LIMIT) flush();
    if (!queue.length) queueMicrotask(() => { if (queue.length) flush(); });
    queue.push(call);
    queued += bytes;
  });
  // One request for events is always out. Each says which deliveries have
  // arrived (the number of the last one) and the window keeps the rest
  // until one that arrives says so: a request that was cancelled or failed
  // on its way loses nothing. A failed one is asked again at once, then a
  // second later while they keep failing.
  let seen = 0, failures = 0;
  const poll = () => post('@EVENTS@', String(seen)).then((r) => (r.ok ? r.text() : Promise.reject(r.status))).then(
    (text) => {
      failures = 0;
      const lines = text.split('\n');
      const last = Number(lines[0]);
      if (last > seen) {
        seen = last;
        // Beside the events, the answers that came after their call's request.
        for (const delivery of lines.slice(1)) {
          if (delivery.startsWith('{"event":')) doc.dispatchEvent(new CustomEvent('@PROGRAM@:event', { detail: delivery }));
          else if (delivery) answer(delivery);
        }
      }
      poll();
    },
    () => setTimeout(poll, failures++ ? 1000 : 0));
  poll();
})();
)JS",
                                  names);
  // The names were filled in first, so these values are not searched for the marks of with_names.
  // @LIMIT@ comes from kMaxCallBytes, the bound on_message checks too, which keeps page and window
  // in step. @SEND@ is pasted as a bare identifier; the script tests it with typeof, which does
  // not throw for an undefined name.
  return with_marks(std::move(script), {{"@ORIGIN@", names.origin()},
                                        {"@HEADER@", std::string(kBridgeKeyHeader)},
                                        {"@KEY@", key},
                                        {"@LIMIT@", std::to_string(kMaxCallBytes)},
                                        {"@TOO_LARGE@", std::string(kCallTooLargeText)},
                                        {"@CALL@", std::string(kBridgeCallPath)},
                                        {"@EVENTS@", std::string(kBridgeEventsPath)},
                                        {"@SEND@", std::string(kBridgeSendFunction)}});
}

}  // namespace desktop
