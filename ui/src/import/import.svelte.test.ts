import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { newEventRequest } from '../app/actions';
import { deferred, installFakeShell, type FakeShell } from '../app/fakeShell';
import { appStore, initialAppStore } from '../app/store.svelte';
import type { EventDraft, ImportOutcome } from '../app/types';
import { toastStore } from '../kit/toasts.svelte';
import EventEditor from '../editor/EventEditor.svelte';
import { calendar, stubAnimations } from '../views/fixtures';
import { importIcsFile } from './importFile';
import ImportPreview from './ImportPreview.svelte';
import { PREVIEW_ROW_PX } from './preview';

vi.stubEnv('TZ', 'Europe/Madrid');

beforeAll(stubAnimations);

let shell: FakeShell;

function draft(summary: string, start: string, extra: Partial<EventDraft> = {}): EventDraft {
  return {
    calendarId: 'local:personal', summary, location: '', description: '', allDay: false, start, end: start,
    tzid: null, rrule: null, alarms: [], attendees: [], free: false, ...extra,
  };
}

const drafts = [
  draft('Dentist', '2026-03-12T10:30:00', { location: 'Calle Mayor 3' }),
  draft('', '2026-03-14T00:00:00', { allDay: true }),
  draft('Yoga', '2026-03-16T19:00:00', { rrule: 'FREQ=WEEKLY' }),
];

beforeEach(() => {
  Object.assign(appStore, initialAppStore());
  appStore.accounts = [
    { id: 'local', kind: 'local', name: '', email: '', config: null, lastSync: null, lastError: null, position: 0 },
    { id: 'caldav-1', kind: 'caldav', name: 'Work', email: 'ana@example.org', config: null, lastSync: null, lastError: null, position: 1 },
  ];
  appStore.calendars = [
    calendar('local:personal', 'azul', ''),
    { ...calendar('team', 'verde', 'Team'), accountId: 'caldav-1' },
    { ...calendar('holidays', 'rojo', 'Holidays'), accountId: 'caldav-1', readonly: true },
    { ...calendar('hidden', 'gris', 'Hidden'), accountId: 'caldav-1', enabled: false },
  ];
  toastStore.items = [];
  shell = installFakeShell({
    instances: () => [],
    invitations: () => [],
    accounts: () => ({ accounts: appStore.accounts, calendars: appStore.calendars, defaultCalendar: 'local:personal', myEmails: [] }),
  });
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  delete window.__zcShell;
  document.body.innerHTML = '';
});

const toasts = () => toastStore.items.map((toast) => toast.text);

describe('importIcsFile', () => {
  const outcome = (kind: ImportOutcome['kind'], events: EventDraft[] = []): ImportOutcome =>
    ({ kind, inviteId: null, events, count: events.length, previewId: events.length ? 4 : null });

  it.each([
    ['events open the preview', () => outcome('events', drafts), [], true, false],
    ['an invitation turns to the pending tab', () => outcome('invite'), [], false, true],
    ['a cancellation is told', () => outcome('cancel'), ['The organiser cancelled the event.'], false, false],
    ['a reply is told', () => outcome('reply'), ['That file is a reply to an invitation.'], false, false],
    ['an unreadable file is no calendar', () => Promise.reject('No such file or directory'), ['That file isn’t a calendar.'], false, false],
    // Read by its code: the reason after it is the native half's own words.
    ['a file too big to preview says so', () => Promise.reject('too_big|el fichero es demasiado grande para importarlo de una vez (más de 75000 eventos): divídelo en ficheros más pequeños'), ['That file is too big to import at once. Split it into smaller files.'], false, false],
    ['a text that merely reads too_big is no code', () => Promise.reject('too_big'), ['That file isn’t a calendar.'], false, false],
  ])('%s', async (_, answer, shown, preview, pending) => {
    shell.answers.pick_paths = () => ['/home/ana/Documents/x.ics', '/ignored.ics'];
    shell.answers.import_ics_file = answer;
    const showPending = vi.fn();
    await importIcsFile(showPending);
    expect(shell.calls.find((c) => c.cmd === 'pick_paths')?.args).toEqual({
      req: { kind: 'open', purpose: 'documents', title: 'Import .ics', filterName: 'iCalendar', extensions: ['ics', 'ical'] },
    });
    expect(shell.calls.find((c) => c.cmd === 'import_ics_file')?.args).toEqual({ path: '/home/ana/Documents/x.ics' });
    expect(toasts()).toEqual(shown);
    expect(appStore.importPreview).toEqual(preview ? { drafts, previewId: 4 } : null);
    expect(showPending).toHaveBeenCalledTimes(pending ? 1 : 0);
    expect(shell.log.includes('invitations')).toBe(pending);
  });

  it('stops at a cancelled or failing file dialog', async () => {
    for (const pick of [() => [], () => Promise.reject('sin ventana')]) {
      shell.answers.pick_paths = pick;
      await importIcsFile(vi.fn());
    }
    expect(shell.log).toEqual(['pick_paths', 'pick_paths']);
    expect(toasts()).toEqual([]);
  });
});

