import { describe, expect, it } from 'vitest';
import type { When } from '../../app/types';
import { compactRid, eventLink, isTalkLink } from './link';

describe('eventLink', () => {
  it.each([
    ['a plain event has no query', 'abc-123', null, 'zeltocal://event/abc-123'],
    ['the UID is percent-encoded', 'a b@x.org/1?&', null, 'zeltocal://event/a%20b%40x.org%2F1%3F%26'],
    ['a date occurrence', 'u', { kind: 'date', date: '2026-05-10' }, 'zeltocal://event/u?rid=20260510'],
    ['a UTC occurrence drops fractions', 'u', { kind: 'utc', at: '2026-05-10T08:30:00.000Z' }, 'zeltocal://event/u?rid=20260510T083000Z'],
    ['a UTC occurrence with an offset is turned into UTC', 'u', { kind: 'utc', at: '2026-05-10T10:30:00+02:00' }, 'zeltocal://event/u?rid=20260510T083000Z'],
    ['a zoned occurrence keeps its wall clock', 'u', { kind: 'zoned', local: '2026-05-10T10:30:00', tzid: 'Europe/Madrid' }, 'zeltocal://event/u?rid=20260510T103000'],
    ['a floating occurrence with fractions is cut to 15', 'u', { kind: 'floating', local: '2026-05-10T10:30:00.250' }, 'zeltocal://event/u?rid=20260510T103000'],
  ] as const)('%s', (_, uid, rid, link) => {
    expect(eventLink(uid, rid as When | null)).toBe(link);
  });

  it('compacts the four kinds', () => {
    expect(compactRid({ kind: 'date', date: '2025-12-31' })).toBe('20251231');
    expect(compactRid({ kind: 'utc', at: '2025-12-31T23:00:00Z' })).toBe('20251231T230000Z');
  });
});

describe('isTalkLink', () => {
  it.each([
    ['zeltotalk://room/42', true],
    ['ZeltoTalk:room', true],
    ['https://karvonix.com/talk', true],
    ['https://karvonix.com/talk/r/abc?x=1', true],
    ['https://karvonix.com/talkative', false],
    ['https://karvonix.com.evil.example/talk/1', false],
    ['https://evil.example/?u=https://karvonix.com/talk', false],
    ['http://karvonix.com/talk/1', false],
    ['https://meet.example.com/abc', false],
    ['not a url', false],
  ])('%s → %s', (link, talk) => {
    expect(isTalkLink(link)).toBe(talk);
  });
});
