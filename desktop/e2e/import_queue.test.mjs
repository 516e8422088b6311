// Calendar files opened in quick succession, in the real window: the first start opens A.ics, a second
// start hands over B.ics 0.3 s later and a third hands over C.ics and D.ics together 0.3 s after that.
// Every later start ends at once; every file is previewed, one after another, the dialog telling how
// many wait; an event added from a preview that waited is stored. Screenshots are saved as artifacts.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdir, readdir, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';

import { startProgram, tempRoot } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();
const FAKE_NOW = '2026-03-18T08:00:00Z';

let root;
let env;
let session;
let later;

function calendarFile(events) {
  const lines = ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//e2e//e2e//EN'];
  for (const [uid, start, summary] of events) {
    lines.push('BEGIN:VEVENT', `UID:${uid}@e2e`, 'DTSTAMP:20260101T000000Z', `DTSTART:${start}`, 'DURATION:PT1H',
      `SUMMARY:${summary}`, 'END:VEVENT');
  }
  return [...lines, 'END:VCALENDAR', ''].join('\r\n');
}

// Starts the program again with `args`; answers its exit status. One that went on running is killed
// after 30 s.
async function laterStart(args, programEnv) {
  const child = spawn(program, args, { env: { ...process.env, ...programEnv }, stdio: 'ignore' });
  const late = setTimeout(() => child.kill('SIGKILL'), 30000);
  const [code] = await once(child, 'exit');
  clearTimeout(late);
  return code;
}

// The later starts, once the first listens for them in `sockets`: B, then 0.3 s on C and D together.
async function laterStartsWhenListening(sockets, files, programEnv) {
  const folder = path.join(sockets, 'karvonix');
  const end = Date.now() + 30000;
  while (!(await readdir(folder).catch(() => [])).some((name) => name.startsWith('com.karvonix.calendar-'))) {
    if (Date.now() > end) throw new Error('the first start did not listen for later starts');
    await sleep(2);
  }
  const second = laterStart([files.B], programEnv);
  await sleep(300);
  const third = laterStart([files.C, files.D], programEnv);
  return Promise.all([second, third]);
}

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  await mkdir(artifacts, { recursive: true });
  root = await tempRoot('zc-e2e-import-queue-');
  const sockets = path.join(root, 'sockets');
  await mkdir(sockets, { mode: 0o700 });
  const folder = path.join(root, 'Descargas');
  await mkdir(folder);
  const files = {
    A: path.join(folder, 'A.ics'), B: path.join(folder, 'B.ics'), C: path.join(folder, 'C.ics'), D: path.join(folder, 'D.ics'),
  };
  await writeFile(files.A, calendarFile([['a1', '20260319T080000Z', 'Dentista']]));
  await writeFile(files.B, calendarFile([['b1', '20260320T160000Z', 'Revisión del presupuesto trimestral con el equipo de finanzas']]));
  await writeFile(files.C, calendarFile([['c1', '20260323T070000Z', 'Yoga'], ['c2', '20260325T070000Z', 'Pilates']]));
  await writeFile(files.D, calendarFile([['d1', '20260326T180000Z', 'Cena de equipo']]));
  const programEnv = {
    ZELTOCAL_NO_SYNC: '1', ZELTOCAL_FAKE_NOW: FAKE_NOW, TZ: 'Europe/Berlin', ZELTOCAL_KEYRING: 'off',
    ZELTOCAL_DATA_DIR: path.join(root, 'datos'), XDG_RUNTIME_DIR: sockets,
  };
  later = laterStartsWhenListening(sockets, files, programEnv);
  ({ driver: env, session } = await startProgram({ binary: program, root, env: programEnv, args: [files.A] }));
  later = await later;
  await session.waitFor('return !!document.querySelector(".scroll > [role=grid]")', { timeout: 30000 });
});

