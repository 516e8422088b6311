// The sibling applications in the real window: manifests in a link folder of the test's own make the
// note, mail and dock programs (zc-link-peer) known siblings, and name a talk program that is gone. The
// rail, the settings' apps card and the event card show the three that exist; the card's note and mail
// rows send their payloads to the running peers, which print them. An invitation that mail hands over,
// from a program identified by its manifest and from one that is not, waits in the invitations view and
// is written only when the person accepts it, and the answer goes back through mail. A proposal says
// whether its sender is the sibling it claims to be. Screenshots are saved as artifacts.

import assert from 'node:assert/strict';
import { copyFile, mkdir, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { callCalendar, linkFolders, servePeer, withoutId, writeManifest } from './linkpeer.mjs';
import { startProgram, tempRoot } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const peer = process.env.ZC_LINK_PEER;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();
// 09:00 in Berlin on a Wednesday.
const FAKE_NOW = '2026-03-18T08:00:00Z';

let root;
let link;
let env;
let session;
let note;
let mail;
let stranger;

async function invoke(cmd, args = {}) {
  const answer = await session.invoke(cmd, args);
  assert.ok(answer.ok, `${cmd}: ${answer.error}`);
  return answer.value;
}

/** The texts of the elements `selector` finds, without the parts `skip` finds inside them. */
function textsOf(selector, skip = null) {
  return session.executeSync(
    `return [...document.querySelectorAll(arguments[0])].map((el) => {
       const copy = el.cloneNode(true);
       if (arguments[1]) copy.querySelectorAll(arguments[1]).forEach((part) => part.remove());
       return copy.textContent.replace(/\\s+/g, ' ').trim();
     });`, [selector, skip]);
}

/** Marks the first element of `selector` whose text includes `text`, once there is one, and answers a
 *  selector for it. */
async function mark(selector, text) {
  await session.waitFor(
    `document.querySelectorAll('[data-e2e=mark]').forEach((e) => e.removeAttribute('data-e2e'));
     const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.textContent.includes(${JSON.stringify(text)}));
     el?.setAttribute('data-e2e', 'mark');
     return !!el;`,
    { timeout: 8000 });
  return '[data-e2e=mark]';
}

/** Presses a key through the driver, as a person would. */
function press(key) {
  return session.command('POST', '/actions', {
    actions: [{ type: 'key', id: 'keys', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }],
  });
}

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  assert.ok(peer, 'ZC_LINK_PEER names the peer program');
  await mkdir(artifacts, { recursive: true });
  root = await tempRoot('zc-e2e-siblings-');
  link = await linkFolders(root);
  // The note and dock manifests start their program with arguments, which no caller is matched
  // against; mail's names the peer alone, so a request the peer sends is identified as mail's. A copy
  // of the peer under another name is a program no manifest names.
  await writeManifest(link, 'note', peer, ['note.create', 'app.open'], ['serve', 'note']);
  await writeManifest(link, 'mail', peer, ['mail.unread', 'mail.compose', 'app.open']);
  await writeManifest(link, 'dock', peer, [], ['serve', 'dock']);
  await writeManifest(link, 'talk', path.join(root, 'borrado', 'zelto-talk'), ['talk.share', 'app.open']);
  stranger = path.join(root, 'forastero');
  await copyFile(peer, stranger);
  note = await servePeer(peer, link.env, 'note');
  mail = await servePeer(peer, link.env, 'mail');
  ({ driver: env, session } = await startProgram({
    binary: program,
    root,
    env: { ZELTOCAL_NO_SYNC: '1', ZELTOCAL_FAKE_NOW: FAKE_NOW, TZ: 'Europe/Berlin', ...link.env },
  }));
  await session.waitFor('return !!document.querySelector(".scroll > [role=grid]")', { timeout: 30000 });
  await invoke('settings_set', { patch: { timeFormat: '24' } });
});

