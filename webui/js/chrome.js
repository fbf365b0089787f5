// The chrome: the sidebar, the top bar and the error banner, painted from
// the store, and the view on screen, rendered after every change of the
// store and deferred while the user holds the pointer or edits a control
// (at most MAX_DEFER_MS).
//
// `paint` is the store's one subscriber. The module holds which view is on
// screen, the render waiting for the user to be done, whether the
// credentials sheet was already opened for the viewed live bot, and which
// start or stop the Settings button was last drawn with.

import { store } from './state.js';
import { inShell } from './shell.js';
import { $, $$, money, signedMoney, cls, pointerHeld, whenIdle, isEditing, preserveFocus } from './util.js';
import { setText, setClass, setProp } from './patch.js';
import { renderDashboard } from './views/dashboard.js';
import { renderPositions } from './views/positions.js';
import { renderControls } from './views/controls.js';
import { renderTrades } from './views/trades.js';
import { renderDiagnosis } from './views/diagnosis.js';
import { renderLogs, stopLogs } from './views/logs.js';
import { renderSetup, leaveSetup, refreshStatus, openCredentialsModal } from './views/setup.js';
import { renderServer } from './views/server.js';
import { maybeShowPicker } from './views/picker.js';

export const VIEWS = [
  { key: 'dashboard', title: 'Dashboard', render: renderDashboard, self: false },
  { key: 'positions', title: 'Positions', render: renderPositions, self: false },
  { key: 'controls', title: 'Controls', render: renderControls, self: false },
  { key: 'trades', title: 'Trades', render: renderTrades, self: false },
  { key: 'diagnosis', title: 'Diagnosis', render: renderDiagnosis, self: false },
  { key: 'logs', title: 'Logs', render: renderLogs, self: true, leave: stopLogs },
  { key: 'setup', title: 'Connection', render: renderSetup, self: true, leave: leaveSetup },
  { key: 'server', title: 'Run on a server', render: renderServer, self: true },
];

export const MAX_DEFER_MS = 30000;

let currentView = 'dashboard';
let sentToSetup = false;
let deferred = null; // { view, el }
let deferredSince = 0;
// The store's engine action the Settings button was last drawn with.
let drawnAction = null;

const viewOf = (key) => VIEWS.find((v) => v.key === key) || VIEWS[0];
const section = (key) => document.getElementById('view-' + key);
const botName = () => (store.isSimBot ? 'Simulation Bot' : 'Live Bot');

export function showApp() {
  $('#gate').classList.add('hidden');
  $('#app').classList.remove('hidden');
}

/** The viewed bot changes: the credentials sheet may open by itself again. */
export function forgetCredentialsPrompt() {
  sentToSetup = false;
}

/**
 * Reads the credential status and, when no key is stored (or it could not
 * be read), opens the credentials sheet; `onSaved` runs after a key is saved.
 */
export async function askForKeyIfMissing(onSaved) {
  const cred = await refreshStatus().catch(() => null);
  if (!cred || cred.configured === false) {
    sentToSetup = true;
    openCredentialsModal(onSaved);
  }
}

// ---------------------------------------------------------------- painting

function badgeRow() {
  if (!store.connected) return ['bad', store.isSimBot ? 'Simulation bot offline' : 'Live bot offline'];
  if (store.isTradingDown) return ['bad', 'Trading down'];
  if (store.isAwaitingStrategy) return ['warn', 'Choose a strategy'];
  if (store.status?.paused) return ['warn', 'Paused'];
  if (store.liveNeedsCredentials) return ['warn', 'Live bot — no API key'];
  return ['ok', store.isSimBot ? 'Simulation bot live' : 'Live bot connected'];
}

