// The week grid in the real window: events made through the page's bridge are drawn where their times
// say, and real pointer drags (WebDriver actions) preview, move and resize them, asking the scope before
// moving one occurrence of a series. Results are read back through `instances`.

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
// Wednesday 18 March 2026, 07:00 in Madrid: the week of 16 March is shown, opened at 08:00.
const FAKE_NOW = '2026-03-18T06:00:00Z';

async function invoke(cmd, args = {}) {
  const reply = await session.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.__zcShell.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
    [cmd, args]);
  assert.equal(reply.ok, true, `${cmd}: ${reply.error}`);
  return reply.value;
}

function draft(summary, start, end, rrule = null) {
  return { calendarId: 'local:personal', summary, location: '', description: '', allDay: false, start, end,
    tzid: null, rrule, alarms: [], attendees: [], free: false };
}

/** The week's occurrences with the given summary, as [start, end] in Madrid wall-clock time. */
async function occurrences(summary, from = '2026-03-15T23:00:00.000Z', to = '2026-03-27T23:00:00.000Z') {
  const list = await invoke('instances', { from, to });
  const wall = (iso) => new Date(iso).toLocaleString('sv-SE', { timeZone: 'Europe/Madrid' }).slice(0, 16);
  return list.filter((i) => i.summary === summary).map((i) => [wall(i.start), wall(i.end)]).sort();
}

/** The viewport rectangle of the first element matching `selector` whose text contains `text`. */
function rectOf(selector, text = '') {
  return session.waitFor(
    `const el = [...document.querySelectorAll(${JSON.stringify(selector)})]
       .find((e) => e.textContent.includes(${JSON.stringify(text)}));
     if (!el) return null;
     const r = el.getBoundingClientRect();
     return { left: r.left, top: r.top, width: r.width, height: r.height };`,
    { timeout: 8000 });
}

/** Presses at (x, y), moves to (x2, y2) in `count` steps, and releases unless `hold`. */
async function drag(x, y, x2, y2, { hold = false, count = 4 } = {}) {
  const steps = [];
  for (let i = 1; i <= count; i++) {
    steps.push({ type: 'pointerMove', origin: 'viewport', duration: 40,
      x: Math.round(x + ((x2 - x) * i) / count), y: Math.round(y + ((y2 - y) * i) / count) });
  }
  const actions = [
    { type: 'pointerMove', origin: 'viewport', x: Math.round(x), y: Math.round(y) },
    { type: 'pointerDown', button: 0 },
    ...steps,
  ];
  if (!hold) actions.push({ type: 'pointerUp', button: 0 });
  await session.command('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }] });
}

async function release() {
  await session.command('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
    actions: [{ type: 'pointerUp', button: 0 }] }] });
  await session.command('DELETE', '/actions');
}

/** Polls the occurrences of `summary` until they differ from `was` (the change has been saved). */
async function changedFrom(summary, was) {
  let list = await occurrences(summary);
  for (let i = 0; i < 50 && JSON.stringify(list) === JSON.stringify(was); i++) {
    await sleep(100);
    list = await occurrences(summary);
  }
  return list;
}

async function hourHeight() {
  const body = await rectOf('.scroll > [role=grid]');
  return { body, hour: body.height / 24, column: body.width / 5 };
}

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  await mkdir(artifacts, { recursive: true });
  root = await tempRoot('zc-e2e-grid-');
  const runtimeDir = await mkdtemp(path.join(root, 'run-'));
  env = await startDriver({
    env: {
      ZELTOCAL_DATA_DIR: path.join(root, 'datos'),
      XDG_RUNTIME_DIR: runtimeDir,
      ZELTOCAL_KEYRING: 'off',
      ZELTOCAL_NO_SYNC: '1',
      ZELTOCAL_FAKE_NOW: FAKE_NOW,
      TZ: 'Europe/Madrid',
    },
  });
  session = await env.newSession({ binary: program });
  await session.waitFor('return !!window.__zcShell', { timeout: 30000 });
  await session.waitFor('return !!document.querySelector(".scroll > [role=grid]")', { timeout: 30000 });
  await invoke('event_create', { draft: draft('Revisión', '2026-03-18T10:00:00', '2026-03-18T11:00:00') });
  await invoke('event_create', { draft: draft('Semanal', '2026-03-19T12:00:00', '2026-03-19T13:00:00', 'FREQ=WEEKLY;COUNT=4') });
});

