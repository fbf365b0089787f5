// The "Run on a server" screen. Inside the desktop window it walks the user
// through renting a Linux server, shows this app's public SSH key, installs
// the bots there (optionally carrying the accounts over) with the installer's
// log streaming in, then shows the server with both bots' health, restarts
// them, shows the live bot's server log, updates the server's program,
// offers the phone link with its QR code, and finally forgets the server or
// moves the bots back. In a plain browser it only says where this is done.
//
// A self-rendering view: it paints when entered and after each change of
// the store's server session (`store.server`, which holds what the screen
// knows and runs its steps through the shell's server commands), never
// because the store polled. This module keeps only the section it paints
// into and the QR encoder. Everything from the shell, the server or the user enters markup
// through escapeHtml; the bots' token appears only inside the phone link and
// its QR code, never in a log box or a notice.

import { store } from '../state.js';
import { inShell } from '../shell.js';
import { confirmModal } from '../modal.js';
import { escapeHtml, money, preserveFocus, wireOnce } from '../util.js';
import { ownCertificate } from '../server_session.js';
import { patchChildren, morphPart } from '../patch.js';

// The QR encoder is the packaged qrcode-generator, which the build places
// beside the page at js/vendor/qrcode.js. It loads on its own, so the page's
// start never waits for it; a page served without it still works, with an
// empty code box.
let qrcode = null;
import('../vendor/qrcode.js').then(
  (m) => {
    qrcode = typeof m.default === 'function' ? m.default : typeof m.qrcode === 'function' ? m.qrcode : null;
    // A phone card painted before the encoder arrived gets its code now.
    if (qrcode && host && srv.info && host.querySelector('.srv-qr')) paint();
  },
  () => {},
);

const COPY_RESET_MS = 1600;
const TOKEN_MASK = '••••••••••••';
// A token shorter than this is not hunted for in other texts: it would match
// ordinary words. The installer's tokens are far longer.
const MIN_REDACTED_TOKEN = 8;

const EMPTY_ADDRESS = 'Type the server’s public IP address first.';
const PRIVATE_TAIL =
  " is a private address — it only works inside the server company's own network, so this computer can't reach it. " +
  "Use the server’s Public IPv4 instead (on DigitalOcean it's on the Droplet's page, above the Private IP).";
// 127.x.x.x is this computer itself, not a private network of the server company.
const LOOPBACK_TAIL =
  " is this computer's own address, not the server's, so the bots would not move anywhere. " +
  "Type the server’s Public IPv4 instead (on DigitalOcean it's on the Droplet's page).";
// ---------------------------------------------------------------- module state

let host = null;
// A failed "Copy link" showed the whole link in its row until the next paint.
let linkShown = false;
const srv = store.server;
srv.listen((what) => (what === 'log' ? paintLogOnly() : paint()));

// ---------------------------------------------------------------- pure helpers

/**
 * The installer's log for display: its machine-readable lines (one of them
 * carries the server's token) are dropped, runs of blank lines shortened.
 */
