// What reaches the calendar while it starts, in the real window: the program is started with day links
// among its arguments, and a sibling (zc-link-peer) proposes an event the moment the link server
// listens, before the page has even run. The bad day links are logged and dropped, the good one shows
// its week, and the proposal the page could not hear of is found through the pending list and opens in
// the editor. Screenshots are saved as artifacts.

import assert from 'node:assert/strict';
import { mkdir, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { callWhenListening, linkFolders, logHolds, pageScriptsFrom } from './linkpeer.mjs';
import { startProgram, tempRoot } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const peer = process.env.ZC_LINK_PEER;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();
const FAKE_NOW = '2026-03-18T08:00:00Z';

let root;
let env;
let session;
let early;

const PROPOSAL = { title: 'Comida con Ana', start: '2026-03-19T11:00:00Z', end: '2026-03-19T12:30:00Z', all_day: false };

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  assert.ok(peer, 'ZC_LINK_PEER names the peer program');
  await mkdir(artifacts, { recursive: true });
  root = await tempRoot('zc-e2e-link-start-');
  const link = await linkFolders(root);
  early = callWhenListening(peer, link, 'note', 'calendar.create', PROPOSAL, 'al-arrancar-1');
  ({ driver: env, session } = await startProgram({
    binary: program,
    root,
    env: { ZELTOCAL_NO_SYNC: '1', ZELTOCAL_FAKE_NOW: FAKE_NOW, TZ: 'Europe/Berlin', ...link.env },
    args: ['zeltocal://day/2027-02-30', 'zeltocal://day/2027-3-01', 'zeltocal://day/2027-03-01/?desde=dock#arriba'],
  }));
  early = await early;
  await session.waitFor('return !!document.querySelector(".scroll > [role=grid]")', { timeout: 30000 });
});

after(async () => {
  if (session) await session.close();
  if (env) await env.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

test('a proposal sent before the page ran is taken from the pending list once it is up', async () => {
  assert.deepEqual(early.reply, { v: 1, re: 'al-arrancar-1', ok: true, result: { shown: true } });
  // It was answered before the page could listen for it.
  const scripts = await pageScriptsFrom(session);
  assert.ok(early.at < scripts, `answered at ${early.at}, the page's scripts ran from ${scripts}`);

  await session.waitFor(
    'return document.querySelector(".editor input[aria-label=\\"Add a title\\"]")?.value === "Comida con Ana"',
    { timeout: 10000 });
  await session.settled('.editor');
  await session.screenshot(path.join(artifacts, 'e2e-link-start-proposal.png'));
  assert.deepEqual(await session.invoke('link_pending'), { ok: true, value: [] });
  // Only a Save would write it.
  const day = { from: '2026-03-19T00:00:00Z', to: '2026-03-20T00:00:00Z' };
  assert.deepEqual(await session.invoke('instances', day), { ok: true, value: [] });
  await session.pressButton('.editor .foot', 'Cancel');
  await session.waitFor('return !document.querySelector(".editor")', { timeout: 8000 });
});

test('the day links among the start-up arguments: bad dates dropped, the good one shown', async () => {
  await logHolds(path.join(root, 'datos'), 'link: día no válido en zeltocal://day/2027-02-30');
  await logHolds(path.join(root, 'datos'), 'link: día no válido en zeltocal://day/2027-3-01');
  await session.waitFor('return document.querySelector(".view")?.dataset.view === "week"');
  const shown = await session.waitFor(
    `const days = [...document.querySelectorAll('.tg .heads .dh')].map((d) => d.textContent.replace(/\\s+/g, ' ').trim());
     return days[0] === 'Mon 1' &&
       { days, title: document.querySelector('.island h1').textContent, week: document.querySelector('.island .hd .sub').textContent };`,
    { timeout: 8000 });
  assert.deepEqual(shown, { days: ['Mon 1', 'Tue 2', 'Wed 3', 'Thu 4', 'Fri 5'], title: 'March 1 – 5', week: 'week 9' });
  await session.parkPointer();
  await session.screenshot(path.join(artifacts, 'e2e-link-start-day.png'));
});
