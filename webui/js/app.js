// Start-up, connection gate, routing, sidebar and top bar, the mode switch
// and the engine start and stop: the page's wiring.
//
// `paint` is the store's one subscriber: it repaints the chrome and renders
// the visible view after every change, deferred while the user holds the
// pointer or edits a control (at most MAX_DEFER_MS). `boot` runs once at load
// and decides which of the three settings the page is in: the desktop window
// (the bridge is present; never the gate), a page served by the user's own
// server (/live/ui or /paper/ui), or an ordinary browser (the gate).

import { store } from './state.js';
import { Api } from './api.js';
import {
  inShell, endpoints, autoConfigure, startEngine, stopEngine, serverControl, bridgeFacts, portOf, BRIDGE_NAME,
} from './shell.js';
import { showSplash, splashStep, splashNote, splashSkipped, finishSplash, hideSplash } from './splash.js';
import { $, $$, money, signedMoney, cls, pointerHeld, whenIdle, isEditing, preserveFocus } from './util.js';
import { setText, setClass, setProp } from './patch.js';
import { renderDashboard } from './views/dashboard.js';
import { renderPositions, harvestAll } from './views/positions.js';
import { renderControls, resetControlsDraft } from './views/controls.js';
import { renderTrades } from './views/trades.js';
import { renderDiagnosis } from './views/diagnosis.js';
import { renderLogs, stopLogs } from './views/logs.js';
import { renderSetup, needsSetup, refreshStatus, openCredentialsModal } from './views/setup.js';
import { renderServer } from './views/server.js';
import { maybeShowPicker, openPicker } from './views/picker.js';
import { ensureAccepted, showDocs } from './legal.js';
import { initUpdates } from './update.js';

export const VIEWS = [
  { key: 'dashboard', title: 'Dashboard', render: renderDashboard, self: false },
  { key: 'positions', title: 'Positions', render: renderPositions, self: false },
  { key: 'controls', title: 'Controls', render: renderControls, self: false },
  { key: 'trades', title: 'Trades', render: renderTrades, self: false },
  { key: 'diagnosis', title: 'Diagnosis', render: renderDiagnosis, self: false },
  { key: 'logs', title: 'Logs', render: renderLogs, self: true },
  { key: 'setup', title: 'Connection', render: renderSetup, self: true },
  { key: 'server', title: 'Run on a server', render: renderServer, self: true },
];

export const MAX_DEFER_MS = 30000;
const GATE_PROBE_DEFAULTS = { live: 8787, sim: 8788 };
const NOT_YET_UP =
  'The trading engine is still starting — this window will connect on its own as soon as it is up.';
const SLOW_LAUNCH_NOTE = 'This is the slow part — it only happens at launch.';
const SLOW_START_NOTE = 'This is the slow part — it only happens once per start.';

let currentView = 'dashboard';
let sentToSetup = false;
let deferred = null; // { view, el }
let deferredSince = 0;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const viewOf = (key) => VIEWS.find((v) => v.key === key) || VIEWS[0];
const section = (key) => document.getElementById('view-' + key);
const botName = () => (store.isSimBot ? 'Simulation Bot' : 'Live Bot');

function showApp() {
  $('#gate').classList.add('hidden');
  $('#app').classList.remove('hidden');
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
  if (!store.connected) resyncPorts().catch(() => {});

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
  setClass(pause, (paused ? 'btn btn-wide btn-green' : 'btn btn-wide btn-amber') + (store.isAwaitingStrategy ? ' hidden' : ''));
  setProp(pause, 'disabled', !store.connected || store.busy);
  $('#btn-choose').classList.toggle('hidden', !store.isAwaitingStrategy);
  $('#btn-harvest').classList.toggle('hidden', !(store.positions && store.positions.length));

  if (store.connected && needsSetup()) {
    if (!sentToSetup) {
      sentToSetup = true;
      openCredentialsModal();
    }
    return;
  }
  if (store.connected) maybeShowPicker();

  paintSettingsButton();

  const showBanner = !!store.lastError && (store.connected || !store._errFromPoll);
  $('#err-banner').classList.toggle('hidden', !showBanner);
  setText($('#err-text'), showBanner ? store.lastError : '');

  const view = viewOf(currentView);
  setText($('#view-title'), view.title);
  if (statsMoved) void document.body.offsetHeight;
  if (!view.self) renderView(view, section(view.key));
}

