import { describe, expect, it } from 'vitest';
import { NOTE_TAGS, notesOf, pickNotes, releaseNotes } from './notes';

describe('the release notes', () => {
  // How many lines each version's notes have.
  const LINES: Record<string, number> = {
    '0.1.1': 2, '0.1.2': 4, '0.1.3': 2, '0.1.4': 1, '0.1.5': 1, '0.1.6': 2, '0.1.7': 1, '0.1.8': 1, '0.1.9': 1,
    '0.1.10': 1, '0.1.11': 1,
  };

  // The order counts too: a tag the files lack ("pt") reads the first one of its language in the file.
  it('has one file per shipped version, in every tag that version ships and in that order', () => {
    expect(Object.keys(releaseNotes).sort()).toEqual(Object.keys(NOTE_TAGS).sort());
    for (const [version, notes] of Object.entries(releaseNotes)) {
      expect(Object.keys(notes), version).toEqual(NOTE_TAGS[version]);
    }
    expect(NOTE_TAGS['0.1.7']).toHaveLength(21);
    expect(NOTE_TAGS['0.1.8']).toEqual([...(NOTE_TAGS['0.1.7'] ?? []), 'id']);
  });

  it('writes each text as one paragraph or as lines beginning with a bullet', () => {
    for (const [version, notes] of Object.entries(releaseNotes)) {
      for (const [tag, text] of Object.entries(notes)) {
        const lines = text.split('\n');
        expect(lines.length, `${version} ${tag}`).toBe(LINES[version]);
        for (const line of lines) {
          expect(line.startsWith('• '), `${version} ${tag}: ${line}`).toBe(lines.length > 1);
          expect(line.trim(), `${version} ${tag}`).not.toBe('');
        }
      }
    }
  });
});

describe('the notes for the interface language', () => {
  const notes = { en: 'EN', 'es-ES': 'ES', 'es-MX': 'MX', 'pt-BR': 'BR', 'zh-CN': 'CN' };
  const cases: [string, string | null][] = [
    ['es', 'ES'],
    ['es-MX', 'MX'],
    ['pt-BR', 'BR'],
    ['pt-PT', 'BR'],
    ['zh-TW', 'CN'],
    ['id', 'EN'],
    ['en', 'EN'],
  ];
  it.each(cases)('%s reads %s', (lang, text) => {
    expect(pickNotes(notes, lang)).toBe(text);
  });

  it('gives nothing without notes or without a fitting language', () => {
    expect(pickNotes({ de: 'DE' }, 'fr')).toBeNull();
    expect(pickNotes(undefined, 'en')).toBeNull();
    expect(notesOf('0.0.1', 'en')).toBeNull();
  });

  it('reads the shipped notes: Spanish of Spain under es-ES, English where a version lacks the language', () => {
    expect(notesOf('0.1.11', 'es')).toBe(releaseNotes['0.1.11']?.['es-ES']);
    expect(notesOf('0.1.11', 'id')).toBe(releaseNotes['0.1.11']?.id);
    expect(notesOf('0.1.7', 'id')).toBe(releaseNotes['0.1.7']?.en);
  });
});
