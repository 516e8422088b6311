// The maker's applications: each code's name, its glyph in the "zelto" set and its accent (the style sheet
// gives the accent by `data-app`; the column here says which one it is).

export interface SiblingApp {
  code: string;
  name: string;
  glyph: string;
  accent: string;
}

export const siblingApps: readonly SiblingApp[] = [
  { code: 'mail', name: 'Zelto Mail', glyph: 'mail', accent: 'azul' },
  { code: 'calendar', name: 'Zelto Calendar', glyph: 'calendar', accent: 'indigo' },
  { code: 'note', name: 'Zelto Note', glyph: 'note', accent: 'jade' },
  { code: 'talk', name: 'Zelto Talk', glyph: 'chat', accent: 'magenta' },
  { code: 'pass', name: 'Zelto Pass', glyph: 'shield', accent: 'petroleo' },
  { code: 'docs', name: 'Zelto Docs', glyph: 'page', accent: 'cielo' },
  { code: 'files', name: 'Zelto Files', glyph: 'folder', accent: 'ambar' },
  { code: 'desk', name: 'Zelto Desk', glyph: 'monitor', accent: 'cielo' },
  { code: 'dock', name: 'Zelto Dock', glyph: 'dock', accent: 'azul' },
  { code: 'music', name: 'Zelto Music', glyph: 'wave', accent: 'coral' },
  { code: 'terminal', name: 'Zelto Terminal', glyph: 'terminal', accent: 'jade' },
  { code: 'scan', name: 'Zelto Scan', glyph: 'scan', accent: 'petroleo' },
  { code: 'photos', name: 'Zelto Photos', glyph: 'image', accent: 'magenta' },
  { code: 'recorder', name: 'Zelto Recorder', glyph: 'mic', accent: 'coral' },
  { code: 'weather', name: 'Zelto Weather', glyph: 'sun', accent: 'cielo' },
  { code: 'sleep', name: 'Zelto Sleep', glyph: 'moon', accent: 'indigo' },
  { code: 'meditate', name: 'Zelto Meditate', glyph: 'lotus', accent: 'jade' },
];

/** The row with that code, or undefined. */
export function siblingApp(code: string): SiblingApp | undefined {
  return siblingApps.find((app) => app.code === code);
}
