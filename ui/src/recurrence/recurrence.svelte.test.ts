import { flushSync, mount, type Component } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import RepeatRow from './RepeatRow.svelte';
import DateInput from './fixtures/DateInput.svelte';
import type { DateFieldProps } from './types';

afterEach(() => {
  document.body.innerHTML = '';
});

interface Opened {
  /** What the row last handed back as the rule to save. */
  readonly rrule: string | null;
  setStart(start: string): void;
}

function open(rrule: string | null, start: string, extra: { disabled?: boolean; dateField?: Component<DateFieldProps, object, 'value'> } = {}): Opened {
  const state = $state({ rrule, start });
  mount(RepeatRow, {
    target: document.body.appendChild(document.createElement('div')),
    props: {
      get rrule() {
        return state.rrule;
      },
      set rrule(value: string | null) {
        state.rrule = value;
      },
      get start() {
        return state.start;
      },
      ...extra,
    },
  });
  flushSync();
  return {
    get rrule() {
      return state.rrule;
    },
    setStart(start: string) {
      state.start = start;
      flushSync();
    },
  };
}

const choice = () => document.querySelector<HTMLSelectElement>('select[name=repeat]')!;
const hint = () => document.querySelector('.hint')?.textContent;
const panel = () => document.querySelector('.panel');
const selectByLabel = (label: string) =>
  [...document.querySelectorAll<HTMLSelectElement>('.panel select')].find((s) => s.getAttribute('aria-label') === label)!;
const numberInput = (label: string) => document.querySelector<HTMLInputElement>(`.panel input[type=number][aria-label="${label}"]`)!;
const dayButton = (name: string) => document.querySelector<HTMLButtonElement>(`.panel button[aria-label="${name}"]`)!;
const radios = () => [...document.querySelectorAll<HTMLInputElement>('.panel input[type=radio]')];

function pick(select: HTMLSelectElement, value: string) {
  select.value = value;
  select.dispatchEvent(new Event('change', { bubbles: true }));
  flushSync();
}