export function paint() {
  if (!store.connected) store.resyncPorts().catch(() => {});

  const [badgeCls, badgeText] = badgeRow();
  // Every write below is skipped when the element already shows it, so a
  // poll that changes nothing touches no node of the chrome.
  setClass($('#conn-badge'), 'badge ' + badgeCls);
  setText($('#conn-text'), badgeText + (store.isRemote ? ' · on your server' : ''));

  // The quick statistics move with nearly every trade, and so does the
  // view. A browser lays out one changed part of the page by itself (the
  // sidebar and each view are sized by their frame alone), but two changed
  // parts as the whole page: so the sidebar is laid out before the view
  // changes.
  const realized = store.tradeStats().realized;
  const pnl = $('#qs-pnl');
  const statsMoved =
    setText($('#qs-balance'), store.status ? money(store.status.balance) : '—') |
    setText(pnl, signedMoney(realized)) |
    setClass(pnl, cls(realized));

  const pill = $('#mode-pill');
  setText(pill, store.isSimBot ? 'SIMULATION' : 'LIVE');
  pill.classList.toggle('sim', store.isSimBot);
  $$('#mode-switch .mode-btn').forEach((b) => b.classList.toggle('active', b.dataset.mode === store.mode));

  const pause = $('#btn-pause');
  const paused = !!store.status?.paused;
  setText(pause, paused ? 'Resume Trading' : 'Pause Trading');
  setClass(
    pause,
    (paused ? 'btn btn-wide btn-green' : 'btn btn-wide btn-amber') + (store.isAwaitingStrategy ? ' hidden' : ''),
  );
  setProp(pause, 'disabled', !store.connected || store.busy);
  $('#btn-choose').classList.toggle('hidden', !store.isAwaitingStrategy);
  $('#btn-harvest').classList.toggle('hidden', !(store.positions && store.positions.length));

  if (store.connected && store.credentialsMissing) {
    if (!sentToSetup) {
      sentToSetup = true;
      openCredentialsModal();
    }
    // The Settings button keeps what it showed, but never the words of a
    // start or stop that has begun or ended since.
    if (drawnAction !== store.engineAction) paintSettingsButton();
    return;
  }
  if (store.connected) maybeShowPicker();

  paintSettingsButton();

  const showBanner = !!store.lastError && (store.connected || store.pollError === null);
  $('#err-banner').classList.toggle('hidden', !showBanner);
  setText($('#err-text'), showBanner ? store.lastError : '');

  const view = viewOf(currentView);
  setText($('#view-title'), view.title);
  if (statsMoved) void document.body.offsetHeight;
  if (!view.self) renderView(view, section(view.key));
}

const ACTION_LABELS = { starting: 'Starting…', stopping: 'Stopping…' };

function paintSettingsButton() {
  const b = $('#btn-settings');
  const action = store.engineAction;
  drawnAction = action;
  if (inShell() || store.isRemote) {
    // While a start or stop runs the button says so and takes no press;
    // it stays red for a stop and the start colour for a start.
    const stops = action ? action === 'stopping' : store.connected;
    setText(b, ACTION_LABELS[action] ?? (store.connected ? 'Stop ' : 'Start ') + botName());
    // A phone or browser looking at the server cannot start or stop its services.
    const hide = store.isRemote && !inShell() ? ' hidden' : '';
    setClass(b, (stops ? 'btn btn-wide btn-red' : 'btn btn-wide btn-primary') + hide);
    setProp(b, 'disabled', !!action);
  } else {
    setText(b, 'Settings');
    setClass(b, 'btn btn-ghost btn-wide');
    setProp(b, 'disabled', false);
  }
}

const userBusy = (el) => pointerHeld() || isEditing(el);

export function renderView(view, el) {
  if (!el) return;
  if (userBusy(el)) {
    if (!deferred) deferredSince = Date.now();
    deferred = { view, el };
    whenIdle('view', flushDeferred);
    if (Date.now() - deferredSince < MAX_DEFER_MS) return;
    // Held back long enough: render anyway, keeping focus and typed value;
    // the waiting render stays registered for when the user is done.
    deferredSince = Date.now();
  } else {
    deferred = null;
  }
  preserveFocus(el, view.render);
}

export function flushDeferred() {
  if (!deferred || userBusy(deferred.el)) return;
  const d = deferred;
  deferred = null;
  if (d.view.key !== currentView) return;
  renderView(d.view, d.el);
}

/** The pause button: resumes a paused bot, pauses a running one. */
export async function togglePause() {
  try {
    if (store.status?.paused) await store.resume();
    else await store.pause();
  } catch {
    // the store has put the failure into the banner
  }
}

export function switchView(name) {
  const view = viewOf(name);
  const leaving = viewOf(currentView);
  if (leaving.key !== view.key) leaving.leave?.();
  currentView = view.key;
  $$('#nav .nav-item').forEach((b) => b.classList.toggle('active', b.dataset.view === view.key));
  $$('.view').forEach((s) => s.classList.toggle('hidden', s.id !== 'view-' + view.key));
  if (view.self) view.render(section(view.key));
  paint();
}
