import { afterEach, describe, expect, it, vi } from 'vitest';
import * as bridge from './bridge';
import type { Shell } from './bridge';

type Handler = (payload: unknown) => void;

/** A stand-in for the desktop shell's global that records calls and lets a test emit events. */
function fakeShell(answer: (cmd: string, args: Record<string, unknown>) => Promise<unknown>) {
  const handlers = new Map<string, Set<Handler>>();
  const resized = new Set<() => void>();
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const windowCalls: string[] = [];
  const windowOp = (name: string) => async () => {
    windowCalls.push(name);
  };
  const shell: Shell = {
    invoke: (cmd, args) => {
      calls.push({ cmd, args });
      return answer(cmd, args);
    },
    listen: (event, handler) => {
      const set = handlers.get(event) ?? new Set<Handler>();
      set.add(handler);
      handlers.set(event, set);
      return () => set.delete(handler);
    },
    window: {
      minimize: windowOp('minimize'),
      toggleMaximize: windowOp('toggleMaximize'),
      close: windowOp('close'),
      isMaximized: async () => {
        windowCalls.push('isMaximized');
        return true;
      },
      startDragging: windowOp('startDragging'),
      internalToggleMaximize: windowOp('internalToggleMaximize'),
      show: windowOp('show'),
      setFocus: windowOp('setFocus'),
      onResized: (handler) => {
        resized.add(handler);
        return () => resized.delete(handler);
      },
    },
  };
  window.__zcShell = Object.freeze(shell);
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload));
  const resize = () => resized.forEach((h) => h());
  return { calls, windowCalls, emit, resize };
}

afterEach(() => {
  delete window.__zcShell;
});

describe('invoke', () => {
  it('sends the command and its arguments and resolves with the answer', async () => {
    const fake = fakeShell(async (cmd) => (cmd === 'accounts' ? [{ id: 'local' }] : null));
    await expect(bridge.invoke('accounts')).resolves.toEqual([{ id: 'local' }]);
    await bridge.invoke('event_delete', { objectId: 'o1', rid: null, scope: 'this', extra: undefined });
    expect(fake.calls).toEqual([
      { cmd: 'accounts', args: {} },
      // null travels as null; an argument given as undefined is left out of the object.
      { cmd: 'event_delete', args: { objectId: 'o1', rid: null, scope: 'this' } },
    ]);
  });

  it('rejects with the error text as a string', async () => {
    fakeShell(() => Promise.reject('invalid args `x` for command `detail`: falta objectId'));
    await expect(bridge.invoke('detail', { x: 1 })).rejects.toBe(
      'invalid args `x` for command `detail`: falta objectId',
    );
    fakeShell(() => Promise.reject(new Error('roto')));
    await expect(bridge.invoke('detail')).rejects.toBe('roto');
    fakeShell(() => {
      throw new Error('síncrono');
    });
    await expect(bridge.invoke('detail')).rejects.toBe('síncrono');
  });

  it('fails clearly without the shell', async () => {
    await expect(bridge.invoke('ui_ready')).rejects.toBe(bridge.MISSING_SHELL);
    await expect(bridge.isMaximized()).rejects.toBe(bridge.MISSING_SHELL);
    expect(() => bridge.listen('changed', () => {})).toThrow(bridge.MISSING_SHELL);
    expect(() => bridge.onResized(() => {})).toThrow(bridge.MISSING_SHELL);
  });
});

describe('listen', () => {
  it('hands each payload to the handler until unlistened', () => {
    const fake = fakeShell(async () => null);
    const seen: unknown[] = [];
    const other = vi.fn();
    const unlisten = bridge.listen<{ why: string }>('changed', (p) => seen.push(p.why));
    bridge.listen('sync', other);
    fake.emit('changed', { why: 'local' });
    unlisten();
    fake.emit('changed', { why: 'account' });
    expect(seen).toEqual(['local']);
    expect(other).not.toHaveBeenCalled();
  });

  it('follows window resizes until unlistened', () => {
    const fake = fakeShell(async () => null);
    const handler = vi.fn();
    const unlisten = bridge.onResized(handler);
    fake.resize();
    unlisten();
    fake.resize();
    expect(handler).toHaveBeenCalledTimes(1);
  });
});

describe('window operations', () => {
  it('reach the shell window and pass its answers on', async () => {
    const fake = fakeShell(async () => null);
    await bridge.minimize();
    await bridge.toggleMaximize();
    await bridge.startDragging();
    await bridge.internalToggleMaximize();
    await bridge.close();
    await expect(bridge.isMaximized()).resolves.toBe(true);
    expect(fake.windowCalls).toEqual([
      'minimize',
      'toggleMaximize',
      'startDragging',
      'internalToggleMaximize',
      'close',
      'isMaximized',
    ]);
  });
});
