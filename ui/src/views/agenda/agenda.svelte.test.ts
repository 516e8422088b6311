import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { appStore, initialAppStore } from '../../app/store.svelte';
import { setLocale } from '../../i18n';
import { allDay, calendar, timed } from '../fixtures';
import { agendaDays } from './agenda';
import AgendaView from './AgendaView.svelte';

vi.stubEnv('TZ', 'Europe/Madrid');

beforeEach(() => {
  Object.assign(appStore, initialAppStore());
  appStore.cursor = new Date(2026, 2, 20);
  appStore.now = new Date(2026, 2, 20, 9, 0);
  appStore.calendars = [calendar('work', 'azul', 'Work')];
});

afterEach(() => {
  setLocale('en', '24');
  document.body.innerHTML = '';
});

const at = (m: number, d: number, h: number, mi = 0) => new Date(2026, m - 1, d, h, mi);

function render() {
  const view = mount(AgendaView, { target: document.body.appendChild(document.createElement('div')) });
  flushSync();
  return view;
}

describe('agendaDays', () => {
  it('keeps the days with items among the 30 from the cursor, across the spring change', () => {
    const list = [
      timed('Before', at(3, 19, 10), at(3, 19, 11)),
      timed('Late', at(3, 29, 23, 30), at(3, 29, 23, 45)),
      timed('Early', at(3, 30, 0, 30), at(3, 30, 0, 45)),
      timed('Zero', at(4, 2, 10), at(4, 2, 10)),
      timed('Last', at(4, 18, 10), at(4, 18, 11)),
      timed('After', at(4, 19, 0, 0), at(4, 19, 1)),
    ];
    const days = agendaDays(list, new Date(2026, 2, 20, 15, 0));
    expect(days.map(({ day, items }) => [day.getMonth() + 1, day.getDate(), items.map((i) => i.summary)])).toEqual([
      [3, 29, ['Late']],
      [3, 30, ['Early']],
      [4, 2, ['Zero']],
      [4, 18, ['Last']],
    ]);
  });
});

describe('AgendaView', () => {
  it('shows the empty state when nothing happens in the 30 days', async () => {
    appStore.instances = [timed('Far', at(5, 1, 10), at(5, 1, 11))];
    const view = render();
    expect(document.querySelector('.empty h2')?.textContent).toBe('A clear month');
    expect(document.querySelector('.empty p')?.textContent).toBe('Nothing in the next 30 days. Press N to create an event.');
    expect(document.querySelectorAll('.day')).toHaveLength(0);
    await unmount(view);
  });

  it('groups by day with the date block, time column, title and subtitle, and opens the card', async () => {
    appStore.instances = [
      timed('Stand-up', at(3, 20, 9, 30), at(3, 20, 9, 45), { location: 'Room 2' }),
      allDay('Holiday', '2026-03-20', '2026-03-21', { calendarId: 'missing' }),
      timed('', at(3, 23, 14), at(3, 23, 15), { myPartstat: 'needs-action' }),
      timed('Call', at(3, 23, 16), at(3, 23, 17), { myPartstat: 'declined' }),
    ];
    const view = render();
    const days = [...document.querySelectorAll('.day')];
    expect(days).toHaveLength(2);
    expect(days[0]?.classList.contains('today')).toBe(true);
    expect(days[1]?.classList.contains('today')).toBe(false);
    expect(days[0]?.querySelector('.date')?.textContent?.replace(/\s+/g, ' ').trim()).toBe('20 Friday MAR');
    const rows = [...document.querySelectorAll('.it')].map((it) => [
      it.querySelector('.time')?.textContent,
      it.querySelector('.title')?.textContent,
      it.querySelector('.sub')?.textContent,
    ]);
    expect(rows).toEqual([
      ['All day', 'Holiday', ''],
      ['09:30 – 09:45', 'Stand-up', 'Room 2 · Work'],
      ['14:00 – 15:00', '(No title)', 'Work · awaiting your reply'],
      ['16:00 – 17:00', 'Call', 'Work'],
    ]);
    const its = document.querySelectorAll<HTMLElement>('.it');
    expect(its[2]?.classList.contains('tent')).toBe(true);
    expect(its[3]?.classList.contains('gone')).toBe(true);
    its[1]!.click();
    expect(appStore.selected?.inst.summary).toBe('Stand-up');
    await unmount(view);
  });

  it('writes the month in capitals by the rules of the language: Turkish October is EKİ', async () => {
    setLocale('tr', '24');
    appStore.cursor = new Date(2026, 9, 1);
    appStore.instances = [timed('Toplantı', at(10, 5, 9), at(10, 5, 10))];
    const view = render();
    expect(document.querySelector('.date')?.textContent?.replace(/\s+/g, ' ').trim()).toBe('5 Pazartesi EKİ');
    await unmount(view);
  });
});
