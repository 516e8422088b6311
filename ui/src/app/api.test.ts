import { afterEach, describe, expect, it } from 'vitest';
import { api, splitError } from './api';
import { installFakeShell } from './fakeShell';

afterEach(() => {
  delete window.__zcShell;
});

describe('splitError', () => {
  const cases: [unknown, [string, string]][] = [
    ['auth|La contraseña no vale', ['auth', 'La contraseña no vale']],
    ['a|uno', ['a', 'uno']],
    ['not_caldav|x|y', ['not_caldav', 'x|y']],
    [`${'k'.repeat(19)}|m`, ['k'.repeat(19), 'm']],
    [`${'k'.repeat(20)}|m`, ['other', `${'k'.repeat(20)}|m`]],
    ['|sin código', ['other', '|sin código']],
    ['no se pudo abrir: permiso denegado', ['other', 'no se pudo abrir: permiso denegado']],
    ['timeout|', ['timeout', '']],
    [undefined, ['other', '']],
    [null, ['other', '']],
    [new Error('offline|sin red'), ['offline', 'sin red']],
    [42, ['other', '42']],
  ];
  for (const [error, expected] of cases) {
    it(`splits ${JSON.stringify(String(error))}`, () => expect(splitError(error)).toEqual(expected));
  }
});

describe('api', () => {
  it('sends exactly the argument keys: nothing is left out, null is sent as null', async () => {
    const shell = installFakeShell({ detail: () => ({}), sync_now: () => [], oauth_start: () => ({}), respond: () => ({}) });
    await api.detail(7);
    await api.detail(7, null);
    await api.syncNow(null);
    await api.syncNow();
    await api.oauthStart('google', ['ok', 'error']);
    await api.respond('inv-1', 'accepted', '', 'local:personal');
    expect(shell.calls).toEqual([
      { cmd: 'detail', args: { objectId: 7 } },
      { cmd: 'detail', args: { objectId: 7, rid: null } },
      { cmd: 'sync_now', args: { accountId: null } },
      { cmd: 'sync_now', args: {} },
      { cmd: 'oauth_start', args: { kind: 'google', texts: ['ok', 'error'] } },
      { cmd: 'respond', args: { inviteId: 'inv-1', partstat: 'accepted', comment: '', addTo: 'local:personal' } },
    ]);
  });

  it('sends the range of instances as UTC texts with milliseconds', async () => {
    const shell = installFakeShell({ instances: () => [] });
    await api.instances(new Date(Date.UTC(2026, 2, 1, 23)), new Date(Date.UTC(2026, 2, 8, 23, 0, 0, 5)));
    expect(shell.calls[0].args).toEqual({ from: '2026-03-01T23:00:00.000Z', to: '2026-03-08T23:00:00.005Z' });
  });

  it('maps each method to its command and rejects with the error text', async () => {
    const shell = installFakeShell({ undo: () => Promise.reject('journal 3 no existe') });
    await expect(api.undo(3)).rejects.toBe('journal 3 no existe');
    await expect(api.ready()).rejects.toBe('Command ui_ready not found');
    const commands: [() => Promise<unknown>, string][] = [
      [() => api.appInfo(), 'app_info'],
      [() => api.vaultRetry(), 'vault_retry'],
      [() => api.settings(), 'settings_get'],
      [() => api.setSettings({ theme: 'dark' }), 'settings_set'],
      [() => api.trash(), 'trash_list'],
      [() => api.restore(1), 'trash_restore'],
      [() => api.remove(1, null, 'all'), 'event_delete'],
      [() => api.importText('x', 'mail'), 'import_ics_text'],
      [() => api.importEnd(3), 'import_end'],
      [() => api.linkOpen('mail'), 'link_open'],
      [() => api.updateState(), 'update_state'],
      [() => api.pick({ kind: 'open', purpose: 'attach', title: 'Abrir' }), 'pick_paths'],
    ];
    for (const [call] of commands) await call().catch(() => {});
    expect(shell.log.slice(2)).toEqual(commands.map(([, cmd]) => cmd));
    expect(Object.keys(api)).toHaveLength(46);
  });
});
