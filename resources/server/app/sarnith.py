#!/usr/bin/env python3
"""Reference trading engine.

Keeps the engine's contract with the desktop shell and the page, but trades
only simulated sports markets: it never opens a connection to an exchange.
The desktop tests and a new user's first run use it, and the server install
runs the same file behind its reverse proxy.

Contract in short:
  * command line: the shell's fixed argument list (see `parse_args`);
  * listens on 127.0.0.1 (`--host` to change), `--api-port 0` picks a free
    port, and only after it listens the port is published in
    runtime_paper.json (with --dry-run) or runtime.json in the data folder;
  * every HTTP route needs "Authorization: Bearer <token>", the token being
    the text of api_token in the application-data folder (created here, mode
    0600, when there is none);
  * the account lives in the --db SQLite file, the simulated market calendar
    and engine flags in the --state JSON file, the strategy in the mode's
    config file; all three survive restarts;
  * it ends when the --supervisor-pid process is gone, on SIGTERM and on
    SIGINT.

Threads: the HTTP server's request threads, one market/trading loop, one
supervisor watch and the main thread, which waits for the stop signal. Every
piece of engine state is guarded by `Engine.lock`.

Python 3 standard library only: the script also runs on the user's server.
"""

import argparse
import base64
import binascii
import collections
import ctypes
import errno
import hmac
import http.client
import http.server
import io
import json
import logging
import math
import os
import random
import re
import secrets
import selectors
import signal
import socket
import sqlite3
import stat
import statistics
import struct
import sys
import threading
import time
import urllib.parse

try:
    import resource
except ImportError:  # not on every system the script may run on
    resource = None

log = logging.getLogger("sarnith")

ENGINE_MARKER = "velmarin-engine"

# The simulated sports calendar runs this many times faster than the wall
# clock, so a whole game plays out in minutes. Every duration setting of the
# strategy (hold minutes, longest hold, wait after a loss, frozen-game
# timeout) is read on that clock.
CLOCK_SPEED = 60.0

TICK_SECONDS = 1.0
STATE_SAVE_SECONDS = 5.0
HISTORY_SECONDS = 60.0
DEFAULT_BALANCE = 100.0
# The most a simulation account holds, as a starting amount or after a
# deposit. Kept in whole cents the account then stays far from the limit of
# the database's 64-bit integers.
MAX_BALANCE = 1e12
MAX_BALANCE_TEXT = "$1,000,000,000,000"
MAX_BODY_BYTES = 64 * 1024
# Connections of the control API. A peer, with the token or without it,
# holds at most a waiting socket while its request arrives: the whole
# request (request line, headers and body) must be in within
# REQUEST_SECONDS of the connect, or of its first byte on a connection kept
# open, its head within HEAD_LIMIT bytes, and no thread serves it before it
# is whole. A slow body therefore holds no worker, however many are sent.
REQUEST_SECONDS = 5.0
HEAD_LIMIT = 64 * 1024
HEAD_END = re.compile(rb"\r?\n\r?\n")
# What a refusal worker may wait for the peer: reading on for the HTTP
# layer's refusal of headers too long to be whole, and sending it. A
# connection whose requests carry the token is kept open for a next one for
# KEEP_SECONDS, longer than the page's polls are apart, waiting with the
# front, not in a worker.
READ_SECONDS = 5.0
KEEP_SECONDS = 30.0
# An answer to a request with the token is made whole in memory and goes out
# at once as far as the socket takes it; the front sends the rest as the
# peer reads, so a slow reader holds no worker either. The whole answer must
# be out within ANSWER_SECONDS of being made, and the answers the front holds
# together stay within SENDING_BYTES: beyond, the oldest is let go.
ANSWER_SECONDS = 30.0
SENDING_BYTES = 32 * 1024 * 1024
# The system's send buffer of a connection, fixed so that what a slow reader
# leaves unread is held where SENDING_BYTES counts it, not grown by the
# system to megabytes per connection; on loopback it costs no speed.
SEND_BUFFER_BYTES = 256 * 1024
# Threads for whole requests that carry the token (the page's polls from a
# window, a browser and a phone together need a few dozen at most), and for
# headers too long to read in one go, which the HTTP layer then refuses.
AUTHORIZED_WORKERS = 64
REFUSAL_WORKERS = 8
# Open files kept free of connections for the account's database, state,
# config and log, and the open-file limit the engine asks for.
FILES_KEPT_FREE = 64
OPEN_FILES_WANTED = 16384
MIN_PENDING = 32
LIVE_EVENT_TARGET = 18
UPCOMING_EVENT_TARGET = 4

# Origins whose pages may call the API from a browser context. The desktop
# shell serves the page from its own private origin (custom scheme below);
# a browser tab on this computer uses a loopback http origin. More origins
# can be added with --allow-origin.
SHELL_ORIGIN_SCHEMES = ("velmarin",)
LOOPBACK_ORIGIN_SCHEMES = ("http", "https")
LOOPBACK_HOST_NAMES = ("localhost", "127.0.0.1", "::1")

# On the user's server the installer may hand the bearer token over in this
# variable; the desktop shell removes it from the engine's environment, so
# there the api_token file always decides.
TOKEN_ENV = "SARNITH_API_TOKEN"


# ---------------------------------------------------------------------------
# Command line and files


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog=ENGINE_MARKER,
        description="Reference trading engine: simulated sports markets, never an exchange.")
    p.add_argument("--platform", default="kalshi", choices=["kalshi"])
    p.add_argument("--sports-mode", action="store_true")
    p.add_argument("--api-port", type=int, default=0)
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default 127.0.0.1)")
    p.add_argument("--data-dir", default=".")
    p.add_argument("--db", default=None)
    p.add_argument("--state", default=None)
    p.add_argument("--start-paused", action="store_true")
    p.add_argument("--supervisor-pid", type=int, default=0)
    p.add_argument("--disable-harvest", action="store_true",
                   help="a configuration that does not say otherwise sets nothing aside")
    p.add_argument("--dry-run", action="store_true", help="the simulation bot")
    p.add_argument("--balance", type=float, default=None,
                   help="starting cash of a new simulation account")
    p.add_argument("--app-data-dir", default=None,
                   help="folder of api_token and the credential files "
                        "(default: APPDATA, else XDG_DATA_HOME or ~/.local/share, then Velmarin)")
    p.add_argument("--log-file", default=None,
                   help="the file the engine's output is appended to (served by GET /logs)")
    p.add_argument("--base-path", default="",
                   help="path prefix that a reverse proxy leaves on requests, e.g. /paper")
    p.add_argument("--allow-origin", action="append", default=[],
                   help="a further browser origin that may call the API")
    # A newer shell may pass options this engine does not know yet: they are
    # logged and ignored rather than keeping the bot from starting.
    args, args.unknown = p.parse_known_args(argv)
    if not 0 <= args.api_port <= 65535:
        p.error("--api-port must be from 0 to 65535")
    if args.balance is not None and not (math.isfinite(args.balance) and args.balance > 0):
        p.error("--balance must be a positive amount")
    if args.base_path and not args.base_path.startswith("/"):
        p.error("--base-path must begin with /")
    args.base_path = args.base_path.rstrip("/")
    return args


def valid_text(value):
    if value is None:
        return False
    try:
        value.encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


def home_dir():
    for name in ("HOME", "USERPROFILE"):
        value = os.environ.get(name)
        if valid_text(value):
            return value
    return "."


def user_data_home():
    # The folder that plays APPDATA's part on Linux; a relative XDG_DATA_HOME
    # is invalid and ignored.
    base = os.environ.get("XDG_DATA_HOME")
    if valid_text(base) and os.path.isabs(base):
        return base
    return os.path.join(home_dir(), ".local", "share")


def app_data_dir():
    base = os.environ.get("APPDATA")
    if not valid_text(base):
        base = user_data_home()
    return os.path.join(base, "Velmarin")


class Files:
    """Where each file of one engine lives."""

    def __init__(self, args):
        paper = args.dry_run
        self.data_dir = os.path.abspath(args.data_dir)
        self.db = os.path.join(self.data_dir, args.db or (
            "sarnith_paper_signals.db" if paper else "sarnith_signals.db"))
        self.state = os.path.join(self.data_dir, args.state or (
            "sarnith_paper_state.json" if paper else "sarnith_state.json"))
        self.config = os.path.join(self.data_dir,
                                   "sarnith_paper_config.json" if paper else "sarnith_config.json")
        self.runtime = os.path.join(self.data_dir, "runtime_paper.json" if paper else "runtime.json")
        self.pick_marker = os.path.join(self.data_dir,
                                        ".sarnith_paper_pick_strategy" if paper else ".sarnith_pick_strategy")
        self.log = os.path.abspath(args.log_file) if args.log_file else os.path.join(
            self.data_dir, "paper-bot.log" if paper else "bot.log")
        self.app_data = os.path.abspath(args.app_data_dir) if args.app_data_dir else app_data_dir()
        self.token = os.path.join(self.app_data, "api_token")
        self.credentials = os.path.join(self.app_data, "credentials.json")
        self.configured = os.path.join(self.app_data, "configured")


def write_file_atomically(path, text, mode=0o644):
    """Readers see the old file or the whole new one, never a part."""
    tmp = "%s.tmp-%d-%d" % (path, os.getpid(), threading.get_ident())
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def set_aside(path):
    """Keeps an unreadable file for the user instead of overwriting it."""
    aside = "%s.unreadable-%d" % (path, int(time.time()))
    try:
        os.replace(path, aside)
        return aside
    except OSError:
        return None


class TokenFileError(Exception):
    """The access token file cannot be used; the text is one sentence that names it."""


# A token is a few dozen characters; a file far beyond that holds none. The
# shell reads the file with the same bound.
TOKEN_FILE_LIMIT = 4096


def read_token_file(path):
    """The access token file's text, None when there is no such file. Another
    program may have put a link, a FIFO or a device at its name: none is
    followed or waited on, and neither is a file beyond TOKEN_FILE_LIMIT read."""
    def refuse(why):
        return TokenFileError("The access token file %s %s; remove it and the engine makes a new one."
                              % (path, why))
    flags = (os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0)
             | getattr(os, "O_NOCTTY", 0) | getattr(os, "O_CLOEXEC", 0))
    try:
        fd = os.open(path, flags)
    except FileNotFoundError:
        return None
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise refuse("is a link")
        raise TokenFileError("The access token file %s cannot be read: %s." % (path, e.strerror))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise refuse("is not a regular file")
        data = b""
        while len(data) <= TOKEN_FILE_LIMIT:
            chunk = os.read(fd, TOKEN_FILE_LIMIT + 1 - len(data))
            if not chunk:
                break
            data += chunk
    except OSError as e:
        raise TokenFileError("The access token file %s cannot be read: %s." % (path, e.strerror))
    finally:
        os.close(fd)
    if len(data) > TOKEN_FILE_LIMIT:
        raise refuse("is larger than %d bytes, so it holds no token" % TOKEN_FILE_LIMIT)
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise refuse("is not text")


def load_or_create_token(files):
    """The bearer token shared by both engines; the first engine to start
    creates it. On the server the installer may hand it over in the
    environment instead. Raises TokenFileError."""
    from_env = os.environ.get(TOKEN_ENV, "").strip()
    if from_env:
        return from_env
    try:
        os.makedirs(files.app_data, mode=0o700, exist_ok=True)
        for _ in range(5):
            existing = read_token_file(files.token)
            if existing is not None:
                existing = existing.strip()
            if existing:
                return existing
            token = secrets.token_urlsafe(32)
            tmp = "%s.tmp-%d" % (files.token, os.getpid())
            try:
                os.unlink(tmp)  # left by an engine that had this process id
            except FileNotFoundError:
                pass
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), 0o600)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(token)
                f.flush()
                os.fsync(f.fileno())
            if existing is None:
                # Both engines start at once: a hard link fails when the other
                # one was first, and then its token is the one to use.
                try:
                    os.link(tmp, files.token)
                except FileExistsError:
                    os.unlink(tmp)
                    continue
                except OSError:
                    os.replace(tmp, files.token)
                    return token
                os.unlink(tmp)
                return token
            os.replace(tmp, files.token)  # an empty token file
            return token
    except OSError as e:
        raise TokenFileError("The access token file %s could not be created: %s." % (files.token, e.strerror))
    raise TokenFileError("The access token file %s could not be created." % files.token)


def set_process_name():
    # Process listings show the engine under its own name, not python3's.
    try:
        libc = ctypes.CDLL(None)
        libc.prctl(15, ENGINE_MARKER.encode()[:15], 0, 0, 0)  # PR_SET_NAME
    except Exception:
        pass


# ---------------------------------------------------------------------------
# Strategy configuration

CATEGORIES = ["tennis", "basketball", "hockey", "football", "baseball", "soccer", "cricket", "combat"]
CATEGORY_LABELS = {
    "tennis": "Tennis", "basketball": "Basketball", "hockey": "Hockey", "football": "Football",
    "baseball": "Baseball", "soccer": "Soccer", "cricket": "Cricket", "combat": "Combat sports",
}
PROGRESS_CAPABLE = ["tennis", "basketball", "hockey", "football", "baseball", "soccer"]
SPORTS_AVAILABLE = ["nba", "nhl", "nfl", "mlb", "tennis", "soccer"]

