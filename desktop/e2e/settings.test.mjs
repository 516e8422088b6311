// The settings view in the real window: an event deleted through the command layer is restored from the
// trash card, menus and switches change settings that the window, new events, the header and the native
// half (the title bar, the dock's agenda file) then follow, the update panel
// goes from the check to an offer, a download and a verified package (a feed signed with a key made
// for the test, served on 127.0.0.1), axe-core finds nothing serious in either theme, and every control is
// reached with Tab and shows its focus. Screenshots are saved as artifacts.

import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { access, mkdir, rm } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { seriousViolations } from './axe.mjs';
import { startProgram, tempRoot, testNow } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();

let root;
let env;
let session;

// The update feed and its package. The package's second half waits for `releasePackage`, so that the
// test sees the download under way.
const pkg = Buffer.alloc(2_000_000, 'z');
let releasePackage;
const packageReleased = new Promise((resolve) => { releasePackage = resolve; });
let feedServer;
const feedKey = generateKeyPairSync('ed25519');
const publicKey = feedKey.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64');

function signedFeed() {
  const payload = Buffer.from(JSON.stringify({
    format: 1, app: 'com.karvonix.calendar', version: '0.2.0', notes: { en: 'Faster sync and a calmer week view.' },
    downloads: { rpm: { sha256: createHash('sha256').update(pkg).digest('hex'), size: pkg.length } },
  }));
  const signature = sign(null, Buffer.concat([Buffer.from('zeltocal-update-v1\n'), payload]), feedKey.privateKey);
  return JSON.stringify({ format: 1, key: 'c1', payload: payload.toString('base64'), signature: signature.toString('base64'),
    urls: { rpm: 'pkg/zelto-calendar-0.2.0.rpm' } });
}

async function startFeedServer() {
  feedServer = http.createServer(async (request, response) => {
    if (request.url === '/stable.json') {
      response.end(signedFeed());
      return;
    }
    response.writeHead(200, { 'Content-Length': pkg.length });
    response.write(pkg.subarray(0, pkg.length / 2));
    await packageReleased;
    response.end(pkg.subarray(pkg.length / 2));
  });
  await new Promise((resolve) => feedServer.listen(0, '127.0.0.1', resolve));
  return `http://127.0.0.1:${feedServer.address().port}/stable.json`;
}

const pad = (n) => String(n).padStart(2, '0');
const today = testNow();
const localText = (d, h) =>
  `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(h)}:00:00`;

async function invoke(cmd, args = {}) {
  const answer = await session.invoke(cmd, args);
  assert.ok(answer.ok, `${cmd}: ${answer.error}`);
  return answer.value;
}

/** The summaries of today's occurrences. */
async function todays() {
  const from = new Date(today.getFullYear(), today.getMonth(), today.getDate());
  const to = new Date(from.getTime() + 86_400_000);
  const list = await invoke('instances', { from: from.toISOString(), to: to.toISOString() });
  return list.map((inst) => inst.summary);
}

