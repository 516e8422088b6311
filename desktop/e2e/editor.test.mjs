// The event editor in the real window: events created, changed and deleted through its rows with the real
// keyboard and pointer, the scope dialog for series, and results read back through the commands. Also the
// keyboard path through every control with a visible focus, axe-core over the open editor in both themes,
// and screenshots as artifacts.

import assert from 'node:assert/strict';
import { mkdir, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { seriousViolations } from './axe.mjs';
import { startProgram, tempRoot } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();

// Wednesday 18 March 2026, 07:00 in Madrid: the work week of 16 March is shown.
const FAKE_NOW = '2026-03-18T06:00:00Z';
const ENTER = '\uE007';
const TAB = '\uE004';

let root;
let env;
let session;

async function invoke(cmd, args = {}) {
  const reply = await session.invoke(cmd, args);
  assert.equal(reply.ok, true, `${cmd}: ${reply.error}`);
  return reply.value;
}

function draft(summary, start, end, extra = {}) {
  return { calendarId: 'local:personal', summary, location: '', description: '', allDay: false, start, end,
    tzid: null, rrule: null, alarms: [], attendees: [], free: false, ...extra };
}

/** The occurrences of `summary` from 1 March to 1 May, as Madrid wall-clock starts with their calendar. */
async function occurrences(summary) {
  const list = await invoke('instances', { from: '2026-02-28T23:00:00.000Z', to: '2026-04-30T22:00:00.000Z' });
  const wall = (iso) => new Date(iso).toLocaleString('sv-SE', { timeZone: 'Europe/Madrid' }).slice(0, 16);
  return list.filter((i) => i.summary === summary)
    .map((i) => ({ start: wall(i.start), end: wall(i.end), calendarId: i.calendarId, objectId: i.objectId }))
    .sort((a, b) => a.start.localeCompare(b.start));
}

/** Polls until `read` answers something that `ok` accepts, and answers it. */
async function until(read, ok, what) {
  let value = await read();
  for (let i = 0; i < 60 && !ok(value); i++) {
    await sleep(100);
    value = await read();
  }
  assert.ok(ok(value), `${what}: ${JSON.stringify(value)}`);
  return value;
}

/** Holds Control while pressing `key`. */
function withControl(key) {
  return session.command('POST', '/actions', { actions: [{ type: 'key', id: 'kbd', actions: [
    { type: 'keyDown', value: '\uE009' }, { type: 'keyDown', value: key },
    { type: 'keyUp', value: key }, { type: 'keyUp', value: '\uE009' }] }] });
}

function keys(...values) {
  return session.command('POST', '/actions', { actions: [{ type: 'key', id: 'kbd',
    actions: values.flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]) }] });
}

/** Types into the element that `selector` finds, replacing what it holds. */
async function typeInto(selector, text) {
  const element = await session.find(selector);
  await element.click();
  await session.executeSync('document.querySelector(arguments[0]).select?.(); return true;', [selector]);
  await session.command('POST', `/element/${element.id}/value`, { text });
}

async function choose(selectSelector, value) {
  await (await session.find(`${selectSelector} option[value="${value}"]`)).click();
}

// The editor rises in: nothing in it is clicked before it stands still.
const editorOpen = () => session.settled('.editor', { timeout: 8000 });
const editorClosed = () => session.waitFor('return !document.querySelector(".editor")', { timeout: 8000 });

const press = (container, text) => session.pressButton(container, text);

const SCOPE = '[role=dialog][aria-labelledby]';

/** Answers the scope dialog with the radio `value` and OK. */
async function answerScope(value) {
  await session.clickSettled(`${SCOPE} input[value="${value}"]`, { timeout: 8000 });
  await press(SCOPE, 'OK');
}

/** Opens the editor on the `index`-th drawn box of `summary` (in column, then time order). */
async function editOccurrence(summary, index = 0) {
  await session.waitFor(
    `const boxes = [...document.querySelectorAll('.ev')].filter((e) => e.textContent.includes(${JSON.stringify(summary)}));
     const at = (e) => e.getBoundingClientRect();
     boxes.sort((a, b) => at(a).left - at(b).left || at(a).top - at(b).top);
     document.querySelectorAll('[data-e2e=box]').forEach((e) => e.removeAttribute('data-e2e'));
     boxes[${index}]?.setAttribute('data-e2e', 'box');
     return !!boxes[${index}];`,
    { timeout: 8000 });
  await session.clickSettled('[data-e2e=box]');
  await press('.pnl', 'Edit');
  await editorOpen();
}