after(async () => {
  if (session) await session.close();
  if (env) await env.stop();
  for (const served of [note, mail]) if (served) await served.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

test('the rail and the apps card show the siblings whose programs exist, in the maker\'s order', async () => {
  await session.waitFor('return document.querySelectorAll(".rail .rb").length === 4');
  assert.deepEqual(await session.executeSync(
    'return [...document.querySelectorAll(".rail .rb")].map((b) => b.getAttribute("aria-label"))'),
  ['Zelto Mail', 'Zelto Calendar', 'Zelto Note', 'Zelto Dock']);

  // A press on a sibling in the rail asks the running program to come forward.
  await session.clickSettled('.rail .rb[aria-label="Zelto Note"]');
  assert.equal(withoutId(await note.nextLine()), '{"v":1,"id":"ID","from":"calendar","action":"app.open","payload":{}}');

  await session.clickSettled('.tbar button[aria-label="Settings"]');
  await session.waitFor('return document.querySelector(".view")?.dataset.view === "settings"');
  const card = await mark('.sv section, .sv .sec, .sv > .col > *', 'Zelto apps');
  await session.executeSync(`document.querySelector('${card}').scrollIntoView({ block: 'center' }); return true;`);
  assert.deepEqual(await textsOf(`${card} .hint.note`),
    ['Installed Zelto apps on this computer: Zelto Mail, Zelto Note, Zelto Dock.']);
  await session.parkPointer();
  await session.screenshot(path.join(artifacts, 'e2e-link-siblings-settings.png'));
});

test('the event card sends a meeting note and a mail to the running siblings', async () => {
  await press('w');
  await session.waitFor('return document.querySelector(".view")?.dataset.view === "week"');
  await invoke('event_create', { draft: {
    calendarId: 'local:personal', summary: 'Revisión & "plan"', location: '', description: '', allDay: false,
    start: '2026-03-18T10:00:00', end: '2026-03-18T11:00:00', tzid: null, rrule: null, alarms: [], free: false,
    attendees: [
      { email: 'ana@example.org', name: 'Ana Pérez', partstat: 'needs-action', role: 'REQ-PARTICIPANT', rsvp: true },
      { email: 'luis@example.org', name: '', partstat: 'needs-action', role: 'REQ-PARTICIPANT', rsvp: true },
    ],
  } });
  const [made] = await invoke('instances', { from: '2026-03-18T00:00:00Z', to: '2026-03-19T00:00:00Z' });
  const eventLink = `zeltocal://event/${encodeURIComponent(made.uid)}`;

  await session.clickSettled(await mark('.tg .col .ev', 'Revisión'));
  await session.settled('.pnl');
  // The rows of the siblings that exist and serve the action; talk's program is gone.
  await session.waitFor('return document.querySelectorAll(".pnl .links .ln").length === 3');
  assert.deepEqual(await textsOf('.pnl .links .ln', '.badge'),
    ['Meeting notes in Zelto Note', 'Email the guests with Zelto Mail', 'Export as .ics']);
  await session.parkPointer();
  await session.screenshot(path.join(artifacts, 'e2e-link-siblings-card.png'));

  // A row's text begins with the letter of its badge.
  await session.pressButton('.pnl .links', 'NMeeting notes in Zelto Note');
  const body = '**Wednesday, March 18 · 10:00**\n\nAttendees:\n- Ana Pérez\n- luis@example.org\n\n## Notes\n\n';
  assert.equal(withoutId(await note.nextLine()),
    `{"v":1,"id":"ID","from":"calendar","action":"note.create","payload":{"body_md":${JSON.stringify(body)},` +
    `"source":{"kind":"event","label":"Event · Mar 18","link":${JSON.stringify(eventLink)}},` +
    `"title":"Revisión & \\"plan\\""}}`);

  await session.pressButton('.pnl .links', 'MEmail the guests with Zelto Mail');
  assert.equal(withoutId(await mail.nextLine()),
    `{"v":1,"id":"ID","from":"calendar","action":"mail.compose","payload":{` +
    `"source":{"kind":"event","link":${JSON.stringify(eventLink)}},"subject":"Revisión & \\"plan\\"",` +
    '"to":[{"email":"ana@example.org","name":"Ana Pérez"},{"email":"luis@example.org","name":""}]}}');
  // Neither press left an error on the screen.
  assert.equal(await session.executeSync('return document.querySelectorAll(".toast").length'), 0);
});

test('an invitation handed over by mail waits in its view, is written when accepted and answered through mail', async () => {
  await press('\uE00C');
  await session.waitFor('return !document.querySelector(".pnl")');
  // The program's own clock is the real one: the invitations are for the day after tomorrow, in Berlin.
  const coming = new Date(Date.now() + 2 * 86_400_000);
  const day = new Intl.DateTimeFormat('en-CA', { timeZone: 'Europe/Berlin' }).format(coming).replace(/-/g, '');
  const invite = (uid, summary, hour) => [
    'BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//e2e//e2e//EN', 'METHOD:REQUEST', 'BEGIN:VEVENT', `UID:${uid}`,
    'DTSTAMP:20260301T000000Z', `DTSTART;TZID=Europe/Berlin:${day}T${hour}0000`,
    `DTEND;TZID=Europe/Berlin:${day}T${hour}3000`, `SUMMARY:${summary}`,
    'ORGANIZER;CN=Marta Ruiz:mailto:marta@example.org', 'ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:yo@example.org',
    'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n');
  const written = async () => (await invoke('instances', {
    from: new Date(Date.now() - 86_400_000).toISOString(), to: new Date(Date.now() + 5 * 86_400_000).toISOString(),
  })).map((inst) => inst.summary).filter((summary) => summary !== 'Revisión & "plan"');
  const source = { kind: 'email', link: 'zeltomail://m/7', label: 'Correo de Marta' };
  // The peer is mail's program by its manifest; the copy is nobody's. Both are answered alike.
  for (const [caller, uid, summary, hour, id] of [
    [peer, 'cierre@e2e', 'Cierre de trimestre', '12', 'importa-0001'],
    [stranger, 'visita@e2e', 'Visita de obra', '16', 'importa-0002'],
  ]) {
    const reply = await callCalendar(caller, link.env, 'mail', 'calendar.import_ics', { ics: invite(uid, summary, hour), source }, id);
    assert.deepEqual(reply, { v: 1, re: id, ok: true, result: { shown: true } });
  }
  await session.waitFor('return document.querySelector(".view")?.dataset.view === "invites"');
  await session.waitFor('return document.querySelectorAll(".inv .card").length === 2', { timeout: 8000 });
  await session.settled('.inv');
  const cards = await session.executeSync(
    `return [...document.querySelectorAll('.inv .card')].map((card) => ({
       title: card.querySelector('.title').textContent, meta: card.querySelector('.meta').textContent,
       source: card.querySelector('.src').textContent.trim() }));`);
  assert.deepEqual(cards, [
    { title: 'Cierre de trimestre', meta: '12:00 – 12:30', source: 'Arrived through Zelto Mail' },
    { title: 'Visita de obra', meta: '16:00 – 16:30', source: 'Arrived through Zelto Mail' },
  ]);
  await session.parkPointer();
  await session.screenshot(path.join(artifacts, 'e2e-link-siblings-invites.png'));
  // The page took both requests; nothing is in the calendar until the person answers.
  assert.deepEqual(await invoke('link_pending'), []);
  assert.deepEqual(await written(), []);

  await session.pressButton(await mark('.inv .card', 'Visita de obra'), 'Accept');
  await session.waitFor('return document.querySelectorAll(".inv .card").length === 1', { timeout: 8000 });
  assert.deepEqual(await written(), ['Visita de obra']);

  // The answer goes to the organiser through the mail program, with the reply attached.
  await session.pressButton('.toast', 'Send with Zelto Mail');
  const line = await mail.nextLine();
  const { id } = JSON.parse(line);
  const staged = path.join(link.shared, 'link', id, 'respuesta.ics');
  const reply = await readFile(staged);
  assert.equal(line,
    `{"v":1,"id":"${id}","from":"calendar","action":"mail.compose","payload":{"attachments":[{"mime":` +
    `"text/calendar; method=REPLY","name":"respuesta.ics","path":${JSON.stringify(staged)},"size":${reply.length}}],` +
    '"body_text":"","source":{"kind":"event"},"subject":"Accepted: Visita de obra","to":[{"email":"marta@example.org"}]}}');
  const text = reply.toString('utf8');
  assert.match(text, /^BEGIN:VCALENDAR\r\n/);
  for (const property of ['METHOD:REPLY', 'UID:visita@e2e', 'PARTSTAT=ACCEPTED']) assert.ok(text.includes(property), property);
});

test('a proposal says whether its sender is the sibling it names, and is written only when saved', async () => {
  await press('w');
  await session.waitFor('return document.querySelector(".view")?.dataset.view === "week"');
  const proposal = { title: 'Café con Marta', start: '2026-03-20T15:00:00Z', end: '2026-03-20T16:00:00Z', all_day: false };
  const day = { from: '2026-03-19T23:00:00Z', to: '2026-03-20T23:00:00Z' };
  for (const [caller, id, banner, warns] of [
    [peer, 'propone-0001', 'Proposed by Zelto Mail. Nothing is saved until you press Save.', false],
    [stranger, 'propone-0002', 'A program that isn’t a Zelto app wants to add this event. Check it before saving.', true],
  ]) {
    const reply = await callCalendar(caller, link.env, 'mail', 'calendar.create', proposal, id);
    assert.deepEqual(reply, { v: 1, re: id, ok: true, result: { shown: true } });
    await session.waitFor(
      'return document.querySelector(".editor input[aria-label=\\"Add a title\\"]")?.value === "Café con Marta"',
      { timeout: 8000 });
    await session.settled('.editor');
    const shown = await session.executeSync(
      `const banner = document.querySelector('.editor .banner');
       return { text: banner.textContent.replace(/\\s+/g, ' ').trim(), warns: banner.classList.contains('warn') };`);
    assert.deepEqual(shown, { text: banner, warns }, id);
    await session.screenshot(path.join(artifacts, `e2e-link-siblings-${id}.png`));
    assert.deepEqual(await invoke('instances', day), []);
    await session.pressButton('.editor .foot', 'Cancel');
    await session.waitFor('return !document.querySelector(".editor")', { timeout: 8000 });
  }
  assert.deepEqual(await invoke('instances', day), []);
  assert.deepEqual(await invoke('link_pending'), []);
});
