// The state of the one-by-one dialog "Sort boarding passes and tickets": the cards still to
// answer, the answers on their way (sent one at a time in the order given, while the user goes
// on), what each answer came back as, and taking the newest one back once every answer before
// it has been sent. Nothing here touches the page; the dialog draws `view()` after `onChange`.

import {
  answerLabel,
  failureText,
  type PassAnswer,
  type PassDecisionOutcome,
  type PassFolder,
  type PassQueueItem,
  type PassQueuePage,
  type PassReopenOutcome,
} from './passes';

export interface SorterCalls {
  queue(offset: number, limit: number): Promise<PassQueuePage>;
  decide(photoId: number, kind: PassAnswer): Promise<PassDecisionOutcome>;
  reopen(photoId: number): Promise<PassReopenOutcome>;
}

export type AnswerState = 'saved' | 'stale' | 'unmoved';

export interface DoneAnswer {
  card: PassQueueItem;
  kind: PassAnswer;
  state: AnswerState;
  outcome: PassDecisionOutcome;
  takenBack: boolean;
}

export interface Refusal {
  card: PassQueueItem;
  kind: PassAnswer | null; // null: a take-back that was refused
  message: string;
}

/** The page size the dialog reads the queue in, and the stock below which it reads more. */
export const sorterPage = 60;
export const refillBelow = 8;

export const readyLine = 'Press a key to answer. The next photo appears at once.';

/** What an answer came back as: a refusal (the catalog did not record it), stale, unmoved or saved. */
export function classifyOutcome(o: PassDecisionOutcome): AnswerState | 'refused' {
  const counted = o.filed + o.labelled_only + o.dismissed + o.unchanged;
  if (counted > 0 || o.errors.length === 0) return 'saved';
  if (o.errors.some((e) => e.toLowerCase().includes('would not record your choice'))) return 'refused';
  if (o.errors.every((e) => e.includes('is not waiting for a decision'))) return 'stale';
  return 'unmoved';
}

/** The status line after an answer came back. */
export function answerLine(done: DoneAnswer, folders: readonly PassFolder[]): string {
  const name = done.card.name;
  const o = done.outcome;
  if (done.state === 'stale') return `“${name}” was no longer waiting for an answer, so Orrerium left it alone.`;
  if (done.state === 'unmoved') return `Orrerium saved your answer for “${name}”, but the file did not move.`;
  if (o.filed > 0) {
    const display = folders.find((f) => f.code === done.kind)?.display ?? answerLabel(done.kind);
    return `Orrerium filed “${name}” in ${display}.`;
  }
  if (o.labelled_only > 0) return `Orrerium saved your answer for “${name}”. Filing is off, so the file stays where it is.`;
  if (o.unchanged > 0) return `Orrerium saved your answer for “${name}”. It was already in the right folder.`;
  return `Orrerium saved your answer for “${name}”. The file stays where it is.`;
}

/** The line under the answers that says where a boarding pass or a ticket goes. */
export function filingLine(folders: readonly PassFolder[]): string {
  const on = folders.filter((f) => f.enabled).map((f) => f.display);
  const off = folders.filter((f) => !f.enabled).map((f) => f.display);
  if (off.length === 0) return 'Filing is on. A boarding pass or a ticket moves into its own folder.';
  if (on.length === 0) return 'Filing is off. Orrerium saves your answers and every file stays where it is.';
  return `Filing into ${on.join(' and ')} is on. Filing into ${off.join(' and ')} is off, so those answers are saved and the file stays where it is.`;
}

export interface SorterView {
  current: PassQueueItem | null;
  next: PassQueueItem | null;
  queued: number;
  unseen: number;
  filed: number;
  passed: number;
  sending: number;
  loading: boolean;
  loadFailed: boolean;
  /** "{position} of {total}", "{left} left", then the skipped and saving notes. */
  progress: { position: number; total: number; left: number; text: string };
  line: string;
  refusals: Refusal[];
  finished: boolean;
  summary: { title: string; counts: { label: string; count: number }[]; problems: string[] } | null;
  skippedCount: number;
}

