import { describe, expect, it } from 'vitest';
import { badgeText, isSearchShortcut, railTitle, railVisible, windowControlsFor } from './chrome';

const press = (key: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({
  key,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe('title bar', () => {
  it('takes Ctrl or Meta with a listed key, never with Alt or Shift', () => {
    const cases: [ReturnType<typeof press>, boolean][] = [
      [press('k', { ctrlKey: true }), true],
      [press('K', { metaKey: true }), true],
      [press('k'), false],
      [press('k', { ctrlKey: true, shiftKey: true }), false],
      [press('k', { ctrlKey: true, altKey: true }), false],
      [press('j', { ctrlKey: true }), false],
    ];
    for (const [event, expected] of cases) expect(isSearchShortcut(event, ['k']), JSON.stringify(event)).toBe(expected);
  });

  it('draws the Windows controls only on Windows, the rounded ones elsewhere, none with system decorations', () => {
    expect(windowControlsFor(true, 'windows')).toBe('windows');
    expect(windowControlsFor(true, 'linux')).toBe('linux');
    expect(windowControlsFor(true, 'macos')).toBe('linux');
    expect(windowControlsFor(false, 'windows')).toBe('none');
  });
});

describe('application rail', () => {
  it('is drawn only when another application is listed, or always', () => {
    expect(railVisible([{ id: 'calendar' }], 'calendar', false)).toBe(false);
    expect(railVisible([], 'calendar', false)).toBe(false);
    expect(railVisible([{ id: 'calendar' }], 'calendar', true)).toBe(true);
    expect(railVisible([{ id: 'calendar' }, { id: 'mail' }], 'calendar', false)).toBe(true);
  });

  it('names an entry by its title, else the application, else its id', () => {
    expect(railTitle({ id: 'mail', title: 'Correo' })).toBe('Correo');
    expect(railTitle({ id: 'mail' })).toBe('Zelto Mail');
    expect(railTitle({ id: 'otra' })).toBe('otra');
  });

  it('counts up to 99 and shows "99+" above', () => {
    expect([undefined, 0, -3, 1, 99, 100, 120].map(badgeText)).toEqual(['', '', '', '1', '99', '99+', '99+']);
  });
});
