// The server path through the real window when the server's SSH daemon
// stops half-way, as a server whose daemon stops or whose network drops:
// the sshd fixture with running services (the reference engine as both bots,
// caddy in front) on 203.0.113.7 in network and mount namespaces of the
// test's own, whose sshd the fixture stops (every connection dropped) and
// starts again on the same port while the services and the installer run on.
//
// One run of the application, in order: an install with "Move my bots over"
// whose sshd stops while the installer is held before it starts the bots
// (the app's tries find the installer still at work, the screen says the
// bots stay stopped here, and "Check again" shows the server's bots once the
// installer ended); the move back; then, with an exchange key stored here
// and the live bot running on this computer, an install whose sshd stops
// just after the installer started the bots, found by the app's own tries
// once sshd is back; then a move back whose sshd stops while the server
// stops its bots, after which the bots must run in exactly one place that
// the window shows. Throughout, a watch fails the test the moment the live
// bot runs both here and on the server.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { until } from '../wait.mjs';
import { processesWhere, sourcePath } from './processes.mjs';
import { CONNECTED_HERE } from './webdriver.mjs';
import { startSandbox } from './sandbox.mjs';
import { stepsOf } from './steps.mjs';
import { engineRequest, pollEngine } from './engine_door.mjs';
import {
  BOTS, INSTALL_LIMIT, PUBLIC, hashes, serverMetric, startServerFixture, unitPid, unitRuns, windowFetch,
} from './server_window.mjs';

const SHELL = process.env.VELMARIN_SHELL;
const FIXTURE = process.env.VELMARIN_SERVER_FIXTURE;
const SKIP = process.env.VELMARIN_NO_PRIVATE_NETWORK || '';
const ARTIFACTS = sourcePath('test-artifacts/server-cut-e2e');
const CARRIED = 3210.75;
const LIVE = 'torvessan-live';
const PAPER = 'torvessan-paper';
// What the page says once the server, asked again, runs the bots.
const RECONNECTED =
  'The connection to the server was lost during the install, but the server finished it: your bots run there now, and this app shows them.';

let sandbox;
let app;
let dataDir;
let scratch;
let fixture;
let server;
let address;

const js = (v) => JSON.stringify(v);
const screenshot = (name) => app.screenshot(path.join(ARTIFACTS, `${name}.png`));
const metric = (label) => serverMetric(app, label);
const screenText = () => app.text('#view-server');
const installLog = () => {
  try {
    return fs.readFileSync(path.join(dataDir, 'server/install.log'), 'utf8');
  } catch {
    return '';
  }
};
const calls = () => {
  try {
    return fs.readFileSync(path.join(server.units, 'calls.log'), 'utf8');
  } catch {
    return '';
  }
};
// The upload folders of installs still at work on the server (each goes when its installer ends).
const uploads = () => fs.readdirSync(path.join(server.root, 'tmp')).filter((n) => n.startsWith('torvessan-install.'));

/** This computer's engines for the run's data folder: the simulation bot's and the live bot's process ids. */
// Each bot's processes are told apart by their command line as the listing
// read it: a process that ends meanwhile is simply not listed, where a
// second read of its command line would fail.
function localEngines() {
  const engine = (args) => args.some((a) => a.includes('velmarin-engine')) && args.includes(dataDir);
  const pids = (accept) => processesWhere(accept).map((p) => p.pid);
  return {
    paper: pids((args) => engine(args) && args.includes('--dry-run')),
    live: pids((args) => engine(args) && !args.includes('--dry-run')),
  };
}

/** Where the bots run now, as the processes say: the fixture's units and this computer's engines. */
function whereTheBotsRun() {
  const here = localEngines();
  return {
    serverLive: unitRuns(server, LIVE),
    serverPaper: unitRuns(server, PAPER),
    hereLive: here.live.length > 0,
    herePaper: here.paper.length > 0,
  };
}

/**
 * Watches, every 50 ms until stopped, that the live bot never runs here and
 * on the server at once; `stop()` answers what it saw at such a moment, or
 * null.
 */
