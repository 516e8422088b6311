// Render time of the week and month views in the program's own window, and the work and frames while
// dragging an event across a busy week. Not a test: it prints a table.
//
// For each count it starts the program on a fresh data folder, fills the week of 23 March 2026 (or that
// month) with that many occurrences, and steps between the empty period before and the busy one. Each
// step is timed in the page from the click on "Next" to: the answer in the store (the `zc-instances`
// mark the interface sets), all boxes in the document, their layout forced, and the second frame after
// that (painted). The median of `runs` steps is printed.
//
//   node desktop/bench/views_render.mjs [build folder] [counts...]   (defaults: build, 50 500 2000)
//   VIEWS=week node desktop/bench/views_render.mjs ...                (one view only)

import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { startDriver } from '../e2e/webdriver.mjs';

const build = path.resolve(process.argv[2] ?? 'build');
const counts = process.argv.length > 3 ? process.argv.slice(3).map(Number) : [50, 500, 2000];
const program = path.join(build, 'desktop', 'zeltocalendar');
const runs = 7;

// Monday 16 March 2026 in Madrid: the shown week; the busy one is the next.
const FAKE_NOW = '2026-03-16T08:00:00Z';

function pad(n) {
  return String(n).padStart(2, '0');
}

/** `count` one-off events spread over the days from `firstDay` (a day of March 2026) for `days` days. */
function drafts(count, firstDay, days) {
  const list = [];
  for (let i = 0; i < count; i++) {
    const day = firstDay + (i % days);
    const startMin = 7 * 60 + ((i * 53) % (13 * 60));
    const endMin = startMin + 30 + ((i * 17) % 90);
    const at = (m) => `2026-${day > 31 ? '04' : '03'}-${pad(day > 31 ? day - 31 : day)}T${pad(Math.floor(m / 60))}:${pad(m % 60)}:00`;
    list.push({ calendarId: 'local:personal', summary: `Cita ${i}`, location: i % 3 ? 'Sala 2' : '',
      description: '', allDay: false, start: at(startMin), end: at(endMin), tzid: null, rrule: null, alarms: [],
      attendees: [], free: false });
  }
  return list;
}

// Runs in the page: creates the drafts it is given, 50 at a time side by side. Each call gets one slice of
// the list (see `seed`), since a WebDriver command that runs longer than the client waits fails.
const seedScript = `
  const [list, done] = arguments;
  (async () => {
    for (let i = 0; i < list.length; i += 50) {
      await Promise.all(list.slice(i, i + 50).map((draft) => window.__zcShell.invoke('event_create', { draft })));
    }
    done('');
  })().catch((error) => done(String(error)));`;

/** Creates the drafts through the page in calls of 200 each. */
async function seed(session, list) {
  for (let i = 0; i < list.length; i += 200) {
    const error = await session.executeAsync(seedScript, [list.slice(i, i + 200)]);
    if (error) throw new Error(error);
  }
}

// Runs in the page: clicks "Next" and times the road to the drawn boxes (see the top of this file). The
// boxes are seen as soon as the interface has put them into the document (a mutation observer runs right
// after its update), and the layout is then forced and timed on its own.
const stepScript = `
  const [selector, wanted, done] = arguments;
  performance.clearMarks('zc-instances');
  const next = document.querySelector('button[aria-label="Next"]');
  const out = {};
  const t0 = performance.now();
  const observer = new MutationObserver(() => {
    if (out.dom !== undefined || document.querySelectorAll(selector).length < wanted) return;
    out.dom = performance.now() - t0;
    const before = performance.now();
    void document.body.offsetHeight;
    out.layout = performance.now() - before;
    const mark = performance.getEntriesByName('zc-instances')[0];
    out.answer = mark ? mark.startTime - t0 : null;
    requestAnimationFrame(() => requestAnimationFrame(() => {
      observer.disconnect();
      out.painted = performance.now() - t0;
      done(out);
    }));
  });
  observer.observe(document.body, { childList: true, subtree: true });
  setTimeout(() => { if (out.dom === undefined) { observer.disconnect(); done({ error: 'boxes never appeared' }); } }, 15000);
  next.click();`;

// Steps back to the quiet period and answers once its answer is drawn and two frames have passed.
const backScript = `
  const done = arguments[arguments.length - 1];
  performance.clearMarks('zc-instances');
  document.querySelector('button[aria-label="Previous"]').click();
  const wait = () => {
    if (!performance.getEntriesByName('zc-instances').length) return setTimeout(wait, 20);
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(''), 200)));
  };
  wait();`;

