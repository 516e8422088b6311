// The month view, the agenda, the event card and the scope dialog in the real window: events made
// through the command layer, opened and deleted with the real pointer and keyboard, checked through
// `instances`, with axe-core over each view and the card. Screenshots are saved as artifacts.

import assert from 'node:assert/strict';
import { mkdir, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { seriousViolations } from './axe.mjs';
import { startProgram, tempRoot, testNow } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();

let root;
let env;
let session;

const pad = (n) => String(n).padStart(2, '0');
const today = testNow();
const year = today.getFullYear();
const month = today.getMonth();
/** A local wall-clock text of this month's day `d` (days past the month's end run into the next). */
function local(d, h = 0, m = 0) {
  const at = new Date(year, month, d, h, m);
  return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}T${pad(at.getHours())}:${pad(at.getMinutes())}:00`;
}

function draft(summary, start, end, extra = {}) {
  return {
    calendarId: 'local:personal', summary, location: '', description: '', allDay: false, start, end,
    tzid: null, rrule: null, alarms: [], attendees: [], free: false, ...extra,
  };
}

async function invoke(cmd, args = {}) {
  const answer = await session.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.__zcShell.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
    [cmd, args]);
  assert.ok(answer.ok, `${cmd}: ${answer.error}`);
  return answer.value;
}

/** The summaries of the occurrences of this month and the next. */
async function summaries() {
  const list = await invoke('instances', {
    from: new Date(year, month, 1).toISOString(),
    to: new Date(year, month + 2, 1).toISOString(),
  });
  return list.map((inst) => inst.summary).sort();
}

/** Presses a key through the driver, as a person would. */
function press(key) {
  return session.command('POST', '/actions', {
    actions: [{ type: 'key', id: 'keys', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }],
  });
}

/** The text of the first element that `selector` finds, spaces made single. */
function textOf(selector) {
  return session.executeSync(
    'return document.querySelector(arguments[0])?.textContent.replace(/\\s+/g, " ").trim() ?? null', [selector]);
}

/** Marks the cell of this month's day `d` and answers a selector for its first item. */
async function itemOfDay(d) {
  await session.executeSync(
    `document.querySelectorAll('[data-e2e]').forEach((e) => e.removeAttribute('data-e2e'));
     document.querySelectorAll('.mv .cell:not(.other)')[arguments[0] - 1].setAttribute('data-e2e', 'day');
     return true;`,
    [d]);
  return '.mv [data-e2e=day] .it';
}

function axe(selectors) {
  return seriousViolations(session, selectors);
}

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  await mkdir(artifacts, { recursive: true });
  root = await tempRoot('zc-e2e-views-');
  ({ driver: env, session } = await startProgram({ binary: program, root }));
  await session.waitFor('return !!document.querySelector(".view")', { timeout: 30000 });

  for (let n = 0; n < 5; n++) await invoke('event_create', { draft: draft(`Reunión ${n + 1}`, local(9, 9 + n), local(9, 10 + n)) });
  await invoke('event_create', { draft: draft('Viaje', local(19), local(21), { allDay: true }) });
  await invoke('event_create', { draft: draft('Guardia', local(12, 22), local(13, 2), { location: 'Hospital' }) });
  await invoke('event_create', {
    draft: draft('Clase semanal', local(2, 18), local(2, 19), { rrule: 'FREQ=WEEKLY;COUNT=4' }),
  });
  await invoke('event_create', { draft: draft('Cena', local(today.getDate() + 1, 21), local(today.getDate() + 1, 23)) });
});

after(async () => {
  if (session) await session.close();
  if (env) await env.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

test('the month view lists the events with "+n more", and the card opens beside an item', async () => {
  await press('m');
  await session.waitFor('return document.querySelectorAll(".mv .it").length >= 8', { timeout: 8000 });
  const cell = await session.executeSync(
    `const cells = [...document.querySelectorAll('.mv .cell:not(.other)')];
     const ninth = cells[8];
     return { items: [...ninth.querySelectorAll('.it')].map((i) => i.textContent.replace(/\\s+/g, ' ').trim()),
              more: ninth.querySelector('.more')?.textContent.trim(), height: ninth.getBoundingClientRect().height,
              trip: cells.slice(18, 21).map((c) => c.querySelector('.it.ad')?.textContent.trim()) };`);
  assert.ok(cell.height > 60, `cell height ${cell.height}`);
  assert.equal(cell.trip.join(','), 'Viaje,Viaje,Viaje');
  assert.ok(cell.more, 'the ninth lists more than fit');
  // Five meetings and the weekly class.
  assert.equal(Number(/\d+/.exec(cell.more)[0]) + cell.items.length, 6);
  await session.screenshot(path.join(artifacts, 'e2e-views-month.png'));
  assert.deepEqual(await axe(['.mv']), []);

  const night = await session.find(await itemOfDay(13));
  // The night's second day lists it as continuing to its end, not at its start again.
  assert.match(await textOf('.mv [data-e2e=day] .it'), /^– (02:00|0?2:00 AM) Guardia$/);
  await night.click();
  await session.waitFor('return !!document.querySelector(".pnl")');
  const card = await session.executeSync(
    `const pnl = document.querySelector('.pnl'), a = document.querySelector('.mv [data-e2e=day] .it');
     const p = pnl.getBoundingClientRect(), r = a.getBoundingClientRect();
     return { title: pnl.querySelector('h2').textContent, meta: pnl.querySelector('.meta').textContent,
              beside: Math.abs(p.left - (r.right + 10)) < 1 || Math.abs(p.right - (r.left - 10)) < 1,
              focused: pnl.contains(document.activeElement) || document.activeElement === pnl };`);
  assert.equal(card.title, 'Guardia');
  assert.match(card.meta, /(22:00 – 02:00|10:00 PM – 02:00 AM)$/);
  assert.ok(card.beside, 'the card stands beside the item');
  assert.ok(card.focused, 'the card has the focus');
  // The card grows in; its colours are checked once it stands still.
  await session.settled('.pnl');
  await session.screenshot(path.join(artifacts, 'e2e-views-popover.png'));
  assert.deepEqual(await axe(['.pnl']), []);
});

test('Delete removes the event at once and Undo brings it back', async () => {
  await press('\uE017');
  await session.waitFor('return !document.querySelector(".pnl")');
  assert.ok(!(await summaries()).includes('Guardia'));
  await session.waitFor(`return document.querySelector('.toast .act')?.textContent.trim() === 'Undo'`);
  assert.equal(await textOf('.toast .text'), 'Event deleted');
  await session.clickSettled('.toast .act');
  await session.waitFor('return [...document.querySelectorAll(".mv .it")].some((i) => i.textContent.includes("Guardia"))', { timeout: 8000 });
  assert.ok((await summaries()).includes('Guardia'));

  // The undone deletion left nothing in the trash.
  assert.deepEqual(await invoke('trash_list'), []);
  await (await session.find('.tbar button[aria-label="Settings"]')).click();
  await session.waitFor('return !!document.querySelector(".trash")', { timeout: 8000 });
  assert.equal(await textOf('.trash .empty'), 'The trash is empty.');
  await press('m');
  await session.waitFor('return !!document.querySelector(".mv")', { timeout: 8000 });
});

test('deleting one occurrence of a series asks the scope and keeps the others', async () => {
  const weekly = await session.find(await itemOfDay(16));
  assert.match(await textOf('.mv [data-e2e=day] .it'), /Clase semanal/);
  await weekly.click();
  await session.clickSettled('.pnl button[aria-label="Delete"]');
  await session.waitFor('return !!document.querySelector(".dlg [role=radiogroup]")');
  const dialog = await session.executeSync(
    `return { labels: [...document.querySelectorAll('.dlg label')].map((l) => l.textContent.trim()),
              focused: document.activeElement?.value };`);
  assert.deepEqual(dialog.labels, ['This event', 'This and following events', 'All events']);
  assert.equal(dialog.focused, 'this');
  await session.settled('.dlg');
  await session.screenshot(path.join(artifacts, 'e2e-views-scope.png'));
  assert.deepEqual(await axe(['.dlg']), []);

  await press('\uE00C');
  await session.waitFor('return !document.querySelector(".dlg") && !!document.querySelector(".pnl")');
  assert.equal((await summaries()).filter((s) => s === 'Clase semanal').length, 4);

  await session.clickSettled('.pnl button[aria-label="Delete"]');
  await session.clickSettled('.dlg .danger');
  await session.waitFor('return !document.querySelector(".pnl")');
  assert.equal((await summaries()).filter((s) => s === 'Clase semanal').length, 3);
});

test('the agenda lists the coming days', async () => {
  await press('a');
  await session.waitFor('return !!document.querySelector(".ag .day")', { timeout: 8000 });
  const titles = await session.executeSync(
    `return [...document.querySelectorAll('.ag .it .title')].map((t) => t.textContent);`);
  assert.ok(titles.includes('Cena'), JSON.stringify(titles));
  await session.screenshot(path.join(artifacts, 'e2e-views-agenda.png'));
  assert.deepEqual(await axe(['.ag']), []);
});
