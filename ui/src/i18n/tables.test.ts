// Holds every message table to the English one: the same keys, the plural forms of its language, the
// same placeholders per key, plain text only. With English alone it checks English's own consistency.
import { describe, expect, it } from 'vitest';
import { localeOf, uiLanguages } from './languages';
import { englishTable, messageTables, type MessageTable } from './tables';

const PLURAL_SUFFIX = /_(zero|one|two|few|many|other)$/;
const maker = /Zelto|Karvonix/;

/** The plural families: the English keys with a `_one` form. (`e_other` is an ordinary key.) */
const families = new Set(
  Object.keys(englishTable)
    .filter((key) => key.endsWith('_one'))
    .map((key) => key.slice(0, -'_one'.length)),
);

/** The family and category of a plural key; null for any other key. */
function pluralOf(key: string): { family: string; category: string } | null {
  const match = PLURAL_SUFFIX.exec(key);
  if (!match) return null;
  const family = key.slice(0, match.index);
  return families.has(family) ? { family, category: match[1] } : null;
}

function baseKeys(table: MessageTable): string[] {
  return Object.keys(table).filter((key) => !pluralOf(key));
}

/** The plural forms each family carries in a table. */
function pluralForms(table: MessageTable): Map<string, string[]> {
  const forms = new Map<string, string[]>();
  for (const key of Object.keys(table)) {
    const plural = pluralOf(key);
    if (plural) forms.set(plural.family, [...(forms.get(plural.family) ?? []), plural.category].sort());
  }
  return forms;
}

/** The placeholder names of a text, or the reason it is malformed. */
function placeholders(text: string): string[] | string {
  const names: string[] = [];
  const rest = text.replace(/\{([A-Za-z]+)\}/g, (_, name: string) => {
    names.push(name);
    return '';
  });
  if (/[{}]/.test(rest)) return `stray brace in "${text}"`;
  return [...new Set(names)].sort();
}

/** Everything wrong with one table, as readable lines; empty when it is sound. */
function tableProblems(id: string, table: MessageTable, english: MessageTable): string[] {
  const problems: string[] = [];
  const language = uiLanguages.find((l) => l.id === id);
  if (!language) return [`${id}: not an interface language`];

  const keys = Object.keys(table);
  if (keys.join('\n') !== [...keys].sort().join('\n')) problems.push(`${id}: keys are not sorted`);
  for (const [key, text] of Object.entries(table)) {
    if (typeof text !== 'string' || text.trim() === '') problems.push(`${id}.${key}: empty or not text`);
    else if (/<\/?[a-z][^>]*>|&[a-z]+;/i.test(text)) problems.push(`${id}.${key}: markup in "${text}"`);
  }

  const own = new Set(baseKeys(table));
  const reference = new Set(baseKeys(english));
  for (const key of reference) if (!own.has(key)) problems.push(`${id}.${key}: missing`);
  for (const key of own) if (!reference.has(key)) problems.push(`${id}.${key}: not an English key`);

  const wanted = ['one', 'other', ...language.extraPlurals].sort();
  const ownForms = pluralForms(table);
  for (const family of families) {
    const forms = ownForms.get(family) ?? [];
    if (forms.join() !== wanted.join()) problems.push(`${id}.${family}: plural forms ${forms} instead of ${wanted}`);
  }

  for (const [key, text] of Object.entries(table)) {
    const plural = pluralOf(key);
    const englishKey = plural ? `${plural.family}_other` : key;
    const theirs = placeholders(text);
    if (typeof theirs === 'string') {
      problems.push(`${id}.${key}: ${theirs}`);
      continue;
    }
    if (plural && !theirs.includes('n')) problems.push(`${id}.${key}: plural text without {n}`);
    const ours = english[englishKey] === undefined ? null : placeholders(english[englishKey]);
    if (Array.isArray(ours) && theirs.join() !== ours.join()) {
      problems.push(`${id}.${key}: placeholders ${theirs} instead of ${ours}`);
    }
  }

  const named = baseKeys(table).filter((key) => maker.test(table[key]));
  const namedInEnglish = baseKeys(english).filter((key) => maker.test(english[key]));
  if (named.join() !== namedInEnglish.join()) problems.push(`${id}: product names in [${named}] instead of [${namedInEnglish}]`);
  return problems;
}

describe('message tables', () => {
  it('bundles the English table', () => {
    expect(Object.keys(messageTables)).toContain('en');
    expect(Object.keys(englishTable).length).toBeGreaterThan(300);
  });

  it.each(Object.keys(messageTables))('%s agrees with English', (id) => {
    expect(tableProblems(id, messageTables[id], englishTable)).toEqual([]);
  });

  it('gives every English plural family a one and an other text', () => {
    expect(families.size).toBeGreaterThan(0);
    for (const family of families) expect(pluralForms(englishTable).get(family), family).toEqual(['one', 'other']);
  });

  it('keeps each language’s extra plural forms within what its CLDR rules can choose', () => {
    for (const { id, extraPlurals } of uiLanguages) {
      const categories = new Intl.PluralRules(localeOf(id)).resolvedOptions().pluralCategories;
      for (const extra of extraPlurals) expect(categories, id).toContain(extra);
    }
  });

  it('finds the faults of a broken table', () => {
    const pl: Record<string, string> = {};
    for (const key of Object.keys(englishTable).sort()) pl[key] = englishTable[key];
    delete pl.today;
    pl.tomorrow = 'Jutro';
    pl.week_n = 'tydzień {numer}';
    pl.agenda_from = 'Od {date';
    pl.upd_signed = 'Aktualizacje są podpisane.';
    pl.settings = '<b>Ustawienia</b>';
    pl.n_more_few = '+{n} więcej';
    const sorted = Object.fromEntries(Object.entries(pl).sort(([a], [b]) => (a < b ? -1 : 1)));
    const problems = tableProblems('pl', sorted, englishTable).join('\n');
    expect(problems).toContain('pl.today: missing');
    expect(problems).toContain('pl.tomorrow: not an English key');
    expect(problems).toContain('pl.week_n: placeholders numer instead of n');
    expect(problems).toContain('pl.agenda_from: stray brace');
    expect(problems).toContain('pl.settings: markup');
    expect(problems).toContain('pl.n_more: plural forms few,one,other instead of few,many,one,other');
    expect(problems).toContain('pl.add_n: plural forms one,other instead of few,many,one,other');
    expect(problems).toMatch(/pl: product names in \[.*\] instead of/);
    expect(tableProblems('xx', {}, englishTable)).toEqual(['xx: not an interface language']);
  });
});

describe('message keys in the interface code', () => {
  const sources = import.meta.glob<string>(['../**/*.ts', '../**/*.svelte', '!../**/*.test.ts'], {
    eager: true,
    query: '?raw',
    import: 'default',
  });

  it('name keys that the English table holds', () => {
    const unknown: string[] = [];
    let seen = 0;
    for (const [path, source] of Object.entries(sources)) {
      for (const [, call, key] of source.matchAll(/\b(translate|translatePlural)\(\s*['"`]([A-Za-z0-9_]+)['"`]/g)) {
        seen += 1;
        const stored = call === 'translatePlural' ? `${key}_other` : key;
        if (!(stored in englishTable)) unknown.push(`${path}: ${call}('${key}')`);
      }
    }
    expect(seen).toBeGreaterThan(0);
    expect(unknown).toEqual([]);
  });
});
