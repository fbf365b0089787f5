"""The reference engine's control API under peers without the token, and
under peers with it that read their answers slowly: many idle or slow
connections must neither keep the page's polls out nor take the files the
account needs or grow the engine, and a slow peer is let go within seconds,
a slow reader once its answer is late."""

import http.client
import io
import json
import resource
import selectors
import socket
import sys
import threading
import time
import unittest

from engine_harness import WAIT_LIMIT, EngineProcess, wait_for

# Not the shared deadline, as these are what the tests prove: with the
# connections held open, an engine that lets them starve it answers after its
# read timeouts, far beyond this, while one that keeps room answers at once
# even on a loaded machine.
ANSWER_LIMIT = 10.0
# A slow peer is let go after a few seconds; an engine that waits on it for
# each read, or for as long as it trickles, keeps it far longer.
LET_GO_LIMIT = 20.0
IDLE_CONNECTIONS = 1500
WRONG = b"Authorization: Bearer not-the-token\r\n"


def raise_own_file_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= needed:
        return
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, max(hard, needed)))
    except (ValueError, OSError):
        raise unittest.SkipTest("this process may not open %d files" % needed)


def open_idle_connections(port, count):
    """`count` connections without the token, in three kinds: silent, with
    headers that never end, and with whole headers that announce a body that
    never comes. Answers the sockets, some of which the engine may have closed."""
    kinds = [b"", b"GET /status HTTP/1.1\r\n" + WRONG,
             b"PATCH /config HTTP/1.1\r\n" + WRONG + b"Content-Length: 60000\r\n\r\n"]
    sockets, selector = [], selectors.DefaultSelector()
    for i in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        sockets.append(s)
        selector.register(s, selectors.EVENT_WRITE, kinds[i % 3])
    deadline = time.monotonic() + WAIT_LIMIT
    left = count
    while left and time.monotonic() < deadline:
        for key, _ in selector.select(0.2):
            selector.unregister(key.fileobj)
            left -= 1
            try:
                key.fileobj.send(key.data)
            except OSError:
                pass  # already let go by the engine
    selector.close()
    return sockets


def timed_request(port, method, path, token, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_LIMIT)
    try:
        started = time.monotonic()
        conn.request(method, path, body=body, headers={"Authorization": "Bearer " + token})
        r = conn.getresponse()
        r.read()
        return r.status, time.monotonic() - started
    finally:
        conn.close()


def seconds_until_closed(sock, trickle=None):
    """How long the engine keeps `sock` open, sending `trickle` a byte every
    half second meanwhile; None when still open after LET_GO_LIMIT."""
    started = time.monotonic()
    sock.settimeout(0.5)
    sent = 0
    while time.monotonic() - started < LET_GO_LIMIT:
        try:
            if not sock.recv(65536):
                return time.monotonic() - started
        except socket.timeout:
            pass
        except OSError:
            return time.monotonic() - started
        if trickle:
            try:
                sock.send(trickle[sent % len(trickle):][:1])
                sent += 1
            except OSError:
                return time.monotonic() - started
    return None


