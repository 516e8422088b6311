import { describe, expect, it, vi } from 'vitest';
import type { Account, Invitation } from '../../app/types';
import { calendar } from '../fixtures';
import {
  clashNote,
  clashTimeline,
  inviteChangesLine,
  inviteRepeatsLine,
  inviteSourceLabel,
  invitesOfTab,
  tabCounts,
} from './invitations';

vi.stubEnv('TZ', 'Europe/Madrid');

const at = (h: number, m = 0) => new Date(2026, 2, 12, h, m).toISOString();
const round = (n: number) => Math.round(n * 10) / 10;

describe('clashTimeline', () => {
  it('starts an hour before a start on the hour and draws the inner ticks', () => {
    const line = clashTimeline({ start: at(10), end: at(11), conflicts: [{ summary: 'Dentist', start: at(10, 30), end: at(13), calendarId: 'c' }] });
    expect(line.origin.getHours()).toBe(9);
    expect(line.spanMs).toBe(3.5 * 3_600_000);
    expect([round(line.invite.left), round(line.invite.width)]).toEqual([28.6, 28.6]);
    // The conflict runs past the bar's end and is cut there.
    expect([round(line.conflicts[0]!.left), round(line.conflicts[0]!.width)]).toEqual([42.9, 57.1]);
    expect(line.ticks.map((t) => t.at.getHours())).toEqual([10, 11, 12]);
  });

  it('starts at the whole hour before a start off the hour and spans at least three hours', () => {
    const line = clashTimeline({ start: at(10, 30), end: at(11), conflicts: [] });
    expect(line.origin.getHours()).toBe(10);
    expect(line.spanMs).toBe(3 * 3_600_000);
    expect(line.ticks.map((t) => t.at.getHours())).toEqual([11, 12]);
  });

  it('widens the tick step on long spans and gives a zero-length event a visible width', () => {
    const long = clashTimeline({ start: at(8), end: at(16), conflicts: [] });
    // 7 to 17:30 is 10.5 hours: a tick every 4 hours, 7:00 itself at the edge.
    expect(long.ticks.map((t) => t.at.getHours())).toEqual([11, 15]);
    const instant = clashTimeline({ start: at(10, 15), end: at(10, 15), conflicts: [] });
    expect(instant.invite.width).toBe(2);
  });
});

describe('tabs', () => {
  const invites = [
    { id: 'a', state: 'pending', cancelled: false },
    { id: 'b', state: 'pending', cancelled: true },
    { id: 'c', state: 'responded', cancelled: false },
    { id: 'd', state: 'dismissed', cancelled: false },
    { id: 'e', state: 'cancelled', cancelled: true },
  ] as const;

  it('counts to answer, answered (dismissed too) and every cancelled one', () => {
    expect(tabCounts(invites.slice(0, 4))).toEqual({ pending: 1, responded: 2, cancelled: 1 });
    expect(invitesOfTab(invites, 'cancelled').map((i) => i.id)).toEqual(['b', 'e']);
    expect(invitesOfTab(invites, 'responded').map((i) => i.id)).toEqual(['c', 'd']);
  });
});

describe('inviteSourceLabel', () => {
  const account = (id: string, email: string, name: string): Account => ({
    id, kind: 'caldav', name, email, config: null, lastSync: null, lastError: null, position: 0,
  });
  const accounts = [account('caldav-1', 'ana@example.org', 'Work'), account('caldav-2', '', 'Home'), account('caldav-3', '', '')];
  const calendars = [{ ...calendar('team', 'azul', 'Team'), accountId: 'caldav-1' }, { ...calendar('local:personal', 'azul', ''), accountId: 'local' }];

  it.each([
    ['mail', null, 'Arrived through Zelto Mail'],
    ['file', null, '.ics file you opened'],
    ['link', null, 'Sent by another Zelto app'],
    ['caldav-1', 'team', 'In ana@example.org · Team'],
    ['caldav-2', 'team', 'In Home · Team'],
    ['caldav-3', 'local:personal', 'In  · Personal'],
    ['gone', 'gone', 'In  · '],
  ])('source %s', (source, calendarId, text) => {
    expect(inviteSourceLabel({ source, calendarId }, accounts, calendars)).toBe(text);
  });
});

describe('clashNote', () => {
  it('keeps a title with markup characters as its own text and adds the further clashes', () => {
    const conflicts: Invitation['conflicts'] = [
      { summary: '<b>Q&A</b> "team\'s"', start: at(9, 30), end: at(10, 30), calendarId: 'c' },
      { summary: 'Other', start: at(10), end: at(11), calendarId: 'c' },
      { summary: 'Third', start: at(10), end: at(11), calendarId: 'c' },
    ];
    expect(clashNote(conflicts)).toEqual({
      before: 'Overlaps with ',
      what: '<b>Q&A</b> "team\'s"',
      after: ' (09:30). You can accept and move the other one afterwards. +2 more',
    });
    expect(clashNote([])).toBeNull();
  });
});

describe('update and repeat lines', () => {
  it('names what an update changes, and nothing for an invitation that is no update', () => {
    expect(inviteChangesLine({ changes: ['start', 'location'] })).toBe('Changed by the organiser: time, place');
    expect(inviteChangesLine({ changes: [] })).toBe('');
  });

  it('lists the occurrences after the first, by day and, when timed, time', () => {
    const timed = inviteRepeatsLine({ allDay: false, occurrences: [at(10), at(11, 30)] });
    expect(timed.startsWith('Also ')).toBe(true);
    expect(timed).toContain('11:30');
    expect(inviteRepeatsLine({ allDay: true, occurrences: [at(10), at(11)] })).not.toContain(':');
    expect(inviteRepeatsLine({ allDay: false, occurrences: [at(10)] })).toBe('');
  });
});
