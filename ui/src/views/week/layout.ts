// The arithmetic of the day and week grid: which days it shows, the pieces of each timed occurrence per
// day column with their overlap columns, the bars of the all-day row, pointer positions, snapping and the
// new times that a create, move or resize gesture produces. Pure functions, so that they can be tested
// without a page.
//
// A minute m of a day column is the local wall-clock time m minutes after that day's midnight, as the hour
// labels read; a day column runs from its local midnight to the next one, so on a day with a clock change
// events are drawn, and times produced, at the wall-clock times the labels show.

import { addDays, dateKey, DAY_MS, minuteOfDay, parseLocal, startOfDay } from '../../app/dates';
import { INKS } from '../../app/lookups';
import type { Instance } from '../../app/types';

/** Minutes in a day column. */
export const DAY_MINUTES = 1440;
/** The shortest drawn box, in pixels. */
export const MIN_BOX_PX = 22;
/** The shortest occurrence as laid out, and the shortest result of a gesture, in minutes. */
export const MIN_MINUTES = 15;
/** Pointer times snap to this many minutes. */
export const SNAP_MINUTES = 15;

/** The piece of one timed occurrence that falls in one day column. */
export interface Segment {
  inst: Instance;
  /** Key of the box: the occurrence's object and start, made unique within the day. */
  key: string;
  startMin: number;
  endMin: number;
  top: number;
  height: number;
  col: number;
  cols: number;
  /** The occurrence began before this day. */
  contStart: boolean;
  /** The occurrence goes on after this day. */
  contEnd: boolean;
}

export interface AllDayBar {
  inst: Instance;
  key: string;
  c0: number;
  c1: number;
  row: number;
}

export interface AllDayRow {
  rows: number;
  bars: AllDayBar[];
}

/** The local midnights of the visible days of the range [from, to). */
export function visibleDays(from: Date, to: Date): Date[] {
  const count = Math.round((to.getTime() - from.getTime()) / DAY_MS);
  const first = startOfDay(from);
  return Array.from({ length: count }, (_, i) => addDays(first, i));
}

/** `day`'s date at wall-clock minute `minute`; minutes past 1440 or below 0 run into the next or previous day. */
export function atMinute(day: Date, minute: number): Date {
  return new Date(day.getFullYear(), day.getMonth(), day.getDate(), 0, minute, 0, 0);
}

/**
 * A time whose clock reads `hour`:00, for the hour labels. Taken on a fixed day without a clock change:
 * on the day the clocks go forward, 02:00 of that day would read 03:00.
 */
export function hourLabelTime(hour: number): Date {
  return new Date(2001, 0, 15, hour, 0, 0, 0);
}

/** Pixels of a number of minutes. */
export function minutesToPx(minutes: number, hourHeight: number): number {
  return (minutes / 60) * hourHeight;
}

/** Minute count to the nearest quarter hour, halves upward (7.5 gives 15). */
export function snap(minute: number): number {
  return Math.round(minute / SNAP_MINUTES) * SNAP_MINUTES + 0;
}

/** Counts repeated keys so that two equal occurrences in one list still get keys of their own. */
function keyMaker(): (inst: Instance) => string {
  const seen = new Map<string, number>();
  return (inst) => {
    const base = `${inst.objectId}|${inst.start}`;
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    return n === 0 ? base : `${base}#${n}`;
  };
}

/** A timed occurrence as laid out: its start and its end, at least 15 minutes after the start. */
function laidOutBounds(inst: Instance): [number, number] {
  const s = Date.parse(inst.start);
  const e = Math.max(Date.parse(inst.end), s + MIN_MINUTES * 60_000);
  return [s, e];
}

/** Whether an occurrence belongs to the all-day row rather than the hours. */
export function isAllDayRowItem(inst: Instance): boolean {
  return inst.allDay || Date.parse(inst.end) - Date.parse(inst.start) >= DAY_MS;
}

/** The pieces of the timed occurrences that fall in `day`, with their overlap columns. */
export function daySegments(instances: readonly Instance[], day: Date, hourHeight: number): Segment[] {
  return weekSegments(instances, [day], hourHeight)[0];
}

/**
 * The pieces of the timed occurrences in each of `days`, with their overlap columns. One pass over the
 * list: each occurrence's bounds are read once and its pieces go straight to the days it touches, in
 * list order, so a busy week costs its occurrences, not its occurrences times its days.
 */
