import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeShell, type FakeShell } from '../../app/fakeShell';
import { appStore, initialAppStore } from '../../app/store.svelte';
import type { Invitation, RespondOutcome } from '../../app/types';
import { runToastAction, toastStore } from '../../kit/toasts.svelte';
import { calendar, stubAnimations } from '../fixtures';
import InvitationsView from './InvitationsView.svelte';

vi.stubEnv('TZ', 'Europe/Madrid');

beforeAll(stubAnimations);

let shell: FakeShell;

const at = (h: number, m = 0) => new Date(2026, 2, 12, h, m).toISOString();

function invitation(id: string, extra: Partial<Invitation> = {}): Invitation {
  return {
    id,
    summary: `Meeting ${id}`,
    start: at(10),
    end: at(11),
    allDay: false,
    location: '',
    organizer: { email: 'boss@example.org', name: '' },
    attendees: 3,
    source: 'file',
    calendarId: null,
    state: 'pending',
    myPartstat: 'needs-action',
    conflicts: [],
    cancelled: false,
    occurrences: [],
    changes: [],
    ...extra,
  };
}

beforeEach(() => {
  Object.assign(appStore, initialAppStore());
  appStore.calendars = [calendar('local:personal', 'verde', '')];
  toastStore.items = [];
  shell = installFakeShell({
    instances: () => [],
    invitations: () => appStore.invites,
    accounts: () => ({ accounts: [], calendars: appStore.calendars, defaultCalendar: 'local:personal', myEmails: [] }),
  });
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  delete window.__zcShell;
  document.body.innerHTML = '';
});

function render() {
  const view = mount(InvitationsView, { target: document.body.appendChild(document.createElement('div')) });
  flushSync();
  return view;
}

const text = (el: Element | null | undefined) => el?.textContent?.replace(/\s+/g, ' ').trim();
const buttons = (card: Element) => [...card.querySelectorAll<HTMLButtonElement>('.answers .ans')];
const toasts = () => toastStore.items.map((toast) => toast.text);

describe('InvitationsView', () => {
  it('lists the tabs with counts, a card with its lines, and a clash title as plain text in bold', async () => {
    appStore.invites = [
      invitation('a', {
        location: 'Room 4',
        conflicts: [
          { summary: '<img src=x onerror=alert(1)> Q&A "x"', start: at(9, 30), end: at(10, 30), calendarId: 'local:personal' },
          { summary: 'Other', start: at(10), end: at(11), calendarId: 'local:personal' },
        ],
      }),
      invitation('b', { cancelled: true }),
      invitation('c', { state: 'responded', myPartstat: 'tentative' }),
    ];
    const view = render();
    expect([...document.querySelectorAll('[role=tab]')].map(text)).toEqual(['To answer 1', 'Answered 1', 'Cancelled 1']);
    const card = document.querySelector('.card')!;
    expect(text(card.querySelector('.date'))).toBe('Thu 12 Mar');
    expect([...card.querySelectorAll('.meta')].map(text)).toEqual(['10:00 – 11:00 · Room 4', 'Organised by boss@example.org · 3 guests']);
    expect(text(card.querySelector('.src'))).toBe('.ics file you opened');
    const clash = card.querySelector('.clash span')!;
    expect(clash.querySelector('img')).toBeNull();
    expect(clash.querySelector('strong')?.textContent).toBe('<img src=x onerror=alert(1)> Q&A "x"');
    expect(clash.textContent).toBe(
      'Overlaps with <img src=x onerror=alert(1)> Q&A "x" (09:30). You can accept and move the other one afterwards. +1 more',
    );
    expect(card.querySelectorAll('.tl .other')).toHaveLength(2);
    expect([...card.querySelectorAll('.tl .tick')].map(text)).toEqual(['10:00', '11:00', '12:00']);

    (document.querySelectorAll<HTMLElement>('[role=tab]')[1]!).click();
    flushSync();
    const answered = document.querySelector('.card')!;
    expect(buttons(answered).map((b) => [text(b), b.classList.contains('chosen')])).toEqual([
      ['Accept', false],
      ['Maybe', true],
      ['Decline', false],
    ]);
    await unmount(view);
  });

  it('shows the empty texts per tab and dismisses a cancelled invitation', async () => {
    appStore.invites = [invitation('b', { cancelled: true })];
    shell.answers.dismiss_invite = () => {
      appStore.invites = [];
      return null;
    };
    const view = render();
    expect(text(document.querySelector('.empty'))).toBe(
      'All answered Invitations from all your accounts and from .ics files you open will appear here.',
    );
    (document.querySelectorAll<HTMLElement>('[role=tab]')[2]!).click();
    flushSync();
    const card = document.querySelector('.card')!;
    expect(card.querySelector('.title')?.classList.contains('gone')).toBe(true);
    expect(text(card.querySelector('.cx'))).toBe('Cancelled by the organiser.');
    buttons(card)[0]!.click();
    await vi.waitFor(() => expect(shell.log).toContain('invitations'));
    flushSync();
    expect(shell.calls.find((c) => c.cmd === 'dismiss_invite')?.args).toEqual({ inviteId: 'b' });
    expect(text(document.querySelector('.empty'))).toBe('Nothing here');
    await unmount(view);
  });
});

