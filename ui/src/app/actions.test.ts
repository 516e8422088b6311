
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { runToastAction, toastStore } from '../kit/toasts.svelte';
import { moveEvent, newDraft, openEventEditor, openNewEvent, reloadAll, reloadInstances, showUndoToast } from './actions';
import { resetClock, setFakeNow } from './clock';
import { parseLocal } from './dates';
import { deferred, installFakeShell, type FakeShell } from './fakeShell';
import { noticeUpdate, resetNotices, retryVault, shellState } from './notices.svelte';
import { appStore, resetAppStore } from './store.svelte';
import type { EventDetail, EventDraft, Instance, When } from './types';

// Every date here is read in a zone with daylight-saving changes.
vi.stubEnv('TZ', 'Europe/Madrid');

let shell: FakeShell;
beforeEach(() => {
  resetAppStore();
  resetNotices();
  toastStore.items = [];
  shell = installFakeShell({ instances: () => [], invitations: () => [] });
});
afterEach(() => {
  resetClock();
  vi.restoreAllMocks();
  vi.useRealTimers();
  delete window.__zcShell;
});

const inst = (objectId: number, extra: Partial<Instance> = {}) => ({ objectId, summary: `#${objectId}`, ...extra }) as Instance;

describe('reloads', () => {
  it('keeps only the answer to the latest instances request', async () => {
    const first = deferred<Instance[]>();
    const second = deferred<Instance[]>();
    const answers = [first, second];
    shell.answers.instances = () => answers.shift()!.promise;
    const a = reloadInstances();
    const b = reloadInstances();
    second.resolve([inst(2)]);
    await b;
    first.resolve([inst(1)]);
    await a;
    expect(appStore.instances.map((i) => i.objectId)).toEqual([2]);
  });

  it('keeps the old lists when instances or invitations fail, and logs', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    appStore.instances = [inst(1)];
    appStore.invites = [{ id: 'i1' } as never];
    shell.answers.instances = () => Promise.reject('motor cerrado');
    shell.answers.invitations = () => Promise.reject('motor cerrado');
    shell.answers.accounts = () => ({ accounts: [{ id: 'local' }], calendars: [], defaultCalendar: 'local:x', myEmails: ['a@b'] });
    await reloadAll();
    expect(appStore.instances).toHaveLength(1);
    expect(appStore.invites).toHaveLength(1);
    expect([appStore.defaultCalendar, appStore.myEmails]).toEqual(['local:x', ['a@b']]);
    expect(error).toHaveBeenCalledWith('instances:', 'motor cerrado');
  });

  it('sends its three requests at once and fails when accounts fails, after the others landed', async () => {
    const accounts = deferred<never>();
    shell.answers.accounts = () => accounts.promise;
    shell.answers.instances = () => [inst(5)];
    const all = reloadAll();
    expect(shell.log).toEqual(['accounts', 'instances', 'invitations']);
    accounts.reject('sin base de datos');
    await expect(all).rejects.toBe('sin base de datos');
    expect(appStore.instances).toHaveLength(1);
  });
});

