import { describe, expect, it } from 'vitest';
import type { Attendee } from '../../app/types';
import { mailRecipients, notesBody, notesLabel, timeLine } from './texts';

const guest = (email: string, name = '', partstat: Attendee['partstat'] = 'needs-action'): Attendee => ({
  email,
  name,
  partstat,
  role: 'REQ-PARTICIPANT',
  rsvp: true,
});

describe('timeLine', () => {
  const day = (startDate: string, endDate: string) => ({ allDay: true, start: '', end: '', startDate, endDate });
  it.each([
    ['one all-day day', day('2025-05-10', '2025-05-11'), 'Sat, May 10 · All day'],
    ['three all-day days end on the last one', day('2025-05-10', '2025-05-13'), 'Sat, May 10 – Mon, May 12'],
    [
      'a timed event past midnight shows no second date',
      { allDay: false, start: new Date(2025, 4, 10, 22, 0).toISOString(), end: new Date(2025, 4, 11, 2, 0).toISOString(), startDate: null, endDate: null },
      'Sat, May 10 · 22:00 – 02:00',
    ],
  ])('%s', (_, inst, text) => {
    expect(timeLine(inst)).toBe(text);
  });
});

describe('meeting notes', () => {
  const start = new Date(2025, 4, 10, 9, 30);
  it('opens with the date, the guests by name or address, and a notes heading', () => {
    expect(notesBody(start, [guest('ana@x.org', 'Ana'), guest('bo@x.org')])).toBe(
      '**Saturday, May 10 · 09:30**\n\nAttendees:\n- Ana\n- bo@x.org\n\n## Notes\n\n',
    );
  });
  it('leaves the guest list out when there are none', () => {
    expect(notesBody(start, [])).toBe('**Saturday, May 10 · 09:30**\n\n## Notes\n\n');
    expect(notesLabel(start)).toBe('Event · May 10');
  });
});

describe('mailRecipients', () => {
  it('leaves out the user whatever the letter case', () => {
    const to = mailRecipients([guest('Me@Example.org', 'Me'), guest('ana@x.org', 'Ana'), guest('ME@work.org')], [
      'me@example.org',
      'me@work.org',
    ]);
    expect(to).toEqual([{ email: 'ana@x.org', name: 'Ana' }]);
  });
});