# key: (kind, default, min, max). Kinds: num, int, bool, text, cats, sports,
# map (category -> number within min..max). The bounds of every setting the
# page's controls edit are the bounds of those controls, so what the page
# can send is exactly what is accepted.
CONFIG_KEYS = {
    "strategy": ("strategy", "market_favorites", None, None),
    "simple_target_profit": ("num", 1.0, 0.25, 25.0),
    "position_pct_max": ("num", 0.25, 0.01, 1.0),
    "position_pct_min": ("num", 0.02, 0.01, 1.0),
    "agnostic_side": ("side", "favorite", None, None),
    "agnostic_min_entry_price": ("num", 0.85, 0.5, 0.95),
    "agnostic_max_entry_price": ("num", 0.95, 0.7, 0.99),
    "agnostic_max_hours_to_close": ("num", 0.0, 0.0, 1000.0),
    "agnostic_live_only": ("bool", True, None, None),
    "agnostic_min_up_move": ("num", 0.0, 0.0, 0.5),
    "agnostic_hold_minutes": ("num", 10.0, 0.0, 60.0),
    "agnostic_hold_floor": ("num", 0.0, 0.0, 0.99),
    "agnostic_min_event_progress": ("num", 0.0, 0.0, 1.0),
    "agnostic_categories": ("cats", [], None, None),
    "agnostic_min_entry_overrides": ("map", {}, 0.5, 0.95),
    "agnostic_max_entry_overrides": ("map", {}, 0.7, 0.99),
    "agnostic_hold_overrides": ("map", {}, 0.0, 60.0),
    "agnostic_progress_overrides": ("map", {}, 0.0, 0.9),
    "sl_pct_overrides": ("map", {}, 0.1, 0.99),
    "sports_disabled": ("sports", [], None, None),
    "tp_pct": ("num", 0.25, 0.005, 0.5),
    # 0.95 and above is the page's stop-loss switch turned off.
    "sl_pct": ("num", 0.99, 0.05, 0.99),
    "liquidity_gate_enabled": ("bool", True, None, None),
    "liquidity_min_depth_ratio": ("num", 1.0, 1.0, 3.0),
    "max_positions": ("int", 10, 1, 50),
    "max_entries_per_market": ("int", 1, 1, 10),
    "max_deployed": ("num", 0.0, 0.0, 1000.0),
    "kalshi_min_volume_24h": ("num", 300.0, 0.0, 2000.0),
    "kalshi_min_open_interest": ("num", 100.0, 0.0, 1000.0),
    "max_spread_pct": ("num", 0.15, 0.01, 0.5),
    "skip_tie_markets": ("bool", True, None, None),
    "scan_interval_seconds": ("num", 5.0, 1.0, 300.0),
    "stale_scan_seconds": ("num", 1800.0, 60.0, 7200.0),
    "max_hold_seconds": ("num", 21600.0, 1800.0, 86400.0),
    "sl_blacklist_seconds": ("num", 900.0, 60.0, 3600.0),
    "harvest_enabled": ("bool", False, None, None),
    "harvest_interval": ("num", 1.0, 0.25, 25.0),
    "paper_realistic_fills": ("bool", True, None, None),
    "simple_min_entry_price": ("num", 0.5, 0.01, 0.99),
    "simple_max_entry_price": ("num", 0.95, 0.01, 0.99),
    "simple_min_time_elapsed": ("num", 0.0, 0.0, 1.0),
    "starting_balance": ("num", DEFAULT_BALANCE, 0.0, 1e12),
    "harvest_threshold": ("num", 0.0, 0.0, 1e12),
    "harvest_target": ("num", 0.0, 0.0, 1e12),
}
ENGINE_LISTS = ("sport_categories", "sport_category_labels", "progress_capable_categories",
                "sports_available")
STRATEGIES = ("market_favorites",)


class ConfigError(ValueError):
    pass


def check_number(key, value, lo, hi):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ConfigError("%s must be a number from %g to %g." % (key, lo, hi))
    if not lo <= value <= hi:
        raise ConfigError("%s must be a number from %g to %g." % (key, lo, hi))
    return float(value)


def check_setting(key, value):
    """Answers the value as stored, or raises ConfigError with one sentence."""
    if key in ENGINE_LISTS:
        raise ConfigError("%s is reported by the engine and cannot be changed." % key)
    if key not in CONFIG_KEYS:
        raise ConfigError("%s is not a setting of this engine." % key)
    kind, _default, lo, hi = CONFIG_KEYS[key]
    if kind == "num":
        return check_number(key, value, lo, hi)
    if kind == "int":
        if (isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value)
                or value != int(value) or not lo <= value <= hi):
            raise ConfigError("%s must be a whole number from %d to %d." % (key, lo, hi))
        return int(value)
    if kind == "bool":
        if not isinstance(value, bool):
            raise ConfigError("%s must be true or false." % key)
        return value
    if kind == "strategy":
        if value not in STRATEGIES:
            raise ConfigError("strategy %s is not available; this engine runs market_favorites."
                              % json.dumps(value))
        return value
    if kind == "side":
        if value not in ("favorite", "underdog"):
            raise ConfigError("agnostic_side must be favorite or underdog.")
        return value
    if kind in ("cats", "sports"):
        known = CATEGORIES if kind == "cats" else SPORTS_AVAILABLE
        if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
            raise ConfigError("%s must be a list of names." % key)
        unknown = [v for v in value if v not in known]
        if unknown:
            raise ConfigError("%s holds an unknown sport: %s." % (key, unknown[0]))
        out = []
        for v in value:
            if v not in out:
                out.append(v)
        return out
    if kind == "map":
        if not isinstance(value, dict):
            raise ConfigError("%s must be an object of sport to number." % key)
        out = {}
        for cat, v in value.items():
            if cat not in CATEGORIES:
                raise ConfigError("%s holds an unknown sport: %s." % (key, cat))
            if v is None:
                continue  # an entry switched back to the general value
            out[cat] = check_number("%s.%s" % (key, cat), v, lo, hi)
        return out
    raise ConfigError("%s is not a setting of this engine." % key)


def default_config(disable_harvest, balance):
    cfg = {k: (json.loads(json.dumps(v[1]))) for k, v in CONFIG_KEYS.items()}
    cfg["harvest_enabled"] = False if disable_harvest else cfg["harvest_enabled"]
    cfg["starting_balance"] = balance
    return cfg


def check_band(cfg):
    if cfg["agnostic_min_entry_price"] > cfg["agnostic_max_entry_price"]:
        raise ConfigError("agnostic_min_entry_price (the lowest win chance) must not be above "
                          "agnostic_max_entry_price (the highest).")
    if cfg["position_pct_min"] > cfg["position_pct_max"]:
        raise ConfigError("position_pct_min (the smallest buy) must not be above "
                          "position_pct_max (the biggest buy).")


# ---------------------------------------------------------------------------
# Credentials (format checks only: the reference engine talks to no exchange)

UUID_RE = re.compile(r"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$")
PEM_RE = re.compile(r"^-----BEGIN ([A-Z0-9 ]+)-----[ \t]*\r?\n(.*?)-----END ([A-Z0-9 ]+)-----$", re.S)
# Where the key is kept, as the page puts it into its own sentences ("stored
# on this computer in …"), so it names the store and nothing more.
BACKEND_LABEL = "credentials.json (reference engine)"
# PKCS#8 algorithm identifiers, DER-encoded OIDs.
OID_RSA = bytes.fromhex("2a864886f70d010101")  # 1.2.840.113549.1.1.1 rsaEncryption
OID_ED25519 = bytes.fromhex("2b6570")  # 1.3.101.112
OID_NAMES = {
    bytes.fromhex("2b6571"): "an Ed448 key",
    bytes.fromhex("2a8648ce3d0201"): "an EC key",
    bytes.fromhex("2a864886f70d01010a"): "an RSA-PSS key",
}
MIN_RSA_BITS = 2048


class DerError(ValueError):
    pass


def der_items(data):
    """The top-level (tag, content) items of DER bytes; definite lengths in
    their shortest form only, nothing left over."""
    items, i = [], 0
    while i < len(data):
        if i + 2 > len(data):
            raise DerError("truncated")
        tag, first = data[i], data[i + 1]
        i += 2
        if first < 0x80:
            length = first
        else:
            count = first & 0x7F
            if count == 0 or count > 4 or i + count > len(data) or data[i] == 0:
                raise DerError("bad length")
            length = int.from_bytes(data[i:i + count], "big")
            if length < 0x80:
                raise DerError("bad length")
            i += count
        if i + length > len(data):
            raise DerError("truncated")
        items.append((tag, data[i:i + length]))
        i += length
    return items


def der_sequence(data):
    """The items of the one SEQUENCE that `data` is, exactly."""
    items = der_items(data)
    if len(items) != 1 or items[0][0] != 0x30:
        raise DerError("not one sequence")
    return der_items(items[0][1])


def der_uint(item):
    tag, content = item
    if tag != 0x02 or not content or content[0] & 0x80:
        raise DerError("not a non-negative integer")
    if len(content) > 1 and content[0] == 0 and not content[1] & 0x80:
        raise DerError("integer not in its shortest form")
    return int.from_bytes(content, "big")


def check_rsa_private_key(der):
    """Raises ConfigError unless `der` is a whole RSA private key (PKCS#1)
    whose numbers fit together."""
    try:
        fields = der_sequence(der)
        if len(fields) < 9:
            raise DerError("too few fields")
        version, n, e, d, p, q, dp, dq, qinv = (der_uint(f) for f in fields[:9])
        if version not in (0, 1) or (version == 0 and len(fields) != 9):
            raise DerError("unknown version")
    except DerError:
        raise ConfigError("The private key's PEM body does not hold an RSA private key.")
    if n.bit_length() < MIN_RSA_BITS:
        raise ConfigError("The RSA key is too short; use one of at least %d bits." % MIN_RSA_BITS)
    fits = (p > 1 and q > 1 and p * q == n and e > 1 and d > 1
            and dp == d % (p - 1) and dq == d % (q - 1) and (qinv * q) % p == 1
            and (e * dp) % (p - 1) == 1 and (e * dq) % (q - 1) == 1)
    if not fits:
        raise ConfigError("The RSA private key is damaged: its numbers do not fit together.")


def check_ed25519_private_key(version, algorithm, key, rest):
    """Raises ConfigError unless the parts of a PKCS#8 Ed25519 key are whole:
    an algorithm identifier without parameters, a key of 32 bytes, and after
    it only the optional attributes and, in version 1, the 32-byte public key."""
    try:
        if len(algorithm) != 1:
            raise DerError("parameters")
        inner = der_items(key)
        if len(inner) != 1 or inner[0][0] != 0x04 or len(inner[0][1]) != 32:
            raise DerError("not a 32-byte key")
        tags = [tag for tag, _content in rest]
        if tags not in ([], [0xA0], [0x81], [0xA0, 0x81]) or (0x81 in tags and version != 1):
            raise DerError("unknown fields")
        for tag, content in rest:
            if tag == 0x81 and (len(content) != 33 or content[0] != 0):
                raise DerError("not a 32-byte public key")
    except DerError:
        raise ConfigError("The Ed25519 private key is damaged: it does not hold one 32-byte key.")


def check_pkcs8_private_key(der):
    """Raises ConfigError unless `der` is a PKCS#8 key holding an RSA or an
    Ed25519 key."""
    try:
        fields = der_sequence(der)
        if len(fields) < 3:
            raise DerError("not a key")
        version = der_uint(fields[0])
        if version not in (0, 1) or fields[1][0] != 0x30 or fields[2][0] != 0x04:
            raise DerError("not a key")
        algorithm = der_items(fields[1][1])
        if not algorithm or algorithm[0][0] != 0x06:
            raise DerError("no algorithm")
        oid = algorithm[0][1]
    except DerError:
        raise ConfigError("The private key's PEM body does not hold a private key.")
    if oid == OID_ED25519:
        check_ed25519_private_key(version, algorithm, fields[2][1], fields[3:])
    elif oid == OID_RSA:
        check_rsa_private_key(fields[2][1])
    else:
        raise ConfigError("That is %s; the exchange connection takes an Ed25519 or an RSA private key."
                          % OID_NAMES.get(oid, "another kind of key"))


