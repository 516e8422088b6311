// Texts of the kit and the sidebar. Every visible text is a message key; the English given beside the key
// is used until the message tables are wired in here, so that the components already name their keys.
// FIXME: replace the body of `t` with the localisation module's `translate(key, params)` and drop the
// English arguments once that module is merged.

export type TextParams = Readonly<Record<string, unknown>>;

/** The text of `key` with each `{name}` replaced literally by the parameter's plain text form. */
export function t(key: string, english: string, params: TextParams = {}): string {
  let text = english || key;
  for (const [name, value] of Object.entries(params)) {
    text = text.split(`{${name}}`).join(String(value));
  }
  return text;
}

// FIXME: the three formatters below stand in for the localisation module's, in English, until it is merged.

/** Long month name and numeric year. */
export function formatMonthYear(date: Date): string {
  return new Intl.DateTimeFormat('en', { month: 'long', year: 'numeric' }).format(date);
}

/** The weekday's narrow form. */
export function formatWeekdayNarrow(date: Date): string {
  return new Intl.DateTimeFormat('en', { weekday: 'narrow' }).format(date);
}

/** The relative time of a Unix instant, short style. */
export function formatAgo(unixSeconds: number): string {
  const e = Math.round(Date.now() / 1000 - unixSeconds);
  const format = new Intl.RelativeTimeFormat('en', { style: 'short', numeric: 'auto' });
  if (e < 45) return format.format(0, 'second');
  if (e < 3600) return format.format(-Math.round(e / 60), 'minute');
  if (e < 86400) return format.format(-Math.round(e / 3600), 'hour');
  return format.format(-Math.round(e / 86400), 'day');
}
