// The vault's lock as a person meets it in the real window: a damaged vault.key, and a vault.lock that a
// stopped process holds. The page says which key could not be read and what can be done, the start is
// never held by the lock, and nothing in the data folder is replaced while the vault stays locked.
// Screenshots are saved as artifacts.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createCipheriv, randomBytes } from 'node:crypto';
import { once } from 'node:events';
import { mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startProgram, tempRoot } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();

let root;
const running = [];

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  await mkdir(artifacts, { recursive: true });
  root = await tempRoot('zc-e2e-vault-');
});

after(async () => {
  for (const { session, driver } of running) {
    await session.close();
    await driver.stop();
  }
  if (root) await rm(root, { recursive: true, force: true });
});

/** A vault file as the program writes it: a 12-byte nonce, the entries' JSON under AES-256-GCM, the tag. */
function vaultBytes(key, entries) {
  const nonce = randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', key, nonce);
  const body = Buffer.concat([cipher.update(JSON.stringify(entries), 'utf8'), cipher.final()]);
  return Buffer.concat([nonce, body, cipher.getAuthTag()]);
}

async function start(data, env = {}) {
  const started = await startProgram({ binary: program, root, data, env: { ZELTOCAL_NO_SYNC: '1', ...env } });
  running.push(started);
  return started.session;
}

function bannerText(session) {
  return session.executeSync(
    'return document.querySelector(".island .vault .text")?.textContent.replace(/\\s+/g, " ").trim() ?? null');
}

async function openSettings(session) {
  await session.waitFor('return !!document.querySelector(".view")', { timeout: 30000 });
  await (await session.find('.tbar button[aria-label="Settings"]')).click();
  await session.waitFor('return document.querySelector(".view")?.dataset.view === "settings"');
}

test('a damaged vault.key: the page names the key file and what to do; the right key back and Retry open it', async () => {
  const data = path.join(root, 'llave-rota');
  await mkdir(data, { recursive: true, mode: 0o700 });
  const key = randomBytes(32);
  const vault = vaultBytes(key, { 'acc/caldav-a/password': 'clave' });
  const damaged = key.toString('base64').slice(2);
  await writeFile(path.join(data, 'vault.bin'), vault, { mode: 0o600 });
  await writeFile(path.join(data, 'vault.key'), damaged, { mode: 0o600 });

  const session = await start('llave-rota');
  await openSettings(session);
  await session.waitFor('return !!document.querySelector(".island .vault")');
  const text = await bannerText(session);
  assert.match(text, /vault\.key/, 'the banner names the key file');
  assert.doesNotMatch(text, /keyring/i, 'and does not blame the keyring');
  assert.match(text, /Put the right key back/);
  assert.match(text, new RegExp(data.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')), 'it names the data folder');
  await session.parkPointer();
  await session.screenshot(path.join(artifacts, 'e2e-vault-damaged-key.png'));

  // Retry with the key still damaged: the reason stays, and nothing was replaced.
  await session.pressButton('.island .vault', 'Retry');
  await session.waitFor(`return [...document.querySelectorAll('.toast .text')].some((t) => t.textContent.trim() === 'The vault is still locked')`);
  assert.match(await bannerText(session), /vault\.key/);
  assert.equal(await readFile(path.join(data, 'vault.key'), 'utf8'), damaged);
  assert.deepEqual(await readFile(path.join(data, 'vault.bin')), vault);
  assert.deepEqual((await readdir(data)).filter((name) => name.startsWith('vault.bin.')), []);

  // The right key back: Retry opens the vault, unless the background retry was first.
  await writeFile(path.join(data, 'vault.key'), key.toString('base64'));
  await session.executeSync(
    `[...document.querySelectorAll('.island .vault button')].find((b) => b.textContent.trim() === 'Retry')?.click();
     return true;`);
  await session.waitFor('return !document.querySelector(".island .vault")', { timeout: 30000 });
  const info = await session.invoke('app_info');
  assert.equal(info.value.vaultLocked, false);
  assert.equal(info.value.vaultLock, null);
});

test('a vault.lock held by a stopped process: the window comes up with the vault locked and why, and it opens once the lock is free', async () => {
  const data = path.join(root, 'cerrojo');
  await mkdir(data, { recursive: true, mode: 0o700 });
  // A process that takes the lock and stops itself, as a stopped import or a keyring prompt holds it.
  const holder = spawn('python3', ['-c', `
import fcntl, os, signal, sys
lock = open(sys.argv[1], 'a')
fcntl.flock(lock, fcntl.LOCK_EX)
print('held', flush=True)
os.kill(os.getpid(), signal.SIGSTOP)
`, path.join(data, 'vault.lock')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [line] = await once(holder.stdout, 'data');
  assert.equal(String(line).trim(), 'held');
  try {
    const spawned = Date.now();
    const session = await start('cerrojo', { ZELTOCAL_LOG: 'info' });
    await session.waitFor('return !!document.querySelector(".view")', { timeout: 30000 });
    console.log(`window up ${Date.now() - spawned} ms after the start, vault.lock still held`);
    // What the program itself took, from its first log line to the locked vault (the log counts whole
    // seconds): printed, not asserted, since a busy machine stretches every start. That the window is up
    // while the stopped process still holds the lock is what the test holds to.
    const log = await readFile(path.join(data, 'zeltocalendar.log'), 'utf8');
    const stamp = (pattern) => {
      const found = log.split('\n').find((l) => pattern.test(l));
      assert.ok(found, `a log line ${pattern}`);
      return Date.parse(found.match(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d/)[0]);
    };
    const waited = stamp(/bóveda BLOQUEADA/) - stamp(/datos en/);
    console.log(`the vault came up locked ${waited} ms into the start`);

    await openSettings(session);
    await session.waitFor('return !!document.querySelector(".island .vault")');
    assert.match(await bannerText(session), /Another Zelto Calendar process is using the vault/);
    assert.equal((await session.invoke('app_info')).value.vaultLock, 'busy');
    await session.parkPointer();
    await session.screenshot(path.join(artifacts, 'e2e-vault-lock-held.png'));

    holder.kill('SIGKILL');
    await once(holder, 'exit');
    // The background retry opens the vault; the banner goes with the `vault` event.
    await session.waitFor('return !document.querySelector(".island .vault")', { timeout: 60000 });
    assert.equal((await session.invoke('app_info')).value.vaultLocked, false);
    await session.screenshot(path.join(artifacts, 'e2e-vault-lock-released.png'));
  } finally {
    if (holder.exitCode === null && holder.signalCode === null) holder.kill('SIGKILL');
  }
});
