// Moving the bots to a server and back through the real window alone, as a
// user with a rented server known by its bare address does it. The server is
// the sshd fixture with running services, listening on 203.0.113.7 (which
// private_network.sh puts on this test's own loopback device): its service
// manager starts what the installer's units say (the reference engine as
// both bots) and Debian's caddy as the HTTPS front with the certificate the
// installer made. The system's certificate store stays as a user has it:
// the window reaches the bots only because it accepts that one certificate,
// which the install reported over SSH. Runs in network and mount namespaces
// of its own, so caddy has ports 443 and 80 and nothing on the machine is
// touched.
//
// One run of the application, in order: the address, the install with "Move
// my bots over" and its log streaming in, both bots answering with the
// carried simulation account, a restart of the simulation bot, the server's
// page with its QR encoder opened in Chromium that accepts the certificate
// by its fingerprint, another certificate at that address refused, the move
// back, the local simulation engine running again on the account that came
// home, and a second install with "Move my bots over" that carries this
// computer's changed account while the server keeps its older copy.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { launchChromium } from '../chromium.mjs';
import { until, WAIT_LIMIT } from '../wait.mjs';
import { processAlive, sourcePath } from './processes.mjs';
import { CONNECTED_HERE } from './webdriver.mjs';
import { startSandbox } from './sandbox.mjs';
import { stepsOf } from './steps.mjs';
import { pollEngine } from './engine_door.mjs';
import {
  ACCOUNT_FILES, BOTS, INSTALL_LIMIT, PUBLIC, hashes, onServer as onFixtureServer, serverMetric, snapshotsOf, startServerFixture,
  unitPid as fixtureUnitPid, windowFetch as fetchInWindow,
} from './server_window.mjs';

const SHELL = process.env.VELMARIN_SHELL;
const FIXTURE = process.env.VELMARIN_SERVER_FIXTURE;
const SKIP = process.env.VELMARIN_NO_PRIVATE_NETWORK || '';
const ARTIFACTS = sourcePath('test-artifacts/server-e2e');
const CARRIED = 4321.5;
// The simulation account as it is changed on this computer after the move back.
const AGAIN = 2468.25;

let sandbox;
let app;
let dataDir;
let scratch;
let certificate;
let fixture;
let server;

const js = (v) => JSON.stringify(v);
const windowFetch = (url, options) => fetchInWindow(app, url, options);
const metric = (label) => serverMetric(app, label);
const unitPid = (unit) => fixtureUnitPid(server, unit);
const onServer = (command) => onFixtureServer(dataDir, server, command);
const screenshot = (name) => app.screenshot(path.join(ARTIFACTS, `${name}.png`));

