import { describe, expect, it, vi } from 'vitest';
import type { EventDraft } from '../app/types';
import { draftLine } from './preview';

vi.stubEnv('TZ', 'Europe/Berlin');

type Timing = Pick<EventDraft, 'start' | 'allDay' | 'tzid' | 'rrule' | 'location'>;
const timed = (start: string, tzid: string | null, extra: Partial<Timing> = {}): Timing => ({
  start, allDay: false, tzid, rrule: null, location: '', ...extra,
});

describe('draftLine', () => {
  // The person's zone is Europe/Berlin: every time reads as the grid places it.
  it.each([
    ['a UTC time in winter is an hour later', timed('2026-01-15T19:00:00', 'UTC'), 'Thu, Jan 15, 2026 · 20:00'],
    ['a UTC time in summer is two hours later', timed('2026-07-15T19:00:00', 'UTC'), 'Wed, Jul 15, 2026 · 21:00'],
    ['a UTC time just after the clocks go forward', timed('2026-03-29T01:30:00', 'UTC'), 'Sun, Mar 29, 2026 · 03:30'],
    ['a time in its own zone names that zone', timed('2026-07-15T03:00:00', 'Europe/London'), 'Wed, Jul 15, 2026 · 04:00 · Europe/London'],
    ['across midnight the day moves too', timed('2026-01-15T20:30:00', 'America/New_York', { rrule: 'FREQ=WEEKLY', location: 'Zoom' }),
      'Fri, Jan 16, 2026 · 02:30 · America/New York · repeats · Zoom'],
    ['the computer\'s own zone goes unnamed', timed('2026-01-15T09:00:00', 'Europe/Berlin'), 'Thu, Jan 15, 2026 · 09:00'],
    ['a floating time is read on the computer\'s clock', timed('2026-01-15T09:00:00', null), 'Thu, Jan 15, 2026 · 09:00'],
    ['an all-day event keeps its date', { ...timed('2026-01-15T00:00:00', null), allDay: true }, 'Thu, Jan 15, 2026'],
  ])('%s', (_, draft, line) => {
    expect(draftLine(draft, 'Europe/Berlin')).toBe(line);
  });
});
