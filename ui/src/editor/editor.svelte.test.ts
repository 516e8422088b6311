import { flushSync, mount, tick, unmount } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeShell, type FakeShell } from '../app/fakeShell';
import { appStore, initialAppStore } from '../app/store.svelte';
import type { EditorRequest, EventDraft } from '../app/types';
import { toastStore } from '../kit/toasts.svelte';
import { calendar, stubAnimations } from '../views/fixtures';
import EventEditor from './EventEditor.svelte';

vi.stubEnv('TZ', 'Europe/Madrid');

beforeAll(stubAnimations);

let shell: FakeShell;
let editor: ReturnType<typeof mount> | null = null;

const draft = (extra: Partial<EventDraft> = {}): EventDraft => ({
  calendarId: 'work',
  summary: 'Standup',
  location: '',
  description: '',
  allDay: false,
  start: '2026-03-18T10:00:00',
  end: '2026-03-18T10:30:00',
  tzid: null,
  rrule: null,
  alarms: [10],
  attendees: [],
  free: false,
  ...extra,
});

const RID = { kind: 'floating', local: '2026-03-18T10:00:00' } as const;

beforeEach(() => {
  Object.assign(appStore, initialAppStore());
  appStore.calendars = [calendar('work', 'verde', 'Work'), calendar('home', 'rojo', 'Home')];
  appStore.defaultCalendar = 'work';
  toastStore.items = [];
  shell = installFakeShell({
    instances: () => [],
    invitations: () => [],
    accounts: () => ({ accounts: [], calendars: appStore.calendars, defaultCalendar: 'work', myEmails: [] }),
    event_create: () => ({ journal: 7, objectId: 3 }),
    event_update: () => 8,
    event_delete: () => 9,
  });
});

afterEach(() => {
  if (editor) void unmount(editor);
  editor = null;
  delete window.__zcShell;
  document.body.innerHTML = '';
});

async function open(request: EditorRequest) {
  appStore.editor = request;
  editor = mount(EventEditor, { target: document.body.appendChild(document.createElement('div')) });
  flushSync();
  await tick();
}

const editing = (extra: Partial<EditorRequest> = {}): EditorRequest => ({
  mode: 'edit',
  draft: draft(),
  objectId: 42,
  rid: null,
  recurring: false,
  readonly: false,
  seriesLimited: false,
  ...extra,
});

function button(text: string, within: ParentNode = document): HTMLButtonElement {
  const found = [...within.querySelectorAll('button')].find((b) => b.textContent?.trim() === text);
  if (!found) throw new Error(`no button ${text}`);
  return found;
}

