"""The reference engine's HTTP control API as the page uses it: access token,
CORS, the records' fields and JSON types, the strategy gate, trading actions,
money and credentials. One real engine per class, started by the launcher."""

import base64
import json
import os
import select
import signal
import socket
import stat
import time
import unittest
import urllib.parse

from engine_harness import (EAGER_STRATEGY, WAIT_LIMIT, EngineProcess, ed25519_private_pem, openssl,
                            rsa_private_pem, wait_for)

NUM = "number"
TEXT, BOOL, LIST, OBJ, INT, NULL = str, bool, list, dict, "integer", type(None)


def type_ok(value, kind):
    if kind == NUM:
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if kind == INT:
        return isinstance(value, int) and not isinstance(value, bool)
    if kind is NULL:
        return value is None
    return isinstance(value, kind) and not (kind is not BOOL and isinstance(value, bool))


def check_record(test, name, record, spec):
    test.assertIsInstance(record, dict, name)
    for field, kinds in spec.items():
        kinds = kinds if isinstance(kinds, tuple) else (kinds,)
        test.assertIn(field, record, "%s lacks %s" % (name, field))
        test.assertTrue(any(type_ok(record[field], k) for k in kinds),
                        "%s.%s is %r" % (name, field, record[field]))


STATUS = {
    "balance": NUM, "paused": BOOL, "dry_run": BOOL, "trading_healthy": BOOL,
    "awaiting_strategy": BOOL, "uptime_seconds": NUM, "account_value": NUM, "bank": NUM,
    "open_positions": INT, "max_positions": INT, "position_value": NUM, "position_cost": NUM,
    "last_order_error": (TEXT, NULL), "last_order_success_ts": (NUM, NULL),
    "win_rate": (NUM, NULL),
}
CONFIG = dict(
    {k: TEXT for k in ("strategy", "agnostic_side")},
    **{k: BOOL for k in ("agnostic_live_only", "liquidity_gate_enabled", "skip_tie_markets",
                         "harvest_enabled", "paper_realistic_fills")},
    **{k: LIST for k in ("agnostic_categories", "sports_disabled", "sport_categories",
                         "progress_capable_categories", "sports_available")},
    **{k: OBJ for k in ("agnostic_min_entry_overrides", "agnostic_max_entry_overrides",
                        "agnostic_hold_overrides", "agnostic_progress_overrides",
                        "sl_pct_overrides", "sport_category_labels")},
    **{k: NUM for k in (
        "simple_target_profit", "position_pct_max", "position_pct_min",
        "agnostic_min_entry_price", "agnostic_max_entry_price", "agnostic_max_hours_to_close",
        "agnostic_min_up_move", "agnostic_hold_minutes", "agnostic_hold_floor",
        "agnostic_min_event_progress", "tp_pct", "sl_pct", "liquidity_min_depth_ratio",
        "max_positions", "max_entries_per_market", "max_deployed", "kalshi_min_volume_24h",
        "kalshi_min_open_interest", "max_spread_pct", "scan_interval_seconds",
        "stale_scan_seconds", "max_hold_seconds", "sl_blacklist_seconds", "harvest_interval",
        "simple_min_entry_price", "simple_max_entry_price", "simple_min_time_elapsed",
        "starting_balance", "harvest_threshold", "harvest_target")})
POSITION = {
    "market_id": TEXT, "question": TEXT, "side": TEXT, "entry_price": NUM,
    "current_price": (NUM, NULL), "shares": NUM, "cost": NUM, "market_value": (NUM, NULL),
    "unrealized_pnl": (NUM, NULL), "age_seconds": NUM, "price_age_seconds": NUM,
}
TRADE = {
    "market_id": TEXT, "question": TEXT, "side": TEXT, "entry_price": NUM,
    "close_price": (NUM, NULL), "close_reason": TEXT, "pnl": (NUM, NULL),
    "closed_ts": (NUM, NULL),
}
LOG_TAIL = {"available": BOOL, "path": TEXT, "lines": LIST, "size": NUM}
CREDENTIALS = {"configured": BOOL, "simulation_locked": BOOL, "paper_mode": BOOL,
               "api_key_id_masked": TEXT, "backend_label": TEXT}
