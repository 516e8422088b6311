// The interface's start in the real window: from an empty data folder the program opens on the week
// view of today, with the local calendar in the sidebar; a change of language or theme through
// settings_set shows at once, with no restart. Screenshots of the light and dark week view are saved
// as artifacts.

import assert from 'node:assert/strict';
import { mkdir, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { startProgram, tempRoot, testNow } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();

let root;
let env;
let session;
// The sidebar month's weekday heads as the boot shows them.
let bootHeads;
// The grid's first hour label as the boot shows it.
let bootHour;

async function ok(cmd, args) {
  const reply = await session.invoke(cmd, args);
  assert.equal(reply.ok, true, `${cmd}: ${reply.error}`);
  return reply.value;
}

// The stored settings once they hold `check`, or as they stand after two seconds.
async function settingsWhen(check) {
  const end = Date.now() + 2000;
  for (;;) {
    const settings = await ok('settings_get');
    if (check(settings) || Date.now() > end) return settings;
    await sleep(50);
  }
}

// A screenshot once no animation or transition runs (the current-time line glides to its place when
// the grid measures its hour height).
async function stillShot(name) {
  await session.waitFor('return document.getAnimations().every((a) => a.playState !== "running")', { timeout: 10000 });
  await session.screenshot(path.join(artifacts, name));
}

// The ISO 8601 week of a calendar day given as [year, month (1-12), day].
function isoWeek([year, month, day]) {
  const date = new Date(Date.UTC(year, month - 1, day));
  const weekday = date.getUTCDay() || 7;
  date.setUTCDate(day + 4 - weekday);
  const first = Date.UTC(date.getUTCFullYear(), 0, 1);
  return Math.ceil(((date.getTime() - first) / 86400000 + 1) / 7);
}

// What the window shows of the current period, read from the page together with the run's clock (testNow):
// the header's texts, the shown view, the sidebar month's today mark, highlighted days and weekday
// heads, the time grid's column heads, today mark, current-time line and first hour label, and what the
// page's Intl makes in the document's language (clock "auto": the locale's own) for the work week of
// today (Monday to Friday, which a new installation's week view shows) and today's month.
function period() {
  return session.executeSync(
    `const text = (selector) => document.querySelector(selector)?.textContent.trim() ?? null;
     const lang = document.documentElement.lang;
     const now = new Date(arguments[0]);
     const monday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - ((now.getDay() + 6) % 7));
     const days = [0, 1, 2, 3, 4].map((i) => new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + i));
     const upper = (t) => t.charAt(0).toLocaleUpperCase() + t.slice(1);
     const range = new Intl.DateTimeFormat(lang, { day: 'numeric', month: 'long' }).formatRange(days[0], days[4]);
     const month = new Intl.DateTimeFormat(lang, { month: 'long', year: 'numeric' }).format(now);
     const weekday = new Intl.DateTimeFormat(lang, { weekday: 'short' });
     const hour = new Intl.DateTimeFormat(lang, { hour: '2-digit', minute: '2-digit' });
     const isToday = (d) => d.toDateString() === now.toDateString();
     return {
       lang,
       view: document.querySelector('section.view')?.dataset.view ?? null,
       viewLabel: document.querySelector('section.view')?.getAttribute('aria-label') ?? null,
       tab: text('.tab[aria-selected="true"]'),
       title: text('.hd .title'),
       subtitle: text('.hd .sub'),
       todayButton: text('.period .today'),
       todayMarks: [...document.querySelectorAll('.mm .d.today')].map((c) => [c.textContent.trim(), c.getAttribute('aria-current')]),
       marked: [...document.querySelectorAll('.mm .d.sel')].map((c) => c.textContent.trim()),
       heads: [...document.querySelectorAll('.mm .wd')].map((h) => h.textContent.trim()),
       monthTitle: text('.mm .title'),
       grid: [...document.querySelectorAll('.tg .heads .dh')].map((h) =>
         [h.querySelector('.wd').textContent.trim(), h.querySelector('.dn').textContent.trim(), h.classList.contains('today')]),
       nowLines: [...document.querySelectorAll('.tg .col')].map((c) => c.querySelectorAll('.now').length),
       firstHour: text('.tg .hours .hl'),
       // Hour labels that reach out of the gutter, onto the panel's edge.
       outOfGutter: (() => {
         const gutter = document.querySelector('.tg .hours')?.getBoundingClientRect();
         return [...document.querySelectorAll('.tg .hl')].filter((l) => l.getBoundingClientRect().left < gutter.left)
           .map((l) => l.textContent.trim());
       })(),
       clipped: [...document.querySelectorAll('.hd .title, .hd .sub, .period button, .mm .title, .side .gt, .side .nm, .side .line')]
         .concat([...document.querySelectorAll('.tg .dh span')])
         .filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.textContent.trim()),
       expected: {
         today: String(now.getDate()),
         monday: [monday.getFullYear(), monday.getMonth() + 1, monday.getDate()],
         marked: days.map((d) => String(d.getDate())),
         title: upper(range),
         grid: days.map((d) => [weekday.format(d).replace('.', ''), String(d.getDate()), isToday(d)]),
         nowLines: days.map((d) => (isToday(d) ? 1 : 0)),
         firstHour: hour.format(new Date(monday.getFullYear(), monday.getMonth(), monday.getDate(), 1)),
         month: upper(month),
       },
     };`, [testNow().getTime()]);
}

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  await mkdir(artifacts, { recursive: true });
  root = await tempRoot('zc-e2e-boot-');
  ({ driver: env, session } = await startProgram({ binary: program, root, env: { ZELTOCAL_NO_SYNC: '1' } }));
  await session.waitFor('return !!document.querySelector("section.view .tg .dh") && !!document.querySelector(".side .row")',
    { timeout: 30000 });
});

