// The account connection dialog in the real window, against local servers: a CalDAV account on Radicale
// (a wrong password first), a subscription to a feed served here and a calendar on this computer are
// connected from the sidebar and their calendars appear in it; a CalDAV address on plain http to another
// computer waits for the person's word before anything is sent (and, held short, the dialog keeps its
// close button in sight while its content scrolls); the Google form opens the browser (a
// stand-in xdg-open on PATH that writes down the address it gets) and is cancelled while it waits, from
// the waiting row and by closing the dialog, with no error shown and the sign-in's listener gone; the
// single-key shortcuts work after every way of closing; axe-core finds nothing serious in the dialog.
// Screenshots are saved as artifacts.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { chmod, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';

import { seriousViolations } from './axe.mjs';
import { startProgram, tempRoot } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const serveRadicale = process.env.ZC_SERVE_RADICALE;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();
const FAKE_NOW = '2026-03-18T09:00:00Z';
const AUTH_URL = 'http://127.0.0.1:9/e2e-auth';

const FEED = ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//e2e//e2e//EN', 'X-WR-CALNAME:Festivos de Madrid',
  'BEGIN:VEVENT', 'UID:reyes@e2e', 'DTSTAMP:20260101T000000Z', 'DTSTART;VALUE=DATE:20260319', 'SUMMARY:San José',
  'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n');

let root;
let driver;
let session;
let radicale;
let radicaleUrl;
let feed;
let feedUrl;
let opened; // the file the stand-in xdg-open writes

function press(...keys) {
  return session.command('POST', '/actions', {
    actions: [{ type: 'key', id: 'keys', actions: keys.flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]) }],
  });
}
const ESCAPE = '\uE00C';

/** Waits until nothing in the page moves, so that what is clicked stands still (a spinner turns for ever). */
function still() {
  return session.waitFor(`return document.getAnimations()
    .every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity)`, { timeout: 10000 });
}

async function click(selector) {
  await still();
  await (await session.find(selector)).click();
}

/** Marks the button under `scope` whose text is `text` and clicks it. */
async function clickText(scope, text) {
  await session.waitFor(
    `document.querySelectorAll('[data-e2e]').forEach((e) => e.removeAttribute('data-e2e'));
     const b = [...document.querySelectorAll(arguments[0])].find((x) => x.textContent.trim() === ${JSON.stringify(text)});
     b?.setAttribute('data-e2e', 'target');
     return !!b;`.replace('arguments[0]', JSON.stringify(scope)));
  await click('[data-e2e=target]');
}

async function type(selector, text) {
  const element = await session.find(selector);
  await session.command('POST', `/element/${element.id}/clear`, {});
  await session.command('POST', `/element/${element.id}/value`, { text });
}

/** The field of the dialog labelled `label`. */
async function fill(label, text) {
  const marked = await session.executeSync(
    `document.querySelectorAll('[data-e2e]').forEach((e) => e.removeAttribute('data-e2e'));
     const l = [...document.querySelectorAll('.dlg label')].find((x) => x.textContent.trim() === arguments[0]);
     const field = l && document.getElementById(l.htmlFor);
     field?.setAttribute('data-e2e', 'field');
     return !!field;`, [label]);
  assert.ok(marked, `a field labelled ${label}`);
  await type('[data-e2e=field]', text);
}

const dialogOpen = () => session.waitFor('return !!document.querySelector(".dlg[aria-modal=true]")', { timeout: 8000 });
const dialogGone = () => session.waitFor('return !document.querySelector(".dlg")', { timeout: 8000 });
const stepIs = (step) => session.waitFor(`return document.querySelector('.dlg .content')?.dataset.step === '${step}'`,
  { timeout: 30000 });

async function openFromSidebar() {
  await click('.side .cc');
  await dialogOpen();
  await stepIs('menu');
}

async function chooseKind(kind) {
  await click(`.dlg .row[data-kind=${kind}]`);
  await stepIs(kind);
}

/** The single-key shortcuts answer again: m shows the month, w the week. */
async function shortcutsWork() {
  for (const [key, view] of [['m', 'month'], ['w', 'week']]) {
    await press(key);
    await session.waitFor(`return document.querySelector('section.view')?.dataset.view === '${view}'`);
  }
}

const sidebarHas = (name) => session.waitFor(
  `return [...document.querySelectorAll('.side .nm')].some((n) => n.textContent.trim() === ${JSON.stringify(name)})`,
  { timeout: 8000 });

async function shot(name) {
  await still();
  await session.parkPointer();
  await session.screenshot(path.join(artifacts, `e2e-connect-${name}.png`));
}

async function axe() {
  await still();
  assert.deepEqual(await seriousViolations(session, ['.dlg']), []);
}

/** True while something accepts connections on 127.0.0.1:port. */
function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

