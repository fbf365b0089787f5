// The page's one store: connection settings, the viewed bot, its client, the
// bot's last answers, the connection and banner state, the poll loop, the
// actions that change the bot, a start or stop of a bot under way, the
// exchange credentials' status, the saved presets, the dismissed update, the
// equity window and the server session.
//
// `store` is made when this module is first imported and lives for the page.
// It is the only writer of local storage (the `vq.` keys) and the only source
// of the error banner's message. Every screen renders from it; its one
// subscriber repaints. One thread: polls may overlap, and a poll whose bot is
// no longer the viewed one changes nothing when its answers arrive.

import { Api } from './api.js';
import { inShell, endpoints, engineEntry, portOf } from './shell.js';
import { keepSame, tradeKey, positionKey } from './records.js';
import { errorText, num } from './util.js';
import { ServerSession } from './server_session.js';

/**
 * @typedef {object} Settings
 * @property {string} host @property {number} livePort @property {number} simPort
 * @property {string} token @property {number} refreshSeconds
 * @property {?{url: string, token: string}} remote
 */
/** @typedef {{id: string, name: string, fields: object}} SavedPreset */
/** @typedef {{t: number, v: number, live: boolean}} EquityPoint */
/** @typedef {import('./api.js').CredentialStatus} CredentialStatus */
/**
 * @typedef {object} TradeStats
 * @property {number} count @property {number} wins @property {number} losses
 * @property {number} realized @property {number} winRate @property {number} perTrade
 */

/** @type {Settings} */
export const DEFAULT_SETTINGS = Object.freeze({
  host: '127.0.0.1',
  livePort: 8787,
  simPort: 8788,
  token: '',
  refreshSeconds: 5,
  remote: null,
});

// prettier-ignore
export const PRESET_FIELDS = [
  'strategy', 'agnostic_min_entry_price', 'agnostic_max_entry_price', 'agnostic_live_only',
  'agnostic_hold_minutes', 'agnostic_hold_floor', 'agnostic_min_event_progress', 'agnostic_categories',
  'agnostic_progress_overrides', 'agnostic_min_entry_overrides', 'agnostic_max_entry_overrides',
  'agnostic_hold_overrides', 'simple_min_entry_price', 'simple_max_entry_price', 'simple_min_time_elapsed',
  'simple_target_profit', 'tp_pct', 'sl_pct', 'sl_pct_overrides', 'position_pct_max',
  'max_entries_per_market', 'max_positions', 'liquidity_gate_enabled', 'liquidity_min_depth_ratio',
];

export const EQUITY_RANGES = ['all', '1d', '3d', '1w', 'reset'];
const RANGE_SECONDS = { '1d': 86400, '3d': 259200, '1w': 604800 };

const KEYS = {
  settings: 'vq.settings',
  mode: 'vq.tradingMode',
  presets: 'vq.savedPresets',
  lastPreset: 'vq.lastAppliedPresetID',
  range: 'vq.equityRange',
  resetDate: 'vq.equityResetDate',
};
// The one key of the page outside the `vq.` prefix: the version the user
// said "Later" to in the update banner, as plain text.
export const DISMISSED_UPDATE_KEY = 'velmarin.update.dismissed';

function load(key, fallback, valid = () => true) {
  try {
    const raw = globalThis.localStorage.getItem(key);
    if (raw == null) return fallback;
    const v = JSON.parse(raw);
    return valid(v) ? v : fallback;
  } catch {
    return fallback;
  }
}

function save(key, value) {
  try {
    globalThis.localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // storage full or forbidden: the value lives on in memory
  }
}

function loadText(key) {
  try {
    return globalThis.localStorage.getItem(key) || null;
  } catch {
    return null;
  }
}

