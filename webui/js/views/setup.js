// The exchange connection: where the user adds, replaces or removes the
// exchange API key of the live bot. Two faces share one save path: the
// Connection tab (view `setup`, rendered on entry and after its own actions,
// never by a poll, so a key being pasted survives every poll) and the
// credentials sheet in the overlay host #picker, which the chrome opens the
// moment the live bot is viewed without a key.
//
// The credential store is machine-wide (on the user's server, server-wide):
// either engine reads and writes it, and the live engine is not running
// while no key exists. So every credentials request goes to the viewed
// engine first and then to the other one (the store's `credRequest`), and
// the status read last is the store's `credentials`.
//
// The private key is write-only: it leaves the page once, in the POST body,
// and the field is emptied as soon as the engine accepts it. It is never
// read back, logged, stored in the page's storage or put into a message.

import { store } from '../state.js';
import { confirmModal } from '../modal.js';
import { $, escapeHtml, errorText, reasonText } from '../util.js';

/** @typedef {import('../api.js').CredentialStatus} CredentialStatus */

const GET_TIMEOUT = 12000;
const SAVE_TIMEOUT = 30000;

let replacing = false;
let saving = false;
/** The Connection tab's section while the tab is on screen (from entry until `leaveSetup`). @type {?HTMLElement} */
let container = null;
let sheetOpen = false;
/** The forms whose message line shows a refusal, which the next typed key clears. */
const refused = new WeakSet();

const isError = (s) => !!(s && typeof s === 'object' && 'error' in s);

/**
 * Reads the status again; a failure keeps the previous one. Answers the
 * status now held (null while none was ever read). Repaints the tab when it
 * is on screen, since the status or the viewed bot may have changed.
 */
export async function refreshStatus() {
  if (await store.refreshCredentials()) replacing = false;
  if (container) paintTab();
  return isError(store.credentials) ? null : store.credentials;
}

// ---------------------------------------------------------------- key steps

const KEY_STEPS =
  '<ol class="key-steps">' +
  "<li>Sign in at <b>kalshi.com</b>, the exchange's real site. Keys made on the exchange's demo site do not work here.</li>" +
  '<li>Click your profile icon at the top right, then <b>Account &amp; security</b>. Or go straight to <b>kalshi.com/account/profile</b>.</li>' +
  '<li>Scroll to <b>API Keys</b> and click <b>Create Key</b>.</li>' +
  '<li>Give it any name, e.g. <b>Torvessan</b>. Leave the key type on <b>Ed25519</b> (the default) — RSA works too.</li>' +
  '<li>Leave <b>Read only</b> unticked. The bot has to be able to place and cancel orders.</li>' +
  '<li>Click <b>Create</b>. The exchange shows a <b>Key ID</b> and a private key (it may also download it as a file). ' +
  'Copy the Key ID into the first box, and paste the whole private key, from its <code>-----BEGIN … PRIVATE KEY-----</code> ' +
  'line to its <code>-----END … PRIVATE KEY-----</code> line, into the second box, or use <b>Load from file…</b>.</li>' +
  '</ol>' +
  '<p class="ctl-help" style="margin-top: 8px">The exchange shows the private key only once and keeps no copy. ' +
  'If you lose it, delete that key on Kalshi and make a new one. ' +
  'Deleting the key on Kalshi cuts the bot off instantly, any time you like.</p>';

// ---------------------------------------------------------------- the form

const KEY_ID_PLACEHOLDER = '00000000-0000-0000-0000-000000000000';
const PEM_PLACEHOLDER = '-----BEGIN PRIVATE KEY-----&#10;…&#10;-----END PRIVATE KEY-----';

function fieldsMarkup(rows) {
  return (
    '<label class="field"><span>API key ID</span>' +
    `<input type="text" data-cred="key-id" autocomplete="off" autocapitalize="off" spellcheck="false" placeholder="${KEY_ID_PLACEHOLDER}"></label>` +
    '<label class="field"><span>Private key file contents</span>' +
    `<textarea data-cred="pem" rows="${rows}" autocomplete="off" autocapitalize="off" spellcheck="false" ` +
    `style="font-family: var(--font-mono); resize: vertical" placeholder="${PEM_PLACEHOLDER}"></textarea></label>` +
    '<input type="file" data-cred="file" accept=".pem,.key,.txt" class="hidden">'
  );
}

const LOAD_BUTTON = '<button type="button" class="btn btn-ghost" data-cred="load">Load from file…</button>';
const SAVE_BUTTON = '<button type="button" class="btn btn-primary" data-cred="save">Connect &amp; verify</button>';
const MESSAGE_LINE = '<div class="fund-msg" data-cred="msg" role="status"></div>';

function setMessage(root, text, tone = '') {
  const msg = $('[data-cred="msg"]', root);
  if (!msg) return;
  msg.className = 'fund-msg' + (tone ? ' ' + tone : '');
  msg.textContent = text;
  if (tone === 'neg') refused.add(root);
  else refused.delete(root);
}

