// The "fluent" glyph set: the 20-pixel Fluent UI System Icons that this interface draws, imported one by
// one so that the bundle carries only these. A name ending in "_f" is the filled variant. Each glyph is
// kept as the list of its path outlines, read from the package's file at build time.

import add from '@fluentui/svg-icons/icons/add_20_regular.svg?raw';
import alert from '@fluentui/svg-icons/icons/alert_20_regular.svg?raw';
import arrowDownload from '@fluentui/svg-icons/icons/arrow_download_20_regular.svg?raw';
import arrowLeft from '@fluentui/svg-icons/icons/arrow_left_20_regular.svg?raw';
import arrowSync from '@fluentui/svg-icons/icons/arrow_sync_20_regular.svg?raw';
import calendar from '@fluentui/svg-icons/icons/calendar_20_regular.svg?raw';
import checkmark from '@fluentui/svg-icons/icons/checkmark_20_regular.svg?raw';
import checkmarkCircleF from '@fluentui/svg-icons/icons/checkmark_circle_20_filled.svg?raw';
import chevronLeft from '@fluentui/svg-icons/icons/chevron_left_20_regular.svg?raw';
import chevronRight from '@fluentui/svg-icons/icons/chevron_right_20_regular.svg?raw';
import clock from '@fluentui/svg-icons/icons/clock_20_regular.svg?raw';
import compose from '@fluentui/svg-icons/icons/compose_20_regular.svg?raw';
import delete from '@fluentui/svg-icons/icons/delete_20_regular.svg?raw';
import dismiss from '@fluentui/svg-icons/icons/dismiss_20_regular.svg?raw';
import errorCircle from '@fluentui/svg-icons/icons/error_circle_20_regular.svg?raw';
import home from '@fluentui/svg-icons/icons/home_20_regular.svg?raw';
import info from '@fluentui/svg-icons/icons/info_20_regular.svg?raw';
import lightbulb from '@fluentui/svg-icons/icons/lightbulb_20_regular.svg?raw';
import lockClosed from '@fluentui/svg-icons/icons/lock_closed_20_regular.svg?raw';
import mailInbox from '@fluentui/svg-icons/icons/mail_inbox_20_regular.svg?raw';
import maximize from '@fluentui/svg-icons/icons/maximize_20_regular.svg?raw';
import open from '@fluentui/svg-icons/icons/open_20_regular.svg?raw';
import people from '@fluentui/svg-icons/icons/people_20_regular.svg?raw';
import questionCircle from '@fluentui/svg-icons/icons/question_circle_20_regular.svg?raw';
import search from '@fluentui/svg-icons/icons/search_20_regular.svg?raw';
import settings from '@fluentui/svg-icons/icons/settings_20_regular.svg?raw';
import shield from '@fluentui/svg-icons/icons/shield_20_regular.svg?raw';
import sparkle from '@fluentui/svg-icons/icons/sparkle_20_regular.svg?raw';
import squareMultiple from '@fluentui/svg-icons/icons/square_multiple_20_regular.svg?raw';
import subtract from '@fluentui/svg-icons/icons/subtract_20_regular.svg?raw';
import textAlignLeft from '@fluentui/svg-icons/icons/text_align_left_20_regular.svg?raw';
import warning from '@fluentui/svg-icons/icons/warning_20_regular.svg?raw';

/** The outlines (`d` attributes) of the paths of one SVG file, in document order. */
export function svgPaths(svg: string): string[] {
  return [...svg.matchAll(/<path\b[^>]*?\sd="([^"]*)"/g)].map((match) => match[1] ?? '');
}

const files: Record<string, string> = {
  add: add,
  alert: alert,
  arrow_download: arrowDownload,
  arrow_left: arrowLeft,
  arrow_sync: arrowSync,
  calendar: calendar,
  checkmark: checkmark,
  checkmark_circle_f: checkmarkCircleF,
  chevron_left: chevronLeft,
  chevron_right: chevronRight,
  clock: clock,
  compose: compose,
  delete: delete,
  dismiss: dismiss,
  error_circle: errorCircle,
  home: home,
  info: info,
  lightbulb: lightbulb,
  lock_closed: lockClosed,
  mail_inbox: mailInbox,
  maximize: maximize,
  open: open,
  people: people,
  question_circle: questionCircle,
  search: search,
  settings: settings,
  shield: shield,
  sparkle: sparkle,
  square_multiple: squareMultiple,
  subtract: subtract,
  text_align_left: textAlignLeft,
  warning: warning,
};

export const fluentGlyphs: Readonly<Record<string, readonly string[]>> = Object.fromEntries(
  Object.entries(files).map(([name, svg]) => [name, svgPaths(svg)]),
);
