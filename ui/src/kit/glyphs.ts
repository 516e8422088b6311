// The two glyph sets and the lookup the `Icon` component draws from.
import { fluentGlyphs } from './glyphs/fluent';
import { zeltoGlyphs } from './glyphs/zelto';

export type GlyphSet = 'fluent' | 'zelto' | string;

export const glyphSets = { fluent: fluentGlyphs, zelto: zeltoGlyphs } as const;

/** The path outlines of a glyph: the "zelto" set for "zelto", the "fluent" set for any other set name;
 *  an empty list for a name the set lacks. */
export function glyphPaths(name: string, set: GlyphSet = 'fluent'): readonly string[] {
  const table = set === 'zelto' ? zeltoGlyphs : fluentGlyphs;
  return Object.hasOwn(table, name) ? (table[name] ?? []) : [];
}
