"""The reference engine as a process the shell supervises: the runtime file,
the shared access token, the command line the stale-engine search matches,
an account that survives a restart, and no engine outliving its shell."""

import contextlib
import json
import os
import random
import socket
import sqlite3
import stat
import tempfile
import time
import shutil
import signal
import subprocess
import sys
import unittest

from engine_harness import EAGER_STRATEGY, REMOVED_VARIABLES, WAIT_LIMIT, EngineProcess, wait_for


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


class ProcessCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="velmarin-engine-proc-")
        self.engines = []

    def tearDown(self):
        for e in self.engines:
            e.cleanup()
        shutil.rmtree(self.root, ignore_errors=True)

    def engine(self, **kw):
        e = EngineProcess(root=self.root, **kw)
        self.engines.append(e)
        return e


class RuntimeAndToken(ProcessCase):

    def test_both_engines_publish_ports_and_share_one_new_token(self):
        sim, live = self.engine(mode="paper"), self.engine(mode="live")
        # Started together on a fresh folder: they race to create the token.
        sim.start(wait=False)
        live.start(wait=False)
        for e in (sim, live):
            e.wait_port()
            # The file is written only once the port accepts connections.
            socket.create_connection(("127.0.0.1", e.port), timeout=WAIT_LIMIT).close()
            record = e.read_runtime()
            self.assertIsInstance(record["port"], int)
            self.assertFalse(isinstance(record["port"], bool))
            self.assertTrue(0 < record["port"] < 65536)
        self.assertNotEqual(sim.port, live.port)
        self.assertEqual([f for f in os.listdir(sim.data_dir) if f.startswith("runtime") and ".tmp" in f], [])

        token = sim.token()
        self.assertGreaterEqual(len(token), 32)
        self.assertEqual(stat.S_IMODE(os.stat(sim.token_path).st_mode), 0o600)
        for e in (sim, live):
            self.assertEqual(e.request("GET", "/status").status, 200)

        # The stale-engine search: marker, data folder and "--state <file>" in
        # the command line joined by single spaces.
        for e, state in ((sim, "sarnith_paper_state.json"), (live, "sarnith_state.json")):
            with open("/proc/%d/cmdline" % e.proc.pid, "rb") as f:
                cmdline = " ".join(a.decode() for a in f.read().split(b"\0") if a)
            self.assertIn("velmarin-engine", cmdline)
            self.assertIn(e.data_dir, cmdline)
            self.assertIn("--state " + state, cmdline)

        # SIGTERM ends it cleanly and takes its own runtime file along.
        self.assertEqual(live.terminate(), 0)
        self.assertIsNone(live.read_runtime())
        self.assertEqual(sim.request("GET", "/status").status, 200)

    def test_an_existing_token_is_used_as_it_stands(self):
        os.makedirs(os.path.join(self.root, "appdata", "Velmarin"))
        cases = [("  hand-made-token \n", "hand-made-token"), ("", None), ("\n \n", None)]
        for text, expected in cases:
            e = self.engine(mode="paper")
            with open(e.token_path, "w") as f:
                f.write(text)
            e.start()
            if expected is None:  # blank: replaced by a new one
                expected = e.token()
                self.assertTrue(expected)
            else:
                with open(e.token_path) as f:
                    self.assertEqual(f.read(), text, "left untouched")
            self.assertEqual(e.request("GET", "/status", token="Bearer " + expected).status, 200)
            self.assertEqual(e.request("GET", "/status", token="Bearer other").status, 401)
            e.stop()

    def test_a_token_file_that_is_no_plain_file_is_named_and_never_waited_on(self):
        # What another program may have put at the token's name: the engine
        # neither follows, nor waits on, nor reads it whole, and its log says
        # in one sentence which file it refused. One engine per case, all at once.
        elsewhere = os.path.join(self.root, "elsewhere")
        with open(elsewhere, "w") as f:
            f.write("a-token-somewhere-else")
        cases = [
            ("a FIFO", lambda path: os.mkfifo(path), "is not a regular file"),
            ("a link to /dev/zero", lambda path: os.symlink("/dev/zero", path), "is a link"),
            ("a link to a token", lambda path: os.symlink(elsewhere, path), "is a link"),
            ("a link to nothing", lambda path: os.symlink(elsewhere + "-gone", path), "is a link"),
            ("a folder", lambda path: os.mkdir(path), "is not a regular file"),
            ("a huge file", lambda path: write_bytes(path, b"t" * (1 << 20)), "is larger than"),
            ("a file that is not text", lambda path: write_bytes(path, b"\xff\xfe-token"), "is not text"),
        ]
        started = []
        for what, plant, why in cases:
            e = EngineProcess(root=os.path.join(self.root, "case%d" % len(started)), mode="paper")
            self.engines.append(e)
            plant(e.token_path)
            started.append((what, why, e.start(wait=False)))
        for what, why, e in started:
            with self.subTest(what):
                self.assertNotEqual(e.proc.wait(timeout=WAIT_LIMIT), 0, what)
                last = e.log_text().strip().splitlines()[-1]
                self.assertIn("ERROR", last)
                self.assertIn("The access token file %s %s" % (e.token_path, why), last)
                self.assertTrue(last.endswith(".") and ". " not in last.split("ERROR", 1)[1], last)
                self.assertIsNone(e.read_runtime())
        with open(elsewhere) as f:
            self.assertEqual(f.read(), "a-token-somewhere-else", "never written through a link")

    def test_without_appdata_the_token_lives_in_the_xdg_data_folder(self):
        # On Linux the XDG data folder plays APPDATA's part, so the engine's
        # token sits in the same Velmarin folder the shell keeps its data in.
        home_share = os.path.join(self.root, "home", ".local", "share", "Velmarin")
        xdg = os.path.join(self.root, "xdg-data")
        cases = [(xdg, os.path.join(xdg, "Velmarin")), ("relative/xdg", home_share), (None, home_share)]
        for xdg_data_home, folder in cases:
            e = self.engine(mode="paper", env={"APPDATA": None, "XDG_DATA_HOME": xdg_data_home})
            e.app_data_dir = folder
            e.start()
            self.assertTrue(os.path.isfile(os.path.join(folder, "api_token")), folder)
            self.assertEqual(e.request("GET", "/status").status, 200)
            e.stop()
            shutil.rmtree(folder)

    def test_base_path_for_the_servers_reverse_proxy(self):
        e = self.engine(mode="paper", extra_args=["--base-path", "/paper"]).start()
        self.assertEqual(e.request("GET", "/paper/status").status, 200)
        self.assertEqual(e.request("GET", "/status").status, 200)
        self.assertEqual(e.request("GET", "/paperx/status").status, 404)


