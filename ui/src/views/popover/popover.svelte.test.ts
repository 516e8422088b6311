import { flushSync, mount, tick, unmount } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeShell, type FakeShell } from '../../app/fakeShell';
import { appStore, initialAppStore } from '../../app/store.svelte';
import type { Attendee, EventDetail, Instance } from '../../app/types';
import { toastStore } from '../../kit/toasts.svelte';
import { calendar, stubAnimations, timed } from '../fixtures';
import EventPopover from './EventPopover.svelte';

vi.stubEnv('TZ', 'Europe/Madrid');

beforeAll(stubAnimations);

let shell: FakeShell;

const guest = (email: string, name: string, partstat: Attendee['partstat']): Attendee => ({
  email,
  name,
  partstat,
  role: 'REQ-PARTICIPANT',
  rsvp: true,
});

function detailOf(inst: Instance, extra: Partial<EventDetail> = {}): EventDetail {
  return {
    objectId: inst.objectId,
    calendarId: inst.calendarId,
    uid: inst.uid,
    recurrenceId: inst.recurrenceId,
    recurring: inst.recurring,
    draft: {} as EventDetail['draft'],
    organizer: null,
    attendees: [],
    myPartstat: inst.myPartstat,
    organizerIsMe: inst.organizerIsMe,
    joinLink: null,
    webLink: null,
    readonly: inst.readonly,
    provider: 'local',
    seriesLimited: false,
    start: inst.start,
    end: inst.end,
    ...extra,
  };
}

beforeEach(() => {
  Object.assign(appStore, initialAppStore());
  appStore.calendars = [{ ...calendar('work', 'magenta', 'Work'), accountId: 'caldav-1' }];
  appStore.accounts = [
    { id: 'caldav-1', kind: 'caldav', name: 'Work', email: 'me@example.org', config: null, lastSync: null, lastError: null, position: 0 },
  ];
  appStore.myEmails = ['me@example.org'];
  toastStore.items = [];
  shell = installFakeShell({
    instances: () => [],
    invitations: () => [],
    accounts: () => ({ accounts: appStore.accounts, calendars: appStore.calendars, defaultCalendar: 'work', myEmails: appStore.myEmails }),
  });
});

afterEach(() => {
  delete window.__zcShell;
  document.body.innerHTML = '';
});

const start = new Date(2026, 4, 12, 22, 0);
const end = new Date(2026, 4, 13, 2, 0);

async function open(inst: Instance, detail: Partial<EventDetail> | Error = {}) {
  shell.answers.detail = () => {
    if (detail instanceof Error) throw detail.message;
    return detailOf(inst, detail);
  };
  const opener = document.body.appendChild(document.createElement('button'));
  opener.focus();
  appStore.selected = { inst, anchor: new DOMRect(100, 200, 120, 20) };
  const card = mount(EventPopover, { target: document.body.appendChild(document.createElement('div')) });
  flushSync();
  await vi.waitFor(() => expect(shell.log).toContain('detail'));
  await tick();
  await tick();
  flushSync();
  return { card, opener };
}

const text = (selector: string) => [...document.querySelectorAll(selector)].map((e) => e.textContent?.replace(/\s+/g, ' ').trim());
const button = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('.pnl button, .dlg button')].find(
    (b) => b.textContent?.trim() === label || b.getAttribute('aria-label') === label,
  );
const key = (k: string, init: KeyboardEventInit = {}) =>
  window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...init }));
const toasts = () => toastStore.items.map((t) => t.text);

