import { expect, it, vi } from 'vitest';

// A condition that a busy machine makes late still ends the wait when it holds: the waits' own second
// is not the bound (test-setup.ts). A bound a test names stays its own.
it('waits past one second for a condition that holds late, and keeps a bound it is given', async () => {
  const start = Date.now();
  await vi.waitFor(() => expect(Date.now() - start).toBeGreaterThanOrEqual(1500));
  const late = Date.now() + 1500;
  await expect(vi.waitUntil(() => Date.now() >= late)).resolves.toBe(true);
  await expect(vi.waitFor(() => expect('nunca').toBe('ya'), { timeout: 50 })).rejects.toThrow();
  await expect(vi.waitUntil(() => false, 50)).rejects.toThrow();
});