export function weekSegments(instances: readonly Instance[], days: readonly Date[], hourHeight: number): Segment[][] {
  const midnights = days.map((day) => startOfDay(day).getTime());
  const nexts = days.map((day) => addDays(startOfDay(day), 1).getTime());
  const keys = days.map(() => keyMaker());
  const lists: Segment[][] = days.map(() => []);
  for (const inst of instances) {
    if (inst.allDay) continue;
    const [s, e] = laidOutBounds(inst);
    if (!Number.isFinite(s) || !Number.isFinite(e) || e - s >= DAY_MS) continue;
    // Wall-clock minutes of the start and end, worked out only when a day needs them.
    let sMin = -1;
    let eMin = -1;
    for (let i = 0; i < days.length; i++) {
      const midnight = midnights[i];
      const next = nexts[i];
      if (e <= midnight || s >= next) continue;
      let startMin = 0;
      if (s >= midnight) startMin = sMin < 0 ? (sMin = minuteOfDay(new Date(s))) : sMin;
      let endMin = DAY_MINUTES;
      if (e < next) endMin = eMin < 0 ? (eMin = minuteOfDay(new Date(e))) : eMin;
      lists[i].push({
        inst,
        key: keys[i](inst),
        startMin,
        endMin,
        top: minutesToPx(startMin, hourHeight),
        height: Math.max(minutesToPx(endMin - startMin, hourHeight), MIN_BOX_PX),
        col: 0,
        cols: 1,
        contStart: s < midnight,
        contEnd: e > next,
      });
    }
  }
  for (const segments of lists) {
    // Array.prototype.sort is stable: remaining ties keep the order of the list.
    segments.sort((a, b) => a.startMin - b.startMin || b.endMin - a.endMin);
    layOutOverlaps(segments, hourHeight);
  }
  return lists;
}

/**
 * Gives each of the sorted segments its column and column count. Segments that overlap, directly or
 * through others, form a group whose members all take one equal share of the day column; a box stretched
 * to the minimum height counts as occupying that height.
 */
export function layOutOverlaps(segments: Segment[], hourHeight: number): void {
  const minLength = (MIN_BOX_PX / hourHeight) * 60;
  let group: Segment[] = [];
  let ends: number[] = [];
  let groupEnd = -1;
  const close = () => {
    for (const member of group) member.cols = ends.length;
    group = [];
    ends = [];
  };
  for (const seg of segments) {
    const effectiveEnd = seg.startMin + Math.max(seg.endMin - seg.startMin, minLength);
    if (seg.startMin >= groupEnd) close();
    let col = ends.findIndex((end) => end <= seg.startMin);
    if (col < 0) {
      col = ends.length;
      ends.push(effectiveEnd);
    } else {
      ends[col] = effectiveEnd;
    }
    seg.col = col;
    group.push(seg);
    groupEnd = Math.max(groupEnd, effectiveEnd);
  }
  close();
}

/** The bars of the all-day row over `days`, placed first-fit in rows. */
export function allDayRow(instances: readonly Instance[], days: readonly Date[]): AllDayRow {
  const keys = days.map(dateKey);
  const n = keys.length;
  const key = keyMaker();
  const items = instances
    .filter(isAllDayRowItem)
    .map((inst, order) => ({ inst, order, start: Date.parse(inst.start) }))
    .sort((a, b) => a.start - b.start || a.order - b.order);
  const rowEnds: number[] = [];
  const bars: AllDayBar[] = [];
  for (const { inst } of items) {
    const first = inst.startDate ? parseLocal(inst.startDate) : new Date(inst.start);
    const end = inst.endDate ? parseLocal(inst.endDate) : new Date(inst.end);
    if (Number.isNaN(first.getTime()) || Number.isNaN(end.getTime())) continue;
    const firstKey = dateKey(first);
    // The last day it reaches: the day holding its end, or the day before when it ends at a midnight.
    const lastKey = dateKey(end.getTime() === startOfDay(end).getTime() ? addDays(end, -1) : end);
    const c0 = keys.filter((k) => k < firstKey).length;
    const c1 = keys.filter((k) => k <= lastKey).length;
    if (c1 <= 0 || c0 >= n || c1 <= c0) continue;
    let row = rowEnds.findIndex((rowEnd) => rowEnd <= c0);
    if (row < 0) {
      row = rowEnds.length;
      rowEnds.push(c1);
    } else {
      rowEnds[row] = c1;
    }
    bars.push({ inst, key: key(inst), c0, c1, row });
  }
  return { rows: rowEnds.length, bars };
}

