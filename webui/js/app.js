// The page's wiring and start-up. `boot` runs once at load and decides which
// of the three settings the page is in: the desktop window (the bridge is
// present; never the gate), a page served by the user's own server
// (/live/ui or /paper/ui), or an ordinary browser (the gate).

import { store } from './state.js';
import { inShell, serverPending } from './shell.js';
import { showSplash, splashStep, splashSkipped, finishSplash, hideSplash } from './splash.js';
import { $, $$ } from './util.js';
import { paint, switchView, flushDeferred, showApp, togglePause } from './chrome.js';
import { showGate, tryConnect } from './gate.js';
import { switchMode, startOrStop, showStartFailure, followLaunch } from './engines.js';
import { harvestAll } from './views/positions.js';
import { refreshStatus } from './views/setup.js';
import { openPicker } from './views/picker.js';
import { showDocs } from './legal.js';
import { initUpdates } from './update.js';

export { paint, switchView };

const NOT_YET_UP = 'The trading engine is still starting — this window will connect on its own as soon as it is up.';

function wireChrome() {
  $$('#mode-switch .mode-btn').forEach((b) => b.addEventListener('click', () => switchMode(b.dataset.mode)));
  $$('#nav .nav-item').forEach((b) => b.addEventListener('click', () => switchView(b.dataset.view)));
  $('#btn-harvest').addEventListener('click', harvestAll);
  $('#btn-pause').addEventListener('click', togglePause);
  $('#btn-settings').addEventListener('click', startOrStop);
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
  const outcome = await followLaunch();
  const ready = outcome?.ready === true;
  store.setMode('paper');
  refreshStatus().catch(() => {});
  if (ready) await store.refresh();
  store.start();
  if (ready) finishSplash();
  else hideSplash();
  // An install or a move back that lost its link keeps the bots from
  // starting here (the shell reports its sentence as the start's failure
  // too) or from being reached on the server: its sentence, which says what
  // to do, is what the user meets first.
  const pending = await serverPending().catch(() => null);
  if (typeof pending?.message === 'string' && pending.message) showStartFailure(pending.message);
  else if (ready) return;
  else if (outcome?.failure) showStartFailure(outcome.failure);
  else if (!splashSkipped()) store.setUnreachableNotice(NOT_YET_UP);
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
