// The shell end to end: the test host (ZC_SHELL_HOST) in a real window under Xvfb, driven by
// WebKitWebDriver. One program and one session for the whole file; the tests run in order and the
// first ones rely on the window still being hidden, as every window is at creation.

import assert from 'node:assert/strict';
import { chmod, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { startDriver, tempRoot } from './webdriver.mjs';

const host = process.env.ZC_SHELL_HOST;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();
const ORIGIN = 'zc-app://calendar/';

let env;
let session;
let fakeBin;
let openedLog;
let eventsLog;

// The system handler is the one seam faked here: an xdg-open first on PATH that writes down what it
// was asked to open, so a click on an outside link opens no real browser.
async function fakeOpener() {
  fakeBin = await tempRoot('zc-e2e-shell-');
  openedLog = path.join(fakeBin, 'opened.txt');
  eventsLog = path.join(fakeBin, 'window-events.txt');
  const script = path.join(fakeBin, 'xdg-open');
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${openedLog}'\n`);
  await chmod(script, 0o755);
}

async function lines(file) {
  try {
    return (await readFile(file, 'utf8')).split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

const opened = () => lines(openedLog);

async function waitForLines(file, count, timeout = 5000) {
  const end = Date.now() + timeout;
  while ((await lines(file)).length < count && Date.now() < end) await sleep(50);
  return lines(file);
}

// Calls a command through the page's bridge; answers {ok, value} or {ok: false, error, type}.
function invoke(cmd, args) {
  return session.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.__zcShell.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: true, value }),
       (error) => done({ ok: false, error, type: typeof error }));`,
    [cmd, args],
  );
}

before(async () => {
  assert.ok(host, 'ZC_SHELL_HOST names the test host program');
  await mkdir(artifacts, { recursive: true });
  await fakeOpener();
  // WebKit's caches and site data go to the test's folder, not to the home folder.
  env = await startDriver({
    env: {
      PATH: `${fakeBin}:${process.env.PATH}`,
      ZC_SHELL_HOST_EVENTS: eventsLog,
      XDG_CACHE_HOME: path.join(fakeBin, 'cache'),
      XDG_DATA_HOME: path.join(fakeBin, 'data'),
      XDG_CONFIG_HOME: path.join(fakeBin, 'config'),
    },
  });
  session = await env.newSession({ binary: host });
  await session.waitFor('return document.getElementById("status")?.dataset.ready === "yes"');
});

after(async () => {
  if (session) await session.close();
  if (env) await env.stop();
  if (fakeBin) await rm(fakeBin, { recursive: true, force: true });
});

test('the page comes from our origin with its module script; the inline script is refused', async () => {
  assert.equal(await session.url(), `${ORIGIN}index.html`);
  assert.equal(await (await session.find('#status')).text(), 'ready');
  assert.equal(await (await session.find('#inline-result')).text(), 'untouched');
  assert.equal(await session.executeSync('return window.isSecureContext'), true);
  const shape = await session.executeSync(
    'const s = window.__zcShell; return [Object.isFrozen(s), Object.isFrozen(s.window), Object.keys(s.window).sort().join()];');
  assert.deepEqual(shape, [true, true,
    'close,internalToggleMaximize,isMaximized,minimize,onResized,setFocus,show,startDragging,toggleMaximize']);
});

test('the window is hidden at creation and shows on request', async () => {
  const hidden = await invoke('window_state', {});
  assert.deepEqual(hidden, { ok: true, value: { visible: false, width: 1000, height: 700, scale: 1 } });
  assert.deepEqual(await session.executeAsync(
    'const done = arguments[0]; window.__zcShell.window.show().then(() => done("shown"), done);'), 'shown');
  const shown = await invoke('window_state', {});
  assert.equal(shown.value.visible, true);
  assert.equal(await session.executeAsync(
    'const done = arguments[0]; window.__zcShell.window.isMaximized().then(done, (e) => done(String(e)));'), false);
  const png = await session.screenshot(path.join(artifacts, 'e2e-shell.png'));
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
});

test('presenting the window gives it the focus (no window manager refuses it here)', async () => {
  assert.deepEqual(await invoke('present', {}), { ok: true, value: true });
  assert.equal(await session.executeSync('return document.hasFocus()'), true);
});

test('a call goes round trip with its JSON arguments or its bytes', async () => {
  const args = { a: 1, text: 'ñ "quoted" </script>\u2028', list: [true, null] };
  assert.deepEqual(await invoke('echo', args), { ok: true, value: { echo: args, window: 'main' } });
  const bytes = await session.executeAsync(
    `const done = arguments[0];
     window.__zcShell.invoke('echo', new Uint8Array([0, 1, 254, 255]).subarray(1, 4)).then(done, done);`);
  assert.deepEqual(bytes, { bytes: '01feff' });
});

test('answers given later from another thread reach the page; a dropped call is rejected', async () => {
  assert.deepEqual(await invoke('later', {}), { ok: true, value: 'from worker' });
  assert.deepEqual(await invoke('fail_later', {}), { ok: false, error: 'falló a propósito', type: 'string' });
  assert.deepEqual(await invoke('drop', {}), { ok: false, error: 'sin respuesta', type: 'string' });
});

test('an unknown command is rejected with its name', async () => {
  assert.deepEqual(await invoke('Echo', {}), { ok: false, error: 'Command Echo not found', type: 'string' });
});

test('an emitted event reaches the listeners of its name only, with its payload intact', async () => {
  await session.executeSync(
    `window.badEvents = [];
     window.__zcShell.listen('bad name!', (e) => window.badEvents.push(e));
     window.unlistened = [];
     const stop = window.__zcShell.listen('host-event', (e) => window.unlistened.push(e));
     stop();`);
  const payload = { n: 1, text: 'a\u2028b "</script>\' \\ ñ', nested: { list: [1.5, -2] } };
  assert.deepEqual(await invoke('emit', payload), { ok: true, value: null });
  const events = await session.waitFor('return window.hostEvents.length > 0 && window.hostEvents');
  assert.deepEqual(events, [payload]);
  await sleep(100);
  assert.deepEqual(await session.executeSync('return [window.badEvents, window.unlistened]'), [[], []]);
});

test('a message without the run key is refused and runs nothing', async () => {
  const before = await invoke('dispatched', {});
  const refused = await session.executeAsync(
    `const done = arguments[0];
     const port = window.webkit.messageHandlers.zc;
     const answers = [];
     const ask = (message) => port.postMessage(message).then(
       (value) => answers.push('answered ' + value), (error) => answers.push(String(error.message ?? error)));
     ask({ kind: 'invoke', cmd: 'echo', args: '{}' })
       .then(() => ask({ key: '00000000000000000000000000000000', kind: 'invoke', cmd: 'echo', args: '{}' }))
       .then(() => ask({ key: 'x', kind: 'window', op: 'close' }))
       .then(() => done(answers));`);
  assert.equal(refused.length, 3);
  for (const answer of refused) assert.match(answer, /clave de llamada no válida/);
  const afterwards = await invoke('dispatched', {});
  assert.equal(afterwards.value, before.value + 1); // only the count query itself ran
  assert.equal((await invoke('window_state', {})).value.visible, true);
});

test('the view never leaves our origin; outside links go to the system handler', async () => {
  await session.executeSync('location.href = "https://example.com/"; return true;');
  await sleep(300);
  await session.executeSync('window.location.assign("file:///etc/passwd"); return true;');
  await sleep(300);
  assert.equal(await session.url(), `${ORIGIN}index.html`);
  assert.equal(await session.executeSync('return document.getElementById("status").textContent'), 'ready');

  await (await session.find('#plain')).click();
  await sleep(300);
  assert.equal(await session.url(), `${ORIGIN}index.html`);
  assert.deepEqual(await opened(), []);

  await (await session.find('#outside')).click();
  assert.deepEqual(await waitForLines(openedLog, 1), ['https://example.com/']);
  assert.equal(await session.url(), `${ORIGIN}index.html`);
});

test('the click rule: primary button, no Meta or Alt, target _blank or Ctrl or Shift, outside schemes only', async () => {
  const cases = [
    { name: 'ctrl', href: 'https://example.org/ctrl', init: { ctrlKey: true }, opens: true },
    { name: 'shift', href: 'http://example.org/shift', init: { shiftKey: true }, opens: true },
    { name: 'mail', href: 'mailto:someone@example.org', target: '_blank', opens: true },
    { name: 'phone', href: 'tel:+34900000000', init: { ctrlKey: true }, opens: true },
    { name: 'base target', href: 'https://example.org/base', base: '_blank', opens: true },
    { name: 'ctrl and alt', href: 'https://example.org/alt', init: { ctrlKey: true, altKey: true }, opens: false },
    { name: 'meta', href: 'https://example.org/meta', target: '_blank', init: { metaKey: true }, opens: false },
    { name: 'middle button', href: 'https://example.org/middle', target: '_blank', init: { button: 1 }, opens: false },
    { name: 'handled', href: 'https://example.org/handled', target: '_blank', handled: true, opens: false },
    { name: 'plain', href: 'https://example.org/plain', opens: false },
    { name: 'other scheme', href: 'ftp://example.org/file', target: '_blank', opens: false },
  ];
  for (const c of cases) {
    const before = (await opened()).length;
    await session.executeSync(
      `const c = arguments[0];
       const link = document.createElement('a');
       link.href = c.href;
       link.textContent = c.name;
       if (c.target) link.target = c.target;
       document.body.append(link);
       let base = null;
       if (c.base) {
         base = document.createElement('base');
         base.target = c.base;
         document.head.append(base);
       }
       if (c.handled) link.addEventListener('click', (e) => e.preventDefault());
       link.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...c.init }));
       link.remove();
       if (base) base.remove();
       return true;`,
      [c],
    );
    const expected = c.opens ? [c.href] : [];
    if (c.opens) await waitForLines(openedLog, before + 1);
    else await sleep(150);
    assert.deepEqual((await opened()).slice(before), expected, c.name);
  }
  assert.equal(await session.url(), `${ORIGIN}index.html`);
});

test('a page of our own origin may be opened, and gets the bridge too', async () => {
  await (await session.find('#inside')).click();
  await session.waitFor(`return location.href === "${ORIGIN}other.html" && !!document.getElementById("other")`);
  assert.deepEqual(await invoke('echo', { here: 'other' }), { ok: true, value: { echo: { here: 'other' }, window: 'main' } });
});

test('a path the asset table lacks is not served', async () => {
  const answer = await session.executeAsync(
    `const done = arguments[0];
     fetch('/missing.js').then((r) => done('status ' + r.status), (e) => done('failed'));`);
  assert.equal(answer, 'failed');
});

test('a resize reaches the page and the window-event handler', async () => {
  await session.executeSync(
    'window.resizes = []; window.__zcShell.window.onResized((size) => window.resizes.push(size));');
  await session.command('POST', '/window/rect', { width: 1100, height: 760 });
  const resizes = await session.waitFor('return window.resizes.length > 0 && window.resizes');
  assert.deepEqual(resizes.at(-1), { width: 1100, height: 760 });
  const state = await invoke('window_state', {});
  assert.equal(state.value.width, 1100);
  assert.equal(state.value.height, 760);
  assert.ok((await lines(eventsLog)).includes('resized main'));
});

test('closing the last window from the page ends the program', async () => {
  const before = (await lines(eventsLog)).length;
  // The driver may lose the page before it hears the script's answer; what counts is the log below.
  await session.executeSync('window.__zcShell.window.close(); return true;').catch(() => {});
  const after = (await waitForLines(eventsLog, before + 3)).slice(before);
  assert.deepEqual(after, ['close-requested main', 'destroyed main', 'run ended']);
  await session.close(); // the driver serves one session at a time
  session = undefined;
});

test('the program\'s embedded interface boots under our origin and policy and calls the commands', async () => {
  const second = await env.newSession({ binary: host, args: ['--interface'] });
  try {
    await second.waitFor('return document.getElementById("app")?.children.length > 0');
    assert.equal(await second.url(), `${ORIGIN}index.html`);
    const calls = await second.executeAsync(
      'const done = arguments[0]; window.__zcShell.invoke("dispatched", {}).then(done, (e) => done(String(e)));');
    assert.ok(calls > 0, `the interface called ${calls} commands`);
  } finally {
    await second.close();
  }
});
