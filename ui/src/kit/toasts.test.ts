import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { dismissToast, runToastAction, showToast, toastStore } from './toasts.svelte';

beforeEach(() => {
  vi.useFakeTimers();
  toastStore.items = [];
});

afterEach(() => {
  vi.useRealTimers();
});

describe('the toast queue', () => {
  it('keeps three toasts: a fourth drops the oldest, whose timer later finds nothing', () => {
    const first = showToast('uno');
    showToast('dos', { ms: 0 });
    showToast('tres', { ms: 0 });
    showToast('cuatro', { ms: 0 });
    expect(toastStore.items.map((toast) => toast.text)).toEqual(['dos', 'tres', 'cuatro']);
    vi.advanceTimersByTime(5000);
    expect(toastStore.items.map((toast) => toast.text)).toEqual(['dos', 'tres', 'cuatro']);
    dismissToast(first);
    expect(toastStore.items).toHaveLength(3);
  });

  it('removes a toast after its lifetime (5 s unless told), and keeps one of lifetime 0', () => {
    const short = showToast('corto');
    const kept = showToast('fijo', { ms: 0 });
    const undo = showToast('deshacer', { ms: 6000 });
    expect(new Set([short, kept, undo]).size).toBe(3);
    vi.advanceTimersByTime(4999);
    expect(toastStore.items).toHaveLength(3);
    vi.advanceTimersByTime(1);
    expect(toastStore.items.map((toast) => toast.id)).toEqual([kept, undo]);
    vi.advanceTimersByTime(1000);
    expect(toastStore.items.map((toast) => toast.id)).toEqual([kept]);
    vi.advanceTimersByTime(60_000);
    expect(toastStore.items.map((toast) => toast.id)).toEqual([kept]);
  });

  it('dismisses a toast when its action is pressed, even when the action fails', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const rejecting = vi.fn(() => Promise.reject(new Error('sin red')));
    const throwing = vi.fn(() => {
      throw new Error('roto');
    });
    showToast('a', { action: { label: 'Undo', run: rejecting } });
    showToast('b', { action: { label: 'Undo', run: throwing } });
    for (const toast of [...toastStore.items]) runToastAction(toast);
    expect(toastStore.items).toEqual([]);
    expect(rejecting).toHaveBeenCalledOnce();
    expect(throwing).toHaveBeenCalledOnce();
    await vi.waitFor(() => expect(error).toHaveBeenCalledTimes(2));
    error.mockRestore();
  });
});
