"""The reference engine's log tail: the last lines of a log of any size, read
from its end in work and memory bounded by what it answers, also when the
bot's output has no line feed at all, with an overlong line cut. The tail is
imported straight into the test, so what it reads can be counted; one case
goes through GET /logs of a running engine."""

import json
import os
import shutil
import sys
import tempfile
import unittest

from engine_harness import EngineProcess

SOURCE_DIR = os.environ.get("VELMARIN_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
sys.path.insert(0, os.path.join(SOURCE_DIR, "resources", "server", "app"))

# noqa below: sarnith is the app folder's module, found only once the path above holds it.
import sarnith  # noqa: E402

CUT = "\u2026"
LONG = sarnith.LOG_LINE_CHARS
MIB = 1024 * 1024


def bytes_read():
    """What this process has read through read calls so far (every file)."""
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise unittest.SkipTest("/proc/self/io has no rchar")


class LogTail(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="velmarin-log-test-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def log(self, content):
        path = os.path.join(self.root, "bot.log")
        with open(path, "wb") as f:
            f.write(content)
        return path

    def test_the_last_lines_of_logs_of_every_shape(self):
        many = b"".join(b"line %d\n" % i for i in range(1, 1001))
        cases = [
            ("an empty log", b"", 400, []),
            ("fewer lines than asked", b"one\ntwo\n", 400, ["one", "two"]),
            ("the last three", many, 3, ["line 998", "line 999", "line 1000"]),
            ("no line feed at the end", b"one\ntwo", 400, ["one", "two"]),
            ("carriage returns before the line feeds", b"one\r\ntwo\r\n", 400, ["one", "two"]),
            ("empty lines count", b"a\n\n\nb\n", 3, ["", "", "b"]),
            ("bytes that are no UTF-8", b"bad \xff end\n", 1, ["bad \ufffd end"]),
            ("a long whole line keeps its start",
             b"first\n" + b"a" * LONG + b"b" * 50 + b"\nlast\n", 400,
             ["first", "a" * LONG + CUT, "last"]),
            ("a line of exactly the most stays whole", b"c" * LONG + b"\n", 1, ["c" * LONG]),
            # Beyond what the tail reads the line's start is unknown: its end
            # is answered, cut where the read began.
            ("no line feed at all", b"start " + b"x" * (3 * MIB) + b" end", 400,
             [CUT + "x" * (LONG - 4) + " end"]),
            ("a huge line before the last ones", b"y" * (3 * MIB) + b"\nlast\n", 400,
             [CUT + "y" * LONG, "last"]),
            ("enough whole lines leave the cut one out", b"z" * (3 * MIB) + b"\nlast\n", 1, ["last"]),
        ]
        for what, content, count, expected in cases:
            with self.subTest(what):
                self.assertEqual(sarnith.tail_lines(self.log(content), count), expected)
        self.assertEqual(sarnith.tail_lines(os.path.join(self.root, "missing.log"), 10), [])

    def test_a_huge_log_is_read_only_at_its_end(self):
        # 48 MiB without a line feed, and 48 MiB of lines asked for all at
        # once: each time only the most the tail reads is read, and what it
        # answers stays within that.
        # A control character takes six bytes in the answer's JSON; there the
        # oldest lines give way.
        lines = b"".join(b"%08d %s\n" % (i, b"w" * 100) for i in range(48 * MIB // 110))
        controls = (b"\x01" * 3000 + b"\n") * (48 * MIB // 3001)
        for what, content in (("without line feeds", b"x" * (48 * MIB)), ("of short lines", lines),
                              ("of control characters", controls)):
            with self.subTest(what):
                path = self.log(content)
                before = bytes_read()
                tail = sarnith.tail_lines(path, 10000)
                read = bytes_read() - before
                self.assertLessEqual(read, sarnith.TAIL_BYTES + sarnith.TAIL_BLOCK, what)
                self.assertLessEqual(sum(len(l) + 1 for l in tail), sarnith.TAIL_BYTES + LONG, what)
                self.assertLessEqual(len(json.dumps(tail)), sarnith.TAIL_ANSWER_BYTES, what)
                self.assertTrue(tail, what)
        self.assertEqual(tail[-1], "\x01" * 3000)

    def test_log_tails_asked_for_beyond_those_waiting_are_refused(self):
        # Each tail asked for at once holds a worker; past the few that wait
        # their turn one more is refused, so tails never hold every worker.
        args = sarnith.parse_args(["--data-dir", self.root, "--app-data-dir", self.root, "--dry-run",
                                   "--start-paused", "--disable-harvest"])
        engine = sarnith.Engine(args, sarnith.Files(args))
        self.addCleanup(engine.close)
        with open(engine.files.log, "wb") as f:
            f.write(b"one\ntwo\n")
        places = sarnith.LOG_TAILS_AT_ONCE + sarnith.LOG_TAILS_WAITING
        for _ in range(places):
            engine.tail_places.acquire()
        with self.assertRaises(sarnith.ApiError) as refused:
            engine.log_tail(10)
        self.assertEqual((refused.exception.status, refused.exception.detail),
                         (503, "Too many log tails are asked for at once; ask again in a moment."))
        engine.tail_places.release()
        self.assertEqual(json.loads(engine.log_tail(10).data)["lines"], ["one", "two"])

    def test_the_engine_answers_the_cut_tail(self):
        e = EngineProcess(mode="paper")
        self.addCleanup(e.cleanup)
        e.start()
        # The bot's output without a line feed: 32 MiB in one line, which
        # whatever the engine writes after it only lengthens.
        with open(e.data(e.log_name), "ab") as f:
            f.write(b"\n" + b"v" * (32 * MIB))
        for _ in range(2):
            tail = e.get("/logs?lines=400")
            self.assertTrue(tail["available"])
            self.assertTrue(tail["lines"][0].startswith(CUT + "v" * 100), tail["lines"][0][:200])
            self.assertTrue(all(len(l) <= LONG + 1 for l in tail["lines"]), tail["lines"])
            self.assertGreaterEqual(tail["size"], 32 * MIB)


if __name__ == "__main__":
    unittest.main()
