// The modes of a "Learn more" panel: closed, preview (opened by hovering or focus, not
// holding the focus) and pinned (opened by a click, holding the focus).

export type LanternMode = 'closed' | 'preview' | 'pinned';

export interface Timers {
  set: (fn: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
}

export function lanternMachine(options: {
  hoverDelayMs: number;
  leaveGraceMs: number;
  onmode: (mode: LanternMode) => void;
  timers?: Timers;
}) {
  const timers: Timers = options.timers ?? { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as number) };
  let mode: LanternMode = 'closed';
  let openTimer: unknown = null;
  let closeTimer: unknown = null;
  const cancelOpen = () => {
    if (openTimer !== null) timers.clear(openTimer);
    openTimer = null;
  };
  const cancelClose = () => {
    if (closeTimer !== null) timers.clear(closeTimer);
    closeTimer = null;
  };
  const set = (next: LanternMode) => {
    cancelOpen();
    cancelClose();
    if (next === mode) return;
    mode = next;
    options.onmode(next);
  };
  const armPreview = () => {
    if (mode !== 'closed' || openTimer !== null) return;
    cancelClose();
    openTimer = timers.set(() => {
      openTimer = null;
      if (mode === 'closed') set('preview');
    }, options.hoverDelayMs);
  };
  const leave = () => {
    cancelOpen();
    if (mode !== 'preview') return;
    cancelClose();
    closeTimer = timers.set(() => {
      closeTimer = null;
      if (mode === 'preview') set('closed');
    }, options.leaveGraceMs);
  };
  return {
    get mode() {
      return mode;
    },
    /** Takes a mode from outside without reporting it. */
    adopt(next: LanternMode) {
      cancelOpen();
      cancelClose();
      mode = next;
    },
    enterTrigger(openOnHover: boolean) {
      cancelClose();
      if (openOnHover) armPreview();
    },
    enterPanel: cancelClose,
    leave,
    focusTrigger(openOnFocus: boolean) {
      if (openOnFocus) armPreview();
    },
    focusMoved(intoPanelOrTrigger: boolean) {
      cancelOpen();
      if (mode === 'preview') set(intoPanelOrTrigger ? 'pinned' : 'closed');
    },
    click() {
      set(mode === 'pinned' ? 'closed' : 'pinned');
    },
    dismiss() {
      set('closed');
    },
    destroy() {
      cancelOpen();
      cancelClose();
    },
  };
}
