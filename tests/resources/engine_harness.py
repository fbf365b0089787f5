"""Starts the real engine launcher the way the desktop shell does and talks to
it over loopback HTTP. Each `EngineProcess` owns a private temporary folder
(APPDATA and HOME point into it), a supervisor stand-in process and the
engine child; `stop()` ends and reaps both."""

import base64
import http.client
import json
import os
import resource
import secrets
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("VELMARIN_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
BUILD_DIR = os.environ.get("VELMARIN_BUILD_DIR")


def launcher_path():
    # The build folder reaches the resources through a symlink; use it when
    # there is one, so that path is the one under test.
    for root in ([BUILD_DIR] if BUILD_DIR else []) + [SOURCE_DIR]:
        path = os.path.join(root, "resources", "binaries", "velmarin-engine")
        if os.path.exists(path):
            return path
    raise unittest.SkipTest("engine launcher not found")


REMOVED_VARIABLES = ("KALSHI_API_KEY_ID", "KALSHI_PRIVATE_KEY_PATH", "KALSHI_PRIVATE_KEY",
                     "VELMARIN_ALLOW_ENV_CREDENTIALS", "SARNITH_API_TOKEN")
FILES = {
    "paper": ("runtime_paper.json", "paper-bot.log", "sarnith_paper_signals.db",
              "sarnith_paper_state.json", ".sarnith_paper_pick_strategy"),
    "live": ("runtime.json", "bot.log", "sarnith_signals.db", "sarnith_state.json",
             ".sarnith_pick_strategy"),
}
# A deadline for hangs only, generous enough for a machine running several
# times more work than it has cores; no test measures speed.
WAIT_LIMIT = 120.0


def describe(value, limit=300):
    """A reading as it goes into a failure message: its repr, cut short."""
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "…"


def wait_for(what, predicate, limit=WAIT_LIMIT, step=0.05, seen=None):
    """Polls `predicate` until it answers something truthy and answers that;
    after `limit` seconds fails naming `what` and what it saw last (`seen()`
    when given, else the predicate's last answer)."""
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            last = seen() if seen else value
            raise AssertionError("timed out after %g s waiting for %s; last seen: %s" % (limit, what, describe(last)))
        time.sleep(step)


def openssl(*args, stdin=None):
    """Runs openssl and answers its standard output as text."""
    done = subprocess.run(["openssl", *args], input=stdin, capture_output=True, text=True,
                          timeout=WAIT_LIMIT, check=True)
    return done.stdout


def rsa_private_pem(bits=2048, traditional=False):
    """A new RSA private key in PEM form: PKCS#8, or PKCS#1 when traditional."""
    pem = openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits)
    return openssl("rsa", "-traditional", stdin=pem) if traditional else pem


def ed25519_private_pem(with_public_key=False):
    """An Ed25519 private key in PKCS#8 form: version 0 as OpenSSL writes it,
    or version 1 with its public key after it (the bytes are random: only the
    form is checked)."""
    key = secrets.token_bytes(32)
    if with_public_key:
        der = (bytes.fromhex("3051020101300506032b657004220420") + key +
               bytes.fromhex("812100") + secrets.token_bytes(32))
    else:
        der = bytes.fromhex("302e020100300506032b657004220420") + key
    body = base64.b64encode(der).decode()
    return "-----BEGIN PRIVATE KEY-----\n%s\n-----END PRIVATE KEY-----\n" % body


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.raw = body
        try:
            self.json = json.loads(body) if body else None
        except ValueError:
            self.json = None

    def header(self, name):
        return self.headers.get(name.lower())


