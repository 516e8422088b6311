// The message tables: one JSON object per language in the repository's i18n/ folder, all bundled into
// the interface script (nothing is fetched at run time). The id of a table is its file name.

export type MessageTable = Readonly<Record<string, string>>;

const files = import.meta.glob<MessageTable>('../../../i18n/*.json', { eager: true, import: 'default' });

/** Every bundled table by language id. */
export const messageTables: Readonly<Record<string, MessageTable>> = Object.fromEntries(
  Object.entries(files).map(([path, table]) => [path.slice(path.lastIndexOf('/') + 1, -'.json'.length), table]),
);

/** The reference table: a key missing elsewhere falls back to it. */
export const englishTable: MessageTable = messageTables.en ?? {};
