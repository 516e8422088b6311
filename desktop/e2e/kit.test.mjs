// The interface's design kit in the real window: the token sets that the themes select, the accent of
// the application and of a sibling's badge, the font stack per platform, and axe-core over the title bar,
// the rail and the sidebar in both themes. Screenshots of both themes are saved as artifacts.

import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { seriousViolations } from './axe.mjs';
import { startDriver, tempRoot } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();

let root;
let env;
let session;

// Starts the program in a window of its own; `extra` adds to its environment.
async function open(name, extra = {}) {
  const runtimeDir = await mkdtemp(path.join(root, 'run-'));
  const driver = await startDriver({
    env: { ZELTOCAL_DATA_DIR: path.join(root, name), XDG_RUNTIME_DIR: runtimeDir, ZELTOCAL_KEYRING: 'off', ...extra },
  });
  const opened = await driver.newSession({ binary: program });
  await opened.waitFor('return !!document.querySelector(".tbar") && !!document.querySelector(".side")', { timeout: 30000 });
  return { driver, opened };
}

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  await mkdir(artifacts, { recursive: true });
  root = await tempRoot('zc-e2e-kit-');
  // A fixed clock in Berlin: the views the tests look at are the same on every run.
  ({ driver: env, opened: session } = await open('datos', { ZELTOCAL_FAKE_NOW: '2026-03-29T08:00:00Z', TZ: 'Europe/Berlin' }));
});

after(async () => {
  if (session) await session.close();
  if (env) await env.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

// Sets (or with null removes) an attribute of the root element and reads tokens from the root and from
// the first badge tile.
function tokensWith(name, value, on = session) {
  return on.executeSync(
    `const html = document.documentElement;
     if (arguments[1] === null) html.removeAttribute(arguments[0]); else html.setAttribute(arguments[0], arguments[1]);
     const read = (element, token) => getComputedStyle(element).getPropertyValue(token).trim();
     const tile = document.querySelector('.tile');
     return { bg: read(html, '--bg-app'), accent: read(html, '--accent'), ink: read(html, '--ink-azul'),
              tile: read(tile, '--accent'), tileApp: tile.getAttribute('data-app'),
              font: getComputedStyle(document.body).fontFamily, scheme: getComputedStyle(html).colorScheme };`,
    [name, value]);
}

test('the themes select the light and dark tokens with the application accent, and badges keep theirs', async () => {
  // Xvfb's session has no dark preference: without data-theme the light tokens apply.
  const light = await tokensWith('data-theme', null);
  assert.deepEqual([light.bg, light.accent, light.ink, light.scheme], ['#f4f2ef', '#5f52cb', '#0065b0', 'light']);
  assert.equal(light.tileApp, 'calendar');

  const dark = await tokensWith('data-theme', 'dark');
  assert.deepEqual([dark.bg, dark.accent, dark.ink, dark.scheme], ['#16171a', '#a6a6ff', '#89c3fe', 'dark']);
  assert.equal(dark.tile, '#5f52cb', 'a badge takes its application\'s light accent in every theme');

  const forced = await tokensWith('data-theme', 'light');
  assert.deepEqual([forced.bg, forced.accent], ['#f4f2ef', '#5f52cb']);
  await tokensWith('data-theme', null);
});

test('a dark system darkens the theme left to it, with the dark azul accent; a chosen theme wins', async () => {
  const { driver, opened } = await open('oscuro', { GTK_THEME: 'Adwaita:dark' });
  try {
    const system = await tokensWith('data-theme', null, opened);
    assert.deepEqual([system.bg, system.accent, system.scheme], ['#16171a', '#7eb3ff', 'dark']);
    const dark = await tokensWith('data-theme', 'dark', opened);
    assert.deepEqual([dark.bg, dark.accent], ['#16171a', '#a6a6ff']);
    const light = await tokensWith('data-theme', 'light', opened);
    assert.deepEqual([light.bg, light.accent, light.ink, light.scheme], ['#f4f2ef', '#5f52cb', '#0065b0', 'light']);
  } finally {
    await opened.close();
    await driver.stop();
  }
});

test('the system face comes first on Windows only', async () => {
  const windows = await tokensWith('data-os', 'windows');
  assert.match(windows.font, /^"Segoe UI Variable Text", "Segoe UI", "Inter Zelto"/);
  const linux = await tokensWith('data-os', 'linux');
  assert.match(linux.font, /^"Inter Zelto", Inter,/);
});

test('the title bar, rail and sidebar have no serious or critical accessibility fault in either theme', async () => {
  for (const theme of ['light', 'dark']) {
    await tokensWith('data-theme', theme);
    await sleep(300);
    await session.screenshot(path.join(artifacts, `e2e-kit-${theme}.png`));
    const result = await seriousViolations(session, ['.tbar', '.side', 'nav.rail']);
    assert.deepEqual(result, [], `${theme}: ${JSON.stringify(result, null, 1)}`);
  }
  await tokensWith('data-theme', null);
});

test('the empty week and day grids, the first screen of a new install, pass axe-core in either theme', async () => {
  for (const view of ['w', 'd']) {
    await session.command('POST', '/actions', {
      actions: [{ type: 'key', id: 'keys', actions: [{ type: 'keyDown', value: view }, { type: 'keyUp', value: view }] }],
    });
    const columns = view === 'w' ? 'document.querySelectorAll(".tg .col").length > 1' : 'document.querySelectorAll(".tg .col").length === 1';
    await session.waitFor(`return ${columns} && !document.querySelector(".tg .ev")`, { timeout: 8000 });
    for (const theme of ['light', 'dark']) {
      const background = theme === 'light' ? '#f4f2ef' : '#16171a';
      await tokensWith('data-theme', theme);
      // Colours are checked once the theme's transitions have ended.
      await session.waitFor(`return getComputedStyle(document.documentElement).getPropertyValue('--bg-app').trim() === '${background}'
        && document.getAnimations().length === 0`);
      await session.screenshot(path.join(artifacts, `e2e-kit-empty-${view === 'w' ? 'week' : 'day'}-${theme}.png`));
      const result = await seriousViolations(session, ['.tg']);
      assert.deepEqual(result, [], `${view} ${theme}: ${JSON.stringify(result, null, 1)}`);
    }
  }
  await tokensWith('data-theme', null);
  // The hour area takes the keyboard and is named after the view.
  const region = await session.executeSync(
    `const r = document.querySelector('.tg .scroll'); r.focus();
     return { focused: document.activeElement === r, role: r.getAttribute('role'), name: r.getAttribute('aria-label') };`);
  assert.deepEqual(region, { focused: true, role: 'region', name: 'Day' });
});