function axeOnEditor() {
  return seriousViolations(session, ['.editor']);
}

async function setTheme(theme) {
  await invoke('settings_set', { patch: { theme } });
  await session.waitFor(`return document.documentElement.getAttribute('data-theme') === ${JSON.stringify(theme)}`);
}

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  await mkdir(artifacts, { recursive: true });
  root = await tempRoot('zc-e2e-editor-');
  ({ driver: env, session } = await startProgram({
    binary: program,
    root,
    env: { ZELTOCAL_NO_SYNC: '1', ZELTOCAL_FAKE_NOW: FAKE_NOW, TZ: 'Europe/Madrid' },
  }));
  await session.waitFor('return !!document.querySelector(".scroll > [role=grid]")', { timeout: 30000 });
});

after(async () => {
  if (session) await session.close();
  if (env) await env.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

test('a weekly event with two guests and a reminder is created from the keyboard', async () => {
  await keys('n');
  await editorOpen();
  const focused = await session.executeSync('return document.activeElement?.getAttribute("aria-label")');
  assert.equal(focused, 'Add a title');
  await keys(...'Clase de yoga');
  // Selecting the title with the pointer and letting go on the backdrop keeps the editor open.
  const title = await session.executeSync(
    `const r = document.querySelector('.editor input[aria-label="Add a title"]').getBoundingClientRect();
     return { x: Math.round(r.right - 8), y: Math.round(r.top + r.height / 2) };`);
  await session.dragMouse(title, { x: 8, y: 8 });
  await session.afterPaint();
  assert.equal(await session.executeSync('return document.querySelector(".editor input[aria-label=\'Add a title\']")?.value'),
    'Clase de yoga', 'the editor stayed open with its title');
  // 09:30 typed as "930"; the end follows the start and keeps the hour.
  await typeInto('.editor input[aria-label="Start time"]', `930${ENTER}`);
  await choose('.editor select[name=repeat]', 'weekly');
  await choose('.editor select[aria-label="Reminder"]', '30');
  await typeInto('.editor input[aria-label="Add guests (email)"]', `ana@example.org, luis@example.com; nadie${ENTER}`);
  const chips = await session.executeSync('return [...document.querySelectorAll(".editor .chip .who")].map((c) => c.textContent)');
  assert.deepEqual(chips, ['ana@example.org', 'luis@example.com']);
  await session.screenshot(path.join(artifacts, 'e2e-editor-new.png'));
  assert.deepEqual(await axeOnEditor(), []);

  await press('.editor .foot', 'Save');
  await editorClosed();
  const list = await until(() => occurrences('Clase de yoga'), (l) => l.length > 0, 'created');
  assert.deepEqual(list.slice(0, 3).map((o) => [o.start, o.end]), [
    ['2026-03-18 09:30', '2026-03-18 10:30'],
    ['2026-03-25 09:30', '2026-03-25 10:30'],
    ['2026-04-01 09:30', '2026-04-01 10:30'],
  ]);
  const detail = await invoke('detail', { objectId: list[0].objectId, rid: null });
  assert.equal(detail.draft.rrule, 'FREQ=WEEKLY;BYDAY=WE');
  assert.deepEqual(detail.draft.alarms, [30]);
  assert.deepEqual(detail.draft.attendees.map((a) => a.email), ['ana@example.org', 'luis@example.com']);
  await session.waitFor('return [...document.querySelectorAll(".toast")].some((t) => t.textContent.includes("Event created"))');
});

test('every control of the open editor is reached by Tab with a visible focus, and focus stays inside', async () => {
  const series = { objectId: (await occurrences('Clase de yoga'))[0].objectId, rid: null };
  const before = await invoke('detail', series);
  await editOccurrence('Clase de yoga');
  // Show every optional control: the zone row and a custom repeat rule.
  await press('.editor', 'Time zone');
  await choose('.editor select[name=repeat]', 'custom');
  const short = await session.executeSync(
    `return [...document.querySelectorAll('.editor .row')].map((r) => r.offsetHeight).filter((h) => h < 40)`);
  assert.deepEqual(short, [], 'every row is at least 40 pixels high');
  await session.executeSync('document.querySelector(".editor").focus(); return true;');
  const expected = await session.executeSync(
    `return [...document.querySelector('.editor').querySelectorAll('input, select, textarea, button')]
       .filter((e) => !e.disabled && e.getAttribute('tabindex') !== '-1' && e.getClientRects().length > 0)
       .map((e, i) => {
         e.setAttribute('data-e2e-tab', String(i));
         return e.getAttribute('aria-label') || e.textContent.trim() || e.type;
       })`);
  const seen = [];
  for (let i = 0; i < expected.length + 2; i++) {
    await keys(TAB);
    seen.push(await session.executeSync(
      `const e = document.activeElement;
       const s = getComputedStyle(e);
       return { inside: !!e.closest('.editor'), name: e.getAttribute('aria-label') || e.textContent.trim() || e.type,
         id: e.getAttribute('data-e2e-tab'),
         visible: s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0 };`));
  }
  assert.ok(seen.every((s) => s.inside), JSON.stringify(seen.filter((s) => !s.inside)));
  assert.deepEqual(seen.filter((s) => !s.visible).map((s) => s.name), []);
  assert.equal(new Set(seen.map((s) => s.id)).size, expected.length,
    JSON.stringify({ expected, seen: seen.map((s) => s.name) }));
  await session.screenshot(path.join(artifacts, 'e2e-editor-custom.png'));
  await keys('\uE00C');
  await editorClosed();
  // Escape discards what was changed.
  assert.deepEqual(await invoke('detail', series), before);
});

test('one occurrence of the series is changed with "This event"', async () => {
  await keys('\uE014'); // Arrow right: the week of 23 March.
  await editOccurrence('Clase de yoga');
  await typeInto('.editor input[aria-label="Add a location"]', 'Sala 2');
  await typeInto('.editor input[aria-label="Start time"]', `11${ENTER}`);
  await press('.editor .foot', 'Save');
  await session.waitFor(`return !!document.querySelector(${JSON.stringify(SCOPE)})`, { timeout: 8000 });
  await session.screenshot(path.join(artifacts, 'e2e-editor-scope.png'));
  await answerScope('this');
  await editorClosed();
  const list = await until(() => occurrences('Clase de yoga'), (l) => l[1]?.start === '2026-03-25 11:00', 'moved');
  assert.deepEqual(list.slice(0, 3).map((o) => [o.start, o.end]), [
    ['2026-03-18 09:30', '2026-03-18 10:30'],
    ['2026-03-25 11:00', '2026-03-25 12:00'],
    ['2026-04-01 09:30', '2026-04-01 10:30'],
  ]);
  await keys('\uE012'); // Arrow left: back to the week of 16 March.
});

test('a title change to a series imported with an hourly rule keeps the rule byte for byte', async () => {
  const rule = 'FREQ=HOURLY;INTERVAL=6;COUNT=4;WKST=SU';
  const ics = ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//prueba//ES', 'BEGIN:VEVENT', 'UID:cada-seis-horas@prueba',
    'DTSTAMP:20260301T000000Z', 'DTSTART:20260317T090000', 'DTEND:20260317T100000', 'SUMMARY:Riego',
    `RRULE:${rule}`, 'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n');
  const outcome = await invoke('import_ics_text', { text: ics, source: 'file' });
  assert.equal(outcome.kind, 'events');
  await invoke('import_add', { drafts: outcome.events, calendarId: 'local:personal', previewId: outcome.previewId, indexes: [0] });
  const before = await until(() => occurrences('Riego'), (l) => l.length === 4, 'imported');
  const stored = (await invoke('detail', { objectId: before[0].objectId, rid: null })).draft.rrule;
  assert.equal(stored, rule);

  await editOccurrence('Riego', 1); // the 15:00 occurrence
  const choice = await session.executeSync('return document.querySelector(".editor select[name=repeat]").value');
  assert.equal(choice, 'custom');
  await typeInto('.editor input[aria-label="Add a title"]', 'Riego del huerto');
  await press('.editor .foot', 'Save');
  await answerScope('all');
  await editorClosed();
  const list = await until(() => occurrences('Riego del huerto'), (l) => l.length === 4, 'renamed');
  assert.deepEqual(list.map((o) => o.start), ['2026-03-17 09:00', '2026-03-17 15:00', '2026-03-17 21:00', '2026-03-18 03:00']);
  assert.equal((await invoke('detail', { objectId: list[0].objectId, rid: null })).draft.rrule, rule);
});

test('a series moved to another calendar from its third occurrence keeps its first date', async () => {
  const work = await invoke('add_local_calendar', { name: 'Trabajo' });
  await invoke('event_create', {
    draft: draft('Reunión semanal', '2026-03-02T12:00:00', '2026-03-02T13:00:00', { rrule: 'FREQ=WEEKLY;COUNT=5' }),
  });
  await until(() => occurrences('Reunión semanal'), (l) => l.length === 5, 'created');
  await session.waitFor(`return !!document.querySelector('.ev') && [...document.querySelectorAll('.ev')]
    .some((e) => e.textContent.includes('Reunión semanal'))`, { timeout: 8000 });

  await editOccurrence('Reunión semanal'); // Monday 16 March, the third
  await session.waitFor(`return !!document.querySelector('.editor select[aria-label="Calendar"] option[value=${JSON.stringify(work)}]')`);
  await choose('.editor select[aria-label="Calendar"]', work);
  await press('.editor .foot', 'Save');
  await answerScope('all');
  await editorClosed();
  const list = await until(() => occurrences('Reunión semanal'), (l) => l.length === 5 && l.every((o) => o.calendarId === work), 'moved');
  assert.deepEqual(list.map((o) => o.start), [
    '2026-03-02 12:00', '2026-03-09 12:00', '2026-03-16 12:00', '2026-03-23 12:00', '2026-03-30 12:00',
  ]);
});

test('a drag on the week grid opens the editor on that range, and Save creates the event', async () => {
  const body = await session.waitFor(
    `const r = document.querySelector('.scroll > [role=grid]').getBoundingClientRect();
     return { left: r.left, top: r.top, width: r.width, height: r.height };`);
  const hour = body.height / 24;
  const x = Math.round(body.left + 3.5 * (body.width / 5)); // Thursday 19 March
  const y = (minute) => Math.round(body.top + (minute / 60) * hour);
  const steps = [1, 2, 3, 4].map((i) => ({ type: 'pointerMove', origin: 'viewport', duration: 40, x,
    y: y(10 * 60 + 20 + (i * 90) / 4) }));
  await session.command('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
    actions: [{ type: 'pointerMove', origin: 'viewport', x, y: y(10 * 60 + 20) }, { type: 'pointerDown', button: 0 },
      ...steps, { type: 'pointerUp', button: 0 }] }] });
  await session.command('DELETE', '/actions');
  await editorOpen();
  await keys(...'Revisión de código');

  await setTheme('dark');
  await session.screenshot(path.join(artifacts, 'e2e-editor-dark.png'));
  assert.deepEqual(await axeOnEditor(), []);
  await setTheme('light');

  // The end date from the month pop-up: the next day.
  const [, endDate] = await session.findAll('.editor button.field');
  await endDate.click();
  await session.waitFor('return !!document.querySelector(".pop")');
  await session.screenshot(path.join(artifacts, 'e2e-editor-date.png'));
  await (await session.find('.pop button[aria-label="Friday, March 20, 2026"]')).click();
  await session.waitFor('return !document.querySelector(".pop")');
  await withControl(ENTER); // Ctrl+Enter saves from anywhere in the dialog
  await editorClosed();
  const list = await until(() => occurrences('Revisión de código'), (l) => l.length === 1, 'created');
  assert.deepEqual(list.map((o) => [o.start, o.end]), [['2026-03-19 10:00', '2026-03-20 11:45']]);
});
