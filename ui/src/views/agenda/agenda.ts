// The agenda's days and the lines of its items.

import { startOfDay } from '../../app/dates';
import type { Instance } from '../../app/types';
import { formatTime, translate } from '../../i18n';
import { dayLists, type DayInstance, type DayList } from '../month/days';

/** How many days the agenda looks ahead. */
export const AGENDA_DAYS = 30;

/** The days of the 30 from the cursor's date that hold occurrences, each with its list. */
export function agendaDays<T extends DayInstance>(instances: readonly T[], cursor: Date): DayList<T>[] {
  return dayLists(instances, startOfDay(cursor), AGENDA_DAYS).filter((day) => day.items.length > 0);
}

/** The time column of an item: "All day", or the start and end times. */
export function agendaTime(inst: Pick<Instance, 'allDay' | 'start' | 'end'>): string {
  if (inst.allDay) return translate('all_day');
  return `${formatTime(new Date(inst.start))} – ${formatTime(new Date(inst.end))}`;
}

/** The line under the title: location, calendar name and a pending answer, leaving out empty parts. */
export function agendaSubtitle(inst: Pick<Instance, 'location' | 'myPartstat'>, calendar: string): string {
  const parts = [inst.location, calendar, inst.myPartstat === 'needs-action' ? translate('pending_reply') : ''];
  return parts.filter((part) => part !== '').join(' · ');
}
