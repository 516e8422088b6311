import { describe, expect, it } from 'vitest';
import { describeRule, repeatSummary } from './describe';

const anyDay = new Date(2026, 2, 31);

describe('describeRule in English', () => {
  it.each([
    ['FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=5', anyDay, 'Every 2 weeks · Monday and Wednesday · 5 times'],
    ['FREQ=MONTHLY', new Date(2026, 4, 15), 'Every month · on day 15'],
    ['FREQ=MONTHLY;BYDAY=2TU', anyDay, 'Every month · on the second Tuesday'],
    ['FREQ=DAILY;INTERVAL=3', anyDay, 'Every 3 days'],
    ['FREQ=MONTHLY;BYMONTHDAY=7;COUNT=1', anyDay, 'Every month · on day 7 · 1 time'],
    ['FREQ=MONTHLY;BYDAY=-1FR', anyDay, 'Every month · on the last Friday'],
    ['FREQ=WEEKLY;BYDAY=FR,MO,WE', anyDay, 'Every week · Friday, Monday, and Wednesday'],
    ['FREQ=YEARLY;UNTIL=20271231T000000Z', anyDay, 'Every year · until Dec 31, 2027'],
    ['FREQ=WEEKLY;UNTIL=2027', anyDay, 'Every week · until 2027--'],
    ['FREQ=HOURLY', anyDay, 'Does not repeat'],
    ['', anyDay, 'Does not repeat'],
  ])('%s', (rule, start, summary) => {
    expect(describeRule(rule, start)).toBe(summary);
  });
});

describe('repeatSummary', () => {
  it.each([
    // What describeRule tells in full.
    ['FREQ=MONTHLY;BYDAY=2TU', 'Every month · on the second Tuesday'],
    ['FREQ=WEEKLY;BYDAY=MO;COUNT=3', 'Every week · Monday · 3 times'],
    [null, 'Does not repeat'],
    // Rules it would pass off as simpler ones are shown as written.
    ['RRULE:FREQ=HOURLY;INTERVAL=4', 'FREQ=HOURLY;INTERVAL=4'],
    ['FREQ=MONTHLY;BYMONTHDAY=1,15', 'FREQ=MONTHLY;BYMONTHDAY=1,15'],
    ['FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU', 'FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU'],
    ['FREQ=MONTHLY;BYDAY=MO,TU', 'FREQ=MONTHLY;BYDAY=MO,TU'],
    ['FREQ=MONTHLY;BYDAY=5TU', 'FREQ=MONTHLY;BYDAY=5TU'],
    ['FREQ=WEEKLY;BYDAY=1MO', 'FREQ=WEEKLY;BYDAY=1MO'],
    ['FREQ=DAILY;BYMONTHDAY=3', 'FREQ=DAILY;BYMONTHDAY=3'],
    ['FREQ=WEEKLY;UNTIL=2027', 'FREQ=WEEKLY;UNTIL=2027'],
  ])('%s', (rule, summary) => {
    expect(repeatSummary(rule, anyDay)).toBe(summary);
  });
});