after(async () => {
  if (session) await session.close();
  if (env) await env.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

test('the boot ends on the week view of today, marked in the header and the sidebar month', async () => {
  const shown = await period();
  assert.equal(shown.lang, 'en');
  const chrome = await session.executeSync(
    'return [document.querySelector(".tbar")?.textContent.includes("Zelto Calendar"), !!document.querySelector("nav.rail")];');
  assert.deepEqual(chrome, [true, false], 'the title bar names the program; no sibling application, no rail');
  assert.deepEqual([shown.view, shown.viewLabel, shown.tab], ['week', 'Week', 'Week']);
  assert.deepEqual(shown.todayMarks, [[shown.expected.today, 'date']], 'one day of the sidebar month is today');
  assert.deepEqual(shown.marked, shown.expected.marked, 'the sidebar month highlights the visible days');
  assert.deepEqual(shown.grid, shown.expected.grid, 'the grid shows the work week with today marked');
  assert.deepEqual(shown.nowLines, shown.expected.nowLines, 'the current time is drawn in today\'s column only');
  assert.equal(shown.firstHour, shown.expected.firstHour);
  assert.equal(shown.title, shown.expected.title, 'the header names the days of the visible week');
  assert.equal(shown.subtitle, `week ${isoWeek(shown.expected.monday)}`);
  assert.equal(shown.monthTitle, shown.expected.month);
  assert.deepEqual(shown.clipped, [], 'no header or sidebar text is cut short');
  assert.deepEqual(shown.outOfGutter, [], 'the hour labels fit their gutter');
  bootHeads = shown.heads;
  bootHour = shown.firstHour;
  await stillShot('e2e-boot-week-light.png');
});

test('the sidebar lists the local calendar under its account', async () => {
  const { calendars } = await ok('accounts');
  const personal = calendars.find((cal) => cal.id === 'local:personal');
  assert.equal(personal?.accountId, 'local');
  const groups = await session.executeSync(
    `return [...document.querySelectorAll('.side .group')].map((g) => ({
       title: g.querySelector('.gt').textContent.trim(),
       rows: [...g.querySelectorAll('.row')].map((r) => [r.querySelector('.nm').textContent.trim(), r.getAttribute('aria-pressed')]),
     }));`);
  assert.deepEqual(groups, [{ title: 'On this computer', rows: [[personal.name || 'Personal', 'true']] }]);
  const footer = await session.executeSync(
    'return [...document.querySelectorAll(".side .st .line")].map((l) => l.textContent.trim());');
  assert.deepEqual(footer, ['Everything on this computer', 'No Karvonix account needed']);
});

test('another language re-renders its texts, dates and the week start at once', async () => {
  await ok('settings_set', { patch: { language: 'de' } });
  await session.waitFor('return document.documentElement.lang === "de"', { timeout: 8000 });
  const german = await period();
  assert.equal(german.title, german.expected.title, 'the header title is in German');
  assert.match(german.monthTitle, /^(Januar|Februar|März|April|Mai|Juni|Juli|August|September|Oktober|November|Dezember) \d{4}$/);
  assert.equal(german.monthTitle, german.expected.month);
  assert.deepEqual(german.heads, ['M', 'D', 'M', 'D', 'F', 'S', 'S'], 'a German month starts its weeks on Monday');
  assert.deepEqual(german.marked, german.expected.marked);
  assert.deepEqual(german.grid, german.expected.grid, 'the grid heads are in German');
  assert.equal(german.firstHour, german.expected.firstHour);
  assert.notEqual(german.firstHour, bootHour, 'the hour labels follow the German clock');
  assert.equal(german.subtitle, `KW ${isoWeek(german.expected.monday)}`, 'the texts come from the German table');
  assert.deepEqual([german.tab, german.todayButton], ['Woche', 'Heute']);
  assert.deepEqual(german.clipped, []);
  // The interface writes the language it resolved back as uiLang, for the background update check.
  const stored = await settingsWhen((settings) => settings.uiLang === 'de');
  assert.deepEqual([stored.language, stored.uiLang], ['de', 'de']);

  await ok('settings_set', { patch: { language: 'en' } });
  await session.waitFor('return document.documentElement.lang === "en"', { timeout: 8000 });
  const english = await period();
  assert.equal(english.title, english.expected.title);
  assert.equal(english.monthTitle, english.expected.month);
  assert.deepEqual(english.heads, bootHeads, 'English weeks start as they did at the boot');
  assert.deepEqual(english.grid, english.expected.grid);
  assert.equal((await settingsWhen((settings) => settings.uiLang === 'en')).uiLang, 'en');
});

test('the dark theme applies its tokens to the window', async () => {
  const read = () => session.executeSync(
    `const html = document.documentElement;
     const win = document.querySelector('.win');
     return { theme: html.getAttribute('data-theme'), bg: getComputedStyle(html).getPropertyValue('--bg-app').trim(),
              winBg: getComputedStyle(win).backgroundColor, scheme: getComputedStyle(html).colorScheme };`);
  const light = await read();
  assert.deepEqual([light.bg, light.winBg], ['#f4f2ef', 'rgb(244, 242, 239)']);
  await ok('settings_set', { patch: { theme: 'dark' } });
  await session.waitFor('return document.documentElement.getAttribute("data-theme") === "dark"', { timeout: 8000 });
  const dark = await read();
  assert.deepEqual(dark, { theme: 'dark', bg: '#16171a', winBg: 'rgb(22, 23, 26)', scheme: 'dark' });
  await stillShot('e2e-boot-week-dark.png');
});
