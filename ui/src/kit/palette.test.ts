// Every text line on a calendar-coloured or accent-coloured background keeps a contrast of 4.5:1 or
// more, in each state that changes the background (at rest, under the pointer, selected), for every
// ink and accent, light and dark. The colours are read from the style sheets themselves.

import { describe, expect, test } from 'vitest';

import { INKS } from '../app/lookups';
import { contrastRatio, mixSrgb, over, parseHex, resolveColor } from './contrast';

// The style sheets are read as written, through Node's file reader (typed here: the interface's type
// set has no Node types, and CSS imported into a test comes out empty).
const fsModule = 'node:fs';
const { readFileSync } = (await import(/* @vite-ignore */ fsModule)) as {
  readFileSync(path: URL, encoding: 'utf8'): string;
};
const source = (file: string) => readFileSync(new URL(file, import.meta.url), 'utf8');

type Rules = { selectors: string[]; decls: Record<string, string> }[];

/** The plain rules of a style sheet (rules nested in at-rules are read as if they stood alone). */
function rules(css: string): Rules {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '');
  return [...text.matchAll(/([^{}]+)\{([^{}]*)\}/g)].map((m) => ({
    selectors: m[1].split(',').map((s) => s.replace(/\s+/g, ' ').trim()),
    decls: Object.fromEntries([...m[2].matchAll(/([\w-]+)\s*:\s*([^;]+);/g)].map((d) => [d[1], d[2].trim()])),
  }));
}

function componentRules(file: string): Rules {
  return rules(/<style>([\s\S]*)<\/style>/.exec(source(file))![1]);
}

/** The value of `prop` from the first selector in `from` that declares it (most specific first). */
function declared(sheet: Rules, prop: string, from: string[]): string {
  for (const selector of from) {
    for (const rule of sheet) if (rule.selectors.includes(selector) && prop in rule.decls) return rule.decls[prop];
  }
  throw new Error(`none of ${from.join(' | ')} declares ${prop}`);
}

const tokens = rules(source('./tokens.css'));
const block = (selector: string) => Object.assign({}, ...tokens.filter((r) => r.selectors.includes(selector)).map((r) => r.decls));
const THEMES = { light: block(':root'), dark: { ...block(':root'), ...block('[data-theme=dark]') } };
const ACCENTS = ['azul', 'jade', 'indigo', 'magenta', 'petroleo', 'ambar', 'coral', 'cielo'];

function accentVars(theme: 'light' | 'dark', accent: string): Record<string, string> {
  const own = theme === 'light' ? block(`[data-accent=${accent}]`) : block(`[data-theme=dark][data-accent=${accent}]`);
  expect(Object.keys(own), `${theme} ${accent}`).toContain('--accent-tint');
  return { ...THEMES[theme], ...own };
}

/** A place where text stands on a coloured background: where each is declared, most specific first,
 *  in the styles of its component and of the components it draws its lines with. */
interface Place {
  name: string;
  file: string | string[];
  background: string[];
  lines: Record<string, string[]>;
}

/** Every line of `place` against its background (drawn over the panel's paper), as "line: ratio". */
function shortfalls(place: Place, vars: Record<string, string>): string[] {
  const sheet = [place.file].flat().flatMap(componentRules);
  const paper = resolveColor('var(--canvas-paper)', vars);
  const fill = declared(sheet, 'background', place.background);
  const background = fill === 'none' ? paper : over(resolveColor(fill, vars), paper);
  const out: string[] = [];
  for (const [line, from] of Object.entries(place.lines)) {
    const ratio = contrastRatio(over(resolveColor(declared(sheet, 'color', from), vars), background), background);
    if (ratio < 4.5) out.push(`${place.name} ${line}: ${ratio.toFixed(2)}`);
  }
  return out;
}

// The agenda draws its title and subtitle with the event lines and colours them for its own states.
const AGENDA = ['../views/agenda/AgendaView.svelte', '../search/EventLines.svelte'];
const MONTH = '../views/month/MonthView.svelte';