async function until(check, what, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    assert.ok(Date.now() < end, `timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function openedAddress() {
  return until(async () => {
    try {
      const lines = (await readFile(opened, 'utf8')).split('\n').filter(Boolean);
      return lines.length ? lines : null;
    } catch {
      return null;
    }
  }, 'the browser to be opened');
}

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  assert.ok(serveRadicale, 'ZC_SERVE_RADICALE names the Radicale launcher');
  await mkdir(artifacts, { recursive: true });
  root = await tempRoot('zc-e2e-connect-');

  radicale = spawn(serveRadicale, ['work=Trabajo'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const firstLine = readline.createInterface({ input: radicale.stdout });
  [radicaleUrl] = await Promise.race([once(firstLine, 'line'),
    once(radicale, 'exit').then(([code]) => { throw new Error(`Radicale did not start (${code})`); })]);

  feed = http.createServer((request, response) => {
    if (request.url === '/festivos.ics') response.writeHead(200, { 'content-type': 'text/calendar' }).end(FEED);
    else response.writeHead(404).end();
  });
  feed.listen(0, '127.0.0.1');
  await once(feed, 'listening');
  feedUrl = `http://127.0.0.1:${feed.address().port}/festivos.ics`;

  // The browser is a stand-in that writes down each argument it gets, one a line.
  const bin = path.join(root, 'bin');
  opened = path.join(root, 'opened.txt');
  await mkdir(bin);
  await writeFile(path.join(bin, 'xdg-open'), `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a"; done >> '${opened}'\n`);
  await chmod(path.join(bin, 'xdg-open'), 0o755);

  ({ driver, session } = await startProgram({
    binary: program,
    root,
    env: {
      ZELTOCAL_NO_SYNC: '1', ZELTOCAL_FAKE_NOW: FAKE_NOW, TZ: 'Europe/Berlin', LANGUAGE: 'en',
      PATH: `${bin}:${process.env.PATH}`,
      ZELTOCAL_TEST_GOOGLE_CLIENT_ID: 'e2e-client', ZELTOCAL_TEST_GOOGLE_AUTH_URL: AUTH_URL,
      ZELTOCAL_TEST_GOOGLE_TOKEN_URL: 'http://127.0.0.1:9/e2e-token',
    },
  }));
  await session.waitFor('return !!document.querySelector("section.view")', { timeout: 30000 });
});

after(async () => {
  if (session) await session.close();
  if (driver) await driver.stop();
  if (radicale) {
    radicale.stdin.end();
    if (radicale.exitCode === null) await once(radicale, 'exit');
  }
  if (feed) feed.close();
  if (root) await rm(root, { recursive: true, force: true });
});

test('a CalDAV account on Radicale: a wrong password is said, the right one connects its calendar', async () => {
  await openFromSidebar();
  await axe();
  await shot('menu');
  await chooseKind('caldav');
  await fill('Server address', radicaleUrl);
  await fill('Username', 'ana');
  await fill('Password', 'mala');
  await clickText('.dlg button', 'Connect');
  await session.waitFor('return !!document.querySelector(".dlg [role=alert]")', { timeout: 30000 });
  const said = await session.executeSync('return document.querySelector(".dlg [role=alert]").textContent.trim()');
  assert.match(said, /password/i);
  await axe();
  await shot('caldav-refused');

  await fill('Password', 'secreto');
  await clickText('.dlg button', 'Connect');
  await stepIs('done');
  assert.match(await session.executeSync('return document.querySelector(".dlg .lead").textContent'), /^ana: 1 calendar ready/);
  await axe();
  await shot('done');
  await clickText('.dlg .done-actions button', 'Done');
  await dialogGone();
  await sidebarHas('Trabajo');
  await shortcutsWork();
});

