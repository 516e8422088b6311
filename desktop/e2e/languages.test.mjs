// The interface in its longest and its non-Latin languages, in the real window: for German, Japanese and
// Russian the week view with long titles, the month view, the event editor (new, and a repeating event
// with guests), the invitations view, every screenful of the settings, the suggestion dialog and the
// connection dialog (its menu and the CalDAV form) are shown, photographed and
// searched for text that is cut, spills out of its box, reaches out of its button or lies under another
// element; once in the window's first size and once in the smallest the window allows. Screenshots are
// saved as artifacts: light for every view, dark for the Russian settings.

import assert from 'node:assert/strict';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { startProgram, tempRoot, testNow } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();
const tables = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../i18n');

// The days of this work week as local wall-clock texts (the program opens on it), and tomorrow as an
// iCalendar UTC instant: an invitation waits for an answer only while it is not long past.
const pad = (n) => String(n).padStart(2, '0');
const now = testNow();
const monday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - ((now.getDay() + 6) % 7));
function day(i, h = 0, m = 0) {
  const at = new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + i, h, m);
  return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}T${pad(at.getHours())}:${pad(at.getMinutes())}:00`;
}
function tomorrow(h) {
  const at = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1, h);
  return at.toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');
}
const ESCAPE = '\uE00C';

const SERIES = 'Abstimmung Vertrieb · 営業定例 · Планёрка отдела продаж';
const LONG = {
  de: 'Quartalsbesprechung mit dem gesamten Vertriebsteam und der Geschäftsführung',
  ja: '四半期事業計画レビュー会議（全部署合同・オンライン併用）',
  ru: 'Ежеквартальное совещание по планированию бюджета отдела продаж',
};
const INVITE = 'Jahresplanung 2027 / 年間計画 / Годовое планирование бюджета';

let root;
let env;
let session;

async function invoke(cmd, args = {}) {
  const reply = await session.invoke(cmd, args);
  assert.equal(reply.ok, true, `${cmd}: ${reply.error}`);
  return reply.value;
}

/** Adds an event to the local calendar through the command layer. */
function create(summary, start, end, extra = {}) {
  const draft = { calendarId: 'local:personal', summary, location: '', description: '', allDay: false, start, end,
    tzid: null, rrule: null, alarms: [], attendees: [], free: false, ...extra };
  return invoke('event_create', { draft });
}

function guest(email, name) {
  return { email, name, partstat: 'needs-action', role: 'REQ-PARTICIPANT', rsvp: true };
}

function press(...values) {
  return session.command('POST', '/actions', { actions: [{ type: 'key', id: 'kbd',
    actions: values.flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]) }] });
}

// Text that a person could not read whole, in the elements under `scope`: every element that holds
// text of its own and is drawn is examined.
// - "wide": its box (the nearest one that is not inline) is narrower than its content and does not
//   end the line with an ellipsis on purpose;
// - "out of its button": the text reaches past the edges of the button or tab that holds it;
// - "cut by …": its text reaches out of the nearest ancestor that clips sideways, or out of one that
//   clips downward without scrolling (a line ending in an ellipsis counts with its own box);
// - "under …": another element is drawn over the visible part of the text.
// Event boxes are left out: their titles end in an ellipsis and their second line is dropped in short
// boxes, by design.
const CLIPPED = `
  const out = [];
  const own = (el) => [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
  const name = (el) => el.tagName.toLowerCase() + (el.classList.length ? '.' + [...el.classList].join('.') : '');
  const outside = (a, b) => a.left < b.left - 1 || a.right > b.right + 1 || a.top < b.top - 1 || a.bottom > b.bottom + 1;
  for (const scope of document.querySelectorAll(arguments[0])) {
    for (const el of [scope, ...scope.querySelectorAll('*')]) {
      if (!own(el) || el.closest('.ev, option, select, textarea, script, style')) continue;
      const folded = el.closest('details:not([open])');
      if (folded && !el.closest('summary')) continue;
      if (el.getClientRects().length === 0 || getComputedStyle(el).visibility === 'hidden') continue;
      let box = el;
      while (getComputedStyle(box).display === 'inline') box = box.parentElement;
      const style = getComputedStyle(box);
      const rect = box.getBoundingClientRect();
      if (rect.width <= 1 || rect.height <= 1) continue;
      const ellipsis = style.textOverflow === 'ellipsis' && style.overflowX !== 'visible';
      const range = document.createRange();
      range.selectNodeContents(el);
      const text = ellipsis ? rect : range.getBoundingClientRect();
      const why = [];
      if (!ellipsis && box.scrollWidth > box.clientWidth + 1) why.push('wide');
      const button = el.closest('button, [role=tab]');
      if (button && outside(text, button.getBoundingClientRect())) why.push('out of its button');
      // The part of the text that the clipping ancestors leave in view.
      let seen = { left: text.left, right: text.right, top: text.top, bottom: text.bottom };
      let first = true;
      for (let up = box.parentElement; up; up = up.parentElement) {
        const s = getComputedStyle(up);
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
        const r = up.getBoundingClientRect();
        if (first) {
          const down = s.overflowY === 'hidden' || s.overflowY === 'clip';
          if (text.left < r.left - 1 || text.right > r.right + 1 || (down && (text.top < r.top - 1 || text.bottom > r.bottom + 1)))
            why.push('cut by ' + name(up));
          first = false;
        }
        seen = { left: Math.max(seen.left, r.left), right: Math.min(seen.right, r.right),
                 top: Math.max(seen.top, r.top), bottom: Math.min(seen.bottom, r.bottom) };
      }
      if (seen.right - seen.left > 4 && seen.bottom - seen.top > 4) {
        const y = (seen.top + seen.bottom) / 2;
        for (const x of [seen.left + 2, seen.right - 2]) {
          const hit = document.elementFromPoint(x, y);
          if (hit && !el.contains(hit) && !hit.contains(el)) {
            why.push('under ' + name(hit));
            break;
          }
        }
      }
      if (why.length) out.push(name(el) + ' "' + el.textContent.trim().slice(0, 60) + '": ' + why.join(', '));
    }
  }
  return out;`;

// Elements under `scope` that end their text with an ellipsis because it does not fit, for the log;
// the titles and places of events are left out.
const ELLIPSISED = `
  return [...document.querySelectorAll(arguments[0] + ' *')]
    .filter((el) => !el.closest('.ev, .tg .bar, .mv .it'))
    .filter((el) => getComputedStyle(el).textOverflow === 'ellipsis' && el.scrollWidth > el.clientWidth + 1)
    .map((el) => el.className + ' "' + el.textContent.trim().slice(0, 60) + '"');`;

async function still() {
  await session.waitFor('return document.getAnimations().every((a) => a.playState !== "running")', { timeout: 10000 });
}

async function look(lang, view, scope, problems) {
  await still();
  await session.screenshot(path.join(artifacts, `e2e-languages-${lang}-${view}.png`));
  const found = await session.executeSync(CLIPPED, [scope]);
  if (found.length) problems[view] = found;
  const cut = await session.executeSync(ELLIPSISED, [scope]);
  if (cut.length) console.log(`${lang} ${view}: ellipsis on`, cut);
}

async function showView(view, key) {
  await press(key);
  await session.waitFor(`return document.querySelector('section.view')?.dataset.view === ${JSON.stringify(view)}`);
}

const editorOpen = () => session.settled('.editor', { timeout: 8000 });

async function closeEditor() {
  await press(ESCAPE);
  await session.waitFor('return !document.querySelector(".editor")', { timeout: 8000 });
}

// Opens the editor on the series through its card. The grid opens scrolled toward the current hour when
// today is in the shown week, so the box is brought into view before it is clicked.
async function openSeries(words) {
  await session.waitFor(
    `const box = [...document.querySelectorAll('.ev')].find((e) => e.textContent.includes(${JSON.stringify(SERIES)}));
     document.querySelectorAll('[data-e2e]').forEach((e) => e.removeAttribute('data-e2e'));
     box?.setAttribute('data-e2e', 'box');
     return !!box;`, { timeout: 8000 });
  await session.waitFor(
    `const box = document.querySelector('[data-e2e=box]');
     const pane = box.closest('.scroll');
     const b = box.getBoundingClientRect(), p = pane.getBoundingClientRect();
     if (b.top >= p.top && b.bottom <= p.bottom) return true;
     box.scrollIntoView({ block: 'center' });
     return false;`);
  await session.clickSettled('[data-e2e=box]');
  await session.settled('.pnl', { timeout: 8000 });
  const marked = await session.executeSync(
    `const b = [...document.querySelectorAll('.pnl button')].find((x) => x.textContent.trim() === arguments[0]);
     b?.setAttribute('data-e2e', 'edit');
     return !!b;`, [words.edit]);
  assert.ok(marked, `the card offers "${words.edit}"`);
  await (await session.find('[data-e2e=edit]')).click();
  await editorOpen();
}

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  await mkdir(artifacts, { recursive: true });
  root = await tempRoot('zc-e2e-languages-');
  const invitation = path.join(root, 'einladung.ics');
  await writeFile(invitation, ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//e2e//e2e//EN', 'METHOD:REQUEST',
    'BEGIN:VEVENT', 'UID:plan@e2e', 'DTSTAMP:20260101T000000Z', `DTSTART:${tomorrow(10)}`, `DTEND:${tomorrow(11)}`,
    `SUMMARY:${INVITE}`, 'LOCATION:Besprechungsraum Zugspitze, Hauptgebäude, 4. Obergeschoss',
    'ORGANIZER;CN=Maximiliane Schwarzenberger-Hohenlohe:mailto:maximiliane.schwarzenberger@example.org',
    'ATTENDEE;CN=Maximiliane Schwarzenberger-Hohenlohe;PARTSTAT=ACCEPTED:mailto:maximiliane.schwarzenberger@example.org',
    'ATTENDEE;CN=Константин Константинопольский;PARTSTAT=ACCEPTED:mailto:konstantin@example.org',
    'ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:ich@example.org',
    'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n'));
  ({ driver: env, session } = await startProgram({
    binary: program,
    root,
    env: { ZELTOCAL_NO_SYNC: '1' },
    args: [invitation],
  }));
  await session.waitFor('return !!document.querySelector("section.view")', { timeout: 30000 });

  await create(LONG.de, day(0, 9), day(0, 10, 30),
    { location: 'Konferenzraum Großer Saal, 3. Obergeschoss, Westflügel' });
  await create(LONG.ja, day(1, 10), day(1, 11),
    { location: '東京本社 第一会議室' });
  await create(LONG.ru, day(2, 14), day(2, 15, 30));
  await create(SERIES, day(3, 11), day(3, 12), {
    rrule: 'FREQ=WEEKLY;INTERVAL=2;BYDAY=TH;COUNT=10', alarms: [15], location: 'Zoom',
    attendees: [guest('maximiliane.schwarzenberger@example.org', 'Maximiliane Schwarzenberger'),
      guest('konstantin.konstantinopolsky@example.org', 'Константин Константинопольский'),
      guest('yamada@example.jp', '山田太郎')],
  });
  await create('Kurz · 短い · Коротко', day(4, 16), day(4, 16, 30));
  await create('Betriebsausflug · 社員旅行 · Корпоративный выезд за город', day(1), day(2), { allDay: true });
});

after(async () => {
  if (session) await session.close();
  if (env) await env.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

async function windowSize(width, height) {
  await session.command('POST', '/window/rect', { width, height });
  await session.waitFor(`return innerWidth === ${width} && innerHeight === ${height}`, { timeout: 8000 });
}

// Every view in `lang` at the window's present size, photographed under names that end in `tag`.
async function tour(lang, tag, words) {
  const problems = {};
  const shot = (view) => `${view}${tag}`;

  await showView('week', 'w');
  await session.waitFor(`return [...document.querySelectorAll('.ev')].some((e) => e.textContent.includes(${JSON.stringify(SERIES)}))`,
    { timeout: 8000 });
  await look(lang, shot('week'), '.win', problems);

  await showView('month', 'm');
  await look(lang, shot('month'), '.win', problems);

  await showView('week', 'w');
  await press('n');
  await editorOpen();
  await look(lang, shot('editor-new'), '.editor', problems);
  await closeEditor();

  await openSeries(words);
  await look(lang, shot('editor-series'), '.editor', problems);
  await closeEditor();

  await showView('invites', 'i');
  await session.waitFor('return !!document.querySelector(".inv .card")', { timeout: 8000 });
  await look(lang, shot('invites'), '.win', problems);

  await (await session.find(`.tbar button[aria-label="${words.settings}"]`)).click();
  await session.waitFor('return document.querySelector("section.view")?.dataset.view === "settings"');
  // The settings run longer than the window: each screenful is photographed and examined.
  const pages = await session.executeSync(
    `const pane = [...document.querySelectorAll('section.view, section.view *')]
       .find((e) => /auto|scroll/.test(getComputedStyle(e).overflowY) && e.scrollHeight > e.clientHeight);
     pane?.setAttribute('data-e2e', 'pane');
     return pane ? Math.ceil(pane.scrollHeight / pane.clientHeight) : 1;`);
  for (let page = 0; page < pages; page++) {
    await session.executeSync(
      'const pane = document.querySelector("[data-e2e=pane]"); if (pane) pane.scrollTop = arguments[0] * pane.clientHeight; return true;',
      [page]);
    await look(lang, shot(page ? `settings-${page + 1}` : 'settings'), '.win', problems);
  }

  // The suggestion dialog, from the link at the end of the settings, once it shows the version.
  await session.executeSync('document.querySelector(".sv .links").scrollIntoView({ block: "center" }); return true;');
  await session.pressButton('.sv .links', words.sg_menu);
  await session.waitFor('return !(document.querySelector(".dlg .auto")?.textContent ?? "…").includes("…")');
  await look(lang, shot('suggest'), '.dlg', problems);
  await press(ESCAPE);
  await session.waitFor('return !document.querySelector(".dlg")', { timeout: 8000 });

  // The connection dialog: its menu and its longest form.
  await session.clickSettled('.side .cc');
  await session.settled('.dlg .row[data-kind=caldav]');
  await look(lang, shot('connect'), '.dlg', problems);
  await session.clickSettled('.dlg .row[data-kind=caldav]');
  await session.waitFor('return document.querySelector(".dlg .content")?.dataset.step === "caldav"');
  await look(lang, shot('connect-caldav'), '.dlg', problems);
  await press(ESCAPE);
  await session.waitFor('return !document.querySelector(".dlg")', { timeout: 8000 });
  return problems;
}

// The test runner gives each language an entry and a time limit of its own (ZC_E2E_LANGUAGE); run by
// hand without it, the file tours all three.
const LANGUAGES = process.env.ZC_E2E_LANGUAGE ? [process.env.ZC_E2E_LANGUAGE] : ['de', 'ja', 'ru'];

for (const lang of LANGUAGES) {
  test(`${lang}: every view shows its texts whole, in the first window and the smallest one`, async () => {
    const words = JSON.parse(await readFile(path.join(tables, `${lang}.json`), 'utf8'));
    await invoke('settings_set', { patch: { language: lang, theme: 'light' } });
    await session.waitFor(`return document.documentElement.lang === ${JSON.stringify(lang)}`);

    await windowSize(1360, 860);
    const wide = await tour(lang, '', words);
    await windowSize(820, 540);
    const narrow = await tour(lang, '-small', words);
    if (lang === 'ru') {
      await windowSize(1360, 860);
      await invoke('settings_set', { patch: { theme: 'dark' } });
      await session.waitFor('return document.documentElement.getAttribute("data-theme") === "dark"');
      await look(lang, 'settings-dark', '.win', wide);
    }

    assert.deepEqual({ wide, narrow }, { wide: {}, narrow: {} }, `${lang}: text cut or spilling`);
  });
}
