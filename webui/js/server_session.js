// What the "Run on a server" screen knows and does, owned by the store as
// `store.server`: the server the shell reports, this app's public SSH key,
// the address and choice being typed, the install and its streaming log,
// the bots' health on the server, the outcome of the last step, and the
// steps themselves (install or update, restart, the server log, forget or
// move back). It lives for the page's lifetime, so leaving the screen and
// coming back keeps it.
//
// Its one listener (the screen) is told after every change: `'log'` when
// only the install log's text moved, nothing otherwise. One thread: steps
// interleave only at their awaits, and `busy` keeps a second one out.

import { Api } from './api.js';
import {
  serverInfo,
  serverKey,
  serverLog,
  serverInstall,
  serverControl,
  serverDisconnect,
  serverPending,
  serverResume,
} from './shell.js';
import { until } from './wait.js';
import { errorText } from './util.js';
import { legalStatus } from './legal.js';

/** @typedef {import('./shell.js').ServerInfo} ServerInfo */
/**
 * @typedef {{ok: boolean, text: string, warn?: boolean, install?: boolean, refusal?: boolean, legal?: boolean,
 *   pendingSaid?: boolean}}
 *   Outcome a success with `warn` calls for a second look; `install` marks an install's outcome, the only one its
 *   log is shown with; `refusal` a step the screen refused before it began, which a new address takes back; `legal`
 *   the call to accept the legal documents first, which their acceptance takes back; `pendingSaid` an outcome that
 *   already says what the note waiting to be checked is about
 */
/** @typedef {{failed: true, error: string}} ProbeFailure */

const LOG_REFRESH_MS = 1000;
const PROBE_AFTER_RESTART_MS = 4000;
const ADOPT_TRIES = 30;
const ADOPT_WAIT_MS = 1000;

const BOTH_DOWN_HTTPS = 'Neither bot is answering over https. Check the server is switched on, then Restart.';
const BOTH_DOWN_CERT =
  'The server’s secure address isn’t ready yet — the certificate can take a few minutes after installing. ' +
  'Check again shortly.';
// A bare address whose record has no certificate was set up by an installer
// that made none this window accepts, so waiting brings nothing.
const BOTH_DOWN_OLD_CERT =
  'This server was set up by an older version of the app, whose certificate this computer can’t trust — ' +
  "press “Update the server's program” below so the server makes one it can.";
// The shell's own refusal, word for word: the screen says it before it asks
// anything, and the shell still says it to a call that comes first.
const LEGAL_FIRST =
  'Accept the licence and risk disclosure first (switch to Live once to see them) — a server runs your live bot too.';
const INSTALLED = 'Done — your bots now run on the server. Every tab shows them from here on.';
// "Move my bots over" was on, but the server had bots that were never moved
// back: the shell kept their accounts, so this computer's did not move.
const KEPT_SERVER_ACCOUNTS =
  'Your bots now run on the server, but it already had bots of its own: they kept their own accounts, and this ' +
  "computer's were not carried over.";
// The install's link was lost, and the server, asked again, runs the bots.
const RECONNECTED =
  'The connection to the server was lost during the install, but the server finished it: your bots run there now, ' +
  'and this app shows them.';
// What a step of the server card or a disconnect is doing while it runs.
const DOING = {
  resume: 'Asking the server where the bots run…',
  check: 'Asking both bots on the server…',
  'restart-live': 'Restarting the live bot on the server…',
  'restart-paper': 'Restarting the simulation bot on the server…',
  'log-live': 'Fetching the live bot’s log from the server…',
  back: 'Moving the bots back — stopping them on the server and copying their state to this computer…',
  forget: 'Forgetting the server…',
};

/** The fingerprint of the certificate the server's installer made, or '' for a public one. */
export const ownCertificate = (record) =>
  isRecord(record) && typeof record.certificate_sha256 === 'string' ? record.certificate_sha256 : '';

