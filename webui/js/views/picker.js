// The strategy picker: the sheet that asks a bot which started paused,
// awaiting a strategy, what to trade on, drawn into the overlay host
// `picker`. On the simulation bot it also asks for the starting bankroll,
// since choosing the strategy and the amount it runs on are one decision.
//
// A pick runs in a fixed order: the bankroll reset (it restarts the
// simulation engine, so it must come first), the configuration PATCH while
// the engine is still paused, then the resume; the first trade is therefore
// always on the picked strategy. The sheet opens by itself at most once per
// awaiting episode (`maybeShowPicker`, called on every store notification
// while connected); "Choose Strategy" opens it at any time (`openPicker`).

import { store } from '../state.js';
import { inShell, resetSimulation } from '../shell.js';
import { confirmModal, presetNameModal } from '../modal.js';
import { money, escapeHtml, reasonText } from '../util.js';
import { until } from '../wait.js';
import { MAX_STARTING_AMOUNT } from '../api.js';
import { readAmountBox, sameCents } from '../amount.js';
import { PRESETS, savedPresets, presetTraits } from '../strategy.js';

const CUSTOM_SUB = 'Start on the all-sports engine and tune it in Controls';

/** The sheet was opened in the present awaiting episode. */
let shown = false;
/** The sheet may open by itself. */
let armed = true;
/** The sheet's box while it is on screen. */
let sheet = null;
/** A pick is running. */
let working = false;
/** The message line holds the amount rule's refusal, which stays until the box changes. */
let amountRefused = false;
/**
 * The text the amount box was drawn with: left so, it means "carry on",
 * however the balance moves while the sheet is open.
 */
let drawnAmount = null;

const host = () => document.getElementById('picker');
const copy = (v) => JSON.parse(JSON.stringify(v));

export function maybeShowPicker() {
  if (working) return;
  if (!store.isAwaitingStrategy) {
    endEpisode();
    // A bot that was started some other way meanwhile needs no sheet.
    if (sheet) close();
    return;
  }
  if (armed && !shown) {
    shown = true;
    draw();
  }
}

function endEpisode() {
  armed = true;
  shown = false;
}

export function openPicker() {
  shown = true;
  if (working) return;
  draw();
}

// ---------------------------------------------------------------- bankroll

/** The simulation account's cash as the sheet starts from. */
export function currentBalance(status = store.status, config = store.config) {
  const raw = status?.balance ?? config?.starting_balance ?? 100;
  const n = Number(raw);
  return !Number.isFinite(n) || n === 0 || raw === null || raw === '' ? 100 : n;
}

/** The amount box's first text: whole dollars when it is one, else cents. */
export function amountText(balance) {
  return Math.abs(balance - Math.round(balance)) <= 0.005 ? String(Math.round(balance)) : balance.toFixed(2);
}

const hasHistory = () => store.trades.length > 0 || store.positions.length > 0;

function bankrollBlock() {
  drawnAmount = null;
  if (!store.isSimBot) return '';
  const balance = currentBalance();
  drawnAmount = amountText(balance);
  const shell = inShell();
  const help = shell
    ? `Leave it at ${money(balance)} to carry on with the account you have; change it and the simulation starts clean at the ` +
      'new amount (old data archived, not deleted).'
    : `Set at ${money(balance)} by the bot you connected to — changing it needs the desktop app.`;
  return (
    '<div class="card-title" style="margin-top:16px">Money to trade with</div>' +
    `<p class="ctl-help">Test money — nothing real is at risk. ${escapeHtml(help)}</p>` +
    '<div class="fund-row"><span class="fund-prefix">$</span>' +
    `<input id="picker-balance" type="number" step="10" min="1" max="${MAX_STARTING_AMOUNT}" value="${drawnAmount}" autocomplete="off"` +
    (shell ? '' : ' disabled title="Only available in the desktop app"') +
    '></div>'
  );
}

// ---------------------------------------------------------------- rows

/** The subtitle of a saved preset row on this sheet. */
export function savedSubtitle(fields) {
  return presetTraits(fields, false).join(' · ');
}

function row(id, name, sub, saved) {
  const bookmark = saved
    ? ''
    : `<button type="button" class="preset-del" data-saveas="${escapeHtml(id)}" title="Start on this setup and save it under your own name" aria-label="Start and save as a preset">🔖</button>`;
  return (
    `<div class="preset" data-pick="${escapeHtml(id)}"${saved ? ' data-saved="1"' : ''}><div class="preset-txt">` +
    `<div class="preset-name">${escapeHtml(name)}</div><div class="preset-sub">${escapeHtml(sub)}</div></div>` +
    `${bookmark}<span class="preset-badge" style="white-space:nowrap">START →</span></div>`
  );
}

function draw() {
  const h = host();
  if (!h) return;
  const saved = savedPresets();
  let rows = PRESETS.map((p) => row(p.id, p.name, p.id === 'custom' ? CUSTOM_SUB : p.sub, false)).join('');
  if (saved.length) {
    rows += '<div class="card-title" style="margin-top:14px">My presets</div>';
    rows += saved.map((p) => row(p.id, p.name, savedSubtitle(p.fields), true)).join('');
  }
  h.innerHTML =
    '<div class="modal-box" role="dialog" aria-modal="true" style="width:460px;max-height:calc(100vh - 40px);overflow-y:auto">' +
    '<h3>Pick a strategy to start</h3>' +
    '<p>The bot is holding and will not open any trades until you choose. Your pick is applied first, then trading resumes — ' +
    'so the first trade is always on the strategy you picked.</p>' +
    bankrollBlock() +
    `<div class="picker-rows" style="margin-top:16px">${rows}</div>` +
    '<div id="picker-msg" class="stat-sub"></div>' +
    '<div class="modal-actions"><button type="button" id="picker-dismiss" class="btn btn-ghost">Keep paused for now</button></div>' +
    '</div>';
  h.onclick = onClick;
  h.oninput = onInput;
  amountRefused = false;
  h.classList.remove('hidden');
  sheet = h.firstElementChild;
}