def check_credentials(body):
    """Answers (key_id, pem) or raises ConfigError with the reason. The
    reason never quotes the key."""
    if not isinstance(body, dict):
        raise ConfigError("The body must be a JSON object with api_key_id and private_key_pem.")
    key_id, pem = body.get("api_key_id"), body.get("private_key_pem")
    if not isinstance(key_id, str) or not isinstance(pem, str):
        raise ConfigError("Both the API key ID and the private key are required, as text.")
    key_id, pem = key_id.strip(), pem.strip()
    if not key_id or not pem:
        raise ConfigError("Both the API key ID and the private key are required.")
    if not UUID_RE.match(key_id):
        raise ConfigError("The API key ID must be a UUID such as "
                          "00000000-0000-0000-0000-000000000000 (the Key ID shown on Kalshi).")
    if re.search(r"-----BEGIN [A-Z ]*PUBLIC KEY-----", pem):
        raise ConfigError("That is a public key; paste the private key instead.")
    if re.search(r"-----BEGIN [A-Z0-9 ]*CERTIFICATE[A-Z ]*-----", pem):
        raise ConfigError("That is a certificate; paste the private key instead.")
    m = PEM_RE.match(pem)
    if not m or m.group(1) != m.group(3) or pem.count("-----BEGIN ") != 1:
        raise ConfigError("The private key is not one PEM block: paste everything from its "
                          "-----BEGIN … PRIVATE KEY----- line to its -----END … PRIVATE KEY----- line.")
    label, text = m.group(1), m.group(2)
    if label == "ENCRYPTED PRIVATE KEY" or "Proc-Type:" in text:
        raise ConfigError("The private key is protected by a passphrase; export it without one.")
    if label not in ("RSA PRIVATE KEY", "PRIVATE KEY"):
        raise ConfigError("A key in the %s format can't be used; export it as a PEM private key." % label)
    try:
        der = base64.b64decode("".join(text.split()), validate=True)
    except (binascii.Error, ValueError):
        raise ConfigError("The private key's PEM body is damaged (not valid base64).")
    if label == "RSA PRIVATE KEY":
        check_rsa_private_key(der)
    else:
        check_pkcs8_private_key(der)
    return key_id, pem + "\n"


def mask_key_id(key_id):
    return key_id[:4] + "…" + key_id[-4:] if len(key_id) > 8 else "…"


# ---------------------------------------------------------------------------
# Simulated markets

# series, category, question shape, game minutes, has tie, competitors (code, name)
LEAGUES = [
    ("ATPMATCH", "tennis", "match", 150, False, [
        ("ALC", "Carlos Alcaraz"), ("SIN", "Jannik Sinner"), ("DJO", "Novak Djokovic"),
        ("ZVE", "Alexander Zverev"), ("MED", "Daniil Medvedev"), ("RUN", "Holger Rune"),
        ("FRI", "Taylor Fritz"), ("RUB", "Andrey Rublev")]),
    ("WTAMATCH", "tennis", "match", 120, False, [
        ("SWI", "Iga Swiatek"), ("SAB", "Aryna Sabalenka"), ("GAU", "Coco Gauff"),
        ("RYB", "Elena Rybakina"), ("PEG", "Jessica Pegula"), ("ZHE", "Qinwen Zheng")]),
    ("ITFWMATCH", "tennis", "match", 100, False, [
        ("KOV", "Maria Kovacs"), ("LIN", "Sofia Lindqvist"), ("BRA", "Ana Bravo"),
        ("MOR", "Chloe Moreau"), ("NAK", "Yui Nakamura"), ("OKO", "Ada Okonkwo")]),
    ("NBAGAME", "basketball", "game", 150, False, [
        ("LAL", "Los Angeles L"), ("BOS", "Boston"), ("DEN", "Denver"), ("MIL", "Milwaukee"),
        ("NYK", "New York K"), ("GSW", "Golden State"), ("PHX", "Phoenix"), ("MIA", "Miami")]),
    ("NHLGAME", "hockey", "game", 150, False, [
        ("COL", "Colorado"), ("DAL", "Dallas"), ("TOR", "Toronto"), ("EDM", "Edmonton"),
        ("NYR", "New York R"), ("VGK", "Vegas")]),
    ("NFLGAME", "football", "game", 190, False, [
        ("KC", "Kansas City"), ("BUF", "Buffalo"), ("PHI", "Philadelphia"), ("SF", "San Francisco"),
        ("DET", "Detroit"), ("BAL", "Baltimore")]),
    ("MLBGAME", "baseball", "game", 180, False, [
        ("LAD", "Los Angeles D"), ("NYY", "New York Y"), ("HOU", "Houston"), ("ATL", "Atlanta"),
        ("SEA", "Seattle"), ("CHC", "Chicago C")]),
    ("EPLGAME", "soccer", "game", 110, True, [
        ("ARS", "Arsenal"), ("CHE", "Chelsea"), ("LIV", "Liverpool"), ("MCI", "Manchester City"),
        ("TOT", "Tottenham"), ("NEW", "Newcastle")]),
    ("IPLGAME", "cricket", "game", 200, False, [
        ("MI", "Mumbai"), ("CSK", "Chennai"), ("RCB", "Bengaluru"), ("KKR", "Kolkata")]),
    ("UFCFIGHT", "combat", "fight", 25, False, [
        ("ADE", "Israel Adesanya"), ("PER", "Alex Pereira"), ("MAK", "Islam Makhachev"),
        ("OLI", "Charles Oliveira"), ("VOL", "Alexander Volkanovski"), ("HOL", "Max Holloway")]),
]
# Tennis is what the first built-in preset trades, so it gets the most events.
LEAGUE_WEIGHTS = [5, 4, 3, 2, 1, 1, 1, 1, 1, 1]


NORMAL = statistics.NormalDist()


def cents(p):
    return int(min(99, max(1, round(p * 100))))


def kalshi_fee_cents(shares, price_cents):
    return math.ceil(7 * shares * price_cents * (100 - price_cents) / 10000)


class Market:
    """One yes/no market of an event: YES means `team` wins."""

    def __init__(self, event, team):
        self.event = event
        self.team = team  # 0 or 1
        self.market_id = "%s-%s" % (event.event_id, event.codes[team])
        self.hold_since = None
        self.hold_side = None
        self.first_seen = {}

    @property
    def question(self):
        return self.event.question(self.team)

    def yes_mid(self):
        p = self.event.p_first if self.team == 0 else 1 - self.event.p_first
        return min(0.99, max(0.01, p))

    def side_mid(self, side):
        p = self.yes_mid()
        return p if side == "YES" else 1 - p

    def side_ask_cents(self, side):
        return min(99, cents(self.side_mid(side)) + self.event.half_spread)

    def side_bid_cents(self, side):
        return max(1, cents(self.side_mid(side)) - self.event.half_spread)


class Event:
    """A simulated game. The score margin of the first competitor is a random
    walk over the game; the price is the true chance that the margin ends
    above zero, so a 90% favourite loses about one game in ten."""

    FIELDS = ("event_id", "series", "category", "shape", "has_tie", "names", "codes",
              "start_ts", "duration", "p0", "void", "margin", "progress",
              "volume", "open_interest", "half_spread", "depth", "thin", "dark_from",
              "dark_until", "price_ts")

    def __init__(self, **kw):
        for k in self.FIELDS:
            setattr(self, k, kw.get(k))
        self.markets = [Market(self, 0), Market(self, 1)]

    @classmethod
    def make(cls, rng, now, starts_in, taken):
        i = rng.choices(range(len(LEAGUES)), LEAGUE_WEIGHTS)[0]
        series, category, shape, minutes, has_tie, roster = LEAGUES[i]
        a, b = rng.sample(roster, 2)
        start = now + starts_in
        date = time.strftime("%y%b%d", time.localtime(start)).upper()
        base = event_id = "KX%s-%s%s%s" % (series, date, a[0], b[0])
        game = 1
        while event_id in taken:  # a second meeting on one day is game 2
            game += 1
            event_id = "%sG%d" % (base, game)
        p0 = rng.uniform(0.2, 0.8)
        thin = rng.random() < 0.2
        return cls(
            event_id=event_id, series="KX" + series, category=category, shape=shape,
            has_tie=has_tie, names=[a[1], b[1]], codes=[a[0], b[0]], start_ts=start,
            duration=minutes * 60.0 / CLOCK_SPEED * rng.uniform(0.8, 1.2), p0=p0,
            void=rng.random() < 0.02, margin=NORMAL.inv_cdf(p0), progress=0.0,
            volume=int(rng.choice([250, 600, 1500, 4000, 9000]) * rng.uniform(0.7, 1.3)),
            open_interest=int(rng.choice([90, 250, 600, 1800]) * rng.uniform(0.7, 1.3)),
            half_spread=rng.choice([0, 1, 1, 1, 2]), depth=rng.randint(3, 12) if thin else
            rng.randint(150, 3000), thin=thin,
            dark_from=(start + rng.uniform(0.2, 0.8) * 200) if rng.random() < 0.04 else None,
            dark_until=None, price_ts=now)

    def to_json(self):
        return {k: getattr(self, k) for k in self.FIELDS}

    @classmethod
    def restore(cls, d):
        """An event from the state file, or None when the record is damaged."""
        if not isinstance(d, dict):
            return None
        num = lambda k: isinstance(d.get(k), (int, float)) and not isinstance(d.get(k), bool)
        pair = lambda k: (isinstance(d.get(k), list) and len(d[k]) == 2
                          and all(isinstance(v, str) for v in d[k]))
        if not (isinstance(d.get("event_id"), str) and d.get("category") in CATEGORIES
                and pair("names") and pair("codes") and d.get("shape") in ("match", "game", "fight")
                and all(num(k) for k in ("start_ts", "duration", "p0", "margin", "progress",
                                          "volume", "open_interest", "half_spread", "depth",
                                          "price_ts"))
                and d["duration"] > 0 and 0 < d["p0"] < 1):
            return None
        for k in ("dark_from", "dark_until"):
            if d.get(k) is not None and not num(k):
                return None
        return cls(**{k: d.get(k) for k in cls.FIELDS})

    @property
    def p_first(self):
        left = 1.0 - self.progress
        if left <= 1e-9:
            return 1.0 if self.margin > 0 else 0.0
        return NORMAL.cdf(self.margin / math.sqrt(left))

    @property
    def first_wins(self):
        return self.margin > 0

    def question(self, team):
        a, b = self.names
        yes = self.names[team]
        if self.shape == "match":
            return "Will %s win the %s vs %s match?" % (yes, a.split()[-1], b.split()[-1])
        if self.shape == "fight":
            return "Will %s win the %s vs %s fight?" % (yes, a, b)
        if self.has_tie:
            return "%s vs %s Winner? — %s" % (a, b, yes)
        return "%s at %s Winner? — %s" % (a, b, yes)

    def dark(self, now):
        return self.dark_until is not None and now < self.dark_until

    def step(self, rng, now):
        """Moves the price to `now`; answers True once the game is over."""
        if self.dark_from is not None and self.dark_until is None and now >= self.dark_from:
            self.dark_until = now + rng.uniform(40, 160)  # the feed goes quiet for a while
        if self.dark(now):
            return False
        s = min(1.0, max(0.0, (now - self.start_ts) / self.duration))
        if s <= 0.0:
            self.margin = NORMAL.inv_cdf(self.p0) + rng.gauss(0, 0.02)
        else:
            ds = s - self.progress
            if ds > 0:
                self.margin += rng.gauss(0, math.sqrt(ds))
                if self.margin == 0.0:
                    self.margin = 1e-9  # a game has a winner
            self.progress = s
            if rng.random() < 0.3 and self.thin:
                self.depth = rng.randint(3, 12)
        self.price_ts = now
        return s >= 1.0


# ---------------------------------------------------------------------------
# The account store


SCHEMA = """
CREATE TABLE IF NOT EXISTS account (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  cash_cents INTEGER NOT NULL, bank_cents INTEGER NOT NULL,
  deposits_cents INTEGER NOT NULL, created_ts REAL NOT NULL);
CREATE TABLE IF NOT EXISTS positions (
  market_id TEXT PRIMARY KEY, event_id TEXT NOT NULL, question TEXT NOT NULL,
  category TEXT NOT NULL, side TEXT NOT NULL, entry_cents INTEGER NOT NULL,
  shares INTEGER NOT NULL, cost_cents INTEGER NOT NULL, opened_ts REAL NOT NULL,
  last_price REAL, price_ts REAL NOT NULL);
CREATE TABLE IF NOT EXISTS trades (
  id INTEGER PRIMARY KEY AUTOINCREMENT, market_id TEXT NOT NULL, question TEXT NOT NULL,
  category TEXT NOT NULL, side TEXT NOT NULL, entry_cents INTEGER NOT NULL,
  close_cents INTEGER, close_reason TEXT NOT NULL, shares INTEGER NOT NULL,
  cost_cents INTEGER NOT NULL, proceeds_cents INTEGER NOT NULL, opened_ts REAL NOT NULL,
  closed_ts REAL NOT NULL);
CREATE INDEX IF NOT EXISTS trades_closed ON trades (closed_ts);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT, ts REAL NOT NULL, kind TEXT NOT NULL,
  market_id TEXT, message TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS history (
  ts REAL NOT NULL, cash_cents INTEGER NOT NULL, bank_cents INTEGER NOT NULL,
  position_value_cents INTEGER NOT NULL);
"""


def dollars(c):
    return round(c / 100.0, 2) if c is not None else None


def amount_cents(amount):
    """Whole cents of a dollar amount a user typed, halves up as its text
    reads (1.005 is 101 cents), the way the page rounds the amount boxes.
    `amount` is finite and at most MAX_BALANCE."""
    return int(math.floor(float("%.15g" % (amount * 100)) + 0.5))


class Position:
    def __init__(self, row):
        (self.market_id, self.event_id, self.question, self.category, self.side,
         self.entry_cents, self.shares, self.cost_cents, self.opened_ts, self.last_price,
         self.price_ts) = row
        self.refused_logged = 0.0


# ---------------------------------------------------------------------------
# The engine


class Encoded:
    """An answer already in its JSON form."""

    def __init__(self, obj):
        self.data = json.dumps(obj, allow_nan=False).encode("utf-8")


class ApiError(Exception):
    def __init__(self, status, detail, allow=None):
        super().__init__(detail)
        self.status = status
        self.detail = detail
        self.allow = allow


