#!/usr/bin/env python3
"""Prints figures for the reference engine: how long the page's poll takes
(status, config, trades and positions) with a trading account, and how long
the log tail takes on a large log file. Run by hand:

    python3 bench/engine_bench.py [--log-mb 300] [--polls 200]
"""

import argparse
import os
import statistics
import sys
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log-mb", type=int, default=300)
    ap.add_argument("--polls", type=int, default=200)
    opts = ap.parse_args()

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
    finally:
        e.cleanup()


if __name__ == "__main__":
    main()
