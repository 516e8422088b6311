// "zeltocal:" links in the real window. A sibling (zc-link-peer) asks for a day the moment the link
// server listens, before the page has run: the link waits and is shown once the page is ready. Once it
// is, the day links a sibling sends and the one a second start of the program hands over are followed
// at once, a calendar file a second start names relative to its own folder is offered for import, a
// bad date is logged and changes nothing, and the link of an item of the agenda the calendar
// gives its siblings opens that event. Screenshots are saved as artifacts.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdir, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { callCalendar, callWhenListening, linkFolders, logHolds, pageScriptsFrom } from './linkpeer.mjs';
import { startProgram, tempRoot } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const peer = process.env.ZC_LINK_PEER;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();
const FAKE_NOW = '2026-03-18T08:00:00Z';

let root;
let link;
let programEnv;
let env;
let session;
let early;

async function invoke(cmd, args = {}) {
  const answer = await session.invoke(cmd, args);
  assert.ok(answer.ok, `${cmd}: ${answer.error}`);
  return answer.value;
}

/** Asks the calendar, as the note app, to open the link `text`. */
async function openLink(text) {
  const reply = await callCalendar(peer, link.env, 'note', 'app.open', { link: text });
  assert.deepEqual(reply.result, { shown: true });
}

/** The week view's days as shown ("Mon 17" …). */
function daysShown() {
  return session.executeSync(
    `return [...document.querySelectorAll('.tg .heads .dh')].map((d) => d.textContent.replace(/\\s+/g, ' ').trim());`);
}

/** Waits until the week view's first day is `first` ("Sun 16"), and answers the days it shows. */
async function weekShows(first) {
  const end = Date.now() + 10000;
  for (;;) {
    const days = await daysShown();
    if (days[0] === first) return days;
    if (Date.now() > end) throw new Error(`the week shows ${days.join(', ')}, not from ${first}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  assert.ok(peer, 'ZC_LINK_PEER names the peer program');
  await mkdir(artifacts, { recursive: true });
  root = await tempRoot('zc-e2e-link-open-');
  link = await linkFolders(root);
  programEnv = {
    ZELTOCAL_NO_SYNC: '1', ZELTOCAL_FAKE_NOW: FAKE_NOW, TZ: 'Europe/Berlin', ZELTOCAL_KEYRING: 'off',
    ZELTOCAL_DATA_DIR: path.join(root, 'datos'), ...link.env,
  };
  early = callWhenListening(peer, link, 'note', 'app.open', { link: 'zeltocal://day/2027-04-15#semana' }, 'abre-0001');
  ({ driver: env, session } = await startProgram({ binary: program, root, env: programEnv }));
  early = await early;
  await session.waitFor('return !!document.querySelector(".scroll > [role=grid]")', { timeout: 30000 });
  // The whole week, so that whatever weekday an event falls on it is in view.
  await invoke('settings_set', { patch: { workWeek: false, timeFormat: '24' } });
});

after(async () => {
  if (session) await session.close();
  if (env) await env.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

test('a day asked for before the page ran is shown once it is ready', async () => {
  assert.deepEqual(early.reply, { v: 1, re: 'abre-0001', ok: true, result: { shown: true } });
  const scripts = await pageScriptsFrom(session);
  assert.ok(early.at < scripts, `answered at ${early.at}, the page's scripts ran from ${scripts}`);
  assert.deepEqual(await weekShows('Sun 11'), ['Sun 11', 'Mon 12', 'Tue 13', 'Wed 14', 'Thu 15', 'Fri 16', 'Sat 17']);
  assert.equal(await session.executeSync('return document.querySelector(".island h1").textContent'), 'April 11 – 17');
});

test('day links sent while the page is up are followed at once; a bad date changes nothing', async () => {
  const cases = [
    // [link, first day shown afterwards, or null when the link is dropped]
    ['zeltocal://day/2027-05-20/', 'Sun 16'],
    ['zeltocal://day/2027-02-30', null],
    ['zeltocal://day/2027-5-3', null],
    ['zeltocal://day/', null],
    ['zeltocal://day/2027-01-06?desde=nota', 'Sun 3'],
  ];
  let shown = 'Sun 11';
  for (const [text, first] of cases) {
    await openLink(text);
    if (first) {
      await weekShows(first);
      shown = first;
    } else {
      await logHolds(path.join(root, 'datos'), `link: día no válido en ${text}\n`);
      assert.equal((await weekShows(shown))[0], shown, text);
    }
  }
  await session.parkPointer();
  await session.screenshot(path.join(artifacts, 'e2e-link-open-day.png'));
});

// Starts the program a second time and answers its exit status. It hands over and ends at once; one
// that went on running is killed after 30 s and fails its test rather than hanging it.
async function secondStart(args, cwd = undefined) {
  const second = spawn(program, args, {
    cwd,
    env: { ...process.env, ...programEnv, DISPLAY: env.display },
    stdio: 'ignore',
  });
  const late = setTimeout(() => second.kill('SIGKILL'), 30000);
  const [code] = await once(second, 'exit');
  clearTimeout(late);
  return code;
}

test('a second start of the program hands its day link to the running one', async () => {
  assert.equal(await secondStart(['zeltocal://day/2027-06-10?desde=dock']), 0);
  assert.deepEqual(await weekShows('Sun 6'), ['Sun 6', 'Mon 7', 'Tue 8', 'Wed 9', 'Thu 10', 'Fri 11', 'Sat 12']);
});

test('a second start from another folder offers the calendar file it names relative to that folder', async () => {
  const elsewhere = path.join(root, 'descargas');
  await mkdir(elsewhere, { recursive: true });
  await writeFile(path.join(elsewhere, 'invitacion.ics'), ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//e2e//e2e//EN',
    'BEGIN:VEVENT', 'UID:segundo@e2e', 'DTSTAMP:20260101T000000Z', 'DTSTART:20270610T090000Z',
    'DTEND:20270610T100000Z', 'SUMMARY:Cita del segundo arranque', 'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n'));
  assert.equal(await secondStart(['invitacion.ics'], elsewhere), 0);
  await session.waitFor(
    `return [...document.querySelectorAll('.imp .row')].some((r) => r.textContent.includes('Cita del segundo arranque'))`,
    { timeout: 10000 });
  await (await session.find('.imp .acts button:first-child')).click();
  await session.waitFor('return !document.querySelector(".imp")');
});