function saveText(key, text) {
  try {
    globalThis.localStorage.setItem(key, text);
  } catch {
    // storage forbidden: the value lives on in memory
  }
}

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Inside the desktop window the shell hands over both tokens at every start
// (get_endpoints), so they live in memory only: the web view's storage is a
// file on disk that outlives the run. In a browser the settings are stored
// whole, since nothing else would remember the token there.
function withoutTokens(settings) {
  if (!inShell()) return settings;
  const remote = isPlainObject(settings.remote) ? { ...settings.remote, token: '' } : settings.remote;
  return { ...settings, token: '', remote };
}

const nowSeconds = () => Date.now() / 1000;
const CREDENTIALS_TIMEOUT = 12000;

/** The banner's text after a harvest that could not sell every position. */
export function partialHarvestMessage(result) {
  return `${result.closed_count} sold — ${result.failed_count} couldn't sell right now (thin book) and are still held.`;
}

/** The address part of a typed host: no scheme, nothing from the first ":". */
export function hostOnly(host) {
  const h = String(host ?? '')
    .trim()
    .replace(/^https?:\/\//i, '')
    .split(':')[0];
  return h || '127.0.0.1';
}

/**
 * `trades` from oldest to newest closing time, equal times in their given
 * order. The engine sends them newest first, so a list already in order
 * either way (and with `numeric` times only) is not sorted again.
 */
function byClosingTime(trades, numeric) {
  const ts = trades.map((t) => Number(t.closed_ts));
  let up = numeric;
  let down = up;
  for (let i = 1; i < ts.length && (up || down); i++) {
    if (ts[i] < ts[i - 1]) up = false;
    if (ts[i] >= ts[i - 1]) down = false;
  }
  if (up) return trades;
  if (down) return trades.reverse();
  return trades.sort((a, b) => Number(a.closed_ts) - Number(b.closed_ts));
}

export class Store {
  constructor() {
    const stored = load(KEYS.settings, null, isPlainObject);
    /** @type {Settings} */
    this.settings = withoutTokens({ ...DEFAULT_SETTINGS, ...(stored || {}) });
    // A token an earlier version stored inside the window is removed.
    if (inShell() && (stored?.token || stored?.remote?.token)) save(KEYS.settings, this.settings);
    this.mode = load(KEYS.mode, 'live', (v) => v === 'live' || v === 'paper');
    this.api = new Api(this.baseUrl(), this.currentToken());
    this._forgetBot();
    this._errFromPoll = false;
    /** The banner's message when it was recorded by setUnreachableNotice, else null. */
    this._untilReached = null;
    /** The banner's message of the last start that failed, until a start goes through. */
    this._startFailure = null;
    this.busy = false;
    /** The sidebar's start or stop of a bot while it runs: 'starting', 'stopping' or null. */
    this.engineAction = null;
    /** @type {SavedPreset[]} */
    this.savedPresets = load(KEYS.presets, [], Array.isArray);
    this.lastAppliedPresetID = load(KEYS.lastPreset, null, (v) => v === null || typeof v === 'string');
    this.equityRange = load(KEYS.range, 'all', (v) => EQUITY_RANGES.includes(v));
    /** @type {?(CredentialStatus | {error: string})} the last read, or the first read's failure */
    this.credentials = null;
    this.equityResetDate = load(KEYS.resetDate, null, (v) => v === null || Number.isFinite(v));
    /** The version the user said "Later" to, or null. */
    this.dismissedUpdate = loadText(DISMISSED_UPDATE_KEY);
    this._subs = [];
    this._loop = null;
    this._resync = { running: false, startedAt: -Infinity };
    /** What the server screen knows and does (see server_session.js). */
    this.server = new ServerSession(this);
  }

  // ------------------------------------------------------------ subscribers

  subscribe(fn) {
    this._subs.push(fn);
    return () => {
      this._subs = this._subs.filter((f) => f !== fn);
    };
  }

  emit() {
    for (const fn of this._subs.slice()) fn(this);
  }

  // ------------------------------------------------------------ addresses

  get isRemote() {
    const r = this.settings.remote;
    return !!(r && typeof r.url === 'string' && r.url);
  }

  currentToken() {
    return this.isRemote ? String(this.settings.remote.token ?? '') : String(this.settings.token ?? '');
  }

  remoteBase(mode) {
    const url = String(this.settings.remote?.url ?? '').replace(/\/+$/, '');
    return url + (mode === 'live' ? '/live' : '/paper');
  }

  _localBase(mode) {
    const port = mode === 'live' ? this.settings.livePort : this.settings.simPort;
    return `http://${hostOnly(this.settings.host)}:${port}`;
  }

  baseUrl() {
    return this.isRemote ? this.remoteBase(this.mode) : this._localBase(this.mode);
  }

  otherApi() {
    const other = this.mode === 'live' ? 'paper' : 'live';
    return this.isRemote
      ? new Api(this.remoteBase(other), this.currentToken())
      : new Api(this._localBase(other), String(this.settings.token ?? ''));
  }

  saveSettings(patch) {
    const place = this._botsPlace();
    this.settings = { ...this.settings, ...patch };
    save(KEYS.settings, withoutTokens(this.settings));
    this.api.baseUrl = this.baseUrl();
    this.api.token = this.currentToken();
    // The bots moved between this computer and the server: what the store
    // knows belongs to the bots that were left, and would show as the new
    // ones' until their first answer (or for good, while they answer none).
    if (this._botsPlace() !== place) {
      this._forgetAnswers();
      this.credentials = null;
    }
  }

  /** Where the bots are looked for: the server's address, or '' for this computer or the gate's address. */
  _botsPlace() {
    return this.isRemote ? this.remoteBase('paper') : '';
  }

  /**
   * Adopts what the shell reports: the server's address and token, or the
   * local ports and the engine token. Answers true when the store now has
   * usable addresses; with requireSimPort a token without a simulation port
   * is not enough, since the saved ports belong to an earlier launch.
   */
  async autoConfigure(requireSimPort = false) {
    const ep = await endpoints();
    if (!ep) return false;
    if (ep.server && typeof ep.server.url === 'string' && ep.server.url) {
      this.saveSettings({ remote: { url: ep.server.url, token: String(ep.server.token ?? '') } });
      return true;
    }
    if (this.isRemote) this.saveSettings({ remote: null });
    if (!ep.token) return false;
    const sim = portOf(engineEntry(ep, 'paper'));
    if (requireSimPort && !sim) return false;
    this.saveSettings({
      host: '127.0.0.1',
      token: String(ep.token),
      livePort: portOf(engineEntry(ep, 'live')) ?? this.settings.livePort,
      simPort: sim ?? this.settings.simPort,
    });
    return true;
  }

  /**
   * In the desktop window, takes the ports the shell reports now (an engine
   * may have restarted on another one) and polls again when they moved; at
   * most once every four seconds. Never fails.
   */
  async resyncPorts() {
    const r = this._resync;
    if (!inShell() || r.running || Date.now() - r.startedAt < 4000) return;
    r.running = true;
    r.startedAt = Date.now();
    try {
      const before = `${this.settings.simPort}/${this.settings.livePort}`;
      await this.autoConfigure();
      if (`${this.settings.simPort}/${this.settings.livePort}` !== before) await this.refresh();
    } catch {
      // the next paint while disconnected tries again
    } finally {
      r.running = false;
    }
  }

  // ------------------------------------------------------------ the viewed bot

  /** Drops everything known about the viewed bot. */
  _forgetBot() {
    this._forgetAnswers();
    this.lastError = null;
  }

  /** Drops the bot's answers: nothing of them is shown until it answers again. */
  _forgetAnswers() {
    this.status = null;
    this.config = null;
    this.positions = [];
    this.trades = [];
    this.connected = false;
  }

  /** A stop of the viewed bot succeeded: it shows as stopped at once. */
  showBotStopped() {
    this.status = null;
    this.positions = [];
    this.connected = false;
    this.emit();
  }

  setMode(mode) {
    if (mode !== 'live' && mode !== 'paper') return;
    if (mode === this.mode) return;
    this.mode = mode;
    save(KEYS.mode, mode);
    // Nothing of the bot that was left may be taken for the new one.
    this._forgetBot();
    this.api.baseUrl = this.baseUrl();
    this.emit();
    this.refresh();
  }

  get isSimBot() {
    return this.mode === 'paper';
  }

  get isPaper() {
    if (this.isSimBot) return true;
    return typeof this.status?.dry_run === 'boolean' ? this.status.dry_run : false;
  }

  get liveNeedsCredentials() {
    return this.mode === 'live' && this.status?.dry_run === true;
  }

  get isTradingDown() {
    return !!this.status && !this.isPaper && this.status.trading_healthy === false;
  }

  get isAwaitingStrategy() {
    return !!this.status && this.status.awaiting_strategy === true;
  }

  // ------------------------------------------------------------ polling

  start() {
    this.stop();
    const secs = Number(this.settings.refreshSeconds) > 0 ? Number(this.settings.refreshSeconds) : 5;
    this.refresh();
    this._loop = setInterval(() => this.refresh(), secs * 1000);
  }

  stop() {
    if (this._loop != null) clearInterval(this._loop);
    this._loop = null;
  }

  /** One poll of the viewed bot. Never fails; notifies at the end. */
  async refresh() {
    const api = this.api;
    const viewed = this.mode + ' ' + api.baseUrl;
    const stale = () => this.mode + ' ' + this.api.baseUrl !== viewed;
    let answers;
    try {
      answers = await Promise.all([api.status(), api.config(), api.trades(500)]);
    } catch (e) {
      if (stale()) return;
      this.connected = false;
      this.positions = [];
      if (!(this.lastError && !this._errFromPoll)) {
        this.lastError = errorText(e);
        this._errFromPoll = true;
      }
      this.emit();
      return;
    }
    if (stale()) return;
    // What the poll did not change stays the very object the page holds, so
    // the views can skip it by identity.
    this.status = keepSame(this.status, answers[0]);
    this.config = keepSame(this.config, answers[1]);
    this.trades = keepSame(this.trades, Array.isArray(answers[2]) ? answers[2] : [], tradeKey);
    try {
      const positions = await api.positions();
      if (stale()) return;
      this.positions = keepSame(this.positions, Array.isArray(positions) ? positions : [], positionKey);
    } catch {
      // a hiccup on /positions keeps the last list and the connection state
      if (stale()) return;
    }
    this.connected = true;
    // A notice that held only while the bot could not be reached is no
    // longer true once it answers.
    const waited = this._untilReached !== null && this.lastError === this._untilReached;
    if (this._errFromPoll || waited) {
      this.lastError = null;
      this._errFromPoll = false;
    }
    this._untilReached = null;
    this.emit();
  }

  // ------------------------------------------------------------ actions

  /** A start or stop of a bot begins ('starting', 'stopping') or ends (null); the chrome draws it. */
  setEngineAction(action) {
    this.engineAction = action;
    this.emit();
  }

  setActionError(e) {
    this.lastError = errorText(e);
    this._errFromPoll = false;
    this.emit();
  }

  /** The banner's message when the last poll's failure put it there, else null. */
  get pollError() {
    return this._errFromPoll ? this.lastError : null;
  }

  /** Why a bot did not start, in the banner as an action's failure, until a later start goes through. */
  setStartFailure(e) {
    this.setActionError(e);
    this._startFailure = this.lastError;
  }

  /** A start went through: the sentence of a start that failed before, still in the banner, goes. */
  forgetStartFailure() {
    const shown = this._startFailure;
    this._startFailure = null;
    if (shown !== null && this.lastError === shown) this.dismissError();
  }

  /**
   * Records, as an action's failure does, a notice that is true only while
   * the viewed bot cannot be reached: the first poll that reaches it takes
   * it away (another message in its place stays).
   */
  setUnreachableNotice(text) {
    this.setActionError(text);
    this._untilReached = this.lastError;
  }

  /** The banner's dismiss button. */
  dismissError() {
    this.lastError = null;
    this.emit();
  }

  async act(fn) {
    this.busy = true;
    this.emit();
    try {
      const result = await fn();
      await this.refresh();
      return result;
    } catch (e) {
      this.lastError = errorText(e);
      this.emit();
      throw e;
    } finally {
      this.busy = false;
      this.emit();
    }
  }

  pause() {
    return this.act(() => this.api.pause());
  }
  resume() {
    return this.act(() => this.api.resume());
  }
  scanNow() {
    return this.act(() => this.api.scanNow());
  }
  patch(fields) {
    return this.act(() => this.api.patchConfig(fields));
  }
  closePosition(id) {
    return this.act(() => this.api.closePosition(id));
  }
  addPaperFunds(amount) {
    return this.act(() => this.api.deposit(amount));
  }

  /**
   * Pause, then sell everything; the bot stays paused. Answers the counts;
   * when some positions could not be sold, the banner says how many.
   */
  async harvest() {
    const result = await this.act(async () => {
      await this.api.pause();
      return this.api.closeAll();
    });
    if (result && Number(result.failed_count) > 0) this.setActionError(partialHarvestMessage(result));
    return result;
  }

  rebaseBankroll() {
    const cash = num(this.status?.balance);
    return this.patch({ starting_balance: cash, harvest_target: cash, harvest_threshold: cash * 1.05 });
  }

  // ------------------------------------------------------------ exchange credentials

  /**
   * One credentials request: the viewed engine first, then the other one
   * (the credential store is machine-wide). When both fail, the other
   * engine's error wins if it reached an engine, so a genuine rejection
   * never hides behind a connection error.
   */
  async credRequest(path, options = {}) {
    try {
      return await this.api.request(path, options);
    } catch (viewedError) {
      try {
        return await this.otherApi().request(path, options);
      } catch (otherError) {
        throw otherError && otherError.status ? otherError : viewedError;
      }
    }
  }

  /**
   * Reads the credential status again; answers whether it was read. A
   * failure keeps what was known; with `recordFailure` it is kept as the
   * status when none was ever read.
   */
  async refreshCredentials(recordFailure = false) {
    try {
      const s = await this.credRequest('/credentials', { timeout: CREDENTIALS_TIMEOUT });
      this.credentials = s && typeof s === 'object' ? s : {};
      return true;
    } catch (e) {
      if (recordFailure && !this.credentials) this.credentials = { error: errorText(e) };
      return false;
    }
  }

  /** True exactly when the live bot is viewed and the known status says no key is stored. */
  get credentialsMissing() {
    const c = this.credentials;
    return !this.isSimBot && !!c && !('error' in c) && c.configured === false;
  }

  // ------------------------------------------------------------ presets

  capturePreset(name) {
    const fields = {};
    for (const k of PRESET_FIELDS) if (k in this.config) fields[k] = this.config[k];
    fields.agnostic_side = 'favorite';
    const id = 'p' + Date.now() + Math.random().toString(36).slice(2, 6);
    return { id, name, fields };
  }

  savePreset(name) {
    if (!name || !isPlainObject(this.config)) return;
    const preset = this.capturePreset(name);
    const at = this.savedPresets.findIndex((p) => p && p.name === name);
    if (at >= 0) {
      preset.id = this.savedPresets[at].id;
      this.savedPresets = this.savedPresets.map((p, i) => (i === at ? preset : p));
    } else {
      this.savedPresets = [...this.savedPresets, preset];
    }
    save(KEYS.presets, this.savedPresets);
    this.lastAppliedPresetID = preset.id;
    save(KEYS.lastPreset, preset.id);
    this.emit();
  }

  deletePreset(id) {
    this.savedPresets = this.savedPresets.filter((p) => p && p.id !== id);
    save(KEYS.presets, this.savedPresets);
    if (this.lastAppliedPresetID === id) {
      this.lastAppliedPresetID = null;
      save(KEYS.lastPreset, null);
    }
    this.emit();
  }

  markPresetApplied(id) {
    this.lastAppliedPresetID = id;
    save(KEYS.lastPreset, id);
  }

  // ------------------------------------------------------------ update offer

  /** "Later" on an offered version; '' forgets the dismissal. */
  dismissUpdate(version) {
    this.dismissedUpdate = version || null;
    saveText(DISMISSED_UPDATE_KEY, version);
  }

  // ------------------------------------------------------------ equity window

  setEquityRange(range) {
    if (!EQUITY_RANGES.includes(range)) return;
    this.equityRange = range;
    save(KEYS.range, range);
    if (range === 'reset') {
      this.equityResetDate = nowSeconds();
      save(KEYS.resetDate, this.equityResetDate);
    }
    this.emit();
  }

  equityCutoff() {
    const r = this.equityRange;
    if (RANGE_SECONDS[r]) return nowSeconds() - RANGE_SECONDS[r];
    if (r === 'reset') return this.equityResetDate ?? null;
    const up = Number(this.status?.uptime_seconds);
    if (!this.isPaper && this.status && this.status.uptime_seconds != null && up) return nowSeconds() - up;
    return null;
  }

  windowTrades() {
    const cutoff = this.equityCutoff();
    const sorted = this._tradesByTime();
    if (cutoff == null) return sorted.slice();
    if (!this._byTime.numeric) return sorted.filter((t) => Number(t.closed_ts) >= cutoff);
    // Oldest first: the window is what follows the first trade at or after the cutoff.
    let lo = 0;
    let hi = sorted.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (Number(sorted[mid].closed_ts) >= cutoff) hi = mid;
      else lo = mid + 1;
    }
    return sorted.slice(lo);
  }

  /** The closed trades from oldest to newest, sorted once per list of trades. */
  _tradesByTime() {
    if (this._byTime?.trades !== this.trades) {
      const closed = this.trades.filter((t) => t && t.closed_ts != null);
      const numeric = closed.every((t) => !Number.isNaN(Number(t.closed_ts)));
      this._byTime = { trades: this.trades, sorted: byClosingTime(closed, numeric), numeric };
    }
    return this._byTime.sorted;
  }

  /** @returns {TradeStats} */
  tradeStats() {
    let wins = 0;
    let losses = 0;
    let realized = 0;
    const rows = this.windowTrades();
    for (const t of rows) {
      const p = num(t.pnl);
      if (p > 0) wins++;
      else if (p < 0) losses++;
      realized += p;
    }
    const count = rows.length;
    return {
      count,
      wins,
      losses,
      realized,
      winRate: wins + losses ? wins / (wins + losses) : 0,
      perTrade: count ? realized / count : 0,
    };
  }

  /** @returns {EquityPoint[]} */
  equityPoints() {
    const rows = this.windowTrades();
    const points = [];
    let sum = 0;
    if (rows.length) {
      const cutoff = this.equityCutoff();
      points.push({ t: cutoff ?? Number(rows[0].closed_ts), v: 0, live: false });
      for (const t of rows) {
        sum += num(t.pnl);
        points.push({ t: Number(t.closed_ts), v: sum, live: false });
      }
    }
    if (this.positions.length) {
      const open = this.positions.reduce((s, p) => s + num(p?.unrealized_pnl), 0);
      points.push({ t: nowSeconds(), v: sum + open, live: true });
    }
    return points;
  }
}

export const store = new Store();
