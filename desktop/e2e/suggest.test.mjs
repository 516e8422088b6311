// The suggestion dialog in the real window, against a suggestions service served here on 127.0.0.1
// (ZELTO_SUGGEST_URL): it opens from the settings' link with the version and system filled in; a short
// message and a bad address are refused in the page, so the service hears nothing and no outbox is
// written; a refusal by the service stays in the dialog; in Spanish the request names "es-ES" and the
// service gets it at once; with the service gone the suggestion waits in the outbox and the dialog says
// it was saved. axe-core finds nothing serious in the dialog in either theme. Screenshots are saved as
// artifacts.

import assert from 'node:assert/strict';
import { mkdir, readFile, rm, stat } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { seriousViolations } from './axe.mjs';
import { startProgram, tempRoot } from './webdriver.mjs';

const program = process.env.ZC_PROGRAM;
const artifacts = process.env.ZC_E2E_ARTIFACTS ?? os.tmpdir();
const SERVICE_PATH = '/api/app/v1/sugerencias';
const ESCAPE = '\uE00C';

let root;
let driver;
let session;
let outbox;

// The service: every request it gets, and the status it answers with.
const received = [];
let status = 201;
let service;

async function startService() {
  service = http.createServer((request, response) => {
    let body = '';
    request.setEncoding('utf8');
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      received.push({ method: request.method, url: request.url, type: request.headers['content-type'], body });
      response.writeHead(status, { 'Content-Type': 'application/json' });
      response.end('{}');
    });
  });
  await new Promise((resolve) => service.listen(0, '127.0.0.1', resolve));
  return `http://127.0.0.1:${service.address().port}${SERVICE_PATH}`;
}

async function invoke(cmd, args = {}) {
  const answer = await session.invoke(cmd, args);
  assert.ok(answer.ok, `${cmd}: ${answer.error}`);
  return answer.value;
}

function press(...keys) {
  return session.command('POST', '/actions', {
    actions: [{ type: 'key', id: 'keys', actions: keys.flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]) }],
  });
}

/** Ctrl+Enter, with Control held while Enter goes down and up. */
function ctrlEnter() {
  return session.command('POST', '/actions', {
    actions: [{ type: 'key', id: 'keys', actions: [
      { type: 'keyDown', value: '\uE009' }, { type: 'keyDown', value: '\uE007' },
      { type: 'keyUp', value: '\uE007' }, { type: 'keyUp', value: '\uE009' },
    ] }],
  });
}

async function type(selector, text) {
  const element = await session.find(selector);
  await session.command('POST', `/element/${element.id}/clear`, {});
  if (text) await session.command('POST', `/element/${element.id}/value`, { text });
}

const textOf = (selector) => session.executeSync(
  'return document.querySelector(arguments[0])?.textContent.replace(/\\s+/g, " ").trim() ?? null', [selector]);

const exists = (file) => stat(file).then(() => true, () => false);

/** Opens the settings and, from the link at the bottom of the about card, the suggestion dialog. */
async function openDialog(link) {
  if (!(await session.executeSync('return !!document.querySelector(".sv")'))) {
    await (await session.find('.tbar button[aria-label="Settings"]')).click();
    await session.waitFor('return !!document.querySelector(".sv .links")', { timeout: 8000 });
  }
  await session.executeSync('document.querySelector(".sv .links").scrollIntoView({ block: "center" }); return true;');
  await session.pressButton('.sv .links', link);
  await session.settled('.dlg');
}

async function closed() {
  await session.waitFor('return !document.querySelector(".dlg")', { timeout: 8000 });
}

async function toastSaid(text) {
  await session.waitFor(`return [...document.querySelectorAll('.toast .text')].some((t) => t.textContent.trim() === ${JSON.stringify(text)})`,
    { timeout: 30000 });
}

before(async () => {
  assert.ok(program, 'ZC_PROGRAM names the program');
  await mkdir(artifacts, { recursive: true });
  root = await tempRoot('zc-e2e-suggest-');
  outbox = path.join(root, 'datos', 'suggestions', 'outbox.json');
  const url = await startService();
  ({ driver, session } = await startProgram({
    binary: program, root,
    // No update check while the test runs: it would reach out to the real feed.
    env: { ZELTO_SUGGEST_URL: url, ZELTO_SUGGEST_TEST: '1', ZELTOCAL_NO_SYNC: '1', ZELTOCAL_UPDATE_FIRST_SECS: '86400',
      TZ: 'Europe/Berlin', LANGUAGE: 'en', ZELTOCAL_FAKE_NOW: '2026-03-18T09:00:00Z' },
  }));
  await session.waitFor('return !!document.querySelector(".view")', { timeout: 30000 });
});

after(async () => {
  if (session) await session.close();
  if (driver) await driver.stop();
  if (root) await rm(root, { recursive: true, force: true });
  service?.closeAllConnections();
  service?.close();
});