test('the link of an item of the agenda opens its event', async () => {
  // The agenda is read on the program's own clock, the real one: the event is tomorrow, in Berlin.
  const tomorrow = new Intl.DateTimeFormat('en-CA', { timeZone: 'Europe/Berlin' }).format(new Date(Date.now() + 86_400_000));
  await invoke('event_create', { draft: {
    calendarId: 'local:personal', summary: 'Taller de cerámica', location: 'Calle Mayor 3', description: '',
    allDay: false, start: `${tomorrow}T10:00:00`, end: `${tomorrow}T12:00:00`, tzid: null, rrule: null,
    alarms: [], attendees: [], free: false,
  } });
  const agenda = await callCalendar(peer, link.env, 'dock', 'calendar.agenda', {});
  assert.equal(agenda.ok, true, JSON.stringify(agenda));
  const item = agenda.result.items.find((entry) => entry.title === 'Taller de cerámica');
  assert.ok(item, JSON.stringify(agenda.result));
  const [made] = (await invoke('search', { q: 'Taller de cerámica' }));
  // The event's UID, every character but letters and digits percent-encoded.
  assert.match(item.link, /^zeltocal:\/\/event\/(?:[A-Za-z0-9]|%[0-9A-F]{2})+$/);
  assert.equal(decodeURIComponent(item.link.slice('zeltocal://event/'.length)), made.uid);

  await openLink(item.link);
  await session.waitFor(
    `return document.querySelector('[role=dialog][aria-label="Edit event"] input[aria-label="Add a title"]')?.value
       === 'Taller de cerámica'`, { timeout: 10000 });
  await session.settled('.editor');
  assert.equal(await session.executeSync(
    `return [...document.querySelectorAll('.tg .col .ev')].some((e) => e.textContent.includes('Taller de cerámica'))`), true);
  await session.parkPointer();
  await session.screenshot(path.join(artifacts, 'e2e-link-open-event.png'));
});