const PEM_BLOCK_RE = /^-----BEGIN ([A-Z0-9 ]+)-----[ \t]*\r?\n[\s\S]*?-----END ([A-Z0-9 ]+)-----$/;
const ACCEPTED_LABELS = ['PRIVATE KEY', 'RSA PRIVATE KEY'];

/**
 * What is wrong with a pasted private key before anything is sent, or ''.
 * The engine checks the key itself; this only catches the usual mix-ups
 * (a public key, a certificate, another key format) at once.
 */
export function pemProblem(pem) {
  if (/-----BEGIN [A-Z ]*PUBLIC KEY-----/.test(pem)) return 'That is a public key; paste the private key instead.';
  if (/-----BEGIN [A-Z0-9 ]*CERTIFICATE[A-Z ]*-----/.test(pem))
    return 'That is a certificate; paste the private key instead.';
  const m = pem.match(PEM_BLOCK_RE);
  const blocks = pem.match(/-----BEGIN /g) || [];
  if (!m || blocks.length !== 1 || m[1] !== m[2]) {
    return 'The private key must be one PEM block, from its -----BEGIN … PRIVATE KEY----- line to its -----END … PRIVATE KEY----- line.';
  }
  if (m[1] === 'ENCRYPTED PRIVATE KEY' || /Proc-Type:\s*4,ENCRYPTED/.test(pem)) {
    return 'The private key is protected by a passphrase; export it without one.';
  }
  if (!ACCEPTED_LABELS.includes(m[1]))
    return `A key in the ${m[1]} format can't be used; export it as a PEM private key.`;
  return '';
}

/**
 * Saves the form inside `root`: answers true once the engine accepted the
 * key. Only one save runs at a time across both forms.
 */
async function save(root) {
  if (saving) return false;
  const idEl = $('[data-cred="key-id"]', root);
  const pemEl = $('[data-cred="pem"]', root);
  const button = $('[data-cred="save"]', root);
  const keyId = idEl.value.trim();
  const pem = pemEl.value.trim();
  if (!keyId || !pem) {
    setMessage(root, 'Both fields are required.', 'neg');
    return false;
  }
  const problem = pemProblem(pem);
  if (problem) {
    setMessage(root, problem, 'neg');
    return false;
  }
  saving = true;
  button.disabled = true;
  setMessage(root, 'Verifying with the exchange…');
  try {
    await store.credRequest('/credentials', {
      method: 'POST',
      body: { api_key_id: keyId, private_key_pem: pem },
      timeout: SAVE_TIMEOUT,
    });
  } catch (e) {
    setMessage(root, reasonText(e), 'neg');
    return false;
  } finally {
    saving = false;
    button.disabled = false;
  }
  pemEl.value = '';
  replacing = false;
  await refreshStatus();
  setMessage(root, 'Connected.', 'pos');
  store.refresh();
  paintTab();
  return true;
}

/** Wires a form's buttons and file chooser, all found inside `root`. */
function wireForm(root, onSave) {
  const file = $('[data-cred="file"]', root);
  // A refusal speaks of the key that was refused; a new key starts afresh.
  const clearError = () => {
    if (refused.has(root)) setMessage(root, '');
  };
  for (const field of ['key-id', 'pem']) $(`[data-cred="${field}"]`, root).addEventListener('input', clearError);
  $('[data-cred="load"]', root).addEventListener('click', () => file.click());
  file.addEventListener('change', async () => {
    const chosen = file.files && file.files[0];
    file.value = '';
    if (!chosen) return;
    try {
      $('[data-cred="pem"]', root).value = await chosen.text();
      clearError();
    } catch (e) {
      setMessage(root, "That file couldn't be read: " + errorText(e), 'neg');
    }
  });
  $('[data-cred="save"]', root).addEventListener('click', onSave);
}

// ---------------------------------------------------------------- the tab

/** The chrome leaves the tab: a status read from now on repaints nothing. */
export function leaveSetup() {
  container = null;
}

export async function renderSetup(el) {
  container = el;
  if (!store.credentials) {
    el.innerHTML = '<p class="tab-intro">Checking the exchange connection…</p>';
    if (await store.refreshCredentials(true)) replacing = false;
  }
  paintTab();
}