describe('ImportPreview', () => {
  function open(from?: string) {
    appStore.importPreview = { drafts, previewId: 9, from };
    const preview = mount(ImportPreview, { target: document.body.appendChild(document.createElement('div')) });
    flushSync();
    return preview;
  }

  const text = (el: Element | null | undefined) => el?.textContent?.replace(/\s+/g, ' ').trim();
  const addButton = () => [...document.querySelectorAll<HTMLButtonElement>('.acts button')][1]!;
  const boxes = () => [...document.querySelectorAll<HTMLInputElement>('input[type=checkbox]')];

  it('lists every event ticked, offers the writable calendars and adds the ticked ones in order', async () => {
    const view = open();
    expect(document.querySelector('[role=dialog]')?.getAttribute('aria-label')).toBe('Import events');
    expect(text(document.querySelector('h2'))).toBe('Add 3 events');
    expect(document.querySelector('.from')).toBeNull();
    expect([...document.querySelectorAll('.row')].map(text)).toEqual([
      'Dentist Thu, Mar 12, 2026 · 10:30 · Calle Mayor 3',
      '(No title) Sat, Mar 14, 2026',
      'Yoga Mon, Mar 16, 2026 · 19:00 · repeats',
    ]);
    expect(boxes().map((box) => box.checked)).toEqual([true, true, true]);
    expect(text(addButton())).toBe('Add 3 events');
    const select = document.querySelector('select')!;
    expect([...select.options].map((o) => o.textContent)).toEqual([
      'Personal · On this computer',
      'Team · CalDAV (ana@example.org)',
      'Hidden · CalDAV (ana@example.org)',
    ]);
    expect(select.value).toBe('local:personal');

    select.value = 'team';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    boxes()[1]!.click();
    flushSync();
    expect(text(addButton())).toBe('Add 2 events');
    // A new default calendar is no longer followed once the person chose one.
    appStore.defaultCalendar = 'hidden';
    flushSync();
    expect(select.value).toBe('team');

    shell.answers.import_add = () => 2;
    addButton().click();
    await vi.waitFor(() => expect(toasts()).toEqual(['2 events added']));
    // The drafts as shown, their places in the preview and the preview's id, by which the native half finds
    // their whole objects.
    const sent = shell.calls.find((c) => c.cmd === 'import_add')?.args as
      { drafts: EventDraft[]; calendarId: string; previewId: number; indexes: number[] };
    expect([sent.drafts.map((d) => d.summary), sent.indexes, sent.previewId, sent.calendarId])
      .toEqual([['Dentist', 'Yoga'], [0, 2], 9, 'team']);
    expect(appStore.importPreview).toBeNull();
    expect(shell.log).toContain('accounts');
    await unmount(view);
  });

  it('follows the default calendar until touched, disables adding with nothing ticked, and keeps open on failure', async () => {
    const view = open('mail');
    expect(text(document.querySelector('.from'))).toBe('Proposed by Zelto mail. Nothing is saved until you press Save.');
    appStore.defaultCalendar = 'holidays';
    flushSync();
    expect(document.querySelector('select')!.value).toBe('local:personal');
    appStore.defaultCalendar = 'team';
    flushSync();
    expect(document.querySelector('select')!.value).toBe('team');

    for (const box of boxes()) box.click();
    flushSync();
    expect(addButton().disabled).toBe(true);
    boxes()[0]!.click();
    flushSync();

    const answer = deferred<number>();
    shell.answers.import_add = () => answer.promise;
    addButton().click();
    flushSync();
    expect(addButton().disabled).toBe(true);
    answer.reject('ese calendario es de solo lectura');
    await vi.waitFor(() => expect(toasts()).toEqual(['ese calendario es de solo lectura']));
    flushSync();
    expect(appStore.importPreview).not.toBeNull();
    expect(boxes().map((box) => box.checked)).toEqual([true, false, false]);
    expect(addButton().disabled).toBe(false);

    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(appStore.importPreview).toBeNull();
    expect(shell.log).not.toContain('accounts');
    await unmount(view);
    // Closed, the preview tells the native half to free what it kept for it.
    expect(shell.calls.filter((c) => c.cmd === 'import_end').map((c) => c.args)).toEqual([{ previewId: 9 }]);
  });

  it('keeps only the rows in sight in the document for a long list, and adds what is ticked anywhere in it', async () => {
    const many = Array.from({ length: 40_000 }, (_, i) => draft(`Cita ${i}`, '2026-03-12T10:30:00'));
    appStore.importPreview = { drafts: many, previewId: 10 };
    const view = mount(ImportPreview, { target: document.body.appendChild(document.createElement('div')) });
    flushSync();
    const list = document.querySelector<HTMLElement>('.list')!;
    const titles = () => [...document.querySelectorAll('.row .title')].map(text);
    expect(text(document.querySelector('h2'))).toBe('Add 40000 events');
    expect(titles().length).toBeLessThan(40);
    expect(titles()[0]).toBe('Cita 0');
    expect(list.querySelector('li')?.getAttribute('aria-setsize')).toBe('40000');

    // Scrolled to the far end, the last events are there to untick.
    Object.defineProperty(list, 'scrollTop', { configurable: true, get: () => list.scrollHeight - 320 });
    Object.defineProperty(list, 'scrollHeight', { configurable: true, get: () => 40_000 * PREVIEW_ROW_PX });
    list.dispatchEvent(new Event('scroll'));
    flushSync();
    expect(titles().at(-1)).toBe('Cita 39999');
    expect(titles()).not.toContain('Cita 0');
    const last = [...document.querySelectorAll<HTMLInputElement>('.row input')].at(-1)!;
    last.click();
    flushSync();
    expect(text(addButton())).toBe('Add 39999 events');

    shell.answers.import_add = () => 39_999;
    addButton().click();
    await vi.waitFor(() => expect(toasts()).toEqual(['39999 events added']));
    const sent = shell.calls.find((c) => c.cmd === 'import_add')?.args as { drafts: EventDraft[]; indexes: number[] };
    expect([sent.drafts.length, sent.drafts[0]?.summary, sent.drafts.at(-1)?.summary]).toEqual([39_999, 'Cita 0', 'Cita 39998']);
    expect([sent.indexes.length, sent.indexes[0], sent.indexes.at(-1)]).toEqual([39_999, 0, 39_998]);
    await unmount(view);
  });

  it('keeps its keys from the editor beneath it', async () => {
    appStore.editor = newEventRequest(new Date(2026, 2, 12, 10));
    appStore.editor.draft.summary = 'Half typed';
    const editor = mount(EventEditor, { target: document.body.appendChild(document.createElement('div')) });
    flushSync();
    const view = open();
    const cancel = document.querySelector<HTMLButtonElement>('.imp .acts button')!;
    cancel.focus();
    cancel.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true }));
    cancel.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await Promise.resolve();
    expect(appStore.importPreview).toBeNull();
    expect(appStore.editor?.draft.summary).toBe('Half typed');
    expect(shell.log).not.toContain('event_create');
    await unmount(view);
    await unmount(editor);
  });
});
