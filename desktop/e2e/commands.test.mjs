// The command layer end to end: the real program in a real window under Xvfb, driven by
// WebKitWebDriver. The page's own bridge (window.__zcShell) creates, changes, deletes and restores an
// event, and hears `changed` after each change.

import assert from 'node:assert/strict';
import { mkdir, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startProgram, tempRoot } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();

let root;
let env;
let session;

function invoke(cmd, args = {}) {
  return session.invoke(cmd, args);
}

async function ok(cmd, args) {
  const reply = await invoke(cmd, args);
  assert.equal(reply.ok, true, `${cmd}: ${reply.error}`);
  return reply.value;
}

// Records the `changed` events that a command's change tail sends. The background sync loop also
// sends `changed` ("sync") on its own timer and after each local change wakes it; those are left out.
function listenChanged() {
  return session.executeSync(
    `const list = window.__e2eChanged = [];
     window.__zcShell.listen('changed', (event) => {
       const payload = event.payload ?? event;
       if (payload.why !== 'sync') list.push(payload);
     });
     return true;`);
}

// Waits until `count` changed events have arrived and takes them.
async function changed(count) {
  const list = await session.waitFor(
    `const list = window.__e2eChanged || []; return list.length >= ${count} && list.splice(0);`,
    { timeout: 8000 });
  return list;
}

const month = { from: '2025-03-01T00:00:00.000Z', to: '2025-04-01T00:00:00.000Z' };

function draft(summary) {
  return { calendarId: 'local:personal', summary, start: '2025-03-12T09:30:00', end: '2025-03-12T10:30:00', tzid: 'UTC' };
}

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  await mkdir(artifacts, { recursive: true });
  root = await tempRoot('zc-e2e-commands-');
  ({ driver: env, session } = await startProgram({ binary: program, root, env: { ZELTOCAL_NO_SYNC: '1' } }));
  await session.waitFor('return !!window.__zcShell');
  await listenChanged();
});

after(async () => {
  if (session) await session.close();
  if (env) await env.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

test('an event is created, changed, deleted and brought back through the page', async () => {
  const created = await ok('event_create', { draft: draft('Revisión') });
  assert.deepEqual(Object.keys(created), ['journal', 'objectId']);
  assert.deepEqual(await changed(1), [{ why: 'local' }]);
  let listed = await ok('instances', month);
  assert.equal(listed.length, 1);
  assert.equal(listed[0].summary, 'Revisión');
  assert.equal(listed[0].start, '2025-03-12T09:30:00Z');

  const updateJournal = await ok('event_update',
    { objectId: created.objectId, rid: null, scope: 'all', draft: draft('Revisión final') });
  assert.equal(typeof updateJournal, 'number');
  assert.deepEqual(await changed(1), [{ why: 'local' }]);
  assert.equal((await ok('instances', month))[0].summary, 'Revisión final');

  const deleteJournal = await ok('event_delete', { objectId: created.objectId, scope: 'all' });
  assert.deepEqual(await changed(1), [{ why: 'local' }]);
  assert.deepEqual(await ok('instances', month), []);

  assert.equal(await ok('undo', { journal: deleteJournal }), null);
  assert.deepEqual(await changed(1), [{ why: 'local' }]);
  listed = await ok('instances', month);
  assert.equal(listed.length, 1);
  assert.equal(listed[0].summary, 'Revisión final');

  assert.deepEqual(await invoke('undo', { journal: deleteJournal }), { ok: false, error: 'nada que deshacer' });
});

test('refusals reach the page as one text, from the main thread and from the pool alike', async () => {
  assert.deepEqual(await invoke('undo', { journal: 1.5 }), {
    ok: false,
    error: 'invalid args `journal` for command `undo`: invalid type: floating point `1.5`, expected i64',
  });
  assert.deepEqual(await invoke('detail', {}), {
    ok: false,
    error: 'invalid args `objectId` for command `detail`: command detail missing required key objectId',
  });
  assert.deepEqual(await invoke('respond', { inviteId: 'inv:x', partstat: 'accepted' }), {
    ok: false,
    error: 'invalid args `comment` for command `respond`: command respond missing required key comment',
  });
  // The bytes are made in the page: WebDriver would hand a typed array over as a plain object.
  const bytes = await session.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.__zcShell.invoke('undo', new Uint8Array([1, 2])).then(
       (value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`);
  assert.deepEqual(bytes, {
    ok: false,
    error: 'invalid args `journal` for command `undo`: command undo expected a value for key journal but the IPC call used a bytes payload',
  });
  assert.deepEqual(await invoke('Undo', {}), { ok: false, error: 'Command Undo not found' });
  const settings = await ok('settings_get');
  assert.equal(settings.theme, 'system');
});
