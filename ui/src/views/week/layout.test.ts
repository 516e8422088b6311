import { describe, expect, it, vi } from 'vitest';
import { dateKey, localIso } from '../../app/dates';
import type { Instance } from '../../app/types';
import { timed as occurrence } from '../fixtures';
import {
  allDayRow,
  anchorHour,
  createDrag,
  createResult,
  daySegments,
  editDrag,
  editResult,
  follow,
  inkClass,
  hourHeightFor,
  pointerPosition,
  preview,
  scrollOffsetFor,
  snap,
  visibleDays,
} from './layout';

vi.stubEnv('TZ', 'Europe/Madrid');

/** A timed occurrence between two local wall-clock texts. */
function timed(start: string, end: string, extra: Partial<Instance> = {}): Instance {
  return occurrence('e', new Date(start), new Date(end), extra);
}

function allDay(first: string, endDate: string): Instance {
  return timed(`${first}T00:00`, `${endDate}T00:00`, { allDay: true, startDate: first, endDate });
}

const hhmm = (minute: number) => `${String(Math.floor(minute / 60)).padStart(2, '0')}:${String(minute % 60).padStart(2, '0')}`;
const day = (text: string) => new Date(`${text}T00:00`);
// Monday 16 March 2026 to Friday 20 March.
const week = visibleDays(day('2026-03-16'), day('2026-03-21'));

describe('segments of a day', () => {
  it('lays out short, plain, crossing and day-long occurrences', () => {
    const short = timed('2026-03-17T10:00', '2026-03-17T10:10');
    const empty = timed('2026-03-17T14:00', '2026-03-17T14:00');
    const night = timed('2026-03-17T22:00', '2026-03-18T02:00');
    const whole = timed('2026-03-17T09:00', '2026-03-18T09:00');
    const list = [short, empty, night, whole];

    const tue = daySegments(list, day('2026-03-17'), 56);
    expect(tue.map((s) => [s.inst.objectId, s.startMin, s.endMin, s.height, s.contStart, s.contEnd])).toEqual([
      [short.objectId, 600, 615, 22, false, false],
      [empty.objectId, 840, 855, 22, false, false],
      [night.objectId, 1320, 1440, 112, false, true],
    ]);
    expect(tue[0].top).toBe(560);

    const wed = daySegments(list, day('2026-03-18'), 56);
    expect(wed.map((s) => [s.inst.objectId, s.startMin, s.endMin, s.contStart, s.contEnd])).toEqual([
      [night.objectId, 0, 120, true, false],
    ]);
    // An occurrence ending exactly at midnight does not go on after its day.
    const toMidnight = daySegments([timed('2026-03-17T23:00', '2026-03-18T00:00')], day('2026-03-17'), 56);
    expect([toMidnight[0].endMin, toMidnight[0].contEnd]).toEqual([1440, false]);
    expect(daySegments([timed('2026-03-17T23:00', '2026-03-18T00:00')], day('2026-03-18'), 56)).toEqual([]);
  });

  it.each([
    // [case, events (start-end, minutes), expected [col, cols] per event in list order]
    ['back to back: two groups, both full width', [[600, 660], [660, 720]], [[0, 1], [0, 1]]],
    ['a long one and two that share the second column', [[540, 660], [570, 600], [600, 630]], [[0, 2], [1, 2], [1, 2]]],
    ['three at once', [[540, 600], [540, 600], [540, 600]], [[0, 3], [1, 3], [2, 3]]],
    // 10:00-10:10 counts as 22 px (about 23.6 min at 56 px an hour), so 10:20 still overlaps it.
    ['a short box stretched to its minimum height overlaps the next', [[600, 610], [620, 680]], [[0, 2], [1, 2]]],
    ['a group is closed once a segment starts at its end', [[540, 600], [570, 600], [600, 660]], [[0, 2], [1, 2], [0, 1]]],
  ] as [string, [number, number][], [number, number][]][])('overlap: %s', (_, events, expected) => {
    const d = day('2026-03-17');
    const list = events.map(([s, e]) => timed(`2026-03-17T${hhmm(s)}`, `2026-03-17T${hhmm(e)}`));
    const segs = daySegments(list, d, 56);
    const byId = new Map(segs.map((s) => [s.inst.objectId, [s.col, s.cols]]));
    expect(list.map((inst) => byId.get(inst.objectId))).toEqual(expected);
  });

  it('orders by start, the longer first, ties in list order', () => {
    const a = timed('2026-03-17T10:00', '2026-03-17T11:00');
    const b = timed('2026-03-17T09:00', '2026-03-17T10:00');
    const c = timed('2026-03-17T10:00', '2026-03-17T12:00');
    const d = timed('2026-03-17T10:00', '2026-03-17T11:00');
    expect(daySegments([a, b, c, d], day('2026-03-17'), 56).map((s) => s.inst)).toEqual([b, c, a, d]);
  });

  it('gives two equal occurrences keys of their own', () => {
    const a = timed('2026-03-17T10:00', '2026-03-17T11:00');
    const keys = daySegments([a, { ...a }], day('2026-03-17'), 56).map((s) => s.key);
    expect(new Set(keys).size).toBe(2);
  });

  it('draws wall-clock times on the days the clocks change in Madrid', () => {
    // 29 March 2026 has 23 hours, 25 October 2026 has 25.
    for (const d of ['2026-03-29', '2026-10-25']) {
      const list = [timed(`${d}T01:30`, `${d}T04:00`), timed(`${d}T10:00`, `${d}T11:00`), timed(`${d}T23:00`, `${d}T23:45`)];
      const segs = daySegments(list, day(d), 60);
      expect(segs.map((s) => [s.startMin, s.endMin])).toEqual([
        [90, 240],
        [600, 660],
        [1380, 1425],
      ]);
    }
  });
});

