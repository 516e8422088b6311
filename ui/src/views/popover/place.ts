// Where the event card stands beside the element it was opened from.

/** The rectangle of the pressed element, in window pixels. */
export interface Anchor {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface Placement {
  left: number;
  top: number;
  /** The CSS transform origin: the side the card grows from, and the anchor's height on it. */
  origin: string;
}

export const CARD_WIDTH = 340;
/** The height kept free below the card's top when it is pushed up from the window's bottom. */
const CARD_ROOM = 300;
const GAP = 10;
const EDGE = 12;
/** The card never rises into the title bar and the view header. */
const MIN_TOP = 60;

/**
 * Right of the anchor when the card fits there, else left of it; when neither side fits, over the
 * anchor 20 px in from its left edge, inside the window's margins. Vertically level with the anchor's
 * top (8 px above it), kept below the header and pushed up from the window's bottom.
 */
export function placeCard(a: Anchor, width: number, height: number): Placement {
  let left = a.right + GAP;
  let side = 'left';
  if (left + CARD_WIDTH > width - EDGE) {
    left = a.left - CARD_WIDTH - GAP;
    side = 'right';
  }
  if (left < EDGE) left = Math.min(width - CARD_WIDTH - EDGE, Math.max(EDGE, a.left + 20));
  const top = Math.min(Math.max(a.top - 8, MIN_TOP), height - CARD_ROOM - EDGE);
  return { left, top, origin: `${side} ${Math.max(0, a.top - top + 12)}px` };
}