after(async () => {
  if (session) await session.close();
  if (env) await env.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

// What the preview on screen shows: its heading, its rows' titles and the line of those waiting.
function shownPreview() {
  return session.executeSync(
    `const box = document.querySelector('.imp');
     if (!box) return null;
     return {
       heading: box.querySelector('h2').textContent.trim(),
       titles: [...box.querySelectorAll('.list .row .title')].map((t) => t.textContent.trim()),
       waiting: box.querySelector('[data-testid="import-waiting"]')?.textContent.trim() ?? null,
     };`);
}

test('files opened in quick succession are previewed in turn, and a waiting one can be added', async () => {
  assert.deepEqual(later, [0, 0], 'each later start hands over and ends');
  const seen = [];
  for (let i = 0; i < 4; i++) {
    await session.waitFor('return !!document.querySelector(".imp .list li")', { timeout: 20000 });
    await session.settled('.imp');
    const shown = await shownPreview();
    seen.push(shown);
    await session.parkPointer();
    await session.screenshot(path.join(artifacts, `e2e-import-queue-${i + 1}.png`));
    const isBudget = shown.titles.some((t) => t.includes('presupuesto'));
    if (isBudget) {
      await session.pressButton('.imp .acts', 'Add 1 event');
    } else {
      await session.pressButton('.imp .acts', 'Cancel');
    }
    // The next one takes its place, or none is left.
    await session.waitFor(
      `const first = document.querySelector('.imp .list .row .title');
       return !first || first.textContent.trim() !== ${JSON.stringify(shown.titles[0])};`,
      { timeout: 10000 });
  }
  await session.waitFor('return !document.querySelector(".imp")', { timeout: 10000 });

  const first = (preview) => preview.titles[0].split(' ')[0];
  const order = seen.map(first);
  // The program's own file comes first; the two later starts in the order they reached it, the files
  // of one start in their order.
  assert.equal(order[0], 'Dentista', JSON.stringify(seen));
  assert.deepEqual([...order].sort(), ['Cena', 'Dentista', 'Revisión', 'Yoga'], JSON.stringify(seen));
  assert.ok(order.indexOf('Yoga') < order.indexOf('Cena'), JSON.stringify(seen));
  assert.deepEqual(seen.map((s) => s.waiting), [
    'Files waiting after this one: 3', 'Files waiting after this one: 2', 'Files waiting after this one: 1', null,
  ]);
  assert.equal(seen.find((s) => first(s) === 'Yoga').heading, 'Add 2 events');

  const listed = await session.invoke('instances', { from: '2026-03-16T00:00:00Z', to: '2026-03-30T00:00:00Z' });
  assert.ok(listed.ok, listed.error);
  assert.deepEqual(listed.value.map((o) => o.summary), ['Revisión del presupuesto trimestral con el equipo de finanzas']);
});

test('past ten previews at once the window says a file was not opened', async () => {
  const folder = path.join(root, 'Descargas', 'muchos');
  await mkdir(folder);
  const files = [];
  for (let i = 1; i <= 11; i++) {
    const file = path.join(folder, `cita-${String(i).padStart(2, '0')}.ics`);
    await writeFile(file, calendarFile([[`m${i}`, `202603${String(i + 10).padStart(2, '0')}T090000Z`, `Cita ${i}`]]));
    files.push(file);
  }
  const programEnv = {
    ZELTOCAL_NO_SYNC: '1', ZELTOCAL_FAKE_NOW: FAKE_NOW, TZ: 'Europe/Berlin', ZELTOCAL_KEYRING: 'off',
    ZELTOCAL_DATA_DIR: path.join(root, 'datos'), XDG_RUNTIME_DIR: path.join(root, 'sockets'),
  };
  assert.equal(await laterStart(files, programEnv), 0);
  const full = 'Too many files are waiting to be previewed, so this one was not opened. Open it again once you have gone through them.';
  await session.waitFor(
    `return [...document.querySelectorAll('.toasts .toast')].some((t) => t.textContent.includes(${JSON.stringify(full)}))`,
    { timeout: 20000 });
  await session.settled('.imp');
  await session.settled('.toasts .toast');
  await session.parkPointer();
  await session.screenshot(path.join(artifacts, 'e2e-import-queue-full.png'));
  const shown = await shownPreview();
  assert.deepEqual(shown.titles, ['Cita 1']);
  assert.equal(shown.waiting, 'Files waiting after this one: 9');
});
