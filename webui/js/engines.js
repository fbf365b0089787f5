// Starting and stopping the bots from the chrome: following an engine's start
// on the splash (the start-up's wait for the engines the shell launched, and
// every start after it), the engine start with the splash while it takes
// long, the mode switch (the live bot is started, or on the user's server
// looked at, and asked for its key when it has none), and the sidebar's
// start/stop button, whose progress is the store's `engineAction`.
//
// The page names the bots 'live' and 'paper', as the store, the engine's
// paths, the server's commands and the shell's engine commands do; only the
// shell's endpoints report keeps 'sim' for the simulation bot, and
// `engineEntry` of shell.js is the one place that reads it.

import { store } from './state.js';
import { endpoints, engineEntry, startEngine, stopEngine, serverControl, inShell, portOf } from './shell.js';
import { showSplash, splashStep, splashNote, splashSkipped, finishSplash, hideSplash, STEPS } from './splash.js';
import { sleep, until } from './wait.js';
import { resetControlsDraft } from './views/controls.js';
import { ensureAccepted } from './legal.js';
import { refreshStatus } from './views/setup.js';
import { forgetCredentialsPrompt, askForKeyIfMissing } from './chrome.js';
import { showGate } from './gate.js';

const SLOW_LAUNCH_NOTE = 'This is the slow part — it only happens at launch.';
const SLOW_START_NOTE = 'This is the slow part — it only happens once per start.';
// A service the server started needs a few seconds before its API answers.
const SERVER_START_POLLS = 20;

const stepIndex = (key) => STEPS.findIndex(([k]) => k === key);

/** The splash step that an endpoints answer shows for one bot ('paper' or 'live'). */
function reportedStep(ep, mode) {
  if (ep && ep.server && ep.server.url) return 'connect';
  if (!ep || !ep.token) return 'token';
  const entry = engineEntry(ep, mode);
  if (!entry || !entry.running) return 'engine';
  return portOf(entry) ? 'connect' : 'port';
}

/** A followed start has ended: the note goes, and a bot that came up shows the last step. */
function endFollowing(ready) {
  splashNote('');
  if (ready) splashStep('connect');
}

/**
 * Follows a bot's start on the splash. Asks the shell for the endpoints
 * (every `everyMs`, at most `tries` times, until `stop()` answers true, also
 * once an answer has come), marks the step its answer shows for `mode` (a
 * step before `from` is not shown and leaves the splash as it is), and the
 * first time the engine runs without a port shows `note`. `settle(ep, step)`
 * is asked after every answer; the first that is not null ends the loop and
 * is answered. Answers null when none settled.
 */
async function followStart(mode, { from, note, everyMs, tries, stop, settle }) {
  let noted = false;
  let outcome = null;
  await until(
    async () => {
      const ep = await endpoints();
      if (stop()) return true;
      const step = reportedStep(ep, mode);
      if (stepIndex(step) >= stepIndex(from)) splashStep(step);
      if (step === 'port' && !noted) {
        noted = true;
        splashNote(note);
      }
      outcome = await settle(ep, step);
      return outcome !== null;
    },
    { tries, everyMs, stop, pauseAfterLast: true },
  );
  return outcome;
}

/**
 * The start-up's wait for the engines the shell launches by itself, on the
 * splash: once a second, 60 times at most, until the user skips it. Answers
 * `{ready: true}` once the store has the simulation engine's (or the
 * server's) address, `{failure}` with the sentence of a simulation engine
 * that ended at start (no point waiting out the tries for it), or null.
 * The splash is left at its last step when ready, its note cleared either way.
 */
export async function followLaunch() {
  const outcome = await followStart('paper', {
    from: 'shell',
    note: SLOW_LAUNCH_NOTE,
    everyMs: 1000,
    tries: 60,
    stop: splashSkipped,
    settle: async (ep, step) => {
      if (step === 'connect') return (await store.autoConfigure(true)) ? { ready: true } : null;
      const sim = engineEntry(ep, 'paper');
      const why = sim && !sim.running ? sim.start_error : null;
      return why ? { failure: why } : null;
    },
  });
  endFollowing(outcome?.ready === true);
  return outcome;
}

/**
 * Starts a bot ('paper' or 'live') through the shell and answers its port;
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
  // The display runs beside the start and only reads; nothing waits for it.
  void followStart(mode, {
    from: 'engine',
    note: SLOW_START_NOTE,
    everyMs: 700,
    tries: Infinity,
    stop: () => settled || splashSkipped(),
    settle: (ep, step) => (step === 'connect' ? true : null),
  });
  const r = await start;
  if (r.ok) {
    endFollowing(true);
    return r.port;
  }
  hideSplash();
  throw r.error;
}

/** Shows in the banner why a bot did not start (the shell's sentence). */
export function showStartFailure(e) {
  store.setStartFailure(e);
}