function type(input: HTMLInputElement, text: string) {
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

function leave(input: HTMLInputElement) {
  input.dispatchEvent(new Event('change', { bubbles: true }));
  flushSync();
}

function click(element: HTMLElement) {
  element.click();
  flushSync();
}

describe('repeat row', () => {
  it('opens a preset whose rule matches and follows a moved start', () => {
    const row = open('FREQ=WEEKLY;BYDAY=MO', '2026-11-09');
    expect(choice().value).toBe('weekly');
    expect(choice().selectedOptions[0]?.textContent).toBe('Weekly on Monday');
    expect(panel()).toBeNull();
    row.setStart('2026-11-10');
    expect(choice().selectedOptions[0]?.textContent).toBe('Weekly on Tuesday');
    expect(row.rrule).toBe('FREQ=WEEKLY;BYDAY=TU');
  });

  it('opens a rule no preset writes as custom, with its summary and its fields', () => {
    const row = open('FREQ=WEEKLY;BYDAY=MO', '2026-11-10');
    expect(choice().value).toBe('custom');
    expect(hint()).toBe('Every week · Monday');
    expect(dayButton('Monday').getAttribute('aria-pressed')).toBe('true');
    expect(dayButton('Tuesday').getAttribute('aria-pressed')).toBe('false');
    expect(row.rrule).toBe('FREQ=WEEKLY;BYDAY=MO');
  });

  it('keeps a rule it cannot show, word for word, until a repeat control changes', () => {
    const stored = 'FREQ=HOURLY;INTERVAL=6;UNTIL=20261231T170000Z';
    const row = open(stored, '2026-11-10');
    expect(choice().value).toBe('custom');
    expect(hint()).toBe(stored);
    row.setStart('2026-11-12');
    expect(row.rrule).toBe(stored);
    click(dayButton('Friday'));
    expect(row.rrule).toBe('FREQ=WEEKLY;BYDAY=TU,FR');
    expect(hint()).toBe('Every week · Tuesday and Friday');
  });

  it('keeps UNTIL time and WKST of an untouched custom rule', () => {
    const row = open('FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;UNTIL=20261231T170000Z;WKST=SU', '2026-11-09');
    expect(row.rrule).toBe('FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;UNTIL=20261231T170000Z;WKST=SU');
    pick(selectByLabel('Ends'), 'count');
    expect(row.rrule).toBe('FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=10');
  });

  it('saves nothing for "Does not repeat" and the default rule for a new custom one', () => {
    const row = open(null, '2026-03-31');
    expect(row.rrule).toBeNull();
    pick(choice(), 'custom');
    expect(row.rrule).toBe('FREQ=WEEKLY;BYDAY=TU');
    pick(choice(), 'monthly_nth');
    expect(row.rrule).toBe('FREQ=MONTHLY;BYDAY=-1TU');
    pick(choice(), 'none');
    expect(row.rrule).toBeNull();
  });

  it('disables the choice and every field', () => {
    open('FREQ=MONTHLY;BYDAY=2TU;COUNT=3', '2026-11-10', { disabled: true });
    const controls = document.querySelectorAll<HTMLInputElement | HTMLSelectElement | HTMLButtonElement>('select, input, button');
    expect(controls.length).toBeGreaterThan(4);
    for (const control of controls) expect(control.disabled).toBe(true);
  });
});

describe('custom panel', () => {
  it('lists weekdays in the order they were switched on', () => {
    const row = open('FREQ=WEEKLY;INTERVAL=2', '2026-11-10');
    click(dayButton('Friday'));
    click(dayButton('Monday'));
    expect(row.rrule).toBe('FREQ=WEEKLY;INTERVAL=2;BYDAY=FR,MO');
    click(dayButton('Friday'));
    expect(row.rrule).toBe('FREQ=WEEKLY;INTERVAL=2;BYDAY=MO');
    expect(dayButton('Friday').classList.contains('on')).toBe(false);
  });

  it.each([
    ['1.5', 'FREQ=DAILY', '1'],
    ['2.9', 'FREQ=DAILY;INTERVAL=2', '2'],
    ['150', 'FREQ=DAILY;INTERVAL=99', '99'],
    ['0', 'FREQ=DAILY', '1'],
    ['', 'FREQ=DAILY', ''],
  ])('an interval typed as "%s" saves %s and shows "%s"', (typed, rule, shown) => {
    const row = open('FREQ=DAILY;INTERVAL=3', '2026-11-10');
    const input = numberInput('Every');
    type(input, typed);
    expect(row.rrule).toBe(rule);
    leave(input);
    expect(input.value).toBe(shown);
  });

  it.each([
    ['2.7', 'FREQ=DAILY;COUNT=2'],
    ['5000', 'FREQ=DAILY;COUNT=999'],
    ['', 'FREQ=DAILY;COUNT=1'],
  ])('a count typed as "%s" saves %s', (typed, rule) => {
    const row = open('FREQ=DAILY;COUNT=4', '2026-11-10');
    expect(numberInput('After').value).toBe('4');
    type(numberInput('After'), typed);
    expect(row.rrule).toBe(rule);
  });

  it('shows the count it holds when the count comes back', () => {
    const row = open('FREQ=DAILY;COUNT=4', '2026-11-10');
    type(numberInput('After'), '7');
    pick(selectByLabel('Ends'), 'never');
    expect(row.rrule).toBe('FREQ=DAILY');
    pick(selectByLabel('Ends'), 'count');
    expect(numberInput('After').value).toBe('7');
    expect(row.rrule).toBe('FREQ=DAILY;COUNT=7');
  });

  it('changes only the unit, and offers the two monthly choices of the start', () => {
    const row = open('FREQ=WEEKLY;INTERVAL=2;BYDAY=MO', '2026-03-31');
    pick(selectByLabel('Every'), 'MONTHLY');
    expect(row.rrule).toBe('FREQ=MONTHLY;INTERVAL=2;BYDAY=MO');
    const labels = [...document.querySelectorAll('.panel [role=radiogroup] label')].map((l) => l.textContent?.trim());
    expect(labels).toEqual(['on day 31', 'on the last Tuesday']);
    expect(radios().map((r) => r.checked)).toEqual([false, true]);
    click(radios()[0]!);
    expect(row.rrule).toBe('FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=31');
    click(radios()[1]!);
    expect(row.rrule).toBe('FREQ=MONTHLY;INTERVAL=2;BYDAY=-1TU');
    expect(hint()).toBe('Every 2 months · on the last Tuesday');
  });

  it('runs without end until a last date is picked, in the date field it is given', () => {
    const row = open('FREQ=DAILY;INTERVAL=2', '2026-11-10', { dateField: DateInput });
    pick(selectByLabel('Ends'), 'until');
    const field = document.querySelector<HTMLInputElement>('.test-date')!;
    expect(field.value).toBe('');
    expect(field.getAttribute('aria-label')).toBe('On date');
    expect(row.rrule).toBe('FREQ=DAILY;INTERVAL=2');
    type(field, '2027-01-15');
    expect(row.rrule).toBe('FREQ=DAILY;INTERVAL=2;UNTIL=20270115T235959Z');
    expect(hint()).toBe('Every 2 days · until Jan 15, 2027');
  });

  it('stands in a plain date input without a date field', () => {
    const row = open('FREQ=DAILY;UNTIL=20270115T235959Z', '2026-11-10');
    const field = document.querySelector<HTMLInputElement>('.panel input[type=date]')!;
    expect(field.value).toBe('2027-01-15');
    field.value = '2027-02-01';
    leave(field);
    expect(row.rrule).toBe('FREQ=DAILY;UNTIL=20270201T235959Z');
  });
});
