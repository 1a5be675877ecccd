// The scope action panel's words and choices: which actions and scopes it offers, the
// records it sends to the dry run and the start, the report's lines, the confirmation and
// the outcome sentence. The dry run and the rules are the back end's; these only say them.

import { formatBytes } from '../format';

export type ActionKey = 'approve' | 'reclassify' | 'recycle';
export type ScopeKey = 'page' | 'category' | 'library';

/** The answer of `scope_action_preflight`. */
export interface ScopePreflight {
  scope_kind: ScopeKey;
  scope_display: string;
  action: ActionKey;
  universe: string;
  in_scope: number;
  eligible: number;
  bytes: number;
  excluded: number;
  excluded_reasons: { reason: string; count: number; example: string }[];
  confirm_word: string;
  requires_typed_confirm: boolean;
  destination: string;
  nothing_because: string;
}

export interface Target {
  code: string;
  display: string;
}

const num = (n: unknown) => (Number(n) || 0).toLocaleString();
const s = (n: number) => (n === 1 ? '' : 's');

export const actionLabels: Record<ActionKey, string> = {
  approve: 'Approve the guesses',
  reclassify: 'File them all as…',
  recycle: 'Recycle',
};

export function actionOptions(actions: ActionKey[]): { key: ActionKey; label: string }[] {
  return actions.filter((a) => a in actionLabels).map((a) => ({ key: a, label: actionLabels[a] }));
}

/** The chosen action while it is offered, else the first offered one (else "approve"). */
export function keptAction(chosen: ActionKey, actions: ActionKey[]): ActionKey {
  return actions.includes(chosen) ? chosen : (actions[0] ?? 'approve');
}

export function keptTarget(chosen: string, targets: Target[]): string {
  return targets.some((t) => t.code === chosen) ? chosen : (targets[0]?.code ?? '');
}

export function scopeOptions(pageIds: number[], pageNoun: string, categoryCode: string, categoryDisplay: string): { key: ScopeKey; label: string }[] {
  const out: { key: ScopeKey; label: string }[] = [];
  if (pageIds.length > 0) out.push({ key: 'page', label: `The ${num(pageIds.length)} ${pageNoun}` });
  if (categoryCode) out.push({ key: 'category', label: `All of ${categoryDisplay || categoryCode}` });
  out.push({ key: 'library', label: 'The whole library' });
  return out;
}

export function keptScope(chosen: ScopeKey, offered: { key: ScopeKey }[]): ScopeKey {
  return offered.some((o) => o.key === chosen) ? chosen : offered[0].key;
}

export function scopeRecord(scope: ScopeKey, pageIds: number[], categoryCode: string): Record<string, unknown> {
  if (scope === 'page') return { kind: 'page', photo_ids: [...pageIds] };
  if (scope === 'category') return { kind: 'category', code: categoryCode };
  return { kind: 'library' };
}

/** The action record; null while "File them all as…" has no target (no dry run then). */
export function actionRecord(action: ActionKey, target: string): { action: string; into?: string } | null {
  if (action === 'reclassify') return target ? { action: 'reclassify', into: target } : null;
  return { action };
}

export function chips(r: ScopePreflight): { label: string; value: string; tone: string }[] {
  const recycling = r.action === 'recycle';
  const out = [
    { label: 'In scope', value: num(r.in_scope), tone: 'neutral' },
    { label: recycling ? 'Ready to recycle' : 'Would move', value: num(r.eligible), tone: r.eligible > 0 ? 'accent' : 'neutral' },
  ];
  if (recycling) out.push({ label: 'Space back', value: formatBytes(r.bytes), tone: 'neutral' });
  if (r.excluded > 0) out.push({ label: 'Left alone', value: num(r.excluded), tone: 'neutral' });
  return out;
}

export const reasonLine = (x: { reason: string; count: number; example: string }) =>
  `${num(x.count)} left alone — ${x.reason} e.g. ${x.example}`;

export function runLabel(r: ScopePreflight): string {
  return r.action === 'recycle' ? `Recycle ${num(r.eligible)}…` : `File ${num(r.eligible)}…`;
}

/** The confirmation the run asks for: its body, its typed word ("" for none), and whether it warns. */
export function confirmation(r: ScopePreflight): { message: string; typed: string; danger: boolean; label: string } {
  const recycling = r.action === 'recycle';
  const label = runLabel(r);
  const undo = 'One click of Undo in the sidebar puts it all back.';
  if (!r.requires_typed_confirm) {
    let message = `${num(r.eligible)} of the ${num(r.in_scope)} in ${r.scope_display} ${recycling ? 'go to' : 'move to'} ${r.destination}.`;
    if (r.excluded > 0) message += ` ${num(r.excluded)} stay exactly where they are — a law protects them, or they are already there.`;
    return { message: `${message} ${undo}`, typed: '', danger: recycling, label };
  }
  if (recycling)
    return {
      message: `This is ${r.scope_display} — ${num(r.eligible)} file${s(r.eligible)} (${formatBytes(r.bytes)}) to ${r.destination}, where you can get them back yourself. RAW files, anything still in Unsure and every best copy stay exactly where they are. ${undo}`,
      typed: 'DELETE',
      danger: true,
      label,
    };
  return {
    message: `This is ${r.scope_display} — ${num(r.eligible)} photo${s(r.eligible)} filed into ${r.destination}. ${undo}`,
    typed: 'MOVE',
    danger: false,
    label,
  };
}

/** The run's outcome in one sentence, from the job's final detail. */
export function outcomeSentence(action: ActionKey, detail: Record<string, unknown>): string {
  const stopped = Boolean(detail.stopped_early);
  if (action === 'recycle') {
    const files = Number(detail.files_recycled) || 0;
    return `${stopped ? 'Stopped early — the rest is untouched. ' : ''}${num(files)} file${s(files)} (${formatBytes(Number(detail.bytes_freed) || 0)}) sent to the Trash.`;
  }
  const filed = Number(detail.filed) || 0;
  const left = Number(detail.left_alone) || 0;
  let out = stopped ? 'Stopped — the rest is untouched. ' : '';
  out += filed === 0 ? 'Nothing moved — everything in scope was already where this would put it.' : `Filed ${num(filed)} photo${s(filed)}.`;
  if (left > 0) out += ` ${num(left)} left alone.`;
  if (filed > 0) out += ' Undo is in the sidebar.';
  return out;
}

/**
 * Hands out request numbers so that only the answer to the latest dry run is used: an
 * answer that arrives after a newer request was made is dropped.
 */
export class LatestOnly {
  private counter = 0;
  next(): number {
    this.counter += 1;
    return this.counter;
  }
  isLatest(request: number): boolean {
    return request === this.counter;
  }
}

export const scopesHelp =
  'Orrerium checks every photo the scope names, one at a time, against its rules before anything happens. A RAW file, anything still waiting in Unsure, and the best copy of a duplicate set are never swept up, whatever the count on the button says. The numbers here are real counts from a real look at your catalog, not estimates. Filing moves photos and deletes nothing. Recycling sends files to the Trash, in chunks that are written down as they go, so an interruption can resume rather than lose track. You can undo both from the sidebar afterwards. Acting on your whole library asks you to type a word first. It is the one scope you cannot see the edges of.';
