import { beforeEach, describe, expect, it } from 'vitest';
import { setLocale } from '../i18n';
import { nameList, syncFailures, syncNotes, type ToldLists } from './syncNotes';
import type { SyncReport } from './types';

const report = (accountId: string, fields: Partial<SyncReport> = {}): SyncReport => ({
  accountId,
  pushed: 0,
  pulled: 0,
  deleted: 0,
  conflicts: 0,
  error: null,
  errorKind: null,
  refused: 0,
  leftOut: [],
  failedCalendars: [],
  ...fields,
});

const names: Record<string, string> = { 'caldav-1': 'Casa', 'google-1': 'ana@example.com' };
const nameOf = (id: string) => names[id] ?? id;

beforeEach(() => setLocale('en', '24'));

describe('syncNotes', () => {
  it('tells nothing of a clean pass', () => {
    expect(syncNotes([report('caldav-1', { pushed: 3, pulled: 9, deleted: 1 })], nameOf, new Map())).toEqual([]);
  });

  it('names the trash for every change a pass took back, refused or in conflict, in the plural the count needs', () => {
    const notes = syncNotes(
      [report('caldav-1', { conflicts: 1, refused: 1 }), report('google-1', { conflicts: 3 })],
      nameOf,
      new Map(),
    );
    expect(notes).toEqual([
      { text: 'Casa: 1 change couldn’t be saved to the server. It is in the trash.', trash: true },
      { text: 'ana@example.com: 3 changes couldn’t be saved to the server. They are in the trash.', trash: true },
    ]);
    setLocale('ru', '24');
    expect(syncNotes([report('caldav-1', { conflicts: 5 })], nameOf, new Map())[0]?.text).toBe(
      'Casa: 5 изменений не удалось сохранить на сервере. Они в корзине.',
    );
  });

  it('tells left-out objects once, again only when they change; withdrawals every time', () => {
    const told: ToldLists = new Map();
    const marred = report('caldav-1', { conflicts: 1, leftOut: ['Congreso'], failedCalendars: ['Trabajo'] });
    expect(syncNotes([marred], nameOf, told).map((n) => n.text)).toEqual([
      'Casa: 1 change couldn’t be saved to the server. It is in the trash.',
      'Casa: too large to sync: Congreso',
    ]);
    // The next background pass finds the same: only its own withdrawal is new.
    expect(syncNotes([marred], nameOf, told).map((n) => n.text)).toEqual([
      'Casa: 1 change couldn’t be saved to the server. It is in the trash.',
    ]);
    expect(syncNotes([report('caldav-1', { leftOut: ['Congreso', 'Boda'] })], nameOf, told).map((n) => n.text)).toEqual([
      'Casa: too large to sync: Congreso, Boda',
    ]);
    // Once all is well it is remembered as such, so the same trouble coming back is told again.
    expect(syncNotes([report('caldav-1')], nameOf, told)).toEqual([]);
    expect(syncNotes([report('caldav-1', { leftOut: ['Congreso'] })], nameOf, told)).toHaveLength(1);
  });

  it('lists at most three names and counts the rest', () => {
    expect(nameList(['a'])).toBe('a');
    expect(nameList(['a', 'b', 'c'])).toBe('a, b, c');
    expect(nameList(['a', 'b', 'c', 'd', 'e'])).toBe('a, b, c +2 more');
  });

  it('keeps each reported account’s failing calendars, an empty list for a sound one', () => {
    expect(syncFailures([report('caldav-1', { failedCalendars: ['Trabajo'] }), report('google-1')])).toEqual({
      'caldav-1': ['Trabajo'],
      'google-1': [],
    });
  });
});
