// Which occurrences a calendar day lists, and how many of them a month cell has room for. A day runs
// from its local midnight to the next one, so the day of a daylight-saving change is 23 or 25 hours
// long and lists exactly its own events.

import { addDays, parseLocal } from '../../app/dates';
import type { Instance } from '../../app/types';

/** The fields of an occurrence that decide the days it is listed on and its place in a day. */
export type DayInstance = Pick<Instance, 'start' | 'end' | 'allDay' | 'startDate' | 'endDate'>;

export interface DayList<T> {
  /** Local midnight of the day. */
  day: Date;
  items: T[];
}

/**
 * The [begin, finish) span of an occurrence in milliseconds: an all-day occurrence runs from the local
 * midnight of its first day to that of the day after its last; a timed one from its start to its end,
 * and at least one millisecond, so that an occurrence without length still falls on its day.
 */
export function instanceSpan(inst: DayInstance): [number, number] {
  const begin = inst.startDate ? parseLocal(inst.startDate).getTime() : Date.parse(inst.start);
  const finish = inst.endDate ? parseLocal(inst.endDate).getTime() : Math.max(Date.parse(inst.end), begin + 1);
  return [begin, finish];
}

/**
 * The lists of `count` consecutive days from the local midnight `first`: each holds the occurrences
 * that overlap the day, all-day ones first, then by start instant; ties keep the order of `instances`.
 */
export function dayLists<T extends DayInstance>(instances: readonly T[], first: Date, count: number): DayList<T>[] {
  const bounds: number[] = [];
  const days: DayList<T>[] = [];
  for (let i = 0; i <= count; i++) bounds.push(addDays(first, i).getTime());
  for (let i = 0; i < count; i++) days.push({ day: new Date(bounds[i]!), items: [] });

  // Each field is read once: the store's lists are reactive proxies, slow to read in a comparison.
  const sorted = instances
    .map((inst, order) => ({
      inst,
      order,
      span: instanceSpan(inst),
      start: Date.parse(inst.start),
      allDay: inst.allDay ? 1 : 0,
    }))
    .sort((a, b) => b.allDay - a.allDay || a.start - b.start || a.order - b.order);

  for (const { inst, span } of sorted) {
    const [begin, finish] = span;
    if (!(begin < bounds[count]! && finish > bounds[0]!)) continue;
    // The first day whose end lies after the begin, then every day that starts before the finish.
    let i = 0;
    while (i < count && bounds[i + 1]! <= begin) i++;
    for (; i < count && bounds[i]! < finish; i++) days[i]!.items.push(inst);
  }
  return days;
}

/**
 * The time a timed occurrence's row shows in the cell of `day` (a local midnight): its start on the day
 * it begins; on a later day it is a continuation, showing its end on the day it ends there and no time
 * on a day it runs through, as the week view's bars show it.
 */
export function dayTime(inst: Pick<DayInstance, 'start' | 'end'>, day: Date): { at: Date; ends: boolean } | null {
  const start = new Date(inst.start);
  if (start.getTime() >= day.getTime()) return { at: start, ends: false };
  const end = new Date(inst.end);
  return end.getTime() < addDays(day, 1).getTime() ? { at: end, ends: true } : null;
}

/** The list of one day. */
export function dayList<T extends DayInstance>(instances: readonly T[], day: Date): T[] {
  return dayLists(instances, day, 1)[0]!.items;
}

/** Height of the weekday row above the month grid, in pixels. */
export const MONTH_HEAD = 28;

/** A month cell's height for the month view's inner height: six equal rows under the weekday row. */
export function monthCellHeight(innerHeight: number): number {
  return (innerHeight - MONTH_HEAD) / 6;
}

/** How many rows a month cell of this height holds under its day number: never fewer than one. */
export function monthCapacity(cellHeight: number): number {
  return Math.max(1, Math.floor((cellHeight - 30) / 21));
}

/** What a cell shows of a list: all of it when it fits, else one row fewer and a "+n more" button. */
export function fitCell<T>(items: readonly T[], capacity: number): { shown: T[]; more: number } {
  if (items.length <= capacity) return { shown: [...items], more: 0 };
  return { shown: items.slice(0, capacity - 1), more: items.length - capacity + 1 };
}
