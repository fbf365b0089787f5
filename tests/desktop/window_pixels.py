"""Reads one pixel of a window on the X display, as the screen shows it.

    window_pixels.py

Prints "ready" once the display is open, then reads a window id (decimal
or 0x hex) from standard input and prints the colour ("#rrggbb") of the
pixel 10 px in from the window's lower right corner, every 20 ms, until
standard input closes. Needs Debian's python3-gi with GDK 3.
"""

import select
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11  # noqa: E402

display = Gdk.Display.get_default()
if display is None:
    sys.exit("window_pixels: no display could be opened")
print("ready", flush=True)
window = GdkX11.X11Window.foreign_new_for_display(display, int(sys.stdin.readline().strip(), 0))
while True:
    width, height = window.get_width(), window.get_height()
    pixels = Gdk.pixbuf_get_from_window(window, width - 10, height - 10, 1, 1)
    data = pixels.get_pixels() if pixels else b""
    print("#%02x%02x%02x" % tuple(data[:3]) if len(data) >= 3 else "none", flush=True)
    if select.select([sys.stdin], [], [], 0.02)[0] and not sys.stdin.readline():
        break