class ConnectionsWithoutTheToken(unittest.TestCase):

    def setUp(self):
        self.engines = []

    def tearDown(self):
        for e in self.engines:
            e.cleanup()

    def engine(self, **kw):
        e = EngineProcess(mode="paper", **kw)
        self.engines.append(e)
        return e.start()

    def test_idle_connections_leave_room_for_a_poll_and_the_account_files(self):
        raise_own_file_limit(IDLE_CONNECTIONS + 512)
        # The engine gets fewer open files than there are connections and may
        # not raise them: as with the usual limit of 1024, they cannot all be held.
        e = self.engine(open_files=(1024, 1024))
        sockets = open_idle_connections(e.port, IDLE_CONNECTIONS)
        try:
            status, seconds = timed_request(e.port, "GET", "/status", e.token())
            print("\nan authorized poll beside %d idle connections answered in %.0f ms"
                  % (IDLE_CONNECTIONS, seconds * 1000), file=sys.stderr)
            self.assertEqual(status, 200)
            self.assertLess(seconds, ANSWER_LIMIT)
            # A change is still saved to the account's files.
            status, _ = timed_request(e.port, "PATCH", "/config", e.token(), b'{"max_positions": 12}')
            self.assertEqual(status, 200)
        finally:
            for s in sockets:
                s.close()
        with open(e.data("sarnith_paper_config.json")) as f:
            self.assertIn('"max_positions": 12', f.read())
        self.assertNotIn("Too many open files", e.log_text())

    def test_slow_and_silent_peers_are_let_go_within_seconds(self):
        e = self.engine()
        token = e.token()
        cases = [
            ("silent", b"", None),
            ("headers trickled a byte at a time", b"GET /status HTTP/1.1\r\n", b"X-Slow: aaaaaaaaaaaaaaaa"),
            ("wrong token, the body never sent",
             b"PATCH /config HTTP/1.1\r\n" + WRONG + b"Content-Length: 100\r\n\r\n", None),
            ("the token, the body never sent",
             b"PATCH /config HTTP/1.1\r\nAuthorization: Bearer " + token.encode() +
             b"\r\nContent-Length: 100\r\n\r\n{", None),
        ]
        results = {}

        def run(what, first, trickle):
            s = socket.create_connection(("127.0.0.1", e.port), timeout=WAIT_LIMIT)
            with s:
                s.sendall(first)
                results[what] = seconds_until_closed(s, trickle)
        threads = [threading.Thread(target=run, args=case) for case in cases]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for what, _first, _trickle in cases:
            self.assertIsNotNone(results[what], "%s: still held after %d s" % (what, LET_GO_LIMIT))

        # The page's own connection stays open from one poll to the next; one
        # without the token is closed after its answer.
        conn = http.client.HTTPConnection("127.0.0.1", e.port, timeout=WAIT_LIMIT)
        with_token = {"Authorization": "Bearer " + token}
        try:
            for _ in range(2):
                conn.request("GET", "/status", headers=with_token)
                r = conn.getresponse()
                r.read()
                self.assertEqual((r.status, r.getheader("Connection")), (200, None))
            conn.request("GET", "/status", headers={"Authorization": "Bearer not-the-token"})
            r = conn.getresponse()
            r.read()
            self.assertEqual((r.status, r.getheader("Connection")), (401, "close"))
        finally:
            conn.close()

        # More kept connections with the token than the engine has workers
        # for: a new poll still gets one.
        kept = [http.client.HTTPConnection("127.0.0.1", e.port, timeout=WAIT_LIMIT) for _ in range(80)]
        try:
            for c in kept:
                c.request("GET", "/status", headers=with_token)
                c.getresponse().read()
            status, seconds = timed_request(e.port, "GET", "/status", token)
            self.assertEqual(status, 200)
            self.assertLess(seconds, ANSWER_LIMIT)
        finally:
            for c in kept:
                c.close()

    def test_slow_bodies_with_the_token_hold_no_worker(self):
        # More requests with the token than the engine has workers, each
        # trickling its body a byte a second: every one is let go with 408
        # once its whole request is late, not after each slow read, and a
        # poll beside them is answered at once.
        e = self.engine()
        token = e.token().encode()
        head = (b"PATCH /config HTTP/1.1\r\nAuthorization: Bearer " + token +
                b"\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n")
        slow = []
        for _ in range(80):
            s = socket.create_connection(("127.0.0.1", e.port), timeout=WAIT_LIMIT)
            s.sendall(head + b"{")
            slow.append(s)
        answers, closed_after = {}, {}
        started = time.monotonic()
        try:
            stop = threading.Event()

            def trickle():
                while not stop.is_set():
                    for s in slow:
                        if s not in closed_after:
                            try:
                                s.send(b" ")
                            except OSError:
                                pass
                    stop.wait(1.0)
            feeder = threading.Thread(target=trickle)
            feeder.start()
            try:
                status, seconds = timed_request(e.port, "GET", "/status", e.token())
                print("\nan authorized poll beside %d slow bodies answered in %.0f ms"
                      % (len(slow), seconds * 1000), file=sys.stderr)
                self.assertEqual(status, 200)
                self.assertLess(seconds, ANSWER_LIMIT)
                selector = selectors.DefaultSelector()
                for s in slow:
                    s.setblocking(False)
                    selector.register(s, selectors.EVENT_READ)
                while len(closed_after) < len(slow) and time.monotonic() - started < LET_GO_LIMIT:
                    for key, _ in selector.select(0.5):
                        s = key.fileobj
                        try:
                            data = s.recv(65536)
                        except OSError:
                            data = b""
                        answers[s] = answers.get(s, b"") + data
                        if not data:
                            selector.unregister(s)
                            closed_after[s] = time.monotonic() - started
                selector.close()
            finally:
                stop.set()
                feeder.join()
            self.assertEqual(len(closed_after), len(slow),
                             "%d slow bodies still held after %d s" % (len(slow) - len(closed_after), LET_GO_LIMIT))
            for s in slow:
                self.assertTrue(answers[s].startswith(b"HTTP/1.1 408 "), answers[s][:80])
                self.assertIn(b"The request body did not arrive in time.", answers[s])
        finally:
            for s in slow:
                s.close()

    def test_the_engine_raises_its_own_open_file_limit(self):
        e = self.engine(open_files=(256, 2048))

        def soft_limit():
            with open("/proc/%d/limits" % e.proc.pid) as f:
                for line in f:
                    if line.startswith("Max open files"):
                        return int(line.split()[3])
        self.assertEqual(wait_for("the raised limit", lambda: soft_limit() == 2048 or None), True)