/** A GET from this test that trusts the certificate the install reported, and nothing else. */
function httpsGet(url) {
  return new Promise((resolve, reject) => {
    const req = https.get(url, { ca: certificate, timeout: WAIT_LIMIT }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('timeout', () => req.destroy(new Error(`GET ${url} timed out`)));
    req.on('error', reject);
  });
}

before(async () => {
  if (SKIP) return;
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  // Outside /tmp and /home, which the fixture's namespace replaces.
  scratch = fs.mkdtempSync('/var/tmp/velmarin-server-e2e-');

  fixture = await startServerFixture(FIXTURE, scratch);
  server = fixture.server;

  sandbox = await startSandbox();
  dataDir = sandbox.dataDir;
  app = await sandbox.launch({ shell: SHELL });
});

after(async () => {
  // The application and the engines of this run's data folder go with it.
  await sandbox?.end();
  await fixture?.end();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

describe('the bots move to a server and back through the window', { skip: SKIP || false }, () => {
  let token;
  let uploaded;
  let serverKept;
  let serverStamp;

  test('the window starts on this computer with a simulation account to carry', async () => {
    await app.waitFor(`document.getElementById('splash').classList.contains('hidden') && ${CONNECTED_HERE}`);
    // The new simulation bot waits for a strategy and the picker asks; this run keeps it paused.
    await app.waitFor(`!document.getElementById('picker').classList.contains('hidden') && !!document.getElementById('picker-dismiss')`);
    await app.clickOn('#picker-dismiss');
    await app.invoke('record_legal_acceptance');
    await app.invoke('reset_simulation', { balance: CARRIED });
    await pollEngine(dataDir, '/status', (status) => status.balance === CARRIED, { what: 'the reset simulation account' });
    assert.equal(fs.readFileSync(path.join(dataDir, 'paper_balance'), 'utf8').trim(), String(CARRIED));
  });

  test('install with "Move my bots over": the log streams in, then both bots answer on the server', async (t) => {
    const step = stepsOf(t);
    await step('the Server screen shows this computer\'s key, with "Move my bots over" on', async () => {
      await app.clickOn('#nav .nav-item[data-view="server"]');
      await app.waitFor(`/^ssh-ed25519 /.test(document.getElementById('srv-pubkey')?.textContent ?? '')`);
      const key = fs.readFileSync(path.join(dataDir, 'server/id_ed25519.pub'), 'utf8').trim();
      assert.equal(await app.text('#srv-pubkey'), key);
      fs.writeFileSync(path.join(server.root, 'authorized_keys'), key + '\n');
      assert.equal(await app.execute(`return document.getElementById('srv-bring').classList.contains('on')`), true);
    });

    await step('Install asks "Put Torvessan on this server?"', async () => {
      await app.type(await app.find('#srv-address'), `root@${PUBLIC}:${server.port}`);
      await app.clickOn('#srv-install');
      await app.waitFor(`!document.getElementById('modal').classList.contains('hidden')`);
      assert.equal(await app.text('#modal-title'), 'Put Torvessan on this server?');
      await app.clickOn('#modal-ok');
    });

    await step('while it installs the button says so and the installer\'s log streams in', async () => {
      const streamed = await until('the install log while installing', async () => {
        const s = await app.execute(`return {
            button: document.getElementById('srv-install')?.textContent ?? null,
            log: document.getElementById('srv-log')?.textContent ?? '' }`);
        return s.button === 'Installing…' && /Installing Torvessan/.test(s.log) ? s.log : null;
      });
      assert.match(streamed, /^==> Connecting to the server/);
      await screenshot('installing');
    });

    await step('the install ends with "Done — your bots now run on the server." and the certificate its front serves', async () => {
      await app.waitFor(`!document.getElementById('srv-install') || document.getElementById('srv-install').textContent !== 'Installing…'`, { timeout: INSTALL_LIMIT });
      if (!(await app.execute(`return !!document.querySelector('#view-server .metric-row')`))) {
        await screenshot('install-failed');
        assert.fail(`the install did not connect: ${await app.text('#view-server')}\n${fs.readFileSync(path.join(dataDir, 'server/install.log'), 'utf8')}`);
      }
      assert.match(await app.text('#view-server'), /Done — your bots now run on the server\./, await app.text('#view-server'));
      const info = await app.invoke('server_info');
      token = info.token;
      assert.equal(info.url, BOTS);
      assert.equal(info.https_ok, true, 'the installer reached its front with its own certificate');
      certificate = info.certificate;
      assert.match(certificate, /^-----BEGIN CERTIFICATE-----\n/);
      assert.equal(certificate, fs.readFileSync(path.join(server.root, 'sysroot/etc/torvessan/tls/server.crt'), 'utf8')
        .replace(/\r/g, ''), 'the record holds the certificate the front serves');
      assert.equal(info.certificate_sha256, new crypto.X509Certificate(certificate).fingerprint256);
    });

    await step('the token is nowhere on the screen nor in the install log', async () => {
      const log = await app.text('#view-server');
      assert.ok(!log.includes(token), 'the token is nowhere on the screen');
      assert.ok(!fs.readFileSync(path.join(dataDir, 'server/install.log'), 'utf8').includes(token));
    });

    await step('the accounts went up byte for byte and nothing runs here now', async () => {
      // The computer's copies as they went up; nothing runs here now.
      uploaded = hashes(dataDir);
      assert.ok(uploaded['sarnith_paper_state.json'] && uploaded.paper_balance && uploaded['sarnith_paper_signals.db']);
      assert.equal(fs.existsSync(path.join(dataDir, 'runtime_paper.json')), false);
      const onServer = hashes(server.data_dir, ['paper_balance']);
      assert.equal(onServer.paper_balance, uploaded.paper_balance, 'the balance file arrived byte for byte');
    });

    await step('both bots answer over HTTPS, the simulation bot on the carried account', async () => {
      // Both bots answer over caddy's HTTPS at the first health check; the simulation bot holds the carried account.
      await until('both bots to answer', async () => {
        const live = await metric('Live bot');
        const paper = await metric('Simulation bot');
        return live && paper && live[0] !== '…' && paper[0] !== '…' ? [live, paper] : null;
      });
      assert.deepEqual(await metric('Live bot'), ['no Kalshi key yet', 'metric-value']);
      assert.deepEqual(await metric('Simulation bot'), ['waiting for a strategy', 'metric-value']);
      const status = JSON.parse((await windowFetch(`${BOTS}/paper/status`, { token })).body);
      assert.equal(status.balance, CARRIED);
      await app.waitFor(`document.getElementById('conn-text').textContent.endsWith(' · on your server')`);
    });

    await step('given its strategy, the simulation bot runs on the server and the page says so', async () => {
      // Given its strategy and started, as the strategy picker would, the simulation bot runs on its carried money.
      const picked = await windowFetch(`${BOTS}/paper/config`, { method: 'PATCH', token, body: { strategy: 'market_favorites' } });
      assert.equal(picked.status, 200, picked.body);
      const resumed = await windowFetch(`${BOTS}/paper/resume`, { method: 'POST', token });
      assert.equal(resumed.status, 200, resumed.body);
      await app.clickOn('#view-server [data-act="check"]');
      const running = await until('the simulation bot running', async () => {
        const m = await metric('Simulation bot');
        return m && m[0].startsWith('running · $') ? m : null;
      });
      assert.equal(running[1], 'metric-value pos');
      // The page's own poll sees it running too.
      await app.waitFor(`document.getElementById('conn-text').textContent === 'Simulation bot live · on your server'`);
      await screenshot('connected');
    });
  });

  test('restarting the simulation bot restarts its service; the probe finds it again', async (t) => {
    const step = stepsOf(t);
    await step('Restart says the simulation bot restarted, and a new process runs its service', async () => {
      const before = unitPid('torvessan-paper');
      assert.ok(before && processAlive(before));
      await app.clickOn('#view-server [data-act="restart-paper"]');
      await app.waitFor(`/The simulation bot restarted on the server\\./.test(document.getElementById('view-server').textContent)`);
      const afterPid = unitPid('torvessan-paper');
      assert.ok(afterPid && afterPid !== before && processAlive(afterPid), 'a new process runs the unit');
      assert.equal(processAlive(before), false);
    });

    await step('the probe finds the restarted bot waiting for a strategy', async () => {
      // The probe 4 s later reaches the restarted bot (it starts paused, waiting for a strategy).
      await until('the probe after the restart', async () => {
        const m = await metric('Simulation bot');
        return m && m[0] === 'waiting for a strategy';
      });
    });

    await step('the picker asks again for the restarted bot', async () => {
      // The page saw the bot running before the restart, so the picker asks
      // again for the restarted one; this run keeps it paused.
      await app.waitFor(`!document.getElementById('picker').classList.contains('hidden') && !!document.getElementById('picker-dismiss')`);
      await app.clickOn('#picker-dismiss');
    });
  });

  test('the server serves the page with its QR encoder; the phone card holds the link and the fingerprint', async (t) => {
    const step = stepsOf(t);
    await step('the server serves the page and its QR encoder', async () => {
      // The page as the phone gets it (no CORS for a static file, so from here with the reported certificate).
      const encoder = await httpsGet(`${BOTS}/live/ui/js/vendor/qrcode.js`);
      assert.equal(encoder.status, 200);
      assert.equal(encoder.body, fs.readFileSync(sourcePath('node_modules/qrcode-generator/dist/qrcode.mjs'), 'utf8'));
      const page = await httpsGet(`${BOTS}/live/ui/`);
      assert.equal(page.status, 200);
      assert.match(page.body, /js\/app\.js/);
    });

    await step('the phone card holds the link with the token hidden, the fingerprint and a square QR code', async () => {
      assert.equal(await app.text('#srv-phone'), `${BOTS}/live/ui/#token=••••••••••••`);
      assert.equal(await app.text('#srv-fingerprint'), new crypto.X509Certificate(certificate).fingerprint256);
      await app.clickOn('.srv-qr-wrap > summary');
      const svg = await app.execute(`return document.querySelector('.srv-qr svg')?.getAttribute('viewBox') ?? ''`);
      assert.match(svg, /^0 0 (\d+) \1$/);
    });
  });

  test('a phone browser that accepts the certificate by its fingerprint opens the page on the server', async () => {
    // What a person does when the browser asks: accept this certificate once, by what it shows.
    // Chromium's switch for it takes the SHA-256 of the certificate's public key.
    const spki = crypto.createHash('sha256')
      .update(new crypto.X509Certificate(certificate).publicKey.export({ type: 'spki', format: 'der' })).digest('base64');
    const browser = await launchChromium({ args: [`--ignore-certificate-errors-spki-list=${spki}`] });
    try {
      const phone = await browser.newPage({ viewport: { width: 390, height: 844 } });
      await phone.goto(`${BOTS}/live/ui/#token=${encodeURIComponent(token)}`);
      await phone.waitForFunction(() => document.getElementById('conn-text')?.textContent.endsWith(' · on your server'),
        null);
      await phone.screenshot({ path: path.join(ARTIFACTS, 'phone.png') });
    } finally {
      await browser.close();
    }
  });

  test('another certificate at the same address is refused: the bots are "not answering"', async () => {
    const tls = path.join(server.root, 'sysroot/etc/torvessan/tls');
    const kept = { crt: fs.readFileSync(path.join(tls, 'server.crt')), key: fs.readFileSync(path.join(tls, 'server.key')) };
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-days', '30', '-subj', `/CN=${PUBLIC}`, '-addext', `subjectAltName=IP:${PUBLIC}`,
      '-keyout', path.join(tls, 'server.key'), '-out', path.join(tls, 'server.crt')], { stdio: 'ignore' });
    try {
      onServer('systemctl restart caddy');
      await app.clickOn('#view-server [data-act="check"]');
      await until('both bots refused', async () => {
        const live = await metric('Live bot');
        const paper = await metric('Simulation bot');
        return live?.[0] === 'not answering' && paper?.[0] === 'not answering';
      });
      assert.match(await app.text('#view-server'), /Neither bot is answering over https\./);
      const r = await app.evaluate(`fetch(${js(`${BOTS}/paper/status`)}, { headers: { Authorization: ${js(`Bearer ${token}`)} } })
        .then((res) => res.status)`);
      assert.equal(r.ok, false, `the window took another certificate: ${js(r)}`);
      await screenshot('another-certificate');
    } finally {
      fs.writeFileSync(path.join(tls, 'server.crt'), kept.crt);
      fs.writeFileSync(path.join(tls, 'server.key'), kept.key);
      onServer('systemctl restart caddy');
    }
  });

  test('moving the bots back: the server stops, the account comes home, the local engine runs on it', async (t) => {
    const step = stepsOf(t);
    let stamp;
    let serverSnapshots;
    await step('Move back asks, then says at once what it is doing', async () => {
      await app.clickOn('#srv-back');
      await app.waitFor(`!document.getElementById('modal').classList.contains('hidden')`);
      assert.equal(await app.text('#modal-title'), 'Move the bots back to this computer?');
      await app.clickOn('#modal-ok');
      // From the first moment the screen says what it is doing.
      // The move itself takes seconds of ssh; the sentence is there at once.
      await app.waitFor(
        `/^Moving the bots back — stopping them on the server/.test(document.getElementById('srv-leaving')?.textContent ?? '')`,
      );
    });

    await step('the move ends saying the bots run here again and this computer\'s older copies were kept', async () => {
      await app.waitFor(`!!document.getElementById('srv-install')`);
      assert.equal(
        await app.text('#srv-progress .notice'),
        "The bots are stopped on the server and running on this computer again. This computer's older copies were kept as .bak files.",
      );
    });

    await step('the server\'s bots are stopped and stay stopped', async () => {
      assert.equal(unitPid('torvessan-paper'), null);
      assert.equal(unitPid('torvessan-live'), null);
      assert.equal(fs.existsSync(path.join(server.units, 'torvessan-paper.enabled')), false);
    });

    await step('this computer\'s own copies are kept byte for byte as backup files', async () => {
      // Nothing lost: the computer's own copies are kept byte for byte as .bak files.
      // (The reset at the start archived its own copies under an earlier stamp.)
      const stamps = fs.readdirSync(dataDir).map((n) => /\.bak-(\d+)$/.exec(n)?.[1]).filter(Boolean).map(Number);
      stamp = Math.max(...stamps);
      const kept = fs.readdirSync(dataDir).filter((n) => n.endsWith(`.bak-${stamp}`)).map((n) => n.replace(/\.bak-\d+$/, ''));
      assert.deepEqual(kept.sort(), Object.keys(uploaded).sort(), 'every file the computer had is kept, under one stamp');
      assert.deepEqual(hashes(dataDir, Object.keys(uploaded), `.bak-${stamp}`), uploaded);
    });

    await step('what came home is what the server had, and the server keeps it under backup names', async () => {
      // What came home is what the server had when it stopped. The server
      // keeps that copy, under backup names of the same stamp, and holds no
      // bots of its own any more.
      const home = hashes(dataDir, ['paper_balance', 'sarnith_paper_config.json']);
      assert.deepEqual(home, hashes(server.data_dir, Object.keys(home), `.bak-${stamp}`));
      assert.equal(home.paper_balance, uploaded.paper_balance);
      assert.deepEqual(hashes(server.data_dir), {}, 'no account file of the server keeps its own name');
      serverKept = hashes(server.data_dir, ACCOUNT_FILES, `.bak-${stamp}`);
      serverStamp = stamp;
      assert.ok(serverKept['sarnith_paper_signals.db'] && serverKept['sarnith_paper_state.json']);
      serverSnapshots = snapshotsOf(path.join(server.data_dir, `sarnith_paper_signals.db.bak-${stamp}`));
      assert.ok(serverSnapshots.length > 0, 'the server\'s account holds its snapshots');
    });

    await step('the local simulation engine runs on the account from the server, and the window shows it', async () => {
      // The engine goes on trading (and its open positions settle) from its
      // first answer on, so its cash is no fixed figure to compare; the
      // account's history is: every snapshot the server's bot took is in
      // the history of the engine running here.
      const history = await pollEngine(dataDir, '/history?hours=8784', Array.isArray, { what: 'the local simulation engine' });
      const local = new Set(history.map((h) => `${h.ts} ${Math.round(h.balance * 100)}`));
      const missing = serverSnapshots.filter((row) => !local.has(row.replace(/^(\S+)/, (ts) => String(Number(ts)))));
      assert.deepEqual(missing, [], 'the engine runs on the account from the server');
      await app.waitFor(CONNECTED_HERE);
      assert.equal(await app.invoke('server_info'), null);
      await screenshot('moved-back');
    });
  });

  test('back to the server with "Move my bots over": this computer\'s account goes up, the server\'s older copy stays', async (t) => {
    const step = stepsOf(t);
    await step('the account changes on this computer after the move back', async () => {
      await app.invoke('reset_simulation', { balance: AGAIN });
      await pollEngine(dataDir, '/status', (status) => status.balance === AGAIN, { what: 'the changed simulation account' });
      // The page's poll reaches the new account. The strategy picker opens
      // in the very paint that shows it, if it opens for this bot at all, so
      // from here on nothing opens it later over the Install button.
      await app.waitFor(`document.getElementById('qs-balance').textContent === ${JSON.stringify(`$${AGAIN.toFixed(2)}`)}`);
      const pickerUp = `!document.getElementById('picker').classList.contains('hidden') && !!document.getElementById('picker-dismiss')`;
      if (await app.execute(`return ${pickerUp}`)) {
        await app.clickOn('#picker-dismiss');
        await app.waitFor(`document.getElementById('picker').classList.contains('hidden')`);
      }
    });

    await step('the Server screen still holds the address, with the switch on', async () => {
      assert.equal(await app.execute(`return document.getElementById('srv-address').value`), `root@${PUBLIC}:${server.port}`);
      assert.equal(await app.execute(`return document.getElementById('srv-bring').classList.contains('on')`), true);
    });

    await step('a second install ends with "Done — your bots now run on the server.", having stopped the bots here', async () => {
      await app.clickOn('#srv-install');
      await app.waitFor(`!document.getElementById('modal').classList.contains('hidden')`);
      await app.clickOn('#modal-ok');
      await app.waitFor(`document.getElementById('srv-install')?.textContent === 'Installing…'`);
      await app.waitFor(`!document.getElementById('srv-install') || document.getElementById('srv-install').textContent !== 'Installing…'`, { timeout: 300000 });
      const shown = await app.text('#view-server');
      if (!(await app.execute(`return !!document.querySelector('#view-server .metric-row')`))) {
        await screenshot('second-install-failed');
        assert.fail(`the second install did not connect: ${shown}\n${fs.readFileSync(path.join(dataDir, 'server/install.log'), 'utf8')}`);
      }
      assert.match(shown, /Done — your bots now run on the server\./, shown);
      const log = fs.readFileSync(path.join(dataDir, 'server/install.log'), 'utf8');
      assert.match(log, /stopping the bots on this computer so their accounts can move over/);
      assert.doesNotMatch(log, /already has Torvessan/);
    });

    await step('the server\'s simulation bot runs on this computer\'s account as it went up', async () => {
      const info = await app.invoke('server_info');
      const carried = hashes(dataDir, ['paper_balance']);
      assert.deepEqual(hashes(server.data_dir, ['paper_balance']), carried);
      const status = await until('the server\'s simulation bot on the carried account', async () => {
        try {
          const r = await windowFetch(`${BOTS}/paper/status`, { token: info.token });
          return r.status === 200 ? JSON.parse(r.body) : null;
        } catch {
          return null; // not answering yet
        }
      });
      assert.equal(status.balance, AGAIN);
    });

    await step('the server\'s older copy stays byte for byte and nothing runs here', async () => {
      // The server's older copy is still there, byte for byte.
      assert.deepEqual(hashes(server.data_dir, ACCOUNT_FILES, `.bak-${serverStamp}`), serverKept);
      assert.equal(fs.existsSync(path.join(dataDir, 'runtime_paper.json')), false, 'nothing runs here now');
      await screenshot('installed-again');
    });
  });
});
