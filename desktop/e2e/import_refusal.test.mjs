// A calendar file too big to preview, opened with the program as a person opening it would: the window
// says so in a toast instead of dropping it in silence or freezing on it. The screenshot is saved as an
// artifact.

import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startDriver, tempRoot } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();

// One event more than a preview takes (the engine's MAX_IMPORT_EVENTS).
const EVENTS = 75_001;

let root;
let env;
let session;

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  await mkdir(artifacts, { recursive: true });
  root = await tempRoot('zc-e2e-import-refusal-');
  const file = path.join(root, 'todo.ics');
  const lines = ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//e2e//e2e//EN'];
  for (let i = 0; i < EVENTS; i++) {
    lines.push('BEGIN:VEVENT', `UID:${i}@e2e`, 'DTSTART:20250301T093000Z', `SUMMARY:Cita ${i}`, 'END:VEVENT');
  }
  await writeFile(file, [...lines, 'END:VCALENDAR', ''].join('\r\n'));
  const runtimeDir = await mkdtemp(path.join(root, 'run-'));
  env = await startDriver({
    env: { ZELTOCAL_DATA_DIR: path.join(root, 'datos'), XDG_RUNTIME_DIR: runtimeDir, ZELTOCAL_KEYRING: 'off' },
  });
  session = await env.newSession({ binary: program, args: [file] });
  await session.waitFor('return !!document.querySelector(".view")', { timeout: 30000 });
});

after(async () => {
  if (session) await session.close();
  if (env) await env.stop();
  if (root) await rm(root, { recursive: true, force: true });
});

test('a file of more events than a preview takes is refused in words', async () => {
  const told = 'That file is too big to import at once. Split it into smaller files.';
  await session.waitFor(`return document.querySelector('.toast .text')?.textContent === ${JSON.stringify(told)}`,
    { timeout: 15000 });
  assert.equal(await session.executeSync('return !!document.querySelector(".imp")'), false, 'no preview opened');
  await session.settled('.toast');
  await session.screenshot(path.join(artifacts, 'e2e-import-refusal.png'));
});