class SlowReadersWithTheToken(unittest.TestCase):

    def test_slow_readers_hold_no_worker_and_are_let_go(self):
        # More peers with the token than the engine has workers ask for the
        # largest log tail and do not read it; their small receive buffers
        # leave most of each answer with the engine. Once every one of them
        # has its answer coming, a poll is answered (it waits for no worker
        # one of them holds), and each is let go before its answer is whole.
        e = EngineProcess(mode="paper")
        self.addCleanup(e.cleanup)
        e.start()
        token = e.token()
        # Control characters take six bytes each in the JSON: the largest answer.
        with open(e.data(e.log_name), "ab") as f:
            f.write((b"\x01" * 3000 + b"\n") * 1500)
        ask = ("GET /logs?lines=10000 HTTP/1.1\r\nHost: engine\r\nAuthorization: Bearer %s\r\n\r\n"
               % token).encode()
        readers = []
        self.addCleanup(lambda: [s.close() for s in readers])
        for _ in range(80):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(WAIT_LIMIT)
            s.connect(("127.0.0.1", e.port))
            s.sendall(ask)
            readers.append(s)

        def all_answering():
            ready = set()
            with selectors.DefaultSelector() as sel:
                for s in readers:
                    sel.register(s, selectors.EVENT_READ)
                ready = {key.fileobj for key, _ in sel.select(0.2)}
            return len(ready) == len(readers) or None
        wait_for("an answer coming on every slow reader's connection", all_answering)

        conn = http.client.HTTPConnection("127.0.0.1", e.port, timeout=WAIT_LIMIT)
        try:
            conn.request("GET", "/status", headers={"Authorization": "Bearer " + token})
            r = conn.getresponse()
            r.read()
            self.assertEqual(r.status, 200)
        except (OSError, http.client.HTTPException) as failed:
            self.fail("the poll beside the slow readers was not answered: %r" % failed)
        finally:
            conn.close()

        # Each reader now takes a little at a time, far slower than its
        # answer's deadline allows; the engine ends every connection first.
        received = {s: b"" for s in readers}
        open_ones = set(readers)
        deadline = time.monotonic() + WAIT_LIMIT
        for s in readers:
            s.setblocking(False)
        while open_ones and time.monotonic() < deadline:
            for s in list(open_ones):
                try:
                    data = s.recv(1024)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""  # reset: the rest of the answer is given up
                if data:
                    received[s] += data
                else:
                    open_ones.discard(s)
            time.sleep(0.5)
        self.assertEqual(len(open_ones), 0, "slow readers still held after %d s" % WAIT_LIMIT)
        whole = 0
        for s, got in received.items():
            if not got:
                continue  # reset before its first byte was read
            head, _, body = got.partition(b"\r\n\r\n")
            status = head[9:12]
            self.assertIn(status, (b"200", b"503"), head[:80])
            if status == b"200":
                length = int(http.client.parse_headers(io.BytesIO(head.partition(b"\r\n")[2] + b"\r\n"))
                             ["Content-Length"])
                whole += len(body) >= length
        self.assertEqual(whole, 0, "slow readers that were sent their whole answer")

        # Afterwards the engine serves the log tail again, bounded as ever,
        # and a connection whose answers the front sent on stays open for
        # the next request.
        conn = http.client.HTTPConnection("127.0.0.1", e.port, timeout=WAIT_LIMIT)
        try:
            for path in ("/logs?lines=10000", "/logs?lines=10000", "/status"):
                conn.request("GET", path, headers={"Authorization": "Bearer " + token})
                r = conn.getresponse()
                body = r.read()
                self.assertEqual((r.status, r.getheader("Connection")), (200, None), path)
                self.assertEqual(len(body), int(r.getheader("Content-Length")), path)
                self.assertLessEqual(len(body), 2 * 1024 * 1024 + 4096, path)
                self.assertIsInstance(json.loads(body), dict, path)
        finally:
            conn.close()
        with open("/proc/%d/status" % e.proc.pid) as f:
            peak = [l for l in f if l.startswith("VmHWM")]
        print("\nengine after %d slow readers: %s" % (len(readers), peak[0].strip() if peak else "?"),
              file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
