import { describe, expect, it } from 'vitest';
import type { UiSettings } from '../../app/types';
import {
  appearanceControls,
  autoUpdateControl,
  dockShareControl,
  generalControls,
  shownLabel,
  type Control,
  type MenuControl,
  type SwitchControl,
} from './controls';

const all: Control[] = [...generalControls, ...appearanceControls('linux'), dockShareControl, autoUpdateControl];
const menu = (key: string) => all.find((c): c is MenuControl => c.kind === 'menu' && c.key === key)!;
const toggle = (key: string) => all.find((c): c is SwitchControl => c.kind === 'switch' && c.key === key)!;

describe('which choice a menu shows as set', () => {
  // [key, settings, the label shown]; the settings hold only what the case is about, the rest missing.
  const cases: [string, UiSettings, string | undefined][] = [
    ['weekStart', {}, 'By region'],
    ['weekStart', { weekStart: '0' }, 'Sunday'],
    ['weekStart', { weekStart: '6' }, 'Saturday'],
    ['weekStart', { weekStart: 'auto' }, 'By region'],
    ['workWeek', {}, 'Work week (Mon–Fri)'],
    ['workWeek', { workWeek: true }, 'Work week (Mon–Fri)'],
    ['workWeek', { workWeek: false }, 'Full week'],
    ['defaultAlarm', {}, '10 min before'],
    ['defaultAlarm', { defaultAlarm: -1 }, 'No reminder'],
    ['defaultAlarm', { defaultAlarm: 0 }, 'At start time'],
    ['defaultAlarm', { defaultAlarm: 20 }, undefined],
    ['dayStartHour', { dayStartHour: 9 }, '09:00'],
    ['defaultDuration', { defaultDuration: 90 }, '90 min'],
    ['timeFormat', { timeFormat: '12' }, '1:00 PM'],
    ['timeFormat', { timeFormat: '24' }, '13:00'],
    ['defaultView', { defaultView: 'agenda' }, 'Agenda'],
    ['language', {}, 'System default'],
    ['language', { language: 'de' }, 'Deutsch'],
    ['language', { language: 'klingon' }, undefined],
    ['theme', { theme: 'dark' }, 'Dark'],
    ['theme', {}, 'System default'],
    // The window has the system bar only for "system"; the default "auto" gives the integrated one.
    ['titlebar', {}, 'Integrated (Zelto)'],
    ['titlebar', { titlebar: 'auto' }, 'Integrated (Zelto)'],
    ['titlebar', { titlebar: 'system' }, 'System'],
  ];
  it.each(cases)('%s with %j shows %s', (key, settings, label) => {
    expect(shownLabel(menu(key), settings)).toBe(label);
  });
});

describe('which switches show as on', () => {
  // Stored settings may hold any JSON: a text where a boolean belongs counts as not false.
  const cases: [string, Record<string, unknown>, boolean][] = [
    ['notifications', {}, true],
    ['notifications', { notifications: false }, false],
    ['notifications', { notifications: 'no' }, true],
    ['showWeekNumbers', { showWeekNumbers: false }, false],
    ['dockShare', {}, true],
    ['autoUpdate', { autoUpdate: false }, false],
    ['reduceMotion', {}, false],
    ['reduceMotion', { reduceMotion: 'true' }, false],
    ['reduceMotion', { reduceMotion: true }, true],
  ];
  it.each(cases)('%s with %j is %s', (key, settings, on) => {
    expect(toggle(key).shown(settings)).toBe(on);
  });
});

describe('what a choice writes', () => {
  const cases: [string, string, unknown][] = [
    ['workWeek', 'full', false],
    ['workWeek', 'work', true],
    ['weekStart', 'auto', 'auto'],
    ['weekStart', '0', '0'],
    ['dayStartHour', '6', 6],
    ['defaultAlarm', '-1', -1],
    ['defaultDuration', '120', 120],
    ['titlebar', 'system', 'system'],
    ['language', 'pt-BR', 'pt-BR'],
  ];
  it.each(cases)('%s %s stores %j', (key, choice, stored) => {
    expect(menu(key).write(choice)).toStrictEqual(stored);
  });
});

it('offers the title-bar menu on Linux only', () => {
  expect(appearanceControls('linux').map((c) => c.key)).toEqual(['theme', 'titlebar', 'reduceMotion']);
  expect(appearanceControls('windows').map((c) => c.key)).toEqual(['theme', 'reduceMotion']);
});