function type(input: HTMLInputElement | HTMLTextAreaElement, text: string) {
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

const editorBox = () => document.querySelector<HTMLElement>('.editor')!;
const scopeDialog = () => document.querySelector<HTMLElement>('[role=dialog][aria-labelledby]');
const sent = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe('EventEditor', () => {
  it('creates a new event with what was typed, closes, reloads and offers the undo', async () => {
    await open({ mode: 'new', draft: draft({ summary: '' }) });
    expect(document.activeElement).toBe(document.querySelector('input[aria-label="Add a title"]'));
    type(document.querySelector('input[aria-label="Add a title"]')!, 'Planning');
    const guests = document.querySelector<HTMLInputElement>('input[aria-label="Add guests (email)"]')!;
    type(guests, 'ana@example.org; luis@example.com, word');
    guests.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    flushSync();
    expect([...document.querySelectorAll('.chip .who')].map((c) => c.textContent)).toEqual([
      'ana@example.org',
      'luis@example.com',
    ]);
    expect(guests.value).toBe('');
    const showAs = document.querySelector<HTMLSelectElement>('select[aria-label="Show as"]')!;
    showAs.selectedIndex = 1;
    showAs.dispatchEvent(new Event('change', { bubbles: true }));
    const reminder = document.querySelector<HTMLSelectElement>('select[aria-label="Reminder"]')!;
    reminder.value = '-1';
    reminder.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();

    button('Save').click();
    await vi.waitFor(() => expect(toastStore.items.map((t) => t.text)).toEqual(['Event created']));
    expect(sent('event_create')).toEqual([
      {
        draft: draft({
          summary: 'Planning',
          free: true,
          alarms: [],
          start: '2026-03-18T10:00:00',
          end: '2026-03-18T10:30:00',
          attendees: [
            { email: 'ana@example.org', name: '', partstat: 'needs-action', role: 'REQ-PARTICIPANT', rsvp: true },
            { email: 'luis@example.com', name: '', partstat: 'needs-action', role: 'REQ-PARTICIPANT', rsvp: true },
          ],
        }),
      },
    ]);
    expect(appStore.editor).toBeNull();
    expect(shell.log).toContain('accounts');
    expect(toastStore.items[0].action?.label).toBe('Undo');
  });

  it('asks the scope for a series, stays open on cancel, and sends the stored rule byte for byte', async () => {
    const rrule = 'FREQ=HOURLY;INTERVAL=5;COUNT=4';
    await open(editing({ draft: draft({ rrule }), rid: RID, recurring: true }));
    type(document.querySelector('input[aria-label="Add a title"]')!, 'Standup (new)');

    button('Save').click();
    await vi.waitFor(() => expect(scopeDialog()).not.toBeNull());
    expect(scopeDialog()!.textContent).toContain('This and following events');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(appStore.editor).not.toBeNull();
    button('Cancel', scopeDialog()!).click();
    await vi.waitFor(() => expect(scopeDialog()).toBeNull());
    expect(appStore.editor).not.toBeNull();
    expect(sent('event_update')).toEqual([]);

    button('Save').click();
    await vi.waitFor(() => expect(scopeDialog()).not.toBeNull());
    scopeDialog()!.querySelector<HTMLInputElement>('input[value="all"]')!.click();
    button('OK', scopeDialog()!).click();
    await vi.waitFor(() => expect(sent('event_update')).toHaveLength(1));
    expect(sent('event_update')[0]).toEqual({
      objectId: 42,
      rid: RID,
      scope: 'all',
      draft: draft({ summary: 'Standup (new)', rrule }),
    });
    await vi.waitFor(() => expect(toastStore.items.map((t) => t.text)).toEqual(['Changes saved']));
  });

  it('offers only this event and all events for a series kept as linked objects', async () => {
    await open(editing({ rid: RID, recurring: true, seriesLimited: true }));
    expect(document.querySelector<HTMLSelectElement>('select[aria-label="Calendar"]')!.disabled).toBe(true);
    button('Delete').click();
    await vi.waitFor(() => expect(scopeDialog()).not.toBeNull());
    expect([...scopeDialog()!.querySelectorAll('input[type=radio]')].map((r) => (r as HTMLInputElement).value)).toEqual([
      'this',
      'all',
    ]);
    button('Delete', scopeDialog()!).click();
    await vi.waitFor(() => expect(sent('event_delete')).toEqual([{ objectId: 42, rid: RID, scope: 'this' }]));
    await vi.waitFor(() => expect(toastStore.items.map((t) => t.text)).toEqual(['Event deleted']));
    expect(appStore.editor).toBeNull();
  });

  it('keeps the dialog and the typed values when a write is refused', async () => {
    shell.answers.event_update = () => {
      throw 'readonly';
    };
    await open(editing());
    type(document.querySelector('input[aria-label="Add a location"]')!, 'Room 4');
    button('Save').click();
    await vi.waitFor(() => expect(toastStore.items.map((t) => t.text)).toEqual(['That calendar is read-only.']));
    expect(appStore.editor).not.toBeNull();
    expect(document.querySelector<HTMLInputElement>('input[aria-label="Add a location"]')!.value).toBe('Room 4');
    expect(button('Save').disabled).toBe(false);

    shell.answers.event_delete = () => {
      throw 'evento no encontrado';
    };
    button('Delete').click();
    await vi.waitFor(() => expect(toastStore.items.at(-1)?.text).toBe('evento no encontrado'));
    expect(appStore.editor).not.toBeNull();
  });

  it('saves a time that was typed when Save is clicked straight after it', async () => {
    await open(editing());
    const startTime = document.querySelector<HTMLInputElement>('input[aria-label="Start time"]')!;
    startTime.dispatchEvent(new FocusEvent('focus'));
    type(startTime, '11');
    // Pressing Save takes the focus from the field well within the list's closing delay.
    startTime.dispatchEvent(new FocusEvent('blur'));
    button('Save').click();
    await vi.waitFor(() => expect(sent('event_update')).toHaveLength(1));
    expect(sent('event_update')[0]!.draft).toMatchObject({ start: '2026-03-18T11:00:00', end: '2026-03-18T11:30:00' });
  });

  it('sends one create however often Save is asked while the first is under way', async () => {
    const answer = deferred<{ journal: number; objectId: number }>();
    shell.answers.event_create = () => answer.promise;
    await open({ mode: 'new', draft: draft() });
    button('Save').click();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true }));
    await tick();
    expect(button('Save').disabled).toBe(true);
    answer.resolve({ journal: 7, objectId: 3 });
    await vi.waitFor(() => expect(toastStore.items.map((t) => t.text)).toEqual(['Event created']));
    expect(sent('event_create')).toHaveLength(1);
  });

  it('sends one delete when Delete is pressed twice while the first is under way', async () => {
    const answer = deferred<number>();
    shell.answers.event_delete = () => answer.promise;
    await open(editing());
    button('Delete').click();
    button('Delete').click();
    await tick();
    expect(button('Delete').disabled).toBe(true);
    answer.resolve(9);
    await vi.waitFor(() => expect(toastStore.items.map((t) => t.text)).toEqual(['Event deleted']));
    expect(sent('event_delete')).toHaveLength(1);
  });

  it('opens a reminder it has no choice for with none selected, and saves it when left alone', async () => {
    await open(editing({ draft: draft({ alarms: [45, 10] }) }));
    expect(document.querySelector<HTMLSelectElement>('select[aria-label="Reminder"]')!.selectedIndex).toBe(-1);
    button('Save').click();
    await vi.waitFor(() => expect(sent('event_update')).toHaveLength(1));
    expect(sent('event_update')[0]!.draft).toMatchObject({ alarms: [45] });
  });

  it('sends nothing while the end lies before the start, and shows why', async () => {
    await open(editing({ draft: draft({ end: '2026-03-18T09:00:00' }) }));
    expect(editorBox().textContent).toContain('The end is before the start.');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true }));
    flushSync();
    expect(editorBox().classList.contains('shake')).toBe(true);
    expect(shell.calls.filter((c) => c.cmd.startsWith('event_'))).toEqual([]);
  });

  it('shows a read-only event without a way to change it', async () => {
    appStore.calendars = [...appStore.calendars, { ...calendar('shared', 'gris', 'Shared'), readonly: true }];
    // A stored event may name one guest twice.
    const twice = { email: 'ana@example.org', name: 'Ana', partstat: 'accepted', role: 'REQ-PARTICIPANT', rsvp: true } as const;
    await open(editing({ draft: draft({ calendarId: 'shared', attendees: [twice, twice] }), readonly: true }));
    expect([...editorBox().querySelectorAll('.chip.accepted')].map((c) => c.textContent?.trim())).toEqual(['Ana', 'Ana']);
    expect(editorBox().textContent).toContain('This calendar is read-only.');
    expect(() => button('Save')).toThrow();
    expect(() => button('Delete')).toThrow();
    const controls = [...editorBox().querySelectorAll<HTMLInputElement>('input, select, textarea')];
    expect(controls.length).toBeGreaterThan(5);
    expect(controls.filter((c) => !c.disabled)).toEqual([]);
    expect(document.querySelector<HTMLSelectElement>('select[aria-label="Calendar"]')!.value).toBe('shared');
    button('Close').click();
    expect(appStore.editor).toBeNull();
  });

  it('names the proposing application, and warns about an unverified one', async () => {
    appStore.linkApps = [{ app: 'mail', name: 'Zelto Mail', actions: [] }];
    await open({ mode: 'new', draft: draft(), fromApp: 'mail' });
    expect(editorBox().textContent).toContain('Proposed by Zelto Mail. Nothing is saved until you press Save.');
    void unmount(editor!);
    await open({ mode: 'new', draft: draft(), fromApp: 'other', unverified: true });
    expect(editorBox().querySelector('.banner.warn')?.textContent).toContain('isn’t a Zelto app');
  });

  it('moves a new event to a default calendar that changes while it is open, until one is picked', async () => {
    await open({ mode: 'new', draft: draft() });
    appStore.defaultCalendar = 'home';
    flushSync();
    const choice = document.querySelector<HTMLSelectElement>('select[aria-label="Calendar"]')!;
    expect(choice.value).toBe('home');
    choice.value = 'work';
    choice.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
    appStore.defaultCalendar = 'home';
    appStore.defaultCalendar = 'work';
    flushSync();
    appStore.defaultCalendar = 'home';
    flushSync();
    expect(choice.value).toBe('work');
  });
});
