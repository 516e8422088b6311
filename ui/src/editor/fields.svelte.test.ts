import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { resetClock, setFakeNow } from '../app/clock';
import { stubAnimations } from '../views/fixtures';
import DateField from './DateField.svelte';
import TimeField from './TimeField.svelte';

vi.stubEnv('TZ', 'Europe/Madrid');

beforeAll(stubAnimations);

let mounted: ReturnType<typeof mount> | null = null;

afterEach(() => {
  if (mounted) void unmount(mounted);
  mounted = null;
  resetClock();
  document.body.innerHTML = '';
});

function type(input: HTMLInputElement, text: string) {
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

describe('TimeField', () => {
  it('takes a readable typed time when left, and reverts text it cannot read', async () => {
    const props = $state({ value: '09:00', label: 'Start time' });
    mounted = mount(TimeField, { target: document.body, props });
    flushSync();
    const input = document.querySelector<HTMLInputElement>('input')!;
    expect(input.value).toBe('09:00');

    input.dispatchEvent(new FocusEvent('focus'));
    flushSync();
    expect(document.querySelectorAll('[role=option]')).toHaveLength(96);
    expect(document.querySelector('[aria-selected=true]')?.textContent?.trim()).toBe('09:00');

    type(input, '2pm');
    input.dispatchEvent(new FocusEvent('blur'));
    flushSync();
    // Taken as the field is left; the list closes a moment later.
    expect(props.value).toBe('14:00');
    expect(input.value).toBe('14:00');
    expect(document.querySelector('[role=listbox]')).not.toBeNull();
    await vi.waitFor(() => expect(document.querySelector('[role=listbox]')).toBeNull());

    input.dispatchEvent(new FocusEvent('focus'));
    type(input, '24:00');
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    flushSync();
    expect(props.value).toBe('14:00');
    expect(input.value).toBe('14:00');
  });

  it('sets the value from a pressed entry without taking the focus from the input', () => {
    const props = $state({ value: '09:00' });
    mounted = mount(TimeField, { target: document.body, props });
    flushSync();
    const input = document.querySelector<HTMLInputElement>('input')!;
    input.dispatchEvent(new FocusEvent('focus'));
    flushSync();
    const entry = [...document.querySelectorAll('[role=option]')].find((o) => o.textContent?.trim() === '17:45')!;
    const press = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
    entry.dispatchEvent(press);
    flushSync();
    expect(press.defaultPrevented).toBe(true);
    expect(props.value).toBe('17:45');
    expect(input.value).toBe('17:45');
  });
});

describe('DateField', () => {
  it('shows nothing for an empty value and opens on the current month with no day chosen', () => {
    setFakeNow('2026-03-18T09:00:00Z');
    const props = $state({ value: '', label: 'End date' });
    mounted = mount(DateField, { target: document.body, props });
    flushSync();
    const field = document.querySelector<HTMLButtonElement>('button')!;
    expect(field.textContent?.replace('End date:', '').trim()).toBe('');

    field.click();
    flushSync();
    expect(document.querySelector('.pop .month')?.textContent).toBe('March 2026');
    expect(document.querySelector('.pop .sel')).toBeNull();
    expect(document.querySelector('.pop .today')?.textContent?.trim()).toBe('18');

    document.querySelector<HTMLButtonElement>('button[aria-label="Next month"]')!.click();
    flushSync();
    expect(document.querySelector('.pop .month')?.textContent).toBe('April 2026');
    [...document.querySelectorAll<HTMLButtonElement>('.pop .day:not(.other)')][1].click();
    flushSync();
    expect(props.value).toBe('2026-04-02');
    expect(document.querySelector('.pop')).toBeNull();
    expect(field.textContent).toContain('Thu, Apr 2, 2026');
  });
});