function watchForTwoLiveBots() {
  let seen = null;
  const timer = setInterval(() => {
    // The look at this computer's processes reads every command line on the
    // machine, so it is made only while the server's live bot runs.
    if (seen || !unitRuns(server, LIVE)) return;
    const now = whereTheBotsRun();
    if (now.serverLive && now.hereLive) seen = { ...now, at: new Date().toISOString(), log: installLog().slice(-600) };
  }, 50);
  return () => {
    clearInterval(timer);
    return seen;
  };
}

/** The Server screen's install, from the address to the confirmation, with "Move my bots over" on. */
async function startInstall() {
  await app.clickOn('#nav .nav-item[data-view="server"]');
  await app.waitFor(`!!document.getElementById('srv-install') && !document.getElementById('srv-install').disabled`);
  assert.equal(await app.execute(`return document.getElementById('srv-bring').classList.contains('on')`), true, 'the switch is on');
  const typed = await app.execute(`return document.getElementById('srv-address').value`);
  if (typed !== address) await app.type(await app.find('#srv-address'), address);
  await app.clickOn('#srv-install');
  await app.waitFor(`!document.getElementById('modal').classList.contains('hidden')`);
  assert.equal(await app.text('#modal-title'), 'Put Torvessan on this server?');
  await app.clickOn('#modal-ok');
  await app.waitFor(`document.getElementById('srv-install')?.textContent === 'Installing…'`);
}

const installEnded = `!document.getElementById('srv-install') || document.getElementById('srv-install').textContent !== 'Installing…'`;

/** The server's bots shown and answering: the record, both figures, the simulation account over HTTPS. */
async function serverBotsShown() {
  const info = await app.invoke('server_info');
  assert.equal(info?.url, BOTS, `the record names the server's bots: ${js(info)}`);
  await until('both bots answering on the Server screen', async () => {
    const live = await metric('Live bot');
    const paper = await metric('Simulation bot');
    return live && paper && !['…', 'not answering'].includes(live[0]) && !['…', 'not answering'].includes(paper[0]);
  }, undefined, 100, async () => [await metric('Live bot'), await metric('Simulation bot')]);
  const status = JSON.parse((await windowFetch(app, `${BOTS}/paper/status`, { token: info.token })).body);
  assert.equal(status.balance, CARRIED, 'the simulation bot on the server runs on the carried account');
  await app.waitFor(`document.getElementById('conn-text').textContent.endsWith(' · on your server')`);
  return info;
}

/** A restart through the Server screen: a new process runs the unit, and the screen says so. */
async function restartThroughTheScreen(act, unit, sentence) {
  const before = unitPid(server, unit);
  assert.ok(before && unitRuns(server, unit), `${unit} runs before the restart`);
  await app.clickOn(`#view-server [data-act="${act}"]`);
  await app.waitFor(`document.getElementById('view-server').textContent.includes(${js(sentence)})`);
  const now = unitPid(server, unit);
  assert.ok(now && now !== before && unitRuns(server, unit), `a new process runs ${unit}`);
}

before(async () => {
  if (SKIP) return;
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  // Outside /tmp and /home, which the fixture's namespace replaces.
  scratch = fs.mkdtempSync('/var/tmp/velmarin-server-cut-e2e-');
  fixture = await startServerFixture(FIXTURE, scratch);
  server = fixture.server;
  address = `root@${PUBLIC}:${server.port}`;
  sandbox = await startSandbox();
  dataDir = sandbox.dataDir;
  app = await sandbox.launch({ shell: SHELL });
});

