import { describe, expect, it } from 'vitest';
import { CARD_WIDTH, placeCard } from './place';

const rect = (left: number, top: number, width = 120, height = 20) => ({ left, top, right: left + width, bottom: top + height });

describe('placeCard', () => {
  it.each([
    // [anchor, window width, height] → left, top, origin
    ['room on the right', rect(100, 200), 1400, 900, 230, 192, 'left 20px'],
    ['near the right edge: flips to the left', rect(1100, 200), 1400, 900, 750, 192, 'right 20px'],
    ['exactly fits on the right', rect(100, 200, 178), 640, 900, 288, 192, 'left 20px'],
    ['one pixel too wide on the right, no room on the left', rect(100, 200, 179), 640, 900, 120, 192, 'right 20px'],
    ['one pixel too wide on the right, room on the left', rect(400, 200, 179), 940, 900, 50, 192, 'right 20px'],
    ['too narrow for either side: 20 px into the anchor', rect(100, 200, 200), 500, 900, 120, 192, 'right 20px'],
    ['too narrow and the anchor far right: held 12 px from the right edge', rect(300, 200, 100), 420, 900, 68, 192, 'right 20px'],
    ['too narrow and the anchor at the left edge: 12 px in', rect(-30, 200, 60), 380, 900, 12, 192, 'right 20px'],
    ['near the top: kept 60 px down', rect(100, 20), 1400, 900, 230, 60, 'left 0px'],
    ['near the bottom: the top at most the height minus 312', rect(100, 850), 1400, 900, 230, 588, 'left 274px'],
  ] as const)('%s', (_, anchor, width, height, left, top, origin) => {
    expect(placeCard(anchor, width, height)).toEqual({ left, top, origin });
  });

  it('keeps the card inside a narrow window wherever the anchor is in it', () => {
    for (let x = -20; x <= 360; x += 4) {
      const { left } = placeCard(rect(x, 300, 40), 400, 800);
      expect(left).toBeGreaterThanOrEqual(12);
      expect(left + CARD_WIDTH).toBeLessThanOrEqual(400 - 12 + 1e-9);
    }
  });
});