export interface Rect {
  left: number;
  top: number;
  width: number;
}

/** The day column and the (unrounded) minute under a pointer, held inside the grid body. */
export function pointerPosition(
  x: number,
  y: number,
  body: Rect,
  days: number,
  hourHeight: number,
): { day: number; minute: number } {
  const raw = body.width > 0 ? Math.floor(((x - body.left) / body.width) * days) : 0;
  const day = Math.min(Math.max(raw, 0), days - 1);
  const minute = Math.min(Math.max(((y - body.top) / hourHeight) * 60, 0), DAY_MINUTES);
  return { day, minute };
}

export type DragKind = 'create' | 'move' | 'resize';

/** The gesture in progress. */
export interface DragState {
  kind: DragKind;
  /** Column where the gesture is anchored. */
  day: number;
  /** Minute where it is anchored. */
  startMin: number;
  /** The pointer's current minute, not snapped. */
  curMin: number;
  /** The pointer's current column. */
  curDay: number;
  /** The pointer's minute at the press, against which a drag is told. */
  pressMin: number;
  inst?: Instance;
  /** Pointer minute minus the segment's start at the press. */
  grabOffset?: number;
  origStart?: number;
  origEnd?: number;
  el?: HTMLElement;
}

/** A create gesture pressed at column `day`, minute `minute`: anchored at the half hour below. */
export function createDrag(day: number, minute: number): DragState {
  const slot = Math.floor(minute / 30) * 30;
  return { kind: 'create', day, startMin: slot, curMin: slot + 30, curDay: day, pressMin: minute };
}

/**
 * A move or resize gesture pressed on `seg`, drawn in column `segDay`, at column `day` and minute
 * `minute`. The gesture is anchored on the pressed piece's own column, so grabbing the continuation of an
 * occurrence that began on an earlier day moves it by the pointer's travel only.
 */
export function editDrag(
  kind: 'move' | 'resize',
  seg: Pick<Segment, 'inst' | 'startMin' | 'endMin'>,
  segDay: number,
  day: number,
  minute: number,
  el?: HTMLElement,
): DragState {
  return {
    kind,
    day: segDay,
    startMin: seg.startMin,
    curMin: minute,
    curDay: day,
    pressMin: minute,
    inst: seg.inst,
    grabOffset: minute - seg.startMin,
    origStart: seg.startMin,
    origEnd: seg.endMin,
    el,
  };
}

/**
 * Follows the pointer; returns whether the gesture now counts as a drag: the pointer went more than 3
 * minutes from where it was pressed, or into another column. Measured from the press, not from the
 * previous move: a hand moving the mouse slowly sends many moves of a pixel or two, none of them past
 * the threshold, and such a drag must still move the event. (A create gesture's `curMin` starts at the
 * end of the half-hour slot, not where the pointer is, so the comparison is with the pointer itself: a
 * one-pixel tremble of a click must not turn it into a drag.)
 */
export function follow(drag: DragState, day: number, minute: number, moved: boolean): boolean {
  const now = moved || Math.abs(minute - drag.pressMin) > 3 || day !== drag.curDay;
  drag.curMin = minute;
  drag.curDay = day;
  return now;
}

/** The preview of a gesture: column, minutes from and to. Null while a move or resize has not become a drag. */
export interface Preview {
  day: number;
  from: number;
  to: number;
  /** Drawn height in minutes (a moved box keeps at least the minimum box height). */
  span: number;
}

export function preview(drag: DragState, moved: boolean, hourHeight: number): Preview | null {
  const minSpan = (MIN_BOX_PX / hourHeight) * 60;
  if (drag.kind === 'create') {
    const from = Math.min(drag.startMin, snap(drag.curMin));
    const to = Math.max(drag.startMin + MIN_MINUTES, snap(drag.curMin));
    return { day: drag.day, from, to, span: to - from };
  }
  if (!moved) return null;
  const origStart = drag.origStart ?? 0;
  const origEnd = drag.origEnd ?? 0;
  if (drag.kind === 'move') {
    const from = snap(drag.curMin - (drag.grabOffset ?? 0));
    const length = origEnd - origStart;
    return { day: drag.curDay, from, to: from + length, span: Math.max(length, minSpan) };
  }
  const to = Math.max(origStart + MIN_MINUTES, snap(drag.curMin));
  return { day: drag.day, from: origStart, to, span: to - origStart };
}