function paintTab() {
  const el = container;
  if (!el) return;
  const status = store.credentials;
  if (isError(status)) {
    el.innerHTML =
      '<div class="card"><div class="card-title">Connection</div>' +
      `<p>Couldn't read credential status: ${escapeHtml(status.error)}</p></div>`;
    return;
  }
  const s = status || {};
  if (s.simulation_locked && store.isSimBot) {
    el.innerHTML =
      '<div class="card"><div class="card-title">Exchange connection</div>' +
      '<p class="tab-intro">This is the <b>simulation</b> bot. It runs the same code and the same live data feeds, ' +
      'but it can never place a real order — it has its own play-money balance and its own trade history, ' +
      'and it ignores any stored API key by design.</p>' +
      '<p class="tab-intro">To connect a real account, switch to <b>Live</b> in the sidebar and open Connection there.</p>' +
      '</div>';
    return;
  }
  if (s.configured && !replacing) {
    const metric = (label, value) =>
      `<div class="metric"><div class="metric-label">${label}</div><div class="metric-value">${escapeHtml(value)}</div></div>`;
    el.innerHTML =
      '<div class="card"><div class="card-title">Exchange connection</div>' +
      '<div class="metric-row">' +
      metric('Status', s.paper_mode ? 'Key stored — simulating' : 'Connected — trading live') +
      metric('API key', s.api_key_id_masked || '—') +
      metric('Stored in', s.backend_label || '—') +
      '</div>' +
      `<p class="ctl-help">Your private key is stored in ${escapeHtml(s.backend_label || 'this computer')} ` +
      'and is never shown again or sent anywhere except the exchange.</p>' +
      '<div class="quick-actions">' +
      '<button type="button" class="btn btn-ghost" data-cred="replace">Replace key</button>' +
      '<button type="button" class="btn btn-red" data-cred="disconnect">Disconnect</button>' +
      '</div></div>';
    $('[data-cred="replace"]', el).addEventListener('click', () => {
      replacing = true;
      paintTab();
    });
    $('[data-cred="disconnect"]', el).addEventListener('click', disconnect);
    return;
  }
  el.innerHTML =
    '<div class="card"><div class="card-title">Connect your exchange account</div>' +
    '<p class="tab-intro">The bot trades through your own exchange account using an API key that you create. ' +
    'Until a key is added it can only run simulations. Your key is stored on this computer in ' +
    `${escapeHtml(s.backend_label || "the bot's own credential store")} — it is never sent anywhere except to the exchange itself.</p>` +
    fieldsMarkup(7) +
    `<div class="quick-actions">${SAVE_BUTTON}${LOAD_BUTTON}` +
    (replacing ? '<button type="button" class="btn btn-ghost" data-cred="cancel">Cancel</button>' : '') +
    `</div>${MESSAGE_LINE}` +
    '<p class="ctl-help">The key is checked against the exchange before it\'s saved, so you\'ll know straight away ' +
    'if something is wrong. After connecting, the bot stays paused until you pick a strategy.</p>' +
    '</div>' +
    `<div class="card"><div class="card-title">Making the key on Kalshi</div>${KEY_STEPS}</div>`;
  const form = el.querySelector('.card');
  wireForm(form, () => save(form));
  const cancel = $('[data-cred="cancel"]', el);
  if (cancel) {
    cancel.addEventListener('click', async () => {
      replacing = false;
      await refreshStatus();
      paintTab();
    });
  }
}

async function disconnect() {
  const ok = await confirmModal({
    title: 'Disconnect the exchange?',
    body:
      'Removes the stored API key from this computer. The bot drops back to simulation and stops trading for real. ' +
      'Open positions are left alone on the exchange.',
    okLabel: 'Disconnect',
    danger: true,
  });
  if (!ok) return;
  try {
    await store.credRequest('/credentials', { method: 'DELETE', timeout: GET_TIMEOUT });
  } catch (e) {
    store.setActionError(e);
  }
  await refreshStatus();
  store.refresh();
  paintTab();
}

// ---------------------------------------------------------------- the sheet

function closeSheet() {
  sheetOpen = false;
  const host = $('#picker');
  host.classList.add('hidden');
  host.innerHTML = '';
}

/**
 * Opens the credentials sheet unless it is open already. `onSaved` runs
 * after a successful save (the chrome starts the live engine with it); its
 * failure goes to the banner and the key stays saved.
 */
export function openCredentialsModal(onSaved) {
  if (sheetOpen) return;
  sheetOpen = true;
  const host = $('#picker');
  host.innerHTML =
    '<div class="modal-box sheet" role="dialog" aria-modal="true" aria-label="Connect your exchange account">' +
    '<h3>Connect your exchange account</h3>' +
    '<p>The bot trades through your own account using an API key that you create. Until a key is added the live bot ' +
    'can only simulate — it cannot place an order. Your key is stored on this computer and is never sent anywhere ' +
    'except the exchange.</p>' +
    `<details class="key-howto" open style="margin: 14px 0"><summary>How to make the key on Kalshi</summary>${KEY_STEPS}</details>` +
    fieldsMarkup(6) +
    `<div class="quick-actions" style="margin-top: 0">${LOAD_BUTTON}</div>${MESSAGE_LINE}` +
    '<div class="modal-actions">' +
    '<button type="button" class="btn btn-ghost" data-cred="later">Not now</button>' +
    SAVE_BUTTON +
    '</div></div>';
  const box = host.firstElementChild;
  wireForm(box, async () => {
    if (!(await save(box))) return;
    if (!box.isConnected) return; // "Not now" was pressed while the key was on its way
    closeSheet();
    if (onSaved) {
      try {
        await onSaved();
      } catch (e) {
        store.setActionError(e);
      }
    }
    store.emit();
  });
  $('[data-cred="later"]', box).addEventListener('click', () => {
    closeSheet();
    store.setMode('paper');
  });
  host.classList.remove('hidden');
}
