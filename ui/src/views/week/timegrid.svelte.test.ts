import axe from 'axe-core';
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, type FakeShell } from '../../app/fakeShell';
import { appStore, initialAppStore } from '../../app/store.svelte';
import type { EventDraft, Instance } from '../../app/types';
import { toastStore } from '../../kit/toasts.svelte';
import { calendar, timed as occurrence } from '../fixtures';
import TimeGrid from './TimeGrid.svelte';

vi.stubEnv('TZ', 'Europe/Madrid');

// The body is laid out 500 px wide at the page's top left; jsdom measures nothing, and without a scroll
// area height the hour height is its floor of 44 px.
const HOUR = 44;
const WIDTH = 500;

beforeAll(() => {
  Element.prototype.animate ??= function animate() {
    const animation = { onfinish: null as null | (() => void), cancel() {}, play() {}, pause() {}, currentTime: 0 };
    setTimeout(() => animation.onfinish?.(), 0);
    return animation as unknown as Animation;
  };
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(
    () => ({ left: 0, top: 0, width: WIDTH, height: 24 * HOUR, right: WIDTH, bottom: 24 * HOUR, x: 0, y: 0 }) as DOMRect,
  );
});

let shell: FakeShell;
let grid: ReturnType<typeof mount> | undefined;
function timed(start: string, end: string, extra: Partial<Instance> = {}): Instance {
  return occurrence('Standup', new Date(start), new Date(end), { calendarId: 'cal', ...extra });
}

const draftOf = (start: string, end: string, tzid: string | null = null): EventDraft => ({
  calendarId: 'cal',
  summary: 'Standup',
  location: '',
  description: '',
  allDay: false,
  start,
  end,
  tzid,
  rrule: null,
  alarms: [],
  attendees: [],
  free: false,
});

beforeEach(() => {
  Object.assign(appStore, initialAppStore());
  toastStore.items = [];
  appStore.view = 'week';
  appStore.cursor = new Date(2026, 2, 18);
  appStore.now = new Date(2026, 2, 18, 9, 0);
  appStore.calendars = [calendar('cal', 'verde')];
  shell = installFakeShell({
    instances: () => [],
    accounts: () => ({ accounts: [], calendars: appStore.calendars, defaultCalendar: 'cal', myEmails: [] }),
    invitations: () => [],
  });
});

afterEach(async () => {
  if (grid) await unmount(grid);
  grid = undefined;
  delete window.__zcShell;
  document.body.innerHTML = '';
});

function show(instances: Instance[]) {
  appStore.instances = instances;
  grid = mount(TimeGrid, { target: document.body.appendChild(document.createElement('div')) });
  flushSync();
}

/** A pointer event at column `day` (of five) and minute `minute`. */
function pointer(type: string, target: Element, day: number, minute: number, button = 0) {
  const event = new MouseEvent(type, {
    bubbles: true,
    cancelable: true,
    button,
    clientX: (day + 0.5) * (WIDTH / 5),
    clientY: (minute / 60) * HOUR,
  });
  target.dispatchEvent(event);
  flushSync();
}

// Read through functions: the compiler would otherwise narrow the store's fields after a test sets them.
const draft = () => appStore.editor?.draft;
const picked = () => appStore.selected?.inst;
const body = () => document.querySelector('.grid')!;
const box = (text: string) => [...document.querySelectorAll('.ev')].find((el) => el.textContent?.includes(text))!;
const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

