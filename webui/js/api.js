// Client of one engine's HTTP control API.
//
// `Api` sends one request with the engine's bearer token and turns every
// failure into an `ApiError`; it is the only code of the page that speaks
// HTTP to an engine. `baseUrl` and `token` are plain fields: the store
// re-points its one client by assigning them. Runs on the page's one thread.
// What it reads of one answer is bounded in bytes (BODY_LIMIT, the log tail
// LOG_BODY_LIMIT): a bot whose answer never ends costs the window no more.
// Every text of an answer, and a failure's detail, comes out cleaned by
// `displayText`, so no view shows an engine's or a server's text unclean.

import { displayText, displayValue } from './display_text.js';

/**
 * @typedef {object} EngineStatus
 * @property {number} balance @property {boolean} paused @property {boolean} dry_run
 * @property {boolean} trading_healthy @property {boolean} awaiting_strategy
 * @property {number} uptime_seconds @property {number} [account_value] @property {number} bank
 * @property {number} open_positions @property {number} max_positions
 * @property {number} [position_value] @property {number} position_cost
 * @property {?string} last_order_error @property {?number} last_order_success_ts
 * @property {number} win_rate
 */
/**
 * @typedef {object} Position
 * @property {string} market_id @property {string} question @property {string} side
 * @property {number} entry_price @property {?number} current_price @property {number} shares
 * @property {number} cost @property {?number} market_value @property {?number} unrealized_pnl
 * @property {number} age_seconds @property {number} price_age_seconds
 */
/**
 * @typedef {object} Trade
 * @property {string} market_id @property {string} question @property {string} side
 * @property {number} entry_price @property {?number} close_price @property {string} close_reason
 * @property {?number} pnl @property {?number} closed_ts
 */
/** @typedef {{available: boolean, path: string, lines: string[], size: number}} LogTail */
/** @typedef {{closed_count: number, failed_count: number}} CloseAllResult */
/**
 * @typedef {object} CredentialStatus
 * @property {boolean} configured @property {boolean} simulation_locked @property {boolean} paper_mode
 * @property {string} api_key_id_masked @property {string} backend_label
 */

// The most one deposit adds, and the most a simulation account starts with
// (an engine starts a larger reset at this amount); the money boxes say so.
export const MAX_DEPOSIT = 1e9;
export const MAX_STARTING_AMOUNT = 1e12;

export class ApiError extends Error {
  /** @param {number} status 0 when no answer came @param {string} detail */
  constructor(status, detail) {
    super(status ? `HTTP ${status} — ${detail}` : detail);
    this.name = 'ApiError';
    this.status = status;
    this.detail = detail;
  }
}

const DETAIL_MAX = 160;

// The most one answer's body may hold, far above what an engine sends (500
// trades are a few hundred kilobytes) and far below what would strain the
// window; the log tail has a larger bound of its own. A failed answer is read
// only for its reason.
export const BODY_LIMIT = 4_000_000;
export const LOG_BODY_LIMIT = 16_000_000;
const FAILURE_BODY_LIMIT = 64_000;

const megabytes = (n) => `${n / 1e6} MB`;

class BodyTooLarge extends Error {}

/**
 * The body of `res` as text, read as it arrives and given up (the request
 * aborted through `ctrl`) once it passes `limit` bytes.
 */
async function readBody(res, limit, ctrl) {
  const stop = () => {
    ctrl.abort();
    throw new BodyTooLarge();
  };
  if (Number(res.headers.get('Content-Length')) > limit) stop();
  if (!res.body) return '';
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  const parts = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > limit) {
      reader.cancel().catch(() => {});
      stop();
    }
    parts.push(decoder.decode(value, { stream: true }));
  }
  parts.push(decoder.decode());
  return parts.join('');
}

function detailOf(bodyText, fallback) {
  let parsed;
  try {
    parsed = JSON.parse(bodyText);
  } catch {
    return bodyText ? bodyText.slice(0, DETAIL_MAX) : fallback;
  }
  if (parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed) && 'detail' in parsed) {
    return typeof parsed.detail === 'string' ? parsed.detail : JSON.stringify(parsed.detail);
  }
  return JSON.stringify(parsed);
}

export class Api {
  constructor(baseUrl = '', token = '') {
    this.baseUrl = baseUrl;
    this.token = token;
  }

  /**
   * One request. Answers the parsed body (null for 204 or an empty body) or
   * fails with an ApiError, also when the body passes `maxBytes`; a success
   * body that is not JSON fails with the parser's own error. `keepBreaks`:
   * the answer's texts keep their line feeds and tabs (a log's lines).
   */
  async request(
    path,
    { method = 'GET', body = undefined, timeout = 12000, maxBytes = BODY_LIMIT, keepBreaks = false } = {},
  ) {
    const headers = { Authorization: 'Bearer ' + this.token };
    const init = { method, headers };
    if (body != null) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const url = this.baseUrl + path;
    const ctrl = new AbortController();
    init.signal = ctrl.signal;
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      ctrl.abort();
    }, timeout);
    let res;
    try {
      res = await fetch(url, init);
    } catch {
      clearTimeout(timer);
      throw new ApiError(0, timedOut ? 'Request timed out' : 'Cannot reach bot');
    }
    // The time-out covers the wait for an answer; a large body may take longer.
    clearTimeout(timer);

    if (!res.ok) {
      let detail = res.statusText || 'Request failed';
      try {
        detail = detailOf(await readBody(res, FAILURE_BODY_LIMIT, ctrl), detail);
      } catch {
        // unreadable or overlong body: keep the status text
      }
      throw new ApiError(res.status, displayText(detail));
    }
    if (res.status === 204) return null;
    let textBody;
    try {
      textBody = await readBody(res, maxBytes, ctrl);
    } catch (e) {
      if (!(e instanceof BodyTooLarge)) throw e;
      throw new ApiError(
        res.status,
        `The bot sent more than ${megabytes(maxBytes)} in one answer, so the page stopped reading it.`,
      );
    }
    return textBody === '' ? null : displayValue(JSON.parse(textBody), { keepBreaks });
  }

  status() {
    return this.request('/status');
  }
  config() {
    return this.request('/config');
  }
  positions() {
    return this.request('/positions');
  }
  trades(limit = 500) {
    return this.request(`/trades?limit=${limit}`);
  }
  events(limit = 30) {
    return this.request(`/events?limit=${limit}`);
  }
  history(hours = 168) {
    return this.request(`/history?hours=${hours}`);
  }
  logs(lines = 400) {
    return this.request(`/logs?lines=${lines}`, { timeout: 20000, maxBytes: LOG_BODY_LIMIT, keepBreaks: true });
  }
  patchConfig(fields) {
    return this.request('/config', { method: 'PATCH', body: fields });
  }
  pause() {
    return this.request('/pause', { method: 'POST' });
  }
  resume() {
    return this.request('/resume', { method: 'POST' });
  }
  scanNow() {
    return this.request('/scan-now', { method: 'POST' });
  }
  closeAll() {
    return this.request('/positions/close-all', { method: 'POST', timeout: 60000 });
  }
  closePosition(id) {
    return this.request(`/positions/${encodeURIComponent(String(id))}/close`, { method: 'POST', timeout: 30000 });
  }
  deposit(amount) {
    return this.request(`/paper/deposit?amount=${Number(amount)}`, { method: 'POST' });
  }
}
