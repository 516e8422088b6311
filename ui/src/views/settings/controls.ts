// The settings controls: which key each writes, the choices it offers with their labels, what it writes
// for a choice, and which choice it shows as set for a settings object. Labels are made when asked, so
// that they follow the current language.

import type { UiSettings } from '../../app/types';
import { formatDate, translate, uiLanguages } from '../../i18n';

/** The built-in defaults of the keys the controls show, as the native half fills them in. */
export const SETTING_DEFAULTS: Readonly<UiSettings> = {
  theme: 'system',
  language: 'system',
  weekStart: 'auto',
  timeFormat: 'auto',
  defaultView: 'week',
  defaultAlarm: 10,
  defaultDuration: 60,
  dockShare: true,
  showWeekNumbers: true,
  notifications: true,
  titlebar: 'auto',
  reduceMotion: false,
  dayStartHour: 8,
  autoUpdate: true,
};

export interface Choice {
  value: string;
  label: string;
}

/** A selection menu. Its choices are texts; `write` turns the chosen one into the value stored. */
export interface MenuControl {
  kind: 'menu';
  key: string;
  /** The message key of its label. */
  label: string;
  choices(): Choice[];
  shown(settings: UiSettings): string;
  write(choice: string): unknown;
}

/** An on/off switch that stores true or false. */
export interface SwitchControl {
  kind: 'switch';
  key: string;
  label: string;
  /** The message key of the line beneath it, if any. */
  hint?: string;
  shown(settings: UiSettings): boolean;
}

export type Control = MenuControl | SwitchControl;

function setting(settings: UiSettings, key: string): unknown {
  return settings[key] ?? SETTING_DEFAULTS[key];
}

/** A menu whose choice is shown as set when it equals the setting as text; numbers are stored as numbers. */
function menu<T extends string | number>(
  key: string,
  label: string,
  values: readonly T[],
  labelOf: (value: T) => string,
): MenuControl {
  const numeric = typeof values[0] === 'number';
  return {
    kind: 'menu',
    key,
    label,
    choices: () => values.map((value) => ({ value: String(value), label: labelOf(value) })),
    shown: (settings) => String(setting(settings, key)),
    write: (choice) => (numeric ? Number(choice) : choice),
  };
}

/** A switch that is on unless the setting is false. */
function onUnlessFalse(key: string, label: string, hint?: string): SwitchControl {
  return { kind: 'switch', key, label, hint, shown: (settings) => settings[key] !== false };
}

const byKey = (keys: Readonly<Record<string, string>>) => (value: string) => translate(keys[value] ?? value);

// A Monday, a Sunday and a Saturday, for the weekday names of the week-start menu.
const WEEKDAY_SAMPLES: Readonly<Record<string, Date>> = {
  '1': new Date(2024, 0, 1),
  '0': new Date(2024, 0, 7),
  '6': new Date(2024, 0, 6),
};

const language = menu('language', 'language', ['system', ...uiLanguages.map((l) => l.id)], (id) =>
  id === 'system' ? translate('system_default') : (uiLanguages.find((l) => l.id === id)?.name ?? id),
);

const weekStart = menu('weekStart', 'week_starts', ['auto', '1', '0', '6'], (value) => {
  const day = WEEKDAY_SAMPLES[value];
  return day ? formatDate(day, { weekday: 'long' }) : translate('by_region');
});

const workWeek: MenuControl = {
  kind: 'menu',
  key: 'workWeek',
  label: 'week_view',
  choices: () => [
    { value: 'work', label: translate('work_week') },
    { value: 'full', label: translate('full_week') },
  ],
  // A new installation has no `workWeek` and shows the work week.
  shown: (settings) => (settings.workWeek === false ? 'full' : 'work'),
  write: (choice) => choice === 'work',
};

const timeFormat = menu('timeFormat', 'time_format', ['auto', '24', '12'], (value) =>
  value === 'auto' ? translate('by_region') : value === '24' ? '13:00' : '1:00 PM',
);

const defaultView = menu(
  'defaultView',
  'default_view',
  ['day', 'week', 'month', 'agenda'],
  (view) => translate(`view_${view}`),
);

const dayStartHour = menu('dayStartHour', 'day_starts', [6, 7, 8, 9, 10], (hour) =>
  formatDate(new Date(2024, 0, 1, hour, 0), { hour: '2-digit', minute: '2-digit' }),
);

const defaultDuration = menu('defaultDuration', 'default_duration', [15, 30, 45, 60, 90, 120], (n) =>
  translate('n_minutes', { n }),
);

const defaultAlarm = menu('defaultAlarm', 'default_reminder', [-1, 0, 5, 10, 15, 30, 60], (n) =>
  n < 0 ? translate('alarm_none') : n === 0 ? translate('alarm_at_start') : translate('alarm_min', { n }),
);

const theme = menu(
  'theme',
  'theme',
  ['system', 'light', 'dark'],
  byKey({ system: 'system_default', light: 'theme_light', dark: 'theme_dark' }),
);

// The native half draws its own window decorations only for the value "system"; every other value,
// the default "auto" included, gives the integrated title bar. The menu stores "system" for the system
// bar and shows any other value as the integrated one, so that what it shows is what the window does.
const titlebar: MenuControl = {
  kind: 'menu',
  key: 'titlebar',
  label: 'titlebar',
  choices: () => [
    { value: 'system', label: translate('titlebar_system') },
    { value: 'integrated', label: translate('titlebar_integrated') },
  ],
  shown: (settings) => (settings.titlebar === 'system' ? 'system' : 'integrated'),
  write: (choice) => choice,
};

const reduceMotion: SwitchControl = {
  kind: 'switch',
  key: 'reduceMotion',
  label: 'reduce_motion',
  shown: (settings) => settings.reduceMotion === true,
};

/** The general section's controls, in order. */
export const generalControls: readonly Control[] = [
  language,
  weekStart,
  workWeek,
  timeFormat,
  defaultView,
  dayStartHour,
  defaultDuration,
  defaultAlarm,
  onUnlessFalse('notifications', 'notifications'),
  onUnlessFalse('showWeekNumbers', 'show_week_numbers'),
];

/** The appearance section's controls; the title-bar menu only where the window can have either bar. */
export function appearanceControls(platform: string | undefined): readonly Control[] {
  return platform === 'linux' ? [theme, titlebar, reduceMotion] : [theme, reduceMotion];
}

export const dockShareControl = onUnlessFalse('dockShare', 'share_agenda', 'share_agenda_hint');
export const autoUpdateControl = onUnlessFalse('autoUpdate', 'upd_auto', 'upd_auto_hint');

/** Keys whose change moves the visible range, so the occurrences are loaded again. */
export const RANGE_KEYS: ReadonlySet<string> = new Set(['weekStart', 'workWeek']);

/** Keys that take effect at the next start. */
export const RESTART_KEYS: ReadonlySet<string> = new Set(['titlebar']);

/** The label of the choice a menu shows as set, or undefined when none of its choices matches. */
export function shownLabel(control: MenuControl, settings: UiSettings): string | undefined {
  const shown = control.shown(settings);
  return control.choices().find((choice) => choice.value === shown)?.label;
}
