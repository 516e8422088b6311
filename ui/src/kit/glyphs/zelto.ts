// The "zelto" glyph set: line drawings on a 24-unit grid, stroked in the current colour with rounded caps
// and joins (the stroke width comes from the caller). Closed shapes have about 1.5 units of corner
// rounding. Each glyph is a list of path outlines. Only the glyphs this interface draws are here: the
// application glyphs of the sibling applications.

const frame = 'M5 4.5h14a2 2 0 0 1 2 2v11a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-11a2 2 0 0 1 2-2z';
const sheet = 'M7 3.5h7.5L19 8v10.5a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2v-13a2 2 0 0 1 2-2z';
const sheetFold = 'M14.5 3.5V8H19';

export const zeltoGlyphs: Readonly<Record<string, readonly string[]>> = {
  mail: [frame, 'M3.6 6.8 12 12.5l8.4-5.7'],
  calendar: [
    'M6 4.5h12a2 2 0 0 1 2 2V18a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6.5a2 2 0 0 1 2-2z',
    'M4 9.5h16',
    'M8.5 3v3M15.5 3v3',
    'M8 13.5h1.5M14.5 13.5H16M8 16.5h1.5',
  ],
  note: [sheet, sheetFold, 'M8.5 12.5h7M8.5 16h5'],
  chat: ['M5 4.5h14a2 2 0 0 1 2 2v8.5a2 2 0 0 1-2 2h-7l-4.5 3.5V17H5a2 2 0 0 1-2-2V6.5a2 2 0 0 1 2-2z'],
  shield: ['M12 3l7 2.8v5.7c0 4.3-2.9 7.8-7 9.5-4.1-1.7-7-5.2-7-9.5V5.8z', 'M9 12l2 2 4-4'],
  page: [sheet, sheetFold],
  folder: ['M3.5 7a2 2 0 0 1 2-2h3.8l2.2 2.5h7a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z'],
  monitor: ['M4.5 4h15a2 2 0 0 1 2 2v8.5a2 2 0 0 1-2 2h-15a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2z', 'M9 20.5h6M12 16.5v4'],
  dock: [frame, 'M3 15h18', 'M8 17.2h1M11.5 17.2h1M15 17.2h1'],
  wave: ['M4 10v4M8 6.5v11M12 9v6M16 4v16M20 10v4'],
  terminal: [frame, 'M7 9.5l3 2.5-3 2.5', 'M12.5 15H17'],
  scan: [
    'M4 8.5V6a2 2 0 0 1 2-2h2.5M15.5 4H18a2 2 0 0 1 2 2v2.5M20 15.5V18a2 2 0 0 1-2 2h-2.5M8.5 20H6a2 2 0 0 1-2-2v-2.5',
    'M7 12h10',
  ],
  image: [frame, 'M8.5 10.5a1.5 1.5 0 1 0 0-3 1.5 1.5 0 0 0 0 3z', 'M21 15l-5-5-9.5 9.5'],
  mic: ['M12 3.5a3 3 0 0 1 3 3V12a3 3 0 0 1-6 0V6.5a3 3 0 0 1 3-3z', 'M6 11.5a6 6 0 0 0 12 0', 'M12 17.5V21'],
  sun: [
    'M12 16a4 4 0 1 0 0-8 4 4 0 0 0 0 8z',
    'M12 2.5v2M12 19.5v2M2.5 12h2M19.5 12h2M5.3 5.3l1.4 1.4M17.3 17.3l1.4 1.4M5.3 18.7l1.4-1.4M17.3 6.7l1.4-1.4',
  ],
  moon: ['M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z'],
  lotus: [
    'M12 20c-4 0-8-2.5-8.5-7 2.5 0 5 1 6.5 3',
    'M12 20c4 0 8-2.5 8.5-7-2.5 0-5 1-6.5 3',
    'M12 20c-2-1.5-3-4-3-6.5S10.5 7.5 12 6c1.5 1.5 3 4 3 7.5S14 18.5 12 20z',
  ],
};