describe('a busy week', () => {
  // A fixed pseudo-random week around the change to summer time (Sunday 29 March 2026 in Madrid): short
  // and empty occurrences, ones crossing midnight, the 23-hour night among them, day-long ones that go
  // to the all-day row, equal copies and heavy overlap. Its layout is kept in a file beside this test,
  // so that any change to positions, columns or keys shows up as a difference.
  it('keeps every position, column and key', async () => {
    let seed = 7;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2 ** 31;
      return (seed >>> 8) % n;
    };
    const lengths = [0, 10, 15, 30, 45, 60, 90, 120, 240, 600, 1440, 1500];
    const list: Instance[] = [];
    for (let i = 0; i < 400; i++) {
      const start = new Date(2026, 2, 22 + random(9), 0, random(24 * 4) * 15 + (random(4) === 0 ? 7 : 0));
      const length = random(6) === 0 ? lengths[random(lengths.length)] : 15 * (1 + random(8));
      const inst = timed(localIso(start), localIso(new Date(start.getTime() + length * 60_000)));
      list.push(inst);
      if (random(25) === 0) list.push({ ...inst });
    }
    const days = visibleDays(day('2026-03-23'), day('2026-03-30'));
    const ids = new Map(list.map((inst, i) => [inst, i]));
    const lines = days.flatMap((d) => [
      dateKey(d),
      ...daySegments(list, d, 52).map((s) => {
        const key = s.key.slice(s.key.indexOf('|') + 1);
        return [ids.get(s.inst), key, s.startMin, s.endMin, s.top, s.height, s.col, s.cols, s.contStart, s.contEnd].join(' ');
      }),
    ]);
    await expect(`${lines.join('\n')}\n`).toMatchFileSnapshot('./busy-week.layout.txt');
  });
});

describe('all-day row', () => {
  it('places bars in the columns of their dates, first-fit in rows', () => {
    const monWed = allDay('2026-03-16', '2026-03-19');
    const fromSaturday = allDay('2026-03-14', '2026-03-17');
    const thu = allDay('2026-03-19', '2026-03-20');
    const nextWeek = allDay('2026-03-23', '2026-03-24');
    const dayLong = timed('2026-03-18T00:00', '2026-03-19T00:00');
    const twoDays = timed('2026-03-19T12:00', '2026-03-21T09:00');
    const row = allDayRow([monWed, fromSaturday, thu, nextWeek, dayLong, twoDays], week);
    const placed = new Map(row.bars.map((b) => [b.inst.objectId, [b.c0, b.c1, b.row]]));
    expect(placed.get(fromSaturday.objectId)).toEqual([0, 1, 0]);
    expect(placed.get(monWed.objectId)).toEqual([0, 3, 1]);
    expect(placed.get(dayLong.objectId)).toEqual([2, 3, 0]);
    expect(placed.get(thu.objectId)).toEqual([3, 4, 0]);
    expect(placed.get(twoDays.objectId)).toEqual([3, 5, 1]);
    expect(placed.has(nextWeek.objectId)).toBe(false);
    expect(row.rows).toBe(2);
  });

  it('keeps bars in their own columns across the change to summer time', () => {
    const days = visibleDays(day('2026-03-23'), day('2026-03-30'));
    expect(days.map(dateKey)).toEqual([
      '2026-03-23', '2026-03-24', '2026-03-25', '2026-03-26', '2026-03-27', '2026-03-28', '2026-03-29',
    ]);
    const row = allDayRow([allDay('2026-03-29', '2026-03-30'), allDay('2026-03-28', '2026-03-29')], days);
    expect(row.bars.map((b) => [b.c0, b.c1])).toEqual([
      [5, 6],
      [6, 7],
    ]);
  });
});