export function cleanLog(text) {
  const lines = String(text ?? '').split('\n');
  const kept = lines.filter((line) => !/^TORVESSAN_[A-Z_]+(=|$)/.test(line.trim()));
  return kept
    .join('\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

/**
 * The private IPv4 address inside a typed server address, as typed (leading
 * zeros kept, port left out), or the empty text when it is public or not a
 * plain IPv4 address.
 */
export function privateAddress(typed) {
  let text = String(typed ?? '');
  const at = text.lastIndexOf('@');
  if (at >= 0) text = text.slice(at + 1);
  const m = /^([0-9]+)\.([0-9]+)\.([0-9]+)\.([0-9]+)(?::[0-9]+)?$/.exec(text);
  if (!m) return '';
  const a = Number(m[1]);
  const b = Number(m[2]);
  const isPrivate =
    a === 10 ||
    (a === 172 && b >= 16 && b <= 31) ||
    (a === 192 && b === 168) ||
    a === 127 ||
    (a === 100 && b >= 64 && b <= 127);
  return isPrivate ? `${m[1]}.${m[2]}.${m[3]}.${m[4]}` : '';
}

/**
 * The shell's own sentence for an address it would refuse, or the empty
 * text: the page checks first, so a malformed address (a name that begins
 * with "-", blanks inside it) is never sent at all.
 */
export function addressProblem(typed) {
  let text = String(typed ?? '').trim();
  while (text.startsWith('ssh://')) text = text.slice(6);
  text = text.replace(/\/+$/, '');
  if (!text) return "Type the server's address (its IP address, like 203.0.113.7).";
  let user = 'root';
  let rest = text;
  const at = text.indexOf('@');
  if (at >= 0) {
    user = text.slice(0, at);
    rest = text.slice(at + 1);
  }
  let name = rest;
  const colon = rest.lastIndexOf(':');
  if (colon >= 0 && rest.indexOf(':') === colon) {
    name = rest.slice(0, colon);
    const port = rest.slice(colon + 1);
    if (!/^\+?[0-9]+$/.test(port) || Number(port.replace(/^\+/, '')) > 65535) return `'${port}' isn't a port number`;
  }
  if (!name || name.startsWith('-') || !/^[A-Za-z0-9.-]+$/.test(name))
    return `'${name}' doesn't look like a server address`;
  if (!user || user.startsWith('-') || !/^[A-Za-z0-9._-]+$/.test(user))
    return `'${user}' doesn't look like a user name`;
  return '';
}

/** The link a phone opens: the server's live page with the token in the fragment. */
export function phoneLink(record) {
  const base = String(record?.url ?? '').replace(/\/+$/, '');
  return base + '/live/ui/#token=' + encodeURIComponent(String(record?.token ?? ''));
}

function maskedLink(link) {
  const cut = link.indexOf('#token=');
  return cut < 0 ? link : link.slice(0, cut + '#token='.length) + TOKEN_MASK;
}

/**
 * The QR code of a text as scalable SVG markup: byte mode, error correction
 * M, the smallest version that holds it, the standard's mask choice; 4 units
 * per module and a 4-unit margin. The empty text when it cannot be encoded
 * (too long for version 40, or no encoder).
 */
export function qrSvg(text) {
  if (!qrcode) return '';
  try {
    const qr = qrcode(0, 'M');
    // Byte mode takes one character per byte: hand it the UTF-8 bytes.
    const bytes = new TextEncoder().encode(String(text ?? ''));
    let latin1 = '';
    for (const b of bytes) latin1 += String.fromCharCode(b);
    qr.addData(latin1, 'Byte');
    qr.make();
    const count = qr.getModuleCount();
    const size = count * 4 + 8;
    let path = '';
    for (let row = 0; row < count; row++) {
      for (let col = 0; col < count; col++) {
        if (qr.isDark(row, col)) path += `M${col * 4 + 4} ${row * 4 + 4}h4v4h-4z`;
      }
    }
    return (
      `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${size} ${size}" preserveAspectRatio="xMinYMin meet" ` +
      `shape-rendering="crispEdges"><rect width="${size}" height="${size}" fill="#fff"/>` +
      `<path d="${path}" fill="#000"/></svg>`
    );
  } catch {
    return '';
  }
}

// The token never shows outside the phone link, even if a log or an error
// text should carry it.
function hideToken(text) {
  const s = String(text ?? '');
  const token = srv.info && typeof srv.info.token === 'string' ? srv.info.token : '';
  if (token.length < MIN_REDACTED_TOKEN) return s;
  return s.split(token).join(TOKEN_MASK).split(encodeURIComponent(token)).join(TOKEN_MASK);
}

const shown = (text) => escapeHtml(hideToken(text));

// ---------------------------------------------------------------- entry

/** Renders the screen into `el`; inside the window it first asks the shell what it needs. */
export async function renderServer(el) {
  host = el;
  if (inShell()) await srv.load();
  paint();
}

// ---------------------------------------------------------------- painting

function paint() {
  if (!host) return;
  preserveFocus(host, build);
}

// Each card is an element of its own that a repaint keeps as it is when its
// markup did not change, so a click on the phone card is never lost to a
// health probe that rebuilt the card under the pointer. A card with buttons
// whose state changes (disabled while a step runs, a notice beside them) is
// made of pieces that a repaint brings up to date one by one, in place
// wherever a piece keeps its shape: a button stays the very element that the
// user pressed, so a repaint between the press and the release (a step that
// ends, a probe that answers) never loses the click.
function build(el) {
  if (!inShell()) {
    el.innerHTML = browserView();
    return;
  }
  const cards = srv.info ? connectedView() : setupView();
  patchChildren(
    el,
    cards.map((c) => (Array.isArray(c) ? cardPart(...c) : c)),
  );
  linkShown = false;
  wire(el);
}

const cardPart = (key, html, sig = html) => ({ key, sig, html: () => html });

const CARD = '<div class="card"></div>';
/** A card of keyed pieces, each one element's markup ('' for one not shown), brought up to date in place. */
const piecesCard = (key, pieces) => ({
  key,
  sig: CARD,
  html: () => CARD,
  inner: (node) =>
    patchChildren(
      node,
      pieces.filter(([, html]) => html).map(([k, html]) => morphPart(k, html)),
    ),
});

function browserView() {
  let html =
    '<div class="tab-intro">Putting Torvessan on a server is done from the desktop app ' +
    '(this tab there walks you through it).</div>';
  if (store.isRemote) {
    html +=
      '<div class="card"><div class="card-title">You\'re looking at your server</div>' +
      `<p>This page is being served by the bots on <b>${escapeHtml(store.settings.remote.url)}</b>. ` +
      'Everything works the same as in the app — changes you make here go straight to the server.</p></div>';
  }
  return html;
}

const notice = (kind, inner) => `<div class="notice${kind ? ' ' + kind : ''}">${inner}</div>`;
const resultNotice = () =>
  srv.result
    ? notice(srv.result.ok ? (srv.result.warn ? 'amber' : '') : 'red', `<span>${shown(srv.result.text)}</span>`)
    : '';
const DISCONNECTS = ['back', 'forget'];
// What a running step is doing, beside the buttons that started it: the
// server card's steps in that card, a disconnect in the last one.
function doingNotice(disconnect) {
  const d = srv.doing;
  if (!d || DISCONNECTS.includes(d.step) !== disconnect) return '';
  const id = disconnect ? 'srv-leaving' : 'srv-doing';
  return `<div id="${id}" style="margin:12px 0">${notice('', `<span>${escapeHtml(d.text)}</span>`)}</div>`;
}
const dis = (off) => (off ? ' disabled' : '');

function logPart() {
  const label = srv.installing ? 'Working — this takes 2 to 5 minutes the first time' : 'What happened';
  return (
    `<div class="ctl-label">${label}</div>` + `<pre class="srv-log" id="srv-log">${shown(cleanLog(srv.logText))}</pre>`
  );
}

// An install's log belongs to that install: shown while it runs and with
// its outcome, never under another step's.
const installLogShown = () => !!srv.logText && (srv.installing || !!srv.result?.install);

function progressBlock() {
  if (!srv.installing && !srv.logText && !srv.result) return '';
  return resultNotice() + (installLogShown() ? logPart() : '');
}

// An install or a move back that lost its link: where the bots run isn't
// known until the server says (a move back's sentence, the shell's own,
// says what is known), and nothing starts here meanwhile.
function pendingText() {
  if (srv.movingBack) return escapeHtml(String(srv.pending.message ?? ''));
  return (
    `The last install on <b>${escapeHtml(srv.pending.host)}</b> lost its connection, so this app doesn't ` +
    'know yet whether your bots run on the server; they stay stopped on this computer until it does.'
  );
}

function pendingNotice() {
  if (!srv.pending) return '';
  return (
    '<div style="margin:12px 0">' +
    (srv.result?.pendingSaid ? '' : notice('red', `<span>${pendingText()}</span>`)) +
    `<button type="button" id="srv-resume" class="btn btn-primary btn-sm"${dis(srv.busy)}>Check again</button>` +
    doingNotice(false) +
    '</div>'
  );
}

function setupView() {
  const key = srv.keyError
    ? notice('red', `<span>${escapeHtml(srv.keyError)}</span>`)
    : '<div class="srv-key">' +
      `<code id="srv-pubkey">${srv.pubKey !== null ? escapeHtml(srv.pubKey) : 'making a key…'}</code>` +
      '<button type="button" id="srv-copy-key" class="btn btn-ghost btn-sm">Copy</button></div>';
  return [
    [
      'intro',
      '<div class="tab-intro">Right now the bots run on this computer, so they stop when it sleeps or shuts down. ' +
        "A small rented server runs them around the clock instead — it's yours, paid to the hosting company " +
        'directly, and this app becomes the remote control for it. Your Kalshi key and your money never pass ' +
        'through us.</div>',
    ],
    [
      'rent',
      '<div class="card"><div class="card-title">1 · Rent a server</div>' +
        '<p class="ctl-help">Any Linux server works. The simplest is a DigitalOcean “Droplet” with 1 GB of memory ' +
        '(about $6 a month). The $4 one has only 512 MB — too little for the live and simulation bots together.</p>' +
        '<ol class="srv-steps">' +
        '<li>Open <b>cloud.digitalocean.com</b>, sign up, and press <b>Create → Droplets</b>.</li>' +
        '<li><b>Image:</b> Ubuntu 24.04. <b>Size:</b> Basic, Regular, the <b>1 GB / 1 CPU</b> one (not the 512 MB one). ' +
        '<b>Region:</b> one in the United States (Kalshi is a US exchange).</li>' +
        '<li><b>Authentication:</b> choose <b>SSH Key → New SSH Key</b>, paste the key below, give it any name.</li>' +
        "<li>Press <b>Create Droplet</b>. When it's ready, click its name and copy the <b>Public IPv4</b> address " +
        '(four numbers with dots, like 203.0.113.7). <b>Not</b> the Private IP — that one starts with 10. and only ' +
        'works inside DigitalOcean.</li>' +
        '</ol>' +
        '<div class="ctl-label" style="margin-top:12px">This app\'s key</div>' +
        key +
        '<p class="ctl-help">It only lets this app log in to your server to set it up and update it. It isn\'t a ' +
        "password and it can't reach anything else. Already made the server without it? Open the server's web " +
        'console and paste it on a new line in <code>/root/.ssh/authorized_keys</code>.</p>' +
        '</div>',
    ],
    piecesCard('install', [
      ['title', '<div class="card-title">2 · Put Torvessan on it</div>'],
      [
        'address',
        '<div class="ctl"><div class="ctl-head">' +
          '<label class="ctl-label" for="srv-address">The server\'s <b>public</b> IP address</label>' +
          `<input id="srv-address" type="text" class="ctl-val" placeholder="203.0.113.7" autocomplete="off" ` +
          `spellcheck="false" style="width:190px;text-align:left" value="${escapeHtml(srv.address)}"${dis(srv.installing)}>` +
          '</div>' +
          '<div class="ctl-help">On DigitalOcean it\'s the <b>Public IPv4</b> on the Droplet\'s page — not the Private IP.</div>' +
          '<div class="ctl-why">Logs in as root, which is how DigitalOcean sets servers up. Another user or SSH port: ' +
          '<code>name@address:port</code>.</div></div>',
      ],
      [
        'bring',
        '<div class="ctl"><div class="ctl-head"><span class="ctl-label">Move my bots over</span>' +
          `<button type="button" id="srv-bring" class="switch${srv.bring ? ' on' : ''}" role="switch" ` +
          `aria-checked="${srv.bring}" aria-label="Move my bots over"${dis(srv.installing)}></button></div>` +
          '<div class="ctl-help">Takes both bots\' settings, history and open positions — and your saved Kalshi key — to ' +
          'the server, so they carry on there exactly where they are now.</div></div>',
      ],
      [
        'unmoved',
        srv.bring
          ? ''
          : notice(
              'red',
              '<b>Leave this on if the live bot has anything open.</b>' +
                "<span>A live bot on the server that doesn't know about this computer's positions won't manage them — " +
                'they still settle on Kalshi, but nothing watches them until then.</span>',
            ),
      ],
      [
        'after',
        notice(
          'amber',
          "<span>When it's done, the bots on <b>this computer stop</b> and run only on the server — one live bot per " +
            'Kalshi account, always. You can move them back any time.</span>',
        ),
      ],
      ['pending', pendingNotice()],
      [
        'button',
        `<button type="button" id="srv-install" class="btn btn-primary"${dis(srv.installing || srv.working || srv.pubKey === null || !!srv.pending)}>` +
          `${srv.installing ? 'Installing…' : 'Install on my server'}</button>`,
      ],
      ['progress', `<div id="srv-progress" style="margin-top:14px">${progressBlock()}</div>`],
    ]),
  ];
}

function metric(label, value, cls = '') {
  return (
    `<div class="metric"><div class="metric-label">${label}</div>` +
    `<div class="metric-value${cls ? ' ' + cls : ''}">${value}</div></div>`
  );
}

/** One bot's health as the server card shows it. */
function botMetric(mode, label) {
  const h = srv.health[mode];
  if (!h) return metric(label, '…');
  if (h.failed) return metric(label, 'not answering', 'neg');
  if (mode === 'live' && h.dry_run === true) return metric(label, 'no Kalshi key yet');
  if (h.awaiting_strategy === true) return metric(label, 'waiting for a strategy');
  if (h.paused === true) return metric(label, 'paused');
  const amount = h.account_value != null ? h.account_value : h.balance != null ? h.balance : 0;
  return metric(label, 'running · ' + escapeHtml(money(amount)), 'pos');
}

// The installer always reports a token, so a record without one is a token
// that was sealed for another account or computer and no longer opens here.
const tokenLost = () => !!srv.info && !srv.info.token;
const TOKEN_LOST =
  "This computer can no longer open the saved password of your server's bots (it was locked for another " +
  "account or another computer, as after restoring a backup), so the app can't reach them; press Connect " +
  'again to fetch it from the server over SSH.';

const ACTIONS = [
  ['check', 'Check again'],
  ['restart-live', 'Restart the live bot'],
  ['restart-paper', 'Restart the simulation bot'],
  ['log-live', "Show the live bot's server log"],
  ['update', "Update the server's program"],
];

/**
 * For a certificate the server made itself: the phone's browser asks once,
 * and the fingerprint it shows is the one to compare with.
 */
function certificateNote() {
  const fingerprint = ownCertificate(srv.info);
  if (!fingerprint) return '';
  return (
    "<p>Your server made its own certificate (no public authority certifies a bare IP address), so your phone's " +
    'browser asks once before it opens the page. Go on only if the certificate it shows has this SHA-256 ' +
    'fingerprint:</p>' +
    `<div class="srv-key"><code id="srv-fingerprint">${escapeHtml(fingerprint)}</code></div>`
  );
}

function connectedView() {
  const link = phoneLink(srv.info);
  const version = String(srv.info.version ?? '');
  // A clean success needs no log; a failure or a success with a caveat shows why.
  const showLog = srv.installing || (installLogShown() && (!srv.result.ok || !!srv.result.warn));
  return [
    [
      'intro',
      '<div class="tab-intro">Your bots run on your server, so they keep going with this computer off. This app ' +
        "is the remote control — every tab shows the server's bots.</div>",
    ],
    piecesCard('server', [
      ['title', '<div class="card-title">Your server</div>'],
      [
        'metrics',
        '<div class="metric-row">' +
          metric('Address', escapeHtml(srv.info.host)) +
          metric('Program version', version ? escapeHtml(version) : '?') +
          botMetric('live', 'Live bot') +
          botMetric('paper', 'Simulation bot') +
          '</div>',
      ],
      [
        'down',
        srv.health.error
          ? '<div style="margin-top:12px">' + notice('amber', `<span>${escapeHtml(srv.health.error)}</span>`) + '</div>'
          : '',
      ],
      [
        'token',
        tokenLost()
          ? '<div style="margin-top:12px">' +
            notice('red', `<span>${TOKEN_LOST}</span>`) +
            `<button type="button" id="srv-reconnect" class="btn btn-primary btn-sm"${dis(srv.busy)}>Connect again</button></div>`
          : '',
      ],
      // A move back on its way: its own Check again stands in for the bots' one.
      ['pending', pendingNotice()],
      [
        'actions',
        '<div class="quick-actions" style="margin-bottom:12px">' +
          ACTIONS.filter(([act]) => !(srv.pending && act === 'check'))
            .map(
              ([act, label]) =>
                `<button type="button" class="btn btn-ghost btn-sm" data-act="${act}"${dis(srv.busy)}>${label}</button>`,
            )
            .join('') +
          '</div>',
      ],
      ['doing', srv.pending ? '' : doingNotice(false)],
      ['result', resultNotice()],
      [
        'botlog',
        srv.botLog
          ? `<pre class="srv-log" id="srv-botlog">${srv.botLog.text ? shown(srv.botLog.text) : '(empty)'}</pre>`
          : '',
      ],
      ['log', showLog ? '<div style="margin-top:12px">' + logPart() + '</div>' : ''],
    ]),
    [
      'key',
      '<div class="card"><div class="card-title">Your Kalshi key</div>' +
        "<p>The live bot's key now lives on the server, in a file only the bot can read. To add or replace it, use the " +
        '<b>Connection</b> tab while viewing Live — it saves straight to the server.</p>' +
        '<p class="ctl-help">If you ever think the key is out of your hands, delete it on Kalshi (Account → API keys). ' +
        'The bot stops being able to trade the moment you do.</p></div>',
    ],
    // A failed copy writes the whole link into the row; the next paint
    // draws the card again, masked.
    [
      'phone',
      '<div class="card"><div class="card-title">On your phone</div>' +
        "<p>Scan the code with your phone's camera — or, in the <b>Velmarin</b> phone app, tap <b>+</b> and scan it " +
        "there. Or open the link in your phone's browser (Safari, Chrome). Same screens either way, no VPN.</p>" +
        certificateNote() +
        `<details class="srv-qr-wrap"${srv.qrOpen ? ' open' : ''}>` +
        '<summary class="btn btn-ghost btn-sm">Show the code to scan</summary>' +
        `<div class="srv-qr" style="margin-top:10px">${qrSvg(link)}</div></details>` +
        '<div class="srv-key">' +
        `<code id="srv-phone">${escapeHtml(maskedLink(link))}</code>` +
        '<button type="button" id="srv-copy-phone" class="btn btn-ghost btn-sm">Copy link</button></div>' +
        '<div style="margin-top:12px">' +
        notice(
          'amber',
          "<span>The code and the link contain your bots' password. Show them only to your own phone, send the link " +
            'only to yourself (AirDrop, a note to yourself) — anyone who has it can control the bots.</span>',
        ) +
        '</div></div>',
      linkShown ? null : undefined,
    ],
    piecesCard('stop', [
      ['title', '<div class="card-title">Stop using the server</div>'],
      [
        'what',
        '<p><b>Move the bots back here</b> stops them on the server and brings their state home, so this computer ' +
          'carries on exactly where the server was. <b>Forget this server</b> only disconnects the app — anything ' +
          'running on the server keeps running.</p>',
      ],
      ['billing', '<p class="ctl-help">The server keeps billing you until you delete it at your hosting company.</p>'],
      [
        'actions',
        '<div class="quick-actions">' +
          `<button type="button" id="srv-back" class="btn btn-ghost btn-sm"${dis(srv.busy)}>Move the bots back here</button>` +
          `<button type="button" id="srv-forget" class="btn btn-ghost btn-sm"${dis(srv.busy)}>Forget this server</button>` +
          '</div>',
      ],
      ['doing', doingNotice(true)],
    ]),
  ];
}

// ---------------------------------------------------------------- wiring

async function writeClipboard(text) {
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // fall through to the selection copy
  }
  // Some web views keep the asynchronous clipboard from a custom origin.
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.cssText = 'position:fixed;left:-9999px;top:0;opacity:0';
  document.body.appendChild(area);
  let copied = false;
  try {
    area.select();
    copied = document.execCommand('copy');
  } catch {
    copied = false;
  }
  area.remove();
  return copied;
}

// What a button copies is read when it is pressed: a kept card keeps the
// listener it was first wired with.
function wireCopy(button, label, text, onFail) {
  wireOnce(button, 'click', async () => {
    const copied = await writeClipboard(text());
    button.textContent = copied ? 'Copied' : 'Select it and copy';
    if (!copied && onFail) onFail();
    setTimeout(() => {
      button.textContent = label;
    }, COPY_RESET_MS);
  });
}

// A card that a repaint kept keeps its listeners: `wireOnce` adds each once
// per element, and passes over a button the present view does not have.
function wire(el) {
  wireCopy(el.querySelector('#srv-copy-key'), 'Copy', () => srv.pubKey ?? '');
  const link = () => (srv.info ? phoneLink(srv.info) : '');
  wireCopy(el.querySelector('#srv-copy-phone'), 'Copy link', link, () => {
    const row = el.querySelector('#srv-phone');
    if (row) row.textContent = link();
    linkShown = true;
  });
  // The disclosure follows the screen's state, which the click flips at
  // once: opening never waits for the element's own toggle to come round.
  const qr = el.querySelector('.srv-qr-wrap');
  wireOnce(qr?.querySelector('summary'), 'click', (e) => {
    e.preventDefault();
    srv.setQrOpen(!srv.qrOpen);
    qr.open = srv.qrOpen;
  });
  const field = el.querySelector('#srv-address');
  wireOnce(field, 'input', () => srv.setAddress(field.value));
  wireOnce(el.querySelector('#srv-bring'), 'click', () => srv.toggleBring());
  wireOnce(el.querySelector('#srv-install'), 'click', () => install(srv.address, srv.bring, false));
  for (const b of el.querySelectorAll('[data-act]')) wireOnce(b, 'click', () => action(b.dataset.act));
  wireOnce(el.querySelector('#srv-reconnect'), 'click', () => reinstall(CONNECT_AGAIN_ASK));
  wireOnce(el.querySelector('#srv-resume'), 'click', () => !srv.busy && srv.resume());
  wireOnce(el.querySelector('#srv-back'), 'click', () => disconnect(true));
  wireOnce(el.querySelector('#srv-forget'), 'click', () => disconnect(false));
  const box = el.querySelector('#srv-log');
  if (box) box.scrollTop = box.scrollHeight;
}

/** Refreshes only the install log box, keeping the reader's place unless they were at the end. */
function paintLogOnly() {
  const box = host && host.querySelector('#srv-log');
  if (!box) {
    if (srv.logText) paint();
    return;
  }
  const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 20;
  box.textContent = hideToken(cleanLog(srv.logText));
  if (atEnd) box.scrollTop = box.scrollHeight;
}

// ---------------------------------------------------------------- steps

async function install(typed, carry, update) {
  if (srv.installing) return;
  const target = String(typed ?? '').trim();
  if (!target) return srv.refuse(EMPTY_ADDRESS);
  const privateIp = privateAddress(target);
  if (privateIp)
    return srv.refuse(privateIp + (Number(privateIp.split('.')[0]) === 127 ? LOOPBACK_TAIL : PRIVATE_TAIL));
  const problem = addressProblem(target);
  if (problem) return srv.refuse(problem);
  // A refusal of an earlier address does not stand under this one's question.
  srv.clearRefusal();
  if (!(await srv.mayInstall()) || srv.installing) return;
  if (!update) {
    const yes = await confirmModal({
      title: 'Put Torvessan on this server?',
      body:
        `The app logs in to <b>${escapeHtml(target)}</b>, installs the program and starts both bots there. ` +
        'It takes 2 to 5 minutes. ' +
        (carry
          ? 'The bots on this computer stop first so their state can move over, and'
          : 'The bots on this computer') +
        ' from then on run only on the server.',
      okLabel: 'Install',
    });
    if (!yes || srv.installing) return;
  }
  await srv.install(target, carry, update);
}

// Installing this app's program over the server's restarts both bots once;
// their accounts on the server stay as they are.
const KEPT =
  'Both bots restart once (about 15 seconds); their settings, trades and your key on the server are not touched.';
const UPDATE_ASK = {
  title: 'Update the program on your server?',
  body: 'The server gets this app’s version of the bot. ' + KEPT,
  okLabel: 'Update',
};
// A fresh install of the same version over SSH hands the token over again.
const CONNECT_AGAIN_ASK = {
  title: 'Connect to your server again?',
  body: 'The app logs in to the server over SSH and fetches the bots’ password by updating the program there. ' + KEPT,
  okLabel: 'Connect again',
};

/** Installs over the server the screen shows, once the user says yes to `ask`. */
async function reinstall(ask) {
  if (srv.busy) return;
  srv.clearOutcome();
  const record = srv.info;
  if (!record) return;
  const yes = await confirmModal(ask);
  if (yes && srv.info === record && !srv.busy) await install(record.host, false, true);
}

function action(name) {
  if (srv.busy) return;
  return name === 'update' ? reinstall(UPDATE_ASK) : srv.act(name);
}

async function disconnect(moveBack) {
  if (srv.busy || !srv.info) return;
  const yes = await confirmModal(
    moveBack
      ? {
          title: 'Move the bots back to this computer?',
          body:
            'The bots stop on the server, and their state — settings, history and open positions — is copied back ' +
            'here. They then run on this computer, and stop whenever it sleeps.',
          okLabel: 'Move them back',
        }
      : {
          title: 'Forget this server?',
          body:
            'The app stops talking to the server. <b>Anything running there keeps running</b> — including a live bot ' +
            'trading your account. Only the simulation starts on this computer; the live bot here waits for you to ' +
            'start it, so the same account is never traded from two places by accident. To stop the server’s bots, ' +
            'use Move the bots back here instead, or delete the server at your hosting company.',
          okLabel: 'Forget it',
          danger: true,
        },
  );
  if (!yes || srv.busy) return;
  await srv.disconnect(moveBack);
}