describe('TimeGrid', () => {
  it('draws the work week with inks, state classes and titles as text', () => {
    show([
      timed('2026-03-18T10:00', '2026-03-18T11:00', { summary: '<b>bold</b>', location: 'Room 2' }),
      timed('2026-03-18T12:00', '2026-03-18T13:00', { summary: '', myPartstat: 'needs-action' }),
      timed('2026-03-19T09:00', '2026-03-19T09:10', { summary: 'Short', status: 'CANCELLED' }),
      timed('2026-03-16T00:00', '2026-03-17T00:00', { summary: 'Whole day' }),
    ]);
    expect([...document.querySelectorAll('.dh')].map((h) => h.textContent?.replace(/\s+/g, ' ').trim())).toEqual([
      'Mon 16', 'Tue 17', 'Wed 18', 'Thu 19', 'Fri 20',
    ]);
    expect(document.querySelector('.dh.today')?.textContent).toContain('18');
    expect(document.querySelectorAll('.hl')).toHaveLength(23);

    const bold = box('bold');
    expect(bold.querySelector('b')).toBeNull();
    expect(bold.querySelector('.t')?.textContent).toBe('<b>bold</b>');
    expect(bold.querySelector('.s')?.textContent).toBe('Room 2');
    // The box takes its calendar's ink from the style sheet, through a class of its own; its style holds
    // only its place.
    expect(bold.classList.contains('ink-verde')).toBe(true);
    expect((bold as HTMLElement).style.background).toBe('');
    expect((bold as HTMLElement).style.top).toBe(`${10 * HOUR}px`);

    const untitled = box('(No title)');
    expect(untitled.classList.contains('tent')).toBe(true);
    expect(untitled.querySelector('.s')?.textContent).toBe('will you attend?');

    const short = box('Short');
    expect([...short.classList]).toEqual(expect.arrayContaining(['short', 'gone']));
    expect(short.querySelector('.s')?.textContent).toBe('');

    // A day-long occurrence is a bar of the all-day row, not a box.
    expect(document.querySelector('.allday .gut')?.textContent).toBe('all day');
    expect(document.querySelector('.bar')?.textContent?.trim()).toBe('Whole day');
    expect(box('Whole day')).toBeUndefined();
    expect(document.querySelectorAll('.now')).toHaveLength(1);
  });

  it('opens the editor on the slot pressed, on the day where the press began', () => {
    show([]);
    pointer('pointerdown', body(), 2, 620);
    expect(document.querySelector('.ghost')?.textContent?.trim()).toBe('10:00 – 10:30');
    pointer('pointerup', body(), 2, 620);
    expect(draft()?.start).toBe('2026-03-18T10:00:00');
    expect(draft()?.end).toBe('2026-03-18T11:00:00');
    expect(document.querySelector('.ghost')).toBeNull();

    appStore.editor = null;
    pointer('pointerdown', body(), 1, 620);
    pointer('pointermove', body(), 1, 660);
    pointer('pointermove', body(), 3, 710);
    expect(document.querySelector('.ghost')?.textContent?.trim()).toBe('10:00 – 11:45');
    pointer('pointerup', body(), 3, 710);
    expect([draft()?.start, draft()?.end]).toEqual(['2026-03-17T10:00:00', '2026-03-17T11:45:00']);
  });

  it('moves an event by dragging, writing the times on the wall clock of its own zone', async () => {
    const inst = timed('2026-03-18T10:00', '2026-03-18T11:00');
    // The event keeps its times in New York: 10:00 in Madrid is 05:00 there in March 2026.
    shell.answers.detail = () => ({ objectId: inst.objectId, recurrenceId: null, recurring: false, draft: draftOf('2026-03-18T05:00:00', '2026-03-18T06:00:00', 'America/New_York') });
    shell.answers.event_update = () => 41;
    show([inst]);
    pointer('pointerdown', box('Standup'), 2, 620);
    pointer('pointermove', body(), 3, 650);
    expect(document.querySelectorAll('.col')[3].querySelector('.ghost')?.textContent?.trim()).toBe('10:30 – 11:30');
    pointer('pointerup', body(), 3, 650);
    await settle();
    const update = shell.calls.find((c) => c.cmd === 'event_update')!;
    expect(update.args.scope).toBe('all');
    expect((update.args.draft as EventDraft).start).toBe('2026-03-19T05:30:00');
    expect((update.args.draft as EventDraft).end).toBe('2026-03-19T06:30:00');
    expect(toastStore.items.map((t) => t.text)).toEqual(['Event moved']);
    expect(appStore.selected).toBeNull();
  });

  it('resizes from the handle, and shows a failed update as a toast', async () => {
    const inst = timed('2026-03-18T10:00', '2026-03-18T11:00');
    shell.answers.detail = () => ({ objectId: inst.objectId, recurrenceId: null, recurring: false, draft: draftOf('2026-03-18T10:00:00', '2026-03-18T11:00:00') });
    shell.answers.event_update = () => {
      throw 'evento no encontrado';
    };
    show([inst]);
    pointer('pointerdown', box('Standup').querySelector('.rz')!, 2, 660);
    pointer('pointermove', body(), 4, 740);
    expect(document.querySelectorAll('.col')[2].querySelector('.ghost')?.textContent?.trim()).toBe('10:00 – 12:15');
    pointer('pointerup', body(), 4, 740);
    await settle();
    const update = shell.calls.find((c) => c.cmd === 'event_update')!;
    expect((update.args.draft as EventDraft).end).toBe('2026-03-18T12:15:00');
    expect(toastStore.items.map((t) => t.text)).toEqual(['evento no encontrado']);
  });

  it('selects on a press without movement, and at once on a read-only event', () => {
    const mine = timed('2026-03-18T10:00', '2026-03-18T11:00', { summary: 'Mine' });
    const theirs = timed('2026-03-19T10:00', '2026-03-19T11:00', { summary: 'Theirs', readonly: true });
    show([mine, theirs]);
    // A read-only box has no resize handle (hidden by its `fixed` class); an editable one has.
    expect([box('Theirs').classList.contains('fixed'), box('Mine').classList.contains('fixed')]).toEqual([true, false]);
    pointer('pointerdown', box('Theirs'), 3, 620);
    expect(picked()).toEqual(theirs);
    pointer('pointermove', body(), 3, 700);
    expect(document.querySelector('.ghost')).toBeNull();

    appStore.selected = null;
    pointer('pointerdown', box('Mine'), 2, 620);
    expect(appStore.selected).toBeNull();
    pointer('pointerup', box('Mine'), 2, 620);
    expect(picked()).toEqual(mine);
    flushSync();
    expect(box('Mine').classList.contains('sel')).toBe(true);

    // A secondary button starts nothing and does not reach the body.
    appStore.selected = null;
    pointer('pointerdown', box('Mine'), 2, 620, 2);
    pointer('pointerup', body(), 2, 620, 2);
    expect(appStore.selected).toBeNull();
    expect(appStore.editor).toBeNull();
  });

  it('asks the scope before moving a recurring event; Cancel leaves the series alone', async () => {
    const inst = timed('2026-03-18T10:00', '2026-03-18T11:00', { recurring: true, recurrenceId: { kind: 'floating', local: '2026-03-18T10:00:00' } as never });
    shell.answers.detail = () => ({ objectId: inst.objectId, recurrenceId: inst.recurrenceId, recurring: true, draft: draftOf('2026-03-18T10:00:00', '2026-03-18T11:00:00') });
    shell.answers.event_update = () => 7;
    show([inst]);
    const drag = () => {
      pointer('pointerdown', box('Standup'), 2, 620);
      pointer('pointermove', body(), 2, 680);
      pointer('pointerup', body(), 2, 680);
    };
    const button = (text: string) => [...document.querySelectorAll<HTMLButtonElement>('.dlg button')].find((b) => b.textContent?.trim() === text)!;

    drag();
    await vi.waitFor(() => expect(document.querySelector('.dlg')?.textContent).toContain('Change recurring event'));
    expect(document.querySelector('.dlg')?.textContent).toContain('This and following events');
    button('Cancel').click();
    await settle();
    expect(shell.log).not.toContain('event_update');
    expect(document.querySelector('.dlg')).toBeNull();

    drag();
    await vi.waitFor(() => expect(document.querySelector('.dlg')).not.toBeNull());
    button('OK').click();
    await settle();
    const update = shell.calls.find((c) => c.cmd === 'event_update')!;
    expect(update.args.scope).toBe('this');
    expect((update.args.draft as EventDraft).start).toBe('2026-03-18T11:00:00');
  });

  it('offers a series kept as linked objects what the editor offers: no "this and following"', async () => {
    const inst = timed('2026-03-18T10:00', '2026-03-18T11:00', { recurring: true, recurrenceId: { kind: 'floating', local: '2026-03-18T10:00:00' } as never });
    shell.answers.detail = () => ({ objectId: inst.objectId, recurrenceId: inst.recurrenceId, recurring: true, seriesLimited: true, draft: draftOf('2026-03-18T10:00:00', '2026-03-18T11:00:00') });
    show([inst]);
    pointer('pointerdown', box('Standup'), 2, 620);
    pointer('pointermove', body(), 2, 680);
    pointer('pointerup', body(), 2, 680);
    await vi.waitFor(() => expect(document.querySelector('.dlg')).not.toBeNull());
    const text = document.querySelector('.dlg')?.textContent ?? '';
    expect(text).toContain('This event');
    expect(text).toContain('All events');
    expect(text).not.toContain('This and following events');
  });

  it('opens the popover from the keyboard and from an all-day bar, and a day head opens that day', () => {
    const inst = timed('2026-03-18T10:00', '2026-03-18T11:00');
    const bar = { ...timed('2026-03-17T00:00', '2026-03-18T00:00', { summary: 'Trip' }), allDay: true, startDate: '2026-03-17', endDate: '2026-03-18' };
    show([inst, bar]);
    box('Standup').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    expect(picked()).toEqual(inst);
    (document.querySelector('.bar') as HTMLElement).click();
    expect(picked()).toEqual(bar);
    (document.querySelectorAll('.dh')[4] as HTMLElement).click();
    expect(appStore.view).toBe('day');
    expect(appStore.cursor).toEqual(new Date(2026, 2, 20));
    expect(appStore.selected).toBeNull();
  });

  it('fades a whole new week in over the 0.18 s of a box, which the reduced-motion setting leaves alone', () => {
    const animate = vi.spyOn(Element.prototype, 'animate');
    document.documentElement.setAttribute('data-reduce-motion', 'true');
    try {
      show(Array.from({ length: 25 }, (_, i) => timed(`2026-03-18T${String(i % 24).padStart(2, '0')}:00`, `2026-03-18T${String(i % 24).padStart(2, '0')}:30`)));
      expect(document.querySelectorAll('.ev.fade')).toHaveLength(0);
      expect(animate.mock.contexts).toEqual([document.querySelector('.cols')]);
      expect(animate.mock.calls[0]?.[1]).toMatchObject({ duration: 180 });
    } finally {
      document.documentElement.removeAttribute('data-reduce-motion');
      animate.mockRestore();
    }
  });

  it('labels every hour line with its own hour on the day the clocks go forward', () => {
    appStore.view = 'day';
    appStore.cursor = new Date(2026, 2, 29);
    show([]);
    const labels = [...document.querySelectorAll('.hl')].map((label) => label.textContent);
    expect(labels).toEqual(Array.from({ length: 23 }, (_, i) => `${String(i + 1).padStart(2, '0')}:00`));
  });

  it('has one column in the day view and seven from the first weekday in the full week', () => {
    appStore.view = 'day';
    show([]);
    expect(document.querySelectorAll('.col')).toHaveLength(1);
    appStore.view = 'week';
    appStore.settings = { workWeek: false };
    appStore.weekStart = 0;
    flushSync();
    expect([...document.querySelectorAll('.dh .dn')].map((n) => n.textContent)).toEqual(['15', '16', '17', '18', '19', '20', '21']);
  });

  it('has no serious or critical accessibility violation', async () => {
    show([
      timed('2026-03-18T10:00', '2026-03-18T11:00'),
      { ...timed('2026-03-17T00:00', '2026-03-18T00:00', { summary: 'Trip' }), allDay: true, startDate: '2026-03-17', endDate: '2026-03-18' },
    ]);
    const result = await axe.run(document.body, { rules: { 'color-contrast': { enabled: false } } });
    const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
    expect(bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.html).join(' | ')}`)).toEqual([]);
  });
});