/** Starts a bot on this computer (with the splash) and takes the port it answers on. */
async function startBot(sim) {
  const port = Number(
    await startEngineWithProgress(sim ? 'paper' : 'live', `Starting the ${sim ? 'simulation' : 'live'} bot…`),
  );
  if (port > 0) store.saveSettings(sim ? { simPort: port } : { livePort: port });
  store.forgetStartFailure();
}

/** A start or stop has run: the viewed bot is polled and the splash finished. */
async function showStarted() {
  await store.refresh();
  finishSplash();
}

/**
 * Whether `failure` is the sentence of an engine that ended at start, as
 * the shell still reports it for that bot ('paper' or 'live'): the engine's
 * own reason, where a refusal (no key yet, the documents not accepted) is
 * answered by the screen that comes next.
 */
async function endedAtStart(mode, failure) {
  const entry = engineEntry(await endpoints(), mode);
  const why = entry ? entry.start_error : null;
  return typeof why === 'string' && why !== '' && why === String(failure?.message ?? failure);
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
  if (!(await ensureAccepted())) return void store.setMode('paper');
  store.server.legalAccepted();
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
  // Viewing another bot clears the banner. A refusal stays cleared: the
  // credentials sheet below is the answer to a missing key, and a banner
  // behind it would name another screen. A live engine that ended at start
  // has nothing else to say why, so its sentence is shown again.
  store.setMode('live');
  if (failure !== null && (await endedAtStart('live', failure))) showStartFailure(failure);
  await showStarted();
  await askForKeyIfMissing(async () => {
    await startBot(false);
    await showStarted();
    await refreshStatus().catch(() => null);
  });
}

/**
 * Polls a bot that the server has just started until it answers, a
 * second apart, SERVER_START_POLLS polls at most (the first look does not
 * poll).
 */
function untilServerBotAnswers() {
  return until(
    async (i) => {
      if (i > 0) await store.refresh();
      return store.connected;
    },
    { tries: SERVER_START_POLLS + 1, everyMs: 1000 },
  );
}

/** The banner's sentence for a bot the server started that did not answer. */
function notAnsweringAfterStart(sim) {
  const why = store.pollError ? ` (${store.pollError})` : '';
  return (
    `The ${sim ? 'simulation' : 'live'} bot was started on the server but still isn't answering after ` +
    `${SERVER_START_POLLS} seconds${why}.`
  );
}

/**
 * The sidebar's start/stop button: in a browser it goes back to the gate;
 * inside the window it starts or stops the viewed bot, on this computer or
 * as a service of the user's server. While it runs the store's
 * `engineAction` says so, which keeps a second press out; it ends after the
 * poll that shows the outcome, so the button goes from "Starting…" straight
 * to what came of it.
 */
export async function startOrStop() {
  if (!inShell() && !store.isRemote) {
    store.stop();
    showGate();
    return;
  }
  if (!inShell()) return; // hidden: a browser on the server cannot start or stop it
  if (store.engineAction) return;
  const wasConnected = store.connected;
  const sim = store.isSimBot;
  store.setEngineAction(wasConnected ? 'stopping' : 'starting');
  try {
    if (store.isRemote) await startOrStopOnServer(sim, wasConnected);
    else await startOrStopHere(sim, wasConnected);
  } finally {
    store.setEngineAction(null);
  }
}

async function startOrStopOnServer(sim, wasConnected) {
  let refused = false;
  try {
    await serverControl(sim ? 'paper' : 'live', wasConnected ? 'stop' : 'start');
    if (wasConnected) store.showBotStopped();
    else await untilServerBotAnswers();
  } catch (e) {
    refused = true;
    if (wasConnected) store.setActionError(e);
    else showStartFailure(e);
  }
  await store.refresh();
  // The server screen's figures follow what the sidebar did.
  store.server.checkHealth();
  if (wasConnected || refused) return;
  // A start the server took whose bot never answered says so, rather than
  // going back to the start label without a word.
  if (store.connected) store.forgetStartFailure();
  else showStartFailure(notAnsweringAfterStart(sim));
}

async function startOrStopHere(sim, wasConnected) {
  try {
    if (wasConnected) {
      await stopEngine(sim ? 'paper' : 'live');
      store.showBotStopped();
    } else {
      await startBot(sim);
    }
  } catch (e) {
    if (wasConnected) store.setActionError(e);
    else showStartFailure(e);
  }
  await showStarted();
}
