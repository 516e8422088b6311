// The "fluent" glyph set: the 20-pixel Fluent UI System Icons that this interface draws, imported one by
// one so that the bundle carries only these. A name ending in "_f" is the filled variant. Each glyph is
// kept as the list of its path outlines, read from the package's file at build time.

import addSvg from '@fluentui/svg-icons/icons/add_20_regular.svg?raw';
import alertSvg from '@fluentui/svg-icons/icons/alert_20_regular.svg?raw';
import arrowDownloadSvg from '@fluentui/svg-icons/icons/arrow_download_20_regular.svg?raw';
import arrowLeftSvg from '@fluentui/svg-icons/icons/arrow_left_20_regular.svg?raw';
import arrowSyncSvg from '@fluentui/svg-icons/icons/arrow_sync_20_regular.svg?raw';
import calendarSvg from '@fluentui/svg-icons/icons/calendar_20_regular.svg?raw';
import checkmarkSvg from '@fluentui/svg-icons/icons/checkmark_20_regular.svg?raw';
import checkmarkCircleFSvg from '@fluentui/svg-icons/icons/checkmark_circle_20_filled.svg?raw';
import chevronLeftSvg from '@fluentui/svg-icons/icons/chevron_left_20_regular.svg?raw';
import chevronRightSvg from '@fluentui/svg-icons/icons/chevron_right_20_regular.svg?raw';
import clockSvg from '@fluentui/svg-icons/icons/clock_20_regular.svg?raw';
import composeSvg from '@fluentui/svg-icons/icons/compose_20_regular.svg?raw';
import deleteSvg from '@fluentui/svg-icons/icons/delete_20_regular.svg?raw';
import dismissSvg from '@fluentui/svg-icons/icons/dismiss_20_regular.svg?raw';
import errorCircleSvg from '@fluentui/svg-icons/icons/error_circle_20_regular.svg?raw';
import homeSvg from '@fluentui/svg-icons/icons/home_20_regular.svg?raw';
import infoSvg from '@fluentui/svg-icons/icons/info_20_regular.svg?raw';
import lightbulbSvg from '@fluentui/svg-icons/icons/lightbulb_20_regular.svg?raw';
import lockClosedSvg from '@fluentui/svg-icons/icons/lock_closed_20_regular.svg?raw';
import mailInboxSvg from '@fluentui/svg-icons/icons/mail_inbox_20_regular.svg?raw';
import maximizeSvg from '@fluentui/svg-icons/icons/maximize_20_regular.svg?raw';
import openSvg from '@fluentui/svg-icons/icons/open_20_regular.svg?raw';
import peopleSvg from '@fluentui/svg-icons/icons/people_20_regular.svg?raw';
import questionCircleSvg from '@fluentui/svg-icons/icons/question_circle_20_regular.svg?raw';
import searchSvg from '@fluentui/svg-icons/icons/search_20_regular.svg?raw';
import settingsSvg from '@fluentui/svg-icons/icons/settings_20_regular.svg?raw';
import shieldSvg from '@fluentui/svg-icons/icons/shield_20_regular.svg?raw';
import sparkleSvg from '@fluentui/svg-icons/icons/sparkle_20_regular.svg?raw';
import squareMultipleSvg from '@fluentui/svg-icons/icons/square_multiple_20_regular.svg?raw';
import subtractSvg from '@fluentui/svg-icons/icons/subtract_20_regular.svg?raw';
import textAlignLeftSvg from '@fluentui/svg-icons/icons/text_align_left_20_regular.svg?raw';
import warningSvg from '@fluentui/svg-icons/icons/warning_20_regular.svg?raw';

/** The outlines (`d` attributes) of the paths of one SVG file, in document order. */
export function svgPaths(svg: string): string[] {
  return [...svg.matchAll(/<path\b[^>]*?\sd="([^"]*)"/g)].map((match) => match[1] ?? '');
}

const files: Record<string, string> = {
  add: addSvg,
  alert: alertSvg,
  arrow_download: arrowDownloadSvg,
  arrow_left: arrowLeftSvg,
  arrow_sync: arrowSyncSvg,
  calendar: calendarSvg,
  checkmark: checkmarkSvg,
  checkmark_circle_f: checkmarkCircleFSvg,
  chevron_left: chevronLeftSvg,
  chevron_right: chevronRightSvg,
  clock: clockSvg,
  compose: composeSvg,
  delete: deleteSvg,
  dismiss: dismissSvg,
  error_circle: errorCircleSvg,
  home: homeSvg,
  info: infoSvg,
  lightbulb: lightbulbSvg,
  lock_closed: lockClosedSvg,
  mail_inbox: mailInboxSvg,
  maximize: maximizeSvg,
  open: openSvg,
  people: peopleSvg,
  question_circle: questionCircleSvg,
  search: searchSvg,
  settings: settingsSvg,
  shield: shieldSvg,
  sparkle: sparkleSvg,
  square_multiple: squareMultipleSvg,
  subtract: subtractSvg,
  text_align_left: textAlignLeftSvg,
  warning: warningSvg,
};

export const fluentGlyphs: Readonly<Record<string, readonly string[]>> = Object.fromEntries(
  Object.entries(files).map(([name, svg]) => [name, svgPaths(svg)]),
);
