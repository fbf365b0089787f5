// Starting and stopping the bots from the chrome: the engine start with the
// splash while it takes long, the mode switch (the live bot is started, or
// on the user's server looked at, and asked for its key when it has none),
// and the sidebar's start/stop button.

import { store } from './state.js';
import { endpoints, startEngine, stopEngine, serverControl, inShell, portOf } from './shell.js';
import { showSplash, splashStep, splashNote, splashSkipped, finishSplash, hideSplash } from './splash.js';
import { $, $$ } from './util.js';
import { sleep, until } from './wait.js';
import { resetControlsDraft } from './views/controls.js';
import { ensureAccepted } from './legal.js';
import { refreshStatus } from './views/setup.js';
import { forgetCredentialsPrompt, askForKeyIfMissing } from './chrome.js';
import { showGate } from './gate.js';

const SLOW_START_NOTE = 'This is the slow part — it only happens once per start.';

/**
 * Starts an engine ('sim' or 'live') through the shell and answers its port;
 * a start that takes longer than a moment shows the splash with its steps.
 */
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
  // The display loop runs beside the start; nothing waits for it.
  let notedPort = false;
  const key = mode === 'live' ? 'live' : 'sim';
  void until(
    async () => {
      const ep = await endpoints();
      const entry = ep ? ep[key] : null;
      if (settled) return true;
      if (portOf(entry)) {
        splashStep('connect');
        return true;
      }
      if (entry && entry.running && !notedPort) {
        notedPort = true;
        splashStep('port');
        splashNote(SLOW_START_NOTE);
      }
      return false;
    },
    { everyMs: 700, stop: () => settled || splashSkipped() },
  );
  const r = await start;
  if (r.ok) {
    splashNote('');
    splashStep('connect');
    return r.port;
  }
  hideSplash();
  throw r.error;
}

// The banner text of the last start that failed, so that the next start
// that succeeds can take it away again.
let shownStartFailure = null;

/** Shows in the banner why a bot did not start (the shell's sentence). */
export function showStartFailure(e) {
  store.setActionError(e);
  shownStartFailure = store.lastError;
}

/** Starts a bot on this computer (with the splash) and takes the port it answers on. */
async function startBot(sim) {
  const port = Number(await startEngineWithProgress(sim ? 'sim' : 'live', `Starting the ${sim ? 'simulation' : 'live'} bot…`));
  if (port > 0) store.saveSettings(sim ? { simPort: port } : { livePort: port });
  if (shownStartFailure !== null && store.lastError === shownStartFailure) store.dismissError();
  shownStartFailure = null;
}

/** A start or stop has run: the viewed bot is polled and the splash finished. */
async function showStarted() {
  await store.refresh();
  finishSplash();
}

/**
 * A mode button. Inside the desktop window the live bot needs the legal
 * documents accepted; on this computer it is then started, on the user's
 * server looked at, and asked for its key when it has none.
 */
export async function switchMode(mode) {
  resetControlsDraft();
  forgetCredentialsPrompt();
  if (!inShell() || mode !== 'live') return void store.setMode(mode);
  if (!(await ensureAccepted())) {
    store.setMode('paper');
    $$('#mode-switch .mode-btn').forEach((b) => b.classList.toggle('active', b.dataset.mode === 'paper'));
    return;
  }
  if (store.isRemote) {
    store.setMode('live');
    await store.refresh();
    await askForKeyIfMissing(async () => {
      await store.refresh();
      await refreshStatus().catch(() => null);
    });
    return;
  }
  let failure = null;
  try {
    await startBot(false);
  } catch (e) {
    failure = e;
  }
  // Viewing another bot forgets the banner: the failure is shown after it.
  store.setMode('live');
  if (failure !== null) showStartFailure(failure);
  await showStarted();
  await askForKeyIfMissing(async () => {
    await startBot(false);
    await showStarted();
    await refreshStatus().catch(() => null);
  });
}

/**
 * The sidebar's start/stop button: in a browser it goes back to the gate;
 * inside the window it starts or stops the viewed bot, on this computer or
 * as a service of the user's server.
 */
export async function startOrStop() {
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
        // The service needs a few seconds before its API answers: the
        // first try only looks, each later one polls after a second's
        // pause, twenty polls at most.
        await until(
          async (i) => {
            if (i > 0) await store.refresh();
            return store.connected;
          },
          { tries: 21, everyMs: 1000 },
        );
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
      await startBot(sim);
    }
  } catch (e) {
    if (wasConnected) store.setActionError(e);
    else showStartFailure(e);
  }
  b.disabled = false;
  await showStarted();
}