/** The new event of a create gesture released at its current position, on the column where it began. */
export function createResult(drag: DragState, moved: boolean, days: readonly Date[]): { start: Date; end: Date } {
  const day = days[drag.day];
  const cur = snap(drag.curMin);
  const from = Math.min(drag.startMin, cur);
  const to = Math.max(drag.startMin + (moved ? MIN_MINUTES : 60), cur);
  return { start: atMinute(day, from), end: atMinute(day, to) };
}

/**
 * The new start and end of a moved or resized occurrence, or null when neither changed.
 * Move: the occurrence shifts by the columns and the snapped minutes the pointer travelled, keeping its
 * length. Resize: the start stays; the end goes to the snapped minute on the anchor column's date, never
 * earlier than 15 minutes after the start.
 */
export function editResult(drag: DragState, days: readonly Date[]): { start: Date; end: Date } | null {
  const inst = drag.inst;
  if (!inst) return null;
  const oldStart = new Date(inst.start);
  const oldEnd = new Date(inst.end);
  const origStart = drag.origStart ?? 0;
  let start: Date;
  let end: Date;
  if (drag.kind === 'move') {
    const n = snap(drag.curMin - (drag.grabOffset ?? 0));
    const shifted = addDays(oldStart, drag.curDay - drag.day);
    start = new Date(shifted.getTime());
    start.setMinutes(start.getMinutes() + (n - origStart));
    end = new Date(start.getTime() + (oldEnd.getTime() - oldStart.getTime()));
  } else {
    start = oldStart;
    const minute = Math.max(origStart + MIN_MINUTES, snap(drag.curMin));
    const wanted = atMinute(days[drag.day], minute).getTime();
    end = new Date(Math.max(wanted, start.getTime() + MIN_MINUTES * 60_000));
  }
  if (start.getTime() === oldStart.getTime() && end.getTime() === oldEnd.getTime()) return null;
  return { start, end };
}

/** The hour shown at the top when the grid opens: the day's start hour, or three hours before now late in a visible today. */
export function anchorHour(dayStartHour: unknown, now: Date, todayVisible: boolean): number {
  const n = Number(dayStartHour);
  const startHour = dayStartHour === undefined || dayStartHour === null || !Number.isFinite(n) ? 8 : n;
  const nowHours = minuteOfDay(now) / 60;
  if (todayVisible && nowHours > startHour + 6) return nowHours - 3;
  return startHour;
}

/** The hour height for a scroll area this tall: about ten and a half hours fit, never under 44 px. */
export function hourHeightFor(visibleHeight: number): number {
  return Math.max(44, Math.round(visibleHeight / 10.4));
}

/** The scroll offset that puts `anchor` (fractional hours) at the top. */
export function scrollOffsetFor(anchor: number, hourHeight: number): number {
  return Math.max(0, anchor * hourHeight - 8);
}

/** State classes of an event box or bar. */
export function stateClasses(inst: Instance): { tent: boolean; gone: boolean; free: boolean } {
  return {
    tent: inst.myPartstat === 'needs-action' || inst.myPartstat === 'tentative' || inst.status === 'TENTATIVE',
    gone: inst.myPartstat === 'declined' || inst.status === 'CANCELLED',
    free: inst.free === true,
  };
}

/**
 * The class that paints a box in its calendar's ink (`ink-azul` when it has none): the tint as fill and
 * the ink as the bar on its left, tentative ones dashed in the ink with no fill, free ones at half the
 * tint. The colours are rules of the style sheet, one set per ink: an inline style or custom properties
 * on each of a busy week's boxes cost more to parse and style than the boxes themselves. An ink the
 * tokens lack gets no class and no colours, as its missing variables would give.
 */
export function inkClass(ink: string | null | undefined): string {
  const name = ink || 'azul';
  return (INKS as readonly string[]).includes(name) ? `ink-${name}` : '';
}

/** What the second line of a box says, as a message key, a plain text, or nothing. */
export function subtitleOf(inst: Instance): { key: string } | { text: string } | null {
  if (inst.location) return { text: inst.location };
  if (inst.myPartstat === 'needs-action') return { key: 'will_you_attend' };
  if (inst.joinLink && inst.joinLink.includes('talk')) return { text: 'Zelto Talk' };
  return null;
}
