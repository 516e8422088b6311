// Invitations, import and search in the real window: the program is started with an invitation file
// and a plain calendar file, as a person opening them would; the events are added through the import
// preview, the invitation is answered on its card, and the search popup finds an event and opens it.
// axe-core checks each piece; screenshots are saved as artifacts.

import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { seriousViolations } from './axe.mjs';
import { startDriver, tempRoot, testNow } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();

let root;
let env;
let session;

const tomorrow = testNow();
tomorrow.setDate(tomorrow.getDate() + 1);
/** Tomorrow's local wall-clock time as an iCalendar UTC instant. */
function utc(h, m = 0) {
  const at = new Date(tomorrow.getFullYear(), tomorrow.getMonth(), tomorrow.getDate(), h, m);
  return at.toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');
}

function vevent(uid, summary, start, end, extra = []) {
  return ['BEGIN:VEVENT', `UID:${uid}`, 'DTSTAMP:20260101T000000Z', `DTSTART:${start}`, `DTEND:${end}`,
    `SUMMARY:${summary}`, ...extra, 'END:VEVENT'];
}

function calendar(method, events) {
  return ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//e2e//e2e//EN', ...(method ? [`METHOD:${method}`] : []),
    ...events.flat(), 'END:VCALENDAR', ''].join('\r\n');
}

const INVITE = 'Revisión <trimestral> & cierre';
const CLASH = 'Dentista <Dr. "Ruiz"> & Co';

/** Presses keys through the driver, as a person would. */
function press(...keys) {
  return session.command('POST', '/actions', {
    actions: [{ type: 'key', id: 'keys', actions: keys.flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]) }],
  });
}

/** Holds `modifier` while pressing `key`. */
function chord(modifier, key) {
  return session.command('POST', '/actions', {
    actions: [{ type: 'key', id: 'keys', actions: [{ type: 'keyDown', value: modifier }, { type: 'keyDown', value: key },
      { type: 'keyUp', value: key }, { type: 'keyUp', value: modifier }] }],
  });
}

function textOf(selector) {
  return session.executeSync(
    'return document.querySelector(arguments[0])?.textContent.replace(/\\s+/g, " ").trim() ?? null', [selector]);
}

async function invoke(cmd, args = {}) {
  const answer = await session.invoke(cmd, args);
  assert.ok(answer.ok, `${cmd}: ${answer.error}`);
  return answer.value;
}

function axe(selectors) {
  return seriousViolations(session, selectors);
}

/** What has the focus, and whether it shows it. */
function focusState() {
  return session.executeSync(
    `const el = document.activeElement, style = getComputedStyle(el);
     return { cls: el.className, text: el.textContent.trim(), outline: style.outlineStyle, width: style.outlineWidth };`);
}

function stillAnimating(selector) {
  return session.waitFor(`return document.querySelector(${JSON.stringify(selector)})?.getAnimations({ subtree: true }).length === 0`);
}

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  await mkdir(artifacts, { recursive: true });
  root = await tempRoot('zc-e2e-invitations-');
  const invitePath = path.join(root, 'invitacion.ics');
  const eventsPath = path.join(root, 'agenda.ics');
  await writeFile(invitePath, calendar('REQUEST', [vevent('revision@e2e', INVITE, utc(10), utc(11), [
    'ORGANIZER;CN=Marta Ruiz:mailto:marta@example.org',
    'ATTENDEE;CN=Marta Ruiz;PARTSTAT=ACCEPTED:mailto:marta@example.org',
    'ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:yo@example.org',
    'LOCATION:Sala 3',
  ])]));
  await writeFile(eventsPath, calendar(null, [
    vevent('dentista@e2e', CLASH, utc(10, 30), utc(11, 30)),
    vevent('cena@e2e', 'Cena de equipo', utc(21), utc(23), ['LOCATION:Casa Lola']),
  ]));
  const runtimeDir = await mkdtemp(path.join(root, 'run-'));
  env = await startDriver({
    env: { ZELTOCAL_DATA_DIR: path.join(root, 'datos'), XDG_RUNTIME_DIR: runtimeDir, ZELTOCAL_KEYRING: 'off' },
  });
  session = await env.newSession({ binary: program, args: [invitePath, eventsPath] });
  await session.waitFor('return !!document.querySelector(".view")', { timeout: 30000 });
});

