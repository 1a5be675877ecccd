// What all "?" tips share: at most one is open, and each takes a number for its ids.

let openClose: (() => void) | null = null;
let counter = 0;

export function nextTipNumber(): number {
  counter += 1;
  return counter;
}

/** Closes the tip open elsewhere and makes `close` the open one. */
export function becomeOpenTip(close: () => void): void {
  if (openClose && openClose !== close) openClose();
  openClose = close;
}

export function leaveOpenTip(close: () => void): void {
  if (openClose === close) openClose = null;
}

export const EDGE = 8;

/** Where the popover goes, fixed to the window. */
export function placeTip(
  trigger: { left: number; top: number; bottom: number },
  popover: { width: number; height: number },
  window: { width: number; height: number },
): { left: number; top: number } {
  const left = Math.max(EDGE, Math.min(trigger.left, window.width - popover.width - EDGE));
  let top = trigger.bottom + EDGE;
  if (top + popover.height > window.height - EDGE && trigger.top - EDGE - popover.height >= EDGE) top = trigger.top - EDGE - popover.height;
  top = Math.max(EDGE, Math.min(top, window.height - popover.height - EDGE));
  return { left, top };
}
