#!/usr/bin/env python3
"""Prints figures for the reference engine: how long the page's poll takes
(status, config, trades and positions) with a trading account, how long the
log tail takes on a large log file and on one without line feeds, and, with
--slow-readers, how the engine fares while that many peers with the token
ask for the largest log tail and read it slowly: how many polls beside them
are answered and how large the engine grows. Run by hand:

    python3 bench/engine_bench.py [--log-mb 300] [--polls 200]
    python3 bench/engine_bench.py --slow-readers 70 [--attack-seconds 60] [--reader-buffer 4096]
        [--control-characters]
"""

import argparse
import http.client
import os
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                                "tests", "resources"))
# noqa below: engine_harness lives with the engine tests, found only once the path above holds them.
from engine_harness import EAGER_STRATEGY, EngineProcess, wait_for  # noqa: E402


def timed(fn, n):
    samples = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        samples.append((time.perf_counter() - t) * 1000)
    return samples


def report(name, samples):
    samples = sorted(samples)
    print("%-34s n=%-4d median %7.2f ms   p95 %7.2f ms   max %7.2f ms" % (
        name, len(samples), statistics.median(samples),
        samples[int(len(samples) * 0.95) - 1], samples[-1]))


def memory_of(pid, field):
    """The process's VmRSS or VmHWM in MiB, 0 once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) // 1024
    except OSError:
        pass
    return 0


def slow_readers(opts):
    """Peers with the token that ask GET /logs?lines=10000 of a large log with
    long lines and read their answers at 8 KB a second, asking again once
    let go, while a poll asks GET /status once a second."""
    e = EngineProcess(mode="paper")
    try:
        e.start()
        token = e.token()
        # Control characters take six bytes each in the answer's JSON.
        filler = b"\x01" if opts.control_characters else b"x"
        line = b"2026-12-15 08:00:00 INFO [paper] " + filler * (opts.line_bytes - 34) + b"\n"
        with open(e.data(e.log_name), "ab") as f:
            for _ in range(opts.log_mb * 1000000 // len(line)):
                f.write(line)
        ask = ("GET /logs?lines=10000 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\n"
               % token).encode()
        stop = threading.Event()
        asked = [0]

        def reader():
            while not stop.is_set():
                try:
                    with socket.socket() as s:
                        if opts.reader_buffer:
                            # A small window: what the engine sends stays with it.
                            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, opts.reader_buffer)
                        s.settimeout(30)
                        s.connect(("127.0.0.1", e.port))
                        s.sendall(ask)
                        asked[0] += 1
                        while not stop.is_set() and s.recv(8192):
                            stop.wait(1.0)
                except OSError:
                    stop.wait(0.1)

        polls = []

        def poller():
            while not stop.is_set():
                started = time.monotonic()
                conn = http.client.HTTPConnection("127.0.0.1", e.port, timeout=15)
                try:
                    conn.request("GET", "/status", headers={"Authorization": "Bearer " + token})
                    r = conn.getresponse()
                    r.read()
                    polls.append((r.status == 200, time.monotonic() - started))
                except (OSError, http.client.HTTPException):
                    polls.append((False, time.monotonic() - started))
                finally:
                    conn.close()
                stop.wait(max(0.0, 1.0 - (time.monotonic() - started)))

        threads = [threading.Thread(target=reader, daemon=True) for _ in range(opts.slow_readers)]
        threads.append(threading.Thread(target=poller, daemon=True))
        for t in threads:
            t.start()
        peak = 0
        deadline = time.monotonic() + opts.attack_seconds
        while time.monotonic() < deadline:
            peak = max(peak, memory_of(e.proc.pid, "VmRSS"))
            time.sleep(0.5)
        stop.set()
        for t in threads:
            t.join(30)
        answered = [s for ok, s in polls if ok]
        print("%d slow readers of GET /logs?lines=10000 on %d MB (lines of %d bytes), %d s, "
              "receive buffer %s%s:" % (opts.slow_readers, opts.log_mb, opts.line_bytes, opts.attack_seconds,
                                        opts.reader_buffer or "the system's",
                                        ", of control characters" if opts.control_characters else ""))
        print("  polls answered %d of %d%s" % (len(answered), len(polls), (
            ", median %.0f ms, max %.0f ms" % (statistics.median(answered) * 1000, max(answered) * 1000))
            if answered else ""))
        print("  answers asked %d; engine RSS peak %d MiB (VmHWM %d MiB)" % (
            asked[0], peak, memory_of(e.proc.pid, "VmHWM")))
    finally:
        e.cleanup()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log-mb", type=int, help="the log's size (300 MB, 50 MB with --slow-readers)")
    ap.add_argument("--polls", type=int, default=200)
    ap.add_argument("--slow-readers", type=int, default=0)
    ap.add_argument("--attack-seconds", type=int, default=60)
    ap.add_argument("--line-bytes", type=int, default=5000)
    ap.add_argument("--control-characters", action="store_true", help="log lines of control characters")
    ap.add_argument("--reader-buffer", type=int, default=0, help="the slow readers' receive buffer in bytes")
    opts = ap.parse_args()
    if opts.slow_readers:
        opts.log_mb = opts.log_mb or 50
        slow_readers(opts)
        return
    opts.log_mb = opts.log_mb or 300

    e = EngineProcess(mode="paper", balance=1000)
    try:
        e.start()
        e.request("PATCH", "/config", EAGER_STRATEGY)
        e.post("/resume")
        e.post("/scan-now")
        wait_for("positions", lambda: len(e.get("/positions")) >= 5)

        def poll():
            for path in ("/status", "/config", "/trades?limit=500", "/positions"):
                e.get(path)
        report("poll (4 requests, sequential)", timed(poll, opts.polls))
        print("  open positions %d, trades %d" % (len(e.get("/positions")),
                                                  len(e.get("/trades?limit=500"))))

        # Grow the log the engine serves to the wanted size, then tail it.
        line = b"2026-12-15 08:00:00 INFO [paper] " + b"x" * 90 + b"\n"
        chunk = line * (1024 * 1024 // len(line))
        with open(e.data(e.log_name), "ab") as f:
            for _ in range(opts.log_mb):
                f.write(chunk)
        size = os.path.getsize(e.data(e.log_name))
        report("GET /logs?lines=400 on %d MB" % (size // 1000000),
               timed(lambda: e.get("/logs?lines=400"), 50))
        # The bot's output without a line feed: 32 MiB more in one line.
        with open(e.data(e.log_name), "ab") as f:
            f.write(b"x" * (32 * 1024 * 1024))
        report("the same, ending in a 32 MiB line", timed(lambda: e.get("/logs?lines=400"), 10))
    finally:
        e.cleanup()


if __name__ == "__main__":
    main()