after(async () => {
  // Nothing of the fixture's stays held or down for its own end.
  await fixture?.say('release-services').catch(() => {});
  await fixture?.say(`release-started ${LIVE}`).catch(() => {});
  await fixture?.say('start-sshd').catch(() => {});
  await sandbox?.end();
  await fixture?.end();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

describe('the server\'s SSH daemon stops half-way: the bots run in exactly one place, and the window says which', { skip: SKIP || false }, () => {
  let uploaded;

  test('the window starts on this computer with a simulation account to carry', async () => {
    await app.waitFor(`document.getElementById('splash').classList.contains('hidden') && ${CONNECTED_HERE}`);
    await app.waitFor(`!document.getElementById('picker').classList.contains('hidden') && !!document.getElementById('picker-dismiss')`);
    await app.clickOn('#picker-dismiss');
    await app.invoke('record_legal_acceptance');
    await app.invoke('reset_simulation', { balance: CARRIED });
    await pollEngine(dataDir, '/status', (status) => status.balance === CARRIED, { what: 'the reset simulation account' });
    await app.clickOn('#nav .nav-item[data-view="server"]');
    await app.waitFor(`/^ssh-ed25519 /.test(document.getElementById('srv-pubkey')?.textContent ?? '')`);
    fs.writeFileSync(path.join(server.root, 'authorized_keys'), fs.readFileSync(path.join(dataDir, 'server/id_ed25519.pub'), 'utf8'));
  });

  test('sshd stops before the installer starts the bots: nothing runs here while it works, then the server\'s bots are shown', async (t) => {
    const step = stepsOf(t);
    const watch = watchForTwoLiveBots();
    let callsBefore;
    await step('the installer is held at its first change to a unit, and sshd stops there', async () => {
      await fixture.say('hold-services');
      callsBefore = calls().length;
      await startInstall();
      await until('the installer held at "systemctl daemon-reload"', () => calls().slice(callsBefore).includes('systemctl daemon-reload'),
        INSTALL_LIMIT, 100, () => installLog().slice(-600));
      await fixture.say('stop-sshd');
      const now = whereTheBotsRun();
      assert.deepEqual(now, { serverLive: false, serverPaper: false, hereLive: false, herePaper: false },
        'the bots run nowhere while the installer is held: the install stopped them here and has not started them there');
      uploaded = hashes(dataDir, ['paper_balance']);
    });

    await step('the app finds the link lost and asks the server again; sshd comes back while the installer is still held', async () => {
      await until('the app asking the server where the bots run', () => /The connection was lost; asking the server where the bots run \(1 of \d+\)/.test(installLog()),
        INSTALL_LIMIT, 100, () => installLog().slice(-600));
      await fixture.say('start-sshd');
    });

    await step('the install ends saying the installer still runs there and the bots stay stopped here, with Check again', async () => {
      await app.waitFor(installEnded, { timeout: INSTALL_LIMIT });
      const shown = await screenText();
      assert.match(shown, new RegExp(`The install on ${address.replace(/[.]/g, '\\.')} is still running there after its connection was lost, ` +
        'so this app doesn\'t know yet where your bots will run; they stay stopped on this computer until it does\\. Press Check again in a minute\\.'), shown);
      assert.match(shown, /lost its connection, so this app doesn't know yet whether your bots run on the server; they stay stopped on this computer until it does\./);
      assert.equal(await app.execute(`return document.getElementById('srv-install').disabled`), true, 'a second install waits');
      assert.equal(await app.execute(`return !!document.getElementById('srv-resume')`), true, 'Check again is offered');
      assert.deepEqual(whereTheBotsRun(), { serverLive: false, serverPaper: false, hereLive: false, herePaper: false });
      await screenshot('cut-before-start-pending');
    });

    await step('the live bot cannot be started here meanwhile', async () => {
      await assert.rejects(app.invoke('start_engine', { mode: 'live' }), /doesn't know yet|lost/);
      assert.deepEqual(localEngines(), { paper: [], live: [] });
    });

    await step('the installer goes on to its end and starts the bots there; Check again shows them', async () => {
      await fixture.say('release-services');
      await until('the installer to end on the server (its upload folder gone)', () => uploads().length === 0 && unitRuns(server, LIVE) && unitRuns(server, PAPER),
        INSTALL_LIMIT, 100, () => ({ uploads: uploads(), ...whereTheBotsRun() }));
      await app.clickOn('#srv-resume');
      await app.waitFor(`document.getElementById('view-server').textContent.includes(${js(RECONNECTED)})`,
        { timeout: INSTALL_LIMIT });
      // What happened, below the sentence, ends with what Check again found.
      await app.waitFor(`/Check again: asking the server where the bots run\\n\\s*the bots run on the server\\s*$/.test(document.getElementById('srv-log')?.textContent ?? '')`);
      await serverBotsShown();
      await screenshot('cut-before-start-shown');
    });

    await step('the bots run in exactly one place, on the carried account, and the screen controls them', async () => {
      assert.deepEqual(whereTheBotsRun(), { serverLive: true, serverPaper: true, hereLive: false, herePaper: false });
      assert.deepEqual(hashes(server.data_dir, ['paper_balance']), uploaded, 'the balance file arrived byte for byte');
      await restartThroughTheScreen('restart-paper', PAPER, 'The simulation bot restarted on the server.');
      assert.equal(watch(), null, 'the live bot never ran in two places');
    });
  });

  test('the move back brings the bots home', async () => {
    await app.clickOn('#srv-back');
    await app.waitFor(`!document.getElementById('modal').classList.contains('hidden')`);
    await app.clickOn('#modal-ok');
    await app.waitFor(`!!document.getElementById('srv-install')`, { timeout: INSTALL_LIMIT });
    assert.match(await app.text('#srv-progress .notice'), /^The bots are stopped on the server and running on this computer again\./);
    const local = await pollEngine(dataDir, '/status', Boolean, { what: 'the local simulation engine after the move back' });
    assert.equal(local.balance, CARRIED);
    assert.equal(unitRuns(server, PAPER) || unitRuns(server, LIVE), false);
  });

  test('with a stored exchange key, sshd stops just after the installer started the bots: never two live bots, and the app finds them there', async (t) => {
    const step = stepsOf(t);
    let watch;
    const keyId = crypto.randomUUID();
    await step('an exchange key is stored here and the live bot runs on this computer', async () => {
      const pem = execFileSync('openssl', ['genpkey', '-algorithm', 'ed25519'], { encoding: 'utf8' });
      await engineRequest(dataDir, 'POST', '/credentials', { api_key_id: keyId, private_key_pem: pem });
      await app.invoke('start_engine', { mode: 'live' });
      await until('both bots running on this computer', () => {
        const here = localEngines();
        return here.live.length === 1 && here.paper.length === 1;
      }, undefined, 100, localEngines);
      watch = watchForTwoLiveBots();
    });

    await step('sshd stops once the server\'s live bot runs, while the installer\'s start of it is held', async () => {
      await fixture.say(`hold-started ${LIVE}`);
      await startInstall();
      await until('the live bot\'s unit running on the server', () => unitRuns(server, LIVE), INSTALL_LIMIT, 100,
        () => installLog().slice(-600));
      await fixture.say('stop-sshd');
      assert.deepEqual(localEngines(), { paper: [], live: [] }, 'nothing runs here while the server may run the bots');
      // The installer goes on to its end without the link, as it would.
      await fixture.say(`release-started ${LIVE}`);
      uploaded = hashes(dataDir, ['paper_balance']);
    });

    await step('the app asks the server again, and once sshd is back its own tries find the bots there', async () => {
      await until('the app asking the server where the bots run', () => /The connection was lost; asking the server where the bots run \(1 of \d+\)/.test(installLog()),
        INSTALL_LIMIT, 100, () => installLog().slice(-600));
      assert.deepEqual(localEngines(), { paper: [], live: [] }, 'nothing starts here while the server does not answer');
      await fixture.say('start-sshd');
      await app.waitFor(installEnded, { timeout: INSTALL_LIMIT });
      const shown = await screenText();
      assert.ok(shown.includes(RECONNECTED), shown);
      assert.match(installLog(), /the bots run on the server/);
      await serverBotsShown();
      await screenshot('cut-after-start-shown');
    });

    await step('the bots run in exactly one place, the server\'s live bot with the key, and the screen controls it', async () => {
      assert.deepEqual(whereTheBotsRun(), { serverLive: true, serverPaper: true, hereLive: false, herePaper: false });
      assert.deepEqual(hashes(server.data_dir, ['paper_balance']), uploaded, 'the balance file arrived byte for byte');
      const info = await app.invoke('server_info');
      const key = JSON.parse((await windowFetch(app, `${BOTS}/live/credentials`, { token: info.token })).body);
      assert.equal(key.configured, true, `the server's live bot has the key: ${js(key)}`);
      await restartThroughTheScreen('restart-live', LIVE, 'The live bot restarted on the server.');
      await assert.rejects(app.invoke('start_engine', { mode: 'live' }), /server/, 'the live bot is not started here while the server runs it');
      assert.deepEqual(localEngines(), { paper: [], live: [] });
      assert.equal(watch(), null, 'the live bot never ran in two places');
    });
  });

  test('sshd stops while the move back stops the server\'s bots: never two live bots, and once sshd is back they run in one place the window shows', async (t) => {
    const step = stepsOf(t);
    const watch = watchForTwoLiveBots();
    const accounts = hashes(server.data_dir, ['paper_balance']);
    await step('the server\'s stop is held, and sshd stops there', async () => {
      await fixture.say('hold-services');
      const callsBefore = calls().length;
      await app.clickOn('#srv-back');
      await app.waitFor(`!document.getElementById('modal').classList.contains('hidden')`);
      await app.clickOn('#modal-ok');
      await until('the move back\'s stop held at "systemctl disable --now"',
        () => calls().slice(callsBefore).includes(`systemctl disable --now ${LIVE} ${PAPER}`), INSTALL_LIMIT, 100,
        () => calls().slice(callsBefore));
      await fixture.say('stop-sshd');
      // What the server was told goes on there without the link, as it would.
      await fixture.say('release-services');
      await until('the server\'s bots stopped by the stop the move back sent', () => !unitRuns(server, LIVE) && !unitRuns(server, PAPER),
        undefined, 100, whereTheBotsRun);
    });

    await step('while sshd is down the live bot does not run here, and the screen says where the bots are', async () => {
      await app.waitFor(`!document.getElementById('srv-leaving')`, { timeout: INSTALL_LIMIT });
      const shown = await app.text('#view-server');
      t.diagnostic(`the screen after the cut move back: ${shown.slice(0, 1500)}`);
      assert.deepEqual(localEngines().live, [], 'the live bot does not start here while the server may still run it');
      assert.match(shown, /stay stopped on this computer/, 'the screen says the bots do not run here');
      await screenshot('moveback-cut');
    });

    await step('once sshd is back the bots run in exactly one place, which the window shows, on the account the server had', async () => {
      await fixture.say('start-sshd');
      // The screen's own way to ask again: Check again where it offers it, else Check.
      const again = (await app.execute(`return !!document.getElementById('srv-resume')`)) ? '#srv-resume' : '#view-server [data-act="check"]';
      if (await app.execute(`return !!document.querySelector(${js(again)})`)) await app.clickOn(again);
      const settled = await until('the bots running in exactly one place', () => {
        const now = whereTheBotsRun();
        const there = now.serverLive && now.serverPaper && !now.hereLive && !now.herePaper;
        const here = !now.serverLive && !now.serverPaper && now.hereLive && now.herePaper;
        return there ? 'server' : here ? 'here' : null;
      }, INSTALL_LIMIT, 200, async () => ({ ...whereTheBotsRun(), screen: (await app.text('#view-server')).slice(0, 600) }));
      t.diagnostic(`the bots settled ${settled === 'server' ? 'on the server' : 'here'}`);
      const info = await app.invoke('server_info');
      if (settled === 'server') {
        assert.equal(info?.url, BOTS, 'the window shows the server\'s bots');
        await serverBotsShown();
        await restartThroughTheScreen('restart-live', LIVE, 'The live bot restarted on the server.');
      } else {
        assert.equal(info, null, 'the record is gone once the bots run here');
        await app.waitFor(CONNECTED_HERE);
        assert.match(await app.text('#view-server'), /running on this computer/);
        const local = await pollEngine(dataDir, '/status', Boolean, { what: 'the local simulation engine after the move back' });
        assert.equal(local.balance, CARRIED, 'the account came home');
        assert.deepEqual(hashes(dataDir, ['paper_balance']), accounts, 'the balance file came home byte for byte');
        // The server keeps what it had, under a backup name.
        const kept = fs.readdirSync(server.data_dir).filter((n) => n.startsWith('paper_balance.bak-'))
          .map((n) => hashes(server.data_dir, [n])[n]);
        assert.ok(kept.includes(accounts.paper_balance), `the server keeps its copy as a backup: ${js(kept)}`);
      }
      assert.equal(watch(), null, 'the live bot never ran in two places');
    });
  });
});