CLOSE_ALL = {"closed_count": INT, "failed_count": INT}

# Every route of the control API, with a harmless request for each.
ROUTES = [
    ("GET", "/status"), ("GET", "/config"), ("PATCH", "/config"), ("GET", "/positions"),
    ("GET", "/trades?limit=500"), ("GET", "/events?limit=30"), ("GET", "/history?hours=168"),
    ("GET", "/logs?lines=400"), ("POST", "/pause"), ("POST", "/resume"), ("POST", "/scan-now"),
    ("POST", "/positions/close-all"), ("POST", "/positions/KXNBAGAME-26DEC15LALBOS-LAL/close"),
    ("POST", "/paper/deposit?amount=5"), ("GET", "/credentials"), ("POST", "/credentials"),
    ("DELETE", "/credentials"),
]
KEY_ID = "0f8d1c2e-3b4a-4c5d-9e6f-7a8b9c0d1e2f"


class EngineCase(unittest.TestCase):
    mode = "paper"

    @classmethod
    def setUpClass(cls):
        cls.engine = EngineProcess(mode=cls.mode, balance=250).start()

    @classmethod
    def tearDownClass(cls):
        cls.engine.cleanup()

    def assert_rejected(self, answer, status, what):
        self.assertEqual(answer.status, status, "%s: %s" % (what, answer.raw[:200]))
        self.assertEqual(answer.header("content-type"), "application/json", what)
        self.assertIsInstance(answer.json.get("detail"), str, what)
        self.assertTrue(answer.json["detail"], what)


