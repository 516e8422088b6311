// A small W3C WebDriver client for WebKitWebDriver, with no dependencies (Node 20's fetch), and the
// display and driver processes the end-to-end tests run against. Every test file drives the real
// program through it:
//
//   const env = await startDriver();                   // Xvfb on a free display, driver on a free port
//   const session = await env.newSession({ binary, args: ['--flag'] });
//   await session.executeAsync('const done = arguments[0]; ...');
//   await session.close();
//   await env.stop();
//
// The driver starts the program itself with the display of the Xvfb started here and the address of
// its inspector server in WEBKIT_INSPECTOR_SERVER; it passes only the arguments it is given (its own
// "--automation" is for its default browser), so newSession puts "--automation" first.

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtemp, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    super(`${method} ${path}: ${status} ${value?.error ?? ''}: ${value?.message ?? JSON.stringify(value)}`);
    this.status = status;
    this.error = value?.error;
  }
}

async function request(base, method, path, body, { timeout = 20000 } = {}) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['content-type'] = 'application/json; charset=utf-8';
    init.body = JSON.stringify(body);
  }
  // No call may hang a test run: a command that gets no answer fails, naming itself.
  init.signal = AbortSignal.timeout(timeout);
  let response;
  try {
    response = await fetch(base + path, init);
  } catch (error) {
    if (error?.name === 'TimeoutError') throw new Error(`${method} ${path}: no answer in ${timeout} ms`);
    throw error;
  }
  const text = await response.text();
  let parsed;
  try {
    parsed = text ? JSON.parse(text) : {};
  } catch {
    throw new WebDriverError(method, path, response.status, { message: text });
  }
  if (!response.ok) throw new WebDriverError(method, path, response.status, parsed.value);
  return parsed.value;
}

// The answers WebKitWebDriver gives to a script that was running, or about to run, in a page that
// was being replaced by the next one.
export function pageWasLeaving(error) {
  return error instanceof WebDriverError &&
    (error.error === 'no such frame' || /Callback was not called before the unload event/.test(error.message));
}

export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }

  get reference() {
    return { [ELEMENT]: this.id };
  }

  click() {
    return this.session.command('POST', `/element/${this.id}/click`, {});
  }

  text() {
    return this.session.command('GET', `/element/${this.id}/text`);
  }

  attribute(name) {
    return this.session.command('GET', `/element/${this.id}/attribute/${encodeURIComponent(name)}`);
  }
}

export class Session {
  constructor(base, id, capabilities) {
    this.base = base;
    this.id = id;
    this.capabilities = capabilities;
  }

  command(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  // Runs the body of a function in the page and answers its return value (awaited when a promise).
  executeSync(script, args = []) {
    return this.command('POST', '/execute/sync', { script, args });
  }

  // Runs the body in the page; it answers by calling its last argument (arguments[arguments.length - 1]).
  executeAsync(script, args = []) {
    return this.command('POST', '/execute/async', { script, args });
  }

  // Calls one of the program's commands through the page's bridge and answers { ok: true, value } or
  // { ok: false, error } (the rejection's text).
  invoke(cmd, args = {}) {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__zcShell.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
      [cmd, args]);
  }

  setTimeouts({ script, pageLoad, implicit }) {
    return this.command('POST', '/timeouts', { script, pageLoad, implicit });
  }

  url() {
    return this.command('GET', '/url');
  }

  navigate(url) {
    return this.command('POST', '/url', { url });
  }

  title() {
    return this.command('GET', '/title');
  }

  async find(selector) {
    const value = await this.command('POST', '/element', { using: 'css selector', value: selector });
    return new Element(this, value[ELEMENT]);
  }

  async findAll(selector) {
    const values = await this.command('POST', '/elements', { using: 'css selector', value: selector });
    return values.map((value) => new Element(this, value[ELEMENT]));
  }

