// The sibling applications of the link tests: zc-link-peer run as a separate process, calling the
// calendar or serving an app of its own, and the manifests that make a program a known sibling; and
// what those tests read of the program: when its page began to run, and its log.
//
//   const link = await linkFolders(root);             // KARVONIX_LINK_DIR and a private socket folder
//   await writeManifest(link, 'note', peer);          // the note app is that program
//   const note = await servePeer(peer, link.env, 'note');
//   const request = await note.nextLine();            // each request it serves, as its line
//   const reply = await callCalendar(peer, link.env, 'mail', 'calendar.agenda', {});

import { execFile, spawn } from 'node:child_process';
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

/** The link folder and a private socket folder under `root`, and the environment naming them, which
 *  the program and every peer must share. */
export async function linkFolders(root) {
  const sockets = path.join(root, 'sockets');
  const shared = path.join(root, 'shared');
  await mkdir(sockets, { mode: 0o700 });
  await mkdir(path.join(shared, 'apps'), { recursive: true, mode: 0o700 });
  return { shared, sockets, env: { KARVONIX_LINK_DIR: shared, XDG_RUNTIME_DIR: sockets } };
}

/** Publishes a manifest for `app` in the link folder whose program is `exe` (started with `args`). */
export async function writeManifest(link, app, exe, actions, args = []) {
  const manifest = { v: 1, app, version: '1.0', actions, pipe: `karvonix-${app}`, exe, ...(args.length ? { args } : {}) };
  await writeFile(path.join(link.shared, 'apps', `${app}.json`), JSON.stringify(manifest, null, 2), { mode: 0o600 });
}

/** Sends one request to the calendar as the sibling `from` through the program `peer` and answers the
 *  reply as JSON; a request the link could not deliver throws with the peer's "error …" line. */
export async function callCalendar(peer, env, from, action, payload, id) {
  const args = ['call', 'calendar', from, action, JSON.stringify(payload), ...(id ? [id] : [])];
  try {
    const { stdout } = await promisify(execFile)(peer, args, { env: { ...process.env, ...env } });
    return JSON.parse(stdout);
  } catch (error) {
    throw new Error(`${action}: ${error.stdout?.trim() || error.message}`);
  }
}

/** Calls the calendar as soon as its link server listens (within `timeout` ms): what a sibling sends
 *  while the program is still starting. Answers the reply and the moment it arrived. The socket is
 *  waited for rather than the call retried: an action that may start the calendar would start a
 *  second one between the manifest and the server. */
export async function callWhenListening(peer, link, from, action, payload, id, { timeout = 30000 } = {}) {
  const end = Date.now() + timeout;
  const folder = path.join(link.sockets, 'karvonix');
  while (!(await readdir(folder).catch(() => [])).some((name) => name.startsWith('karvonix-calendar-'))) {
    if (Date.now() > end) throw new Error('the calendar did not start listening');
    await sleep(2);
  }
  const reply = await callCalendar(peer, link.env, from, action, payload, id);
  return { reply, at: Date.now() };
}

/** Runs `peer serve --print <app>` until stop(): it answers every request and prints each one. */
export async function servePeer(peer, env, app) {
  const child = spawn(peer, ['serve', '--print', app], { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiting = [];
  let rest = '';
  child.stdout.on('data', (chunk) => {
    rest += chunk;
    let at;
    while ((at = rest.indexOf('\n')) >= 0) {
      lines.push(rest.slice(0, at));
      rest = rest.slice(at + 1);
    }
    while (waiting.length && lines.length) waiting.shift()(lines.shift());
  });
  const served = {
    /** The next line it printed, waiting up to `timeout` ms for it. */
    nextLine({ timeout = 15000 } = {}) {
      if (lines.length) return Promise.resolve(lines.shift());
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`${app}: no line within ${timeout} ms`)), timeout);
        waiting.push((line) => {
          clearTimeout(timer);
          resolve(line);
        });
      });
    },
    /** Whether it printed a line that was not read yet. */
    unread: () => lines.length,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end(); // it serves until its standard input closes
      await ended;
    },
  };
  const first = await served.nextLine();
  if (first !== 'ready') throw new Error(`${app}: ${first}`);
  return served;
}

/** A request line printed by a serving peer with its random id replaced by "ID", for exact comparison. */
export function withoutId(line) {
  return line.replace(/^\{"v":1,"id":"[^"]*",/, '{"v":1,"id":"ID",');
}

/** When the page of `session` began to run its scripts, on the clock of Date.now(): a request answered
 *  before then reached the program before the page could listen for anything. */
export function pageScriptsFrom(session) {
  return session.executeSync(
    'return performance.timeOrigin + performance.getEntriesByType("navigation")[0].domInteractive;');
}

/** Waits until the log of the program whose data folder is `dataDir` holds `line`. */
export async function logHolds(dataDir, line, { timeout = 10000 } = {}) {
  const file = path.join(dataDir, 'zeltocalendar.log');
  const end = Date.now() + timeout;
  for (;;) {
    const text = await readFile(file, 'utf8').catch(() => '');
    if (text.includes(line)) return;
    if (Date.now() > end) throw new Error(`not in ${file}: ${line}`);
    await sleep(50);
  }
}
