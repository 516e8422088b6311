// Durations of the script-driven transitions (fades and rises of the scrim, toasts and pop-ups), which the
// style sheet's reduced-motion rules cannot reach: they shorten to 0.1 s while the system asks for
// reduced motion or the setting is on (the root's data-reduce-motion).

const REDUCED_MS = 100;

/** `ms`, or 0.1 s while motion is reduced. */
export function motionMs(ms: number): number {
  if (typeof document === 'undefined') return ms;
  const setting = document.documentElement.getAttribute('data-reduce-motion') === 'true';
  const system = typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
  return setting || system ? Math.min(ms, REDUCED_MS) : ms;
}
