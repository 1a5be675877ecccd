import { describe, expect, it } from 'vitest';
import { errorText } from '../format';
import { enhanceView, honestyParagraphs, readEnhancement, recordLine, type EnhanceStatus, type EnhancementRecord } from './enhanced';
import { LatestCall } from './similar';

const status = (extra: Partial<EnhanceStatus> = {}): EnhanceStatus => ({
  ready: true,
  reason: '',
  model_id: 'swin2sr-classical-x2-int8',
  model_name: 'Everyday enhance',
  scale: 2,
  licence: 'Apache-2.0',
  licence_note: '',
  honesty_note: 'An enhanced copy is a NEW file.\n\nWhat it contains is a guess.\n\nNever on its own.',
  models_note: '',
  max_source_megapixels: 60,
  copies: 0,
  bytes_on_disk: 0,
  ...extra,
});

const record = (photoId: number, extra: Partial<EnhancementRecord> = {}): EnhancementRecord => ({
  photo_id: photoId,
  rel_path: `.orrerium/derived/enhanced/${photoId}.png`,
  abs_path: `/lib/.orrerium/derived/enhanced/${photoId}.png`,
  bytes: 5 * 1024 * 1024,
  scale: 2,
  model_id: 'swin2sr-classical-x2-int8',
  model_name: 'Everyday enhance',
  out_width: 3840,
  out_height: 2560,
  created_at: '2026-01-01 10:00:00',
  file_missing: false,
  ...extra,
});

/** A promise with its resolve and reject at hand, so that answers can arrive in any order. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

describe('the enhanced copy section', () => {
  it('shows, in order: checking, the record, the started text, the make button, the reason', () => {
    expect(enhanceView(undefined, status(), true)).toEqual({ kind: 'checking' });
    expect(enhanceView(record(1), status(), true).kind).toBe('record');
    expect(enhanceView(null, status(), true)).toEqual({ kind: 'started' });
    expect(enhanceView(null, status({ scale: 4 }), false)).toEqual({ kind: 'make', label: 'Make a 4× enhanced copy' });
    const off = 'Orrerium’s AI features are switched off.';
    expect(enhanceView(null, status({ ready: false, reason: off }), false)).toEqual({ kind: 'reason', text: off });
    expect(enhanceView(null, undefined, false)).toEqual({ kind: 'checking' });
  });

  it('describes a copy in one line and says when its file is gone', () => {
    expect(recordLine(record(1))).toBe(`${(3840).toLocaleString()} × ${(2560).toLocaleString()}, 5.0 MB, 2× · Everyday enhance.`);
    expect(enhanceView(record(1, { file_missing: true }), status(), false)).toMatchObject({ kind: 'record', missing: true });
  });

  it('splits the honesty note into its paragraphs', () => {
    expect(honestyParagraphs(status())).toEqual(['An enhanced copy is a NEW file.', 'What it contains is a guess.', 'Never on its own.']);
    expect(honestyParagraphs(undefined)).toEqual([]);
  });
});

describe('the stale-answer rule', () => {
  it('drops the answers of a load the panel has left, even when they arrive last', async () => {
    const loads = new LatestCall();
    const answers = new Map<number, ReturnType<typeof deferred<EnhancementRecord | null>>>();
    const ask = {
      status: () => Promise.resolve(status()),
      get: (id: number) => {
        const d = deferred<EnhancementRecord | null>();
        answers.set(id, d);
        return d.promise;
      },
    };
    const first = loads.start();
    const firstRead = readEnhancement(1, () => loads.current(first), ask, errorText);
    const second = loads.start();
    const secondRead = readEnhancement(2, () => loads.current(second), ask, errorText);
    answers.get(2)!.resolve(null);
    answers.get(1)!.resolve(record(1));
    expect(await secondRead).toMatchObject({ record: null, error: '' });
    expect(await firstRead).toBeNull();
  });

  it('keeps a failed read as a sentence rather than a record or a ready status', async () => {
    const got = await readEnhancement(
      3,
      () => true,
      { status: () => Promise.reject(new Error('the runtime is busy')), get: () => Promise.reject(new Error('no library configured')) },
      errorText,
    );
    expect(got?.record).toBeNull();
    expect(got?.error).toBe('no library configured');
    expect(got?.status.ready).toBe(false);
    expect(enhanceView(got!.record, got!.status, false)).toEqual({ kind: 'reason', text: 'the runtime is busy' });
  });
});
