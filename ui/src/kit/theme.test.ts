import { expect, it } from 'vitest';
import { applyReduceMotion, applyTheme } from './theme';

it('switches the root attributes: data-theme for light and dark only, data-reduce-motion true or false', () => {
  const root = document.createElement('html');
  applyTheme('dark', root);
  expect(root.getAttribute('data-theme')).toBe('dark');
  applyTheme('light', root);
  expect(root.getAttribute('data-theme')).toBe('light');
  for (const other of ['system', 'sepia', undefined]) {
    applyTheme('dark', root);
    applyTheme(other, root);
    expect(root.hasAttribute('data-theme'), String(other)).toBe(false);
  }
  applyReduceMotion(true, root);
  expect(root.getAttribute('data-reduce-motion')).toBe('true');
  applyReduceMotion('true', root);
  expect(root.getAttribute('data-reduce-motion')).toBe('false');
});
