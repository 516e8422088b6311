// The main window on screens smaller than its default size: under an Xvfb screen of 1280x1024 and one of
// 1366x768 the window opens inside the screen with the new-event button and the window controls in view,
// a saved geometry that no longer fits is brought inside, and one that fits is kept as it was.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdir, mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { startDriver } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();

let root;

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  await mkdir(artifacts, { recursive: true });
  root = await mkdtemp(path.join(os.tmpdir(), 'zc-e2e-window-'));
});

after(async () => {
  if (root) await rm(root, { recursive: true, force: true });
});

/** The `ui` settings row of the data folder, or '' before the program wrote one. */
function storedUi(dataDir) {
  try {
    return execFileSync('sqlite3', [path.join(dataDir, 'calendar.db'), "SELECT value FROM settings WHERE key = 'ui'"],
      { encoding: 'utf8' }).trim();
  } catch {
    return '';
  }
}

/** Where the window stands and whether the new-event button and the close control are wholly in view. */
async function placement(session) {
  await session.waitFor('return document.visibilityState === "visible" && !!document.querySelector(".wc.close")',
    { timeout: 15000 });
  const rect = await session.command('GET', '/window/rect');
  const page = await session.executeSync(
    `const inView = (el) => { const r = el.getBoundingClientRect();
       return r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight; };
     const add = [...document.querySelectorAll('button.primary')].find((b) => b.textContent.trim().endsWith('Event'));
     return { inner: [innerWidth, innerHeight], screen: [screen.width, screen.height],
              add: !!add && inView(add), close: inView(document.querySelector('.wc.close')) };`);
  return { rect: [rect.x, rect.y, rect.width, rect.height], ...page };
}

/** Whether a program with this data folder is still running (its environment names the folder). */
async function programRunning(dataDir) {
  const mark = `ZELTOCAL_DATA_DIR=${dataDir}\0`;
  for (const pid of (await readdir('/proc')).filter((name) => /^\d+$/.test(name))) {
    const [comm, environ] = await Promise.all([readFile(`/proc/${pid}/comm`, 'utf8'), readFile(`/proc/${pid}/environ`, 'latin1')])
      .catch(() => ['', '']);
    if (comm.trim() === 'zeltocalendar' && environ.includes(mark)) return true;
  }
  return false;
}

/** Closes the window from the page (which saves its geometry), waits for the save, then replaces it.
 *  Returns once the program has ended: a start while it is still closing would hand its arguments to it
 *  and end, and the new session would wait for a window that never comes. */
async function closeAndSave(session, dataDir, geometry) {
  await session.executeSync('setTimeout(() => window.__zcShell.window.close(), 300); return true;');
  const end = Date.now() + 10000;
  let stored = storedUi(dataDir);
  while (!stored.includes('"window"')) {
    assert.ok(Date.now() < end, 'the geometry was not saved on closing');
    await sleep(100);
    stored = storedUi(dataDir);
  }
  const settings = JSON.parse(stored);
  settings.window = { maximized: false, ...geometry };
  execFileSync('sqlite3', [path.join(dataDir, 'calendar.db'),
    `UPDATE settings SET value = '${JSON.stringify(settings)}' WHERE key = 'ui'`]);
  await session.close();
  const exitEnd = Date.now() + 30000;
  while (await programRunning(dataDir)) {
    assert.ok(Date.now() < exitEnd, 'the program did not end after its window closed');
    await sleep(100);
  }
}

const cases = [
  {
    screen: '1280x1024x24',
    first: [0, 82, 1280, 860],
    saved: { x: 600, y: 300, w: 1200, h: 900 }, // runs off the right and the bottom
    second: [80, 124, 1200, 900],
  },
  {
    screen: '1366x768x24',
    first: [3, 0, 1360, 768],
    saved: { x: 40, y: 30, w: 900, h: 600 }, // fits: kept as it was
    second: [40, 30, 900, 600],
  },
];

for (const c of cases) {
  test(`on a ${c.screen.replace(/x24$/, '')} screen the window opens inside it, and a saved one is fitted`, async () => {
    const name = c.screen.replace(/x24$/, '');
    const dataDir = path.join(root, name);
    const runtimeDir = await mkdtemp(path.join(root, 'run-'));
    const env = await startDriver({
      screen: c.screen,
      env: { ZELTOCAL_DATA_DIR: dataDir, XDG_RUNTIME_DIR: runtimeDir, ZELTOCAL_KEYRING: 'off', ZELTOCAL_NO_SYNC: '1',
        ZELTOCAL_FAKE_NOW: '2026-03-18T09:00:00Z', TZ: 'Europe/Berlin' },
    });
    try {
      let session = await env.newSession({ binary: program });
      const first = await placement(session);
      await session.screenshot(path.join(artifacts, `e2e-window-${name}.png`));
      assert.deepEqual(first.rect, c.first, JSON.stringify(first));
      assert.deepEqual(first.inner, c.first.slice(2));
      assert.ok(first.add && first.close, `new-event button and close control in view: ${JSON.stringify(first)}`);

      await closeAndSave(session, dataDir, c.saved);
      session = await env.newSession({ binary: program });
      const second = await placement(session);
      await session.screenshot(path.join(artifacts, `e2e-window-${name}-saved.png`));
      assert.deepEqual(second.rect, c.second, JSON.stringify(second));
      assert.ok(second.add && second.close, JSON.stringify(second));
      await session.close();
    } finally {
      await env.stop();
    }
  });
}
