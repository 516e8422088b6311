import { flushSync, mount, tick } from 'svelte';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import type { Scope } from '../../app/types';
import { askScope, scopeFor } from './scope';
import { stubAnimations } from '../fixtures';
import ScopeDialog from './ScopeDialog.svelte';

beforeAll(stubAnimations);

afterEach(() => {
  document.body.innerHTML = '';
});

const radios = () => [...document.querySelectorAll<HTMLInputElement>('[role=radiogroup] input[type=radio]')];
const labels = () => [...document.querySelectorAll('[role=radiogroup] label')].map((label) => label.textContent?.trim());
const button = (text: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('.dlg button')].find((b) => b.textContent?.trim() === text);

async function open(props: { action: 'move' | 'save' | 'delete'; allowFollowing?: boolean }) {
  const opener = document.body.appendChild(document.createElement('button'));
  opener.focus();
  const onpick = vi.fn<(scope: Scope | null) => void>();
  mount(ScopeDialog, { target: document.body.appendChild(document.createElement('div')), props: { ...props, onpick } });
  flushSync();
  await tick();
  return { onpick, opener };
}

describe('ScopeDialog', () => {
  it.each([
    ['move', undefined, 'Change recurring event', 'OK', 'primary', ['This event', 'This and following events', 'All events']],
    ['save', false, 'Change recurring event', 'OK', 'primary', ['This event', 'All events']],
    ['delete', true, 'Delete recurring event', 'Delete', 'danger', ['This event', 'This and following events', 'All events']],
    ['delete', false, 'Delete recurring event', 'Delete', 'danger', ['This event', 'All events']],
  ] as const)('%s (following %s): title, choices and confirm button', async (action, allowFollowing, title, confirm, variant, choices) => {
    const { onpick } = await open({ action, allowFollowing });
    expect(document.querySelector('.dlg h2')?.textContent).toBe(title);
    expect(labels()).toEqual(choices);
    expect(radios()[0]?.checked).toBe(true);
    expect(document.activeElement).toBe(radios()[0]);
    expect(button(confirm)?.classList.contains(variant)).toBe(true);
    button(confirm)?.click();
    flushSync();
    expect(onpick).toHaveBeenCalledExactlyOnceWith('this');
  });

  it('answers the chosen value on confirm', async () => {
    const { onpick } = await open({ action: 'move' });
    radios()[1]?.click();
    flushSync();
    button('OK')?.click();
    flushSync();
    expect(onpick).toHaveBeenCalledExactlyOnceWith('following');
  });

  it.each([
    ['Escape', () => document.querySelector('.dlg')?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))],
    ['Cancel', () => button('Cancel')?.click()],
    ['a press on the scrim', () => {
      const scrim = document.querySelector('.scrim')!;
      for (const type of ['mousedown', 'mouseup', 'click']) scrim.dispatchEvent(new MouseEvent(type, { bubbles: true }));
    }],
  ])('%s answers null once and gives the focus back', async (_, act) => {
    const { onpick, opener } = await open({ action: 'delete' });
    radios()[2]?.click();
    act();
    flushSync();
    expect(onpick).toHaveBeenCalledExactlyOnceWith(null);
    await vi.waitFor(() => expect(document.querySelector('.dlg')).toBeNull());
    expect(document.activeElement).toBe(opener);
  });
});

describe('askScope', () => {
  it('resolves with the choice and removes the dialog', async () => {
    const answer = askScope('move');
    flushSync();
    await tick();
    radios()[2]?.click();
    button('OK')?.click();
    await expect(answer).resolves.toBe('all');
    await vi.waitFor(() => expect(document.querySelector('.scrim')).toBeNull());
  });

  it('acts at once with "all" on an event that does not repeat', async () => {
    await expect(scopeFor(false, 'delete')).resolves.toBe('all');
    expect(document.querySelector('.dlg')).toBeNull();
  });
});