  // Presses the mouse at `from` ({ x, y } in the viewport), moves to `to` and lets go there: a text
  // selection dragged from one place to another.
  dragMouse(from, to) {
    return this.command('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', origin: 'viewport', x: from.x, y: from.y },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerMove', origin: 'viewport', x: to.x, y: to.y, duration: 100 },
        { type: 'pointerUp', button: 0 },
      ] }] });
  }

  // Waits until the page drew two more frames (only a shown window draws). On a busy machine the web
  // process may draw nothing for longer than one script may run: it is asked again until `timeout`.
  async afterPaint({ timeout = 30000 } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
      try {
        return await this.executeAsync(
          'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');
      } catch (error) {
        if (!(error instanceof WebDriverError && error.error === 'script timeout') || Date.now() > end) throw error;
      }
    }
  }

  // Writes a PNG of the window's page and answers its bytes. A screenshot asked before the view drew
  // its first frame never answers, so it waits for a paint first.
  async screenshot(path) {
    await this.afterPaint();
    const data = Buffer.from(await this.command('GET', '/screenshot'), 'base64');
    if (path) await writeFile(path, data);
    return data;
  }

  // Waits until the script (a function body answering a truthy value) holds in the page. A script
  // that the page's unloading cut short (a click may answer before the page it started has loaded)
  // counts as "not yet".
  async waitFor(script, { timeout = 10000, interval = 50 } = {}) {
    const end = Date.now() + timeout;
    let last = null;
    for (;;) {
      let value;
      try {
        value = await this.executeSync(script);
      } catch (error) {
        if (!pageWasLeaving(error)) throw error;
        last = error;
      }
      if (value) return value;
      if (Date.now() > end) {
        throw new Error(`timed out waiting for: ${script}${last ? ` (last: ${last.message})` : ''}`);
      }
      await sleep(interval);
    }
  }

  // Waits until the element that `selector` finds is in the page and nothing moves it any more: no
  // animation or transition running on it, inside it or on its ancestors. A card or dialog grows in
  // for a quarter of a second, and a click aimed at one of its buttons meanwhile lands beside it.
  // Clicks the button of `container` whose text is `text`, once the container stands still. Throws
  // when there is no such button.
  async pressButton(container, text) {
    await this.settled(container, { timeout: 8000 });
    const clicked = await this.executeSync(
      `const box = document.querySelector(arguments[0]);
       const button = box && [...box.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[1]);
       if (!button) return false;
       button.setAttribute('data-e2e', 'press');
       return true;`, [container, text]);
    if (!clicked) throw new Error(`no button "${text}" in ${container}`);
    const element = await this.find('[data-e2e=press]');
    await element.click();
    await this.executeSync('document.querySelector("[data-e2e=press]")?.removeAttribute("data-e2e"); return true;');
  }

  settled(selector, { timeout = 10000 } = {}) {
    return this.waitFor(
      `const el = document.querySelector(${JSON.stringify(selector)});
       if (!el) return false;
       const moving = (a) => a.pending || a.playState === 'running';
       for (let up = el.parentElement; up; up = up.parentElement) if (up.getAnimations().some(moving)) return false;
       return !el.getAnimations({ subtree: true }).some(moving);`,
      { timeout });
  }

  // Clicks the element that `selector` finds once it stands still (see settled).
  async clickSettled(selector, options) {
    await this.settled(selector, options);
    await (await this.find(selector)).click();
  }

  // Moves the pointer to the window's top-left corner, off everything the tests examine, so that no
  // element is checked or photographed in its hover state because the last click left the pointer there.
  parkPointer() {
    return this.command('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [{ type: 'pointerMove', origin: 'viewport', x: 0, y: 0 }] }] });
  }

  async close() {
    try {
      // A driver whose program already went with its window answers late or never: wait briefly.
      await request(this.base, 'DELETE', `/session/${this.id}`, undefined, { timeout: 3000 });
    } catch {
      // The program may already have gone with its window; the driver is stopped anyway.
    }
  }
}

// The moment a test takes as "now": the fake time the run gives the program (ZELTOCAL_FAKE_NOW, which
// the program inherits through the driver) when there is one, else the system clock. A test that
// derives dates from it agrees with the window's idea of today whatever the run's clock says.
export function testNow() {
  const fake = process.env.ZELTOCAL_FAKE_NOW;
  const at = fake ? Date.parse(fake) : NaN;
  return Number.isNaN(at) ? new Date() : new Date(at);
}

