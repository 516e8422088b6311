import { describe, expect, it } from 'vitest';
import { openRepeat, ruleToSave, type RepeatState } from './repeat';

const monday = new Date(2026, 10, 9);
const tuesday = new Date(2026, 10, 10);

describe('openRepeat', () => {
  it.each([
    [null, monday, 'none'],
    ['', monday, 'none'],
    ['FREQ=WEEKLY;BYDAY=MO', monday, 'weekly'],
    ['FREQ=WEEKLY;BYDAY=MO', tuesday, 'custom'],
    ['FREQ=WEEKLY;INTERVAL=1;BYDAY=MO', monday, 'custom'],
    ['FREQ=MONTHLY;BYDAY=2MO', monday, 'monthly_nth'],
    ['FREQ=HOURLY', monday, 'custom'],
  ])('%j with a start on %s opens as %s', (rule, start, choice) => {
    expect(openRepeat(rule, start).choice).toBe(choice);
  });

  it('reads the rule into the model, or starts weekly on the start day when it cannot', () => {
    expect(openRepeat('FREQ=WEEKLY;BYDAY=MO', tuesday).model.byday).toEqual(['MO']);
    expect(openRepeat('FREQ=HOURLY', tuesday).model).toMatchObject({ freq: 'WEEKLY', byday: ['TU'], interval: 1 });
    expect(openRepeat(null, tuesday).model.byday).toEqual(['TU']);
  });
});

describe('ruleToSave', () => {
  it('follows a moved start with the preset chosen', () => {
    const state = openRepeat('FREQ=WEEKLY;BYDAY=MO', monday);
    expect(ruleToSave(state, monday)).toBe('FREQ=WEEKLY;BYDAY=MO');
    expect(ruleToSave(state, tuesday)).toBe('FREQ=WEEKLY;BYDAY=TU');
  });

  it.each([
    'FREQ=HOURLY;INTERVAL=6',
    'FREQ=WEEKLY;BYDAY=MO,WE;UNTIL=20261231T170000Z;WKST=SU',
    'RRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=MO',
    'FREQ=MONTHLY;BYSETPOS=-1;BYDAY=MO,TU,WE,TH,FR',
  ])('keeps %s exactly while no repeat control is changed', (stored) => {
    const state = openRepeat(stored, tuesday);
    expect(state.choice).toBe('custom');
    expect(ruleToSave(state, tuesday)).toBe(stored);
    expect(ruleToSave(state, monday)).toBe(stored);
  });

  it('writes the model once the person changes the custom rule', () => {
    const state: RepeatState = openRepeat('FREQ=WEEKLY;BYDAY=MO;UNTIL=20261231T170000Z;WKST=SU', tuesday);
    state.model.byday.push('FR');
    state.touched = true;
    expect(ruleToSave(state, tuesday)).toBe('FREQ=WEEKLY;BYDAY=MO,FR;UNTIL=20261231T235959Z');
  });

  it('replaces an unreadable rule only with what the person chose', () => {
    const state = openRepeat('FREQ=HOURLY', tuesday);
    state.choice = 'daily';
    state.touched = true;
    expect(ruleToSave(state, tuesday)).toBe('FREQ=DAILY');
    state.choice = 'custom';
    expect(ruleToSave(state, tuesday)).toBe('FREQ=WEEKLY;BYDAY=TU');
    state.choice = 'none';
    expect(ruleToSave(state, tuesday)).toBeNull();
  });
});