function median(values) {
  const sorted = values.filter((v) => v !== null).sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
}

async function stepTimes(session, selector, wanted) {
  const samples = [];
  for (let i = 0; i < runs; i++) {
    await session.executeAsync(backScript);
    const r = await session.executeAsync(stepScript, [selector, wanted]);
    if (r.error) throw new Error(r.error);
    samples.push(r);
  }
  const pick = (k) => median(samples.map((s) => s[k])).toFixed(0);
  return {
    answer: pick('answer'),
    build: median(samples.map((s) => s.dom - s.answer)).toFixed(0),
    layout: pick('layout'),
    drawn: median(samples.map((s) => s.dom + s.layout)).toFixed(0),
    painted: pick('painted'),
  };
}

// The drag: one event of the busy week is pressed in its middle and carried across the week, to the last
// day, back to the first and home again, where it is let go (so nothing is saved). The pointer events
// are made in the page, one move per frame as a mouse delivers them: WebDriver's own pointer actions
// hold the page's frames back (about 300 ms a frame on an empty week, a trivial change per frame), so
// they would time the driver. The press cannot capture a made-up pointer, so the moves are sent to the
// grid's body, where the capture would send them. Figures: the work per move, from the move to its
// changes laid out (script, style and layout), and the time from frame to frame meanwhile, beside the
// same for a frame that changes one small square (what the window costs a frame on this machine).
const dragScript = `
  const done = (result) => { window.__zcBench = result; };
  window.__zcBench = null;
  const body = document.querySelector('.scroll > [role=grid]');
  const scroll = document.querySelector('.scroll').getBoundingClientRect();
  const cols = [...document.querySelectorAll('.col')].map((c) => c.getBoundingClientRect());
  let press = null;
  for (const el of document.querySelectorAll('.ev:not(.fixed)')) {
    const r = el.getBoundingClientRect();
    if (r.width < 2 || r.height < 30 || r.top < scroll.top + 40 || r.bottom > scroll.bottom - 40) continue;
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 3;
    const hit = document.elementFromPoint(x, y);
    if (hit && hit.closest('.ev') === el && !hit.closest('.rz')) { press = { el: hit, x, y }; break; }
  }
  if (!press) return done({ error: 'no event box to drag' }), true;
  const mid = (r) => r.left + r.width / 2;
  const stops = [press.x, mid(cols[cols.length - 1]), mid(cols[0]), press.x];
  const path = [];
  for (let leg = 1; leg < stops.length; leg++) {
    for (let s = 1; s <= 40; s++) path.push([stops[leg - 1] + ((stops[leg] - stops[leg - 1]) * s) / 40, press.y + (path.length % 20) * 5]);
  }
  const send = (type, el, x, y) => el.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true,
    composed: true, pointerId: 1, pointerType: 'mouse', isPrimary: true, button: type === 'pointermove' ? -1 : 0,
    buttons: type === 'pointerup' ? 0 : 1, clientX: x, clientY: y }));
  const work = [];
  const frames = [];
  let previews = 0;
  let i = 0;
  let last = 0;
  send('pointerdown', press.el, press.x, press.y);
  const step = (t) => {
    if (last) frames.push(t - last);
    last = t;
    if (i === path.length) {
      send('pointerup', body, press.x, press.y);
      return done({ work, frames, previews });
    }
    const [x, y] = path[i++];
    const t0 = performance.now();
    send('pointermove', body, x, y);
    // After the interface's own update, which it queued first.
    queueMicrotask(() => {
      void document.body.offsetHeight;
      work.push(performance.now() - t0);
      if (document.querySelector('.ghost')) previews++;
    });
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
  return true;`;

// Sixty frames, each changing one small square: what a frame costs the window here.
const baselineScript = `
  const done = (result) => { window.__zcBench = result; };
  window.__zcBench = null;
  const square = document.createElement('div');
  document.body.appendChild(square);
  for (const [k, v] of [['position', 'fixed'], ['left', '0'], ['top', '0'], ['width', '8px'], ['height', '8px']]) square.style[k] = v;
  const frames = [];
  let last = 0;
  let i = 0;
  const step = (t) => {
    if (last) frames.push(t - last);
    last = t;
    square.style.background = i % 2 ? 'red' : 'blue';
    if (i++ < 60) return requestAnimationFrame(step);
    square.remove();
    done(frames);
  };
  requestAnimationFrame(step);
  return true;`;