class EngineProcess:
    def __init__(self, root=None, mode="paper", balance=None, extra_args=(), start_paused=True, env=None,
                 open_files=None):
        self.own_root = root is None
        self.root = root or tempfile.mkdtemp(prefix="velmarin-engine-test-")
        self.mode = mode
        self.appdata = os.path.join(self.root, "appdata")
        self.data_dir = os.path.join(self.appdata, "Velmarin")
        self.app_data_dir = self.data_dir  # APPDATA is set, so both rules agree
        os.makedirs(self.data_dir, exist_ok=True)
        os.makedirs(os.path.join(self.root, "home"), exist_ok=True)
        (self.runtime_name, self.log_name, self.db_name, self.state_name,
         self.marker_name) = FILES[mode]
        self.balance = balance
        self.extra_args = list(extra_args)
        self.start_paused = start_paused
        self.env = dict(env or {})  # set over the default environment; None unsets
        self.open_files = open_files  # (soft, hard) limit of open files the engine starts with
        self.proc = None
        self.supervisor = None
        self.port = None

    # --- files ---------------------------------------------------------------

    def data(self, name):
        return os.path.join(self.data_dir, name)

    @property
    def runtime_path(self):
        return self.data(self.runtime_name)

    @property
    def token_path(self):
        return os.path.join(self.app_data_dir, "api_token")

    def token(self):
        with open(self.token_path, encoding="utf-8") as f:
            return f.read().strip()

    def command(self):
        args = [launcher_path(), "--platform", "kalshi", "--sports-mode", "--api-port", "0",
                "--data-dir", self.data_dir, "--db", self.db_name, "--state", self.state_name]
        if self.start_paused:
            args.append("--start-paused")
        args += ["--supervisor-pid", str(self.supervisor.pid), "--disable-harvest"]
        if self.mode == "paper":
            args.append("--dry-run")
            if self.balance is not None:
                args += ["--balance", str(self.balance)]
        return args + self.extra_args

    # --- life ------------------------------------------------------------------

    def start(self, wait=True):
        if self.supervisor is None or self.supervisor.poll() is not None:
            # Lives until stop() ends it, however long a busy machine makes
            # the tests that share this engine.
            self.supervisor = subprocess.Popen(["sleep", "infinity"], stdin=subprocess.DEVNULL)
        try:
            os.unlink(self.runtime_path)  # the shell deletes it before every launch
        except FileNotFoundError:
            pass
        with open(self.data(self.marker_name), "w") as f:
            f.write("1")
        env = {k: v for k, v in os.environ.items() if k not in REMOVED_VARIABLES}
        env["APPDATA"] = self.appdata
        env["HOME"] = os.path.join(self.root, "home")
        for name, value in self.env.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        limits = None
        if self.open_files:
            limits = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, self.open_files)
        log = open(self.data(self.log_name), "ab")
        try:
            self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=log, env=env, cwd=self.root, preexec_fn=limits)
        finally:
            log.close()
        if wait:
            try:
                self.wait_port()
            except BaseException:
                self.stop()  # setUpClass failures get no tearDownClass
                raise
        return self

    def read_runtime(self):
        """None while the file is missing; fails the test on a partial file."""
        try:
            with open(self.runtime_path, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            return None
        record = json.loads(text)  # a half-written file would raise here
        return record

    def wait_port(self):
        def ready():
            if self.proc.poll() is not None:
                raise AssertionError("engine exited with %s:\n%s" % (self.proc.returncode,
                                                                    self.log_text()[-3000:]))
            return self.read_runtime()
        record = wait_for("the runtime file", ready, step=0.01)
        self.port = record["port"]
        return self.port

    def log_text(self):
        try:
            with open(self.data(self.log_name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def terminate(self):
        """SIGTERM, as the shell's polite kill; answers the exit code."""
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=WAIT_LIMIT)

    def stop(self):
        """Kills and reaps the engine and its supervisor stand-in."""
        for p in (self.proc, self.supervisor):
            if p is not None and p.poll() is None:
                p.kill()
            if p is not None:
                p.wait()
        self.proc = None

    def cleanup(self):
        self.stop()
        if self.own_root:
            shutil.rmtree(self.root, ignore_errors=True)

    # --- HTTP --------------------------------------------------------------------

    def request(self, method, path, body=None, token=True, headers=None, raw=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT_LIMIT)
        h = dict(headers or {})
        if token is True:
            h["Authorization"] = "Bearer " + self.token()
        elif token:
            h["Authorization"] = token
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
        if data is not None:
            h["Content-Type"] = "application/json"
        try:
            conn.request(method, path, body=data, headers=h)
            r = conn.getresponse()
            return Answer(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
        finally:
            conn.close()

    def get(self, path):
        a = self.request("GET", path)
        if a.status != 200:
            raise AssertionError("GET %s answered %s %s" % (path, a.status, a.raw[:300]))
        return a.json

    def post(self, path, body=None):
        a = self.request("POST", path, body)
        if a.status != 200:
            raise AssertionError("POST %s answered %s %s" % (path, a.status, a.raw[:300]))
        return a.json


# Settings under which the simulated calendar yields entries at once.
# Buys almost any favourite at once; from 70% up a cash-out at +50% is out of
# reach and the stop loss is off, so positions stay until their game ends.
EAGER_STRATEGY = {
    "strategy": "market_favorites", "agnostic_min_entry_price": 0.7,
    "agnostic_max_entry_price": 0.99, "agnostic_live_only": False, "agnostic_hold_minutes": 0,
    "agnostic_categories": [], "kalshi_min_volume_24h": 0, "kalshi_min_open_interest": 0,
    "max_spread_pct": 0.5, "liquidity_gate_enabled": False, "skip_tie_markets": False,
    "max_positions": 50, "position_pct_max": 0.05, "position_pct_min": 0.01,
    "paper_realistic_fills": False, "sl_pct": 0.99, "tp_pct": 0.5,
}