describe('snapping and pointer position', () => {
  it.each([
    [0, 0],
    [7.4, 0],
    [7.5, 15],
    [22, 15],
    [-7.5, 0],
    [-8, -15],
    [1439, 1440],
  ])('snap(%d) = %d', (minute, expected) => {
    expect(snap(minute)).toBe(expected);
  });

  it('holds the column and minute inside the body', () => {
    const body = { left: 100, top: 50, width: 500 };
    expect(pointerPosition(350, 50 + 56 * 10.5, body, 5, 56)).toEqual({ day: 2, minute: 630 });
    expect(pointerPosition(50, 0, body, 5, 56)).toEqual({ day: 0, minute: 0 });
    expect(pointerPosition(700, 50 + 56 * 30, body, 5, 56)).toEqual({ day: 4, minute: 1440 });
  });
});

describe('gestures', () => {
  const tue = day('2026-03-17');
  const days = [tue];

  it.each([
    ['press and release at 10:20', 620, 620, false, '10:00', '11:00'],
    ['a click that trembles by a pixel', 620, 621, false, '10:00', '11:00'],
    ['drag down to 11:50', 620, 710, true, '10:00', '11:45'],
    ['drag up to 9:10', 620, 550, true, '09:15', '10:15'],
    ['drag a little inside the slot', 620, 604, true, '10:00', '10:15'],
  ])('create: %s', (_, press, release, move, start, end) => {
    const drag = createDrag(0, press);
    expect([drag.startMin, drag.curMin]).toEqual([600, 630]);
    const moved = follow(drag, 0, release, false);
    expect(moved).toBe(move);
    const result = createResult(drag, moved, days);
    expect([localIso(result.start), localIso(result.end)]).toEqual([`2026-03-17T${start}:00`, `2026-03-17T${end}:00`]);
  });

  it('previews a create from the press, 30 minutes before any move', () => {
    const drag = createDrag(0, 620);
    expect(preview(drag, false, 56)).toEqual({ day: 0, from: 600, to: 630, span: 30 });
  });

  it('counts a move as a drag only beyond 3 minutes from the press, however small each step, or in another column', () => {
    const drag = createDrag(1, 610);
    expect(follow(drag, 1, 612, false)).toBe(false);
    expect(follow(drag, 1, 613, false)).toBe(false);
    expect(follow(drag, 1, 611, false)).toBe(false);
    // A slow drag: every step under 3 minutes, the travel from the press beyond it.
    expect(follow(drag, 1, 613.5, false)).toBe(true);
    const other = createDrag(1, 610);
    expect(follow(other, 2, 610, false)).toBe(true);
  });

  const at1007 = timed('2026-03-17T10:07', '2026-03-17T11:07');
  const segOf = (inst: Instance, d: Date) => daySegments([inst], d, 56)[0];

  const at1000 = timed('2026-03-17T10:00', '2026-03-17T11:00');
  it.each([
    ['down a quarter: the dragged start 10:22 snaps to 10:15', at1007, 15, 0, '2026-03-17T10:15', '2026-03-17T11:15'],
    ['up a quarter', at1007, -15, 0, '2026-03-17T09:45', '2026-03-17T10:45'],
    ['two days on', at1000, 0, 2, '2026-03-19T10:00', '2026-03-19T11:00'],
    ['two days on, snapping its start', at1007, 0, 2, '2026-03-19T10:00', '2026-03-19T11:00'],
    ['a little, snapping back to where it was', at1000, 5, 0, null, null],
  ])('move %s', (_, inst, dMin, dDay, start, end) => {
    const seg = segOf(inst, tue);
    const drag = editDrag('move', seg, 1, 1, seg.startMin + 33);
    const moved = follow(drag, 1 + dDay, seg.startMin + 33 + dMin, false);
    expect(moved).toBe(true);
    const result = editResult(drag, week);
    expect(result && [localIso(result.start), localIso(result.end)]).toEqual(start ? [`${start}:00`, `${end}:00`] : null);
  });

  it('moves across the change to summer time by wall-clock minutes and keeps the length', () => {
    const sat = timed('2026-03-28T10:00', '2026-03-28T11:00');
    const days = visibleDays(day('2026-03-23'), day('2026-03-30'));
    const drag = editDrag('move', segOf(sat, days[5]), 5, 5, 610);
    follow(drag, 6, 640, false);
    const result = editResult(drag, days)!;
    expect([localIso(result.start), localIso(result.end)]).toEqual(['2026-03-29T10:30:00', '2026-03-29T11:30:00']);
  });

  it('moves the continuation of a night event by the pointer travel, anchored on its own column', () => {
    const night = timed('2026-03-17T22:00', '2026-03-18T02:00');
    const drag = editDrag('move', segOf(night, day('2026-03-18')), 2, 2, 60);
    follow(drag, 2, 90, false);
    const result = editResult(drag, week)!;
    expect([localIso(result.start), localIso(result.end)]).toEqual(['2026-03-17T22:30:00', '2026-03-18T02:30:00']);
  });

  it.each([
    ['to 12:20 (snapped 12:15)', 740, '2026-03-17T12:15'],
    ['above its start: 15 minutes long', 500, '2026-03-17T10:22'],
    ['to the bottom of the day', 1440, '2026-03-18T00:00'],
  ])('resize %s', (_, release, end) => {
    const drag = editDrag('resize', segOf(at1007, tue), 1, 1, 667);
    follow(drag, 3, release, false);
    expect(preview(drag, true, 56)?.day).toBe(1);
    const result = editResult(drag, week)!;
    expect(localIso(result.start)).toBe('2026-03-17T10:07:00');
    expect(localIso(result.end)).toBe(`${end}:00`);
  });

  it('never ends a resized continuation before its start', () => {
    const night = timed('2026-03-17T22:00', '2026-03-18T02:00');
    const drag = editDrag('resize', segOf(night, day('2026-03-18')), 2, 2, 120);
    follow(drag, 2, 0, false);
    const result = editResult(drag, week)!;
    expect([localIso(result.start), localIso(result.end)]).toEqual(['2026-03-17T22:00:00', '2026-03-18T00:15:00']);
    expect(result.end.getTime()).toBeGreaterThan(result.start.getTime());
  });

  it('previews a move in the pointer column with the box length, no shorter than a minimum box', () => {
    const short = timed('2026-03-17T10:00', '2026-03-17T10:05');
    const drag = editDrag('move', segOf(short, tue), 1, 1, 605);
    expect(preview(drag, false, 56)).toBeNull();
    follow(drag, 3, 700, false);
    const p = preview(drag, true, 56)!;
    expect([p.day, p.from, p.to]).toEqual([3, 690, 705]);
    expect(p.span).toBeCloseTo((22 / 56) * 60);
  });
});