export class PassSorter {
  onChange: () => void = () => {};

  private cards: PassQueueItem[] = [];
  private skipped: PassQueueItem[] = [];
  private seen = new Set<number>();
  private filed = 0;
  private passed = 0;
  private read = 0;
  private answeredSinceOpen = 0;
  private total = 0;
  private unseen = 0;
  private loading = false;
  private loadFailed = false;
  private line = readyLine;
  private sendingLine: { card: PassQueueItem; kind: PassAnswer }[] = [];
  private pump: Promise<void> | null = null;
  private takeBacks: Promise<void> = Promise.resolve();
  private done: DoneAnswer[] = [];
  private refusals: Refusal[] = [];
  private problems: string[] = [];
  private loadedOnce = false;

  constructor(
    private calls: SorterCalls,
    private folders: PassFolder[] = [],
  ) {}

  setFolders(folders: PassFolder[]): void {
    this.folders = folders;
    this.onChange();
  }

  /** Whether anything was answered (or taken back) since the dialog opened. */
  get changedAnything(): boolean {
    return this.done.length > 0 || this.refusals.some((r) => r.kind !== null);
  }

  /** Reads the next page of the queue; the first read starts at the top. */
  async load(): Promise<void> {
    if (this.loading) return;
    this.loading = true;
    this.loadFailed = false;
    this.onChange();
    const offset = this.loadedOnce ? Math.max(0, this.read - this.answeredSinceOpen) : 0;
    try {
      const page = await this.calls.queue(offset, sorterPage);
      this.loadedOnce = true;
      this.read = offset + this.answeredSinceOpen + page.items.length;
      this.total = page.total;
      this.unseen = Math.max(0, page.total - offset - page.items.length);
      for (const item of page.items) {
        if (this.seen.has(item.photo_id)) continue;
        this.seen.add(item.photo_id);
        this.cards.push(item);
      }
    } catch {
      this.loadFailed = true;
    } finally {
      this.loading = false;
      this.onChange();
    }
  }

  private refill(): void {
    if (this.cards.length < refillBelow && this.unseen > 0 && !this.loading) void this.load();
  }

  /** Answers the card on screen: it leaves at once and its answer joins the sending line. */
  answer(kind: PassAnswer): void {
    const card = this.cards.shift();
    if (!card) return;
    this.filed += 1;
    this.answeredSinceOpen += 1;
    this.sendingLine.push({ card, kind });
    this.startPump();
    this.refill();
    this.onChange();
  }

  skip(): void {
    const card = this.cards.shift();
    if (!card) return;
    this.skipped.push(card);
    this.passed += 1;
    this.refill();
    this.onChange();
  }

  /** Puts the skipped cards back in the queue. */
  bringBackSkipped(): void {
    this.cards.push(...this.skipped);
    this.passed -= this.skipped.length;
    this.skipped = [];
    this.onChange();
  }

  private startPump(): void {
    if (this.pump) return;
    this.pump = (async () => {
      while (this.sendingLine.length > 0) {
        const { card, kind } = this.sendingLine[0];
        await this.send(card, kind);
        this.sendingLine.shift();
        this.onChange();
      }
      this.pump = null;
      this.onChange();
    })();
  }

  private async send(card: PassQueueItem, kind: PassAnswer): Promise<void> {
    let outcome: PassDecisionOutcome;
    try {
      outcome = await this.calls.decide(card.photo_id, kind);
    } catch (error) {
      this.refuse(card, kind, failureText(error));
      return;
    }
    const state = classifyOutcome(outcome);
    if (state === 'refused') {
      this.refuse(card, kind, outcome.errors.join(' · '));
      return;
    }
    const done: DoneAnswer = { card, kind, state, outcome, takenBack: false };
    this.done.push(done);
    this.line = answerLine(done, this.folders);
    if (state === 'stale') this.problems.push(`“${card.name}”: no longer waiting for an answer`);
    else if (state === 'unmoved') this.problems.push(...outcome.errors.map((e) => `“${card.name}”: ${e}`));
    if (outcome.note) this.problems.push(`“${card.name}”: ${outcome.note}`);
  }

