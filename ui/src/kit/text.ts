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
