"""The reference engine's strategy settings, imported straight into the test:
what PATCH /config accepts and refuses (all or nothing, one sentence that
names the key), and how each group of the page's controls changes what the
simulated strategy buys and when it sells. Markets here are built by hand,
so every decision is known in advance."""

import math
import os
import shutil
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("VELMARIN_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
sys.path.insert(0, os.path.join(SOURCE_DIR, "resources", "server", "app"))

# noqa below: sarnith is the app folder's module, found only once the path above holds it.
import sarnith  # noqa: E402

# Settings that open the gates the case at hand does not look at.
OPEN = {
    "agnostic_min_entry_price": 0.5, "agnostic_max_entry_price": 0.99, "agnostic_hold_minutes": 0,
    "agnostic_live_only": False, "kalshi_min_volume_24h": 0, "kalshi_min_open_interest": 0,
    "max_spread_pct": 0.5, "skip_tie_markets": False, "liquidity_gate_enabled": False,
    "paper_realistic_fills": False, "agnostic_progress_overrides": {}, "max_positions": 50,
    "max_entries_per_market": 1, "sl_pct": 0.99, "tp_pct": 0.5, "position_pct_max": 0.25,
    "position_pct_min": 0.01,
}


class EngineCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="velmarin-strategy-test-")
        self.addCleanup(shutil.rmtree, self.root, True)
        args = sarnith.parse_args(["--data-dir", self.root, "--app-data-dir", self.root, "--dry-run",
                                   "--balance", "1000", "--start-paused", "--disable-harvest"])
        self.engine = sarnith.Engine(args, sarnith.Files(args))
        self.addCleanup(self.engine.close)
        self.engine.events = []
        self.engine.paused = False
        self.now = time.time()
        self.serial = 0

    def patch(self, **fields):
        return self.engine.patch_config(fields)

    def event(self, category="tennis", price=0.88, progress=0.6, starts_in=None, has_tie=False,
              depth=1000, volume=5000, open_interest=2000, half_spread=0):
        """A game whose first competitor is the favourite at `price` (mid)."""
        self.serial += 1
        duration = 150.0
        start = self.now + starts_in if starts_in is not None else self.now - progress * duration
        left = 1.0 - (progress if starts_in is None else 0.0)
        ev = sarnith.Event(
            event_id="KXTEST-%d" % self.serial, series="KXTEST", category=category, shape="match",
            has_tie=has_tie, names=["Anna Alpha", "Bea Beta"], codes=["ALP", "BET"],
            start_ts=start, duration=duration, p0=price, void=False,
            margin=sarnith.NORMAL.inv_cdf(price) * math.sqrt(left),
            progress=progress if starts_in is None else 0.0, volume=volume,
            open_interest=open_interest, half_spread=half_spread, depth=depth, thin=False,
            dark_from=None, dark_until=None, price_ts=self.now)
        self.engine.events.append(ev)
        return ev

    def why(self, ev, team=0):
        return self.engine.skip_reason(ev, ev.markets[team], self.now)


