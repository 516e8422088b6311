
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toastStore } from '../kit/toasts.svelte';
import { resetClock, setFakeNow } from './clock';
import { dateKey, parseLocal } from './dates';
import { installFakeShell, type FakeShell } from './fakeShell';
import { shellState } from './notices.svelte';
import { eventLinkUid, openDeepLink, pickSearchResult, showImportOutcome, takeLinkRequest } from './requests';
import { appStore, resetAppStore } from './store.svelte';
import type { ImportOutcome, Instance, PendingRequest, ViewName } from './types';

// Every date here is read in a zone with daylight-saving changes.
vi.stubEnv('TZ', 'Europe/Madrid');

let shell: FakeShell;
beforeEach(() => {
  resetAppStore();
  toastStore.items = [];
  shell = installFakeShell({
    instances: () => [],
    invitations: () => [],
    accounts: () => ({ accounts: [], calendars: [], defaultCalendar: 'local:personal', myEmails: [] }),
  });
});
afterEach(() => {
  resetClock();
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.__zcShell;
});

describe('day links', () => {
  const cases: { day: string | null; view: ViewName; defaultView?: string; lands: [string, string] | null }[] = [
    { day: '2026-03-01', view: 'month', lands: ['month', '2026-03-01'] },
    { day: '2026-03-01', view: 'settings', defaultView: 'agenda', lands: ['agenda', '2026-03-01'] },
    { day: '2026-03-01', view: 'invites', defaultView: 'invites', lands: ['week', '2026-03-01'] },
    { day: '2026-03-01', view: 'settings', lands: ['week', '2026-03-01'] },
    { day: '2026-3-1', view: 'settings', lands: null },
    { day: '2026-03-01T10:00', view: 'day', lands: null },
    { day: null, view: 'day', lands: null },
  ];
  for (const c of cases) {
    it(`${c.day} from ${c.view}`, async () => {
      appStore.view = c.view;
      appStore.cursor = parseLocal('2025-01-01');
      if (c.defaultView) appStore.settings = { defaultView: c.defaultView };
      await openDeepLink('zeltocal://day/x', c.day);
      const lands = c.lands ?? [c.view, '2025-01-01'];
      expect([appStore.view, dateKey(appStore.cursor)]).toEqual(lands);
    });
  }

  it('opens a new event for a new link', async () => {
    await openDeepLink('zeltocal://new', null);
    expect(appStore.editor?.mode).toBe('new');
  });
});

describe('event links', () => {
  const found = (uid: string, start: string) =>
    ({ uid, start, objectId: uid.length, recurrenceId: null }) as unknown as Instance;

  it('reads the UID from the link path', () => {
    expect(eventLinkUid('zeltocal://event/abc%40example.com')).toBe('abc@example.com');
    expect(eventLinkUid('zeltocal://event/a%2Fb?x=1#y')).toBe('a/b');
    expect(eventLinkUid('zeltocal://event/%E0%A4%A')).toBeNull();
  });

  it('opens only the result whose UID equals the decoded one', async () => {
    vi.useFakeTimers();
    shell.answers.search = () => [found('abc@example.co', '2026-04-01T08:00:00Z'), found('abc@example.com', '2026-04-20T08:00:00Z')];
    shell.answers.detail = () => ({ objectId: 15, recurrenceId: null, draft: {}, recurring: false, readonly: false, seriesLimited: false });
    appStore.view = 'day';
    await openDeepLink('zeltocal://event/abc%40example.com', null);
    expect(shell.calls.find((c) => c.cmd === 'search')?.args).toEqual({ q: 'abc@example.com' });
    expect([appStore.view, dateKey(appStore.cursor)]).toEqual(['week', '2026-04-20']);
    expect(shell.log).not.toContain('detail');
    await vi.advanceTimersByTimeAsync(250);
    expect(shell.calls.find((c) => c.cmd === 'detail')?.args).toEqual({ objectId: 15, rid: null });
    expect(appStore.editor?.mode).toBe('edit');
  });

  it('does nothing when no result carries the UID or the search fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    appStore.view = 'month';
    shell.answers.search = () => [found('ABC@example.com', '2026-04-20T08:00:00Z')];
    await openDeepLink('zeltocal://event/abc%40example.com', null);
    shell.answers.search = () => Promise.reject('búsqueda rota');
    await openDeepLink('zeltocal://event/abc', null);
    expect(appStore.view).toBe('month');
    expect(shell.log.filter((c) => c !== 'search')).toEqual([]);
  });
});