class Engine:
    def __init__(self, args, files):
        self.args = args
        self.files = files
        self.paper = args.dry_run
        self.mode = "paper" if self.paper else "live"
        self.lock = threading.RLock()
        self.tails = TailBuilds(self._make_log_tail)
        self.rng = random.Random()
        self.started = time.time()
        self.closed = False
        self.wake = threading.Event()
        self.db = self._open_db()
        self.checkpointed_changes = -1
        self._open_account()
        self.config = self._load_config()
        self.events = []
        self.entries_by_event = {}
        self.blacklist = {}
        self.recent_events = {}
        self.last_order_success_ts = None
        restored_paused = self._load_state()
        marker = self._read_marker()
        self.awaiting_strategy = bool(args.start_paused or marker)
        self.paused = bool(args.start_paused or marker or restored_paused)
        self.strategy_applied = False
        self.next_scan = 0.0
        self.next_history = 0.0
        self.next_save = 0.0
        self.positions = {}
        for row in self.db.execute(
                "SELECT market_id, event_id, question, category, side, entry_cents, shares, "
                "cost_cents, opened_ts, last_price, price_ts FROM positions"):
            p = Position(row)
            self.positions[p.market_id] = p
        self._fill_calendar(time.time())

    # --- storage ---------------------------------------------------------

    def _open_db(self):
        try:
            db = sqlite3.connect(self.files.db, check_same_thread=False, isolation_level=None)
            db.execute("PRAGMA journal_mode=WAL")
            db.execute("PRAGMA synchronous=NORMAL")
            db.executescript(SCHEMA)
            return db
        except sqlite3.DatabaseError as e:
            raise SystemExit("cannot open the account database %s: %s" % (self.files.db, e))

    def _open_account(self):
        row = self.db.execute("SELECT cash_cents FROM account WHERE id = 1").fetchone()
        if row is None:
            balance = self.args.balance if self.args.balance is not None else DEFAULT_BALANCE
            if balance > MAX_BALANCE:
                log.warning("the starting amount $%g is more than the simulation account can hold; "
                            "it starts at %s instead", balance, MAX_BALANCE_TEXT)
                balance = MAX_BALANCE
            c = amount_cents(balance)
            if c < 1:
                # An amount that rounds to nothing is no starting amount: a
                # $0.00 account could never trade.
                log.warning("the starting amount $%g is less than one cent; it starts at the "
                            "default $%.2f instead", balance, DEFAULT_BALANCE)
                c = amount_cents(DEFAULT_BALANCE)
            balance = c / 100.0
            self.db.execute("INSERT INTO account VALUES (1, ?, 0, 0, ?)", (c, time.time()))
            self.fresh_balance = balance
            log.info("new %s account with %s", "simulation" if self.paper else "live",
                     "$%.2f" % balance)
        else:
            self.fresh_balance = None
            if self.args.balance is not None:
                log.info("keeping the existing account; --balance applies to a new one only")

    def account(self):
        cash, bank, deposits = self.db.execute(
            "SELECT cash_cents, bank_cents, deposits_cents FROM account WHERE id = 1").fetchone()
        return cash, bank, deposits

    def _load_config(self):
        balance = self.fresh_balance if self.fresh_balance is not None else DEFAULT_BALANCE
        cfg = default_config(self.args.disable_harvest, balance)
        try:
            with open(self.files.config, encoding="utf-8") as f:
                stored = json.load(f)
            if not isinstance(stored, dict):
                raise ValueError("not an object")
        except FileNotFoundError:
            self._save_config(cfg)
            return cfg
        except (OSError, ValueError) as e:
            aside = set_aside(self.files.config)
            log.warning("the configuration %s is unreadable (%s); kept as %s, using defaults",
                        self.files.config, e, aside)
            self._save_config(cfg)
            return cfg
        for k, v in stored.items():
            try:
                cfg[k] = check_setting(k, v)
            except ConfigError as e:
                log.warning("configuration: ignoring %s (%s)", k, e)
        if self.fresh_balance is not None:
            cfg["starting_balance"] = self.fresh_balance
            self._save_config(cfg)
        return cfg

    def _save_config(self, cfg):
        write_file_atomically(self.files.config, json.dumps(cfg, indent=2, sort_keys=True))

    def _load_state(self):
        try:
            with open(self.files.state, encoding="utf-8") as f:
                st = json.load(f)
            if not isinstance(st, dict):
                raise ValueError("not an object")
        except FileNotFoundError:
            return False
        except (OSError, ValueError) as e:
            aside = set_aside(self.files.state)
            log.warning("the state file %s is unreadable (%s); kept as %s, starting a new "
                        "market calendar", self.files.state, e, aside)
            return False
        try:
            restored = [Event.restore(ev) for ev in st.get("events", [])]
            self.events = [ev for ev in restored if ev is not None]
            if len(self.events) < len(restored):
                log.warning("the state file %s holds %d damaged events; they are dropped",
                            self.files.state, len(restored) - len(self.events))
            self.recent_events = {str(k): float(v) for k, v in st.get("recent_events", {}).items()}
            self.entries_by_event = {str(k): int(v) for k, v in st.get("entries_by_event", {}).items()}
            self.blacklist = {str(k): float(v) for k, v in st.get("blacklist", {}).items()}
            ts = st.get("last_order_success_ts")
            self.last_order_success_ts = float(ts) if ts is not None else None
        except (TypeError, ValueError, AttributeError) as e:
            aside = set_aside(self.files.state)
            log.warning("the state file %s is damaged (%s); kept as %s, starting a new market "
                        "calendar", self.files.state, e, aside)
            self.events, self.recent_events, self.entries_by_event, self.blacklist = [], {}, {}, {}
            self.last_order_success_ts = None
            return False
        return bool(st.get("paused", False))

    def save_state(self):
        st = {
            "version": 1, "mode": self.mode, "saved_ts": time.time(), "paused": self.paused,
            "events": [e.to_json() for e in self.events],
            "recent_events": self.recent_events,
            "entries_by_event": self.entries_by_event, "blacklist": self.blacklist,
            "last_order_success_ts": self.last_order_success_ts,
        }
        write_file_atomically(self.files.state, json.dumps(st))

    def _read_marker(self):
        try:
            with open(self.files.pick_marker, encoding="utf-8") as f:
                return f.read().strip() == "1"
        except (OSError, UnicodeDecodeError):
            return False

    def note(self, kind, message, market_id=None, level=logging.INFO):
        log.log(level, "%s", message)
        self.db.execute("INSERT INTO events (ts, kind, market_id, message) VALUES (?, ?, ?, ?)",
                        (time.time(), kind, market_id, message))

    # --- credentials -------------------------------------------------------

    def credentials_configured(self):
        return os.path.exists(self.files.configured) or os.path.exists(self.files.credentials)

    def stored_key_id(self):
        try:
            with open(self.files.credentials, encoding="utf-8") as f:
                value = json.load(f).get("api_key_id")
            return value if isinstance(value, str) else None
        except (OSError, ValueError, AttributeError):
            return None

    def credential_status(self):
        configured = self.credentials_configured()
        key_id = self.stored_key_id() if configured else None
        return {
            "configured": configured,
            "simulation_locked": self.paper,
            # The reference engine simulates whatever is stored.
            "paper_mode": configured,
            "api_key_id_masked": mask_key_id(key_id) if key_id else "",
            "backend_label": BACKEND_LABEL,
            "reference_engine": True,
        }

    def store_credentials(self, body):
        try:
            key_id, pem = check_credentials(body)
        except ConfigError as e:
            raise ApiError(400, str(e))
        os.makedirs(self.files.app_data, mode=0o700, exist_ok=True)
        record = {"api_key_id": key_id, "private_key_pem": pem, "saved_ts": time.time()}
        write_file_atomically(self.files.credentials, json.dumps(record, indent=2), 0o600)
        write_file_atomically(self.files.configured, "1", 0o600)
        with self.lock:
            if not self.paper:
                # A new key never starts trading by itself.
                self.paused = True
                self.awaiting_strategy = True
                self.strategy_applied = False
            self.note("credentials", "API key %s stored (format checked only: the reference "
                      "engine never contacts an exchange)" % mask_key_id(key_id))
        return self.credential_status()

    def delete_credentials(self):
        for path in (self.files.credentials, self.files.configured):
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
            except IsADirectoryError:
                os.rmdir(path)
            except OSError as e:
                raise ApiError(500, "could not remove %s: %s" % (path, e.strerror))
        with self.lock:
            self.note("credentials", "API key removed")
        return self.credential_status()

    # --- the market calendar ---------------------------------------------

    def _fill_calendar(self, now):
        live = [e for e in self.events if e.start_ts <= now]
        upcoming = [e for e in self.events if e.start_ts > now]
        first_fill = not self.events
        while len(live) < LIVE_EVENT_TARGET:
            # A new calendar begins with games already under way, so entries
            # come within seconds of choosing a strategy.
            started = self.rng.uniform(0.05, 0.8) if first_fill else 0.0
            ev = self._new_event(now, 0.0)
            ev.start_ts = now - started * ev.duration
            ev.dark_from = None if ev.dark_from is None else ev.start_ts + (ev.dark_from - now)
            live.append(ev)
        while len(upcoming) < UPCOMING_EVENT_TARGET:
            upcoming.append(self._new_event(now, self.rng.uniform(20, 240)))

    def _new_event(self, now, starts_in):
        # Tickers stay unique over the trade history of the last two days.
        for k in [k for k, ts in self.recent_events.items() if ts < now - 2 * 86400]:
            del self.recent_events[k]
        taken = {e.event_id for e in self.events} | set(self.recent_events)
        ev = Event.make(self.rng, now, starts_in, taken)
        self.events.append(ev)
        self.recent_events[ev.event_id] = now
        return ev

    def market(self, market_id):
        for e in self.events:
            for m in e.markets:
                if m.market_id == market_id:
                    return m
        return None

    # --- trading ------------------------------------------------------------

    def realistic(self):
        return (not self.paper) or self.config["paper_realistic_fills"]

    def tick(self):
        now = time.time()
        with self.lock:
            if self.closed:
                return
            ended = [e for e in self.events if e.step(self.rng, now)]
            for e in self.events:
                self._track_holds(e, now)
            for e in ended:
                self._settle(e, now)
                self.events.remove(e)
            self._manage_exits(now)
            if now >= self.next_scan or self.wake.is_set():
                self.wake.clear()
                self.scan(now)
                self.next_scan = now + self.config["scan_interval_seconds"]
            self._harvest()
            self._fill_calendar(now)
            for k in [k for k, until in self.blacklist.items() if until <= now]:
                del self.blacklist[k]
            if now >= self.next_history:
                self._snapshot(now)
                self.next_history = now + HISTORY_SECONDS
            if now >= self.next_save:
                self.save_state()
                self.next_save = now + STATE_SAVE_SECONDS
            self._checkpoint()

    def _checkpoint(self):
        # A simulation reset renames the database after a forced stop and
        # deletes its -wal file, so nothing may live in the WAL for long:
        # the archived account then misses at most the last second.
        if self.db.total_changes != self.checkpointed_changes:
            self.db.execute("PRAGMA wal_checkpoint(PASSIVE)")
            self.checkpointed_changes = self.db.total_changes

    def _band(self, cat):
        cfg = self.config
        lo = cfg["agnostic_min_entry_overrides"].get(cat, cfg["agnostic_min_entry_price"])
        hi = cfg["agnostic_max_entry_overrides"].get(cat, cfg["agnostic_max_entry_price"])
        return lo, hi

    def _pick_side(self, m):
        fav = "YES" if m.yes_mid() >= 0.5 else "NO"
        if self.config["agnostic_side"] == "underdog":
            return fav, ("NO" if fav == "YES" else "YES")
        return fav, fav

    def _track_holds(self, e, now):
        if e.dark(now):
            return
        for m in e.markets:
            fav, side = self._pick_side(m)
            price = m.side_mid(fav)
            lo, _hi = self._band(e.category)
            floor = self.config["agnostic_hold_floor"] or lo
            m.first_seen.setdefault(side, m.side_mid(side))
            if m.hold_side != fav or price < min(floor, lo):
                m.hold_since, m.hold_side = None, fav
            if m.hold_since is None and price >= lo:
                m.hold_since, m.hold_side = now, fav

    def _progress_rule_on(self):
        cfg = self.config
        return cfg["agnostic_min_event_progress"] > 0 or any(
            v > 0 for v in cfg["agnostic_progress_overrides"].values())

    def skip_reason(self, e, m, now):
        """Why the strategy would not buy this market now, or None."""
        cfg = self.config
        cat = e.category
        if m.market_id in self.positions:
            return "held"
        if cfg["agnostic_categories"] and cat not in cfg["agnostic_categories"]:
            return "sport off"
        if e.dark(now):
            return "no price"
        if e.start_ts > now and cfg["agnostic_live_only"]:
            return "not live"
        if e.has_tie and cfg["skip_tie_markets"]:
            return "tie possible"
        if e.volume < cfg["kalshi_min_volume_24h"] or e.open_interest < cfg["kalshi_min_open_interest"]:
            return "quiet"
        if m.market_id in self.blacklist:
            return "after a loss"
        if self.entries_by_event.get(e.event_id, 0) >= cfg["max_entries_per_market"]:
            return "game full"
        needed = cfg["agnostic_progress_overrides"].get(cat, cfg["agnostic_min_event_progress"])
        if self._progress_rule_on() and cat not in PROGRESS_CAPABLE:
            return "no live feed"
        if e.progress < needed:
            return "too early"
        if cfg["agnostic_max_hours_to_close"] > 0:
            hours_left = (1 - e.progress) * e.duration * CLOCK_SPEED / 3600
            if hours_left > cfg["agnostic_max_hours_to_close"]:
                return "closes too late"
        fav, side = self._pick_side(m)
        lo, hi = self._band(cat)
        fav_ask = m.side_ask_cents(fav) / 100.0
        if not lo <= fav_ask <= hi:
            return "outside band"
        spread = (m.side_ask_cents(side) - m.side_bid_cents(side)) / 100.0
        if spread / max(0.01, m.side_mid(side)) > cfg["max_spread_pct"]:
            return "spread"
        hold = cfg["agnostic_hold_overrides"].get(cat, cfg["agnostic_hold_minutes"])
        if hold > 0 and (m.hold_since is None or (now - m.hold_since) * CLOCK_SPEED < hold * 60):
            return "holding"
        # 0 turns the rule off: a price that fell since it was first seen is
        # no reason to skip then.
        move = cfg["agnostic_min_up_move"]
        if move > 0 and m.side_mid(side) - m.first_seen.get(side, m.side_mid(side)) < move - 1e-9:
            return "no up move"
        return None

    def scan(self, now):
        """Looks for entries; answers how many were bought."""
        cfg = self.config
        if self.paused or cfg["strategy"] != "market_favorites":
            return 0
        bought = 0
        for e in list(self.events):
            for m in e.markets:
                if len(self.positions) >= cfg["max_positions"]:
                    return bought
                if self.skip_reason(e, m, now) is None and self._buy(e, m, now):
                    bought += 1
        return bought

    def _buy(self, e, m, now):
        cfg = self.config
        _fav, side = self._pick_side(m)
        price = m.side_ask_cents(side)
        cash, _bank, _dep = self.account()
        goal = cfg["simple_target_profit"]
        ideal = goal / max(0.001, 1 - price / 100.0)
        cap = cash / 100.0 * cfg["position_pct_max"]
        stake = max(min(ideal, cap), cash / 100.0 * cfg["position_pct_min"])
        stake = min(stake, cap)
        shares = int(stake * 100 // price)
        fee = lambda n: kalshi_fee_cents(n, price) if self.realistic() else 0
        while shares > 0 and shares * price + fee(shares) > cash:
            shares -= 1
        if shares <= 0:
            return False
        cost = shares * price + fee(shares)
        if cfg["max_deployed"] > 0:
            deployed = sum(p.cost_cents for p in self.positions.values())
            if deployed + cost > cfg["max_deployed"] * 100:
                return False
        if cfg["liquidity_gate_enabled"] and e.depth < shares * cfg["liquidity_min_depth_ratio"]:
            return False
        mid = m.side_mid(side)
        row = (m.market_id, e.event_id, m.question, e.category, side, price, shares, cost,
               now, mid, now)
        self.db.execute("BEGIN")
        self.db.execute("INSERT INTO positions VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", row)
        self.db.execute("UPDATE account SET cash_cents = cash_cents - ? WHERE id = 1", (cost,))
        self.db.execute("COMMIT")
        self.positions[m.market_id] = Position(row)
        self.entries_by_event[e.event_id] = self.entries_by_event.get(e.event_id, 0) + 1
        self.last_order_success_ts = now
        self.note("entry", "[signal] BUY %s %s %d @ %d¢ for $%.2f (%s, %s%% into the game)" % (
            side, m.market_id, shares, price, cost / 100.0, e.category, int(e.progress * 100)),
            m.market_id)
        return True

    def _close(self, p, reason, close_cents, proceeds, now):
        pnl = proceeds - p.cost_cents
        self.db.execute("BEGIN")
        self.db.execute(
            "INSERT INTO trades (market_id, question, category, side, entry_cents, close_cents, "
            "close_reason, shares, cost_cents, proceeds_cents, opened_ts, closed_ts) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (p.market_id, p.question, p.category, p.side, p.entry_cents, close_cents, reason,
             p.shares, p.cost_cents, proceeds, p.opened_ts, now))
        self.db.execute("DELETE FROM positions WHERE market_id = ?", (p.market_id,))
        self.db.execute("UPDATE account SET cash_cents = cash_cents + ? WHERE id = 1", (proceeds,))
        self.db.execute("COMMIT")
        del self.positions[p.market_id]
        if reason == "SL" and self.config["sl_blacklist_seconds"] > 0:
            self.blacklist[p.market_id] = now + self.config["sl_blacklist_seconds"] / CLOCK_SPEED
        verb = "SELL" if reason not in ("SETTLE_WIN", "SETTLE_LOSS", "SETTLE_VOID", "RELEASE") else "CLOSE"
        self.note("exit", "%s %s %s %d %s: %s%s" % (
            verb, p.side, p.market_id, p.shares, reason,
            "+" if pnl >= 0 else "-", "$%.2f" % (abs(pnl) / 100.0)), p.market_id)
        self._snapshot(now)

    def _sell(self, p, reason, now):
        """Sells at the bid; answers None when sold, else why it could not."""
        m = self.market(p.market_id)
        if m is None or m.event.dark(now):
            return "there is no price for %s right now (the feed is quiet)" % p.market_id
        if self.realistic() and m.event.depth < p.shares:
            return "the book for %s is too thin to sell %d right now" % (p.market_id, p.shares)
        bid = m.side_bid_cents(p.side) if self.realistic() else cents(m.side_mid(p.side))
        fee = kalshi_fee_cents(p.shares, bid) if self.realistic() else 0
        self.last_order_success_ts = now
        self._close(p, reason, bid, max(0, p.shares * bid - fee), now)
        return None

    def _settle(self, e, now):
        for m in e.markets:
            p = self.positions.get(m.market_id)
            if p is None:
                continue
            yes_won = e.first_wins == (m.team == 0)
            if e.void:
                self._close(p, "SETTLE_VOID", None, p.cost_cents, now)
            elif yes_won == (p.side == "YES"):
                self._close(p, "SETTLE_WIN", 100, p.shares * 100, now)
            else:
                self._close(p, "SETTLE_LOSS", 0, 0, now)
        self.entries_by_event.pop(e.event_id, None)

    def _manage_exits(self, now):
        cfg = self.config
        for p in list(self.positions.values()):
            m = self.market(p.market_id)
            if m is not None and not m.event.dark(now):
                p.last_price, p.price_ts = m.side_mid(p.side), now
            if (now - p.price_ts) * CLOCK_SPEED >= cfg["stale_scan_seconds"]:
                self._close(p, "RELEASE", p.entry_cents, p.cost_cents, now)
                continue
            if m is None or m.event.dark(now):
                continue
            bid = m.side_bid_cents(p.side) / 100.0
            entry = p.entry_cents / 100.0
            sl = cfg["sl_pct_overrides"].get(p.category, cfg["sl_pct"])
            reason = None
            if bid >= entry * (1 + cfg["tp_pct"]):
                reason = "TP"
            elif bid <= entry * (1 - sl):
                reason = "SL"
            elif (now - p.opened_ts) * CLOCK_SPEED >= cfg["max_hold_seconds"]:
                reason = "AGE"
            if reason:
                why = self._sell(p, reason, now)
                if why and now - p.refused_logged > 30:
                    p.refused_logged = now
                    log.warning("%s exit held back: %s", reason, why)

    def _position_value_cents(self):
        return sum(int(round(p.shares * (p.last_price if p.last_price is not None
                                          else p.entry_cents / 100.0) * 100))
                   for p in self.positions.values())

    def _harvest(self):
        cfg = self.config
        if not cfg["harvest_enabled"]:
            return
        cash, _bank, _dep = self.account()
        target = cfg["harvest_target"] or cfg["starting_balance"]
        threshold = cfg["harvest_threshold"] or target * 1.05
        if threshold <= 0:
            return
        value = cash + self._position_value_cents()
        if value < threshold * 100:
            return
        chunk = int(round(cfg["harvest_interval"] * 100))
        amount = (value - int(round(target * 100))) // chunk * chunk
        amount = min(amount, cash)
        if amount <= 0:
            return
        self.db.execute("UPDATE account SET cash_cents = cash_cents - ?, bank_cents = bank_cents + ? "
                        "WHERE id = 1", (amount, amount))
        self.note("harvest", "set aside $%.2f of profit" % (amount / 100.0))

    def _snapshot(self, now):
        cash, bank, _dep = self.account()
        self.db.execute("INSERT INTO history VALUES (?, ?, ?, ?)",
                        (now, cash, bank, self._position_value_cents()))

    # --- what the API answers -------------------------------------------------

    def status(self):
        with self.lock:
            cash, bank, _dep = self.account()
            value = self._position_value_cents()
            cost = sum(p.cost_cents for p in self.positions.values())
            wins, losses = self.db.execute(
                "SELECT COALESCE(SUM(proceeds_cents > cost_cents), 0), "
                "COALESCE(SUM(proceeds_cents < cost_cents), 0) FROM trades").fetchone()
            return {
                "balance": dollars(cash),
                "paused": self.paused,
                # Never an exchange: a stored key changes nothing here.
                "dry_run": True,
                "trading_healthy": True,
                "awaiting_strategy": self.awaiting_strategy,
                "uptime_seconds": int(time.time() - self.started),
                "account_value": dollars(cash + bank + value),
                "bank": dollars(bank),
                "open_positions": len(self.positions),
                "max_positions": self.config["max_positions"],
                "position_value": dollars(value),
                "position_cost": dollars(cost),
                "last_order_error": None,
                "last_order_success_ts": self.last_order_success_ts,
                "win_rate": (wins / (wins + losses)) if wins + losses else None,
                "mode": self.mode,
                "strategy": self.config["strategy"],
                "paper_mode": True,
                "reference_engine": True,
                "backend_label": "reference engine: simulated markets, never an exchange",
                "clock_speed": CLOCK_SPEED,
            }

    def config_view(self):
        with self.lock:
            out = json.loads(json.dumps(self.config))
        out["sport_categories"] = list(CATEGORIES)
        out["sport_category_labels"] = dict(CATEGORY_LABELS)
        out["progress_capable_categories"] = list(PROGRESS_CAPABLE)
        out["sports_available"] = list(SPORTS_AVAILABLE)
        return out

    def patch_config(self, body):
        if not isinstance(body, dict):
            raise ApiError(400, "The body must be a JSON object of settings to change.")
        with self.lock:
            cfg = dict(self.config)
            try:
                for k, v in body.items():
                    cfg[k] = check_setting(k, v)
                check_band(cfg)
            except ConfigError as e:
                # Nothing of a refused PATCH is applied.
                raise ApiError(400, str(e))
            if not body:
                return self.config_view()
            self._save_config(cfg)
            self.config = cfg
            self.strategy_applied = True
            self.next_scan = 0.0
            self.note("config", "configuration changed: %s" % ", ".join(sorted(body)))
        return self.config_view()

    def position_view(self, p, now):
        price = p.last_price
        value = int(round(p.shares * price * 100)) if price is not None else None
        m = self.market(p.market_id)
        return {
            "market_id": p.market_id, "question": p.question, "side": p.side,
            "entry_price": p.entry_cents / 100.0,
            "current_price": round(price, 4) if price is not None else None,
            "shares": p.shares, "cost": dollars(p.cost_cents),
            "market_value": dollars(value),
            "unrealized_pnl": dollars(value - p.cost_cents) if value is not None else None,
            "age_seconds": int(now - p.opened_ts),
            "price_age_seconds": int(now - p.price_ts),
            "category": p.category,
            "opened_ts": p.opened_ts,
            "event_progress": round(m.event.progress, 3) if m else None,
        }

    def positions_view(self):
        now = time.time()
        with self.lock:
            return [self.position_view(p, now)
                    for p in sorted(self.positions.values(), key=lambda p: p.opened_ts)]

    def trades_view(self, limit):
        with self.lock:
            rows = self.db.execute(
                "SELECT id, market_id, question, category, side, entry_cents, close_cents, "
                "close_reason, shares, cost_cents, proceeds_cents, opened_ts, closed_ts "
                "FROM trades ORDER BY closed_ts DESC, id DESC LIMIT ?", (limit,)).fetchall()
        return [{
            "market_id": r[1], "question": r[2], "side": r[4], "entry_price": r[5] / 100.0,
            "close_price": r[6] / 100.0 if r[6] is not None else None, "close_reason": r[7],
            "pnl": dollars(r[10] - r[9]), "closed_ts": r[12], "id": r[0], "category": r[3],
            "shares": r[8], "cost": dollars(r[9]), "proceeds": dollars(r[10]), "opened_ts": r[11],
        } for r in rows]

    def events_view(self, limit):
        with self.lock:
            rows = self.db.execute("SELECT id, ts, kind, market_id, message FROM events "
                                   "ORDER BY id DESC LIMIT ?", (limit,)).fetchall()
        return [{"id": r[0], "ts": r[1], "kind": r[2], "market_id": r[3], "message": r[4]}
                for r in rows]

    def history_view(self, hours):
        since = time.time() - hours * 3600
        with self.lock:
            rows = self.db.execute("SELECT ts, cash_cents, bank_cents, position_value_cents "
                                   "FROM history WHERE ts >= ? ORDER BY ts", (since,)).fetchall()
        return [{"ts": r[0], "balance": dollars(r[1]), "bank": dollars(r[2]),
                 "position_value": dollars(r[3]), "account_value": dollars(r[1] + r[2] + r[3])}
                for r in rows]

    def pause(self):
        with self.lock:
            if not self.paused:
                self.paused = True
                self.note("pause", "paused: no new entries; open positions are still managed")
            return {"paused": True, "awaiting_strategy": self.awaiting_strategy}

    def resume(self):
        with self.lock:
            if self.awaiting_strategy and not self.strategy_applied:
                raise ApiError(409, "Choose a strategy first: apply one in Controls or the "
                                    "strategy picker, then trading starts.")
            if self.awaiting_strategy:
                self.awaiting_strategy = False
                try:
                    write_file_atomically(self.files.pick_marker, "0")
                except OSError:
                    pass
            if self.paused:
                self.paused = False
                self.note("resume", "trading resumed on strategy %s" % self.config["strategy"])
            self.next_scan = 0.0
            self.wake.set()
            return {"paused": False, "awaiting_strategy": False}

    def scan_now(self):
        with self.lock:
            bought = self.scan(time.time())
            self.next_scan = time.time() + self.config["scan_interval_seconds"]
            return {"ok": True, "paused": self.paused, "entered": bought}

    def close_position(self, market_id):
        with self.lock:
            p = self.positions.get(market_id)
            if p is None:
                raise ApiError(404, "There is no open position in market %s." % market_id)
            why = self._sell(p, "MANUAL", time.time())
            if why:
                raise ApiError(409, "Not sold: %s; the position stays held." % why)
            return {"closed": True, "market_id": market_id}

    def close_all(self):
        with self.lock:
            closed = failed = 0
            now = time.time()
            for p in list(self.positions.values()):
                why = self._sell(p, "MANUAL", now)
                if why:
                    failed += 1
                    log.warning("harvest: %s; it stays held", why)
                else:
                    closed += 1
            return {"closed_count": closed, "failed_count": failed}

    def deposit(self, amount):
        if not self.paper:
            raise ApiError(409, "Deposits are only for the simulation bot.")
        c = amount_cents(amount)
        if c <= 0:
            raise ApiError(422, "The amount must be at least $0.01.")
        with self.lock:
            cash, _bank, _dep = self.account()
            if cash + c > int(MAX_BALANCE * 100):
                raise ApiError(422, "The simulation account holds at most %s, so this deposit would "
                                    "take it above that." % MAX_BALANCE_TEXT)
            self.db.execute("UPDATE account SET cash_cents = cash_cents + ?, "
                            "deposits_cents = deposits_cents + ? WHERE id = 1", (c, c))
            self.note("deposit", "added $%.2f of test money" % (c / 100.0))
            self._snapshot(time.time())
            cash, _bank, _dep = self.account()
        return {"balance": dollars(cash)}

    def log_tail(self, lines):
        """The LogTail, already encoded: the lines are let go once it is made."""
        return self.tails.get(lines)

    def _make_log_tail(self, lines):
        path = self.files.log
        try:
            size = os.path.getsize(path)
        except OSError:
            return Encoded({"available": False, "path": path, "lines": [], "size": 0})
        return Encoded({"available": True, "path": path, "lines": tail_lines(path, lines), "size": size})

    def close(self):
        with self.lock:
            try:
                self.save_state()
            except OSError as e:
                log.error("could not save the state file: %s", e)
            self.db.close()
            self.closed = True


