// The one update store the Updates section and the rail's update strip share: the action
// under way, the last check's verdict, the staged update and the last message. One action
// at a time; outside Orrerium (the preview) the actions play a made-up update instead of
// calling commands.
import { update_apply, update_check, update_discard, update_pending, update_stage } from '../api/commands';
import { inShell } from '../shell';

export type Phase = 'idle' | 'checking' | 'staging' | 'applying';

export interface UpdateOffer {
  version: string;
  notes: string;
  pub_date: string | null;
  url: string;
  signature: string;
}
export interface StagedUpdate {
  version: string;
  file_name: string;
  installer_path: string;
  bytes: number;
  blake3: string;
  staged_at_unix: number;
  signature: string;
}
export interface Verdict {
  status: string;
  note?: string;
  reason?: string;
  running?: string;
  offered?: string;
  offer?: UpdateOffer;
  platform?: string;
  last_check_unix?: number | null;
  next_due_unix?: number;
}
export interface PendingReport {
  status: string;
  staged?: StagedUpdate;
  reason?: string;
  staged_version?: string;
  running?: string;
}
export interface UpdateState {
  phase: Phase;
  verdict: Verdict | null;
  pending: PendingReport | null;
  message: string | null;
}

type Listener = (s: UpdateState) => void;

let state: UpdateState = { phase: 'idle', verdict: null, pending: null, message: null };
const listeners = new Set<Listener>();
let watching = false;

function set(patch: Partial<UpdateState>): void {
  state = { ...state, ...patch };
  for (const l of listeners) l(state);
}

function text(reason: unknown): string {
  const t = reason instanceof Error ? reason.message : String(reason);
  return t.replace(/^Error: /, '');
}

const wait = (ms: number) => new Promise((done) => setTimeout(done, ms));

export const updateStore = {
  subscribe(listener: Listener): () => void {
    listeners.add(listener);
    listener(state);
    return () => listeners.delete(listener);
  },
  get: (): UpdateState => state,
};

/** The offer of an "available" verdict. */
export function offerOf(s: UpdateState): UpdateOffer | null {
  return s.verdict?.status === 'available' && s.verdict.offer ? s.verdict.offer : null;
}
/** The staged update of a "ready" report. */
export function stagedOf(s: UpdateState): StagedUpdate | null {
  return s.pending?.status === 'ready' && s.pending.staged ? s.pending.staged : null;
}

/** The one line beside the version. */
export function verdictSummary(v: Verdict | null): string {
  if (!v) return '';
  switch (v.status) {
    case 'disabled':
    case 'not_published':
    case 'platform_missing':
      return v.note ?? '';
    case 'up_to_date':
      return "you're on the newest version";
    case 'available':
      return `v${v.offer?.version ?? ''} is available`;
    case 'regression':
      return `The release shelf is offering v${v.offered}, which is older than the v${v.running} you are running. Orrerium will not install it.`;
    case 'malformed':
    case 'offline':
      return v.reason ?? '';
    case 'not_due':
      return v.last_check_unix != null ? 'checked recently — press the button to ask again now' : 'not checked yet';
    default:
      return '';
  }
}

export async function checkNow(force: boolean): Promise<UpdateState> {
  if (state.phase !== 'idle') return state;
  set({ phase: 'checking', message: null });
  if (!inShell) {
    await wait(450);
    set({
      phase: 'idle',
      verdict: {
        status: 'available',
        offer: {
          version: '9.9.9',
          notes: 'Demo update — this is what a real release note looks like.',
          pub_date: null,
          url: '(demo preview — nothing is downloaded)',
          signature: '(demo preview)',
        },
      },
    });
    return state;
  }
  try {
    set({ verdict: await update_check<Verdict>(force), phase: 'idle' });
  } catch (reason) {
    set({ message: text(reason), phase: 'idle' });
  }
  return state;
}

export async function stageOffer(): Promise<UpdateState> {
  const offer = offerOf(state);
  if (!offer || state.phase !== 'idle') return state;
  set({ phase: 'staging', message: null });
  if (!inShell) {
    await wait(700);
    set({
      phase: 'idle',
      pending: {
        status: 'ready',
        staged: {
          version: offer.version,
          file_name: `Orrerium_${offer.version}_linux-x86_64.tar.gz`,
          installer_path: '(demo preview)',
          bytes: 4_300_000,
          blake3: '(demo preview)',
          staged_at_unix: Math.floor(Date.now() / 1000),
          signature: offer.signature,
        },
      },
    });
    return state;
  }
  try {
    const answer = await update_stage<{ status: string; staged?: StagedUpdate; reason?: string }>(offer);
    if (answer.status === 'staged' && answer.staged) set({ pending: { status: 'ready', staged: answer.staged } });
    else set({ message: answer.reason ?? null });
  } catch (reason) {
    set({ message: text(reason) });
  }
  set({ phase: 'idle' });
  return state;
}

/** Asks the shell to restart; the new program starts in place of this one. */
async function restart(): Promise<void> {
  await fetch('/shell/restart', { method: 'POST', credentials: 'same-origin' });
}

export async function applyStaged(): Promise<UpdateState> {
  if (!stagedOf(state) || state.phase !== 'idle') return state;
  set({ phase: 'applying', message: null });
  if (!inShell) {
    await wait(700);
    set({ phase: 'idle', pending: { status: 'none' }, verdict: null });
    return state;
  }
  try {
    const answer = await update_apply<{ status: string; note?: string; reason?: string; staged_version?: string; running?: string }>();
    if (answer.status === 'launched') {
      // The phase stays "applying" until this program has gone.
      await restart().catch(() => undefined);
      return state;
    }
    const message =
      answer.status === 'nothing_staged'
        ? (answer.note ?? null)
        : answer.status === 'already_applied'
          ? `Version ${answer.staged_version} is already installed — you are running ${answer.running}.`
          : (answer.reason ?? null);
    set({ message, phase: 'idle' });
    await refreshPending();
  } catch (reason) {
    set({ message: text(reason), phase: 'idle' });
  }
  return state;
}

export async function discardStaged(): Promise<UpdateState> {
  if (!inShell) {
    set({ pending: { status: 'none' } });
    return state;
  }
  try {
    await update_discard();
    set({ message: null });
  } catch (reason) {
    set({ message: text(reason) });
  }
  await refreshPending();
  return state;
}

export async function refreshPending(): Promise<UpdateState> {
  if (!inShell) return state;
  try {
    set({ pending: await update_pending<PendingReport>() });
  } catch {
    // The previous report stays.
  }
  return state;
}

/** Once per page load: the staged update now, and when automatic checks are on, a check
 * after 8 seconds and then every 6 hours. Nothing here downloads or installs. */
export function startUpdateWatch(automatic: boolean): void {
  if (watching) return;
  watching = true;
  void refreshPending();
  if (!automatic || !inShell) return;
  setTimeout(() => {
    void checkNow(false);
    setInterval(() => void checkNow(false), 21_600_000);
  }, 8000);
}

/** For tests: the store as it was at load. */
export function resetUpdateStore(): void {
  state = { phase: 'idle', verdict: null, pending: null, message: null };
  watching = false;
}