after(async () => {
  if (session) await session.close();
  if (env) await env.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

test('the opened calendar file is previewed and its events added', async () => {
  await session.waitFor('return !!document.querySelector(".imp")', { timeout: 8000 });
  const preview = await session.executeSync(
    `const dlg = document.querySelector('.imp');
     return { name: dlg.getAttribute('aria-label'), heading: dlg.querySelector('h2').textContent,
              rows: [...dlg.querySelectorAll('.row .title')].map((t) => t.textContent),
              ticked: [...dlg.querySelectorAll('input[type=checkbox]')].map((b) => b.checked),
              add: [...dlg.querySelectorAll('.acts button')].at(-1).textContent.trim(),
              focused: dlg.contains(document.activeElement) };`);
  assert.deepEqual(preview, {
    name: 'Import events', heading: 'Add 2 events', rows: [CLASH, 'Cena de equipo'], ticked: [true, true],
    add: 'Add 2 events', focused: true,
  });
  await stillAnimating('.imp-scrim');
  await session.screenshot(path.join(artifacts, 'e2e-invitations-preview.png'));
  assert.deepEqual(await axe(['.imp']), []);

  // A press on a row's text let go on the backdrop (a selection dragged out) keeps the preview open.
  const from = await session.executeSync(
    `const r = document.querySelector('.imp .row .title').getBoundingClientRect();
     return { x: Math.round(r.left + 10), y: Math.round(r.top + r.height / 2) };`);
  await session.dragMouse(from, { x: 8, y: 8 });
  await session.afterPaint();
  assert.equal(await session.executeSync('return !!document.querySelector(".imp")'), true, 'the preview stayed open');

  await (await session.find('.imp .acts button:last-child')).click();
  await session.waitFor('return !document.querySelector(".imp")');
  await session.waitFor(`return document.querySelector('.toast .text')?.textContent === '2 events added'`);
});

test('the invitation waits in its tab with the event it overlaps', async () => {
  await session.waitFor('return document.querySelector(".view")?.dataset.view === "invites"');
  await session.waitFor('return !!document.querySelector(".inv .card .clash")', { timeout: 8000 });
  const card = await session.executeSync(
    `const card = document.querySelector('.inv .card');
     return { tabs: [...document.querySelectorAll('.inv [role=tab]')].map((t) => t.textContent.replace(/\\s+/g, ' ').trim()),
              title: card.querySelector('.title').textContent,
              meta: [...card.querySelectorAll('.meta')].map((m) => m.textContent),
              source: card.querySelector('.src').textContent.trim(),
              bold: card.querySelector('.clash strong').textContent,
              markup: card.querySelector('.clash strong').children.length,
              blocks: card.querySelectorAll('.tl .other').length };`);
  assert.deepEqual(card.tabs, ['To answer 1', 'Answered', 'Cancelled']);
  assert.equal(card.title, INVITE);
  assert.match(card.meta[0], /^(10:00 – 11:00|10:00 AM – 11:00 AM) · Sala 3$/);
  assert.equal(card.meta[1], 'Organised by Marta Ruiz · 2 guests');
  assert.equal(card.source, '.ics file you opened');
  assert.equal(card.bold, CLASH);
  assert.equal(card.markup, 0);
  assert.equal(card.blocks, 1);
  assert.equal(await textOf('.island h1'), 'Invitations');

  // Keyboard: past the tabs and the import button, Tab reaches the card's answers, showing its focus.
  await (await session.find('.inv [role=tab]')).click();
  await press('\uE004', '\uE004', '\uE004', '\uE004');
  const focus = await focusState();
  assert.match(focus.cls, /\bans\b/);
  assert.equal(focus.text, 'Accept');
  assert.equal(focus.outline, 'solid');
  await stillAnimating('.inv');
  await session.screenshot(path.join(artifacts, 'e2e-invitations-view.png'));
  assert.deepEqual(await axe(['.inv']), []);
});

test('accepting the invitation adds it to the calendar', async () => {
  await press('\uE007');
  await session.waitFor(
    `return document.querySelector('.toast .text')?.textContent ===
       'Added to your calendar. To let marta@example.org know, reply from your email.'`);
  await session.waitFor('return !document.querySelector(".inv .card")', { timeout: 8000 });
  assert.equal(await textOf('.inv [role=tab]:nth-child(2)'), 'Answered 1');
  await (await session.find('.inv [role=tab]:nth-child(2)')).click();
  await session.waitFor('return !!document.querySelector(".inv .card")');
  assert.equal(await textOf('.inv .card .title'), INVITE);

  const from = new Date(tomorrow.getFullYear(), tomorrow.getMonth(), tomorrow.getDate());
  const to = new Date(from.getTime() + 86_400_000);
  const list = await invoke('instances', { from: from.toISOString(), to: to.toISOString() });
  assert.deepEqual(list.map((inst) => inst.summary).sort(), ['Cena de equipo', CLASH, INVITE].sort());

  await press('a');
  await session.waitFor(
    `return [...document.querySelectorAll('.ag .it .title')].some((t) => t.textContent === ${JSON.stringify(INVITE)})`,
    { timeout: 8000 });
});

test('the search popup finds an event, goes to it and opens it', async () => {
  // The full week always holds the result's day, whatever weekday tomorrow is.
  await invoke('settings_set', { patch: { workWeek: false } });
  await press('d');
  await session.waitFor('return document.querySelector(".view")?.dataset.view === "day"');
  await chord('\uE009', 'k');
  await session.waitFor('return document.activeElement?.matches(".search input")');
  assert.equal(await textOf('.popup .sp'), 'Type at least two letters');
  await press(...'dentista');
  await session.waitFor('return document.querySelectorAll(".sp .row").length === 1', { timeout: 5000 });
  assert.equal(await textOf('.sp .row .title'), CLASH);
  assert.match(await textOf('.sp .row .sub'), /^\w{3}, \w{3} \d{1,2}, \d{4} · (10:30|10:30 AM)$/);

  await press('\uE004');
  const focus = await focusState();
  assert.match(focus.cls, /\brow\b/);
  assert.equal(focus.outline, 'solid');
  await stillAnimating('.popup');
  await session.screenshot(path.join(artifacts, 'e2e-invitations-search.png'));
  assert.deepEqual(await axe(['.popup']), []);
  await press('\uE00C');
  await session.waitFor('return document.activeElement?.matches(".search input") && !!document.querySelector(".sp .row")');

  // A pointer press picks the row: the field empties and lets go, and the week of the event shows it.
  await (await session.find('.sp .row')).click();
  await session.waitFor('return !document.querySelector(".popup")');
  assert.equal(await session.executeSync('return document.querySelector(".search input").value'), '');
  await session.waitFor('return document.querySelector(".view")?.dataset.view === "week"');
  await session.waitFor(
    `return [...document.querySelectorAll('.tg .col')].some((c) => c.textContent.includes(${JSON.stringify(CLASH)}))`,
    { timeout: 8000 });
  // And the event opens in the editor.
  await session.waitFor(
    `return document.querySelector('[role=dialog][aria-label="Edit event"] input[aria-label="Add a title"]')?.value
       === ${JSON.stringify(CLASH)}`, { timeout: 8000 });
  await session.screenshot(path.join(artifacts, 'e2e-invitations-picked.png'));
  await press('\uE00C');
  await session.waitFor('return !document.querySelector(\'[role=dialog][aria-label="Edit event"]\')');
});