test('the settings link opens the dialog; a short message and a bad address are refused in the page', async () => {
  await openDialog('Send a suggestion');
  assert.equal(await textOf('.dlg h2'), 'Suggestions and problems');
  assert.equal(await session.executeSync('return document.activeElement === document.querySelector(".dlg textarea")'), true,
    'the message has the focus');
  const { version } = await invoke('app_info');
  const { os: system } = await invoke('suggest_info');
  await session.waitFor(`return document.querySelector('.dlg .auto').textContent.includes(${JSON.stringify(`(${version})`)})`);
  assert.equal(await textOf('.dlg .auto'),
    `The app version (${version}) and your system (${system}) are added, and nothing else. Only the Karvonix team reads it. Nothing is published.`);
  await session.screenshot(path.join(artifacts, 'e2e-suggest-open.png'));

  await type('.dlg textarea', '  ab  ');
  await session.pressButton('.dlg', 'Send');
  await session.waitFor('return document.querySelector(".dlg [role=alert]")?.textContent.trim() === "Write a little more first."');

  await type('.dlg textarea', 'The week view jumps when I scroll.');
  await type('.dlg input[type=email]', 'ana@example');
  await session.pressButton('.dlg', 'Send');
  await session.waitFor('return document.querySelector(".dlg [role=alert]")?.textContent.trim() === "That email address doesn’t look right."');
  await session.screenshot(path.join(artifacts, 'e2e-suggest-bad-email.png'));

  assert.deepEqual(received, [], 'the service heard nothing');
  assert.equal(await exists(outbox), false, 'nothing was queued');
});

test('axe-core finds nothing serious in the dialog, in either theme', async () => {
  assert.deepEqual(await seriousViolations(session, ['.dlg']), []);
  await invoke('settings_set', { patch: { theme: 'dark' } });
  // Colours are checked once the theme's transitions have ended: the buttons fade to the dark card.
  await session.waitFor(`return document.documentElement.dataset.theme === 'dark' && document.getAnimations().length === 0
    && getComputedStyle(document.querySelector('.dlg .actions .secondary')).backgroundColor
       === getComputedStyle(document.querySelector('.dlg')).backgroundColor`);
  assert.deepEqual(await seriousViolations(session, ['.dlg']), []);
  await session.screenshot(path.join(artifacts, 'e2e-suggest-dark.png'));
});

test('a suggestion the service refuses stays in the dialog with the reason', async () => {
  status = 400;
  await type('.dlg input[type=email]', 'ana@example.org');
  await session.pressButton('.dlg', 'Send');
  await session.waitFor('return document.querySelector(".dlg [role=alert]")?.textContent.trim() === "el servicio rechazó la sugerencia"',
    { timeout: 30000 });
  assert.equal(received.length, 1);
  assert.equal(await session.executeSync('return document.querySelector(".dlg textarea").value'), 'The week view jumps when I scroll.');
  assert.equal(await exists(outbox), false, 'a refused suggestion leaves the outbox');
  await press(ESCAPE);
  await closed();
});

test('in Spanish the request names es-ES, and the service takes it at once', async () => {
  status = 201;
  received.length = 0;
  await invoke('settings_set', { patch: { language: 'es', theme: 'light' } });
  await session.waitFor('return document.documentElement.lang === "es" && document.documentElement.dataset.theme === "light"');
  await openDialog('Enviar una sugerencia');
  await session.executeSync(
    `[...document.querySelectorAll('.dlg .kind')].find((l) => l.textContent.trim() === 'Algo va mal').setAttribute('data-e2e', 'kind');
     return true;`);
  await (await session.find('[data-e2e=kind]')).click();
  await session.waitFor('return document.querySelector(".dlg textarea").placeholder === "¿Qué ha pasado y qué esperaba que pasara?"');
  await type('.dlg input[type=email]', '  ana@example.org ');
  await type('.dlg textarea', '  La vista semanal salta.  ');
  await session.screenshot(path.join(artifacts, 'e2e-suggest-es.png'));
  await ctrlEnter();
  await toastSaid('Enviado. ¡Gracias!');
  await closed();

  assert.equal(received.length, 1);
  const [{ method, url, type: contentType, body }] = received;
  assert.deepEqual([method, url], ['POST', SERVICE_PATH]);
  assert.match(contentType, /^application\/json/);
  const sent = JSON.parse(body);
  const { version } = await invoke('app_info');
  const { os: system } = await invoke('suggest_info');
  assert.match(sent.id, /^[0-9a-f]{32}$/);
  assert.deepEqual({ ...sent, id: 'x' }, {
    app: 'calendar', correo: 'ana@example.org', id: 'x', idioma: 'es-ES', prueba: true, so: system, texto: 'La vista semanal salta.',
    tipo: 'fallo', version,
  });
  assert.equal(await exists(outbox), false);
});

test('with the service gone the suggestion waits in the outbox and the dialog says it was saved', async () => {
  await new Promise((resolve) => {
    service.closeAllConnections();
    service.close(resolve);
  });
  await openDialog('Enviar una sugerencia');
  await type('.dlg textarea', 'Más colores, por favor.');
  await session.pressButton('.dlg', 'Enviar');
  await toastSaid('Guardado. Se enviará cuando vuelva a tener conexión.');
  await closed();
  await session.screenshot(path.join(artifacts, 'e2e-suggest-queued.png'));

  const records = JSON.parse(await readFile(outbox, 'utf8'));
  assert.equal(records.length, 1);
  assert.equal(records[0].texto, 'Más colores, por favor.');
  assert.equal(records[0].tipo, 'sugerencia');
  assert.equal(records[0].idioma, 'es-ES');
  assert.equal('correo' in records[0], false, 'no address, no key');
  assert.equal((await stat(outbox)).mode & 0o777, 0o600);
});
