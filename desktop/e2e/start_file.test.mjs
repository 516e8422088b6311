// A calendar file opened while the program is still starting, in the real window: a second start
// names the file the moment the first one listens for later starts, long before the page runs. It
// hands the file over and ends; once the window is up the file is offered for import as any other,
// and adding it puts its event in the calendar. Screenshots are saved as artifacts.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdir, readdir, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';

import { pageScriptsFrom } from './linkpeer.mjs';
import { startProgram, tempRoot } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();
const FAKE_NOW = '2026-03-18T08:00:00Z';

let root;
let env;
let session;
let second;

// Starts the program a second time with `args` as soon as the first start listens for later starts
// in `sockets` (within `timeout` ms); answers its exit status and the moment it ended. One that went
// on running is killed after 30 s.
async function secondStartWhenListening(sockets, args, programEnv, { timeout = 30000 } = {}) {
  const end = Date.now() + timeout;
  const folder = path.join(sockets, 'karvonix');
  while (!(await readdir(folder).catch(() => [])).some((name) => name.startsWith('com.karvonix.calendar-'))) {
    if (Date.now() > end) throw new Error('the first start did not listen for later starts');
    await sleep(2);
  }
  const child = spawn(program, args, { env: { ...process.env, ...programEnv }, stdio: 'ignore' });
  const late = setTimeout(() => child.kill('SIGKILL'), 30000);
  const [code] = await once(child, 'exit');
  clearTimeout(late);
  return { code, at: Date.now() };
}

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  await mkdir(artifacts, { recursive: true });
  root = await tempRoot('zc-e2e-start-file-');
  const sockets = path.join(root, 'sockets');
  await mkdir(sockets, { mode: 0o700 });
  const file = path.join(root, 'Descargas', 'cena de equipo.ics');
  await mkdir(path.dirname(file));
  await writeFile(file, ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//e2e//e2e//EN', 'BEGIN:VEVENT',
    'UID:cena-equipo@e2e', 'DTSTAMP:20260101T000000Z', 'DTSTART:20260319T190000Z', 'DTEND:20260319T213000Z',
    'SUMMARY:Cena de equipo', 'LOCATION:Casa Lucio', 'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n'));
  const programEnv = {
    ZELTOCAL_NO_SYNC: '1', ZELTOCAL_FAKE_NOW: FAKE_NOW, TZ: 'Europe/Berlin', ZELTOCAL_KEYRING: 'off',
    ZELTOCAL_DATA_DIR: path.join(root, 'datos'), XDG_RUNTIME_DIR: sockets,
  };
  second = secondStartWhenListening(sockets, [file], programEnv);
  ({ driver: env, session } = await startProgram({ binary: program, root, env: programEnv }));
  second = await second;
  await session.waitFor('return !!document.querySelector(".scroll > [role=grid]")', { timeout: 30000 });
});

after(async () => {
  if (session) await session.close();
  if (env) await env.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

test('a file handed over before the page ran is offered once it is up, and adds its event', async () => {
  assert.equal(second.code, 0, 'the second start hands over and ends');
  const scripts = await pageScriptsFrom(session);
  assert.ok(second.at < scripts, `handed over by ${second.at}, the page's scripts ran from ${scripts}`);

  await session.waitFor(
    `return [...document.querySelectorAll('.imp .row')].some((r) => r.textContent.includes('Cena de equipo'))`,
    { timeout: 15000 });
  await session.settled('.imp');
  await session.parkPointer();
  await session.screenshot(path.join(artifacts, 'e2e-start-file-preview.png'));
  assert.equal(await session.executeSync('return document.querySelector(".imp h2").textContent.trim()'), 'Add 1 event');

  await session.pressButton('.imp .acts', 'Add 1 event');
  await session.waitFor('return !document.querySelector(".imp")', { timeout: 10000 });
  const day = { from: '2026-03-19T00:00:00Z', to: '2026-03-20T00:00:00Z' };
  const listed = await session.invoke('instances', day);
  assert.ok(listed.ok, listed.error);
  assert.deepEqual(listed.value.map((o) => [o.summary, o.location]), [['Cena de equipo', 'Casa Lucio']]);
  // The evening is below the hours the grid opens on: brought into view for the screenshot.
  await session.waitFor(
    `const ev = [...document.querySelectorAll('.tg .col .ev')].find((e) => e.textContent.includes('Cena de equipo'));
     ev?.scrollIntoView({ block: 'center' });
     return !!ev;`,
    { timeout: 10000 });
  await session.parkPointer();
  await session.screenshot(path.join(artifacts, 'e2e-start-file-added.png'));
});
