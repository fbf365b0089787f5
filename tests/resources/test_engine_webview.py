"""The engine called from the desktop window's web engine (WebKitGTK) by a
page of the shell's private scheme: the CORS exchange as WebKit performs it."""

import json
import os
import subprocess
import sys
import unittest

from engine_harness import WAIT_LIMIT, EngineProcess

PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "webview_probe.py")
CHECK = "import gi; gi.require_version('Gtk', '3.0'); gi.require_version('WebKit2', '4.1'); " \
        "from gi.repository import WebKit2"


def python_with_webkit():
    # The system interpreter carries the GObject bindings; another python3 on
    # PATH (a pyenv one, say) may not.
    for exe in dict.fromkeys([sys.executable, "/usr/bin/python3"]):
        if exe and subprocess.run([exe, "-c", CHECK], capture_output=True).returncode == 0:
            return exe
    return None


class WebViewCalls(unittest.TestCase):

    def test_a_velmarin_scheme_page_uses_the_engine(self):
        if not os.environ.get("DISPLAY"):
            self.skipTest("no display")
        exe = python_with_webkit()
        if exe is None:
            self.skipTest("python3-gi with WebKit2 4.1 is not installed")
        engine = EngineProcess(mode="paper").start()
        self.addCleanup(engine.cleanup)
        # The probe gives up by itself after WAIT_LIMIT; this only ends one
        # that hangs at its start or its end.
        run = subprocess.run([exe, PROBE, str(engine.port), engine.token()],
                             capture_output=True, text=True, timeout=2 * WAIT_LIMIT)
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])
        seen = json.loads(run.stdout.strip().splitlines()[-1])
        self.assertEqual(seen.get("origin"), "velmarin://app", seen)
        for call in ("status", "patch", "denied"):
            self.assertNotIn("error", seen[call], "WebKit refused the %s call: %s" % (call, seen))
        self.assertEqual(seen["status"]["status"], 200, seen)
        self.assertTrue(seen["status"]["awaiting_strategy"])
        self.assertEqual((seen["patch"]["status"], seen["patch"]["max_positions"]), (200, 9), seen)
        self.assertEqual(engine.get("/config")["max_positions"], 9)
        self.assertEqual(seen["denied"]["status"], 401, seen)
        self.assertIn("token", seen["denied"]["detail"])


if __name__ == "__main__":
    unittest.main()
