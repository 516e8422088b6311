// The main panel's header: the title and subtitle of the current view.

import { formatDayMonth, formatDayRange, formatLongDate, formatMonthYear, isoWeek, translate } from '../i18n';
import { addDays } from './dates';
import type { UiSettings } from './types';

export interface HeaderText {
  title: string;
  /** Empty when the view has none. */
  subtitle: string;
}

export interface HeaderInput {
  view: string;
  cursor: Date;
  range: [Date, Date];
  settings: UiSettings;
  pendingInvites: number;
}

function capitalised(text: string): string {
  return text.charAt(0).toLocaleUpperCase() + text.slice(1);
}

/** The title (first letter upper-case) and subtitle of a view, in the current language. */
export function headerText({ view, cursor, range, settings, pendingInvites }: HeaderInput): HeaderText {
  const [from, to] = range;
  const week = settings.showWeekNumbers === false ? '' : translate('week_n', { n: isoWeek(from) });
  let title: string;
  let subtitle = '';
  switch (view) {
    case 'day':
      title = formatLongDate(cursor);
      subtitle = week;
      break;
    case 'week':
      title = formatDayRange(from, addDays(to, -1));
      subtitle = week;
      break;
    case 'month':
      title = formatMonthYear(cursor);
      break;
    case 'agenda':
      title = translate('agenda_from', { date: formatDayMonth(from) });
      break;
    case 'invites':
      title = translate('invites_title');
      if (pendingInvites > 0) subtitle = translate('invites_pending', { n: pendingInvites });
      break;
    default:
      title = translate('settings');
  }
  return { title: capitalised(title), subtitle };
}

/** The accessible name of the area that holds `view`. */
export function viewAreaName(view: string): string {
  if (view === 'day' || view === 'week' || view === 'month' || view === 'agenda') return translate(`view_${view}`);
  return translate(view === 'invites' ? 'invites_title' : 'settings');
}
