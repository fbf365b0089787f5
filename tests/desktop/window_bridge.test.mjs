// The real window keeps working when its page's side fails: a web process
// that ends is replaced, every call of the page settles, no event is lost
// or stale, the bridge's bounds hold in the window's memory, and the file
// chooser is quiet on a bare display. Driven through WebDriver on private X
// displays, each test with its own folders.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { WAIT_LIMIT, poll, until } from '../wait.mjs';
import { childrenOf, freePort, privateFolders, processIdentity, removeFolders, run, shellEnv, signalStarted, sourcePath, stillRunning, stopProcess } from './processes.mjs';
import { attachShell, launchShell } from './webdriver.mjs';
import { startDisplay } from './sandbox.mjs';

const SHELL = process.env.VELMARIN_SHELL;

let x;
before(async () => { x = await startDisplay(); });
after(async () => { await x?.stop(); });

const launch = (opts = {}) => launchShell({ shell: SHELL, env: x.env, ...opts });
const pageReady = (app) => app.waitFor('document.getElementById("status")?.textContent === "ready"');
const LOST = 'the answer to this call was lost on its way from the window, so it is not known whether it ran';

/** The web process of the window that `shell` (a process id) runs: its child of that name. */
function webProcessOf(shell) {
  for (const pid of childrenOf(shell)) {
    let program = '';
    try {
      program = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0];
    } catch { continue; }
    const who = processIdentity(pid);
    if (path.basename(program) === 'WebKitWebProcess' && who) return who;
  }
  return null;
}

/** The peak resident memory of a process, in KiB. */
const peakKiB = (pid) => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmHWM:\s+(\d+) kB/)[1]);

