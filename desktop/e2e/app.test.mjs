// The real program end to end: build/desktop/zeltocalendar (ZC_PROGRAM) in a real window under Xvfb,
// driven by WebKitWebDriver through its own page. Each start gets its own data folder and socket
// folder, so nothing here meets the person's calendar or a running copy of the program.

import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { startDriver, tempRoot } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();

let root;
let dataDir;
let runtimeDir;
let env;
let session;
let ownFile;

function calendar(summary) {
  return ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//e2e//e2e//EN', 'BEGIN:VEVENT', `UID:${summary}@e2e`,
    'DTSTAMP:20250101T000000Z', 'DTSTART:20250301T093000Z', 'DTEND:20250301T103000Z', `SUMMARY:${summary}`,
    'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n');
}

function programEnv(display) {
  return {
    ...process.env,
    DISPLAY: display,
    ZELTOCAL_DATA_DIR: dataDir,
    XDG_RUNTIME_DIR: runtimeDir,
    ZELTOCAL_KEYRING: 'off',
    ZELTOCAL_LOG: 'info',
  };
}

function invoke(cmd, args = {}) {
  return session.invoke(cmd, args);
}

// Starts listening to an event in the page; the payloads gather in window.__e2e[name].
function listen(name) {
  return session.executeSync(
    `window.__e2e = window.__e2e || {};
     const list = window.__e2e[arguments[0]] = [];
     window.__zcShell.listen(arguments[0], (event) => list.push(event.payload ?? event));
     return true;`,
    [name]);
}

function received(name, count) {
  return session.waitFor(
    `const list = (window.__e2e || {})[${JSON.stringify(name)}] || []; return list.length >= ${count} && list;`,
    { timeout: 8000 });
}

function storedSetting(key) {
  const out = execFileSync('sqlite3', [path.join(dataDir, 'calendar.db'),
    `SELECT value FROM settings WHERE key = '${key}'`], { encoding: 'utf8' });
  return out.trim();
}

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  await mkdir(artifacts, { recursive: true });
  root = await tempRoot('zc-e2e-app-');
  dataDir = path.join(root, 'datos');
  runtimeDir = await mkdtemp(path.join(root, 'run-'));
  ownFile = path.join(root, 'propio.ICS');
  await writeFile(ownFile, calendar('Propio'));
  env = await startDriver({
    env: { ZELTOCAL_DATA_DIR: dataDir, XDG_RUNTIME_DIR: runtimeDir, ZELTOCAL_KEYRING: 'off', ZELTOCAL_LOG: 'info' },
  });
  session = await env.newSession({ binary: program, args: [ownFile] });
  await session.waitFor('return !!window.__zcShell');
});

after(async () => {
  if (session) await session.close();
  if (env) await env.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

test('the page announces itself and the window is shown', async () => {
  await session.waitFor('return document.visibilityState === "visible"');
  const png = await session.screenshot(path.join(artifacts, 'e2e-app.png'));
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
});

test('ui_ready answers null and offers the own .ics argument once, not again on a reload', async () => {
  await listen('import');
  assert.deepEqual(await invoke('ui_ready'), { ok: true, value: null });
  assert.deepEqual(await invoke('ui_ready'), { ok: true, value: null });
  // Files are offered in the order they came: had the reloads offered the program's own file again, it
  // would arrive before the file of this later start.
  const later = path.join(root, 'recarga.ics');
  await writeFile(later, calendar('Recarga'));
  const child = spawn(program, [later], { env: programEnv(env.display), stdio: 'ignore' });
  const [code] = await once(child, 'exit');
  assert.equal(code, 0);
  const imports = await received('import', 1);
  assert.deepEqual(imports.map((payload) => payload.preview.events[0].summary), ['Recarga']);
  assert.deepEqual(await invoke('settings_set_nonexistent'), { ok: false, error: 'Command settings_set_nonexistent not found' });
});

test('a later start hands its .ics file to the running window and ends', async () => {
  await listen('import');
  await listen('open-link');
  const later = path.join(root, 'tarde.ics');
  await writeFile(later, calendar('Tarde'));
  const child = spawn(program, [later, 'zeltocal://day/2025-03-01'],
    { env: programEnv(env.display), stdio: 'ignore' });
  const [code] = await once(child, 'exit');
  assert.equal(code, 0);
  const imports = await received('import', 1);
  assert.equal(imports[0].preview.events[0].summary, 'Tarde');
  assert.deepEqual(await received('open-link', 1), [{ link: 'zeltocal://day/2025-03-01', day: '2025-03-01' }]);
});

test('closing the window stores its geometry in the settings', async () => {
  // The close is started after the script has answered: the window, and with it the program, is gone
  // before a reply to the close itself could come back.
  await session.executeSync('setTimeout(() => window.__zcShell.window.close(), 300); return true;');
  let stored = '';
  const end = Date.now() + 8000;
  while (Date.now() < end) {
    stored = storedSetting('ui');
    if (stored.includes('"window"')) break;
    await sleep(100);
  }
  const settings = JSON.parse(stored);
  assert.equal(settings.window.maximized, false);
  assert.equal(settings.window.w, 1360);
  assert.equal(settings.window.h, 860);
  assert.equal(typeof settings.window.x, 'number');
  assert.equal(typeof settings.window.y, 'number');
  assert.deepEqual(Object.keys(settings), [...Object.keys(settings)].sort());

  // The program has ended with its window; its log holds the start-up line and how the hand-over
  // brought the window forward.
  let log = '';
  const logEnd = Date.now() + 8000;
  while (Date.now() < logEnd && !log.includes('front::win')) {
    log = await readFile(path.join(dataDir, 'zeltocalendar.log'), 'utf8').catch(() => '');
    await sleep(100);
  }
  assert.match(log, /info zeltocal_desktop_lib: Zelto Calendar 0\.1\.11 \(linux\) · datos en /);
  assert.match(log, /info zeltocal_desktop_lib::front::win: al frente: Linux (delante|sin permiso → parpadeo)\n/);

  // The process itself ends: background threads still waiting must not hold up its exit.
  const running = () => {
    try {
      return execFileSync('pgrep', ['-f', ownFile], { encoding: 'utf8' }).trim() !== '';
    } catch {
      return false;
    }
  };
  const exitEnd = Date.now() + 8000;
  while (Date.now() < exitEnd && running()) await sleep(100);
  assert.equal(running(), false, 'the program is still running after its window closed');
});

test('the next start opens the window with the saved size', async () => {
  const saved = JSON.parse(storedSetting('ui'));
  saved.window = { maximized: false, x: 40, y: 30, w: 900, h: 600 };
  execFileSync('sqlite3', [path.join(dataDir, 'calendar.db'),
    `UPDATE settings SET value = '${JSON.stringify(saved)}' WHERE key = 'ui'`]);
  await session.close();
  session = await env.newSession({ binary: program });
  await session.waitFor('return document.visibilityState === "visible"');
  assert.deepEqual(await session.executeSync('return [window.innerWidth, window.innerHeight]'), [900, 600]);
});