class PatchValidation(EngineCase):
    def test_bad_values_are_refused_with_a_sentence_naming_the_key(self):
        bad = {
            "simple_target_profit": [0.2, 26, "1", None, True],
            "position_pct_max": [0, 1.01, "x"],
            "position_pct_min": [0.005, 2],
            "agnostic_min_entry_price": [0.49, 0.96, -1, float("nan")],
            "agnostic_max_entry_price": [0.69, 1.0, float("inf")],
            "agnostic_live_only": [1, "true", None],
            "agnostic_min_up_move": [-0.01, 0.51],
            "agnostic_hold_minutes": [-1, 61, [10]],
            "agnostic_categories": ["tennis", ["curling"], [1]],
            "agnostic_min_entry_overrides": [{"tennis": 0.4}, {"curling": 0.9}, [0.9], {"tennis": "x"}],
            "agnostic_max_entry_overrides": [{"tennis": 1.0}],
            "agnostic_hold_overrides": [{"soccer": 61}],
            "agnostic_progress_overrides": [{"tennis": 0.95}],
            "sl_pct_overrides": [{"tennis": 0.05}, {"tennis": 1.0}],
            "sports_disabled": [["cricket"], "nba"],
            "tp_pct": [0.004, 0.51, -1],
            "sl_pct": [0.04, 1.0],
            "liquidity_gate_enabled": [0],
            "liquidity_min_depth_ratio": [0.9, 3.1],
            "max_positions": [0, 51, 2.5, "ten"],
            "max_entries_per_market": [0, 11, 1.5],
            "max_deployed": [-10, 1001],
            "kalshi_min_volume_24h": [-1, 2001],
            "kalshi_min_open_interest": [-1, 1001],
            "max_spread_pct": [0, 0.51],
            "skip_tie_markets": ["no"],
            "scan_interval_seconds": [0, 301],
            "stale_scan_seconds": [59, 7201],
            "max_hold_seconds": [1799, 86401],
            "sl_blacklist_seconds": [59, 3601],
            "harvest_enabled": [None],
            "harvest_interval": [0.2, 26],
            "paper_realistic_fills": ["yes"],
            "strategy": ["momentum", None],
            "sport_categories": [[]],
            "no_such_setting": [1],
        }
        before = self.engine.config_view()
        with open(self.engine.files.config, encoding="utf-8") as f:
            stored = f.read()
        for key, values in bad.items():
            for value in values:
                with self.subTest(key=key, value=value):
                    # A good key beside the bad one: nothing of the PATCH is applied.
                    with self.assertRaises(sarnith.ApiError) as caught:
                        self.engine.patch_config({"max_positions": 7, key: value} if key != "max_positions"
                                                 else {"tp_pct": 0.3, key: value})
                    self.assertEqual(caught.exception.status, 400)
                    detail = caught.exception.detail
                    self.assertIn(key, detail)
                    self.assertTrue(detail.endswith("."), detail)
                    self.assertEqual(detail.count(". "), 0, "one sentence: " + detail)
        self.assertEqual(self.engine.config_view(), before)
        with open(self.engine.files.config, encoding="utf-8") as f:
            self.assertEqual(f.read(), stored, "a refused PATCH leaves the stored file alone")

    def test_an_inverted_band_is_refused_as_a_whole(self):
        for body, key in [
            ({"agnostic_min_entry_price": 0.95, "agnostic_max_entry_price": 0.9}, "agnostic_min_entry_price"),
            ({"position_pct_min": 0.5, "position_pct_max": 0.2}, "position_pct_min"),
        ]:
            with self.assertRaises(sarnith.ApiError) as caught:
                self.engine.patch_config(body)
            self.assertEqual(caught.exception.status, 400)
            self.assertIn(key, caught.exception.detail)

    def test_every_control_bound_and_both_presets_are_accepted(self):
        edges = {
            "simple_target_profit": (0.25, 25), "position_pct_max": (0.01, 1),
            "agnostic_min_entry_price": (0.5, 0.95), "agnostic_max_entry_price": (0.95, 0.99),
            "agnostic_min_up_move": (0, 0.5), "agnostic_hold_minutes": (0, 60),
            "tp_pct": (0.005, 0.5), "sl_pct": (0.05, 0.99), "liquidity_min_depth_ratio": (1, 3),
            "max_positions": (1, 50), "max_entries_per_market": (1, 10), "max_deployed": (0, 1000),
            "kalshi_min_volume_24h": (0, 2000), "kalshi_min_open_interest": (0, 1000),
            "max_spread_pct": (0.01, 0.5), "scan_interval_seconds": (1, 300),
            "stale_scan_seconds": (60, 7200), "max_hold_seconds": (1800, 86400),
            "sl_blacklist_seconds": (60, 3600), "harvest_interval": (0.25, 25),
        }
        self.patch(position_pct_min=0.01)
        for key, values in edges.items():
            for v in values:
                with self.subTest(key=key, value=v):
                    self.assertEqual(self.patch(**{key: v})[key], v)
        maps = {"agnostic_min_entry_overrides": (0.5, 0.95), "agnostic_max_entry_overrides": (0.7, 0.99),
                "agnostic_hold_overrides": (0, 60), "agnostic_progress_overrides": (0, 0.9),
                "sl_pct_overrides": (0.1, 0.99)}
        for key, (lo, hi) in maps.items():
            self.assertEqual(self.patch(**{key: {"tennis": lo, "soccer": hi}})[key], {"tennis": lo, "soccer": hi})
        sample = {
            "strategy": "market_favorites", "agnostic_side": "favorite", "agnostic_min_entry_price": 0.85,
            "agnostic_max_entry_price": 0.93, "agnostic_max_hours_to_close": 0, "agnostic_min_up_move": 0,
            "agnostic_live_only": True, "agnostic_hold_minutes": 10, "agnostic_hold_floor": 0,
            "agnostic_categories": ["tennis"], "agnostic_min_event_progress": 0,
            "agnostic_progress_overrides": {"tennis": 0.5, "baseball": 0.7, "basketball": 0.75, "cricket": 0.6,
                                            "combat": 0.5, "football": 0.75, "hockey": 0.7, "soccer": 0.75},
            "agnostic_min_entry_overrides": {}, "agnostic_max_entry_overrides": {}, "agnostic_hold_overrides": {},
            "sl_pct_overrides": {}, "liquidity_gate_enabled": True, "liquidity_min_depth_ratio": 1.0,
            "position_pct_max": 0.25, "max_entries_per_market": 1, "simple_target_profit": 1.0, "tp_pct": 0.25,
            "sl_pct": 0.99, "harvest_enabled": False,
        }
        cfg = self.engine.patch_config(sample)
        for k, v in sample.items():
            self.assertEqual(cfg[k], v, k)
        custom = {"strategy": "market_favorites", "agnostic_side": "favorite", "agnostic_min_entry_price": 0.85,
                  "agnostic_max_entry_price": 0.97, "agnostic_max_hours_to_close": 0, "agnostic_min_up_move": 0,
                  "agnostic_hold_minutes": 0, "sl_pct": 0.99}
        self.assertEqual(self.engine.patch_config(custom)["agnostic_max_entry_price"], 0.97)
        # An entry set to null goes back to the general value.
        self.assertEqual(self.patch(sl_pct_overrides={"tennis": 0.5, "soccer": None})["sl_pct_overrides"], {"tennis": 0.5})

    def test_the_engine_lists_are_answered_and_a_patch_survives_a_restart(self):
        cfg = self.engine.config_view()
        self.assertEqual(cfg["sport_categories"], sarnith.CATEGORIES)
        self.assertEqual(set(cfg["sport_category_labels"]), set(sarnith.CATEGORIES))
        self.assertTrue(set(cfg["progress_capable_categories"]) <= set(sarnith.CATEGORIES))
        self.assertTrue(cfg["sports_available"])
        self.patch(agnostic_categories=["soccer", "tennis"], max_positions=4)
        self.engine.close()
        args = sarnith.parse_args(["--data-dir", self.root, "--app-data-dir", self.root, "--dry-run"])
        again = sarnith.Engine(args, sarnith.Files(args))
        self.addCleanup(again.close)
        self.assertEqual(again.config["agnostic_categories"], ["soccer", "tennis"])
        self.assertEqual(again.config["max_positions"], 4)
        self.engine = again


