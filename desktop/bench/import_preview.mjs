// A large calendar file sent by a sibling application (calendar.import_ics naming a file in the hand-off
// folder), in the real program and window under Xvfb: how long until the import preview shows its count
// and its first events, how long the window then takes to answer a click and a scroll, and what the
// three processes (the program, WebKitWebProcess, WebKitNetworkProcess) hold before, with the preview
// open, and after it is closed. A file the program refuses is timed to the sibling's answer instead.
// Not a test: it prints a table.
//
//   node desktop/bench/import_preview.mjs [build folder] [event counts...]
//   (defaults: build-rel, 5000 40000 350000; a count ending in "r", such as 40000r, is of the usual kind below)
//
// The file is written here: one-hour events of about 137 bytes each (a file of 45 MB holds some 350,000), one in ten repeating weekly, as a
// mail or sync export would hold them. The usual kind ("r") is what a person's exported calendar holds: each
// event of about 330 bytes with a place, a short description and a zone, one in five a weekly series (40,000
// of them make 13 MB). WAIT (seconds, 120 unless set) bounds the wait for the preview:
// a run that outlasts it is reported as such, with the memory at that moment.
// Memory: VmRSS summed over the three processes (MiB), read SETTLE seconds (3 unless set) after each
// step; "peak" is the sum of their VmHWM at the end.
// "click" is the time from sending a WebDriver click on the first row's tick to the page reporting
// the tick changed and two frames drawn; "scroll" is, in the page, from moving the list down by 200
// rows to the second frame after it. Both are also taken on the calm window before the request
// ("idle click") for the driver's own share.

import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { linkFolders } from '../e2e/linkpeer.mjs';
import { startDriver } from '../e2e/webdriver.mjs';

const build = path.resolve(process.argv[2] ?? 'build-rel');
const counts = process.argv.length > 3 ? process.argv.slice(3) : ['5000', '40000', '350000'];
const program = path.join(build, 'desktop', 'zeltocalendar');
const peer = path.join(build, 'tools', 'zc-link-peer');
const wait = Number(process.env.WAIT ?? 120) * 1000;
const settle = Number(process.env.SETTLE ?? 3) * 1000;
const shots = process.env.SHOTS;
const SETTLE_S = settle / 1000;

function pad(n) {
  return String(n).padStart(2, '0');
}

/** An iCalendar text with `count` events spread over 2025 and 2026; of the usual kind when `usual`. */
function calendarText(count, usual) {
  const lines = ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//bench//import//EN'];
  for (let i = 0; i < count; i++) {
    const day = new Date(Date.UTC(2025, 0, 1) + (i % 700) * 86400000);
    const d = `${day.getUTCFullYear()}${pad(day.getUTCMonth() + 1)}${pad(day.getUTCDate())}`;
    const h = 7 + (i % 12);
    if (usual) {
      lines.push('BEGIN:VEVENT', `UID:${i}-7f3c9a@calendario.example.org`, 'DTSTAMP:20250101T000000Z',
        `DTSTART;TZID=Europe/Madrid:${d}T${pad(h)}0000`, `DTEND;TZID=Europe/Madrid:${d}T${pad(h + 1)}0000`,
        `SUMMARY:Reunión de seguimiento ${i}`, `LOCATION:Sala ${i % 40}\\, Edificio Norte\\, Madrid`,
        'DESCRIPTION:Revisar el estado del proyecto y los próximos pasos con el equipo.');
      if (i % 5 === 0) lines.push('RRULE:FREQ=WEEKLY;COUNT=12');
    } else {
      lines.push('BEGIN:VEVENT', `UID:b${i}@bench`, 'DTSTAMP:20250101T000000Z', `DTSTART:${d}T${pad(h)}0000Z`,
        `DTEND:${d}T${pad(h + 1)}0000Z`, `SUMMARY:Cita ${i}`);
      if (i % 10 === 0) lines.push('RRULE:FREQ=WEEKLY;COUNT=10');
    }
    lines.push('END:VEVENT');
  }
  lines.push('END:VCALENDAR', '');
  return lines.join('\r\n');
}