# The log tail reads at most TAIL_BYTES of the log's end, however large the
# log and however long its lines: what it reads and holds stays that small
# even when the bot's output has no line feed at all. A line longer than
# LOG_LINE_CHARS is cut, and "…" stands where it was cut. Its lines take at
# most TAIL_ANSWER_BYTES in the answer's JSON, where a control character or
# a byte that is no UTF-8 takes six: the oldest lines beyond are left out.
TAIL_BYTES = 1024 * 1024
TAIL_BLOCK = 64 * 1024
LOG_LINE_CHARS = 4000
TAIL_ANSWER_BYTES = 2 * 1024 * 1024
# Log tails made at once, and made tails that wait for their turn (one for
# each number of lines asked for). Every request that asks for a tail that
# waits is answered by that one, made after it came in: clients that ask
# in a loop share the next tail with whoever else asks, and take no place
# from them. The requests that wait for a tail hold a worker each, at most
# LOG_TAIL_REQUESTS of them; one more, or a tail of another number of lines
# beyond those waiting, is refused at once, so the page's polls of /status
# always find a worker.
LOG_TAILS_AT_ONCE = 2
LOG_TAILS_WAITING = 6
LOG_TAIL_REQUESTS = AUTHORIZED_WORKERS // 2
CUT = "\u2026"


