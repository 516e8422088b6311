import { flushSync, mount, tick, unmount } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeShell, type FakeShell } from '../app/fakeShell';
import { appStore, initialAppStore } from '../app/store.svelte';
import { setLocale } from '../i18n';
import { toastStore } from '../kit/toasts.svelte';
import { stubAnimations } from '../views/fixtures';
import SuggestDialog from './SuggestDialog.svelte';

beforeAll(stubAnimations);

let shell: FakeShell;
let dialog: ReturnType<typeof mount> | null = null;

beforeEach(() => {
  Object.assign(appStore, initialAppStore());
  appStore.suggest = true;
  toastStore.items = [];
  setLocale('en', 'auto');
  shell = installFakeShell({
    suggest_info: () => ({ version: '0.1.11', os: 'Debian GNU/Linux 12 (bookworm) (x86_64)' }),
    suggest_send: () => 'sent',
  });
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(async () => {
  if (dialog) await unmount(dialog);
  dialog = null;
  delete window.__zcShell;
  document.body.innerHTML = '';
  setLocale('en', 'auto');
  vi.restoreAllMocks();
});

async function settle() {
  for (let i = 0; i < 5; i++) await tick();
  await new Promise((resolve) => setTimeout(resolve, 0));
  flushSync();
}

async function open() {
  dialog = mount(SuggestDialog, { target: document.body });
  await settle();
}

const q = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const text = (element: Element | null) => element?.textContent?.replace(/\s+/g, ' ').trim() ?? '';
const textarea = () => q<HTMLTextAreaElement>('textarea')!;
const emailField = () => q<HTMLInputElement>('input[type="email"]')!;
const sendButton = () => [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => text(b) === 'Send')!;
const alertLine = () => text(q('[role="alert"]')) || null;
const sends = () => shell.calls.filter((call) => call.cmd === 'suggest_send');
const toasts = () => toastStore.items.map((toast) => toast.text);

function type(field: HTMLInputElement | HTMLTextAreaElement, value: string) {
  field.value = value;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

async function send() {
  sendButton().click();
  await settle();
}

describe('the suggestion dialog', () => {
  it('starts on an idea with the focus in the message, and fills in the version and system once known', async () => {
    const info = deferred<unknown>();
    shell.answers.suggest_info = () => info.promise;
    await open();
    expect(text(q('[role="dialog"] h2'))).toBe('Suggestions and problems');
    expect(q<HTMLInputElement>('input[type="radio"]:checked')!.value).toBe('sugerencia');
    expect(document.activeElement).toBe(textarea());
    expect(textarea().placeholder).toBe('What would make your calendar better?');
    expect(text(q('.auto'))).toBe(
      'The app version (…) and your system (…) are added, and nothing else. Only the Karvonix team reads it. Nothing is published.',
    );
    info.resolve({ version: '0.1.11', os: 'Debian GNU/Linux 12 (bookworm) (x86_64)' });
    await settle();
    expect(text(q('.auto'))).toMatch(/^The app version \(0\.1\.11\) and your system \(Debian GNU\/Linux 12 \(bookworm\) \(x86_64\)\)/);
    q<HTMLInputElement>('input[value="fallo"]')!.click();
    flushSync();
    expect(textarea().placeholder).toBe('What happened, and what did you expect instead?');
    expect(shell.calls.map((call) => call.cmd)).toEqual(['suggest_info']);
  });

  it('keeps "…" when the version and system cannot be read', async () => {
    shell.answers.suggest_info = () => Promise.reject('no');
    await open();
    expect(text(q('.auto'))).toMatch(/^The app version \(…\) and your system \(…\)/);
  });

  it.each([
    ['  ab  ', '', 'Write a little more first.'],
    ['The week view jumps', 'ana@example', 'That email address doesn’t look right.'],
  ])('refuses %j with %j without asking the native half', async (message, address, shown) => {
    await open();
    type(textarea(), message);
    type(emailField(), address);
    await send();
    expect(alertLine()).toBe(shown);
    expect(sends()).toEqual([]);
    expect(appStore.suggest).toBe(true);
  });

  it.each([
    ['queued', 'Saved. It will be sent when you’re back online.'],
    ['sent', 'Sent. Thank you!'],
  ])('answered %s: sends the trimmed request, tells so and closes', async (answer, toast) => {
    shell.answers.suggest_send = () => answer;
    await open();
    q<HTMLInputElement>('input[value="fallo"]')!.click();
    type(textarea(), '  The week view jumps  ');
    type(emailField(), '   ');
    await send();
    expect(sends().map((call) => call.args)).toEqual([
      { req: { kind: 'fallo', text: 'The week view jumps', email: null, lang: 'en' } },
    ]);
    expect(toasts()).toEqual([toast]);
    expect(appStore.suggest).toBe(false);
  });

  it.each([
    ['bad_email', 'That email address doesn’t look right.'],
    ['too_short', 'Write a little more first.'],
    ['too_long', 'too_long'],
    ['el servicio rechazó la sugerencia', 'el servicio rechazó la sugerencia'],
  ])('a refusal %j stays open with its line and what was typed', async (refusal, shown) => {
    shell.answers.suggest_send = () => Promise.reject(refusal);
    await open();
    type(textarea(), 'More colours');
    type(emailField(), 'ana@example.org');
    await send();
    expect(alertLine()).toBe(shown);
    expect(appStore.suggest).toBe(true);
    expect([textarea().value, emailField().value]).toEqual(['More colours', 'ana@example.org']);
    expect(toasts()).toEqual([]);
  });

  it('sends once while a sending runs, and clears the last error when it tries again', async () => {
    const answer = deferred<unknown>();
    shell.answers.suggest_send = () => answer.promise;
    await open();
    await send();
    expect(alertLine()).toBe('Write a little more first.');
    type(textarea(), 'More colours');
    sendButton().click();
    flushSync();
    expect(alertLine()).toBeNull();
    expect(sendButton().disabled).toBe(true);
    textarea().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true }));
    await settle();
    expect(sends()).toHaveLength(1);
    answer.resolve('sent');
    await settle();
    expect(appStore.suggest).toBe(false);
  });

  it('sends with Ctrl+Enter in the message, naming Spanish of Spain in full', async () => {
    setLocale('es', 'auto');
    await open();
    type(textarea(), 'Más colores');
    textarea().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true }));
    await settle();
    expect(sends().map((call) => (call.args.req as { lang: string }).lang)).toEqual(['es-ES']);
    expect(toasts()).toEqual(['Enviado. ¡Gracias!']);
  });

  it.each([
    ['Escape', () => document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))],
    ['Cancel', () => [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => text(b) === 'Cancel')!.click()],
  ])('%s closes without sending', async (_, close) => {
    await open();
    type(textarea(), 'More colours');
    close();
    await settle();
    expect(appStore.suggest).toBe(false);
    expect(sends()).toEqual([]);
  });
});