describe('opening position', () => {
  it.each([
    ['17:30, today visible', 8, '17:30', true, 14.5],
    ['13:00, today visible', 8, '13:00', true, 8],
    ['17:30, another week', 8, '17:30', false, 8],
    ['no start hour set', undefined, '09:00', true, 8],
    ['start hour 6 at 12:30', 6, '12:30', true, 9.5],
  ])('%s', (_, startHour, now, todayVisible, expected) => {
    expect(anchorHour(startHour, new Date(`2026-03-17T${now}`), todayVisible)).toBe(expected);
  });

  it('fits about ten and a half hours, never under 44 px an hour', () => {
    expect(hourHeightFor(624)).toBe(60);
    expect(hourHeightFor(300)).toBe(44);
    expect(scrollOffsetFor(14.5, 60)).toBe(862);
    expect(scrollOffsetFor(0, 60)).toBe(0);
  });
});

describe('box colours', () => {
  it.each([
    ['a calendar ink', 'verde', 'ink-verde'],
    ['no ink: blue', null, 'ink-azul'],
    ['an empty ink: blue', '', 'ink-azul'],
    // An unknown name never becomes a class of its own (it could name another class, or several).
    ['an ink the tokens lack', 'tent free', ''],
  ] as const)('%s', (_, ink, cls) => {
    expect(inkClass(ink)).toBe(cls);
  });
});