class EntryRules(EngineCase):
    def setUp(self):
        super().setUp()
        self.patch(**OPEN)

    def test_band_and_its_per_sport_overrides(self):
        tennis = self.event("tennis", price=0.88)
        hockey = self.event("hockey", price=0.88)
        self.assertIsNone(self.why(tennis))
        self.patch(agnostic_min_entry_price=0.9, agnostic_max_entry_price=0.95)
        self.assertEqual(self.why(tennis), "outside band")
        self.patch(agnostic_min_entry_overrides={"tennis": 0.85})
        self.assertIsNone(self.why(tennis), "tennis has a band of its own")
        self.assertEqual(self.why(hockey), "outside band", "hockey keeps the general band")
        self.patch(agnostic_max_entry_overrides={"tennis": 0.86})
        self.assertEqual(self.why(tennis), "outside band")
        self.assertEqual(self.why(tennis, team=1), "outside band", "the underdog's market follows the favourite's price")

    def test_hold_minutes_and_per_sport_hold(self):
        tennis = self.event("tennis", price=0.9)
        soccer = self.event("soccer", price=0.9)
        self.patch(agnostic_min_entry_price=0.85, agnostic_hold_minutes=10, agnostic_hold_overrides={"soccer": 2})
        for ev in (tennis, soccer):
            self.engine._track_holds(ev, self.now - 5)  # 5 s = 5 game minutes
        self.assertEqual(self.why(tennis), "holding")
        self.assertIsNone(self.why(soccer), "soccer needs only 2 minutes")
        self.engine._track_holds(tennis, self.now)
        tennis.markets[0].hold_since = self.now - 11
        self.assertIsNone(self.why(tennis))

    def test_progress_rules_and_the_live_feed(self):
        early = self.event("tennis", progress=0.4)
        later = self.event("tennis", progress=0.6)
        cricket = self.event("cricket", progress=0.9)
        self.assertIsNone(self.why(cricket), "no rule on: every sport may trade")
        self.patch(agnostic_progress_overrides={"tennis": 0.5})
        self.assertEqual(self.why(early), "too early")
        self.assertIsNone(self.why(later))
        self.assertEqual(self.why(cricket), "no live feed", "while any rule is on, sports without a feed are skipped")
        self.patch(agnostic_progress_overrides={}, agnostic_min_event_progress=0.7)
        self.assertEqual(self.why(later), "too early")

    def test_sports_live_games_and_price_moves(self):
        tennis = self.event("tennis")
        future = self.event("basketball", starts_in=600)
        self.patch(agnostic_categories=["basketball"])
        self.assertEqual(self.why(tennis), "sport off")
        self.assertIsNone(self.why(future))
        self.patch(agnostic_live_only=True)
        self.assertEqual(self.why(future), "not live")
        self.patch(agnostic_categories=[])
        self.assertIsNone(self.why(tennis), "no sport picked means every sport")
        self.patch(agnostic_min_up_move=0.05)
        self.engine._track_holds(tennis, self.now)
        self.assertEqual(self.why(tennis), "no up move")
        tennis.markets[0].first_seen["YES"] -= 0.06
        self.assertIsNone(self.why(tennis))