// Makes a fresh folder `prefix`XXXXXX under the system's temporary folder and answers its path. A
// watcher removes it once this process has ended, however it ended: the test runner kills a test
// that overruns its limit together with every process below it, so the watcher is started by a shell
// that ends at once and leaves it to no parent of ours.
export async function tempRoot(prefix) {
  const dir = await mkdtemp(path.join(os.tmpdir(), prefix));
  const starter = spawn('sh', ['-c',
    '(while kill -0 "$1" 2>/dev/null; do sleep 1; done; rm -rf -- "$2") </dev/null >/dev/null 2>&1 &',
    'sh', String(process.pid), dir], { stdio: 'ignore', detached: true });
  const [code] = await once(starter, 'exit');
  if (code !== 0) throw new Error(`the watcher of ${dir} did not start (${code})`);
  return dir;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function stopProcess(child, grace = 2000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const ended = once(child, 'exit');
  const timer = sleep(grace).then(() => 'late');
  if ((await Promise.race([ended, timer])) === 'late') {
    child.kill('SIGKILL');
    await ended;
  }
}

// Starts Xvfb on a display it picks itself (-displayfd: no race with other test runs) and answers the
// display name and the process.
export async function startXvfb({ screen = '1600x1000x24' } = {}) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${stderr}`)), 10000);
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended (${code}): ${stderr}`));
    });
  });
  return { display, process: child, stop: () => stopProcess(child) };
}

// Starts WebKitWebDriver on a free loopback port with the given display and waits until it answers.
export async function startWebKitWebDriver({ display, env = {} } = {}) {
  const port = await freePort();
  const driverEnv = { ...process.env, DISPLAY: display, ...env };
  // Without compositing WebKitGTK never answers a screenshot under Xvfb, so a setting inherited from
  // the caller's environment is not passed on.
  delete driverEnv.WEBKIT_DISABLE_COMPOSITING_MODE;
  delete driverEnv.WAYLAND_DISPLAY;
  const child = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'pipe', 'pipe'], env: driverEnv });
  const output = [];
  const keep = (chunk) => {
    output.push(String(chunk));
    if (output.length > 200) output.shift();
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  const base = `http://127.0.0.1:${port}`;
  const end = Date.now() + 10000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended: ${output.join('')}`);
    try {
      const status = await request(base, 'GET', '/status');
      if (status) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > end) {
      await stopProcess(child);
      throw new Error(`WebKitWebDriver did not answer: ${output.join('')}`);
    }
    await sleep(50);
  }
  return { base, port, process: child, output: () => output.join(''), stop: () => stopProcess(child) };
}

// Xvfb plus WebKitWebDriver, ready for sessions; stop() ends both (and with them any program the
// driver started that is still running). `screen` is Xvfb's WxHxD, 1600x1000x24 unless given.
export async function startDriver({ env = {}, screen } = {}) {
  const xvfb = await startXvfb(screen ? { screen } : {});
  let driver;
  try {
    driver = await startWebKitWebDriver({ display: xvfb.display, env });
  } catch (error) {
    await xvfb.stop();
    throw error;
  }
  return {
    display: xvfb.display,
    base: driver.base,
    output: driver.output,
    // A new session whose browser is the program at `binary`, started with `--automation` and `args`.
    async newSession({ binary, args = [], capabilities = {} }) {
      const value = await request(driver.base, 'POST', '/session', {
        capabilities: {
          alwaysMatch: {
            'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
            ...capabilities,
          },
        },
      }, { timeout: 30000 }); // the program and its web process start here
      const session = new Session(driver.base, value.sessionId, value.capabilities);
      await session.setTimeouts({ script: 10000 });
      return session;
    },
    async stop() {
      await driver.stop();
      await xvfb.stop();
    },
  };
}

// Starts the program at `binary` in a window of its own with no keyring, its data in `root`/`data` and a
// fresh socket folder inside `root`; `env` adds to its environment. Answers the driver and the session.
export async function startProgram({ binary, root, data = 'datos', env = {}, args = [] }) {
  const runtimeDir = await mkdtemp(path.join(root, 'run-'));
  const driver = await startDriver({
    env: { ZELTOCAL_DATA_DIR: path.join(root, data), XDG_RUNTIME_DIR: runtimeDir, ZELTOCAL_KEYRING: 'off', ...env },
  });
  const session = await driver.newSession({ binary, args });
  return { driver, session };
}
