// The interface's localisation: the languages, message lookup, plurals, date formatters, weeks and
// help links. Import from here, not from the files behind it.

export {
  HELP_SITE_ROOT,
  helpLangPath,
  helpPages,
  helpUrl,
  isUiLanguage,
  localeOf,
  resolveLanguage,
  uiLanguages,
  type HelpTopic,
  type UiLanguage,
} from './languages';
export { isoWeek, localeWeekStart } from './week';
export { englishTable, messageTables, type MessageTable } from './tables';
export {
  applyLocaleSettings,
  formatAgo,
  formatDate,
  formatDayMonth,
  formatDayRange,
  formatHourLabel,
  formatLongDate,
  formatMonthYear,
  formatterCache,
  formatTime,
  formatWeekdayNarrow,
  formatWeekdayShort,
  localeState,
  openHelp,
  setLocale,
  translate,
  translatePlural,
  type AppliedLocale,
  type LocaleSettings,
  type LocaleState,
  type MessageParams,
} from './locale.svelte';