describe('the window keeps working', () => {
  // The driver ends its session with the page's process, so this test starts
  // the program itself with its inspector on a free port, and attaches a new
  // driver after each ending.
  test('a web process that ends is replaced: the page comes back, says so and answers, until it keeps ending', async () => {
    const dirs = privateFolders();
    const inspector = `127.0.0.1:${await freePort()}`;
    const child = spawn(SHELL, ['--automation'], {
      env: shellEnv(dirs, { ...x.env, WEBKIT_INSPECTOR_SERVER: inspector }), stdio: ['ignore', 'ignore', 'pipe'],
    });
    const shell = processIdentity(child.pid);
    let said = '';
    child.stderr.on('data', (d) => { said += d; });
    const saidLines = () => said.split('\n').filter((l) => l.startsWith('velmarin: '));
    let app = null;
    const attach = async () => {
      await app?.close({ keepFolders: true });
      app = await attachShell({ inspector, dirs, env: x.env });
      await pageReady(app);
    };
    const killed = [];
    // Kills the window's web process (only the one of the program this test
    // started) and waits for it to be gone.
    const kill = async () => {
      const web = await until('the window\'s web process', () => webProcessOf(shell.pid));
      assert.ok(!killed.some((k) => k.pid === web.pid && k.start === web.start), 'a new web process each time');
      assert.ok(signalStarted(web, 'SIGKILL'), 'the web process was killed');
      killed.push(web);
      await until('the killed web process to be gone', () => !stillRunning(web));
    };
    try {
      await attach();
      for (const round of [1, 2]) {
        await app.execute('window.__oldDocument = true');
        await kill();
        await until(`the window to say it loaded the page again (${round})`, () => saidLines().length === round,
          undefined, 50, () => said.slice(-500));
        assert.equal(saidLines()[round - 1], 'velmarin: The page stopped unexpectedly and was loaded again.');
        await attach();
        assert.equal(await app.execute('return window.__oldDocument ?? null'), null, 'the page is a new document');
        // The bar above the page shows the line: the page is shorter than the window.
        assert.ok(await app.execute('return innerHeight') < 860, 'the notice stands above the page');
        // The next click answers, and so do a call and an event.
        await app.execute('window.__clicks = 0; document.getElementById("bar-button").addEventListener("click", () => window.__clicks++)');
        await app.clickOn('#bar-button');
        assert.equal(await app.execute('return window.__clicks'), 1);
        assert.deepEqual(await app.evaluate('window.__VELMARIN__.invoke("app:version")'), { ok: true, value: '0.1.11' });
      const alone = await app.evaluate('window.__VELMARIN__.invoke("check_update").then(() => "answered", (e) => e)');
      assert.ok(alone.ok, alone.error);
      assert.notEqual(alone.value, LOST, 'a call alone that answers later');
        const echoed = await app.evaluate(`new Promise((resolve, reject) => {
          const { listen, emit } = window.__VELMARIN__.event;
          listen('velmarin-test://back', (e) => resolve(e.payload)).then(() => emit('velmarin-test://back', ${round}), reject);
        })`);
        assert.deepEqual(echoed, { ok: true, value: round });
      }

      // The third ending within a minute: the window says so and stops
      // trying. It decides before it would start a new web process, so once
      // it has said so there is none.
      await kill();
      await until('the window to say it stopped loading the page', () => saidLines().length === 3,
        undefined, 50, () => said.slice(-500));
      assert.equal(saidLines()[2],
        'velmarin: The page stopped unexpectedly three times within a minute, so it is not loaded again until you ask.');
      assert.equal(webProcessOf(shell.pid), null, 'no web process was started again');
      assert.ok(stillRunning(shell), 'the application runs on');
    } finally {
      await app?.close({ keepFolders: true });
      await stopProcess(shell);
      removeFolders(dirs.root);
    }
  });

  // The calls travel as messages of the web process extension, which
  // stopping the page's loads does not cut off, and as keyed requests where
  // the program has no extension beside it (a copy of it alone in a folder).
  for (const transport of ['messages', 'requests']) test(`every call settles, as ${transport}: a call whose answer is lost or refused fails with a sentence saying so`, async () => {
    let alone = null;
    if (transport === 'requests') {
      alone = fs.mkdtempSync(path.join(os.tmpdir(), 'velmarin-alone-'));
      fs.copyFileSync(SHELL, path.join(alone, path.basename(SHELL)));
      fs.chmodSync(path.join(alone, path.basename(SHELL)), 0o755);
    }
    const app = await launch(alone ? { shell: path.join(alone, path.basename(SHELL)) } : {});
    try {
      await pageReady(app);
      // Stopping the page's loads cuts every request in flight off half-way,
      // the window's own command and fifty shell commands.
      // Each call's outcome is kept in the page as it settles (null until then).
      const started = await app.evaluate(`(async () => {
        const invoke = window.__VELMARIN__.invoke;
        const calls = [invoke('window:internal_toggle_maximize'), ...Array.from({ length: 50 }, () => invoke('get_endpoints'))];
        await null;  // the calls made in one go leave together, once the page's script yields
        window.stop();
        window.__outcomes = calls.map(() => null);
        calls.forEach((c, i) => c.then(() => 'answered', (e) => e).then((o) => { window.__outcomes[i] = o; }));
      })()`);
      assert.ok(started.ok, started.error);
      const outcomes = await app.waitFor('!window.__outcomes.includes(null) && window.__outcomes');
      for (const each of outcomes) assert.ok(each === 'answered' || each === LOST, each);
      if (transport === 'requests') assert.ok(outcomes.includes(LOST), 'some call was cut off');
      else assert.deepEqual(outcomes.filter((o) => o !== 'answered'), [], 'no message is cut off');

      // A call the window cannot read is answered with a refusal, not dropped.
      const refusal = await app.evaluate(`new Promise((resolve) => {
        document.addEventListener('velmarin:answer', (e) => resolve(JSON.parse(e.detail)), { once: true });
        document.dispatchEvent(new CustomEvent('velmarin:call', { detail: '{"id":987654,"command":1}' }));
      })`);
      assert.deepEqual(refusal.value, { id: 987654, ok: false, error: 'the window could not read this call, so it was not run' });
      // The bridge works on, for a call answered at once and for one that
      // answers later, from the runtime's threads (the update check, whose
      // feed is a loopback port where nothing listens).
      assert.deepEqual(await app.evaluate('window.__VELMARIN__.invoke("app:version")'), { ok: true, value: '0.1.11' });
      const alone = await app.evaluate('window.__VELMARIN__.invoke("check_update").then(() => "answered", (e) => e)');
      assert.ok(alone.ok, alone.error);
      assert.notEqual(alone.value, LOST, 'a call alone that answers later');
      const later = await app.evaluate('Promise.all([window.__VELMARIN__.invoke("check_update").then(() => "answered", (e) => e), window.__VELMARIN__.invoke("app:name")])');
      assert.ok(later.ok, later.error);
      assert.notEqual(later.value[0], LOST);
      assert.equal(later.value[1], 'Velmarin');
    } finally {
      await app.close();
      if (alone) fs.rmSync(alone, { recursive: true, force: true });
    }
  });

  test('no event is lost or stale: one made while the request for events is cut off arrives, and a page gone back to is new', async () => {
    const app = await launch();
    try {
      await pageReady(app);
      const emitted = await app.evaluate(`(async () => {
        const { listen, emit } = window.__VELMARIN__.event;
        window.__got = [];
        await listen('velmarin-test://kept', (e) => window.__got.push(e.payload));
        window.stop();  // the standing request for events is cancelled
        await emit('velmarin-test://kept', 1);
        await emit('velmarin-test://kept', 2);
      })()`);
      assert.ok(emitted.ok, emitted.error);
      await app.waitFor('window.__got.length >= 2');
      assert.ok((await app.evaluate("window.__VELMARIN__.event.emit('velmarin-test://kept', 3)")).ok);
      await app.waitFor('window.__got.length >= 3');
      assert.deepEqual(await app.execute('return window.__got'), [1, 2, 3], 'each event arrived once, in order');

      // Away to another page of the shell's and back: the page is loaded
      // anew, not taken from the back-forward cache with listeners the
      // window no longer has, and its own listeners get their events.
      await app.execute('window.__before = true');
      await app.execute('location.href = "legal/RISK.md"');
      await app.waitFor('location.pathname === "/legal/RISK.md"');
      await app.execute('history.back()');
      await app.waitFor('location.pathname === "/index.html" && document.getElementById("status")?.textContent === "ready"');
      assert.equal(await app.execute('return window.__before ?? null'), null, 'the page was loaded anew');
      const again = await app.evaluate(`new Promise((resolve, reject) => {
        const { listen, emit } = window.__VELMARIN__.event;
        listen('velmarin-test://back', (e) => resolve(e.payload)).then(() => emit('velmarin-test://back', 'back'), reject);
      })`);
      assert.deepEqual(again, { ok: true, value: 'back' });
    } finally {
      await app.close();
    }
  });

  test('the bridge\'s bounds hold in the window\'s memory, and a call that names no window is refused', async () => {
    const app = await launch();
    try {
      await pageReady(app);
      const pid = app.shellPid();
      // A call far over the bound is refused in the page, before the window
      // is handed its body: the window's peak memory does not grow by it.
      const peak = peakKiB(pid);
      const large = await app.evaluate(`window.__VELMARIN__.invoke('get_endpoints', { pad: 'x'.repeat(${64 << 20}) })`);
      assert.deepEqual(large, { ok: false, error: 'the call is larger than 1 MiB, more than any command takes, so it was not run' });
      assert.ok(peakKiB(pid) - peak < 32 * 1024, `the window's peak memory grew from ${peak} to ${peakKiB(pid)} KiB`);
      // Just over the bound in bytes, though not in characters.
      const wide = await app.evaluate(`window.__VELMARIN__.invoke('get_endpoints', { pad: '\u00e9'.repeat(${(1 << 19) + 1}) })`);
      assert.deepEqual(wide, large);

      const listens = await app.evaluate(`(async () => {
        const { listen } = window.__VELMARIN__.event;
        const out = [];
        for (const name of ['n'.repeat(256), 'n'.repeat(257), 'n'.repeat(1 << 16)])
          out.push(await listen(name, () => {}).then(() => 'kept', (e) => e));
        for (let i = 1; i < 1000; i++) await listen('velmarin-test://many', () => {});
        out.push(await listen('velmarin-test://many', () => {}).then(() => 'kept', (e) => e));
        return out;
      })()`);
      assert.deepEqual(listens.value, ['kept', 'invalid event name', 'invalid event name',
        'the page listens for 1000 events already, the most a page may']);

      for (const target of [{}, { label: 7 }, []]) {
        assert.deepEqual(await app.evaluate(`window.__VELMARIN__.event.emit_to(${JSON.stringify(target)}, 'velmarin-test://x', 1)`),
          { ok: false, error: 'invalid event target' }, JSON.stringify(target));
      }
    } finally {
      await app.close();
    }
  });
});