/** Polls the native half until `check` holds for the answer of `cmd`. */
async function until(cmd, check, timeout = 5000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await invoke(cmd);
    if (check(value)) return value;
    assert.ok(Date.now() < end, `${cmd} never answered as expected: ${JSON.stringify(value)}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function press(key) {
  return session.command('POST', '/actions', {
    actions: [{ type: 'key', id: 'keys', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }],
  });
}

function textOf(selector) {
  return session.executeSync(
    'return document.querySelector(arguments[0])?.textContent.replace(/\\s+/g, " ").trim() ?? null', [selector]);
}

/** Picks a choice of the settings menu labelled `label`, as a person would: the option is clicked. */
async function choose(label, value) {
  const found = await session.executeSync(
    `document.querySelectorAll('[data-e2e]').forEach((e) => e.removeAttribute('data-e2e'));
     const label = [...document.querySelectorAll('.sv label')].find((l) => l.textContent.trim() === arguments[0]);
     const menu = label && document.getElementById(label.htmlFor);
     if (!menu) return false;
     menu.setAttribute('data-e2e', 'menu');
     return true;`,
    [label]);
  assert.ok(found, `a menu labelled ${label}`);
  await (await session.find('[data-e2e=menu]')).click();
  await (await session.find(`[data-e2e=menu] option[value="${value}"]`)).click();
  // A focused menu takes typed letters as a choice: leave it, so that the shortcuts see the keys.
  await session.executeSync('document.activeElement?.blur(); return true;');
}

/** Turns the settings switch labelled `label` to `on`, with a click as a person would. */
async function toggle(label, on) {
  const found = await session.executeSync(
    `document.querySelectorAll('[data-e2e]').forEach((e) => e.removeAttribute('data-e2e'));
     const label = [...document.querySelectorAll('.sv label')].find((l) => l.textContent.trim() === arguments[0]);
     const control = label && document.getElementById(label.htmlFor);
     if (!control || control.getAttribute('role') !== 'switch') return null;
     control.setAttribute('data-e2e', 'switch');
     return control.checked;`,
    [label]);
  assert.notEqual(found, null, `a switch labelled ${label}`);
  if (found !== on) await (await session.find('[data-e2e=switch]')).click();
}

const exists = (file) => access(file).then(() => true, () => false);

function axe() {
  return seriousViolations(session, ['.sv']);
}

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  await mkdir(artifacts, { recursive: true });
  root = await tempRoot('zc-e2e-settings-');
  const feed = await startFeedServer();
  ({ driver: env, session } = await startProgram({
    binary: program, root,
    // rpm: a kind that downloads and verifies but that this system does not start, so the test
    // ends with the verified package and the program running. No automatic check meanwhile.
    env: { ZELTOCAL_UPDATE_FEED: feed, ZELTOCAL_UPDATE_TEST_KEY: publicKey, ZELTOCAL_INSTALL_KIND: 'rpm',
      ZELTOCAL_UPDATE_FIRST_SECS: '86400' },
  }));
  await session.waitFor('return !!document.querySelector(".view")', { timeout: 30000 });
});

after(async () => {
  if (session) await session.close();
  if (env) await env.stop();
  if (root) await rm(root, { recursive: true, force: true });
  releasePackage?.();
  feedServer?.closeAllConnections();
  feedServer?.close();
});

test('an event deleted goes to the trash, and Restore in the settings brings it back', async () => {
  const made = await invoke('event_create', {
    draft: {
      calendarId: 'local:personal', summary: 'Dentista', location: '', description: '', allDay: false,
      start: localText(today, 10), end: localText(today, 11), tzid: null, rrule: null, alarms: [], attendees: [],
      free: false,
    },
  });
  await invoke('event_delete', { objectId: made.objectId, rid: null, scope: 'all' });
  assert.ok(!(await todays()).includes('Dentista'));

  await (await session.find('.tbar button[aria-label="Settings"]')).click();
  await session.waitFor('return [...document.querySelectorAll(".sv .item .title")].some((t) => t.textContent === "Dentista")',
    { timeout: 8000 });
  assert.match(await textOf('.sv .item .sub'), /^Deleted · /);
  assert.equal(await textOf('.hd .title'), 'Settings');
  await session.executeSync('document.querySelector(".sv .trash").scrollIntoView({ block: "center" }); return true;');
  await session.screenshot(path.join(artifacts, 'e2e-settings-trash.png'));

  await (await session.find('.sv .item button')).click();
  await session.waitFor(`return [...document.querySelectorAll('.toast .text')].some((t) => t.textContent.trim() === 'Event restored')`);
  await session.waitFor('return document.querySelector(".sv .trash .empty")?.textContent === "The trash is empty."');
  assert.ok((await todays()).includes('Dentista'));
  assert.deepEqual(await invoke('trash_list'), []);
});

test('menus change settings that the window and the native half follow', async () => {
  await choose('Theme', 'dark');
  await session.waitFor('return document.documentElement.dataset.theme === "dark"');
  assert.equal((await invoke('settings_get')).theme, 'dark');
  const background = await session.executeSync('return getComputedStyle(document.querySelector(".island")).backgroundColor');
  assert.equal(background, 'rgb(29, 30, 33)', 'the dark paper');

  // The title-bar menu stores "system" for the system bar, the value the native half draws it for.
  await choose('Title bar', 'system');
  await session.waitFor(`return [...document.querySelectorAll('.toast .text')].some((t) => t.textContent.trim() === 'Restart Zelto Calendar to apply it.')`);
  assert.equal((await invoke('settings_get')).titlebar, 'system');
  assert.equal((await invoke('app_info')).customTitlebar, false);
  await choose('Title bar', 'integrated');
  await until('app_info', (info) => info.customTitlebar === true);

  // The full week: seven days from the week start instead of Monday to Friday.
  await choose('Week view', 'full');
  await until('settings_get', (settings) => settings.workWeek === false);
  await press('w');
  await session.waitFor('return document.querySelectorAll(".cols .col").length === 7', { timeout: 8000 });
  await session.screenshot(path.join(artifacts, 'e2e-settings-full-week-dark.png'));
  await (await session.find('.tbar button[aria-label="Settings"]')).click();
  await session.waitFor('return !!document.querySelector(".sv")');
});

test('the length, reminder, week-number and sharing settings take effect where they act', async () => {
  const agenda = path.join(root, 'datos', 'agenda.ics');
  assert.ok(await exists(agenda), 'the agenda file is kept while sharing is on');
  await choose('Time format', '24');
  await choose('Default event length', '30');
  await choose('Default reminder', '-1');
  await toggle('Show week numbers', false);
  await toggle('Share my agenda with Zelto Dock and Zelto Mail', false);
  await until('settings_get', (s) =>
    s.timeFormat === '24' && s.defaultDuration === 30 && s.defaultAlarm === -1 && s.showWeekNumbers === false
    && s.dockShare === false);
  assert.equal(await exists(agenda), false, 'sharing off removes the agenda file');

  await press('w');
  await session.waitFor('return !!document.querySelector(".cols")', { timeout: 8000 });
  assert.equal(await session.executeSync('return document.querySelector(".hd .sub")?.textContent ?? ""'), '');
  await press('n');
  await session.waitFor('return !!document.querySelector(".editor")', { timeout: 8000 });
  const draft = await session.executeSync(
    `const e = document.querySelector('.editor');
     return { start: e.querySelector('input[aria-label="Start time"]').value,
              end: e.querySelector('input[aria-label="End time"]').value,
              reminder: e.querySelector('select[aria-label="Reminder"]').value };`);
  const minutes = (hhmm) => Number(hhmm.slice(0, 2)) * 60 + Number(hhmm.slice(3, 5));
  assert.equal((minutes(draft.end) - minutes(draft.start) + 1440) % 1440, 30, JSON.stringify(draft));
  assert.equal(draft.reminder, '-1');
  await press('\uE00C');
  await session.waitFor('return !document.querySelector(".editor")', { timeout: 8000 });

  await (await session.find('.tbar button[aria-label="Settings"]')).click();
  await session.waitFor('return !!document.querySelector(".sv")');
  await toggle('Share my agenda with Zelto Dock and Zelto Mail', true);
  await until('settings_get', (s) => s.dockShare === true);
  for (let n = 0; n < 100 && !(await exists(agenda)); n++) await new Promise((resolve) => setTimeout(resolve, 50));
  assert.ok(await exists(agenda), 'sharing on writes the agenda file again');
});

// Only a build with ZC_UPDATE_TEST_KEY trusts the feed signed with the test's own key.
const updateTestKey = process.env.ZC_UPDATE_TEST_KEY === '1';

test('the update panel goes from the check to the offer, the download and the verified package',
  { skip: !updateTestKey && 'needs ZC_UPDATE_TEST_KEY' }, async () => {
  const check = await session.find('.sv .check button');
  await check.click();
  await session.waitFor('return document.querySelector(".sv .upd .uv")?.textContent === "Version 0.2.0 is available"',
    { timeout: 15000 });
  assert.equal((await invoke('update_state')).state.kind, 'rpm');
  assert.equal(typeof (await invoke('settings_get')).lastUpdateCheck, 'number');
  await session.executeSync('document.querySelector("#about").scrollIntoView(); return true;');
  await session.screenshot(path.join(artifacts, 'e2e-settings-update-available.png'));

  const install = await session.executeSync(
    `const b = [...document.querySelectorAll('.sv .upd button')].find((e) => e.textContent.trim() === 'Install and restart');
     if (b) b.setAttribute('data-e2e', 'install');
     return !!b;`);
  assert.ok(install, 'an install button');
  await (await session.find('[data-e2e=install]')).click();
  await session.waitFor('return (document.querySelector(".sv .upd")?.textContent ?? "").includes("Downloading…")',
    { timeout: 15000 });
  const downloading = (await invoke('update_state')).state;
  assert.equal(downloading.state, 'downloading');
  assert.equal(downloading.total, pkg.length);
  await session.screenshot(path.join(artifacts, 'e2e-settings-update-downloading.png'));

  releasePackage();
  const ready = await until('update_state', (answer) => answer.state.state === 'ready', 15000);
  assert.match(ready.state.path, /updates\/zelto-calendar-0\.2\.0\.rpm$/);
  // This system starts no rpm installer: the verified package stays and the panel says why.
  await session.waitFor('return /no se sabe instalar «rpm» aquí/.test(document.querySelector(".sv .upd")?.textContent ?? "")',
    { timeout: 15000 });
  await session.screenshot(path.join(artifacts, 'e2e-settings-update-ready.png'));

  const version = (await invoke('app_info')).version;
  assert.equal(await textOf('.sv .notes summary'), `What’s new in ${version}`);
  await (await session.find('.sv .notes summary')).click();
  await session.waitFor('return document.querySelector(".sv .notes").open');
  assert.ok((await textOf('.sv .notes .text')).length > 20);
  await session.screenshot(path.join(artifacts, 'e2e-settings-about-dark.png'));
});

test('axe-core finds no serious or critical violation in the settings view, in either theme', async () => {
  await session.waitFor('return document.querySelector(".sv").getAnimations({ subtree: true }).length === 0');
  assert.deepEqual(await axe(), []);
  await choose('Theme', 'light');
  await session.waitFor('return document.documentElement.dataset.theme === "light"');
  await session.waitFor('return document.querySelector(".sv").getAnimations({ subtree: true }).length === 0');
  assert.deepEqual(await axe(), []);
  await session.executeSync('document.querySelector(".sv").scrollTop = 0; return true;');
  await session.screenshot(path.join(artifacts, 'e2e-settings-light.png'));
});

test('every control of the settings view is reached with Tab and shows its focus', async () => {
  // What Tab should reach: enabled controls, a radio group once (its checked radio).
  const expected = await session.executeSync(
    `const all = [...document.querySelectorAll('.sv button, .sv select, .sv input, .sv summary')];
     return all.filter((e) => !e.disabled && !(e.type === 'radio' && !e.checked)).length;`);
  await (await session.find('.tbar button[aria-label="Settings"]')).click();
  const reached = new Set();
  const unmarked = [];
  for (let n = 0; n < 400 && reached.size < expected; n++) {
    await press('\uE004');
    const focus = await session.executeSync(
      `const e = document.activeElement;
       if (!e || !e.closest('.sv')) return null;
       if (!e.dataset.e2eTab) e.dataset.e2eTab = String(document.querySelectorAll('[data-e2e-tab]').length);
       const style = getComputedStyle(e);
       return { id: e.dataset.e2eTab, what: e.outerHTML.slice(0, 80),
                visible: e.matches(':focus-visible') && style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2 };`);
    if (!focus) continue;
    reached.add(focus.id);
    if (!focus.visible) unmarked.push(focus.what);
  }
  assert.equal(reached.size, expected, 'every control takes the focus');
  assert.deepEqual(unmarked, [], 'every focused control shows its focus');
});
