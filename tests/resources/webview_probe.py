"""Runs in its own process: opens a page of the custom scheme "velmarin" in
a WebKitGTK web view (the desktop window's engine) and lets it call the
engine with fetch(), as the desktop page does. Prints one JSON object with
what the page saw, then exits.

    python3 webview_probe.py <engine port> <token>
"""

import json
import sys

from engine_harness import WAIT_LIMIT

import gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
# noqa below: the import must follow gi.require_version, which picks the versions it loads.
from gi.repository import Gio, GLib, Gtk, WebKit2  # noqa: E402

port, token = int(sys.argv[1]), sys.argv[2]
PAGE = """<!doctype html><title>probe</title><script>
const base = 'http://127.0.0.1:%d', auth = {Authorization: 'Bearer %s'};
// Answers the status and the named fields of the body (a window title is
// too short for whole records).
async function call(path, init, fields) {
  try {
    const r = await fetch(base + path, init), body = await r.json(), out = {status: r.status};
    for (const f of fields) out[f] = body[f];
    return out;
  } catch (e) { return {error: String(e)}; }
}
(async () => {
  const out = {origin: location.origin};
  out.status = await call('/status', {headers: auth}, ['awaiting_strategy']);
  out.patch = await call('/config', {method: 'PATCH',
    headers: {...auth, 'Content-Type': 'application/json'}, body: JSON.stringify({max_positions: 9})},
    ['max_positions']);
  out.denied = await call('/status', {headers: {Authorization: 'Bearer wrong'}}, ['detail']);
  document.title = 'RESULT' + JSON.stringify(out);
})();
</script>""" % (port, token)


def serve(request):
    data = PAGE.encode()
    request.finish(Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data)), len(data), "text/html")


ctx = WebKit2.WebContext.get_default()
ctx.register_uri_scheme("velmarin", serve)
view = WebKit2.WebView.new_with_context(ctx)
window = Gtk.Window()
window.add(view)
window.show_all()
result = {"error": "the page gave no answer"}


def on_title(*_):
    global result
    title = view.get_title() or ""
    if title.startswith("RESULT"):
        result = json.loads(title[len("RESULT"):])
        Gtk.main_quit()


view.connect("notify::title", on_title)
# A page that never answers is given up after the shared deadline.
GLib.timeout_add_seconds(int(WAIT_LIMIT), Gtk.main_quit)
view.load_uri("velmarin://app/index.html")
Gtk.main()
print(json.dumps(result))