describe('EventPopover', () => {
  it('shows the event with its time, calendar, place, guests, organiser and answers, beside the anchor', async () => {
    const inst = timed('Review', start, end, { location: 'Sala 3', myPartstat: 'tentative', organizerIsMe: false });
    const { card } = await open(inst, {
      attendees: [guest('a@x.org', 'Ana', 'accepted'), guest('b@x.org', '', 'declined'), guest('c@x.org', '', 'accepted')],
      organizer: { email: 'boss@x.org', name: '' },
    });
    const pnl = document.querySelector<HTMLElement>('.pnl')!;
    expect(pnl.getAttribute('role')).toBe('dialog');
    expect(pnl.getAttribute('aria-label')).toBe('Review');
    expect(pnl.style.left).toBe('230px');
    expect(pnl.style.top).toBe('192px');
    expect(pnl.style.getPropertyValue('--ink')).toBe('var(--ink-magenta)');
    expect(text('.pnl h2')).toEqual(['Review']);
    expect(text('.meta')).toEqual(['Tue, May 12 · 22:00 – 02:00']);
    expect(text('.row')).toEqual(['Work (CalDAV)', 'Sala 3', '3 guests · 2 accepted', 'Organiser: boss@x.org']);
    expect(text('.rsvp button')).toEqual(['Accept', 'Maybe', 'Decline']);
    expect(text('.rsvp button.on')).toEqual(['Maybe']);
    expect(text('.acts button')).toEqual(['Edit']);
    expect(text('.links button')).toEqual(['.icsExport as .ics']);
    expect(document.activeElement).toBe(pnl);
    await unmount(card);
  });

  it('hides the organiser and the answers for the organiser, and Delete for a read-only event', async () => {
    const inst = timed('Mine', start, end, { myPartstat: 'accepted', organizerIsMe: true, readonly: true });
    const { card } = await open(inst, { organizer: { email: 'me@example.org', name: 'Me' }, organizerIsMe: true });
    expect(document.querySelector('.rsvp')).toBeNull();
    expect(text('.row')).toEqual(['Work (CalDAV)']);
    expect(button('Delete')).toBeUndefined();
    expect(text('.acts button')).toEqual(['Details']);
    key('Delete');
    key('Backspace');
    await tick();
    expect(shell.log).not.toContain('event_delete');
    await unmount(card);
  });

  it.each([
    ['zeltotalk://room/9', 'Join in Zelto Talk', false],
    ['https://karvonix.com/talk/r/9', 'Join in Zelto Talk', false],
    ['https://meet.example.com/9', 'Join', false],
    [null, null, true],
  ])('join link %s: button %s, Open Zelto Talk row %s', async (joinLink, join, talkRow) => {
    appStore.linkApps = [
      { app: 'talk', name: 'Zelto Talk', actions: [] },
      { app: 'note', name: 'Zelto Note', actions: ['note.create'] },
      { app: 'mail', name: 'Zelto Mail', actions: ['mail.compose'] },
    ];
    const { card } = await open(timed('Sync', start, end), { joinLink, webLink: 'https://cal.example.com/e/1' });
    expect(text('.acts .primary')).toEqual(join ? [join] : []);
    const rows = text('.links button');
    expect(rows.includes('TOpen Zelto Talk')).toBe(talkRow);
    expect(rows).toContain('NMeeting notes in Zelto Note');
    expect(rows).not.toContain('MEmail the guests with Zelto Mail');
    expect(rows[rows.length - 1]).toBe('Open on the web');
    if (join) {
      button(join)!.click();
      await vi.waitFor(() => expect(shell.calls.at(-1)).toEqual({ cmd: 'open_url', args: { url: joinLink } }));
    }
    await unmount(card);
  });

  it('sends the notes page and mails the guests other than the user, with the event link', async () => {
    appStore.linkApps = [
      { app: 'note', name: 'Zelto Note', actions: ['note.create'] },
      { app: 'mail', name: 'Zelto Mail', actions: ['mail.compose'] },
    ];
    shell.answers.send_to_note = () => null;
    shell.answers.mail_attendees = () => {
      throw 'sin correo';
    };
    const inst = timed('Plan', new Date(2026, 4, 12, 9, 30), new Date(2026, 4, 12, 10, 0), {
      uid: 'p@x',
      recurring: true,
      recurrenceId: { kind: 'zoned', local: '2026-05-12T09:30:00', tzid: 'Europe/Madrid' },
    });
    const { card } = await open(inst, { attendees: [guest('ME@Example.org', 'Me', 'accepted'), guest('ana@x.org', 'Ana', 'needs-action')] });
    [...document.querySelectorAll<HTMLButtonElement>('.ln')].find((b) => b.textContent?.includes('Zelto Note'))!.click();
    [...document.querySelectorAll<HTMLButtonElement>('.ln')].find((b) => b.textContent?.includes('Zelto Mail'))!.click();
    await vi.waitFor(() => expect(toasts()).toEqual(['sin correo']));
    const link = 'zeltocal://event/p%40x?rid=20260512T093000';
    expect(shell.calls.find((c) => c.cmd === 'send_to_note')?.args).toEqual({
      title: 'Plan',
      bodyMd: '**Tuesday, May 12 · 09:30**\n\nAttendees:\n- Me\n- Ana\n\n## Notes\n\n',
      link,
      label: 'Event · May 12',
    });
    expect(shell.calls.find((c) => c.cmd === 'mail_attendees')?.args).toEqual({
      to: [{ email: 'ana@x.org', name: 'Ana' }],
      subject: 'Plan',
      link,
    });
    expect(document.querySelector('.pnl')).not.toBeNull();
    await unmount(card);
  });

  it('deletes a plain event at once with the Delete key and offers the undo', async () => {
    shell.answers.event_delete = () => 41;
    shell.answers.undo = () => null;
    const inst = timed('Gone', start, end);
    const { card } = await open(inst);
    key('Delete');
    await vi.waitFor(() => expect(appStore.selected).toBeNull());
    expect(shell.calls.find((c) => c.cmd === 'event_delete')?.args).toEqual({ objectId: inst.objectId, rid: null, scope: 'all' });
    expect(toastStore.items.at(-1)?.text).toBe('Event deleted');
    expect(toastStore.items.at(-1)?.ms).toBe(6000);
    await toastStore.items.at(-1)?.action?.run();
    expect(shell.calls.find((c) => c.cmd === 'undo')?.args).toEqual({ journal: 41 });
    await unmount(card);
  });

  it('asks the scope for a repeating event: no choice deletes nothing, a choice deletes with it', async () => {
    shell.answers.event_delete = () => 7;
    const inst = timed('Weekly', start, end, { recurring: true, recurrenceId: { kind: 'utc', at: '2026-05-12T20:00:00Z' } });
    const { card } = await open(inst, { seriesLimited: true });
    button('Delete')!.click();
    flushSync();
    await tick();
    expect([...document.querySelectorAll('.dlg label')].map((l) => l.textContent?.trim())).toEqual(['This event', 'All events']);
    // Escape answers the dialog only; the card stays open.
    document.querySelector('.dlg')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    flushSync();
    await vi.waitFor(() => expect(document.querySelector('.dlg')).toBeNull());
    expect(appStore.selected).not.toBeNull();
    expect(shell.log).not.toContain('event_delete');

    key('Backspace');
    flushSync();
    await tick();
    document.querySelectorAll<HTMLInputElement>('.dlg input')[1]!.click();
    document.querySelector<HTMLButtonElement>('.dlg button.danger')!.click();
    await vi.waitFor(() => expect(appStore.selected).toBeNull());
    expect(shell.calls.find((c) => c.cmd === 'event_delete')?.args).toEqual({
      objectId: inst.objectId,
      rid: { kind: 'utc', at: '2026-05-12T20:00:00Z' },
      scope: 'all',
    });
    await unmount(card);
  });

  it('sends one delete for a second press while the first is under way', async () => {
    const answer = deferred<number>();
    shell.answers.event_delete = () => answer.promise;
    const { card } = await open(timed('Twice', start, end));
    key('Delete');
    button('Delete')!.click();
    key('Backspace');
    await tick();
    answer.resolve(9);
    await vi.waitFor(() => expect(appStore.selected).toBeNull());
    expect(shell.log.filter((cmd) => cmd === 'event_delete')).toHaveLength(1);
    expect(toasts()).toEqual(['Event deleted']);
    await unmount(card);
  });

  it('keeps the card when a delete fails, with "readonly" in words', async () => {
    shell.answers.event_delete = () => {
      throw 'readonly';
    };
    const { card } = await open(timed('Locked', start, end));
    button('Delete')!.click();
    await vi.waitFor(() => expect(toasts()).toEqual(['That calendar is read-only.']));
    expect(appStore.selected).not.toBeNull();
    await unmount(card);
  });

  it('answers the invitation, then closes with a toast; a failed answer keeps the card', async () => {
    const inst = timed('Invite', start, end, { myPartstat: 'needs-action', organizerIsMe: false });
    shell.answers.respond_event = () => {
      throw 'sin red';
    };
    const { card } = await open(inst);
    button('Decline')!.click();
    await vi.waitFor(() => expect(toasts()).toEqual(['sin red']));
    expect(appStore.selected).not.toBeNull();
    shell.answers.respond_event = () => ({ viaProvider: false, replyIcs: null, organizer: null, summary: 'Invite' });
    button('Maybe')!.click();
    await vi.waitFor(() => expect(appStore.selected).toBeNull());
    expect(shell.calls.filter((c) => c.cmd === 'respond_event').at(-1)?.args).toEqual({ objectId: inst.objectId, rid: null, partstat: 'tentative' });
    expect(toasts().at(-1)).toBe('Marked as maybe');
    await unmount(card);
  });

  it('exports, opens the editor with E, and shows a failed detail as a toast', async () => {
    shell.answers.export_event = () => '/home/u/Descargas/plan.ics';
    const inst = timed('Plan', start, end);
    const { card } = await open(inst, new Error('no existe'));
    expect(toasts()).toEqual(['no existe']);
    [...document.querySelectorAll<HTMLButtonElement>('.ln')].at(-1)!.click();
    await vi.waitFor(() => expect(toasts().at(-1)).toBe('Saved to /home/u/Descargas/plan.ics'));

    const wait = deferred<EventDetail>();
    shell.answers.detail = () => wait.promise;
    key('e', { ctrlKey: true });
    expect(shell.log.filter((c) => c === 'detail')).toHaveLength(1);
    key('E');
    wait.resolve(detailOf(inst));
    await vi.waitFor(() => expect(appStore.editor?.mode).toBe('edit'));
    expect(appStore.selected).toBeNull();
    await unmount(card);
  });

  it('places itself again when the window is resized', async () => {
    const { card } = await open(timed('Resize', start, end));
    const pnl = document.querySelector<HTMLElement>('.pnl')!;
    expect([pnl.style.left, pnl.style.transformOrigin]).toEqual(['230px', 'left 20px']);
    const width = window.innerWidth;
    Object.defineProperty(window, 'innerWidth', { value: 560, configurable: true });
    try {
      window.dispatchEvent(new Event('resize'));
      flushSync();
      expect([pnl.style.left, pnl.style.transformOrigin]).toEqual(['120px', 'right 20px']);
    } finally {
      Object.defineProperty(window, 'innerWidth', { value: width, configurable: true });
    }
    await unmount(card);
  });

  it('closes on Escape and on the veil, and gives the focus back', async () => {
    const { card, opener } = await open(timed('Focus', start, end));
    key('Escape');
    expect(appStore.selected).toBeNull();
    appStore.selected = { inst: timed('Again', start, end), anchor: new DOMRect(0, 0, 10, 10) };
    (document.querySelector('.veil') as HTMLElement).click();
    expect(appStore.selected).toBeNull();
    await unmount(card);
    expect(document.activeElement).toBe(opener);
  });
});