describe('answers', () => {
  function outcome(extra: Partial<RespondOutcome> = {}) {
    return { outcome: { viaProvider: true, replyIcs: null, organizer: null, summary: 'Meeting a', ...extra }, mailInstalled: false };
  }

  it('sends the note, takes no second answer while one is in flight, then folds and reloads', async () => {
    vi.useFakeTimers();
    appStore.invites = [invitation('a')];
    const answer = deferred<unknown>();
    shell.answers.respond = () => answer.promise;
    const view = render();
    const card = document.querySelector('.card')!;
    card.querySelector<HTMLButtonElement>('.note-link')!.click();
    flushSync();
    const note = card.querySelector<HTMLTextAreaElement>('textarea')!;
    note.value = 'Ten minutes late';
    note.dispatchEvent(new Event('input', { bubbles: true }));

    buttons(card)[0]!.click();
    flushSync();
    expect(buttons(card).map((b) => b.disabled)).toEqual([true, true, true]);
    expect(buttons(card)[0]!.classList.contains('flying')).toBe(true);
    buttons(card)[2]!.click();
    buttons(card)[0]!.click();
    expect(shell.calls.filter((c) => c.cmd === 'respond').map((c) => c.args)).toEqual([
      { inviteId: 'a', partstat: 'accepted', comment: 'Ten minutes late', addTo: null },
    ]);

    answer.resolve(outcome());
    await vi.advanceTimersByTimeAsync(0);
    expect(toasts()).toEqual(['Accepted']);
    await vi.advanceTimersByTimeAsync(180);
    flushSync();
    expect(card.classList.contains('fold')).toBe(true);
    expect(shell.log).not.toContain('invitations');
    await vi.advanceTimersByTimeAsync(240);
    expect(shell.log).toContain('invitations');
    flushSync();
    expect(buttons(document.querySelector('.card')!).map((b) => b.disabled)).toEqual([false, false, false]);
    await unmount(view);
  });

  it('returns the card to its plain state on failure and shows the message part', async () => {
    appStore.invites = [invitation('a')];
    shell.answers.respond = () => Promise.reject('other|sin conexión');
    const view = render();
    const card = document.querySelector('.card')!;
    buttons(card)[1]!.click();
    await vi.waitFor(() => expect(toasts()).toEqual(['sin conexión']));
    flushSync();
    expect(buttons(card).map((b) => [b.disabled, b.classList.contains('flying')])).toEqual([
      [false, false],
      [false, false],
      [false, false],
    ]);
    expect(shell.log).not.toContain('invitations');
    await unmount(view);
  });

  it('offers the reply to mail, or says to reply by hand when mail is not installed', async () => {
    appStore.invites = [invitation('a'), invitation('b')];
    const reply = { viaProvider: false, replyIcs: 'BEGIN:VCALENDAR', organizer: 'boss@example.org', summary: 'Budget' };
    shell.answers.respond = (args) => ({ outcome: reply, mailInstalled: args.inviteId === 'a' });
    shell.answers.reply_via_mail = () => Promise.reject('el comando reply_via_mail aún no está');
    const view = render();
    const [first, second] = [...document.querySelectorAll('.card')];
    first!.querySelector<HTMLButtonElement>('.note-link')!.click();
    buttons(first!)[2]!.click();
    await vi.waitFor(() => expect(toasts()).toEqual(['Added. Send the reply to the organiser with Zelto Mail?']));
    const mailToast = toastStore.items[0]!;
    expect([mailToast.ms, mailToast.action?.label]).toEqual([12_000, 'Send with Zelto Mail']);
    // The note written after answering still goes with the mail.
    flushSync();
    const note = first!.querySelector<HTMLTextAreaElement>('textarea')!;
    note.value = 'Sorry';
    note.dispatchEvent(new Event('input', { bubbles: true }));
    runToastAction(mailToast);
    await vi.waitFor(() => expect(toasts()).toEqual(['el comando reply_via_mail aún no está']));
    expect(shell.calls.find((c) => c.cmd === 'reply_via_mail')?.args).toEqual({
      organizer: 'boss@example.org',
      subject: 'Declined: Budget',
      body: 'Sorry',
      ics: 'BEGIN:VCALENDAR',
    });

    buttons(second!)[1]!.click();
    await vi.waitFor(() => expect(toasts()).toContain('Added to your calendar. To let boss@example.org know, reply from your email.'));
    expect(toastStore.items.at(-1)?.ms).toBe(10_000);
    await unmount(view);
  });
});