async function processesOf(dataDir) {
  // The program is the one whose environment names this data folder; the two WebKit processes are its children.
  const byParent = new Map();
  let root = null;
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!byParent.has(ppid)) byParent.set(ppid, []);
      byParent.get(ppid).push(Number(entry));
      const argv0 = (await readFile(`/proc/${entry}/cmdline`, 'utf8')).split('\0')[0];
      if (path.basename(argv0) === 'zeltocalendar') {
        const environ = await readFile(`/proc/${entry}/environ`, 'utf8');
        if (environ.split('\0').includes(`ZELTOCAL_DATA_DIR=${dataDir}`)) root = Number(entry);
      }
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  if (root === null) throw new Error('the program is not running');
  const found = [];
  const todo = [root];
  while (todo.length) {
    const pid = todo.pop();
    const argv0 = await readFile(`/proc/${pid}/cmdline`, 'utf8').then((t) => path.basename(t.split('\0')[0]), () => '');
    if (['zeltocalendar', 'WebKitWebProcess', 'WebKitNetworkProcess'].includes(argv0)) found.push(pid);
    todo.push(...(byParent.get(pid) ?? []));
  }
  return found;
}

/** CPU seconds (user and system) the three processes have used so far, together. */
async function cpuSeconds(dataDir) {
  let ticks = 0;
  for (const pid of await processesOf(dataDir)) {
    const stat = await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => null);
    if (!stat) continue;
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    ticks += Number(fields[11]) + Number(fields[12]);
  }
  return ticks / 100;
}

/** VmRSS and VmHWM of the three processes together, in MiB. */
async function memory(dataDir) {
  let rss = 0;
  let hwm = 0;
  const parts = {};
  for (const pid of await processesOf(dataDir)) {
    const status = await readFile(`/proc/${pid}/status`, 'utf8').catch(() => '');
    const name = /Name:\s+(\S+)/.exec(status)?.[1] ?? '?';
    const kb = Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
    parts[name] = Math.round(((parts[name] ?? 0) + kb / 1024));
    rss += kb;
    hwm += Number(/VmHWM:\s+(\d+)/.exec(status)?.[1] ?? 0);
  }
  return { rss: rss / 1024, hwm: hwm / 1024, parts };
}

