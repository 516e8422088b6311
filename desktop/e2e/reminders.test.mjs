// An alarm in the real window on a desktop whose notification service is started on demand: the
// program runs on a session bus of the test's own (dbus-daemon) on which no one owns
// org.freedesktop.Notifications, and whose only notification service is zc-notify-peer, named in a
// service file for the bus to start at the first call. The alarm reaches it as a notification and the
// page as a toast. A screenshot is saved as an artifact.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';

import { startProgram, tempRoot } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const notifyPeer = process.env.ZC_NOTIFY_PEER;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();

let root;
let bus;
let env;
let session;
let record;

// A session bus of its own whose only services are those of `services`: answers its address and the
// process.
async function privateBus(folder, services) {
  const config = path.join(folder, 'bus.conf');
  await writeFile(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${folder}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>${services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  const child = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  let text = '';
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('dbus-daemon gave no address')), 60000);
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`dbus-daemon ended (${code})`));
    });
  });
  return {
    address,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGTERM');
      await once(child, 'exit');
    },
  };
}

/** The notifications zc-notify-peer recorded so far. */
async function notifications() {
  const text = await readFile(record, 'utf8').catch(() => '');
  return text.split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

/** `date` as a UTC time without its "Z", "YYYY-MM-DDTHH:MM:SS": a time no change of the clocks makes
 *  ambiguous. */
function utcWall(date) {
  return date.toISOString().slice(0, 19);
}

/** `date` as a wall time in Berlin, "YYYY-MM-DDTHH:MM:SS". */
function berlinWall(date) {
  const parts = Object.fromEntries(new Intl.DateTimeFormat('en-GB', {
    timeZone: 'Europe/Berlin', year: 'numeric', month: '2-digit', day: '2-digit',
    hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
  }).formatToParts(date).map((p) => [p.type, p.value]));
  return `${parts.year}-${parts.month}-${parts.day}T${parts.hour}:${parts.minute}:${parts.second}`;
}

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  assert.ok(notifyPeer, 'ZC_NOTIFY_PEER names the notification service');
  await mkdir(artifacts, { recursive: true });
  root = await tempRoot('zc-e2e-reminders-');
  const services = path.join(root, 'services');
  await mkdir(services);
  record = path.join(root, 'notificaciones.jsonl');
  await writeFile(path.join(services, 'org.freedesktop.Notifications.service'),
    `[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=${notifyPeer} ${record}\n`);
  bus = await privateBus(root, services);
  ({ driver: env, session } = await startProgram({
    binary: program,
    root,
    env: { ZELTOCAL_NO_SYNC: '1', TZ: 'Europe/Berlin', DBUS_SESSION_BUS_ADDRESS: bus.address },
  }));
  await session.waitFor('return !!document.querySelector(".scroll > [role=grid]")', { timeout: 30000 });
});

after(async () => {
  if (session) await session.close();
  if (env) await env.stop();
  if (bus) await bus.stop(); // the notification service goes with its bus
  if (root) await rm(root, { recursive: true, force: true });
});

test('an alarm reaches the notification service that the bus starts for it, and the page', async () => {
  assert.deepEqual(await notifications(), [], 'nothing started the service yet');
  // The alarm is at the start of a meeting 20 seconds from now on the program's own clock, the real
  // one; the reminder thread looks every 15 seconds. The notification tells the start in Berlin.
  const start = new Date(Date.now() + 20000);
  const end = new Date(start.getTime() + 30 * 60000);
  const made = await session.invoke('event_create', { draft: {
    calendarId: 'local:personal', summary: 'Llamada con Berta', location: 'Sala <2>', description: '',
    allDay: false, start: utcWall(start), end: utcWall(end), tzid: 'UTC', rrule: null,
    alarms: [0], attendees: [], free: false,
  } });
  assert.ok(made.ok, made.error);

  const giveUp = Date.now() + 90000;
  let shown;
  for (;;) {
    shown = await notifications();
    if (shown.length) break;
    assert.ok(Date.now() < giveUp, 'no notification reached the service within 90 s');
    await sleep(100);
  }
  const hhmm = berlinWall(start).slice(11, 16);
  assert.deepEqual(shown, [{ app: 'Zelto Calendar', summary: 'Llamada con Berta', body: `${hhmm} · Sala &lt;2&gt;` }]);

  // The page heard of it too: its toast.
  await session.waitFor(
    `return [...document.querySelectorAll('.toasts .toast')].some((t) => t.textContent.includes('Llamada con Berta'))`,
    { timeout: 10000 });
  await session.settled('.toasts .toast');
  await session.parkPointer();
  await session.screenshot(path.join(artifacts, 'e2e-reminders-toast.png'));
});

test('an alarm that fell due while the program was not running is shown at the next start', async () => {
  const before = (await notifications()).length;
  // A meeting five minutes after its alarm, which falls 25 seconds from now: the program is closed
  // before it, and started again once it has passed.
  const alarm = new Date(Date.now() + 25000);
  const start = new Date(alarm.getTime() + 5 * 60000);
  const made = await session.invoke('event_create', { draft: {
    calendarId: 'local:personal', summary: 'Revisión con Carmen', location: '', description: '',
    allDay: false, start: utcWall(start), end: utcWall(new Date(start.getTime() + 30 * 60000)), tzid: 'UTC', rrule: null,
    alarms: [5], attendees: [], free: false,
  } });
  assert.ok(made.ok, made.error);
  await session.close();
  await env.stop();
  session = null;
  env = null;
  assert.equal((await notifications()).length, before, 'the program was closed before the alarm');
  while (Date.now() < alarm.getTime() + 1000) await sleep(200);

  ({ driver: env, session } = await startProgram({
    binary: program,
    root,
    env: { ZELTOCAL_NO_SYNC: '1', TZ: 'Europe/Berlin', DBUS_SESSION_BUS_ADDRESS: bus.address },
  }));
  const giveUp = Date.now() + 90000;
  let shown;
  for (;;) {
    shown = (await notifications()).slice(before);
    if (shown.length) break;
    assert.ok(Date.now() < giveUp, 'the missed alarm reached no notification within 90 s of the start');
    await sleep(100);
  }
  const hhmm = berlinWall(start).slice(11, 16);
  assert.deepEqual(shown, [{ app: 'Zelto Calendar', summary: 'Revisión con Carmen', body: hhmm }]);
});