describe('link requests', () => {
  const request = (payload: PendingRequest['payload'], verified = true): PendingRequest => ({
    id: 'r1',
    kind: 'create',
    fromApp: 'mail',
    verified,
    payload,
  });

  it('opens the editor on a proposal with its texts and guests', async () => {
    shell.answers.link_take = () =>
      request(
        {
          title: 'Revisión <b>trimestral</b>',
          start: '2026-03-12T09:00:00+01:00',
          end: '2026-03-12T10:30:00+01:00',
          location: 'Sala 2',
          description: 'Traer cifras',
          url: 'https://example.com/reunion',
          attendees: [{ email: 'ana@example.com', name: 'Ana' }, { email: 'luis@example.com' }],
        },
        false,
      );
    await takeLinkRequest('r1');
    expect(shell.calls[0]).toEqual({ cmd: 'link_take', args: { id: 'r1' } });
    expect(appStore.editor).toMatchObject({
      mode: 'new',
      fromApp: 'mail',
      unverified: true,
      draft: {
        summary: 'Revisión <b>trimestral</b>',
        start: '2026-03-12T09:00:00',
        end: '2026-03-12T10:30:00',
        location: 'Sala 2',
        description: 'Traer cifras\n\nhttps://example.com/reunion',
        tzid: null,
        allDay: false,
        attendees: [
          { email: 'ana@example.com', name: 'Ana', partstat: 'needs-action', role: 'REQ-PARTICIPANT', rsvp: true },
          { email: 'luis@example.com', name: '', partstat: 'needs-action', role: 'REQ-PARTICIPANT', rsvp: true },
        ],
      },
    });
  });

  it('reads all-day days locally, times in their zone, and fills what is missing', async () => {
    setFakeNow(parseLocal('2026-03-10T16:20').toISOString());
    appStore.cursor = parseLocal('2026-03-10');
    const cases: { payload: PendingRequest['payload']; draft: Record<string, unknown> }[] = [
      { payload: { title: 'Vacaciones', start: '2026-08-03', end: '2026-08-14', all_day: true }, draft: { allDay: true, start: '2026-08-03T00:00:00', end: '2026-08-03T00:00:00' } },
      { payload: { start: '2026-03-12T15:00:00Z', tzid: 'America/New_York' }, draft: { start: '2026-03-12T11:00:00', end: '2026-03-12T12:00:00', tzid: 'America/New_York', summary: '' } },
      { payload: { all_day: 'true', start: '2026-03-12T15:00:00Z' }, draft: { allDay: false, start: '2026-03-12T16:00:00', end: '2026-03-12T17:00:00' } },
      { payload: { start: 'mañana', url: '' }, draft: { start: '2026-03-10T17:00:00', end: '2026-03-10T18:00:00', description: '' } },
    ];
    for (const c of cases) {
      shell.answers.link_take = () => request(c.payload);
      await takeLinkRequest('r1');
      expect(appStore.editor?.draft, JSON.stringify(c.payload)).toMatchObject(c.draft);
      expect(appStore.editor?.unverified).toBe(false);
    }
  });

  it('does nothing for a request that is gone, and previews an import', async () => {
    shell.answers.link_take = () => null;
    await takeLinkRequest('r1');
    expect(appStore.editor).toBeNull();
    const events = [{ summary: 'uno' }, { summary: 'dos' }];
    shell.answers.link_take = () => ({ id: 'r2', kind: 'import', fromApp: 'mail', verified: true, preview: { kind: 'events', inviteId: null, events, count: 2, previewId: 3 } });
    await takeLinkRequest('r2');
    expect(appStore.importPreview).toEqual({ drafts: events, previewId: 3, from: 'mail' });
  });
});

describe('showImportOutcome', () => {
  const outcome = (kind: ImportOutcome['kind'], events: unknown[] = []) => ({ kind, inviteId: null, events, count: events.length }) as ImportOutcome;

  it('goes to the invitations for a new invitation', () => {
    showImportOutcome(outcome('invite'));
    expect(appStore.view).toBe('invites');
    expect(shell.log).toEqual(['instances', 'invitations']);
  });

  it('tells of a cancellation and reloads the invitations', () => {
    showImportOutcome(outcome('cancel'));
    expect(toastStore.items.map((t) => t.text)).toEqual(['The organiser cancelled the event.']);
    expect(shell.log).toEqual(['invitations']);
  });

  it('shows nothing for a reply, for no event and for nothing', () => {
    showImportOutcome(outcome('reply'));
    showImportOutcome(outcome('events'));
    showImportOutcome(null);
    expect([appStore.importPreview, appStore.view, toastStore.items, shell.log]).toEqual([null, 'week', [], []]);
  });
});

describe('pickSearchResult', () => {
  it('leaves the search box, goes to the week of the result and opens it 200 ms later', async () => {
    vi.useFakeTimers();
    shell.answers.detail = () => ({ objectId: 3, recurrenceId: null, draft: {}, recurring: false, readonly: false, seriesLimited: false });
    const field = document.body.appendChild(document.createElement('input'));
    field.focus();
    appStore.view = 'invites';
    appStore.selected = { inst: {} as never, anchor: {} as DOMRect };
    shellState.search = 'dentista';
    pickSearchResult({ objectId: 3, recurrenceId: null, start: '2026-06-30T22:30:00Z' });
    expect(shellState.search).toBe('');
    expect(document.activeElement).not.toBe(field);
    expect([appStore.view, dateKey(appStore.cursor), appStore.selected]).toEqual(['week', '2026-07-01', null]);
    await vi.advanceTimersByTimeAsync(199);
    expect(shell.log).not.toContain('detail');
    await vi.advanceTimersByTimeAsync(1);
    expect(appStore.editor?.objectId).toBe(3);
    field.remove();
  });
});
