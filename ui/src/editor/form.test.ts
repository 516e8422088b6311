import { describe, expect, it, vi } from 'vitest';
import type { Attendee, Calendar, EventDraft } from '../app/types';
import { calendar } from '../views/fixtures';
import {
  addGuests,
  alarmChoice,
  alarmLabel,
  commitForm,
  fieldsOf,
  followStart,
  initialMemory,
  offeredCalendars,
  proposerName,
  rangeInvalid,
  zoneOptions,
  zoneRowAtOpening,
  type FollowMemory,
  type TimeFields,
} from './form';

vi.stubEnv('TZ', 'Europe/Madrid');

type Step = [keyof TimeFields, string];

/** Applies the changes one by one as the fields would, and answers the fields and memory after each. */
function run(allDay: boolean, start: string, end: string, steps: Step[]) {
  let fields = fieldsOf({ start, end });
  let memory: FollowMemory = initialMemory(fields);
  const seen: { fields: TimeFields; duration: number; invalid: boolean }[] = [];
  for (const [name, value] of steps) {
    ({ fields, memory } = followStart(allDay, { ...fields, [name]: value }, memory));
    seen.push({ fields, duration: memory.duration, invalid: rangeInvalid(allDay, fields) });
  }
  return seen;
}

describe('the end follows the start', () => {
  it('keeps the duration when the start moves, learns a new one from the end, and keeps it over an invalid end', () => {
    const [moved, shorter, before] = run(false, '2026-03-02T10:00:00', '2026-03-02T11:30:00', [
      ['startTime', '14:00'],
      ['endTime', '15:00'],
      ['endTime', '13:00'],
    ]);
    expect(moved.fields).toEqual({ startDate: '2026-03-02', startTime: '14:00', endDate: '2026-03-02', endTime: '15:30' });
    expect(shorter).toMatchObject({ duration: 60, invalid: false });
    expect(before).toMatchObject({ duration: 60, invalid: true });
    expect(before.fields.endTime).toBe('13:00');
  });

  it.each<[string, boolean, string, string, Step, Partial<TimeFields>]>([
    ['an all-day span keeps its days', true, '2026-03-03T00:00:00', '2026-03-05T00:00:00', ['startDate', '2026-03-10'], { endDate: '2026-03-12' }],
    ['an all-day end before the start stays at the start', true, '2026-03-05T00:00:00', '2026-03-03T00:00:00', ['startDate', '2026-03-07'], { endDate: '2026-03-07' }],
    ['a timed event carried past midnight', false, '2026-03-02T22:00:00', '2026-03-02T23:30:00', ['startTime', '23:00'], { endDate: '2026-03-03', endTime: '00:30' }],
    ['a timed event moved to another date', false, '2026-03-02T10:00:00', '2026-03-02T11:00:00', ['startDate', '2026-04-01'], { endDate: '2026-04-01', endTime: '11:00' }],
    ['a zero-length event takes an hour', false, '2026-03-02T10:00:00', '2026-03-02T10:00:00', ['startTime', '12:00'], { endTime: '13:00' }],
    ['the spring-forward night keeps the elapsed hour', false, '2026-03-28T01:30:00', '2026-03-28T02:30:00', ['startDate', '2026-03-29'], { endDate: '2026-03-29', endTime: '03:30' }],
    ['a text without a time opens at 09:00 to 10:00', false, '2026-03-02', '2026-03-02', ['startTime', '11:00'], { endTime: '12:00' }],
  ])('%s', (_name, allDay, start, end, step, expected) => {
    const [after] = run(allDay, start, end, [step]);
    expect(after.fields).toMatchObject(expected);
  });

  it('changing only the end never moves the start', () => {
    const [after] = run(false, '2026-03-02T10:00:00', '2026-03-02T11:00:00', [['endDate', '2026-03-04']]);
    expect(after.fields).toMatchObject({ startDate: '2026-03-02', startTime: '10:00' });
    expect(after.duration).toBe(2 * 1440 + 60);
  });
});

describe('rangeInvalid', () => {
  it.each<[boolean, TimeFields, boolean]>([
    [false, { startDate: '2026-03-02', startTime: '10:00', endDate: '2026-03-02', endTime: '10:00' }, false],
    [false, { startDate: '2026-03-02', startTime: '10:00', endDate: '2026-03-02', endTime: '09:59' }, true],
    [false, { startDate: '2026-03-02', startTime: '23:00', endDate: '2026-03-03', endTime: '01:00' }, false],
    [true, { startDate: '2026-03-02', startTime: '10:00', endDate: '2026-03-02', endTime: '09:00' }, false],
    [true, { startDate: '2026-03-02', startTime: '10:00', endDate: '2026-03-01', endTime: '11:00' }, true],
  ])('all-day %s, %o: %s', (allDay, fields, invalid) => {
    expect(rangeInvalid(allDay, fields)).toBe(invalid);
  });
});

const guest = (email: string): Attendee => ({ email, name: '', partstat: 'needs-action', role: 'REQ-PARTICIPANT', rsvp: true });