class TailBuilds:
    """The log tails asked for, made by `make` (given the number of lines),
    LOG_TAILS_AT_ONCE at a time, and shared by every request that comes in
    before its tail is begun."""

    class Tail:
        def __init__(self):
            self.made = threading.Event()
            self.answer = None
            self.error = None

    def __init__(self, make):
        self.make = make
        self.turns = threading.BoundedSemaphore(LOG_TAILS_AT_ONCE)
        self.lock = threading.Lock()
        self.waiting = {}   # lines -> the Tail not begun yet
        self.requests = 0   # requests that wait for a tail or make one

    def get(self, lines):
        with self.lock:
            tail = self.waiting.get(lines)
            maker = tail is None
            if self.requests >= LOG_TAIL_REQUESTS or (maker and len(self.waiting) >= LOG_TAILS_WAITING):
                raise ApiError(503, "Too many log tails are asked for at once; ask again in a moment.")
            if maker:
                tail = self.waiting[lines] = TailBuilds.Tail()
            self.requests += 1
        try:
            if maker:
                with self.turns:
                    # Begun: a request from here on asks for a newer tail.
                    with self.lock:
                        del self.waiting[lines]
                    try:
                        tail.answer = self.make(lines)
                    except Exception as e:
                        tail.error = e
                    finally:
                        tail.made.set()
            else:
                tail.made.wait()
            if tail.error is not None:
                raise tail.error
            return tail.answer
        finally:
            with self.lock:
                self.requests -= 1


def cut_line(raw, start_missing=False):
    """One line of the log as the tail answers it: decoded, without its
    carriage return, at most LOG_LINE_CHARS characters and "…" more. A line
    whose start lies before what was read keeps its end; any other its start."""
    line = raw.decode("utf-8", errors="replace").rstrip("\r")
    if start_missing:
        return CUT + line[-LOG_LINE_CHARS:]
    return line if len(line) <= LOG_LINE_CHARS else line[:LOG_LINE_CHARS] + CUT


def tail_lines(path, count):
    """The last `count` lines of the file at `path`, oldest first, read
    backwards from its end in blocks until they are in or TAIL_BYTES are
    read. When fewer whole lines are in, the piece before the first of them
    is the end of a line cut at its start, and is answered as such."""
    blocks, feeds, have = [], 0, 0
    try:
        with open(path, "rb") as f:
            pos = f.seek(0, os.SEEK_END)
            while pos > 0 and feeds <= count and have < TAIL_BYTES:
                step = min(TAIL_BLOCK, pos, TAIL_BYTES - have)
                pos -= step
                f.seek(pos)
                block = f.read(step)
                blocks.append(block)
                have += len(block)
                feeds += block.count(b"\n")
    except OSError:
        return []
    pieces = b"".join(reversed(blocks)).split(b"\n")
    if pieces[-1] == b"":
        pieces.pop()  # the file ends with a line feed
    # The first piece is a whole line only when the file's start was read;
    # it is left out when enough whole lines follow it.
    first_cut = pos > 0 and bool(pieces)
    if first_cut and len(pieces) > count:
        pieces.pop(0)
        first_cut = False
    kept = pieces[-count:] if count > 0 else []
    lines = [cut_line(raw, first_cut and i == 0) for i, raw in enumerate(kept)]
    room = TAIL_ANSWER_BYTES
    for i in range(len(lines) - 1, -1, -1):
        room -= len(json.dumps(lines[i])) + 2  # with the ", " between
        if room < 0:
            return lines[i + 1:]
    return lines


# ---------------------------------------------------------------------------
# HTTP control API


def origin_allowed(origin, extra):
    if not origin or origin == "null":
        return False
    if origin in extra:
        return True
    u = urllib.parse.urlsplit(origin)
    if u.scheme in SHELL_ORIGIN_SCHEMES:
        return True
    if u.scheme not in LOOPBACK_ORIGIN_SCHEMES or u.path or u.query or u.fragment:
        return False
    host = (u.hostname or "").lower()
    return (host in LOOPBACK_HOST_NAMES or host.endswith(".localhost")
            or re.fullmatch(r"127\.\d{1,3}\.\d{1,3}\.\d{1,3}", host) is not None)


# Numbers in a query are read in their plain ASCII forms only: no blanks, no
# "_" between digits, no other scripts' digits, no "inf" or "nan".
WHOLE_NUMBER = re.compile(r"-?[0-9]{1,18}", re.ASCII)
DECIMAL_NUMBER = re.compile(r"-?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]{1,3})?", re.ASCII)


def int_param(query, name, default, lo, hi):
    values = query.get(name)
    if not values:
        return default
    if not WHOLE_NUMBER.fullmatch(values[-1]):
        raise ApiError(400, "%s must be a whole number from %d to %d." % (name, lo, hi))
    v = int(values[-1])
    if not lo <= v <= hi:
        raise ApiError(400, "%s must be a whole number from %d to %d." % (name, lo, hi))
    return v


def number_param(query, name, default, lo, hi):
    values = query.get(name)
    if not values:
        if default is None:
            raise ApiError(400, "%s is required." % name)
        return default
    v = float(values[-1]) if DECIMAL_NUMBER.fullmatch(values[-1]) else float("nan")
    if not math.isfinite(v) or not lo < v <= hi:
        raise ApiError(400, "%s must be a number above %g and at most %g." % (name, lo, hi))
    return v


ROUTES = []


def route(method, pattern):
    rx = re.compile("^" + pattern + "$")

    def add(fn):
        ROUTES.append((method, rx, fn))
        return fn
    return add


@route("GET", "/status")
def _status(engine, q, body, m):
    return engine.status()


@route("GET", "/config")
def _config(engine, q, body, m):
    return engine.config_view()


@route("PATCH", "/config")
def _patch(engine, q, body, m):
    return engine.patch_config(body)


@route("GET", "/positions")
def _positions(engine, q, body, m):
    return engine.positions_view()


@route("GET", "/trades")
def _trades(engine, q, body, m):
    return engine.trades_view(int_param(q, "limit", 500, 1, 100000))


@route("GET", "/events")
def _events(engine, q, body, m):
    return engine.events_view(int_param(q, "limit", 30, 1, 10000))


@route("GET", "/history")
def _history(engine, q, body, m):
    return engine.history_view(number_param(q, "hours", 168, 0, 24 * 366))


@route("GET", "/logs")
def _logs(engine, q, body, m):
    return engine.log_tail(int_param(q, "lines", 400, 1, 10000))


@route("POST", "/pause")
def _pause(engine, q, body, m):
    return engine.pause()


@route("POST", "/resume")
def _resume(engine, q, body, m):
    return engine.resume()


@route("POST", "/scan-now")
def _scan(engine, q, body, m):
    return engine.scan_now()


@route("POST", "/positions/close-all")
def _close_all(engine, q, body, m):
    return engine.close_all()


@route("POST", "/positions/([^/]+)/close")
def _close(engine, q, body, m):
    return engine.close_position(urllib.parse.unquote(m.group(1)))


@route("POST", "/paper/deposit")
def _deposit(engine, q, body, m):
    return engine.deposit(number_param(q, "amount", None, 0, 1e9))


@route("GET", "/credentials")
def _cred_get(engine, q, body, m):
    return engine.credential_status()


@route("POST", "/credentials")
def _cred_post(engine, q, body, m):
    return engine.store_credentials(body)


@route("DELETE", "/credentials")
def _cred_delete(engine, q, body, m):
    return engine.delete_credentials()


ALLOWED_METHODS = "GET, POST, PATCH, DELETE, OPTIONS"


def _json_number(text, convert):
    value = convert(text)
    if not math.isfinite(value):
        raise ApiError(400, "The request body holds a number this engine cannot use.")
    return value


def _json_int(text):
    try:
        value = int(text)
        float(value)
    except (ValueError, OverflowError):  # beyond what a 64-bit float holds
        raise ApiError(400, "The request body holds a number this engine cannot use.")
    return value


def _json_constant(name):
    raise ApiError(400, "The request body is not valid JSON.")  # NaN and Infinity are not JSON


def _json_object(pairs):
    # A key given twice would leave one of its values silently unused, and
    # the shell's own reader refuses such objects too.
    obj = {}
    for key, value in pairs:
        if key in obj:
            if len(key) <= 64:
                raise ApiError(400, "The request body gives %s more than once." % json.dumps(key))
            raise ApiError(400, "The request body gives one key more than once.")
        obj[key] = value
    return obj