describe('new events', () => {
  it('proposes the next whole hour on the cursor date, midnight after 23:00', () => {
    shell.answers.accounts = () => new Promise(() => {});
    const cases: [string, string, string][] = [
      ['2026-03-10T09:15:00', '2026-03-10', '2026-03-10T10:00:00'],
      ['2026-03-10T23:40:00', '2026-03-10', '2026-03-11T00:00:00'],
      ['2026-03-10T23:40:00', '2026-05-02', '2026-05-03T00:00:00'],
    ];
    for (const [now, cursor, start] of cases) {
      resetClock();
      setFakeNow(parseLocal(now).toISOString());
      appStore.cursor = parseLocal(cursor);
      appStore.selected = { inst: inst(1), anchor: {} as DOMRect };
      openNewEvent();
      expect(appStore.editor?.mode).toBe('new');
      expect(appStore.editor?.draft.start, now).toBe(start);
      expect(appStore.selected).toBeNull();
    }
    expect(shell.log.filter((c) => c === 'accounts')).toHaveLength(3);
  });

  it('fills a draft from the settings', () => {
    const start = parseLocal('2026-03-10T10:00');
    appStore.defaultCalendar = 'caldav-0123456789:1';
    const cases: [Record<string, unknown>, string, number[]][] = [
      [{}, '2026-03-10T11:00:00', [10]],
      [{ defaultDuration: 30, defaultAlarm: -1 }, '2026-03-10T10:30:00', []],
      [{ defaultDuration: '90', defaultAlarm: 0 }, '2026-03-10T11:30:00', [0]],
      [{ defaultDuration: 'mucho', defaultAlarm: null }, '2026-03-10T11:00:00', [10]],
    ];
    for (const [settings, end, alarms] of cases) {
      appStore.settings = settings;
      const draft = newDraft(start);
      expect([draft.end, draft.alarms], JSON.stringify(settings)).toEqual([end, alarms]);
    }
    expect(newDraft(start, parseLocal('2026-03-12'), true)).toEqual<EventDraft>({
      calendarId: 'caldav-0123456789:1',
      summary: '',
      location: '',
      description: '',
      allDay: true,
      start: '2026-03-10T10:00:00',
      end: '2026-03-10T10:00:00',
      tzid: null,
      rrule: null,
      alarms: [10],
      attendees: [],
      free: false,
    });
  });
});

function detailOf(draft: Partial<EventDraft>, extra: Partial<EventDetail> = {}): EventDetail {
  return {
    objectId: 9,
    recurrenceId: null,
    recurring: false,
    readonly: false,
    seriesLimited: false,
    draft: { ...newDraft(parseLocal('2026-03-10T10:00')), ...draft },
    ...extra,
  } as EventDetail;
}

describe('existing events', () => {
  const rid: When = { kind: 'zoned', local: '2026-03-10T10:00:00', tzid: 'Europe/Madrid' };

  it('opens the editor with the detail and the occurrence of the instance', async () => {
    const seriesRid: When = { kind: 'date', date: '2026-03-01' };
    shell.answers.detail = () => detailOf({ summary: 'Serie' }, { recurring: true, readonly: true, seriesLimited: true, recurrenceId: seriesRid });
    await openEventEditor({ objectId: 9, recurrenceId: rid });
    expect(shell.calls[0]).toEqual({ cmd: 'detail', args: { objectId: 9, rid } });
    expect(appStore.editor).toMatchObject({ mode: 'edit', objectId: 9, rid, recurring: true, readonly: true, seriesLimited: true });
    await openEventEditor({ objectId: 9, recurrenceId: null });
    expect(appStore.editor?.rid).toEqual(seriesRid);
  });

  it('saves a move with the new times and offers the undo', async () => {
    const cases: { name: string; tzid: string | null; allDay: boolean; start: string; end: string; sent: [string, string] }[] = [
      { name: 'local', tzid: null, allDay: false, start: '2026-03-12T09:00', end: '2026-03-12T10:30', sent: ['2026-03-12T09:00:00', '2026-03-12T10:30:00'] },
      { name: 'in its own zone', tzid: 'America/New_York', allDay: false, start: '2026-03-12T15:00', end: '2026-03-12T16:00', sent: ['2026-03-12T10:00:00', '2026-03-12T11:00:00'] },
      { name: 'in UTC', tzid: 'UTC', allDay: false, start: '2026-03-12T15:00', end: '2026-03-12T16:00', sent: ['2026-03-12T14:00:00', '2026-03-12T15:00:00'] },
      { name: 'in an unknown zone', tzid: 'Hora de Marte', allDay: false, start: '2026-03-12T15:00', end: '2026-03-12T16:00', sent: ['2026-03-12T15:00:00', '2026-03-12T16:00:00'] },
      { name: 'all day, exclusive end', tzid: null, allDay: true, start: '2026-03-12', end: '2026-03-14', sent: ['2026-03-12T00:00:00', '2026-03-13T00:00:00'] },
    ];
    for (const c of cases) {
      shell.calls.length = 0;
      toastStore.items = [];
      shell.answers.detail = () => detailOf({ tzid: c.tzid, allDay: c.allDay, summary: 'Reunión' });
      shell.answers.event_update = () => 41;
      shell.answers.accounts = () => ({ accounts: [], calendars: [], defaultCalendar: 'local:personal', myEmails: [] });
      await moveEvent({ objectId: 9, recurrenceId: rid, allDay: c.allDay }, parseLocal(c.start), parseLocal(c.end), 'this');
      const update = shell.calls.find((call) => call.cmd === 'event_update')!;
      expect(update.args).toMatchObject({ objectId: 9, rid, scope: 'this' });
      const draft = update.args.draft as EventDraft;
      expect([draft.start, draft.end], c.name).toEqual(c.sent);
      expect([draft.summary, draft.tzid]).toEqual(['Reunión', c.tzid]);
      expect(toastStore.items.map((t) => [t.text, t.ms, t.action?.label])).toEqual([['Event moved', 6000, 'Undo']]);
    }
  });

  it('passes a refused move on and shows nothing', async () => {
    shell.answers.detail = () => detailOf({});
    shell.answers.event_update = () => Promise.reject('readonly');
    await expect(moveEvent({ objectId: 9, recurrenceId: null, allDay: false }, new Date(), new Date(), 'all')).rejects.toBe('readonly');
    expect(toastStore.items).toEqual([]);
  });

  it('undoes the journal entry and reloads, or shows why it could not', async () => {
    shell.answers.undo = () => null;
    shell.answers.accounts = () => ({ accounts: [], calendars: [], defaultCalendar: 'local:personal', myEmails: [] });
    showUndoToast('Event deleted', 77);
    runToastAction(toastStore.items[0]);
    await vi.waitFor(() => expect(shell.log).toContain('invitations'));
    expect(shell.calls[0]).toEqual({ cmd: 'undo', args: { journal: 77 } });
    expect(toastStore.items).toEqual([]);

    vi.spyOn(console, 'error').mockImplementation(() => {});
    shell.answers.undo = () => Promise.reject('el diario ya no tiene esa entrada');
    showUndoToast('Event deleted', 78);
    runToastAction(toastStore.items[0]);
    await vi.waitFor(() => expect(toastStore.items.map((t) => t.text)).toEqual(['el diario ya no tiene esa entrada']));
  });
});

