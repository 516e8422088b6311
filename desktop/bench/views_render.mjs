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

// The drag: one event of the busy week is pressed in its middle and carried across the week, column by
// column to the last day, back to the first and home again, where it is let go (so nothing is saved).
// Two figures: the work per pointer move, from the move reaching the window to its changes laid out
// (script, style and layout; the paint is not counted), and the time between the frames drawn meanwhile
// (a frame later than 16.7 ms after the one before it was missed).
const dragProbe = `
  const probe = { work: [], frames: [], previews: 0, running: true };
  window.__drag = probe;
  let t0 = 0;
  window.addEventListener('pointermove', () => { t0 = performance.now(); }, true);
  window.addEventListener('pointermove', () => {
    queueMicrotask(() => queueMicrotask(() => {
      void document.body.offsetHeight;
      probe.work.push(performance.now() - t0);
      if (document.querySelector('.ghost')) probe.previews++;
    }));
  });
  let last = 0;
  const frame = (t) => {
    if (last) probe.frames.push(t - last);
    last = t;
    if (probe.running) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  return true;`;

// An event box in sight whose middle is its own (no narrower box or handle above it there), and the
// grid's columns.
const pickBox = `
  const scroll = document.querySelector('.scroll').getBoundingClientRect();
  const cols = [...document.querySelectorAll('.col')].map((c) => c.getBoundingClientRect());
  for (const el of document.querySelectorAll('.ev:not(.fixed)')) {
    const r = el.getBoundingClientRect();
    if (r.width < 6 || r.height < 30 || r.top < scroll.top + 40 || r.bottom > scroll.bottom - 40) continue;
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 3;
    const hit = document.elementFromPoint(x, y);
    if (hit && hit.closest('.ev') === el && !hit.closest('.rz')) {
      return { x, y, cols: cols.map((c) => c.left + c.width / 2) };
    }
  }
  return null;`;

async function dragWork(session) {
  const box = await session.executeSync(pickBox);
  if (!box) throw new Error('no event box to drag');
  await session.executeSync(dragProbe);
  const at = (x, y) => ({ type: 'pointerMove', origin: 'viewport', duration: 16, x: Math.round(x), y: Math.round(y) });
  const actions = [{ type: 'pointerMove', origin: 'viewport', x: Math.round(box.x), y: Math.round(box.y) },
    { type: 'pointerDown', button: 0 }];
  // Across to the last column, back to the first, home: 12 moves a column, a little up and down on the way.
  const stops = [box.x, box.cols[box.cols.length - 1], box.cols[0], box.x];
  let i = 0;
  for (let leg = 1; leg < stops.length; leg++) {
    const [from, to] = [stops[leg - 1], stops[leg]];
    const steps = Math.max(12, Math.round((Math.abs(to - from) / (box.cols[1] - box.cols[0] || 1)) * 12));
    for (let s = 1; s <= steps; s++, i++) actions.push(at(from + ((to - from) * s) / steps, box.y + (i % 20) * 5));
  }
  actions.push(at(box.x, box.y), { type: 'pointerUp', button: 0 });
  await session.command('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse',
    parameters: { pointerType: 'mouse' }, actions }] });
  await session.command('DELETE', '/actions');
  const probe = await session.executeSync('window.__drag.running = false; return window.__drag');
  if (probe.previews === 0) throw new Error('the drag never moved the event');
  const sum = (list) => {
    list.sort((a, b) => a - b);
    return { n: list.length, median: median(list).toFixed(1), p95: list[Math.floor(list.length * 0.95)].toFixed(1),
      max: list[list.length - 1].toFixed(1) };
  };
  return { work: sum(probe.work), frames: sum(probe.frames), missed: probe.frames.filter((f) => f > 17.5).length,
    previews: probe.previews };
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
console.log('to the second frame after it. Drag (week): work per move, and the time between frames while dragging');
console.log('(n, median, p95, max; missed: frames later than 17.5 ms).');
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
console.log('\ndrag   occurrences   work per move               frame to frame              missed');
for (const r of drags) {
  console.log(`week   ${String(r.count).padStart(11)}   ${f(r.drag.work).padEnd(27)} ${f(r.drag.frames).padEnd(27)} `
    + `${r.drag.missed}`);
}