def parse_body(raw):
    """The request body as JSON, or ApiError 400 with one sentence."""
    try:
        return json.loads(raw.decode("utf-8"), parse_int=_json_int, parse_constant=_json_constant,
                          parse_float=lambda text: _json_number(text, float),
                          object_pairs_hook=_json_object)
    except RecursionError:
        raise ApiError(400, "The request body is nested too deeply.")
    except (UnicodeDecodeError, ValueError):
        raise ApiError(400, "The request body is not valid JSON.")


def token_matches(given, token):
    """True when an Authorization header's value carries `token` as its bearer token."""
    if not given or not given.startswith("Bearer "):
        return False
    return hmac.compare_digest(given[7:].strip().encode("utf-8", "replace"), token)


class PrefixedReader(io.RawIOBase):
    """A connection's bytes: first those the front already read, then the socket's."""

    def __init__(self, sock, prefix):
        super().__init__()
        self.sock = sock
        self.prefix = prefix

    def readable(self):
        return True

    def readinto(self, buffer):
        if self.prefix:
            n = min(len(buffer), len(self.prefix))
            buffer[:n] = self.prefix[:n]
            self.prefix = self.prefix[n:]
            return n
        return self.sock.recv_into(buffer)


class ApiHandler(http.server.BaseHTTPRequestHandler):
    """One request of a connection, from the bytes the front read. Its
    connection stays open for a next request only while its requests carry
    the token; the front then waits for that one."""

    protocol_version = "HTTP/1.1"
    server_version = "sarnith-reference/1"
    timeout = READ_SECONDS

    engine = None
    token = b""
    options = None

    def __init__(self, request, client_address, server, prefix=b"", at_once=False, whole=False):
        # `at_once`: answered on the front's own thread from the headers in
        # `prefix` alone, without waiting on the socket for anything.
        # `whole`: `prefix` holds the whole request (and maybe the start of
        # the next one); nothing is read from the socket.
        # The answer to a whole request is written into `answer`, for the
        # worker to send; nothing waits on the socket.
        self.prefix = prefix
        self.whole = whole
        self.rest = b""  # read beyond this request: the start of the next one
        self.answer = b""
        if at_once or whole:
            self.timeout = 0
        super().__init__(request, client_address, server)

    def setup(self):
        super().setup()
        self.rfile.close()  # the socket stays open: only the file made over it closes
        if self.whole:
            self.rfile = io.BytesIO(self.prefix)
            self.wfile = io.BytesIO()
        else:
            self.rfile = io.BufferedReader(PrefixedReader(self.connection, self.prefix))

    def finish(self):
        if self.whole:
            self.answer = self.wfile.getvalue()
        super().finish()

    def handle(self):
        # One request; a next one on a kept connection is the front's to wait for.
        self.close_connection = True
        self.handle_one_request()
        if self.whole and not self.close_connection:
            self.rest = self.rfile.read()

    def log_message(self, fmt, *args):
        pass  # the page polls every few seconds; actions are logged by the engine

    def do_GET(self):
        self.handle_api("GET")

    def do_POST(self):
        self.handle_api("POST")

    def do_PATCH(self):
        self.handle_api("PATCH")

    def do_DELETE(self):
        self.handle_api("DELETE")

    def do_PUT(self):
        self.handle_api("PUT")

    def do_OPTIONS(self):
        if not self.authorized():
            self.close_connection = True
        origin = self.headers.get("Origin")
        if not origin_allowed(origin, self.options.allow_origin):
            self.send_json(403, {"detail": "Origin %s may not call this engine." % (origin or "(none)")})
            return
        self.send_response(204)
        self.cors_headers(origin)
        self.send_header("Access-Control-Allow-Methods", ALLOWED_METHODS)
        self.send_header("Access-Control-Allow-Headers", "Authorization, Content-Type")
        self.send_header("Access-Control-Max-Age", "600")
        if self.headers.get("Access-Control-Request-Private-Network") == "true":
            self.send_header("Access-Control-Allow-Private-Network", "true")
        self.send_header("Content-Length", "0")
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()

    def send_error(self, code, message=None, explain=None):
        # Failures found by the HTTP layer itself (a broken request line, an
        # unknown method) answer in the API's JSON form too.
        if not hasattr(self, "headers"):
            self.headers = http.client.HTTPMessage()
        self.close_connection = True
        try:
            self.send_json(code, {"detail": message or http.HTTPStatus(code).phrase})
        except OSError:
            pass

    def cors_headers(self, origin):
        if origin_allowed(origin, self.options.allow_origin):
            self.send_header("Access-Control-Allow-Origin", origin)
            self.send_header("Vary", "Origin")

    def send_json(self, status, obj, extra=()):
        data = obj.data if isinstance(obj, Encoded) else json.dumps(obj, allow_nan=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for k, v in extra:
            self.send_header(k, v)
        self.cors_headers(self.headers.get("Origin"))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def read_body(self):
        if self.headers.get("Transfer-Encoding"):
            self.close_connection = True
            raise ApiError(411, "Send the body with a Content-Length.")
        length = self.headers.get("Content-Length")
        if not length:
            return b""
        if not WHOLE_NUMBER.fullmatch(length.strip()):
            self.close_connection = True
            raise ApiError(400, "Content-Length is not a number.")
        n = int(length)
        if n < 0 or n > MAX_BODY_BYTES:
            self.close_connection = True
            raise ApiError(413, "The body is larger than %d bytes." % MAX_BODY_BYTES)
        try:
            raw = self.rfile.read(n)
        except (socket.timeout, OSError):
            raw = b""
        if len(raw) < n:
            self.close_connection = True
            raise ApiError(408, "The request body did not arrive in time.")
        return raw

    def authorized(self):
        return token_matches(self.headers.get("Authorization", ""), self.token)

    def handle_api(self, method):
        try:
            # Without the token nothing more is read: a body that never comes
            # must not hold the connection.
            if not self.authorized():
                self.close_connection = True
                self.send_json(401, {"detail": "Missing or wrong access token."},
                               [("WWW-Authenticate", "Bearer")])
                return
            raw = self.read_body()
            url = urllib.parse.urlsplit(self.path)
            path = url.path
            base = self.options.base_path
            if base and (path == base or path.startswith(base + "/")):
                path = path[len(base):] or "/"
            found, allowed = None, []
            for route_method, rx, fn in ROUTES:
                match = rx.match(path)
                if match:
                    allowed.append(route_method)
                    if route_method == method:
                        found = (fn, match)
                        break
            if found is None:
                if allowed:
                    raise ApiError(405, "%s is not allowed on %s." % (method, path),
                                   ", ".join(["OPTIONS"] + sorted(set(allowed))))
                raise ApiError(404, "No such endpoint: %s" % path)
            body = None
            if raw.strip():
                body = parse_body(raw)
            elif method in ("PATCH",) or (method == "POST" and path == "/credentials"):
                raise ApiError(400, "The request needs a JSON body.")
            query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
            fn, match = found
            self.send_json(200, fn(self.engine, query, body, match))
        except ApiError as e:
            extra = [("Allow", e.allow)] if e.allow else []
            self.send_json(e.status, {"detail": e.detail}, extra)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        except Exception:  # one broken request must not end the engine
            log.exception("request %s %s failed", method, self.path)
            try:
                # The details stay in the log: they are no sentence for a user.
                self.send_json(500, {"detail": "The engine could not handle this request; "
                                               "its log has the details."})
            except OSError:
                self.close_connection = True


class Pending:
    """A connection whose request is still arriving, that waits in line for a
    worker once it is whole, or that is kept open for a next request."""

    def __init__(self, sock, address, deadline, head=b"", idle=False):
        self.sock = sock
        self.address = address
        self.deadline = deadline
        self.head = head       # the request's bytes read so far
        self.head_end = None   # where its headers end, once they are in
        self.whole_at = None   # the length of the whole request, once known
        self.idle = idle       # kept open, no byte of a next request yet
        self.in_line = False   # whole, waiting for a worker
        self.authorized = False
        self.closed = False
        self.unsent = None     # the rest of an answer the front sends
        self.held = 0          # the bytes of that answer held for it
        self.keep = False      # once it is out: wait for a next request


def head_end(data, start):
    """Where the blank line that ends a request's headers ends, or None;
    `start` is how much of `data` was searched before."""
    m = HEAD_END.search(data, max(0, start - 3))
    return m.end() if m else None


def parsed_headers(head):
    """The headers in `head` as the handler then reads them, or None when the
    HTTP layer refuses them (too many, too long)."""
    try:
        _request_line, _, rest = head.partition(b"\n")
        return http.client.parse_headers(io.BytesIO(rest))
    except Exception:
        return None


def head_authorized(head, token):
    """True when the headers in `head` carry the token, as read by the parser
    the handler then reads the same request with."""
    headers = parsed_headers(head)
    return headers is not None and token_matches(headers.get("Authorization", ""), token)


def body_length(head):
    """The length of the body the headers in `head` announce, 0 when they
    announce none; None when the handler refuses the body unread (a chunked
    one, a length that is no number or above MAX_BODY_BYTES)."""
    headers = parsed_headers(head)
    if headers is None or headers.get("Transfer-Encoding"):
        return None
    length = headers.get("Content-Length")
    if not length:
        return 0
    if not WHOLE_NUMBER.fullmatch(length.strip()) or int(length) > MAX_BODY_BYTES:
        return None
    return int(length)


def raise_open_file_limit():
    """Lifts the soft limit of open files towards the hard one, so that
    connections have room beside the account's files."""
    if resource is None:
        return
    try:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = OPEN_FILES_WANTED if hard == resource.RLIM_INFINITY else min(hard, OPEN_FILES_WANTED)
        if soft != resource.RLIM_INFINITY and soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    except (ValueError, OSError):
        pass


def pending_connection_limit():
    """How many connections may wait for their headers at once: what the open
    files allow once the account's files and every worker have theirs."""
    soft = 1024
    if resource is not None:
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        if soft == resource.RLIM_INFINITY:
            soft = OPEN_FILES_WANTED
    room = min(soft, OPEN_FILES_WANTED) - FILES_KEPT_FREE - AUTHORIZED_WORKERS - REFUSAL_WORKERS
    return max(MIN_PENDING, room)


class ApiServer:
    """The control API's listening socket and the front that guards it.

    One thread (`serve_forever`) accepts every connection and reads its request
    line and headers without blocking, up to HEAD_LIMIT bytes and within
    REQUEST_SECONDS of the accept. Headers without the token are answered there
    and then (a refusal, a preflight), the connection closed. For headers with
    it the front reads the body too, within the same REQUEST_SECONDS, and only
    the whole request goes to one of AUTHORIZED_WORKERS threads, which makes
    the whole answer, sends what the socket takes at once and hands the rest
    to the front, which sends it as the peer reads, within ANSWER_SECONDS;
    a connection whose requests carry the token then waits with the front up
    to KEEP_SECONDS for the next one. Headers too long to be whole go to one
    of REFUSAL_WORKERS. A request whose kind of worker is all busy waits in
    line. A connection that sends nothing, its headers or its body slowly,
    reads its answer slowly, or sends nothing more after an answer costs no
    thread, so no peer can hold the workers; when more wait than the open
    files allow the oldest is dropped, and when the answers waiting for slow
    readers hold more than SENDING_BYTES the oldest of them: a request with
    the token always gets in, and the account's files can still be opened."""

    def __init__(self, address, handler):
        host = address[0]
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.socket = socket.socket(family, socket.SOCK_STREAM)
        try:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.socket.bind(address)
            # The page and a phone open several connections at once; a burst
            # waits in the system's queue instead of being dropped and retried.
            self.socket.listen(1024)
            self.socket.setblocking(False)
        except OSError:
            self.socket.close()
            raise
        self.server_address = self.socket.getsockname()[:2]
        self.handler = handler
        self.pending_limit = pending_connection_limit()
        # socket -> Pending, each oldest first and so with its deadlines in
        # order: requests arriving or waiting in line, and kept connections
        # that wait for a next request.
        self.pending = collections.OrderedDict()
        self.idle = collections.OrderedDict()
        # socket -> Pending, oldest first: answers the front sends on.
        self.sending = collections.OrderedDict()
        self.sending_bytes = 0
        # (socket, address, bytes read on, the answer's unsent rest or None,
        # whether it is kept) from the workers.
        self.returned = collections.deque()
        self.waiting = {True: collections.deque(), False: collections.deque()}
        self.limits = {True: AUTHORIZED_WORKERS, False: REFUSAL_WORKERS}
        self.busy = {True: 0, False: 0}
        self.lock = threading.Lock()  # guards `busy`; `returned` is thread-safe; the rest is the front's
        self.wake_reader, self.wake_writer = socket.socketpair()
        self.wake_reader.setblocking(False)
        self.wake_writer.setblocking(False)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.socket, selectors.EVENT_READ, "accept")
        self.selector.register(self.wake_reader, selectors.EVENT_READ, "wake")
        self.stop_requested = threading.Event()
        self.stopped = threading.Event()

    # --- the front -------------------------------------------------------------

    def serve_forever(self, poll_interval=0.2):
        try:
            while not self.stop_requested.is_set():
                timeout = poll_interval
                for waiting in (self.pending, self.idle, self.sending):
                    if waiting:
                        oldest = next(iter(waiting.values()))
                        timeout = max(0.0, min(timeout, oldest.deadline - time.monotonic()))
                try:
                    for key, _events in self.selector.select(timeout):
                        if key.data == "accept":
                            self._accept()
                        elif key.data == "wake":
                            self._drain_wake()
                        elif key.data.closed:  # dropped earlier in this round
                            pass
                        elif key.data.unsent is not None:
                            self._send_on(key.data)
                        else:
                            self._read_request(key.data)
                    self._take_back()
                    self._expire()
                    self._dispatch()
                except Exception:  # the front must outlive any one connection
                    log.exception("the control API's front failed a step")
        finally:
            self.stopped.set()

    def _accept(self):
        for _ in range(64):  # then the connections already open get their turn
            try:
                sock, address = self.socket.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as e:
                if e.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                    if not self._drop_oldest():
                        time.sleep(0.01)  # the workers hold every file: let one finish
                        return
                continue
            sock.setblocking(False)
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SEND_BUFFER_BYTES)
            except OSError:
                pass  # the system's own size then
            self._make_room()
            conn = Pending(sock, address, time.monotonic() + REQUEST_SECONDS)
            self.pending[sock] = conn
            self.selector.register(sock, selectors.EVENT_READ, conn)

    def _make_room(self):
        while len(self.pending) + len(self.idle) + len(self.sending) >= self.pending_limit and self._drop_oldest():
            pass

    def _read_request(self, conn):
        if conn.whole_at is not None:
            want = conn.whole_at - len(conn.head)
        else:
            want = HEAD_LIMIT + 1 - len(conn.head)
        try:
            chunk = conn.sock.recv(max(1, want))
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            chunk = b""
        if not chunk:
            self._drop(conn)
            return
        if conn.idle:
            # The first byte of a next request: it has its own REQUEST_SECONDS.
            del self.idle[conn.sock]
            conn.idle = False
            conn.deadline = time.monotonic() + REQUEST_SECONDS
            self.pending[conn.sock] = conn
        searched = len(conn.head)
        conn.head += chunk
        self._advance(conn, searched)

    def _advance(self, conn, searched=0):
        """Moves `conn` on once its headers, then its body, are in."""
        if conn.head_end is None:
            end = head_end(conn.head, searched)
            if end is None and len(conn.head) <= HEAD_LIMIT:
                return
            if end is None:
                # Too long to be whole: a worker reads on from here, and the
                # HTTP layer refuses it in its own words.
                self._line_up(conn, authorized=False)
                return
            if not head_authorized(conn.head[:end], self.handler.token):
                self.selector.unregister(conn.sock)
                del self.pending[conn.sock]
                self._answer_at_once(conn)
                return
            conn.head_end = end
            length = body_length(conn.head[:end])
            # A body the handler refuses unread is not waited for.
            conn.whole_at = end + (length or 0)
        if len(conn.head) >= conn.whole_at:
            self._line_up(conn, authorized=True)

    def _line_up(self, conn, authorized):
        self.selector.unregister(conn.sock)
        conn.in_line = True
        conn.authorized = authorized
        self.waiting[authorized].append(conn)

    def _take_back(self):
        """Answers the workers could not send whole are sent on from here, and
        kept connections wait here for a next request."""
        while self.returned:
            sock, address, rest, unsent, keep = self.returned.popleft()
            self._make_room()
            if unsent is not None:
                self._send_later(sock, address, rest, unsent, keep)
                continue
            self._keep(sock, address, rest)

    def _keep(self, sock, address, rest):
        """A served connection with the token waits for its next request."""
        if rest:
            conn = Pending(sock, address, time.monotonic() + REQUEST_SECONDS, head=rest)
            self.pending[sock] = conn
        else:
            conn = Pending(sock, address, time.monotonic() + KEEP_SECONDS, idle=True)
            self.idle[sock] = conn
        try:
            self.selector.register(sock, selectors.EVENT_READ, conn)
        except (ValueError, OSError):
            self._drop(conn)
            return
        if rest:
            self._advance(conn)

    def _send_later(self, sock, address, rest, unsent, keep):
        conn = Pending(sock, address, time.monotonic() + ANSWER_SECONDS, head=rest)
        conn.unsent = unsent
        conn.held = len(unsent.obj)  # the whole answer stays in memory until it is out
        conn.keep = keep
        self.sending[sock] = conn
        self.sending_bytes += conn.held
        try:
            self.selector.register(sock, selectors.EVENT_WRITE, conn)
        except (ValueError, OSError):
            self._drop(conn)
            return
        # What slow readers leave unread is held here; past the bound the
        # oldest of them is let go, so they cannot grow the engine.
        while self.sending_bytes > SENDING_BYTES and len(self.sending) > 1:
            self._drop(next(iter(self.sending.values())))

    def _send_on(self, conn):
        try:
            n = conn.sock.send(conn.unsent)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            self._drop(conn)
            return
        conn.unsent = conn.unsent[n:]
        if conn.unsent:
            return
        self.selector.unregister(conn.sock)
        del self.sending[conn.sock]
        self.sending_bytes -= conn.held
        conn.closed = True  # this record is done; a kept connection gets a new one
        if conn.keep:
            self._keep(conn.sock, conn.address, conn.head)
        else:
            close_connection(conn.sock)

    def _answer_at_once(self, conn):
        # Nothing is read beyond the headers and a fresh socket takes the
        # short answer whole, so this never waits.
        try:
            self.handler(conn.sock, conn.address, self, prefix=conn.head, at_once=True)
        except OSError:
            pass
        except Exception:
            log.exception("a request to the control API failed")
        finally:
            close_connection(conn.sock)

    def _expire(self):
        now = time.monotonic()
        for waiting in (self.pending, self.idle, self.sending):
            while waiting:
                oldest = next(iter(waiting.values()))
                if oldest.deadline > now:
                    break
                if oldest.head_end is not None and not oldest.in_line:
                    # Headers with the token, the body late: told so, without waiting.
                    self.selector.unregister(oldest.sock)
                    del self.pending[oldest.sock]
                    oldest.closed = True
                    self._answer_at_once(oldest)
                else:
                    self._drop(oldest)

    def _drop_oldest(self):
        # A connection kept idle goes before one whose request is arriving,
        # and that before an answer being sent.
        for waiting in (self.idle, self.pending, self.sending):
            if waiting:
                self._drop(next(iter(waiting.values())))
                return True
        return False

    def _drop(self, conn):
        if conn.closed:
            return
        if conn.unsent is not None:
            del self.sending[conn.sock]
            self.sending_bytes -= conn.held
            conn.unsent = None
            # The answer is given up: what the system still holds of it goes
            # too, instead of trickling out after the close.
            try:
                conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        else:
            (self.idle if conn.idle else self.pending).pop(conn.sock, None)
        conn.closed = True  # one still in line is skipped there
        conn.head = b""
        try:
            self.selector.unregister(conn.sock)
        except (KeyError, ValueError):
            pass  # it had left the selector for the line
        conn.sock.close()

    def _dispatch(self):
        for authorized in (True, False):
            line = self.waiting[authorized]
            while line:
                if line[0].closed:
                    line.popleft()
                    continue
                with self.lock:
                    if self.busy[authorized] >= self.limits[authorized]:
                        break
                    self.busy[authorized] += 1
                conn = line.popleft()
                del self.pending[conn.sock]
                try:
                    threading.Thread(target=self._work, args=(conn,), name="http-request",
                                     daemon=True).start()
                except RuntimeError:  # no thread to be had: this one is let go
                    with self.lock:
                        self.busy[authorized] -= 1
                    conn.sock.close()

    def _drain_wake(self):
        try:
            while self.wake_reader.recv(4096):
                pass
        except (BlockingIOError, InterruptedError):
            pass

    # --- workers -------------------------------------------------------------------

    def _work(self, conn):
        handed = None
        try:
            if conn.authorized:
                served = self.handler(conn.sock, conn.address, self, prefix=conn.head, whole=True)
                keep = not served.close_connection
                unsent = send_what_fits(conn.sock, served.answer)
                if unsent or keep:
                    handed = (conn.sock, conn.address, served.rest, unsent or None, keep)
            else:
                conn.sock.setblocking(True)
                self.handler(conn.sock, conn.address, self, prefix=conn.head)
        except OSError:
            pass  # the peer went away or stopped answering
        except Exception:
            log.exception("a connection of the control API failed")
        finally:
            if handed is None:
                close_connection(conn.sock)
            else:
                self.returned.append(handed)
            with self.lock:
                self.busy[conn.authorized] -= 1
            try:
                self.wake_writer.send(b"x")
            except OSError:
                pass  # the front is being woken already, or has stopped

    # --- life ------------------------------------------------------------------------

    def shutdown(self):
        self.stop_requested.set()
        self.stopped.wait()

    def server_close(self):
        for conn in list(self.pending.values()) + list(self.idle.values()) + list(self.sending.values()):
            self._drop(conn)
        while self.returned:
            self.returned.popleft()[0].close()
        self.selector.close()
        self.socket.close()
        self.wake_reader.close()
        self.wake_writer.close()