describe('notices', () => {
  const available = (version: string) => ({ state: 'available', version, notes: '', kind: null, page: null, size: null }) as const;

  it('announces an available version once per run and never in the settings view', () => {
    appStore.view = 'settings';
    noticeUpdate(available('0.2.0'));
    expect(toastStore.items).toEqual([]);
    expect(appStore.update).toMatchObject({ state: 'available', version: '0.2.0' });
    appStore.view = 'week';
    noticeUpdate(available('0.2.0'));
    noticeUpdate(available('0.2.0'));
    noticeUpdate({ state: 'downloading', version: '0.2.0', done: 1, total: 2 });
    expect(toastStore.items.map((t) => [t.text, t.ms, t.action?.label])).toEqual([['Zelto Calendar 0.2.0 is available', 12000, 'See']]);
    runToastAction(toastStore.items[0]);
    expect(appStore.view).toBe('settings');
    appStore.view = 'month';
    noticeUpdate(available('0.2.1'));
    expect(toastStore.items).toHaveLength(1);
  });

  it('follows the answer of a vault retry', async () => {
    shellState.vaultLocked = true;
    const answer = deferred<boolean>();
    shell.answers.vault_retry = () => answer.promise;
    const retry = retryVault();
    expect(shellState.vaultRetrying).toBe(true);
    await retryVault();
    expect(shell.log.filter((c) => c === 'vault_retry')).toHaveLength(1);
    answer.resolve(true);
    await retry;
    expect([shellState.vaultLocked, shellState.vaultRetrying]).toEqual([true, false]);
    expect(toastStore.items.map((t) => t.text)).toEqual(["The keyring still isn't responding"]);

    shell.answers.vault_retry = () => Promise.reject('el llavero no contesta');
    await retryVault();
    expect(toastStore.items.at(-1)?.text).toBe('el llavero no contesta');
    shell.answers.vault_retry = () => false;
    await retryVault();
    expect(shellState.vaultLocked).toBe(false);
  });
});
