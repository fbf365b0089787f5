// The real window, driven through WebDriver on a private X display with a
// window manager: the shell built around the fixture page, each test with
// its own data, home and XDG folders.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { until, WAIT_LIMIT } from '../wait.mjs';
import { privateFolders, removeFolders, run, shellEnv, waitForExit, sourcePath, processIdentity, signalStarted } from './processes.mjs';
import { launchShell } from './webdriver.mjs';
import { startDisplay } from './sandbox.mjs';

const SHELL = process.env.VELMARIN_SHELL;
const FIXTURE = sourcePath('tests/desktop/fixture_webui');
const ARTIFACTS = sourcePath('test-artifacts/window');

let x;
before(async () => { x = await startDisplay(); });
after(async () => { await x?.stop(); });

const launch = (opts = {}) => launchShell({ shell: SHELL, env: x.env, ...opts });
const xdo = (...args) => run('xdotool', args, x.env);
const xprop = (...args) => run('xprop', args, x.env).then((r) => r.stdout);

// The page can be ready before the X server carries the window's title, so
// a window that is not there yet is waited for; a second one fails at once.
async function windowId() {
  const ids = await until('a window titled Torvessan', async () => {
    const found = (await xdo('search', '--name', '^Torvessan$')).stdout.trim().split('\n').filter(Boolean);
    return found.length > 0 && found;
  });
  assert.equal(ids.length, 1, 'exactly one window');
  return ids[0];
}

async function geometry(id) {
  const out = (await xdo('getwindowgeometry', id)).stdout;
  const [, px, py] = out.match(/Position: (-?\d+),(-?\d+)/);
  const [, w, h] = out.match(/Geometry: (\d+)x(\d+)/);
  return { x: Number(px), y: Number(py), width: Number(w), height: Number(h) };
}