describe('addGuests', () => {
  it('adds the plausible addresses once, keeping what was typed, and drops the rest', () => {
    const two = addGuests([], 'ana@example.org; luis@example.com,soloword');
    expect(two).toEqual([guest('ana@example.org'), guest('luis@example.com')]);
    expect(addGuests(two, 'ANA@EXAMPLE.ORG')).toEqual(two);
    expect(addGuests([], ' a@b.co  a@b.co\nx@@y.z nodot@host a b@c.d ')).toEqual([guest('a@b.co'), guest('b@c.d')]);
  });
});

const base: EventDraft = {
  calendarId: 'local:personal',
  summary: 'Review',
  location: '',
  description: '',
  allDay: false,
  start: '2026-03-02T22:00:00',
  end: '2026-03-03T01:00:00',
  tzid: 'Europe/Madrid',
  rrule: 'FREQ=HOURLY;INTERVAL=5',
  alarms: [45, 10],
  attendees: [],
  free: false,
};

function commit(draft: EventDraft, extra: Partial<Parameters<typeof commitForm>[1]> = {}) {
  return commitForm(draft, {
    allDay: draft.allDay,
    fields: fieldsOf(draft),
    alarm: alarmChoice(draft.alarms),
    rrule: draft.rrule,
    guestInput: '',
    zoneShown: false,
    ...extra,
  });
}

describe('commitForm', () => {
  it('keeps a reminder without a choice of its own as the only one, and the rule text as given', () => {
    expect(alarmChoice(base.alarms)).toBe('45');
    const sent = commit(base);
    expect(sent).toMatchObject({ alarms: [45], rrule: 'FREQ=HOURLY;INTERVAL=5', start: '2026-03-02T22:00:00', end: '2026-03-03T01:00:00' });
    expect(commit(base, { alarm: '-1' }).alarms).toEqual([]);
    expect(commit(base, { alarm: '0' }).alarms).toEqual([0]);
  });

  it('saves a ticked all-day event over both days it touched', () => {
    expect(commit(base, { allDay: true })).toMatchObject({
      allDay: true,
      start: '2026-03-02T00:00:00',
      end: '2026-03-03T00:00:00',
    });
  });

  it.each<[string | null, boolean, string | null]>([
    ['Europe/Madrid', false, null],
    ['UTC', false, 'UTC'],
    [null, false, null],
    ['Asia/Tokyo', true, 'Asia/Tokyo'],
  ])('zone %s with the row shown %s saves %s', (tzid, zoneShown, saved) => {
    expect(commit({ ...base, tzid }, { zoneShown }).tzid).toBe(saved);
  });

  it('takes the guests still in the input', () => {
    expect(commit(base, { guestInput: 'new@example.org' }).attendees).toEqual([guest('new@example.org')]);
  });
});

describe('zones', () => {
  it('offers the draft zone and the computer zone first, once each', () => {
    const zones = zoneOptions('Asia/Tokyo', 'Europe/Madrid');
    expect(zones.slice(0, 3)).toEqual(['Asia/Tokyo', 'Europe/Madrid', 'Europe/London']);
    expect(zones.filter((z) => z === 'Asia/Tokyo')).toHaveLength(1);
    expect(zoneOptions(null, undefined)).toHaveLength(25);
  });

  it('shows the zone row only for a zone other than the computer one', () => {
    expect(zoneRowAtOpening('Europe/Madrid', 'Europe/Madrid')).toBe(false);
    expect(zoneRowAtOpening('UTC', 'Europe/Madrid')).toBe(true);
    expect(zoneRowAtOpening(null, 'Europe/Madrid')).toBe(false);
  });
});

describe('offeredCalendars', () => {
  const list: Calendar[] = [
    calendar('a', 'azul'),
    { ...calendar('hidden', 'verde'), enabled: false },
    { ...calendar('ro', 'gris'), readonly: true },
    { ...calendar('ro-hidden', 'gris'), readonly: true, enabled: false },
  ];

  it.each<[string, boolean, string[]]>([
    ['a', false, ['a']],
    ['hidden', false, ['a', 'hidden']],
    ['ro', true, ['a', 'ro']],
    ['ro-hidden', true, ['a', 'ro-hidden']],
  ])('for an event in %s (read-only %s) offers %o', (own, readonly, ids) => {
    expect(offeredCalendars(list, own, readonly).map((c) => c.id)).toEqual(ids);
  });
});

describe('labels', () => {
  it.each([
    [-1, 'No reminder'],
    [0, 'At start time'],
    [15, '15 min before'],
    [120, '2 h before'],
    [1440, '1 day before'],
  ])('reminder %d reads %s', (minutes, text) => {
    expect(alarmLabel(minutes)).toBe(text);
  });

  it('names a proposing application by its linked name, else after its code', () => {
    expect(proposerName('mail', [{ app: 'mail', name: 'Zelto Mail', actions: [] }])).toBe('Zelto Mail');
    expect(proposerName('note', [])).toBe('Zelto Note');
  });
});