function summary(list) {
  const sorted = [...list].sort((a, b) => a - b);
  return { n: sorted.length, median: median(sorted).toFixed(1), p95: sorted[Math.floor(sorted.length * 0.95)].toFixed(1),
    max: sorted[sorted.length - 1].toFixed(1) };
}

// Runs one of the two scripts above and waits for its answer: a frame may take long enough here that the
// whole run would outlast one WebDriver call.
async function inFrames(session, script) {
  await session.executeSync(script);
  return session.waitFor('return window.__zcBench', { timeout: 300000, interval: 250 });
}

async function dragWork(session) {
  const r = await inFrames(session, dragScript);
  if (r.error) throw new Error(r.error);
  if (r.previews === 0) throw new Error('the drag never moved the event');
  const baseline = await inFrames(session, baselineScript);
  return { work: summary(r.work), frames: summary(r.frames), baseline: summary(baseline), previews: r.previews };
}

async function measure(view, count) {
  const root = await mkdtemp(path.join(os.tmpdir(), 'zc-render-'));
  const env = { ZELTOCAL_DATA_DIR: path.join(root, 'datos'), XDG_RUNTIME_DIR: root, ZELTOCAL_KEYRING: 'off',
    ZELTOCAL_NO_SYNC: '1', ZELTOCAL_FAKE_NOW: FAKE_NOW, TZ: 'Europe/Madrid' };
  const driver = await startDriver({ env });
  try {
    const session = await driver.newSession({ binary: program });
    await session.setTimeouts({ script: 120000 });
    await session.waitFor('return !!document.querySelector(".scroll > [role=grid]")', { timeout: 15000 });
    // The busy week is Monday 23 to Friday 27 March (the work week is shown); the busy month is April (its grid shows 30 March to 10 May).
    const seeded = view === 'week' ? drafts(count, 23, 5) : drafts(count, 32, 30);
    await seed(session, seeded);
    if (view === 'month') {
      await session.executeAsync(`const done = arguments[0];
        [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === 'Month').click();
        setTimeout(() => done(''), 500);`);
    }
    const selector = view === 'week' ? '.ev' : '.mv .it';
    // Onto the busy period; each run then steps back and forward again.
    await session.executeAsync(`const done = arguments[0];
      document.querySelector('button[aria-label="Next"]').click(); setTimeout(() => done(''), 1500);`);
    const shown = view === 'week' ? count : await session.executeSync(`return document.querySelectorAll('.mv .it').length`);
    const times = await stepTimes(session, selector, shown);
    const boxes = await session.executeSync(`return document.querySelectorAll(${JSON.stringify(selector)}).length`);
    const drag = view === 'week' ? await dragWork(session) : null;
    await session.close();
    return { view, count, boxes, ...times, drag };
  } finally {
    await driver.stop();
    await rm(root, { recursive: true, force: true });
  }
}

console.log('All times in ms, medians. answer: the occurrences reach the store; build: the interface updates the');
console.log('document after that; layout: the forced layout of the result; ready: click to laid out; painted: click');
console.log('to the second frame after it. Drag (week): the work per move and the time from frame to frame while');
console.log('dragging, and from frame to frame when a frame changes one small square (n, median, p95, max).');
console.log('view   occurrences  boxes  answer  build  layout  ready  painted');
const drags = [];
for (const view of (process.env.VIEWS ?? 'week month').split(' ')) {
  for (const count of counts) {
    const r = await measure(view, count);
    if (r.drag) drags.push(r);
    console.log(`${view.padEnd(6)} ${String(r.count).padStart(11)} ${String(r.boxes).padStart(6)} ${r.answer.padStart(7)} `
      + `${r.build.padStart(6)} ${r.layout.padStart(7)} ${r.drawn.padStart(6)} ${r.painted.padStart(8)}`);
  }
}
const f = (x) => `${x.n}, ${x.median}, ${x.p95}, ${x.max}`;
console.log('\ndrag   occurrences   work per move          frame to frame          a small change per frame');
for (const r of drags) {
  console.log(`week   ${String(r.count).padStart(11)}   ${f(r.drag.work).padEnd(22)} ${f(r.drag.frames).padEnd(23)} `
    + `${f(r.drag.baseline)}`);
}
