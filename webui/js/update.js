// The update prompt inside the desktop window: asks the shell for a newer
// version 30 s after load and every six hours (a failed check is tried again
// one, five and thirty minutes later, so a feed that could not be reached at
// start costs no six hours), offers it in a banner above
// the error banner, shows its release notes on request, confirms the install
// (warning about open live positions) and shows the download until the
// program restarts. Nothing installs by itself; a failed check is silent;
// "Later" is remembered per version by the store, so a declined version is
// not offered again. Outside the desktop window every entry point does
// nothing.
//
// `available` is the module's only record of an offer; the banner renders
// from it. One thread: checks, progress events and the install interleave
// only at their awaits, and the check that answers last sets `available`.

import { inShell, checkUpdateOutcome, installUpdate, onUpdateProgress } from './shell.js';
import { confirmModal } from './modal.js';
import { store } from './state.js';
import { $, escapeHtml, errorText } from './util.js';

/** @typedef {import('./shell.js').UpdateInfo} UpdateInfo */

export const FIRST_CHECK_MS = 30000;
export const SIX_HOURS = 6 * 60 * 60 * 1000;
/** The waits before a failed check is tried again; after the last, the six-hour checks go on. */
export const RETRY_MS = [60000, 5 * 60000, 30 * 60000];

/** @type {?UpdateInfo} */
let available = null;
let installing = false;
let failures = 0; // failed checks in a row
let retry = null; // the timer of the next try after a failed check

const hasNotes = (info) => typeof info.notes === 'string' && info.notes !== '';

function render() {
  const host = $('#update-banner');
  if (!host) return;
  const offer = available;
  if (!offer || store.dismissedUpdate === offer.version) {
    host.classList.add('hidden');
    host.innerHTML = '';
    return;
  }
  if (installing) {
    host.innerHTML =
      `<span id="update-text">Downloading version ${escapeHtml(offer.version)}…</span>` +
      '<div class="update-bar"><div id="update-bar-fill" class="update-bar-fill"></div></div>';
    host.classList.remove('hidden');
    return;
  }
  host.innerHTML =
    `<span><b>Version ${escapeHtml(offer.version)} is available.</b> ` +
    `You're on ${escapeHtml(offer.current_version)}.</span>` +
    '<div class="update-actions">' +
    (hasNotes(offer)
      ? '<button type="button" class="btn btn-ghost btn-sm" data-update="notes">What\'s new</button>'
      : '') +
    '<button type="button" class="btn btn-primary btn-sm" data-update="install">Update &amp; restart</button>' +
    '<button type="button" class="btn btn-ghost btn-sm" data-update="later">Later</button>' +
    '</div>';
  host.querySelector('[data-update="install"]').addEventListener('click', () => install(offer));
  host.querySelector('[data-update="later"]').addEventListener('click', () => {
    store.dismissUpdate(offer.version);
    render();
  });
  host.querySelector('[data-update="notes"]')?.addEventListener('click', () => showNotes(offer));
  host.classList.remove('hidden');
}

function showNotes(offer) {
  return confirmModal({
    title: `What's new in ${offer.version}`,
    body: `<div class="update-notes">${escapeHtml(offer.notes).replace(/\n/g, '<br>')}</div>`,
    okLabel: 'Close',
  });
}

function onProgress(payload) {
  const fill = document.getElementById('update-bar-fill');
  if (fill) fill.style.width = payload == null ? '100%' : `${payload}%`;
  const line = document.getElementById('update-text');
  if (line && payload === 100) line.textContent = 'Installing — the app will restart on its own…';
}

async function check() {
  if (installing) return;
  const outcome = await checkUpdateOutcome();
  clearTimeout(retry);
  retry = null;
  if (outcome.failed) {
    // A feed out of reach (no network yet, a busy machine) is asked again
    // soon rather than at the next six-hour check.
    if (failures < RETRY_MS.length) retry = setTimeout(check, RETRY_MS[failures]);
    failures += 1;
  } else {
    failures = 0;
  }
  const info = outcome.failed ? null : outcome.info;
  const before = available ? available.version : null;
  available = info;
  if ((info ? info.version : null) !== before) render();
}

function confirmBody(openCount, liveBot) {
  // Every engine the app starts waits, paused, for a strategy to be picked.
  const stop =
    'The bot will stop and the app will restart; the bots come back paused and open no new trades until you pick a strategy.';
  if (openCount > 0 && liveBot) {
    return (
      `${stop}<br><br><b>You have ${openCount} open position${openCount === 1 ? '' : 's'}.</b> ` +
      'They stay open on the exchange, but nothing will manage their exits for about a minute. ' +
      'Sell them first if that matters.'
    );
  }
  return `${stop} It takes about a minute.`;
}

async function install(offer) {
  if (installing) return;
  const open = Array.isArray(store.positions) ? store.positions.length : 0;
  const ok = await confirmModal({
    title: `Update to version ${offer.version}?`,
    body: confirmBody(open, !store.isSimBot),
    okLabel: 'Update & restart',
  });
  if (!ok || installing) return;
  installing = true;
  render();
  try {
    // On success the program is replaced and restarted; this never settles.
    await installUpdate();
  } catch (e) {
    installing = false;
    render();
    store.setActionError(`The update couldn't be installed: ${errorText(e)}. Your bot was not changed.`);
  }
}

/** Starts the checks: 30 s after this call and then every six hours. */
export function initUpdates() {
  if (!inShell()) return;
  onUpdateProgress(onProgress);
  setTimeout(check, FIRST_CHECK_MS);
  setInterval(check, SIX_HOURS);
}

/** The version on offer, also when the user said "Later" to it; null without one. */
export function pendingUpdate() {
  return available;
}

/** Checks at once; an offer clears the dismissal and shows the banner. */
export async function checkNow() {
  if (!inShell()) return null;
  await check();
  // A render while installing would empty the progress bar.
  if (available && !installing) {
    store.dismissUpdate('');
    render();
  }
  return available;
}
