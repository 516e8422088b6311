// The shape of the date field the custom panel shows for the last date of a rule.

export interface DateFieldProps {
  /** The date as YYYY-MM-DD, empty for none; bound both ways. */
  value: string;
  disabled?: boolean;
  /** The accessible name. */
  label?: string;
}
