// The link in the real window: a sibling program (zc-link-peer) proposes an event over the calendar's
// socket; the proposal opens in the editor, and only the person's Save writes it. A request for an
// action the calendar does not serve is refused. Screenshots are saved as artifacts.

import assert from 'node:assert/strict';
import { access, mkdir, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { callCalendar, linkFolders } from './linkpeer.mjs';
import { startProgram } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const peer = process.env.ZC_LINK_PEER;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();
const FAKE_NOW = '2026-03-18T06:00:00Z';

let root;
let env;
let session;
let linkEnv;

/** Sends one request to the calendar as the sibling `from` and answers the reply as JSON. */
const call = (from, action, payload, id) => callCalendar(peer, linkEnv, from, action, payload, id);

const press = (container, text) => session.pressButton(container, text);

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  assert.ok(peer, 'ZC_LINK_PEER names the peer program');
  await mkdir(artifacts, { recursive: true });
  root = await mkdtemp(path.join(os.tmpdir(), 'zc-e2e-link-'));
  linkEnv = (await linkFolders(root)).env;
  ({ driver: env, session } = await startProgram({
    binary: program,
    root,
    env: { ZELTOCAL_NO_SYNC: '1', ZELTOCAL_FAKE_NOW: FAKE_NOW, TZ: 'Europe/Madrid', ...linkEnv },
  }));
  await session.waitFor('return !!document.querySelector(".scroll > [role=grid]")', { timeout: 15000 });
  // The manifest is written before the window exists, so the server listens by now.
  await access(path.join(root, 'shared', 'apps', 'calendar.json'));
});

after(async () => {
  if (session) await session.close();
  if (env) await env.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

test('a proposed event opens in the editor and is written only when saved', async () => {
  const proposal = { title: 'Café con Ana', start: '2026-03-18T10:00:00Z', end: '2026-03-18T11:00:00Z', all_day: false };
  for (let i = 0; i < 2; i++) {
    const reply = await call('note', 'calendar.create', proposal, 'propuesta-0001');
    assert.deepEqual(reply, { v: 1, re: 'propuesta-0001', ok: true, result: { shown: true } });
  }
  await session.waitFor(
    'return document.querySelector(".editor input[aria-label=\\"Add a title\\"]")?.value === "Café con Ana"',
    { timeout: 8000 });
  // Nothing is written before the person saves; the page has taken the one kept request.
  const day = { from: '2026-03-18T00:00:00Z', to: '2026-03-19T00:00:00Z' };
  assert.deepEqual(await session.invoke('instances', day), { ok: true, value: [] });
  assert.deepEqual(await session.invoke('link_pending'), { ok: true, value: [] });
  await session.screenshot(path.join(artifacts, 'link-proposal.png'));
  await press('.editor .foot', 'Save');
  await session.waitFor('return !document.querySelector(".editor")', { timeout: 8000 });
  await session.waitFor(
    'return [...document.querySelectorAll(".ev")].some((e) => e.textContent.includes("Café con Ana"))',
    { timeout: 8000 });
  await session.screenshot(path.join(artifacts, 'link-saved.png'));
  assert.equal((await session.invoke('instances', day)).value.length, 1);
});

test('an action the calendar does not serve is refused', async () => {
  const reply = await call('mail', 'calendar.respond', {}, 'respuesta-0001');
  assert.equal(reply.ok, false);
  assert.equal(reply.error.code, 'not_served');
});