test('a CalDAV address on plain http to another computer connects only once the person confirms it', async () => {
  // A server that writes down every request and refuses the password. Its address is written as the
  // IPv4 loopback inside IPv6, which the dialog cannot tell from another computer's.
  const seen = [];
  const server = http.createServer((request, response) => {
    seen.push(`${request.method} ${request.headers.authorization ?? ''}`);
    response.writeHead(401, { 'www-authenticate': 'Basic realm="e2e"' }).end();
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  try {
    await openFromSidebar();
    await chooseKind('caldav');
    await fill('Server address', `http://[::ffff:127.0.0.1]:${server.address().port}/dav/`);
    await fill('Username', 'ana');
    await fill('Password', 'secreto');
    await clickText('.dlg button', 'Connect');
    await session.waitFor('return !!document.querySelector(".dlg [data-testid=plain-http-warning]")', { timeout: 8000 });
    assert.match(await session.executeSync(
      'return document.querySelector(".dlg [data-testid=plain-http-warning]").textContent'), /without encryption/);
    assert.deepEqual(seen, [], 'nothing is sent before the person confirms');
    await axe();
    await shot('caldav-plain-http');

    // The frame held shorter than its content, as in a short window: the back and close buttons stay in
    // sight and only the content scrolls.
    const short = await session.executeSync(`const dlg = document.querySelector('.dlg');
      dlg.style.maxHeight = '320px';
      const content = dlg.querySelector('.content');
      const box = dlg.getBoundingClientRect();
      const close = dlg.querySelector('.bar button[aria-label="Close"]').getBoundingClientRect();
      const shown = { height: Math.round(box.height), closeInside: close.top >= box.top && close.bottom <= box.bottom,
        contentScrolls: content.scrollHeight > content.clientHeight, frameScrolls: dlg.scrollHeight > dlg.clientHeight };
      dlg.style.maxHeight = '';
      return shown;`);
    assert.deepEqual(short, { height: 320, closeInside: true, contentScrolls: true, frameScrolls: false });

    await clickText('.dlg button', 'Connect without encryption');
    await session.waitFor('return !!document.querySelector(".dlg .form-error")', { timeout: 30000 });
    assert.ok(seen.length > 0, 'the confirmed address is asked');
    assert.ok(seen.every((line) => line === `PROPFIND Basic ${Buffer.from('ana:secreto').toString('base64')}`), seen.join('\n'));
    await click('.dlg .bar button[aria-label="Close"]');
    await dialogGone();
  } finally {
    server.close();
  }
});

test('a subscription to a local feed and a calendar on this computer, one after the other', async () => {
  await openFromSidebar();
  await chooseKind('ics');
  await fill('Calendar link', feedUrl);
  await clickText('.dlg button', 'Subscribe');
  await stepIs('done');
  // A subscription only reads: the done step says so rather than promising a two-way sync.
  assert.equal(await session.executeSync('return document.querySelector(".dlg .lead").textContent'),
    'Festivos de Madrid: 1 calendar ready. It is read-only and refreshes by itself.');
  await shot('subscription-done');

  await clickText('.dlg .done-actions button', 'Add another');
  await stepIs('menu');
  await chooseKind('local');
  await fill('Calendar name', 'Casa');
  await shot('local');
  await clickText('.dlg button', 'Create');
  await stepIs('done');
  // The close button this time.
  await click('.dlg .bar button[aria-label="Close"]');
  await dialogGone();
  await sidebarHas('Festivos de Madrid');
  await sidebarHas('Casa');
  await shortcutsWork();
});

// Only a test build lets the sign-in's endpoints come from the environment.
const testEndpoints = process.env.ZC_TEST_ENDPOINTS === '1';

test('the Google sign-in opens the browser at the sign-in page and is cancelled without an error',
  { skip: !testEndpoints && 'a build without ZC_TEST_ENDPOINTS' }, async () => {
  await openFromSidebar();
  await chooseKind('google');
  await fill('Email (optional)', 'ana@example.com');
  await clickText('.dlg button', 'Sign in with the browser');
  await session.waitFor('return !!document.querySelector(".dlg .waiting")', { timeout: 10000 });
  const [address, ...more] = await openedAddress();
  assert.deepEqual(more, [], 'one argument');
  const url = new URL(address);
  assert.equal(`${url.origin}${url.pathname}`, AUTH_URL);
  assert.equal(url.searchParams.get('client_id'), 'e2e-client');
  assert.equal(url.searchParams.get('response_type'), 'code');
  assert.equal(url.searchParams.get('code_challenge_method'), 'S256');
  assert.equal(url.searchParams.get('login_hint'), 'ana@example.com');
  const redirect = new URL(url.searchParams.get('redirect_uri'));
  assert.equal(redirect.hostname, '127.0.0.1');
  assert.ok(await listening(Number(redirect.port)), 'the sign-in waits for the redirect');
  await axe();
  await shot('google-waiting');

  // Cancelled from the waiting row: the form comes back, with no error.
  await clickText('.dlg .waiting button', 'Cancel');
  await session.waitFor('return !document.querySelector(".dlg .waiting")', { timeout: 10000 });
  await until(async () => !(await listening(Number(redirect.port))), 'the listener to close');
  assert.equal(await session.executeSync('return !!document.querySelector(".dlg [role=alert]")'), false);
  await stepIs('google');

  // Started again and ended by closing the dialog with Escape: the sign-in ends with it.
  await writeFile(opened, '');
  await clickText('.dlg button', 'Sign in with the browser');
  await session.waitFor('return !!document.querySelector(".dlg .waiting")', { timeout: 10000 });
  const second = new URL(new URL((await openedAddress())[0]).searchParams.get('redirect_uri'));
  assert.ok(await listening(Number(second.port)));
  await press(ESCAPE);
  await dialogGone();
  await until(async () => !(await listening(Number(second.port))), 'the second listener to close');
  await shortcutsWork();
});

test('closing by the backdrop and by back and Escape from a form gives the shortcuts back', async () => {
  await openFromSidebar();
  await still();
  // A press that begins and ends on the dimmed backdrop, away from the dialog.
  await session.command('POST', '/actions', {
    actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
      { type: 'pointerMove', x: 5, y: 5, origin: 'viewport' }, { type: 'pointerDown', button: 0 },
      { type: 'pointerUp', button: 0 }] }],
  });
  await dialogGone();
  await shortcutsWork();

  await openFromSidebar();
  await chooseKind('icloud');
  await shot('icloud');
  await axe();
  await click('.dlg .bar button[aria-label="Back"]');
  await stepIs('menu');
  await press(ESCAPE);
  await dialogGone();
  await shortcutsWork();
});
