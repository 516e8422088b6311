// The interface's own clock. The native half may run with a fake "now" (ZELTOCAL_FAKE_NOW) that it passes
// on through `app_info`; the interface then shifts its clock by a fixed offset so that today, the
// minute clock and new-event times follow the fake time while the native half keeps the real one.

let clockOffset = 0;

/** The system time plus the offset: every "now" of the interface comes from here. */
export function clockNow(): Date {
  return new Date(Date.now() + clockOffset);
}

/**
 * When `text` is given and not empty, shifts the clock so that it reads the instant `text` denotes at
 * this moment. A text that does not denote an instant leaves the clock alone and is logged.
 */
export function setFakeNow(text: string | null | undefined): void {
  if (!text) return;
  const at = Date.parse(text);
  if (Number.isNaN(at)) {
    console.warn('fakeNow ignorado: no es una fecha legible:', text);
    return;
  }
  clockOffset = at - Date.now();
}

/** The current offset in milliseconds (0 unless a fake time was set). */
export function clockOffsetMs(): number {
  return clockOffset;
}

/** Puts the clock back on the system time; for tests. */
export function resetClock(): void {
  clockOffset = 0;
}