  // An answer that was not saved: its card comes back on screen to be answered again.
  private refuse(card: PassQueueItem, kind: PassAnswer, message: string): void {
    this.refusals.push({ card, kind, message });
    this.cards.unshift(card);
    this.filed -= 1;
    this.answeredSinceOpen -= 1;
  }

  /** Waits until every answer given so far has been sent. */
  async flush(): Promise<void> {
    while (this.pump) await this.pump;
  }

  /** Takes the newest answer back, after every answer before it has been sent. */
  takeBack(): Promise<void> {
    this.takeBacks = this.takeBacks.then(() => this.takeBackNow());
    return this.takeBacks;
  }

  private async takeBackNow(): Promise<void> {
    await this.flush();
    const last = [...this.done].reverse().find((d) => !d.takenBack);
    if (!last) {
      this.line = 'There is nothing to take back.';
      this.onChange();
      return;
    }
    if (last.state === 'stale') {
      this.line = `“${last.card.name}” was no longer waiting for an answer when you gave it, so Orrerium saved nothing for it. There is nothing to take back.`;
      this.onChange();
      return;
    }
    let outcome: PassReopenOutcome;
    try {
      outcome = await this.calls.reopen(last.card.photo_id);
    } catch (error) {
      const message = failureText(error);
      this.refusals.push({ card: last.card, kind: null, message });
      this.line = `Orrerium could not take back “${last.card.name}”: ${message}`;
      this.onChange();
      return;
    }
    last.takenBack = true;
    this.cards.unshift(outcome.item ?? last.card);
    this.filed -= 1;
    this.answeredSinceOpen -= 1;
    const name = outcome.name || last.card.name;
    this.line = outcome.moved_back
      ? `Took back “${name}”. Orrerium moved the file back where it was, and the photo is back on screen.`
      : `Took back “${name}”. It is back on screen.`;
    if (outcome.note) this.line += ` ${outcome.note}`;
    this.onChange();
  }

  dismissRefusals(): void {
    this.refusals = [];
    this.onChange();
  }

  view(): SorterView {
    const queued = this.cards.length;
    const total = this.filed + this.passed + queued + this.unseen;
    const position = queued > 0 ? this.filed + this.passed + 1 : total;
    const left = queued + this.unseen;
    let text = `${position} of ${total} · ${left} left`;
    if (this.passed > 0) text += ` · ${this.passed} skipped`;
    if (this.sendingLine.length > 0) text += ` · saving ${this.sendingLine.length}…`;
    const finished = queued === 0 && this.unseen === 0 && !this.loading && this.loadedOnce && !this.loadFailed;
    return {
      current: this.cards[0] ?? null,
      next: this.cards[1] ?? null,
      queued,
      unseen: this.unseen,
      filed: this.filed,
      passed: this.passed,
      sending: this.sendingLine.length,
      loading: this.loading,
      loadFailed: this.loadFailed,
      progress: { position, total, left, text },
      line: this.line,
      refusals: [...this.refusals],
      finished,
      summary: finished ? this.summary() : null,
      skippedCount: this.skipped.length,
    };
  }

  private summary(): NonNullable<SorterView['summary']> {
    const kept = this.done.filter((d) => !d.takenBack && d.state !== 'stale');
    const title = this.passed > 0 ? `${this.filed} sorted, ${this.passed} skipped` : `All ${this.filed} sorted`;
    const counts = (['boarding_passes', 'tickets', 'none'] as const).map((kind) => ({
      label: answerLabel(kind),
      count: kept.filter((d) => d.kind === kind).length,
    }));
    return { title, counts, problems: [...this.problems] };
  }
}
