// The release notes of every shipped version. Each version has one JSON file in packaging/release-notes
// at the top of the repository, named by the version ("0.1.11.json"), that maps a language tag to the
// notes' text; the files are bundled into the script. A text is plain: one paragraph, or several lines
// each beginning with "• ".
//
// A translation is added by putting its tag and text into a version's file; `NOTE_TAGS` says which tags
// each version ships with, and the release-notes test holds the files to it.

/** One version's notes: language tag to text, in the file's order. */
export type VersionNotes = Readonly<Record<string, string>>;

const files = import.meta.glob<VersionNotes>('../../../../packaging/release-notes/*.json', {
  eager: true,
  import: 'default',
});

/** Every version's notes, by version. */
export const releaseNotes: Readonly<Record<string, VersionNotes>> = Object.fromEntries(
  Object.entries(files).map(([file, notes]) => [file.replace(/^.*\//, '').replace(/\.json$/, ''), notes]),
);

const TAGS_21 = [
  'en', 'es-ES', 'es-MX', 'fr', 'de', 'it', 'pt-BR', 'pt-PT', 'da', 'nb', 'sv', 'pl', 'ro', 'ru', 'tr', 'hi', 'ja',
  'ko', 'vi', 'zh-CN', 'zh-TW',
] as const;
const TAGS_22 = [...TAGS_21, 'id'] as const;

/** The language tags each shipped version's notes are written in; Indonesian from 0.1.8 on. */
export const NOTE_TAGS: Readonly<Record<string, readonly string[]>> = {
  '0.1.1': TAGS_21,
  '0.1.2': TAGS_21,
  '0.1.3': TAGS_21,
  '0.1.4': TAGS_21,
  '0.1.5': TAGS_21,
  '0.1.6': TAGS_21,
  '0.1.7': TAGS_21,
  '0.1.8': TAGS_22,
  '0.1.9': TAGS_22,
  '0.1.10': TAGS_22,
  '0.1.11': TAGS_22,
};

const primary = (tag: string): string => tag.split('-')[0] ?? tag;

/**
 * The text of one version's notes for an interface language, or null. Spanish of Spain is filed as
 * "es-ES"; then the language's own tag; then the first tag in the file with the same primary language;
 * then English.
 */
export function pickNotes(notes: VersionNotes | undefined, lang: string): string | null {
  if (!notes) return null;
  const tag = lang === 'es' ? 'es-ES' : lang;
  const under = (key: string | undefined): string | undefined =>
    key !== undefined && Object.hasOwn(notes, key) ? notes[key] : undefined;
  const sameLanguage = Object.keys(notes).find((key) => primary(key) === primary(tag));
  return under(tag) ?? under(lang) ?? under(sameLanguage) ?? under('en') ?? null;
}

/** The notes of a version in an interface language, or null when it has none. */
export function notesOf(version: string | undefined, lang: string): string | null {
  return version === undefined ? null : pickNotes(releaseNotes[version], lang);
}