class Lifecycle(ProcessCase):

    def test_account_survives_a_restart(self):
        e = self.engine(mode="paper", balance=250).start()
        self.assertEqual(e.get("/status")["balance"], 250)
        e.post("/paper/deposit?amount=10")
        self.assertEqual(e.request("PATCH", "/config", EAGER_STRATEGY).status, 200)
        self.assertEqual(e.terminate(), 0)

        # A new --balance does not replace an account that exists.
        e.balance = 999
        e.start()
        status = e.get("/status")
        self.assertEqual(status["balance"], 260)
        self.assertTrue(status["awaiting_strategy"], "every launch waits for a strategy again")
        self.assertEqual(e.get("/config")["max_positions"], EAGER_STRATEGY["max_positions"])

        # Positions and trades too: every open position comes back, or it has
        # closed meanwhile and is in the trade history.
        e.request("PATCH", "/config", {"max_positions": 40})
        e.post("/resume")
        e.post("/scan-now")
        before = wait_for("positions", lambda: e.get("/positions"))
        trades_before = e.get("/trades?limit=100000")
        self.assertEqual(e.terminate(), 0)
        e.start()
        open_now = {p["market_id"] for p in e.get("/positions")}
        closed_now = {t["market_id"] for t in e.get("/trades?limit=100000")}
        for p in before:
            self.assertIn(p["market_id"], open_now | closed_now)
        self.assertGreaterEqual(len(closed_now), len({t["market_id"] for t in trades_before}))
        self.assertTrue(e.get("/status")["paused"])

    def test_database_file_alone_holds_the_account_after_a_forced_stop(self):
        # The simulation reset kills the engine by force, renames its database
        # and deletes the -wal and -shm files; the archive must still be whole.
        e = self.engine(mode="paper", balance=250).start()
        e.post("/paper/deposit?amount=10")
        db = e.data("sarnith_paper_signals.db")

        def cash_in_main_file():
            copy = os.path.join(self.root, "copy.db")
            shutil.copyfile(db, copy)
            try:
                with contextlib.closing(sqlite3.connect(copy)) as c:
                    return c.execute("SELECT cash_cents FROM account").fetchone()[0] == 26000
            except sqlite3.DatabaseError:  # not written through to the file yet
                return False
        wait_for("the deposit in the database file itself", cash_in_main_file)
        e.proc.kill()
        e.proc.wait()
        os.rename(db, db + ".backup")
        for suffix in ("-wal", "-shm"):
            if os.path.exists(db + suffix):
                os.unlink(db + suffix)
        with contextlib.closing(sqlite3.connect(db + ".backup")) as c:
            self.assertEqual(c.execute("SELECT cash_cents FROM account").fetchone()[0], 26000)
            self.assertEqual(c.execute("PRAGMA integrity_check").fetchone()[0], "ok")

        # The next launch starts a new account at the new amount.
        e.balance = 75
        e.start()
        self.assertEqual(e.get("/status")["balance"], 75)
        self.assertEqual(e.get("/config")["starting_balance"], 75)

    def test_killed_mid_trade_the_account_stays_whole(self):
        # SIGKILL at random moments while the engine buys, sells and settles:
        # each time the database opens whole (the WAL either holds a trade
        # or not), the state file is whole JSON, the ledger balances, and
        # the restarted engine reports exactly the account as it was.
        e = self.engine(mode="paper", balance=1000).start()
        db = e.data("sarnith_paper_signals.db")
        strategy = dict(EAGER_STRATEGY, max_positions=40, tp_pct=0.02, sl_pct=0.05)
        rng = random.Random(15)
        traded = 0
        for _ in range(8):
            self.assertEqual(e.request("PATCH", "/config", strategy).status, 200)
            e.post("/resume")
            e.post("/scan-now")
            time.sleep(rng.uniform(0.2, 0.9))
            e.proc.kill()
            e.proc.wait()

            state = e.data("sarnith_paper_state.json")
            if os.path.exists(state):
                with open(state, encoding="utf-8") as f:
                    self.assertIsInstance(json.load(f), dict)
            with contextlib.closing(sqlite3.connect(db)) as c:
                self.assertEqual(c.execute("PRAGMA integrity_check").fetchone()[0], "ok")
                cash, bank, deposits = c.execute(
                    "SELECT cash_cents, bank_cents, deposits_cents FROM account").fetchone()
                held, count = c.execute(
                    "SELECT COALESCE(SUM(cost_cents), 0), COUNT(*) FROM positions").fetchone()
                realized, last_trade, trades = c.execute(
                    "SELECT COALESCE(SUM(proceeds_cents - cost_cents), 0), COALESCE(MAX(id), 0), "
                    "COUNT(*) FROM trades").fetchone()
            # Every cent is cash, set aside, or in a position, or was won or lost.
            self.assertEqual(cash + bank + held, 100000 + deposits + realized)
            traded += count + trades

            e.start()
            cents = lambda dollars: int(round(dollars * 100))

            # The status between two equal trade lists, so no trade settled
            # while it was read; settling goes on while the engine waits for
            # a strategy, and each read takes longer on a busy machine.
            def reading():
                before = e.get("/trades?limit=100000")
                status = e.get("/status")
                after = e.get("/trades?limit=100000")
                return (status, after) if len(before) == len(after) else None
            status, after = wait_for("a status read while no trade settled", reading)
            # The restart may close positions at once; those trades explain
            # every difference, and no earlier trade is lost.
            since = [t for t in after if t["id"] > last_trade]
            self.assertEqual(len(after) - len(since), trades)
            self.assertEqual(cents(status["balance"]) + cents(status["bank"]) + cents(status["position_cost"]),
                             cash + bank + held + sum(cents(t["proceeds"]) - cents(t["cost"]) for t in since))
            if not since:
                self.assertEqual((cents(status["balance"]), status["open_positions"]), (cash, count))
        self.assertGreater(traded, 0, "the engine never traded, so no kill fell mid-trade")

    def test_any_finite_amount_starts_the_engine_at_most_at_the_maximum(self):
        # The shell passes whatever the reset wrote, as plain decimal text.
        for amount in ("100000000000000000", "1000000000000000000000", "1" + "0" * 300):
            with self.subTest(amount=amount[:8] + "…%d digits" % len(amount)):
                e = self.engine(mode="paper")
                e.balance = amount
                for _ in range(2):  # a first start and every later one
                    e.start()
                    self.assertEqual(e.get("/status")["balance"], 1e12)
                    self.assertEqual(e.get("/config")["starting_balance"], 1e12)
                    self.assertEqual(e.terminate(), 0)
                self.assertIn("is more than the simulation account can hold; it starts at "
                              "$1,000,000,000,000 instead", e.log_text())
                # A deposit beyond the maximum is refused the same way.
                e.start()
                a = e.request("POST", "/paper/deposit?amount=1")
                self.assertEqual(a.status, 422, a.raw)
                self.assertEqual(a.json["detail"], "The simulation account holds at most "
                                 "$1,000,000,000,000, so this deposit would take it above that.")
                self.assertEqual(e.get("/status")["balance"], 1e12)
                e.cleanup()
                os.unlink(os.path.join(e.data_dir, e.db_name))

    def test_a_starting_amount_is_kept_in_whole_cents_and_one_below_a_cent_is_none(self):
        # (--balance, the new account's cash, what the log says), each on a new
        # account: the edges of a cent and the maximum (each start costs an
        # engine; the deposit test takes the whole table).
        cases = [
            ("0.004", 100, "is less than one cent; it starts at the default $100.00 instead"),
            ("0.005", 0.01, None), ("1000000000000.01", 1e12, "it starts at $1,000,000,000,000 instead"),
        ]
        for amount, cash, said in cases:
            with self.subTest(amount=amount):
                e = self.engine(mode="paper")
                e.balance = amount
                e.start()
                self.assertEqual(e.get("/status")["balance"], cash)
                self.assertEqual(e.get("/config")["starting_balance"], cash)
                if said:
                    self.assertIn(said, e.log_text())
                self.assertEqual(e.terminate(), 0)
                e.cleanup()
                os.unlink(os.path.join(e.data_dir, e.db_name))
        # What is no amount at all keeps the engine from starting an account.
        for amount in ("0", "-5", "abc", ""):
            with self.subTest(amount=amount):
                e = self.engine(mode="paper")
                e.balance = amount
                e.start(wait=False)
                self.assertEqual(e.proc.wait(timeout=WAIT_LIMIT), 2)
                self.assertIn("--balance", e.log_text())
                self.assertFalse(os.path.exists(os.path.join(e.data_dir, e.db_name)))
                e.cleanup()

    def test_engine_ends_when_its_supervisor_is_gone(self):
        e = self.engine(mode="paper").start()
        e.supervisor.kill()
        e.supervisor.wait()
        self.assertEqual(e.proc.wait(timeout=WAIT_LIMIT), 0)
        self.assertIsNone(e.read_runtime())
        self.assertIn("supervisor process %d is gone" % e.supervisor.pid, e.log_text())

    def start_slowed(self, e, slow_down):
        """Starts `e` with the Python lines `slow_down` run in its interpreter
        first (they patch the standard library to play a slow machine) and
        waits for its port."""
        wrapper = ("import runpy, sys, threading, time\n" + slow_down +
                   "sys.argv = sys.argv[1:]\n"
                   "runpy.run_path(sys.argv[0], run_name='__main__')\n")
        e.supervisor = subprocess.Popen(["sleep", "infinity"], stdin=subprocess.DEVNULL)
        env = {k: v for k, v in os.environ.items() if k not in REMOVED_VARIABLES}
        env.update(APPDATA=e.appdata, HOME=os.path.join(self.root, "home"))
        with open(e.data(e.log_name), "ab") as log:
            e.proc = subprocess.Popen([sys.executable, "-c", wrapper] + e.command(), stdin=subprocess.DEVNULL,
                                      stdout=log, stderr=log, env=env, cwd=self.root)
        e.wait_port()

    def assert_ends_cleanly(self, e):
        try:
            code = e.proc.wait(timeout=WAIT_LIMIT)
        except subprocess.TimeoutExpired:
            self.fail("the engine still runs %g s after its polite kills:\n%s" % (WAIT_LIMIT, e.log_text()[-2000:]))
        self.assertEqual(code, 0, e.log_text()[-2000:])
        self.assertIsNone(e.read_runtime())

    def test_polite_kills_in_a_row_end_the_engine(self):
        # At shut-down the shell sends each engine several polite kills within
        # milliseconds (its own child, then every engine the process search
        # finds, once per shut-down event). A signal that lands while the
        # engine is still busy with the one before must not hang it. A slow
        # machine is played by making every wake-up of waiting threads take
        # half a second, so the later kills surely land inside that moment.
        e = self.engine(mode="live")
        self.start_slowed(e, "notify_all = threading.Condition.notify_all\n"
                             "def slow(self):\n"
                             "    time.sleep(0.5)\n"
                             "    notify_all(self)\n"
                             "threading.Condition.notify_all = slow\n")
        # The kills come faster than the engine wakes; how far apart they are
        # does not matter.
        for _ in range(10):
            e.proc.send_signal(signal.SIGTERM)
            time.sleep(0.1)
        self.assert_ends_cleanly(e)

    def test_a_polite_kill_as_soon_as_the_port_is_known_ends_the_engine(self):
        # Whoever reads the port from the runtime file may stop the engine at
        # once (a start followed by a quick stop, a shut-down during start-up).
        # A slow machine is played by making every log line take half a
        # second, so the kill lands while the engine still finishes its
        # start-up after publishing the port.
        e = self.engine(mode="paper")
        self.start_slowed(e, "import logging\n"
                             "info = logging.Logger.info\n"
                             "def slow(self, *a, **k):\n"
                             "    time.sleep(0.5)\n"
                             "    info(self, *a, **k)\n"
                             "logging.Logger.info = slow\n")
        e.proc.send_signal(signal.SIGTERM)
        self.assert_ends_cleanly(e)

    def test_unreadable_state_is_kept_aside_not_lost(self):
        e = self.engine(mode="paper")
        with open(e.data("sarnith_paper_state.json"), "w") as f:
            f.write('{"events": [tru')
        e.start()
        self.assertEqual(e.request("GET", "/status").status, 200)
        kept = [n for n in os.listdir(e.data_dir) if n.startswith("sarnith_paper_state.json.unreadable")]
        self.assertEqual(len(kept), 1)
        with open(e.data(kept[0])) as f:
            self.assertEqual(f.read(), '{"events": [tru')
        def fresh_state():
            try:
                with open(e.data("sarnith_paper_state.json")) as f:
                    return json.load(f)
            except (OSError, ValueError):  # not written yet, or half written
                return None
        self.assertIsInstance(wait_for("a new state file", fresh_state), dict)


if __name__ == "__main__":
    unittest.main()