/** Sends the request through the peer program; answers a promise of its reply line and when it came. */
function sendImport(env, file) {
  const payload = { file: { name: path.basename(file), mime: 'text/calendar', path: file } };
  const child = spawn(peer, ['call', 'calendar', 'mail', 'calendar.import_ics', JSON.stringify(payload)],
    { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (chunk) => (out += chunk));
  child.stderr.on('data', (chunk) => (out += chunk));
  return new Promise((resolve) => child.on('exit', () => resolve({ line: out.trim(), at: Date.now() })));
}

// Runs in the page: notes (on the clock of Date.now()) when the preview's heading and its first row are
// in the document, and when a toast appears.
const watchScript = `
  window.__zcBench = {};
  const seen = () => {
    const b = window.__zcBench;
    const dialog = document.querySelector('.imp');
    if (b.shown === undefined && dialog && dialog.querySelector('h2') && dialog.querySelector('.list li')) {
      b.shown = performance.timeOrigin + performance.now();
      b.heading = dialog.querySelector('h2').textContent.trim();
      b.rows = dialog.querySelectorAll('.list li').length;
    }
    const toast = document.querySelector('[role=status] .toast, .toast');
    if (b.toast === undefined && toast) {
      b.toast = performance.timeOrigin + performance.now();
      b.toastText = toast.textContent.trim();
    }
  };
  new MutationObserver(seen).observe(document.body, { childList: true, subtree: true });
  // The page's stalls: every gap of more than 50 ms between two ticks of a 10 ms timer, with its end.
  window.__zcBench.stalls = [];
  let last = performance.now();
  const tick = () => {
    const now = performance.now();
    if (now - last > 50) window.__zcBench.stalls.push([Math.round(performance.timeOrigin + now), Math.round(now - last)]);
    last = now;
    if (window.__zcBench.shown === undefined || now - (window.__zcBench.shown - performance.timeOrigin) < 3000) setTimeout(tick, 10);
  };
  setTimeout(tick, 10);
  return true;`;

const scrollScript = `
  const done = arguments[arguments.length - 1];
  const list = document.querySelector('.imp .list');
  const t0 = performance.now();
  list.scrollTop += list.scrollHeight > 0 ? Math.min(list.scrollHeight / 2, 200 * 61) : 0;
  requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - t0)));`;

/** From sending a click on the first tick of the list (or of `selector`) to the change drawn. */
async function clickTime(session, selector) {
  const element = await session.find(selector);
  const before = await session.executeSync(`return document.querySelector(${JSON.stringify(selector)}).checked`);
  const t0 = Date.now();
  await element.click();
  await session.waitFor(`const el = document.querySelector(${JSON.stringify(selector)});
    return el && el.checked !== ${JSON.stringify(before)};`, { timeout: wait, interval: 5 });
  await session.afterPaint({ timeout: wait });
  return Date.now() - t0;
}

/** clickTime on the tick of the first row wholly in sight in the preview's list. */
async function clickRow(session) {
  await session.executeSync(`document.querySelector('[data-bench]')?.removeAttribute('data-bench');
    const list = document.querySelector('.imp .list').getBoundingClientRect();
    const row = [...document.querySelectorAll('.imp .list li')].find((li) => li.getBoundingClientRect().top >= list.top);
    row.setAttribute('data-bench', ''); return true;`);
  return clickTime(session, '[data-bench] input');
}

async function measure(size) {
  const count = Number(size.replace(/r$/, ''));
  const usual = size.endsWith('r');
  const root = await mkdtemp(path.join(os.tmpdir(), 'zc-import-bench-'));
  const link = await linkFolders(root);
  const dataDir = path.join(root, 'datos');
  const env = { ...link.env, ZELTOCAL_DATA_DIR: dataDir, ZELTOCAL_KEYRING: 'off', ZELTOCAL_NO_SYNC: '1',
    TZ: 'Europe/Madrid' };
  const folder = path.join(link.shared, 'link', 'bench');
  await mkdir(folder, { recursive: true, mode: 0o700 });
  const file = path.join(folder, 'grande.ics');
  const text = calendarText(count, usual);
  await writeFile(file, text, { mode: 0o600 });
  const driver = await startDriver({ env });
  const row = { count: size, bytes: Buffer.byteLength(text) };
  try {
    const session = await driver.newSession({ binary: program });
    await session.setTimeouts({ script: wait });
    await session.waitFor('return !!document.querySelector(".scroll > [role=grid]")', { timeout: 30000 });
    await sleep(settle);
    // A tick the driver can click on the calm window: a check box put in for the purpose.
    await session.executeSync(`const box = document.createElement('input'); box.type = 'checkbox'; box.id = 'bench-box';
      box.style.cssText = 'position:fixed;left:4px;bottom:4px;z-index:9999'; document.body.appendChild(box); return true;`);
    row.idleClick = await clickTime(session, '#bench-box');
    await session.executeSync('document.getElementById("bench-box").remove(); return true;');
    row.before = await memory(dataDir);
    await session.executeSync(watchScript);

    const cpu0 = await cpuSeconds(dataDir);
    const t0 = Date.now();
    const reply = sendImport(link.env, file);
    const end = t0 + wait;
    let state = {};
    let answer = null;
    reply.then((r) => (answer = r));
    while (Date.now() < end) {
      try {
        state = await Promise.race([session.executeSync('return window.__zcBench'), sleep(1000).then(() => state)]);
      } catch {
        // the page is too busy to answer within the driver's time
      }
      // A refusal ends the wait; a peer that gave up waiting for the answer does not, as the program may
      // still show the preview.
      const refused = answer && !answer.line.includes('"shown"') && !answer.line.startsWith('error transport');
      if (state?.shown || state?.toast || refused) break;
      await sleep(20);
    }
    row.answer = answer ? answer.line.slice(0, 160) : null;
    row.replyMs = answer ? answer.at - t0 : null;
    if (state?.shown) {
      row.showMs = Math.round(state.shown - t0);
      row.stalls = (await session.executeSync('return window.__zcBench.stalls')).map(([end, ms]) => `${end - ms - t0}+${ms}`);
      row.cpu = (await cpuSeconds(dataDir)) - cpu0;
      row.heading = state.heading;
      row.rows = state.rows;
      row.click = await clickRow(session);
      row.scroll = Math.round(await session.executeAsync(scrollScript));
      await session.executeAsync(`const done = arguments[0]; document.querySelector('.imp .list').scrollTop = 0;
        requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`);
      await sleep(settle);
      row.laterClick = await clickRow(session);
      row.laterScroll = Math.round(await session.executeAsync(scrollScript));
      if (shots) await session.screenshot(path.join(shots, `import-${size}.png`));
      await sleep(settle);
      row.open = await memory(dataDir);
      await session.pressButton('.imp', 'Cancel');
      await session.waitFor('return !document.querySelector(".imp")', { timeout: wait });
    } else if (state?.toast) {
      row.toastMs = Math.round(state.toast - t0);
      row.toastText = state.toastText;
      if (shots) await session.screenshot(path.join(shots, `import-${size}.png`));
    } else if (!answer || answer.line.includes('"shown"') || answer.line.startsWith('error transport')) {
      row.timedOut = true;
      row.open = await memory(dataDir);
    }
    if (!row.timedOut) {
      await reply;
      row.replyMs = (answer?.at ?? Date.now()) - t0;
      row.answer = answer?.line.slice(0, 160) ?? null;
      await session.executeSync('if (window.gc) gc(); return true;');
      await sleep(settle * 2);
      row.after = await memory(dataDir);
    }
    await session.close();
  } finally {
    await driver.stop();
    await rm(root, { recursive: true, force: true });
  }
  return row;
}

const f = (x) => (x === undefined || x === null ? '-' : typeof x === 'number' ? x.toFixed(0) : String(x));
console.log(`import preview of a file sent over the link (${path.basename(build)}, ${os.cpus().length} CPUs, load ${os.loadavg()[0].toFixed(1)})`);
console.log('events     MB   reply ms  shown ms  rows  click ms  scroll ms  idle click  RSS before  open  after  peak(HWM)');
for (const count of counts) {
  const r = await measure(count);
  const mem = (m) => (m ? m.rss.toFixed(0) : '-');
  console.log(`${String(count).padStart(6)} ${(r.bytes / 1048576).toFixed(1).padStart(6)} ${f(r.replyMs).padStart(10)} `
    + `${(r.timedOut ? `>${wait / 1000}s` : f(r.showMs ?? (r.toastMs !== undefined ? `toast ${r.toastMs}` : '-'))).padStart(9)} `
    + `${f(r.rows).padStart(5)} ${f(r.click).padStart(9)} ${f(r.scroll).padStart(10)} ${f(r.idleClick).padStart(11)} `
    + `${mem(r.before).padStart(11)} ${mem(r.open).padStart(5)} ${mem(r.after).padStart(6)} `
    + `${((r.after ?? r.open)?.hwm ?? 0).toFixed(0).padStart(10)}`);
  console.log(`       heading: ${r.heading ?? '-'}; toast: ${r.toastText ?? '-'}; answer: ${r.answer ?? '-'}`);
  console.log(`       page stalls over 50 ms (start after the request + length, ms): ${(r.stalls ?? []).join(' ') || '-'}`);
  console.log(`       CPU of the three processes until shown: ${r.cpu === undefined ? '-' : r.cpu.toFixed(2)} s`);
  console.log(`       click, scroll ${SETTLE_S} s later: ${f(r.laterClick)}, ${f(r.laterScroll)} ms; RSS by process before `
    + `${JSON.stringify(r.before?.parts)}, open ${JSON.stringify(r.open?.parts)}, after ${JSON.stringify(r.after?.parts)}`);
}