function paintSettingsButton() {
  const b = $('#btn-settings');
  if (inShell() || store.isRemote) {
    if (b.disabled) return; // a start or stop is running and owns the label
    setText(b, (store.connected ? 'Stop ' : 'Start ') + botName());
    // A phone or browser looking at the server cannot start or stop its services.
    const hide = store.isRemote && !inShell() ? ' hidden' : '';
    setClass(b, (store.connected ? 'btn btn-wide btn-red' : 'btn btn-wide btn-primary') + hide);
  } else {
    setText(b, 'Settings');
    setClass(b, 'btn btn-ghost btn-wide');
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

function flushDeferred() {
  if (!deferred || userBusy(deferred.el)) return;
  const d = deferred;
  deferred = null;
  if (d.view.key !== currentView) return;
  renderView(d.view, d.el);
}

export function switchView(name) {
  const view = viewOf(name);
  if (currentView === 'logs' && view.key !== 'logs') stopLogs();
  currentView = view.key;
  $$('#nav .nav-item').forEach((b) => b.classList.toggle('active', b.dataset.view === view.key));
  $$('.view').forEach((s) => s.classList.toggle('hidden', s.id !== 'view-' + view.key));
  if (view.self) view.render(section(view.key));
  paint();
}

// ---------------------------------------------------------------- gate

export function shellDiagnostics() {
  const line = (label, value) => `${label.padEnd(16)} : ${value}`;
  const facts = bridgeFacts();
  const name = `window.${BRIDGE_NAME}`;
  if (facts) {
    return [
      line(name, 'present'),
      line('invoke', facts.invoke ? 'available' : 'MISSING'),
      line('namespaces', facts.namespaces.length ? facts.namespaces.join(', ') : '(none)'),
    ].join('\n');
  }
  return [
    line(name, 'MISSING'),
    '→ running as a plain web page, not inside the app shell.',
    `  In the packaged app this means the window's option that puts ${name} into the page is off.`,
  ].join('\n');
}

function gateMessage(text) {
  const msg = $('#gate-msg');
  msg.className = 'gate-msg';
  msg.textContent = text || '';
}

const portOr = (v, fallback) => {
  const p = parseInt(String(v ?? '').trim(), 10);
  return Number.isFinite(p) && p > 0 ? p : fallback;
};

export function showGate(message = '') {
  const s = store.settings;
  $('#gate-host').value = s.host || '127.0.0.1';
  $('#gate-live-port').value = String(portOr(s.livePort, GATE_PROBE_DEFAULTS.live));
  $('#gate-sim-port').value = String(portOr(s.simPort, GATE_PROBE_DEFAULTS.sim));
  $('#gate-token').value = s.token || '';
  gateMessage(message);
  $('#gate-diag').textContent = shellDiagnostics();
  $('#gate').classList.remove('hidden');
  $('#app').classList.add('hidden');
}

let connecting = false;

export async function tryConnect() {
  if (connecting) return;
  const host = $('#gate-host').value.trim() || '127.0.0.1';
  const livePort = portOr($('#gate-live-port').value, GATE_PROBE_DEFAULTS.live);
  const simPort = portOr($('#gate-sim-port').value, GATE_PROBE_DEFAULTS.sim);
  const token = $('#gate-token').value.trim();
  const button = $('#gate-connect');
  connecting = true;
  button.disabled = true;
  gateMessage('Connecting…');
  const addr = host.replace(/^https?:\/\//i, '').split(':')[0];
  const probe = (port) =>
    new Api(`http://${addr}:${port}`, token).status().then(
      () => true,
      () => false,
    );
  const [liveUp, simUp] = await Promise.all([probe(livePort), probe(simPort)]);
  button.disabled = false;
  connecting = false;
  if (!liveUp && !simUp) {
    gateMessage('Could not reach either bot. Check the address, ports and token.');
    return;
  }
  store.saveSettings({ host, livePort, simPort, token });
  if (simUp && !liveUp) store.setMode('paper');
  else if (liveUp && !simUp) store.setMode('live');
  await refreshStatus().catch(() => {});
  showApp();
  store.start();
}

// ---------------------------------------------------------------- engines

let resyncRunning = false;
let resyncStartedAt = -Infinity;

export async function resyncPorts() {
  if (!inShell() || resyncRunning || Date.now() - resyncStartedAt < 4000) return;
  resyncRunning = true;
  resyncStartedAt = Date.now();
  try {
    const before = `${store.settings.simPort}/${store.settings.livePort}`;
    await autoConfigure(store);
    if (`${store.settings.simPort}/${store.settings.livePort}` !== before) await store.refresh();
  } catch {
    // the next paint while disconnected tries again
  } finally {
    resyncRunning = false;
  }
}

export async function startEngineWithProgress(mode, subtitle) {
  let settled = false;
  const start = startEngine(mode).then(
    (port) => {
      settled = true;
      return { ok: true, port };
    },
    (error) => {
      settled = true;
      return { ok: false, error };
    },
  );
  await sleep(400);
  if (settled) {
    const r = await start;
    if (r.ok) return r.port;
    throw r.error;
  }
  showSplash({ subtitle, from: 'engine' });
  splashStep('engine');
  (async () => {
    let notedPort = false;
    const key = mode === 'live' ? 'live' : 'sim';
    while (!settled && !splashSkipped()) {
      const ep = await endpoints();
      const entry = ep ? ep[key] : null;
      if (settled) break;
      if (portOf(entry)) {
        splashStep('connect');
        break;
      }
      if (entry && entry.running && !notedPort) {
        notedPort = true;
        splashStep('port');
        splashNote(SLOW_START_NOTE);
      }
      await sleep(700);
    }
  })();
  const r = await start;
  if (r.ok) {
    splashNote('');
    splashStep('connect');
    return r.port;
  }
  hideSplash();
  throw r.error;
}

// ---------------------------------------------------------------- chrome actions

async function onModeButton(mode) {
  resetControlsDraft();
  sentToSetup = false;
  if (inShell() && mode === 'live') {
    const accepted = await ensureAccepted();
    if (!accepted) {
      store.setMode('paper');
      $$('#mode-switch .mode-btn').forEach((b) => b.classList.toggle('active', b.dataset.mode === 'paper'));
      return;
    }
    if (store.isRemote) {
      store.setMode('live');
      await store.refresh();
      const cred = await refreshStatus().catch(() => null);
      if (!cred || cred.configured === false) {
        sentToSetup = true;
        openCredentialsModal(async () => {
          await store.refresh();
          await refreshStatus().catch(() => null);
        });
      }
      return;
    }
    try {
      const port = await startEngineWithProgress('live', 'Starting the live bot…');
      if (Number(port) > 0) store.saveSettings({ livePort: Number(port) });
    } catch (e) {
      store.setActionError(e);
    }
    store.setMode('live');
    await store.refresh();
    finishSplash();
    const cred = await refreshStatus().catch(() => null);
    if (!cred || cred.configured === false) {
      sentToSetup = true;
      openCredentialsModal(async () => {
        const port = await startEngineWithProgress('live', 'Starting the live bot…');
        if (Number(port) > 0) store.saveSettings({ livePort: Number(port) });
        await store.refresh();
        finishSplash();
        await refreshStatus().catch(() => null);
      });
    }
    return;
  }
  store.setMode(mode);
}

async function onPause() {
  try {
    if (store.status?.paused) await store.resume();
    else await store.pause();
  } catch {
    // the store has put the failure into the banner
  }
}

async function onSettings() {
  const b = $('#btn-settings');
  if (!inShell() && !store.isRemote) {
    store.stop();
    showGate();
    return;
  }
  if (!inShell()) return; // hidden: a browser on the server cannot start or stop it
  if (b.disabled) return;
  const wasConnected = store.connected;
  b.disabled = true;
  b.textContent = wasConnected ? 'Stopping…' : 'Starting…';
  if (store.isRemote) {
    try {
      await serverControl(store.isSimBot ? 'paper' : 'live', wasConnected ? 'stop' : 'start');
      if (wasConnected) store.showBotStopped();
      else {
        // The service needs a few seconds before its API answers.
        for (let i = 0; i < 20 && !store.connected; i++) {
          await sleep(1000);
          await store.refresh();
        }
      }
    } catch (e) {
      store.setActionError(e);
    }
    b.disabled = false;
    await store.refresh();
    return;
  }
  const sim = store.isSimBot;
  try {
    if (wasConnected) {
      await stopEngine(sim ? 'sim' : 'live');
      store.showBotStopped();
    } else {
      const port = Number(
        await startEngineWithProgress(sim ? 'sim' : 'live', `Starting the ${sim ? 'simulation' : 'live'} bot…`),
      );
      if (port > 0) store.saveSettings(sim ? { simPort: port } : { livePort: port });
    }
  } catch (e) {
    store.setActionError(e);
  }
  b.disabled = false;
  await store.refresh();
  finishSplash();
}

export function wireChrome() {
  $$('#mode-switch .mode-btn').forEach((b) => b.addEventListener('click', () => onModeButton(b.dataset.mode)));
  $$('#nav .nav-item').forEach((b) => b.addEventListener('click', () => switchView(b.dataset.view)));
  $('#btn-harvest').addEventListener('click', harvestAll);
  $('#btn-pause').addEventListener('click', onPause);
  $('#btn-settings').addEventListener('click', onSettings);
  $('#btn-legal').addEventListener('click', () => showDocs());
  $('#btn-choose').addEventListener('click', () => openPicker());
  $('#btn-refresh').addEventListener('click', () => store.refresh());
  $('#err-dismiss').addEventListener('click', () => store.dismissError());
  $('#gate-connect').addEventListener('click', () => tryConnect());
  $$('#gate input').forEach((i) =>
    i.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') tryConnect();
    }),
  );
}

// ---------------------------------------------------------------- start-up

async function bootDesktop() {
  showApp();
  showSplash();
  splashStep('shell');
  let ready = false;
  let notedPort = false;
  for (let i = 0; i < 60 && !splashSkipped(); i++) {
    const ep = await endpoints();
    if (ep && ep.server && ep.server.url) {
      splashStep('connect');
      if (await autoConfigure(store, true)) {
        ready = true;
        break;
      }
    }
    if (!ep || !ep.token) splashStep('token');
    else if (!ep.sim || !ep.sim.running) splashStep('engine');
    else if (!portOf(ep.sim)) {
      splashStep('port');
      if (!notedPort) {
        notedPort = true;
        splashNote(SLOW_LAUNCH_NOTE);
      }
    } else if (await autoConfigure(store, true)) {
      ready = true;
      break;
    }
    await sleep(1000);
  }
  splashNote('');
  if (ready) splashStep('connect');
  store.setMode('paper');
  refreshStatus().catch(() => {});
  if (ready) await store.refresh();
  store.start();
  if (ready) finishSplash();
  else {
    hideSplash();
    if (!splashSkipped()) store.setActionError(NOT_YET_UP);
  }
}

const SERVED_RE = /^\/(live|paper)\/ui(?:\/|$)/;

function bootServed() {
  const m = location.pathname.match(SERVED_RE);
  if (!m || !/^https?:$/.test(location.protocol)) return false;
  const fragToken = new URLSearchParams(location.hash.replace(/^#/, '')).get('token');
  const origin = location.origin;
  const saved = store.settings.remote;
  const sameOrigin = !!(saved && typeof saved.url === 'string' && saved.url.replace(/\/+$/, '') === origin);
  if (!fragToken && !sameOrigin) return false;
  store.saveSettings({ remote: { url: origin, token: fragToken || String(saved?.token ?? '') } });
  if (fragToken) history.replaceState(null, '', location.pathname + location.search);
  store.setMode(m[1] === 'paper' ? 'paper' : 'live');
  showApp();
  refreshStatus().catch(() => {});
  store.start();
  return true;
}

function bootBrowser() {
  if (store.settings.token) {
    showApp();
    store.start();
    setTimeout(() => {
      if (!store.connected) showGate('Could not reach the bot with your saved settings.');
    }, 4000);
  } else {
    showGate();
  }
}

export async function boot() {
  if (inShell()) return bootDesktop();
  if (bootServed()) return;
  bootBrowser();
}

// Leaving a field is the other sign that the user is done.
document.addEventListener('focusout', () => setTimeout(flushDeferred, 0));
wireChrome();
store.subscribe(paint);
initUpdates();
boot();
