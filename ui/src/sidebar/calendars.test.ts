import { describe, expect, it } from 'vitest';
import type { Account, Calendar } from '../app/types';
import { calendarGroups, footerLine, groupTitle, rowTags, serverShortName, statusMark } from './calendars';

function account(id: string, kind: string, position: number, extra: Partial<Account> = {}): Account {
  return { id, kind, name: '', email: '', config: null, lastSync: null, lastError: null, position, ...extra };
}

function calendar(id: string, accountId: string, extra: Partial<Calendar> = {}): Calendar {
  return {
    id,
    accountId,
    remoteId: id,
    name: id,
    color: null,
    ink: 'azul',
    readonly: false,
    enabled: true,
    isDefault: false,
    position: 0,
    pending: 0,
    ...extra,
  };
}

const ago = (t: number) => `hace ${t}`;

describe('calendar groups', () => {
  it('lists remote accounts, then this computer, then every subscription in one group', () => {
    const accounts = [
      account('ics-1', 'ics', 1),
      account('local', 'local', 0),
      account('google-1', 'google', 3),
      account('ics-2', 'ics', 2),
      account('caldav-1', 'caldav', 4),
      account('google-empty', 'google', 0),
    ];
    const calendars = [
      calendar('ics-2:0', 'ics-2'),
      calendar('local:personal', 'local', { name: '' }),
      calendar('google-1:0', 'google-1'),
      calendar('ics-1:0', 'ics-1'),
      calendar('caldav-1:0', 'caldav-1'),
      calendar('google-1:1', 'google-1'),
    ];
    const groups = calendarGroups(accounts, calendars);
    expect(groups.map((g) => [g.acc?.id ?? null, g.cals.map((c) => c.id)])).toEqual([
      ['google-1', ['google-1:0', 'google-1:1']],
      ['caldav-1', ['caldav-1:0']],
      ['local', ['local:personal']],
      [null, ['ics-2:0', 'ics-1:0']],
    ]);
    expect(groups.map(groupTitle)).toEqual(['Google', 'CalDAV', 'On this computer', 'Subscriptions']);
    expect(groups[3]!.cals.map((c) => rowTags(groups[3]!, c, false).ics)).toEqual([true, true]);
  });

  it('names CalDAV groups by their server and falls back to the kind without a readable address', () => {
    const cases: [unknown, string][] = [
      [{ url: 'https://caldav.fastmail.com/dav/' }, 'Fastmail · CalDAV'],
      [{ url: 'https://www.example.org/cal' }, 'Example · CalDAV'],
      [{ url: 'https://cloud.nube.es/remote.php/dav' }, 'Nube · CalDAV'],
      [{ url: 'https://dav.caldav.net/' }, 'Caldav · CalDAV'],
      [{ url: 'http://radicale:5232/' }, 'Radicale · CalDAV'],
      // An address literal is kept whole: its first part names nothing.
      [{ url: 'http://127.0.0.1:5232/' }, '127.0.0.1 · CalDAV'],
      [{ url: 'https://192.168.1.10/dav/' }, '192.168.1.10 · CalDAV'],
      [{ url: 'http://[::1]:5232/' }, '[::1] · CalDAV'],
      [{ url: 'https://[2001:db8::1]/' }, '[2001:db8::1] · CalDAV'],
      [{ url: 'not an address' }, 'CalDAV'],
      [null, 'CalDAV'],
    ];
    for (const [config, title] of cases) {
      const acc = account('caldav-1', 'caldav', 0, { config });
      expect(groupTitle({ acc, cals: [] }), JSON.stringify(config)).toBe(title);
    }
    const icloud = account('icloud-1', 'icloud', 0, { config: { url: 'https://caldav.icloud.com/' } });
    expect(groupTitle({ acc: icloud, cals: [] })).toBe('iCloud');
    expect(serverShortName('https://www/')).toBe('Www');
  });
});

describe('status marks and tags', () => {
  it('warns by error kind, shows the last sync of remote accounts, and nothing for this computer', () => {
    expect(statusMark(account('g', 'google', 0, { lastError: 'auth' }), ago)).toEqual({ kind: 'error', tip: 'Sign in again' });
    expect(statusMark(account('g', 'google', 0, { lastError: 'offline' }), ago)).toEqual({ kind: 'error', tip: 'Offline' });
    expect(statusMark(account('g', 'google', 0, { lastError: 'other' }), ago)).toEqual({ kind: 'error', tip: 'Couldn’t sync' });
    expect(statusMark(account('l', 'local', 0, { lastError: 'other' }), ago)?.kind).toBe('error');
    expect(statusMark(account('g', 'google', 0, { lastSync: 1700 }), ago)).toEqual({ kind: 'synced', tip: 'hace 1700' });
    expect(statusMark(account('g', 'google', 0), ago)).toEqual({ kind: 'synced', tip: '' });
    expect(statusMark(account('local', 'local', 0, { lastSync: 5 }), ago)).toBeNull();
    expect(statusMark(null, ago)).toBeNull();
  });

  it('tags Graph only on the default calendar of a leading Microsoft account, and locks read-only account calendars', () => {
    const ms = { acc: account('microsoft-1', 'microsoft', 0), cals: [] };
    const main = calendar('m:0', 'microsoft-1', { isDefault: true, readonly: true });
    expect(rowTags(ms, main, true)).toEqual({ ics: false, graph: true, lock: true });
    expect(rowTags(ms, main, false).graph).toBe(false);
    expect(rowTags(ms, calendar('m:1', 'microsoft-1'), true).graph).toBe(false);
    const subscriptions = { acc: null, cals: [] };
    expect(rowTags(subscriptions, calendar('i:0', 'ics-1', { readonly: true }), true)).toEqual({ ics: true, graph: false, lock: false });
  });
});

describe('status footer', () => {
  it('names the first account in trouble whatever the sync times, then the last sync, then this computer', () => {
    const failing = account('g2', 'google', 1, { name: '', email: 'ana@example.org', lastError: 'auth' });
    const later = account('g3', 'google', 2, { name: 'Trabajo', lastError: 'offline' });
    expect(footerLine([account('g1', 'google', 0, { lastSync: 99 }), failing, later], 99, ago)).toEqual({
      text: 'Problem with ana@example.org',
      warn: true,
    });
    expect(footerLine([later], 0, ago).text).toBe('Problem with Trabajo');
    expect(footerLine([account('g1', 'google', 0, { lastSync: 99 })], 99, ago)).toEqual({ text: 'Synced hace 99', warn: false });
    expect(footerLine([account('local', 'local', 0)], 0, ago)).toEqual({ text: 'Everything on this computer', warn: false });
  });
});
