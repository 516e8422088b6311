import { describe, expect, it } from 'vitest';
import { buildRule, defaultRuleModel, parseRule, wholeInRange, type RuleModel } from './rule';

const model = (fields: Partial<RuleModel>): RuleModel => ({ ...defaultRuleModel(), ...fields });

describe('parseRule and buildRule', () => {
  it.each([
    [
      'RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;UNTIL=20261231T000000Z',
      model({ interval: 2, byday: ['MO', 'WE'], end: 'until', until: '2026-12-31' }),
      'FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;UNTIL=20261231T235959Z',
    ],
    [
      'FREQ=MONTHLY;BYMONTHDAY=1,15;COUNT=6',
      model({ freq: 'MONTHLY', extra: ['BYMONTHDAY=1,15'], end: 'count', count: 6 }),
      'FREQ=MONTHLY;BYMONTHDAY=1,15;COUNT=6',
    ],
    [
      'FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;WKST=MO',
      model({ freq: 'YEARLY', byday: ['-1SU'], extra: ['BYMONTH=3'] }),
      'FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3',
    ],
    ['freq=daily;interval=0', model({ freq: 'DAILY' }), 'FREQ=DAILY'],
    ['FREQ=WEEKLY;COUNT=0', model({ end: 'count', count: 1 }), 'FREQ=WEEKLY;COUNT=1'],
    ['FREQ=WEEKLY;INTERVAL=1;BYDAY=MO', model({ byday: ['MO'] }), 'FREQ=WEEKLY;BYDAY=MO'],
    // Lower-case days, empty pieces and parts without a value; the extra part keeps its spelling.
    ['rrule:FREQ=MONTHLY;byday=2tu,;;BYSETPOS;bySetPos=-1', model({ freq: 'MONTHLY', byday: ['2TU'], extra: ['bySetPos=-1'] }), 'FREQ=MONTHLY;BYDAY=2TU;bySetPos=-1'],
    ['INTERVAL=3x;BYMONTHDAY=12', model({ interval: 3, bymonthday: 12 }), 'FREQ=WEEKLY;INTERVAL=3;BYMONTHDAY=12'],
    ['FREQ=DAILY;INTERVAL=-4;COUNT=abc', model({ freq: 'DAILY', end: 'count', count: 1 }), 'FREQ=DAILY;COUNT=1'],
  ])('%s', (stored, expected, rebuilt) => {
    const parsed = parseRule(stored);
    expect(parsed).toEqual(expected);
    expect(buildRule(parsed!)).toBe(rebuilt);
  });

  it.each(['FREQ=HOURLY', 'FREQ=WEEKLY;FREQ=SECONDLY', '', null, undefined])('gives nothing for %j', (text) => {
    expect(parseRule(text)).toBeNull();
  });

  it('writes no end for "until" without a date, and at least one occurrence for a count', () => {
    expect(buildRule(model({ end: 'until', until: '' }))).toBe('FREQ=WEEKLY');
    expect(buildRule(model({ end: 'count', count: -2 }))).toBe('FREQ=WEEKLY;COUNT=1');
    expect(buildRule(model({ bymonthday: 0, interval: 1 }))).toBe('FREQ=WEEKLY');
  });
});

describe('wholeInRange', () => {
  it.each([
    [1.5, 99, 1],
    [7.9, 99, 7],
    [150, 99, 99],
    [1500, 999, 999],
    [0, 99, 1],
    [-3, 999, 1],
    [42, 99, 42],
    [null, 99, null],
    [Number.NaN, 99, null],
  ])('%s within 1..%s is %s', (value, max, expected) => {
    expect(wholeInRange(value, 1, max)).toBe(expected);
  });
});