function onInput(e) {
  if (!amountRefused || e.target?.id !== 'picker-balance') return;
  amountRefused = false;
  say('');
}

function close() {
  working = false;
  const drawn = sheet;
  sheet = null;
  const h = host();
  // The credentials sheet shares the host and may have been drawn over this one.
  if (!h || !drawn || h.firstElementChild !== drawn) return;
  h.classList.add('hidden');
  h.onclick = null;
  h.oninput = null;
  h.innerHTML = '';
}

function say(text, bad = false) {
  amountRefused = false;
  const msg = document.getElementById('picker-msg');
  if (!msg) return;
  msg.textContent = text;
  msg.className = bad ? 'stat-sub neg' : 'stat-sub';
}

function lock(on) {
  working = on;
  const h = host();
  if (!h) return;
  h.querySelectorAll('[data-pick]').forEach((r) => {
    r.style.pointerEvents = on ? 'none' : '';
  });
  // Dismissing mid-pick would let the sheet be drawn again under the pick.
  const dismiss = document.getElementById('picker-dismiss');
  if (dismiss) dismiss.disabled = on;
  const box = document.getElementById('picker-balance');
  if (box && inShell()) box.disabled = on;
}

// ---------------------------------------------------------------- picking

async function waitForEngine() {
  await until(
    async () => {
      await store.refresh();
      return store.connected;
    },
    { tries: store.isRemote ? 60 : 20, everyMs: 500, pauseAfterLast: true },
  );
}

/**
 * The starting amount the box asks for by the amount rule: null when it
 * leaves the account as it is, false once the message line has said why it
 * cannot be used.
 */
function typedBalance() {
  const box = document.getElementById('picker-balance');
  if (!box || !inShell()) return null;
  if (box.value.trim() === drawnAmount) return null;
  const { amount, error } = readAmountBox(box, { what: 'a starting amount', max: MAX_STARTING_AMOUNT });
  if (error) {
    say(error, true);
    amountRefused = true;
    return false;
  }
  return sameCents(amount, currentBalance()) ? null : amount;
}

/** Sets the simulation's starting amount when it changed; false stops the pick. */
async function applyBalance() {
  const amount = typedBalance();
  if (amount === false) return false;
  if (amount === null) return true;
  if (hasHistory()) {
    const yes = await confirmModal({
      title: `Start a clean simulation account at ${money(amount)}?`,
      body:
        'This simulation account has trades on it. Its balance, positions and trade history are archived (renamed, not deleted) ' +
        `and the simulation bot restarts with a fresh ${money(amount)} account, then starts on the strategy you picked. ` +
        'Your live account is not touched.',
      okLabel: 'Reset and start',
      danger: true,
    });
    if (!yes) return false;
  }
  say(`Setting the simulation account to ${money(amount)}…`);
  const port = Number(await resetSimulation(amount));
  if (port > 0) store.saveSettings({ simPort: port });
  await waitForEngine();
  say(`Simulation account set to ${money(amount)} — starting…`);
  return true;
}

function findPreset(id, saved) {
  return saved ? savedPresets().find((p) => p.id === id) : PRESETS.find((p) => p.id === id);
}

async function pick(rowEl) {
  const id = rowEl.getAttribute('data-pick');
  const saved = rowEl.getAttribute('data-saved') === '1';
  const preset = findPreset(id, saved);
  if (!preset) return;
  rowEl.classList.add('active');
  lock(true);
  try {
    if (!(await applyBalance())) {
      lock(false);
      rowEl.classList.remove('active');
      return;
    }
    await store.patch(copy(preset.fields));
    await store.resume();
    if (saved) store.markPresetApplied(id);
    close();
    endEpisode(); // the resume ended it
  } catch (e) {
    say(reasonText(e), true);
    lock(false);
    rowEl.classList.remove('active');
  }
}

async function startAndSave(id) {
  const preset = findPreset(id, false);
  if (!preset) return;
  // A refused amount is said before the name is asked for.
  if (typedBalance() === false) return;
  const name = await presetNameModal(
    'Start and save as a preset',
    'Applies this setup, starts trading, and saves it under a name you can re-apply in one tap.',
    'Apply, Save & Start',
  );
  if (!name) return;
  lock(true);
  try {
    if (!(await applyBalance())) {
      lock(false);
      return;
    }
    await store.patch(copy(preset.fields));
    await store.resume();
    store.savePreset(name);
    close();
    endEpisode(); // the resume ended it
  } catch (e) {
    say(reasonText(e), true);
    lock(false);
  }
}

function onClick(e) {
  const t = e.target;
  if (!(t instanceof Element)) return;
  if (t.closest('#picker-dismiss')) {
    if (working) return;
    armed = false;
    close();
    return;
  }
  if (working) return;
  const saveAs = t.closest('[data-saveas]');
  if (saveAs) {
    startAndSave(saveAs.getAttribute('data-saveas'));
    return;
  }
  const rowEl = t.closest('[data-pick]');
  if (rowEl) pick(rowEl);
}