def send_what_fits(sock, data):
    """Sends of `data` what the non-blocking `sock` takes now; answers the
    rest (empty when all went). Fails as the socket does."""
    view = memoryview(data)
    while view:
        try:
            view = view[sock.send(view):]
        except (BlockingIOError, InterruptedError):
            break
    return view


def close_connection(sock):
    """Ends a served connection: the answer goes out first, then what the peer
    sent that was never read is taken off the socket, so the close does not
    reset the answer away."""
    try:
        sock.shutdown(socket.SHUT_WR)
        sock.setblocking(False)
        for _ in range(16):
            if not sock.recv(65536):
                break
    except OSError:
        pass
    sock.close()


# ---------------------------------------------------------------------------
# Process life


def supervisor_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    try:
        # A parent that died but was not reaped yet is gone for our purposes.
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state not in ("Z", "X")
    except (OSError, IndexError):
        return True


def remove_own_runtime_file(path):
    # Only our own: a newer engine of this mode may already have written its port.
    try:
        with open(path, encoding="utf-8") as f:
            if json.load(f).get("pid") != os.getpid():
                return
        os.unlink(path)
    except (OSError, ValueError, AttributeError):
        pass


def setup_logging(mode):
    try:
        sys.stdout.reconfigure(encoding="utf-8", errors="replace")
    except (AttributeError, ValueError):
        pass
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(logging.Formatter(
        "%(asctime)s %(levelname)s [" + mode + "] %(message)s", "%Y-%m-%d %H:%M:%S"))
    root = logging.getLogger()
    root.handlers[:] = [handler]
    root.setLevel(logging.INFO)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    set_process_name()
    files = Files(args)
    mode = "paper" if args.dry_run else "live"
    setup_logging(mode)
    # A handler runs on the main thread between any two of its steps, even
    # inside the locked section of an Event or of the log, and the shell sends
    # several polite kills in a row: a handler that took such a lock could wait
    # for itself forever. So it only notes the signal; the main thread acts on
    # it once start-up is done. It is in place before the runtime file names
    # the port: whoever learns the port from that file may stop us at once,
    # and a stop must still remove the file and close the state.
    signalled = []

    def on_signal(signum, _frame):
        signalled.append(signum)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    os.makedirs(files.data_dir, exist_ok=True)
    log.info("reference engine starting: %s bot, simulated markets only, never an exchange",
             "simulation" if args.dry_run else "live")
    if args.unknown:
        log.warning("ignoring unknown options: %s", " ".join(args.unknown))

    try:
        token = load_or_create_token(files)
    except TokenFileError as e:
        log.error("%s", e)
        return 1
    engine = Engine(args, files)
    stopping = threading.Event()

    ApiHandler.engine = engine
    ApiHandler.token = token.encode("utf-8")
    ApiHandler.options = args
    raise_open_file_limit()
    try:
        server = ApiServer((args.host, args.api_port), ApiHandler)
    except OSError as e:
        engine.close()
        raise SystemExit("cannot listen on %s port %d: %s" % (args.host, args.api_port, e.strerror))
    port = server.server_address[1]
    # A short poll lets a stop end the server loop at once: an engine whose
    # shell was killed must be gone well within two seconds.
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, name="http",
                     daemon=True).start()
    write_file_atomically(files.runtime, json.dumps({"port": port, "pid": os.getpid()}))
    log.info("control API on http://%s:%d", args.host, port)
    if engine.awaiting_strategy:
        log.info("paused until a strategy is chosen")

    def trade_loop():
        while not stopping.is_set():
            try:
                engine.tick()
            except Exception:
                log.exception("market loop step failed")
            engine.wake.wait(TICK_SECONDS)
    threading.Thread(target=trade_loop, name="market", daemon=True).start()

    def watch_supervisor():
        while not stopping.wait(0.25):
            if not supervisor_alive(args.supervisor_pid):
                log.info("supervisor process %d is gone: shutting down", args.supervisor_pid)
                stopping.set()
    if args.supervisor_pid > 0:
        threading.Thread(target=watch_supervisor, name="supervisor", daemon=True).start()

    while not signalled and not stopping.is_set():
        time.sleep(0.1)
    if signalled:
        log.info("signal %d: shutting down", signalled[0])
        stopping.set()
    server.shutdown()
    server.server_close()
    engine.close()
    remove_own_runtime_file(files.runtime)
    log.info("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
