import { beforeEach, describe, expect, it } from 'vitest';
import { changeErrorText, connectErrorText } from './errors';
import { accountKindBadge, calendarLabel, calendarName, inkVar, lastSyncOfAccounts } from './lookups';
import { resetAppStore } from './store.svelte';
import type { Account, Calendar } from './types';

beforeEach(() => resetAppStore());

const account = (kind: string, email = '', lastSync: number | null = null) => ({ id: kind, kind, email, lastSync }) as Account;
const calendar = (accountId: string, name: string) => ({ id: `${accountId}:1`, accountId, name }) as Calendar;

describe('calendar labels', () => {
  it('names calendars with their provider and, where it tells something, the address', () => {
    const cases: [Calendar, Account | undefined, string][] = [
      [calendar('local', ''), account('local'), 'Personal · On this computer'],
      [calendar('local', 'Casa'), account('local', 'yo@example.com'), 'Casa · On this computer'],
      [calendar('google-1', 'Trabajo'), account('google', 'ana@example.com'), 'Trabajo · Google (ana@example.com)'],
      [calendar('google-1', 'ana@example.com'), account('google', 'ana@example.com'), 'ana@example.com · Google'],
      [calendar('ics-1', 'Festivos'), account('ics'), 'Festivos · Subscription'],
      [calendar('x', 'Otro'), account('exchange'), 'Otro · '],
      [calendar('x', 'Suelto'), undefined, 'Suelto · '],
    ];
    for (const [cal, acc, label] of cases) expect(calendarLabel(cal, acc)).toBe(label);
    expect(calendarName(undefined)).toBe('');
  });

  it('gives badges, ink variables and the latest sync of the syncing accounts', () => {
    expect(['google', 'microsoft', 'icloud', 'caldav', 'fastmail', 'ics', 'local', 'otro'].map(accountKindBadge)).toEqual(['G', 'M', 'iC', 'D', 'D', 'ics', '+', '·']);
    expect([inkVar('verde'), inkVar('', true), inkVar(null)]).toEqual(['var(--ink-verde)', 'var(--ink-azul-bg)', 'var(--ink-azul)']);
    expect(lastSyncOfAccounts([account('local', '', 900), account('google', '', 500), account('ics', '', 700), account('caldav')])).toBe(700);
    expect(lastSyncOfAccounts([account('local', '', 900)])).toBe(0);
  });
});

describe('connectErrorText', () => {
  const cases: [string, boolean, string | null][] = [
    ['auth|401 Unauthorized', false, 'The server rejected the username or password. If it offers app passwords, use one.'],
    ['auth|401 Unauthorized', true, 'Apple rejected it. Use an app-specific password (not your Apple ID password) and check the Apple ID.'],
    ['offline|dns', false, 'No connection. Check the network and try again.'],
    ['unavailable|todavía no', false, 'Not available in this build yet.'],
    ['cancelled|', false, null],
    ['quota|demasiadas peticiones', false, 'It couldn’t connect. demasiadas peticiones'],
    ['no se pudo leer la respuesta', false, 'It couldn’t connect. no se pudo leer la respuesta'],
    ['', false, 'It couldn’t connect.'],
  ];
  for (const [error, icloud, text] of cases) {
    it(`${JSON.stringify(error)}${icloud ? ' on the iCloud form' : ''}`, () => expect(connectErrorText(error, icloud)).toBe(text));
  }
});

describe('changeErrorText', () => {
  it('words the coded refusals of a change in the person’s language and keeps any other text', () => {
    const cases: [unknown, string][] = [
      ['readonly', 'That calendar is read-only.'],
      ['unsupported|Outlook no admite cambiar la hora de toda la serie: cambie solo esta repetición', 'Outlook can’t make this change to a repeating series.'],
      ['overrides|la nueva regla ya no incluye 20260314T120000', 'This change would leave out occurrences you changed one at a time. Change those first, or put them back in the series.'],
      ['evento no encontrado', 'evento no encontrado'],
      [new Error('tarea cancelada'), 'tarea cancelada'],
    ];
    for (const [error, text] of cases) expect(changeErrorText(error)).toBe(text);
  });
});