// The items in a calendar's colours: the tint at rest (the week grid marks a selected box with an
// outline and keeps its fill), a stronger mix under the pointer.
const INK_PLACES: Place[] = [
  { name: 'agenda item', file: AGENDA, background: ['.it'],
    lines: { title: ['.it'], time: ['.time'], subtitle: ['.sub'], 'declined title': ['.it.gone :global(.title)'] } },
  { name: 'hovered agenda item', file: AGENDA, background: ['.it:hover'],
    lines: { title: ['.it:hover', '.it'], time: ['.it:hover .time', '.time'], subtitle: ['.it:hover :global(.sub)', '.sub'],
      'declined title': ['.it.gone:hover :global(.title)', '.it.gone :global(.title)'] } },
  { name: 'hovered tentative agenda item', file: AGENDA, background: ['.it.tent:hover'],
    lines: { title: ['.it'], time: ['.time'], subtitle: ['.sub'] } },
  { name: 'hovered month item', file: MONTH, background: ['.it:hover'],
    lines: { title: ['.it'], time: ['.time'], 'declined title': ['.it.gone .title'] } },
  { name: 'month all-day item', file: MONTH, background: ['.it.ad'], lines: { title: ['.it'] } },
];

// The selected and current marks in the accent.
const ACCENT_PLACES: Place[] = [
  { name: 'selected mini-month day', file: '../sidebar/MiniMonth.svelte', background: ['.d.sel'],
    lines: { day: ['.d'], 'other month day': ['.d.other'] } },
  { name: 'mini-month today', file: '../sidebar/MiniMonth.svelte', background: ['.d.today'], lines: { day: ['.d.today'] } },
  { name: 'selected date', file: '../editor/DateField.svelte', background: ['.sel'], lines: { day: ['.sel'] } },
  { name: 'selected time', file: '../editor/TimeField.svelte', background: [".opt[aria-selected='true']"],
    lines: { time: [".opt[aria-selected='true']"] } },
  { name: 'selected tab count', file: '../views/invitations/InvitationsView.svelte',
    background: [".tab[aria-selected='true'] .pill"], lines: { count: [".tab[aria-selected='true'] .pill"] } },
];

describe('text on coloured backgrounds keeps 4.5:1', () => {
  for (const theme of ['light', 'dark'] as const) {
    test.each(INKS)(`${theme}: the %s ink`, (ink) => {
      const vars = { ...THEMES[theme], '--ink': `var(--ink-${ink})`, '--tint': `var(--ink-${ink}-bg)` };
      expect(INK_PLACES.flatMap((place) => shortfalls(place, vars))).toEqual([]);
    });
    test.each(ACCENTS)(`${theme}: the %s accent`, (accent) => {
      const vars = accentVars(theme, accent);
      expect(ACCENT_PLACES.flatMap((place) => shortfalls(place, vars))).toEqual([]);
    });
  }
});

test('colour arithmetic matches what the browser draws', () => {
  // color-mix(in srgb, #e3f6e6 80%, #137738): 80 % of the first, 20 % of the second.
  const mixed = mixSrgb(parseHex('#e3f6e6'), parseHex('#137738'), 0.2);
  expect([mixed.r, mixed.g, mixed.b].map(Math.round)).toEqual([185, 221, 195]);
  const resolved = resolveColor('color-mix(in srgb, var(--a) 80%, #137738)', { '--a': '#e3f6e6' });
  expect([resolved.r, resolved.g, resolved.b]).toEqual([mixed.r, mixed.g, mixed.b].map((v) => expect.closeTo(v, 9)));
  // #0000000e over white is a light grey; black on white is 21:1, a colour on itself 1:1.
  const grey = over(parseHex('#1f23290e'), parseHex('#fff'));
  expect(Math.round(grey.r)).toBe(243);
  expect(contrastRatio(parseHex('#000'), parseHex('#fff'))).toBeCloseTo(21, 5);
  expect(contrastRatio(parseHex('#626872'), parseHex('#626872'))).toBe(1);
  expect(() => resolveColor('var(--missing)', {})).toThrow(/--missing/);
  expect(() => resolveColor('rgb(0 0 0)', {})).toThrow();
});
