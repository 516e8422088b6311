// Occurrences and calendars for the view tests.

import type { Calendar, Instance } from '../app/types';

export function calendar(id: string, ink: string, name = id): Calendar {
  return {
    id,
    accountId: 'local',
    remoteId: id,
    name,
    color: null,
    ink,
    readonly: false,
    enabled: true,
    isDefault: false,
    position: 0,
    pending: 0,
  };
}

let next = 1;

/** A timed occurrence between two local times, in the calendar "work" unless told otherwise. */
export function timed(summary: string, start: Date, end: Date, extra: Partial<Instance> = {}): Instance {
  const objectId = next++;
  return {
    objectId,
    calendarId: 'work',
    uid: `uid-${objectId}`,
    recurrenceId: null,
    recurring: false,
    start: start.toISOString(),
    end: end.toISOString(),
    allDay: false,
    startDate: null,
    endDate: null,
    summary,
    location: '',
    status: null,
    free: false,
    hasAlarm: false,
    joinLink: null,
    myPartstat: null,
    organizerIsMe: true,
    attendees: 0,
    accepted: 0,
    readonly: false,
    ...extra,
  };
}

/** An all-day occurrence from `startDate` to the day before `endDate`. */
export function allDay(summary: string, startDate: string, endDate: string, extra: Partial<Instance> = {}): Instance {
  return timed(summary, new Date(`${startDate}T00:00:00Z`), new Date(`${endDate}T00:00:00Z`), {
    allDay: true,
    startDate,
    endDate,
    ...extra,
  });
}

/** jsdom has no Web Animations; the transitions only need an animation that reports its end. */
export function stubAnimations(): void {
  Element.prototype.animate ??= function animate() {
    const animation = { onfinish: null as null | (() => void), cancel() {}, play() {}, pause() {}, currentTime: 0 };
    setTimeout(() => animation.onfinish?.(), 0);
    return animation as unknown as Animation;
  };
}