after(async () => {
  if (session) await session.close();
  if (env) await env.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

test('events are drawn in their columns at their times, with the hours from 08:00 at the top', async () => {
  // The grid scrolls to the first hour once it knows its height; the boxes are measured after that.
  await session.waitFor(
    `const pane = document.querySelector('.scroll'), grid = pane?.querySelector('[role=grid]');
     return !!grid && Math.abs(pane.scrollTop - (8 * grid.getBoundingClientRect().height / 24 - 8)) <= 1;`);
  // The grid and the box are measured in one script: the window may still be taking its size on a busy
  // machine, and two separate measurements could straddle that.
  const { body, box } = await session.waitFor(
    `const rect = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, top: r.top, width: r.width, height: r.height }; };
     const grid = document.querySelector('.scroll > [role=grid]');
     const ev = [...document.querySelectorAll('.ev')].find((e) => e.textContent.includes('Revisión'));
     return grid && ev ? { body: rect(grid), box: rect(ev) } : null;`,
    { timeout: 8000 });
  const hour = body.height / 24, column = body.width / 5;
  // Wednesday is the third of five columns; 10:00 is ten hours down the body.
  assert.ok(Math.abs(box.left - (body.left + 2 * column + 2)) <= 1.5, JSON.stringify({ box, body }));
  assert.ok(Math.abs(box.top - (body.top + 10 * hour)) <= 1.5, JSON.stringify({ box, body }));
  const scrolled = await session.executeSync('return document.querySelector(".scroll").scrollTop');
  assert.ok(Math.abs(scrolled - (8 * hour - 8)) <= 1, `scrollTop ${scrolled}`);
  await session.screenshot(path.join(artifacts, 'e2e-grid-week.png'));

  assert.deepEqual(await seriousViolations(session, ['.tg']), []);
});

test('a press without movement opens the event card at the box and changes nothing', async () => {
  const box = await rectOf('.ev', 'Revisión');
  await drag(box.left + 20, box.top + 10, box.left + 20, box.top + 10);
  const label = await session.waitFor('return document.querySelector("[role=dialog]")?.getAttribute("aria-label")');
  assert.match(label, /Revisión/);
  // The selected box is outlined in the accent beside its card.
  assert.equal(await session.executeSync('return document.querySelector(".ev.sel")?.textContent.includes("Revisión")'), true);
  await session.screenshot(path.join(artifacts, 'e2e-grid-card.png'));
  await session.command('POST', '/actions', { actions: [{ type: 'key', id: 'kbd', actions: [
    { type: 'keyDown', value: '\uE00C' }, { type: 'keyUp', value: '\uE00C' }] }] });
  await session.waitFor('return !document.querySelector("[role=dialog]")');
  assert.deepEqual(await occurrences('Revisión'), [['2026-03-18 10:00', '2026-03-18 11:00']]);
});

test('an event is moved a day on and an hour later, then resized from its handle', async () => {
  const { hour, column } = await hourHeight();
  let box = await rectOf('.ev', 'Revisión');
  const was = await occurrences('Revisión');
  assert.deepEqual(was, [['2026-03-18 10:00', '2026-03-18 11:00']]);
  await drag(box.left + 20, box.top + 10, box.left + 20 + column, box.top + 10 + hour);
  const moved = await changedFrom('Revisión', was);
  assert.deepEqual(moved, [['2026-03-19 11:00', '2026-03-19 12:00']]);

  await session.waitFor(`return document.querySelectorAll(".col")[3]?.textContent.includes("Revisión")`, { timeout: 8000 });
  box = await rectOf('.ev', 'Revisión');
  const x = box.left + box.width / 2;
  await drag(x, box.top + box.height - 3, x, box.top + box.height - 3 + hour / 2);
  assert.deepEqual(await changedFrom('Revisión', moved), [['2026-03-19 11:00', '2026-03-19 12:30']]);
});

test('a slow drag, a pixel or two at a time, still moves the event', async () => {
  const { hour } = await hourHeight();
  const was = await occurrences('Revisión');
  const box = await rectOf('.ev', 'Revisión');
  // Each step is under three minutes of the grid, as a hand moving the mouse slowly gives.
  const steps = Math.ceil(hour / 2);
  await drag(box.left + 20, box.top + 10, box.left + 20, box.top + 10 + hour, { count: steps });
  assert.deepEqual(await changedFrom('Revisión', was), [['2026-03-19 12:00', '2026-03-19 13:30']]);
  await session.waitFor('return !document.querySelector(".pnl")');
});

test('one occurrence of a weekly series moves with "This event" from the scope dialog', async () => {
  const { hour } = await hourHeight();
  const box = await rectOf('.ev', 'Semanal');
  await drag(box.left + 20, box.top + 10, box.left + 20, box.top + 10 + 2 * hour);
  await rectOf('.dlg', 'Change recurring event');
  await session.screenshot(path.join(artifacts, 'e2e-grid-scope.png'));
  const was = await occurrences('Semanal');
  await session.executeSync(
    'return [...document.querySelectorAll(".dlg button")].find((b) => b.textContent.trim() === "OK").click()');
  const list = await changedFrom('Semanal', was);
  assert.deepEqual(list, [
    ['2026-03-19 14:00', '2026-03-19 15:00'],
    ['2026-03-26 12:00', '2026-03-26 13:00'],
  ]);
  await session.screenshot(path.join(artifacts, 'e2e-grid-moved.png'));
});

// Last: the release opens the editor on the new event, and while it is open the window's keys rest.
test('a drag on the empty grid previews the new event from the press on', async () => {
  const { body, hour, column } = await hourHeight();
  const x = body.left + 1.5 * column;
  await drag(x, body.top + (10 + 20 / 60) * hour, x, body.top + (11 + 50 / 60) * hour, { hold: true });
  const label = await session.waitFor('return document.querySelector(".ghost")?.textContent.trim()');
  await session.screenshot(path.join(artifacts, 'e2e-grid-create.png'));
  await release();
  // The times follow the locale's clock (12-hour in the test window's English).
  assert.match(label, /^10:00(\sAM)? – 11:45(\sAM)?$/);
});