describe('on a display without a window manager', () => {
  let bare;
  before(async () => { bare = await startDisplay({ windowManager: false }); });
  after(async () => { await bare?.stop(); });

  // The page's file chooser opens only for the user: the window runs
  // without automation (which would answer the chooser itself) and a real
  // click on the fixture's chooser button opens it. Typing a path slides the
  // chooser's location box in, the keys arriving while it moves; the path
  // typed is cancelled once, then chosen, which the fixture page shows as
  // its colour (read from the window's pixels).
  test('the file chooser cancels and chooses without a warning on the terminal', async (t) => {
    const dirs = privateFolders();
    const key = path.join(dirs.root, 'key.pem');
    fs.writeFileSync(key, 'not a key\n');
    // The chooser keeps its own settings; without a session bus, in memory.
    const child = spawn(SHELL, [], { env: shellEnv(dirs, { ...bare.env, GSETTINGS_BACKEND: 'memory' }), stdio: ['ignore', 'ignore', 'pipe'] });
    const shell = processIdentity(child.pid);
    let said = '';
    child.stderr.on('data', (d) => { said += d; });
    const xdo = (...args) => run('xdotool', args, bare.env);
    const reader = spawn('/usr/bin/python3', [sourcePath('tests/desktop/window_pixels.py')], {
      env: { ...process.env, ...bare.env }, stdio: ['pipe', 'pipe', 'inherit'],
    });
    let pixels = '';
    reader.stdout.on('data', (d) => { pixels += d; });
    const colour = () => pixels.trimEnd().split('\n').at(-1);
    try {
      await until('the pixel reader to open the display', () => pixels.startsWith('ready\n'), undefined, 20);
      const id = await until('the window on screen', async () =>
        (await xdo('search', '--onlyvisible', '--name', '^Torvessan$')).stdout.trim().split('\n').filter(Boolean)[0]);
      reader.stdin.write(id + '\n');
      await until('the page\'s own colour in the window', () => colour() === '#101018', undefined, 20, colour);
      // The fixture's chooser button fills the page's lower left corner.
      const chooser = async () => (await xdo('search', '--onlyvisible', '--name', 'File')).stdout.trim().split('\n').filter(Boolean);
      // Once, in a full run on a busy machine, the chooser closed on Return
      // and the page kept its colour, as though the path typed had not been
      // taken whole; the user would choose again, and so does the test, up
      // to three times, saying how often it had to.
      for (const [last, chosen] of [['Escape', '#101018'], ['Return', '#20a040']]) {
        for (let attempt = 1; ; attempt++) {
          await until('the file chooser to open', async () => {
            await xdo('mousemove', '--window', id, '40', '830');
            await xdo('click', '1');
            return (await chooser()).length > 0;
          }, undefined, 500, () => said);
          const [dialog] = await chooser();
          await xdo('windowfocus', '--sync', dialog);
          await xdo('type', '--delay', '20', key);
          // The first Escape closes the location box's completions; the user
          // presses it again.
          await until(`the file chooser to close on ${last}`, async () => {
            await xdo('key', last);
            return (await chooser()).length === 0;
          }, undefined, 500, () => said);
          const lastTry = last === 'Escape' || attempt === 3;
          const shown = await poll(colour, (c) => c === chosen, { timeout: lastTry ? WAIT_LIMIT : 30000, interval: 20 });
          if (shown.done) {
            if (attempt > 1) t.diagnostic(`the file was chosen on try ${attempt}`);
            break;
          }
          if (lastTry) throw new Error(`the page's colour after ${last} stayed ${shown.value}, not ${chosen}, in ${attempt} tries`);
        }
      }
      assert.equal(said, '', 'nothing on the terminal');
    } finally {
      reader.stdin.end();
      await new Promise((r) => (reader.exitCode !== null ? r() : reader.once('close', r)));
      await stopProcess(shell);
      removeFolders(dirs.root);
    }
  });
});
