// Wrappers of the desktop shell's named commands and its update-progress
// event, and the desktop test `inShell`.
//
// This is the only module that touches the bridge, the global
// `window.__VELMARIN__` that the desktop window puts into the page before its
// first script runs: `core.invoke(command, args)` answers a promise of the
// command's JSON value or rejects with its error sentence, `event.listen(name,
// handler)` answers a promise of the function that ends the subscription.
// Outside the desktop window every wrapper gives a harmless answer or fails
// with one fixed sentence, so the browser settings never break on them.

/**
 * @typedef {{running: boolean, port: ?number, url: ?string, start_error?: string}} EngineEndpoint
 * @typedef {{host: string, url: string, token: string, version: string, installed_at: number, https_ok: boolean,
 *   certificate?: string, certificate_sha256?: string}} ServerInfo the last two only for a certificate the
 *   server's installer made (a bare address), which this window accepts for that address alone
 * @typedef {{token: ?string, sim: EngineEndpoint, live: EngineEndpoint, data_dir: string, server: ?ServerInfo}} Endpoints
 * @typedef {{version: string, current_version: string, notes: string, date: string}} UpdateInfo
 */

export const BRIDGE_NAME = '__VELMARIN__';
export const NOT_IN_SHELL = 'not running in the desktop app';

function bridge() {
  const b = globalThis[BRIDGE_NAME];
  return b && (typeof b === 'object' || typeof b === 'function') ? b : null;
}

export function inShell() {
  return bridge() !== null;
}

function invokeFn(b) {
  if (b.core && typeof b.core.invoke === 'function') return b.core.invoke.bind(b.core);
  if (typeof b.invoke === 'function') return b.invoke.bind(b);
  return null;
}

/** Calls one command; rejects with the shell's sentence (plain text) on failure. */
function invoke(command, args = {}) {
  const b = bridge();
  if (!b) return Promise.reject(new Error(NOT_IN_SHELL));
  const fn = invokeFn(b);
  if (!fn) return Promise.reject(new Error(NOT_IN_SHELL));
  try {
    return Promise.resolve(fn(command, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

/** The bridge as the gate's diagnostics describe it. */
export function bridgeFacts() {
  const b = bridge();
  if (!b) return null;
  return { invoke: !!invokeFn(b), namespaces: Object.keys(b) };
}

const portOf = (ep) => (ep && Number(ep.port) > 0 ? Number(ep.port) : null);
export { portOf };

/**
 * The shell's word for a bot ('paper' or 'live'): its endpoints report and its
 * engine commands name the simulation bot 'sim', the one place the page meets
 * that word.
 */
const engineWord = (mode) => (mode === 'live' ? 'live' : 'sim');

/**
 * The endpoints report's entry for a bot ('paper' or 'live'), or null.
 * @param {?Endpoints} ep @param {'paper' | 'live'} mode @returns {?EngineEndpoint}
 */
export const engineEntry = (ep, mode) => (ep ? (ep[engineWord(mode)] ?? null) : null);

/** A command's answer when it is an object; null outside the window and on any failure. */
async function answerOrNull(command) {
  if (!inShell()) return null;
  try {
    const answer = await invoke(command);
    return answer && typeof answer === 'object' ? answer : null;
  } catch {
    return null;
  }
}

/** @returns {Promise<?Endpoints>} */
export const endpoints = () => answerOrNull('get_endpoints');

/** `mode` is 'paper' or 'live'. */
export const startEngine = (mode) => invoke('start_engine', { mode: engineWord(mode) });
export const stopEngine = (mode) => invoke('stop_engine', { mode: engineWord(mode) });
export const resetSimulation = (balance) => invoke('reset_simulation', { balance: Number(balance) });
export const serverKey = () => invoke('server_key');
export const serverLog = () => invoke('server_log');
export const serverInfo = () => invoke('server_info');
export const serverInstall = (host, bring) => invoke('server_install', { host, bring });
export const serverControl = (mode, action) => invoke('server_control', { mode, action });
export const serverDisconnect = (moveBack) => invoke('server_disconnect', { moveBack });
// An install that lost its link: the one waiting to be checked ({host,
// started_at} or null), and the look at the server (the ServerInfo when the
// bots run there, the shell's sentence when they run here; fails while it
// can't be told).
export const serverPending = () => invoke('server_pending');
export const serverResume = () => invoke('server_resume');
export const installUpdate = () => invoke('install_update');
// The legal record (answers `LegalStatus`; records the acceptance, or fails
// with the shell's sentence). The legal screens decide what a failure means.
export const readLegalStatus = () => invoke('legal_status');
export const recordLegalAcceptance = () => invoke('record_legal_acceptance');

/** @returns {Promise<?UpdateInfo>} */
export const checkUpdate = async () => (await checkUpdateOutcome()).info ?? null;

/**
 * check_update's outcome, where a failed call differs from no update:
 * `{ failed: false, info }` with the UpdateInfo or null, or `{ failed: true }`.
 */
export async function checkUpdateOutcome() {
  if (!inShell()) return { failed: false, info: null };
  try {
    const answer = await invoke('check_update');
    return { failed: false, info: answer && typeof answer === 'object' ? answer : null };
  } catch {
    return { failed: true };
  }
}

/**
 * Passes each "update://progress" payload (0..100, or null) to the handler.
 * Answers a function that ends the subscription (a no-op when there is none).
 */
export function onUpdateProgress(handler) {
  const b = bridge();
  const listen = b && b.event && typeof b.event.listen === 'function' ? b.event.listen.bind(b.event) : null;
  if (!listen) return () => {};
  let unlisten = null;
  let ended = false;
  // Handlers may be given the bare payload or an event record carrying it.
  const onEvent = (ev) => handler(ev !== null && typeof ev === 'object' && 'payload' in ev ? ev.payload : ev);
  try {
    Promise.resolve(listen('update://progress', onEvent)).then(
      (fn) => {
        if (typeof fn !== 'function') return;
        if (ended) fn();
        else unlisten = fn;
      },
      () => {},
    );
  } catch {
    return () => {};
  }
  return () => {
    ended = true;
    if (unlisten) {
      const fn = unlisten;
      unlisten = null;
      try {
        fn();
      } catch {
        /* already ended */
      }
    }
  };
}