/** Whether the record's url names its host by a bare IPv4 address, as the installer tells them apart. */
const bareAddress = (record) => {
  let host = '';
  try {
    host = new URL(String(record.url ?? '')).hostname;
  } catch {
    return false;
  }
  return /^[0-9.]+$/.test(host);
};

/** The notice for both bots down: only a name still waits for a public certificate. */
function bothDown(record) {
  if (ownCertificate(record)) return BOTH_DOWN_HTTPS;
  if (bareAddress(record)) return BOTH_DOWN_OLD_CERT;
  return record.https_ok ? BOTH_DOWN_HTTPS : BOTH_DOWN_CERT;
}

const success = (text) => ({ ok: true, text: String(text ?? '') });
const warning = (text) => ({ ok: true, warn: true, text: String(text ?? '') });
const failure = (text) => ({ ok: false, text: String(text ?? '') });
const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export class ServerSession {
  /** @param {import('./state.js').Store} store the store whose addresses follow the server */
  constructor(store) {
    this.store = store;
    /** @type {ServerInfo|null|undefined} undefined until the shell was asked */
    this.info = undefined;
    /**
     * @type {?{host: string, started_at: number, for?: string, message?: string}} an install or a move back that
     *   lost its link, waiting to be checked (`for` 'install' or 'move_back'; `message` the shell's sentence for it)
     */
    this.pending = null;
    this.loading = null;
    this.pubKey = null;
    this.keyError = null;
    this.address = '';
    this.bring = true;
    this.installing = false;
    this.logText = '';
    this.logTimer = null;
    this.logSeq = 0;
    this.logShown = 0;
    /** @type {?Outcome} */
    this.result = null;
    /** @type {{live?: object|ProbeFailure, paper?: object|ProbeFailure, error?: string}} */
    this.health = {};
    /** @type {?{mode: string, text: string}} */
    this.botLog = null;
    this.working = false;
    /** @type {?{step: string, text: string}} what the running step or disconnect is doing, in words */
    this.doing = null;
    this.qrOpen = false;
    this.probeTimer = null;
    this._listener = () => {};
  }

  /** Sets the one listener, told after every change. */
  listen(fn) {
    this._listener = fn;
  }

  _changed(what) {
    this._listener(what);
  }

  get busy() {
    return this.working || this.installing;
  }

  // ------------------------------------------------------------ the form

  /** A new address: a refusal of the one before goes (the screen is told only then). */
  setAddress(text) {
    this.address = text;
    this.clearRefusal();
  }

  /** Takes back the outcome when it is the refusal of an address. */
  clearRefusal() {
    if (!this.result?.refusal) return;
    this.result = null;
    this._changed();
  }

  toggleBring() {
    this.bring = !this.bring;
    this._changed();
  }

  setQrOpen(open) {
    this.qrOpen = open;
  }

  /** A step that may not start: its reason becomes the outcome. */
  refuse(text) {
    this.result = { ...failure(text), refusal: true };
    this._changed();
  }

  /**
   * Whether an install may be asked for: the legal documents stand accepted,
   * or the shell cannot say (its own refusal then speaks). Otherwise the
   * outcome asks for them, before any question about the server.
   */
  async mayInstall() {
    const status = await legalStatus();
    if (!status || status.accepted === true) return true;
    this.result = { ...failure(LEGAL_FIRST), legal: true };
    this._changed();
    return false;
  }

  /** The legal documents were accepted: an outcome that asked for them goes. */
  legalAccepted() {
    if (!this.result?.legal) return;
    this.result = null;
    this._changed();
  }

  /** A step begins that the user must still confirm: the last outcome and server log go. */
  clearOutcome() {
    this.result = null;
    this.botLog = null;
    this._changed();
  }

  // ------------------------------------------------------------ what the shell knows

  /** Asks the shell for the server once, and for this app's key while there is no server; then probes the server. */
  async load() {
    if (this.info === undefined) {
      this.loading ||= serverInfo().then(
        (answer) => (isRecord(answer) ? answer : null),
        () => null,
      );
      const answer = await this.loading;
      this.loading = null;
      if (this.info === undefined) this.info = answer;
      // A move back that lost its link keeps the record while it waits.
      await this.fetchPending();
    }
    if (!this.info && this.pubKey === null && this.keyError === null) {
      this._changed();
      await this.fetchKey();
    }
    if (this.result?.legal && (await legalStatus())?.accepted === true) this.legalAccepted();
    if (this.info) this.checkHealth();
  }

  /** Whether the note waiting to be checked is a move back's. */
  get movingBack() {
    return this.pending?.for === 'move_back';
  }

  /** Asks the shell whether an install or a move back that lost its link waits to be checked. */
  async fetchPending() {
    try {
      const answer = await serverPending();
      this.pending = isRecord(answer) ? answer : null;
    } catch {
      // what was known stays
    }
  }

  async fetchKey() {
    try {
      this.pubKey = String((await serverKey()) ?? '');
      this.keyError = null;
    } catch (e) {
      if (this.pubKey === null) this.keyError = errorText(e);
    }
  }

  async fetchLog() {
    const seq = ++this.logSeq;
    let text;
    try {
      text = await serverLog();
    } catch {
      return; // the earlier text stays
    }
    // Fetches may overlap; an older answer never replaces a newer one.
    if (seq <= this.logShown) return;
    this.logShown = seq;
    this.logText = String(text ?? '');
  }

  async checkHealth() {
    const record = this.info;
    if (!record) return;
    const base = String(record.url ?? '').replace(/\/+$/, '');
    const token = String(record.token ?? '');
    const ask = (mode) =>
      new Api(`${base}/${mode}`, token).status().then(
        (status) => (isRecord(status) ? status : {}),
        (e) => ({ failed: true, error: errorText(e) }),
      );
    const [live, paper] = await Promise.all([ask('live'), ask('paper')]);
    if (this.info !== record) return; // the server changed meanwhile
    const next = { live, paper };
    if (live.failed && paper.failed) next.error = bothDown(record);
    this.health = next;
    this._changed();
  }

  // ------------------------------------------------------------ steps

  /** Points the store at what the shell now reports, then restarts its polling. */
  async adoptServer() {
    const store = this.store;
    await until(() => store.autoConfigure(!this.info).catch(() => false), {
      tries: ADOPT_TRIES,
      everyMs: ADOPT_WAIT_MS,
    });
    store.stop();
    store.start();
  }

  /** Installs on (or, with `update`, updates) the server at `target`, streaming its log. */
  async install(target, carry, update) {
    this.installing = true;
    this.result = null;
    this.botLog = null;
    this.logText = '';
    this.logShown = this.logSeq;
    this._changed();
    clearInterval(this.logTimer);
    this.logTimer = setInterval(() => this.fetchLog().then(() => this._changed('log')), LOG_REFRESH_MS);
    try {
      const answer = await serverInstall(target, !!carry);
      let kept = false;
      let reconnected = false;
      if (isRecord(answer)) {
        // The notes travel beside the record, not in it.
        const { kept_server_accounts: note, reconnected: again, ...record } = answer;
        kept = note === true;
        reconnected = again === true;
        this.info = record;
      }
      if (update) this.result = success(`Updated. The server runs version ${String(this.info?.version ?? '')}.`);
      else if (reconnected) this.result = warning(RECONNECTED);
      else this.result = kept ? warning(KEPT_SERVER_ACCOUNTS) : success(INSTALLED);
      this.result.install = true;
      await this.adoptServer();
    } catch (e) {
      const text = errorText(e);
      this.result = { ...failure(text), install: true, ...(text === LEGAL_FIRST ? { legal: true } : {}) };
      let again;
      try {
        again = await serverInfo();
        this.info = isRecord(again) ? again : null;
      } catch {
        // info stays as it was
      }
      if (this.info) await this.adoptServer();
      else await this.fetchPending();
    }
    clearInterval(this.logTimer);
    this.logTimer = null;
    await this.fetchLog();
    this.installing = false;
    this._changed();
    if (this.info) this.checkHealth();
  }

  /** One of the server card's steps: 'check', 'restart-live', 'restart-paper' or 'log-live'. */
  async act(name) {
    this.working = true;
    this.result = null;
    this.botLog = null;
    this.doing = DOING[name] ? { step: name, text: DOING[name] } : null;
    this._changed();
    try {
      if (name === 'check') {
        await this.checkHealth();
      } else if (name === 'restart-live' || name === 'restart-paper') {
        const mode = name === 'restart-live' ? 'live' : 'paper';
        await serverControl(mode, 'restart');
        this.result = success(
          mode === 'live' ? 'The live bot restarted on the server.' : 'The simulation bot restarted on the server.',
        );
        clearTimeout(this.probeTimer);
        this.probeTimer = setTimeout(() => this.checkHealth(), PROBE_AFTER_RESTART_MS);
      } else if (name === 'log-live') {
        this.botLog = { mode: 'live', text: String((await serverControl('live', 'log')) ?? '') };
      }
    } catch (e) {
      this.result = failure(errorText(e));
    }
    this.working = false;
    this.doing = null;
    this._changed();
  }

  /**
   * "Check again" after an install or a move back that lost its link: the
   * shell asks the server where the bots run and acts on it (a move back
   * goes on from where it stopped); the screen then shows the server's bots,
   * or this computer's, or still says it can't tell.
   */
  async resume() {
    this.working = true;
    this.result = null;
    this.doing = { step: 'resume', text: this.movingBack ? DOING.back : DOING.resume };
    this._changed();
    try {
      const answer = await serverResume();
      this.pending = null;
      // The banner's start-up sentence for the note goes with it.
      this.store.forgetStartFailure();
      if (isRecord(answer)) {
        this.info = answer;
        this.result = { ...warning(RECONNECTED), install: true };
      } else {
        this.result = success(answer);
        // A move back that went on has ended with the bots here.
        if (this.info) await this.reloadInfo();
      }
      this.doing = null;
      this._changed();
      await this.adoptServer();
    } catch (e) {
      this.result = failure(errorText(e));
      await this.fetchPending();
    }
    // The install's log, shown beside the outcome, now ends with what this look found.
    await this.fetchLog();
    this.working = false;
    this.doing = null;
    this._changed();
    if (this.info) this.checkHealth();
  }

  /** The server is no longer this app's: what the screen knew of it goes, and the store looks at this computer. */
  async leftServer() {
    this.info = null;
    this.health = {};
    this.logText = '';
    this.botLog = null;
    clearTimeout(this.probeTimer);
    await this.fetchKey();
    this.store.saveSettings({ remote: null });
  }

  /** Asks the shell for the record again (a failure keeps what was known). */
  async reloadInfo() {
    let answer;
    try {
      answer = await serverInfo();
    } catch {
      return;
    }
    if (isRecord(answer)) this.info = answer;
    else await this.leftServer();
  }

  /** Forgets the server, or with `moveBack` brings the bots home first; the store then looks at this computer. */
  async disconnect(moveBack) {
    this.working = true;
    this.result = null;
    const step = moveBack ? 'back' : 'forget';
    this.doing = { step, text: DOING[step] };
    this._changed();
    try {
      const message = await serverDisconnect(!!moveBack);
      this.doing = null;
      this.result = success(message);
      await this.leftServer();
      // The server's copies of the accounts may still wait to be set aside:
      // the answer said so, and the note's own notice shows only its button.
      await this.fetchPending();
      if (this.pending) this.result.pendingSaid = true;
      else this.store.forgetStartFailure();
      this._changed();
      await this.adoptServer();
    } catch (e) {
      this.result = failure(errorText(e));
      // A move back whose link was lost waits, with the record, to go on.
      await this.fetchPending();
    }
    this.working = false;
    this.doing = null;
    this._changed();
  }
}