/** A loopback server: a CORS-enabled JSON answer and a page for frames. */
async function loopback() {
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    if (req.url.startsWith('/frame')) {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<p>foreign frame</p>');
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*' });
    res.end('{"pong":true}');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { hits, url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

const pageReady = (app) => app.waitFor('document.getElementById("status")?.textContent === "ready"');

describe('the window', () => {
  test('shows the page of the private origin, with the bridge before its first script', async () => {
    const app = await launch();
    try {
      await pageReady(app);
      assert.deepEqual([app.capabilities.browserName, app.capabilities.browserVersion], ['Velmarin', '0.1.11']);
      assert.equal(await app.url(), 'velmarin://app/index.html');
      assert.equal(await app.execute('return location.origin'), 'velmarin://app');
      assert.equal(await app.execute('return window.__bridgeAtFirstScript'), 'object');
      assert.deepEqual(await app.execute('return Object.keys(window.__VELMARIN__)'), ['core', 'event', 'invoke']);
      assert.equal(await app.execute('return typeof window.webkit'), 'undefined', 'the page has no message handler of the window');

      const id = await windowId();
      const g = await geometry(id);
      assert.deepEqual([g.width, g.height], [1280, 860]);
      // Centred on the 1920 × 1200 screen; the window manager's title bar
      // pushes the page down by its own height.
      assert.ok(Math.abs(g.x + g.width / 2 - 960) <= 10 && Math.abs(g.y + g.height / 2 - 600) <= 60, JSON.stringify(g));
      assert.match(await xprop('-id', id, 'WM_NORMAL_HINTS'), /minimum size: 980 by 640/);
      assert.match(await xprop('-id', id, '_NET_WM_NAME'), /"Torvessan"/);
      assert.match(await xprop('-id', id, '_GTK_THEME_VARIANT'), /"dark"/);
      assert.match(await xprop('-id', id, '_NET_WM_ICON'), /Icon \(32 x 32\)/);
      // The desktop pairs the window with the installed entry (and so with
      // the program's icon) by its class.
      const entry = fs.readFileSync(path.join(process.env.VELMARIN_BUILD_DIR, 'velmarin.desktop'), 'utf8');
      const [, wmClass] = entry.match(/^StartupWMClass=(.+)$/m);
      assert.match(await xprop('-id', id, 'WM_CLASS'), new RegExp(`= "velmarin", "${wmClass}"$`, 'm'));

      await app.screenshot(path.join(ARTIFACTS, 'window.png'));
      // The whole screen with the window manager's frame, where ImageMagick is there to take it.
      if (fs.existsSync('/usr/bin/import')) await run('/usr/bin/import', ['-window', 'root', path.join(ARTIFACTS, 'screen.png')], x.env);
    } finally {
      await app.close();
    }
  });

  test('shows the page\'s background colour from its first frame until the page draws', async () => {
    // The window takes the application's page's background (#0f1217), and
    // the fixture page draws its own (#101018) over it. What X shows before
    // anything drew into the new window (black) does not count.
    const pageColour = fs.readFileSync(sourcePath('webui/css/styles.css'), 'utf8').match(/--zr-bg: (#[0-9A-F]{6});/i)[1];
    const reader = spawn('/usr/bin/python3', [sourcePath('tests/desktop/window_pixels.py')], {
      env: { ...process.env, ...x.env }, stdio: ['pipe', 'pipe', 'inherit'],
    });
    let out = '';
    reader.stdout.on('data', (d) => { out += d; });
    const colours = () => out.split('\n').slice(1).filter(Boolean);
    await until('the pixel reader to open the display', () => out.startsWith('ready\n'), WAIT_LIMIT, 20);
    const starting = launch();
    let app = null;
    try {
      const id = await until('the window on screen', async () => {
        const found = (await xdo('search', '--onlyvisible', '--name', '^Torvessan$')).stdout.trim();
        return found && found.split('\n')[0];
      }, WAIT_LIMIT, 10);
      reader.stdin.write(id + '\n');
      app = await starting;
      await pageReady(app);
      await until('the page\'s own colour in the window', () => colours().includes('#101018'), WAIT_LIMIT, 20);
    } finally {
      reader.stdin.end();
      await new Promise((r) => (reader.exitCode !== null ? r() : reader.once('close', r)));
      await (app || (await starting.catch(() => null)))?.close();
    }
    const seen = colours();
    const drawn = seen.slice(seen.findIndex((c) => c !== '#000000'));
    const runs = drawn.filter((c, i) => c !== drawn[i - 1]);
    assert.deepEqual(runs.slice(0, 2), [pageColour.toLowerCase(), '#101018'], `the window's colours in turn: ${runs.join(', ')}`);
  });

  test('serves every file from the asset table', async () => {
    const app = await launch();
    try {
      await pageReady(app);
      const get = (p) => app.evaluate(`fetch(${JSON.stringify(p)}).then(async (r) => ({
          status: r.status, type: r.headers.get('content-type'),
          origin: r.headers.get('access-control-allow-origin'), csp: r.headers.get('content-security-policy'),
          body: btoa(String.fromCharCode(...new Uint8Array(await r.arrayBuffer()))) }))`).then((o) => {
        assert.ok(o.ok, o.error);
        return { ...o.value, body: Buffer.from(o.value.body, 'base64') };
      });
      const file = (p) => fs.readFileSync(path.join(FIXTURE, p));
      const cases = [
        ['/', 'index.html', 'text/html'],
        ['/index.html', 'index.html', 'text/html'],
        ['/no/such/page', 'index.html', 'text/html'],
        ['/js/app.js', 'js/app.js', 'text/javascript'],
        ['/css/styles.css', 'css/styles.css', 'text/css'],
        ['/legal/RISK.md', 'legal/RISK.md', 'text/markdown; charset=utf-8'],
        ['/about', 'about.html', 'text/html'],
        ['/guide/', 'guide/index.html', 'text/html'],
        ['/assets/two%20words.txt', 'assets/two words.txt', 'text/plain'],
        ['/assets/logo.png', 'assets/logo.png', 'image/png'],
        ['velmarin://app/js/util.js?v=1#x', 'js/util.js', 'text/javascript'],
      ];
      for (const [request, name, type] of cases) {
        const r = await get(request);
        assert.equal(r.status, 200, request);
        assert.equal(r.type, type, request);
        assert.equal(r.origin, 'velmarin://app', request);
        assert.equal(r.csp, null, request);
        assert.ok(r.body.equals(file(name)), `${request} byte for byte`);
      }
      assert.ok(file('legal/RISK.md').includes('\r\n'));
      // The image in the page decoded from the same bytes.
      assert.equal(await app.execute('return document.getElementById("logo").naturalWidth'), 24);
    } finally {
      await app.close();
    }
  });

  test('answers the shell commands and the granted built-ins, and refuses the rest', async () => {
    const app = await launch();
    try {
      await pageReady(app);
      const call = (cmd, args) => app.evaluate(`window.__VELMARIN__.core.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})`);

      const ep = await call('get_endpoints');
      assert.ok(ep.ok, ep.error);
      assert.equal(ep.value.data_dir, path.join(app.dirs.APPDATA, 'Velmarin'));
      assert.deepEqual(ep.value.sim, { running: false, port: null, url: null });
      const alias = await app.evaluate('window.__VELMARIN__.invoke("get_endpoints")');
      assert.equal(alias.value.data_dir, ep.value.data_dir);

      assert.deepEqual(await call('no_such_command'), { ok: false, error: 'command no_such_command not found' });
      assert.deepEqual(await call('Get_endpoints'), { ok: false, error: 'command Get_endpoints not found' });
      for (const refused of ['window:set_size', 'window:close', 'window:hide', 'updater:check', 'updater:download_and_install']) {
        const r = await call(refused, { width: 10, height: 10 });
        assert.deepEqual(r, { ok: false, error: `command ${refused} is not allowed in window main` });
      }
      assert.deepEqual(await call('window:title'), { ok: true, value: 'Torvessan' });
      assert.deepEqual(await call('app:version'), { ok: true, value: '0.1.11' });
      assert.equal((await call('window:is_visible')).value, true);
      await windowId();  // still there, still one

      // A granted event subscription receives what is emitted, until it ends.
      // Events reach the page in the order they were emitted, so a mark
      // emitted last has arrived only after everything before it: what the
      // listener has by then is all it will get of those.
      const sent = await app.evaluate(`(async () => {
        const { listen, emit, emit_to } = window.__VELMARIN__.event;
        window.__got = [];
        window.__marks = [];
        await listen('velmarin-test://mark', (e) => window.__marks.push(e.payload));
        window.__stopPing = await listen('velmarin-test://ping', (e) => window.__got.push(e));
        await emit('velmarin-test://ping', { n: 1 });
        await emit_to('main', 'velmarin-test://ping', 2);
        await emit('velmarin-test://other', 3);
        await emit('velmarin-test://mark', 'first');
      })()`);
      assert.ok(sent.ok, sent.error);
      await app.waitFor('window.__marks.includes("first")');
      const sentAfter = await app.evaluate(`(async () => {
        window.__stopPing();
        await window.__VELMARIN__.event.emit('velmarin-test://ping', 4);
        await window.__VELMARIN__.event.emit('velmarin-test://mark', 'second');
      })()`);
      assert.ok(sentAfter.ok, sentAfter.error);
      await app.waitFor('window.__marks.includes("second")');
      const events = await app.evaluate('window.__got');
      assert.ok(events.ok, events.error);
      assert.deepEqual(events.value.map((e) => e.payload), [{ n: 1 }, 2]);
      assert.equal(events.value[0].event, 'velmarin-test://ping');
      assert.deepEqual(await app.evaluate('window.__VELMARIN__.event.listen("bad name!", () => {})'),
        { ok: false, error: 'invalid event name' });

      // A new document gets its own events, whatever the old one had asked for.
      await app.execute('location.reload()');
      await pageReady(app);
      const again = await app.evaluate(`new Promise((resolve, reject) => {
        const { listen, emit } = window.__VELMARIN__.event;
        listen('velmarin-test://ping', (e) => resolve(e.payload))
          .then(() => emit('velmarin-test://ping', 'after the reload'), reject);
      })`);
      assert.deepEqual(again, { ok: true, value: 'after the reload' });
    } finally {
      await app.close();
    }
  });

  test('gives frames and other pages no bridge of their own and stays on its own page', async () => {
    const server = await loopback();
    const dirs = privateFolders();
    // A stand-in for the user's browser that notes what it was asked to open.
    const opened = path.join(dirs.root, 'opened');
    fs.mkdirSync(path.join(dirs.XDG_DATA_HOME, 'applications'), { recursive: true });
    fs.writeFileSync(path.join(dirs.XDG_DATA_HOME, 'applications', 'test-browser.desktop'),
      `[Desktop Entry]\nType=Application\nName=Test browser\nExec=/bin/sh -c 'echo "$1" >> ${opened}' sh %u\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;\n');
    fs.writeFileSync(path.join(dirs.XDG_CONFIG_HOME, 'mimeapps.list'),
      '[Default Applications]\nx-scheme-handler/http=test-browser.desktop\nx-scheme-handler/https=test-browser.desktop\n');
    const app = await launch({ dirs });
    try {
      await pageReady(app);
      // The page reaches an engine-like server on loopback.
      assert.deepEqual(await app.evaluate(`fetch('${server.url}/status').then((r) => r.json())`), { ok: true, value: { pong: true } });

      // A frame of the page's own origin gets no bridge of its own, nor the
      // channel behind it. It shares the page's origin, though, and so the
      // page's objects: its script reaches the shell through the parent's
      // bridge as the page does, under the page's permissions. So does an
      // about:blank frame, which takes the origin of the page that made it.
      const frame = await app.evaluate(`new Promise((resolve) => {
        const f = document.createElement('iframe');
        f.src = 'about.html';
        f.onload = async () => resolve([typeof f.contentWindow.__VELMARIN__, typeof f.contentWindow.webkit,
                                        f.contentDocument.getElementById('page').textContent,
                                        await f.contentWindow.eval('parent.__VELMARIN__.invoke("app:version")'),
                                        await f.contentWindow.eval('parent.__VELMARIN__.invoke("window:close")').catch((e) => e)]);
        document.body.appendChild(f);
      })`);
      assert.deepEqual(frame.value, ['undefined', 'undefined', 'about', '0.1.11', 'command window:close is not allowed in window main']);
      const blank = await app.evaluate(`(() => {
        const f = document.createElement('iframe');
        document.body.appendChild(f);
        return [f.contentWindow.location.href, typeof f.contentWindow.__VELMARIN__];
      })()`);
      assert.deepEqual(blank.value, ['about:blank', 'undefined']);
      assert.deepEqual(await app.evaluate('document.querySelectorAll("iframe")[1].contentWindow.eval(\'parent.__VELMARIN__.invoke("app:version")\')'),
        { ok: true, value: '0.1.11' });

      // Only the relay has the window's key: a request to the bridge's paths
      // without it, from the page itself or one of its frames, runs nothing.
      const refused = await app.evaluate(`(async () => {
        const call = JSON.stringify({ id: 1, command: 'window:internal_toggle_maximize', args: {} });
        const frame = document.querySelector('iframe').contentWindow;
        const asks = [[window, '/.bridge/call', {}], [window, '/.bridge/call', { 'X-Bridge-Key': 'a guess' }],
                      [window, '/.bridge/events', {}], [frame, '/.bridge/call', {}]];
        const statuses = [];
        for (const [from, where, headers] of asks)
          statuses.push((await from.fetch(where, { method: 'POST', body: call, headers })).status);
        return statuses;
      })()`);
      assert.deepEqual(refused.value, [403, 403, 403, 403]);
      // The relay's other way to the window, the function the web process
      // extension gives its script world, is that world's alone: neither the
      // page nor its frames see it.
      const channel = await app.evaluate(`(() => {
        const frame = document.querySelector('iframe').contentWindow;
        return [typeof window.__send, typeof frame.__send, Object.getOwnPropertyNames(window).includes('__send'),
                Object.getOwnPropertyNames(frame).includes('__send')];
      })()`);
      assert.deepEqual(channel.value, ['undefined', 'undefined', false, false]);
      assert.deepEqual(await app.evaluate('window.__VELMARIN__.invoke("window:is_maximized")'), { ok: true, value: false });

      // A foreign frame and a navigation away are refused before any request;
      // a link to the outside opens in the user's browser instead. The window
      // decides on navigations in the order the page asks, so once the
      // link's has reached the browser, the two before it have been decided.
      await app.execute(`const f = document.createElement('iframe'); f.src = '${server.url}/frame'; document.body.appendChild(f);`);
      await app.execute(`location.href = '${server.url}/away';`);
      await app.execute(`const a = document.createElement('a'); a.id = 'out'; a.href = '${server.url}/outside';
                         a.textContent = 'outside'; document.body.appendChild(a);`);
      await app.click(await app.find('#out'));
      await until('the user\'s browser to be asked to open the link', () => fs.existsSync(opened));
      assert.equal(fs.readFileSync(opened, 'utf8').trim(), `${server.url}/outside`);
      assert.equal(await app.url(), 'velmarin://app/index.html');
      assert.equal(await app.execute('return document.getElementById("status").textContent'), 'ready');
      assert.deepEqual(server.hits, ['/status']);
    } finally {
      await app.close();
      await server.close();
    }
  });

  test('moves and maximizes from its drag regions only', async () => {
    const app = await launch();
    try {
      await pageReady(app);
      const id = await windowId();
      await xdo('windowactivate', '--sync', id);
      // What the page has seen of the pointer, so that each step waits for
      // the one before it to have landed.
      await app.execute(`window.__pointer = { x: null, y: null, downs: 0, ups: 0, doubles: 0 };
        addEventListener('mousemove', (e) => { __pointer.x = e.clientX; __pointer.y = e.clientY; }, true);
        addEventListener('mousedown', () => { __pointer.downs++; }, true);
        addEventListener('mouseup', () => { __pointer.ups++; }, true);
        addEventListener('dblclick', () => { __pointer.doubles++; }, true);`);
      const pointer = () => app.execute('return window.__pointer');
      const seen = async (what, expression) => {
        let last = null;
        await until(what, async () => (last = await pointer()) && app.execute(`return ${expression}`), WAIT_LIMIT, 50, () => last);
      };
      const centre = (css) => app.execute(`const r = document.querySelector(${JSON.stringify(css)}).getBoundingClientRect();
                                           return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];`);
      const pointAt = async (css) => {
        const [cx, cy] = await centre(css);
        await xdo('mousemove', '--window', id, String(cx), String(cy));
        await seen(`the page to have the pointer at ${cx}, ${cy}`, `__pointer.x === ${cx} && __pointer.y === ${cy}`);
        return [cx, cy];
      };
      // The window's own commands are answered in the order the page sends
      // them: once this one is answered, the one a press sent has been carried out.
      const windowCaughtUp = () => app.evaluate('window.__VELMARIN__.invoke("window:is_maximized")');
      const moveBy = async (dx, dy) => xdo('mousemove_relative', '--', String(dx), String(dy));
      const start = await geometry(id);

      // Unmarked text inside the region, and a button in it, do not drag: the
      // page itself sees the whole press, move and release. (A press and move
      // over text selects it, and a press on a selection would drag that
      // instead: each press starts with nothing selected.)
      for (const css of ['#bar-plain', '#bar-button']) {
        await app.execute('getSelection().removeAllRanges()');
        const [cx, cy] = await pointAt(css);
        const { downs, ups } = await pointer();
        await xdo('mousedown', '1');
        await seen('the page to have the press', `__pointer.downs === ${downs + 1}`);
        await windowCaughtUp();
        await moveBy(40, 30);
        await moveBy(60, 50);
        await xdo('mouseup', '1');
        await seen(`the page to have the move to ${cx + 100}, ${cy + 80} and the release`,
          `__pointer.ups === ${ups + 1} && __pointer.x === ${cx + 100} && __pointer.y === ${cy + 80}`);
        assert.deepEqual(await geometry(id), start, `a press on ${css} moves nothing`);
      }

      // The marked label does. The window manager takes the pointer over a
      // moment after the press; a move before that reaches only the page, so
      // the pointer is nudged until the window stands where the pointer says.
      await app.execute('getSelection().removeAllRanges()');
      await pointAt('#bar-label');
      const { downs } = await pointer();
      await xdo('mousedown', '1');
      await seen('the page to have the press', `__pointer.downs === ${downs + 1}`);
      await windowCaughtUp();
      const followed = async (dx, dy) => {
        let last = null;
        await until(`the window to follow the pointer to ${dx}, ${dy} from where it was`, async () => {
          last = await geometry(id);
          if (last.x - start.x === dx && last.y - start.y === dy) return true;
          await moveBy(1, 0);
          await moveBy(-1, 0);
          return false;
        }, WAIT_LIMIT, 100, () => last);
      };
      await moveBy(40, 30);
      await followed(40, 30);
      await moveBy(60, 50);
      await followed(100, 80);
      await xdo('mouseup', '1');
      const moved = await geometry(id);
      assert.deepEqual([moved.x - start.x, moved.y - start.y], [100, 80]);

      // A double click on the region (not on its button) maximizes and
      // restores. Each double click is somewhere else on the screen than the
      // one before, so no two of them count as one run of clicks.
      const maximized = async () => /MAXIMIZED_HORZ/.test(await xprop('-id', id, '_NET_WM_STATE'));
      const doubleClick = async (css) => {
        await pointAt(css);
        const { doubles } = await pointer();
        await xdo('click', '--repeat', '2', '--delay', '80', '1');
        await seen('the page to have the double click', `__pointer.doubles === ${doubles + 1}`);
        await windowCaughtUp();
      };
      const shows = async (want) => {
        const wide = (width) => (want ? width > 1280 : width === 1280);
        await until(`the window ${want ? 'maximized, its page wider' : 'restored, its page 1280 wide'}`, async () =>
          (await maximized()) === want && (await windowCaughtUp()).value === want &&
          wide(await app.execute('return innerWidth')), WAIT_LIMIT, 100,
        async () => ({ state: await xprop('-id', id, '_NET_WM_STATE'), width: await app.execute('return innerWidth') }));
      };
      await doubleClick('#bar-button');
      assert.equal(await maximized(), false);
      await doubleClick('#bar');
      await shows(true);
      assert.equal((await app.evaluate('window.__VELMARIN__.invoke("window:is_maximized")')).value, true);
      await doubleClick('#bar');
      await shows(false);
    } finally {
      await app.close();
    }
  });

  test('without APPDATA keeps the data, the token and the profile in one folder of the XDG data folder', async () => {
    const dirs = privateFolders();
    const app = await launch({ dirs, env: { ...x.env, APPDATA: undefined } });
    const folder = path.join(dirs.XDG_DATA_HOME, 'Velmarin');
    try {
      await pageReady(app);
      const ep = await app.evaluate('window.__VELMARIN__.core.invoke("get_endpoints")');
      assert.ok(ep.ok, ep.error);
      assert.equal(ep.value.data_dir, folder);
      assert.ok(fs.existsSync(path.join(folder, 'com.velmarin.desktop')));
    } finally {
      await app.close({ keepFolders: true });
    }
    assert.deepEqual(fs.readdirSync(dirs.HOME).filter((n) => n === 'AppData' || n === 'Velmarin'), []);
    removeFolders(dirs.root);
  });

  test('keeps the page\'s local storage in its profile across runs', async () => {
    const dirs = privateFolders();
    let app = await launch({ dirs });
    try {
      await pageReady(app);
      await app.execute('localStorage.setItem("vq.settings", JSON.stringify({ simPort: 9123 }))');
    } finally {
      await app.close({ keepFolders: true });
    }
    const profile = path.join(dirs.APPDATA, 'Velmarin', 'com.velmarin.desktop');
    assert.ok(fs.existsSync(profile));
    // The stored page data is the user's alone.
    assert.equal(fs.statSync(profile).mode & 0o777, 0o700);
    // A setting changed the moment before the window closes is kept too.
    app = await launch({ dirs });
    try {
      await pageReady(app);
      assert.equal(await app.execute('return localStorage.getItem("vq.settings")'), '{"simPort":9123}');
      await app.execute('localStorage.setItem("vq.settings", JSON.stringify({ simPort: 9124 }))');
    } finally {
      await app.close({ keepFolders: true });
    }
    app = await launch({ dirs });
    try {
      await pageReady(app);
      assert.equal(await app.execute('return localStorage.getItem("vq.settings")'), '{"simPort":9124}');
    } finally {
      await app.close();
    }
  });

  test('a second start brings the first window back and ends with status 0', async () => {
    const app = await launch();
    try {
      await pageReady(app);
      const id = await windowId();
      await xdo('windowminimize', '--sync', id);
      await until('the window to know it is minimized',
        async () => (await app.evaluate('window.__VELMARIN__.invoke("window:is_minimized")')).value === true);

      const second = await run(SHELL, [], shellEnv(app.dirs, x.env), { timeout: WAIT_LIMIT });
      assert.equal(second.code, 0, second.stderr);

      let state = null;
      await until('the first window shown again and focused', async () => {
        state = await app.evaluate('Promise.all(["window:is_minimized", "window:is_focused"].map((c) => window.__VELMARIN__.invoke(c)))');
        return state.value?.[0] === false && state.value?.[1] === true;
      }, WAIT_LIMIT, 100, () => state);
      assert.deepEqual(state.value, [false, true]);
      assert.match(await xprop('-root', '_NET_ACTIVE_WINDOW'), new RegExp(`0x0*${Number(id).toString(16)}\\b`));
      await windowId();  // still exactly one window
      assert.equal(fs.existsSync(path.join(app.dirs.APPDATA, 'Velmarin', 'runtime_paper.json')), false);
    } finally {
      await app.close();
    }
  });

  test('a second start while the first is stopped says so in a message box and ends with status 1', async () => {
    const app = await launch();
    const first = processIdentity(app.shellPid());
    let second;
    try {
      await pageReady(app);
      assert.ok(signalStarted(first, 'SIGSTOP'), 'the first window is stopped');
      second = spawn(SHELL, [], { env: shellEnv(app.dirs, x.env), stdio: ['ignore', 'ignore', 'pipe'] });
      let stderr = '';
      second.stderr.on('data', (d) => { stderr += d; });
      // The box carries the product's name; the stopped window keeps its own
      // title. GTK's hidden leader windows carry the program's class name, so
      // only windows on screen count. The sentence goes to the terminal
      // before the box opens, and is read here as it comes.
      let box = [];
      await until('a message box on screen and the second start\'s sentence', async () => {
        box = (await xdo('search', '--onlyvisible', '--name', '^Velmarin$')).stdout.trim().split('\n').filter(Boolean);
        return box.length > 0 && stderr.endsWith('\n');
      }, WAIT_LIMIT, 100, () => `windows ${JSON.stringify(box)}, the second start said ${JSON.stringify(stderr)}`);
      assert.equal(box.length, 1, `one message box (${stderr})`);
      assert.equal(stderr, 'Velmarin is already running but is not answering; close it or wait for it, then start Velmarin again.\n');
      // Escape goes to the box itself, once it has the focus: a key sent to
      // whatever window has the focus lands elsewhere while the window
      // manager has yet to hand it over.
      await xdo('windowfocus', '--sync', box[0]);
      await xdo('key', '--window', box[0], 'Escape');
      await until('the second start to end once its message box is closed', () => second.exitCode !== null || second.signalCode !== null,
        WAIT_LIMIT, 50, async () => `windows on screen named Velmarin: ${(await xdo('search', '--onlyvisible', '--name', '^Velmarin$')).stdout.trim() || 'none'}`);
      assert.equal(second.exitCode, 1);
      second = null;
    } finally {
      if (second) second.kill('SIGKILL');
      signalStarted(first, 'SIGCONT');
      await app.close();
    }
  });

  test('accepts a WebDriver session only when started for automation', async () => {
    const dirs = privateFolders();
    // The driver waits for an automation link that never comes; no session
    // within 8 s is the refusal, and waiting the whole deadline would only
    // show the same later.
    await assert.rejects(launch({ dirs, automation: false, sessionTimeout: 8000 }), /new session/);
    removeFolders(dirs.root);
  });

  test('runs without a window only when asked to, and says so', async () => {
    const dirs = privateFolders();
    const { DISPLAY, WAYLAND_DISPLAY, ...env } = shellEnv(dirs);
    const child = spawn(SHELL, ['--headless'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    await until('the headless start to say so', () => stderr.includes('running headless'), WAIT_LIMIT, 50, () => stderr);
    child.kill('SIGKILL');
    assert.ok(await waitForExit(child.pid, WAIT_LIMIT), 'the headless start ended when killed');
    assert.equal(stderr, 'velmarin: running headless, without a window.\n');

    // Without the option and without a display the start ends at once.
    const plain = spawn(SHELL, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let refused = '';
    plain.stderr.on('data', (d) => { refused += d; });
    const code = await new Promise((resolve) => plain.on('close', resolve));
    removeFolders(dirs.root);
    assert.equal(code, 1);
    assert.equal(refused, 'error while building Velmarin: no display could be opened\n');
  });

  test('closing the window ends the application', async () => {
    const app = await launch();
    try {
      await pageReady(app);
      const pid = app.shellPid();
      assert.ok(pid);
      await app.command('DELETE', '/window');
      const gone = await waitForExit(pid, WAIT_LIMIT);
      assert.ok(gone, 'the application ended');
    } finally {
      await app.close();
    }
  });
});