class SimulationEngineApi(EngineCase):

    def test_every_route_needs_the_bearer_token(self):
        wrong = [None, "Bearer ", "Bearer not-the-token", "Basic " + self.engine.token(),
                 "bearer " + self.engine.token(), "Bearer " + self.engine.token() + "x"]
        for method, path in ROUTES:
            for header in wrong:
                a = self.engine.request(method, path, token=header or False,
                                        body={} if method in ("PATCH", "POST") else None)
                self.assert_rejected(a, 401, "%s %s with %r" % (method, path, header))
                self.assertEqual(a.header("www-authenticate"), "Bearer")

    def test_cors_for_the_page_origins_only(self):
        allowed = ["velmarin://localhost", "velmarin://app", "http://127.0.0.1:5173",
                   "http://localhost:8080", "http://velmarin.localhost", "http://[::1]:3000"]
        refused = ["https://evil.example", "http://192.168.1.5:8000", "null",
                   "http://127.0.0.1.evil.example", "http://localhost.evil.example"]
        preflight = {"Access-Control-Request-Method": "PATCH",
                     "Access-Control-Request-Headers": "authorization,content-type"}
        for origin in allowed:
            a = self.engine.request("OPTIONS", "/config", token=False,
                                    headers=dict(preflight, Origin=origin))
            self.assertEqual(a.status, 204, origin)
            self.assertEqual(a.header("access-control-allow-origin"), origin)
            methods = a.header("access-control-allow-methods")
            for m in ("GET", "POST", "PATCH", "DELETE"):
                self.assertIn(m, methods)
            self.assertIn("authorization", a.header("access-control-allow-headers").lower())
            # Answers, errors included, stay readable by the page.
            for token in (True, False):
                a = self.engine.request("GET", "/status", token=token, headers={"Origin": origin})
                self.assertEqual(a.header("access-control-allow-origin"), origin)
        for origin in refused:
            a = self.engine.request("OPTIONS", "/config", token=False,
                                    headers=dict(preflight, Origin=origin))
            self.assertNotEqual(a.status // 100, 2, origin)
            self.assertIsNone(a.header("access-control-allow-origin"), origin)
            a = self.engine.request("GET", "/status", headers={"Origin": origin})
            self.assertIsNone(a.header("access-control-allow-origin"), origin)

    def test_records_carry_the_documented_fields(self):
        status = self.engine.get("/status")
        check_record(self, "EngineStatus", status, STATUS)
        self.assertTrue(status["dry_run"])
        self.assertEqual(status["account_value"], status["balance"] + status["bank"] +
                         status["position_value"])
        config = self.engine.get("/config")
        check_record(self, "EngineConfig", config, CONFIG)
        self.assertEqual(config["strategy"], "market_favorites")
        for cat in config["sport_categories"]:
            self.assertIn(cat, config["sport_category_labels"])
        self.assertLessEqual(set(config["progress_capable_categories"]),
                             set(config["sport_categories"]))
        check_record(self, "CredentialStatus", self.engine.get("/credentials"), CREDENTIALS)
        self.assertTrue(self.engine.get("/credentials")["simulation_locked"])
        tail = self.engine.get("/logs?lines=3")
        check_record(self, "LogTail", tail, LOG_TAIL)
        self.assertTrue(tail["available"])
        self.assertEqual(tail["path"], self.engine.data("paper-bot.log"))
        self.assertEqual(tail["size"], os.path.getsize(tail["path"]))
        self.assertLessEqual(len(tail["lines"]), 3)
        self.assertTrue(all(isinstance(l, str) and "\n" not in l for l in tail["lines"]))
        for path in ("/positions", "/trades", "/events", "/history?hours=1"):
            self.assertIsInstance(self.engine.get(path), list, path)

    def test_profit_above_the_target_is_set_aside(self):
        e = self.engine
        cash = e.get("/status")["balance"]
        target = cash - 47  # 40 in whole chunks of 10 is above it
        self.assertEqual(e.request("PATCH", "/config", {
            "harvest_enabled": True, "harvest_target": target, "harvest_threshold": target + 5,
            "harvest_interval": 10}).status, 200)
        self.addCleanup(e.request, "PATCH", "/config", {"harvest_enabled": False})

        def set_aside():
            status = e.get("/status")
            return status if status["bank"] else None
        status = wait_for("the set-aside", set_aside)
        self.assertEqual(status["bank"], 40)
        self.assertEqual(status["balance"], round(cash - 40, 2))
        self.assertEqual(status["account_value"], round(cash, 2))

    def test_malformed_requests_get_a_reason(self):
        cases = [
            ("PATCH", "/config", b"{", 400),
            ("PATCH", "/config", b"[1, 2]", 400),
            ("PATCH", "/config", b"", 400),
            ("PATCH", "/config", json.dumps({"no_such_setting": 1}).encode(), 400),
            ("PATCH", "/config", json.dumps({"max_positions": "ten"}).encode(), 400),
            ("PATCH", "/config", json.dumps({"agnostic_live_only": 1}).encode(), 400),
            ("PATCH", "/config", json.dumps({"tp_pct": -1}).encode(), 400),
            ("PATCH", "/config", json.dumps({"agnostic_categories": ["curling"]}).encode(), 400),
            ("PATCH", "/config", json.dumps({"sl_pct_overrides": {"tennis": "x"}}).encode(), 400),
            ("PATCH", "/config", json.dumps({"sport_categories": []}).encode(), 400),
            ("PATCH", "/config", b'{"max_positions": 5, "max_positions": 7}', 400),
            ("PATCH", "/config", b'{"sl_pct_overrides": {"tennis": 0.5, "tennis": 0.6}}', 400),
            ("PATCH", "/config", json.dumps({"agnostic_min_entry_price": 0.95,
                                             "agnostic_max_entry_price": 0.9}).encode(), 400),
            ("GET", "/trades?limit=abc", None, 400),
            ("GET", "/trades?limit=0", None, 400),
            ("GET", "/logs?lines=-1", None, 400),
            ("GET", "/history?hours=x", None, 400),
            ("POST", "/paper/deposit", None, 400),
            ("POST", "/paper/deposit?amount=-5", None, 400),
            ("POST", "/paper/deposit?amount=nan", None, 400),
            ("POST", "/paper/deposit?amount=abc", None, 400),
            ("POST", "/credentials", b"{not json", 400),
            ("POST", "/positions/NOPE-1/close", None, 404),
            ("GET", "/no/such/route", None, 404),
            ("DELETE", "/status", None, 405),
        ]
        before = self.engine.get("/config")
        for method, path, raw, status in cases:
            a = self.engine.request(method, path, raw=raw)
            self.assert_rejected(a, status, "%s %s %r" % (method, path, raw))
        self.assertEqual(self.engine.get("/config"), before, "a rejected PATCH changed nothing")
        repeated = self.engine.request("PATCH", "/config", raw=b'{"max_positions": 5, "max_positions": 7}')
        self.assertEqual(repeated.json["detail"], 'The request body gives "max_positions" more than once.')
        # Requests the HTTP layer itself refuses answer in the same form.
        with socket.create_connection(("127.0.0.1", self.engine.port), timeout=WAIT_LIMIT) as conn:
            conn.sendall(b"GET /status HTTP/1.1\r\nX-Long: " + b"a" * 70000 + b"\r\n\r\n")
            reply = b""
            while chunk := conn.recv(4096):
                reply += chunk
        head, _, body = reply.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 431"), head)
        self.assertTrue(json.loads(body)["detail"])

    def test_malformed_numbers_and_bodies_get_400_without_internals(self):
        huge = b"1" + b"0" * 400
        cases = [
            ("PATCH", "/config", b'{"max_positions": ' + huge + b"}"),
            ("PATCH", "/config", b'{"tp_pct": 1e400}'),
            ("PATCH", "/config", b'{"tp_pct": NaN}'),
            ("PATCH", "/config", b'{"sl_pct_overrides": {"tennis": -Infinity}}'),
            ("PATCH", "/config", b"[" * 30000 + b"]" * 30000),
            ("PATCH", "/config", b'{"a":' * 10000 + b"1" + b"}" * 10000),
            ("POST", "/credentials", b"[" * 60000),
            ("GET", "/trades?limit=1_000", None),
            ("GET", "/logs?lines=%201", None),
            ("GET", "/events?limit=%D9%A5", None),  # an Arabic-Indic five
            ("GET", "/history?hours=1_0", None),
            ("GET", "/history?hours=infinity", None),
            ("POST", "/paper/deposit?amount=1_000", None),
            ("POST", "/paper/deposit?amount=0x10", None),
            ("POST", "/paper/deposit?amount=%2010", None),
            ("POST", "/paper/deposit?amount=" + huge.decode(), None),
        ]
        before = self.engine.get("/config")
        for method, path, raw in cases:
            what = "%s %s %r" % (method, path[:40], (raw or b"")[:40])
            a = self.engine.request(method, path, raw=raw)
            self.assert_rejected(a, 400, what)
            for internal in ("Internal", "Error", "int ", "recursion", "Traceback", "float"):
                self.assertNotIn(internal, a.json["detail"], what)
        self.assertEqual(self.engine.get("/config"), before)
        # Numbers in their plain forms still read.
        self.assertEqual(self.engine.request("GET", "/trades?limit=1000").status, 200)
        self.assertEqual(self.engine.request("GET", "/history?hours=1.5").status, 200)
        self.assertEqual(self.engine.request("GET", "/history?hours=2e1").status, 200)

    def test_a_burst_of_connections_waits_in_the_listen_queue(self):
        # While the engine is held still, the connections a burst opens must
        # all be queued by the system; with a short queue the rest are dropped
        # and retried a second or more later.
        burst = []
        os.kill(self.engine.proc.pid, signal.SIGSTOP)
        try:
            for _ in range(200):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", self.engine.port))
                burst.append(s)
            # Queued connections are complete at once; dropped ones stay
            # pending however long this waits, as the engine is held still.
            pending = set(burst)
            deadline = time.monotonic() + WAIT_LIMIT
            while pending and time.monotonic() < deadline:
                _, writable, _ = select.select([], list(pending), [], 0.1)
                pending -= {s for s in writable if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0}
            self.assertEqual(len(pending), 0, "connections left out of the listen queue")
        finally:
            os.kill(self.engine.proc.pid, signal.SIGCONT)
            for s in burst:
                s.close()
        self.assertEqual(self.engine.request("GET", "/status").status, 200)

    def test_deposit_adds_to_the_cash(self):
        before = self.engine.get("/status")["balance"]
        answer = self.engine.post("/paper/deposit?amount=12.5")
        self.assertEqual(answer["balance"], round(before + 12.5, 2))
        self.assertEqual(self.engine.get("/status")["balance"], answer["balance"])

    def test_a_deposit_is_kept_in_whole_cents_and_one_below_a_cent_is_refused(self):
        below = "The amount must be at least $0.01."
        # (amount text, status, cents added or the refusal's sentence)
        cases = [
            ("0", 400, None), ("-5", 400, None), ("0.001", 422, below), ("0.004", 422, below),
            ("0.005", 200, 1), ("0.01", 200, 1), ("1.005", 200, 101), ("abc", 400, None), ("", 400, None),
            ("1000000000", 200, 100000000000), ("1000000000.01", 400, None),
        ]
        for text, status, outcome in cases:
            with self.subTest(amount=text):
                before = round(self.engine.get("/status")["balance"] * 100)
                a = self.engine.request("POST", "/paper/deposit?amount=" + text)
                after = round(self.engine.get("/status")["balance"] * 100)
                if status == 200:
                    self.assertEqual(a.status, 200, a.raw)
                    self.assertEqual(after - before, outcome)
                    self.assertEqual(round(a.json["balance"] * 100), after)
                else:
                    self.assert_rejected(a, status, text)
                    if outcome:
                        self.assertEqual(a.json["detail"], outcome)
                    self.assertEqual(after, before, "a refused deposit changes nothing")


class SimulationTrading(EngineCase):
    """One ordered story: the shell starts the engine paused; the page applies
    a strategy and resumes; positions open; the user closes one, then all."""

    def test_strategy_gate_then_trading_actions(self):
        e = self.engine
        status = e.get("/status")
        self.assertTrue(status["paused"])
        self.assertTrue(status["awaiting_strategy"])
        # A bare resume must not start the previous setup.
        self.assert_rejected(e.request("POST", "/resume"), 409, "resume before a strategy")
        self.assertTrue(e.get("/status")["awaiting_strategy"])

        config = e.request("PATCH", "/config", EAGER_STRATEGY)
        self.assertEqual(config.status, 200, config.raw)
        for k, v in EAGER_STRATEGY.items():
            self.assertEqual(config.json[k], v, k)
        self.assertEqual(e.get("/config")["max_positions"], 50)
        with open(e.data("sarnith_paper_config.json")) as f:
            self.assertEqual(json.load(f)["max_positions"], 50)
        self.assertTrue(e.get("/status")["awaiting_strategy"], "still paused until the resume")
        e.post("/resume")
        status = e.get("/status")
        self.assertFalse(status["paused"])
        self.assertFalse(status["awaiting_strategy"])
        with open(e.data(".sarnith_paper_pick_strategy")) as f:
            self.assertNotEqual(f.read().strip(), "1")

        e.post("/scan-now")
        positions = wait_for("positions", lambda: e.get("/positions"))
        for p in positions:
            check_record(self, "Position", p, POSITION)
            self.assertIn(p["side"], ("YES", "NO"))
            self.assertTrue(0 < p["entry_price"] < 1)
            self.assertTrue(p["market_id"].startswith("KX"))
        self.assertIsNotNone(e.get("/status")["last_order_success_ts"])

        # Close the position whose game ends last, so settlement cannot win the race.
        target = min(positions, key=lambda p: (p.get("event_progress") or 0))
        path = "/positions/%s/close" % urllib.parse.quote(target["market_id"], safe="")
        e.post(path)
        self.assertNotIn(target["market_id"], [p["market_id"] for p in e.get("/positions")])
        trade = e.get("/trades?limit=1")[0]
        check_record(self, "Trade", trade, TRADE)
        self.assertEqual((trade["market_id"], trade["close_reason"]),
                         (target["market_id"], "MANUAL"))
        self.assert_rejected(e.request("POST", path), 404, "closing it twice")

        # The harvest: pause, then sell everything.
        self.assertTrue(e.post("/pause")["paused"])
        self.assertTrue(e.get("/status")["paused"])
        self.assertFalse(e.get("/status")["awaiting_strategy"])
        result = e.post("/positions/close-all")
        check_record(self, "CloseAllResult", result, CLOSE_ALL)
        self.assertGreaterEqual(result["closed_count"], 1)
        self.assertLessEqual(len(e.get("/positions")), result["failed_count"])
        trades = e.get("/trades?limit=500")
        stamps = [t["closed_ts"] for t in trades]
        self.assertEqual(stamps, sorted(stamps, reverse=True), "newest first")
        self.assertEqual(len(e.get("/trades?limit=2")), 2)
        kinds = {ev["kind"] for ev in e.get("/events?limit=100")}
        self.assertLessEqual({"entry", "exit", "config", "pause"}, kinds)
        self.assertFalse(e.post("/resume")["paused"])
        self.assertFalse(e.get("/status")["paused"])


class LiveEngineCredentials(EngineCase):
    mode = "live"

    def cred_files(self):
        return [os.path.join(self.engine.app_data_dir, n) for n in ("credentials.json", "configured")]

    def test_credentials_are_checked_stored_and_removed(self):
        e = self.engine
        self.assertTrue(os.path.exists(e.data("runtime.json")))
        self.assertTrue(e.get("/status")["dry_run"], "no key: the live bot simulates")
        self.assertFalse(e.get("/credentials")["configured"])
        self.assertFalse(e.get("/credentials")["simulation_locked"])
        pkcs8 = rsa_private_pem()
        pkcs1 = openssl("rsa", "-traditional", stdin=pkcs8)
        public = openssl("pkey", "-pubout", stdin=pkcs8)
        certificate = openssl("req", "-x509", "-key", "/dev/stdin", "-subj", "/CN=test", "-days", "1",
                              stdin=pkcs8)
        encrypted = openssl("pkcs8", "-topk8", "-v2", "aes-128-cbc", "-passout", "pass:secret", stdin=pkcs8)
        ec = openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256")
        ed448 = openssl("genpkey", "-algorithm", "ED448")
        ed25519 = openssl("genpkey", "-algorithm", "ED25519")
        short = rsa_private_pem(bits=1024)

        def rebuilt(pem, change):
            """The same PEM block around DER bytes changed by `change`."""
            lines = pem.strip().splitlines()
            der = change(base64.b64decode("".join(lines[1:-1])))
            return "%s\n%s\n%s\n" % (lines[0], base64.encodebytes(der).decode().strip(), lines[-1])

        def flip_last(der):
            return der[:-1] + bytes([der[-1] ^ 1])

        refused = [
            ({"api_key_id": "not-a-uuid", "private_key_pem": pkcs8}, "not a UUID"),
            ({"api_key_id": KEY_ID[:-1], "private_key_pem": pkcs8}, "short UUID"),
            ({"api_key_id": KEY_ID, "private_key_pem": "hello"}, "no PEM"),
            ({"api_key_id": KEY_ID, "private_key_pem": public}, "public key"),
            ({"api_key_id": KEY_ID, "private_key_pem": certificate}, "certificate"),
            ({"api_key_id": KEY_ID, "private_key_pem": encrypted}, "passphrase"),
            ({"api_key_id": KEY_ID, "private_key_pem": ec}, "EC in PKCS#8"),
            ({"api_key_id": KEY_ID, "private_key_pem": ed448}, "Ed448"),
            ({"api_key_id": KEY_ID, "private_key_pem": rebuilt(ed25519, lambda d: (
                bytes([0x30, d[1] - 1]) + d[2:12] + b"\x04\x21\x04\x1f" + d[16:-1]))},
             "Ed25519 key of 31 bytes"),
            ({"api_key_id": KEY_ID, "private_key_pem": rebuilt(ed25519, lambda d: (
                bytes([0x30, d[1] + 2]) + d[2:6] + b"\x07" + d[7:12] + b"\x05\x00" + d[12:]))},
             "Ed25519 with algorithm parameters"),
            ({"api_key_id": KEY_ID, "private_key_pem": rebuilt(ed25519, lambda d: (
                bytes([0x30, d[1] - 2]) + d[2:12] + b"\x04\x20" + d[16:]))},
             "Ed25519 key not wrapped in its own octet string"),
            ({"api_key_id": KEY_ID, "private_key_pem": rebuilt(ed25519, lambda d: (
                bytes([0x30, d[1] + 2]) + d[2:] + b"\x05\x00"))}, "Ed25519 with an unknown field"),
            ({"api_key_id": KEY_ID, "private_key_pem": rebuilt(ed25519_private_pem(True), lambda d: (
                d[:4] + b"\x00" + d[5:]))}, "Ed25519 public key in a version 0 key"),
            ({"api_key_id": KEY_ID, "private_key_pem": short}, "1024-bit RSA"),
            ({"api_key_id": KEY_ID, "private_key_pem": pkcs1 + pkcs1}, "two blocks"),
            ({"api_key_id": KEY_ID, "private_key_pem": pkcs1.replace("RSA PRIVATE", "OPENSSH PRIVATE")},
             "another format"),
            ({"api_key_id": KEY_ID, "private_key_pem": pkcs1.replace("END RSA", "END")}, "labels differ"),
            ({"api_key_id": KEY_ID, "private_key_pem": pkcs8.replace("KEY-----\n", "KEY-----\n!!", 1)},
             "damaged base64"),
            ({"api_key_id": KEY_ID, "private_key_pem": rebuilt(pkcs1, lambda d: d[:-5])}, "cut DER"),
            ({"api_key_id": KEY_ID, "private_key_pem": rebuilt(pkcs1, lambda d: d + b"\0\0")},
             "DER with trailing bytes"),
            ({"api_key_id": KEY_ID, "private_key_pem": rebuilt(pkcs1, flip_last)}, "numbers that do not fit"),
            ({"api_key_id": KEY_ID, "private_key_pem": rebuilt(pkcs8, flip_last)}, "same inside PKCS#8"),
            ({"api_key_id": KEY_ID}, "no key"),
            ({"api_key_id": 5, "private_key_pem": pkcs8}, "number as key ID"),
            ({"api_key_id": " ", "private_key_pem": " "}, "blanks"),
            (["not", "an", "object"], "a list"),
        ]
        body_lines = [line for line in pkcs8.splitlines()[1:-1] if line]
        for body, what in refused:
            a = e.request("POST", "/credentials", body)
            self.assert_rejected(a, 400, what)
            detail = a.json["detail"]
            self.assertTrue(detail.endswith(".") and detail.count(". ") == 0, "%s: %r" % (what, detail))
            for line in body_lines:
                self.assertNotIn(line, a.raw.decode(), what)
            for path in self.cred_files():
                self.assertFalse(os.path.exists(path), "a refused key stored nothing")

        e.post("/pause")  # so the resume below is the strategy gate's
        for pem in (pkcs1.replace("\n", "\r\n"), pkcs8, ed25519, ed25519_private_pem(True)):
            a = e.request("POST", "/credentials", {"api_key_id": " %s\n" % KEY_ID,
                                                    "private_key_pem": "\n  " + pem + "  \n"})
            self.assertEqual(a.status, 200, a.raw)
            self.assertTrue(a.json["configured"])
            self.assertNotIn("PRIVATE", a.raw.decode())
            for path in self.cred_files():
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
            with open(self.cred_files()[0]) as f:
                stored = json.load(f)
            self.assertEqual(stored["api_key_id"], KEY_ID)
            self.assertEqual(stored["private_key_pem"].strip(), pem.strip())
        self.assertEqual([n for n in os.listdir(e.app_data_dir) if ".tmp" in n], [],
                         "written through a temporary file that is gone")
        creds = e.get("/credentials")
        check_record(self, "CredentialStatus", creds, CREDENTIALS)
        self.assertTrue(creds["configured"])
        self.assertTrue(creds["paper_mode"], "the reference engine says it only simulates")
        self.assertNotIn(KEY_ID, creds["api_key_id_masked"])
        self.assertTrue(creds["api_key_id_masked"])
        status = e.get("/status")
        self.assertTrue(status["dry_run"], "a stored key never makes the reference engine trade")
        self.assertTrue(status["paused"] and status["awaiting_strategy"],
                        "a new key never starts trading by itself")
        for line in body_lines:
            self.assertNotIn(line, e.log_text())
            self.assertNotIn(line, json.dumps(e.get("/events?limit=100")))

        self.assertFalse(e.request("DELETE", "/credentials").json["configured"])
        for path in self.cred_files():
            self.assertFalse(os.path.exists(path))
        self.assertTrue(e.get("/status")["dry_run"])

    def test_deposits_are_only_for_the_simulation(self):
        self.assert_rejected(self.engine.request("POST", "/paper/deposit?amount=5"), 409, "live")


if __name__ == "__main__":
    unittest.main()