class SizingAndLimits(EngineCase):
    def setUp(self):
        super().setUp()
        self.patch(**OPEN)

    def bought(self):
        return {m: p.shares for m, p in self.engine.positions.items()}

    def test_profit_goal_and_biggest_buy_size_the_stake(self):
        # Ask 88¢: a $5 goal needs $41.67, 47 contracts; the cap is 25% of $1,000.
        ev = self.event(price=0.88)
        self.patch(simple_target_profit=5)
        self.assertEqual(self.engine.scan(self.now), 1)
        self.assertEqual(self.bought(), {ev.markets[0].market_id: 47})
        # A $25 goal would need $208: the biggest buy, 5% of the cash, caps it.
        ev2 = self.event(price=0.88)
        self.patch(simple_target_profit=25, position_pct_max=0.05)
        cash = self.engine.account()[0]
        self.engine.scan(self.now)
        self.assertEqual(self.engine.positions[ev2.markets[0].market_id].shares, int(cash * 0.05 // 88))

    def test_most_buys_at_once_buys_per_game_and_the_money_cap(self):
        for _ in range(4):
            self.event(price=0.88)
        self.patch(max_positions=2)
        self.assertEqual(self.engine.scan(self.now), 2)
        self.assertEqual(self.engine.scan(self.now), 0)
        self.patch(max_positions=50, max_deployed=20)
        self.assertEqual(self.engine.scan(self.now), 0, "two buys of about $8 each fill a $20 cap")
        self.patch(max_deployed=0)
        self.assertEqual(self.engine.scan(self.now), 2)
        game = self.event(price=0.88)
        self.engine.entries_by_event[game.event_id] = 1
        self.assertEqual(self.why(game), "game full")
        self.patch(max_entries_per_market=2)
        self.assertIsNone(self.why(game))

    def test_liquidity_gate_and_its_cushion(self):
        ev = self.event(price=0.88, depth=12)  # 9 contracts wanted
        self.patch(liquidity_gate_enabled=True, liquidity_min_depth_ratio=1.5)
        self.assertEqual(self.engine.scan(self.now), 0, "13.5 needed, 12 on offer")
        self.patch(liquidity_min_depth_ratio=1.0)
        self.assertEqual(self.engine.scan(self.now), 1)
        self.assertIn(ev.markets[0].market_id, self.engine.positions)

    def test_market_filters(self):
        quiet = self.event(volume=100)
        empty = self.event(open_interest=10)
        wide = self.event(price=0.88, half_spread=4)
        tie = self.event("soccer", has_tie=True)
        self.patch(kalshi_min_volume_24h=300, kalshi_min_open_interest=100, max_spread_pct=0.05, skip_tie_markets=True)
        self.assertEqual([self.why(e) for e in (quiet, empty, wide, tie)], ["quiet", "quiet", "spread", "tie possible"])
        self.patch(kalshi_min_volume_24h=0, kalshi_min_open_interest=0, max_spread_pct=0.5, skip_tie_markets=False)
        self.assertEqual([self.why(e) for e in (quiet, empty, wide, tie)], [None, None, None, None])


class Exits(EngineCase):
    def setUp(self):
        super().setUp()
        self.patch(**OPEN)

    def hold(self, category="tennis", price=0.8):
        ev = self.event(category, price=price)
        self.assertEqual(self.engine.scan(self.now), 1)
        return ev, self.engine.positions[ev.markets[0].market_id]

    def move(self, ev, price):
        left = 1.0 - ev.progress
        ev.margin = sarnith.NORMAL.inv_cdf(price) * math.sqrt(left)

    def test_cash_out_and_stop_loss_with_a_per_sport_override(self):
        self.patch(tp_pct=0.1, sl_pct=0.3)
        ev, p = self.hold(price=0.8)
        self.move(ev, 0.87)
        self.engine._manage_exits(self.now)
        self.assertIn(p.market_id, self.engine.positions, "+8.75% is short of +10%")
        self.move(ev, 0.89)
        self.engine._manage_exits(self.now)
        self.assertNotIn(p.market_id, self.engine.positions)
        self.assertEqual(self.engine.trades_view(1)[0]["close_reason"], "TP")

        self.patch(sl_pct_overrides={"hockey": 0.1})
        ev, p = self.hold("hockey", price=0.8)
        self.move(ev, 0.7)
        self.engine._manage_exits(self.now)
        self.assertEqual(self.engine.trades_view(1)[0]["close_reason"], "SL", "hockey sells at -10%")
        self.assertIn(p.market_id, self.engine.blacklist, "and waits before buying that game again")

        self.patch(sl_pct=0.99, sl_pct_overrides={})
        ev, p = self.hold(price=0.8)
        self.move(ev, 0.3)
        self.engine._manage_exits(self.now)
        self.assertIn(p.market_id, self.engine.positions, "with the stop loss off it rides on")

    def test_longest_hold_and_frozen_game(self):
        self.patch(max_hold_seconds=1800)
        ev, p = self.hold()
        p.opened_ts = self.now - 29
        self.engine._manage_exits(self.now)
        self.assertIn(p.market_id, self.engine.positions)
        p.opened_ts = self.now - 31  # 31 s = 31 game minutes
        self.engine._manage_exits(self.now)
        self.assertEqual(self.engine.trades_view(1)[0]["close_reason"], "AGE")

        self.patch(stale_scan_seconds=600)
        ev, p = self.hold()
        ev.dark_until = self.now + 100
        p.price_ts = self.now - 11
        self.engine._manage_exits(self.now)
        self.assertEqual(self.engine.trades_view(1)[0]["close_reason"], "RELEASE")


class StrategyGate(EngineCase):
    def test_resume_needs_a_strategy_and_a_paused_engine_buys_nothing(self):
        self.engine.paused = True
        self.patch(**OPEN)
        self.event(price=0.88)
        self.assertEqual(self.engine.scan(self.now), 0)
        fresh = tempfile.mkdtemp(prefix="velmarin-strategy-gate-")
        self.addCleanup(shutil.rmtree, fresh, True)
        args = sarnith.parse_args(["--data-dir", fresh, "--app-data-dir", fresh, "--dry-run", "--start-paused"])
        waiting = sarnith.Engine(args, sarnith.Files(args))
        self.addCleanup(waiting.close)
        self.assertTrue(waiting.status()["awaiting_strategy"])
        with self.assertRaises(sarnith.ApiError) as caught:
            waiting.resume()
        self.assertEqual(caught.exception.status, 409)
        waiting.patch_config({"agnostic_categories": ["tennis"]})
        waiting.resume()
        self.assertFalse(waiting.status()["awaiting_strategy"])
        self.assertFalse(waiting.status()["paused"])


if __name__ == "__main__":
    unittest.main()
