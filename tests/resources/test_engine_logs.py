"""The reference engine's log tail: the last lines of a log of any size, read
from its end in work and memory bounded by what it answers, also when the
bot's output has no line feed at all, with an overlong line cut, and shared by
every client that asks for it. The tail is imported straight into the test,
so what it reads can be counted; two cases go through GET /logs of a running
engine."""

import collections
import json
import os
import shutil
import sys
import tempfile
import threading
import unittest

from engine_harness import WAIT_LIMIT, EngineProcess, wait_for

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

    def test_requests_share_the_tail_that_waits_and_those_beyond_are_refused(self):
        # Two tails are made at once and one more waits for each number of
        # lines asked for: every request for a waiting tail is answered by
        # it, however many there are up to the bound of requests. A tail of
        # yet another length, or one request more, is refused at once, so
        # tails never hold every worker.
        release = threading.Event()
        made = []

        def make(lines):
            made.append(lines)
            release.wait(WAIT_LIMIT)
            return "the tail of %d lines" % lines

        tails = sarnith.TailBuilds(make)
        answers = collections.Counter()
        answers_lock = threading.Lock()
        threads = []

        def ask(lines):
            def run():
                answer = tails.get(lines)
                with answers_lock:
                    answers[answer] += 1
            t = threading.Thread(target=run, daemon=True)
            t.start()
            threads.append(t)

        refusal = (503, "Too many log tails are asked for at once; ask again in a moment.")

        def refused(lines):
            with self.assertRaises(sarnith.ApiError) as e:
                tails.get(lines)
            return (e.exception.status, e.exception.detail)

        self.addCleanup(release.set)
        lengths = range(1, sarnith.LOG_TAILS_AT_ONCE + sarnith.LOG_TAILS_WAITING + 1)
        for count, lines in enumerate(lengths, 1):
            ask(lines)
            wait_for("request %d to wait or be made" % count, lambda: tails.requests == count)
        waiting = lengths[sarnith.LOG_TAILS_AT_ONCE:]
        self.assertEqual(sorted(made), list(lengths[:sarnith.LOG_TAILS_AT_ONCE]))
        self.assertEqual(refused(len(lengths) + 1), refusal)
        self.assertEqual(refused(lengths[0]), refusal, "a tail begun is asked for anew, and no place is left")
        while tails.requests < sarnith.LOG_TAIL_REQUESTS:
            before = tails.requests
            ask(waiting[before % len(waiting)])
            wait_for("a request to join a waiting tail", lambda: tails.requests == before + 1)
        self.assertEqual(refused(waiting[0]), refusal)
        release.set()
        for t in threads:
            t.join(WAIT_LIMIT)
        self.assertEqual(sorted(made), list(lengths), "each tail is made once for all who asked")
        self.assertEqual(sum(answers.values()), sarnith.LOG_TAIL_REQUESTS)
        self.assertEqual(tails.requests, 0)
        self.assertEqual(tails.get(3), "the tail of 3 lines")

    def test_clients_that_ask_in_a_loop_leave_the_tail_to_everyone(self):
        # Sixteen clients ask for the log in a loop; another one, asking
        # now and then, is answered each time, as is every poll of /status.
        e = EngineProcess(mode="paper")
        self.addCleanup(e.cleanup)
        e.start()
        with open(e.data(e.log_name), "ab") as f:
            f.write(b"".join(b"%08d %s\n" % (i, b"l" * 200) for i in range(40000)))
        done = threading.Event()
        answered = collections.Counter()
        lock = threading.Lock()

        def loop():
            for _ in range(5000):
                if done.is_set():
                    return
                try:
                    status = e.request("GET", "/logs?lines=10000").status
                except OSError as failed:
                    status = repr(failed)
                with lock:
                    answered[status] += 1

        loopers = [threading.Thread(target=loop, daemon=True) for _ in range(16)]
        for t in loopers:
            t.start()
        try:
            wait_for("the looping clients to be answered", lambda: sum(answered.values()) >= 64)
            other, status = [], []
            for _ in range(30):
                other.append(e.request("GET", "/logs?lines=10000").status)
                status.append(e.request("GET", "/status").status)
        finally:
            done.set()
            for t in loopers:
                t.join(WAIT_LIMIT)
        self.assertEqual(other, [200] * 30)
        self.assertEqual(status, [200] * 30)
        self.assertEqual(set(answered), {200}, answered)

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
