import { beforeEach, describe, expect, it, vi } from 'vitest';

const calls: { name: string; args: unknown[] }[] = [];
const answers: Record<string, unknown> = {};

vi.mock('../shell', () => ({ inShell: true }));
vi.mock('../api/commands', () => {
  const answer = (name: string) => (...args: unknown[]) => {
    calls.push({ name, args });
    const a = answers[name];
    return a instanceof Error ? Promise.reject(a.message) : Promise.resolve(a);
  };
  return {
    update_check: answer('update_check'),
    update_stage: answer('update_stage'),
    update_pending: answer('update_pending'),
    update_apply: answer('update_apply'),
    update_discard: answer('update_discard'),
  };
});

import { applyStaged, checkNow, offerOf, resetUpdateStore, stagedOf, stageOffer, updateStore, verdictSummary } from './store';

const offer = { version: '0.8.0', notes: '', pub_date: null, url: 'u', signature: 's' };
const staged = { version: '0.8.0', file_name: 'f', installer_path: 'p', bytes: 1, blake3: 'b', staged_at_unix: 1, signature: 's' };

beforeEach(() => {
  resetUpdateStore();
  calls.length = 0;
  for (const k of Object.keys(answers)) delete answers[k];
});

describe('verdictSummary', () => {
  it.each([
    [{ status: 'up_to_date', running: '0.7.5' }, "you're on the newest version"],
    [{ status: 'available', offer }, 'v0.8.0 is available'],
    [{ status: 'regression', running: '0.7.5', offered: '0.7.4' }, 'The release shelf is offering v0.7.4, which is older than the v0.7.5 you are running. Orrerium will not install it.'],
    [{ status: 'not_due', last_check_unix: 5, next_due_unix: 86405 }, 'checked recently — press the button to ask again now'],
    [{ status: 'not_due' }, 'not checked yet'],
    [{ status: 'offline', reason: 'no net' }, 'no net'],
    [{ status: 'disabled', note: 'off' }, 'off'],
  ])('%j', (verdict, text) => expect(verdictSummary(verdict)).toBe(text));
  it('is empty without a verdict', () => expect(verdictSummary(null)).toBe(''));
});

describe('the actions', () => {
  it('checks, stages the offer exactly as received, and keeps one action at a time', async () => {
    answers.update_check = { status: 'available', offer };
    const first = checkNow(true);
    expect(updateStore.get().phase).toBe('checking');
    await checkNow(true); // refused while the first runs
    await first;
    expect(calls.filter((c) => c.name === 'update_check')).toHaveLength(1);
    expect(offerOf(updateStore.get())).toEqual(offer);

    answers.update_stage = { status: 'refused', reason: 'Version 0.8.0 is not newer.' };
    await stageOffer();
    expect(calls.at(-1)).toEqual({ name: 'update_stage', args: [offer] });
    expect(updateStore.get().message).toBe('Version 0.8.0 is not newer.');
    expect(stagedOf(updateStore.get())).toBeNull();

    answers.update_stage = { status: 'staged', staged };
    await stageOffer();
    expect(stagedOf(updateStore.get())).toEqual(staged);
    expect(updateStore.get().phase).toBe('idle');
  });

  it('says an update already applied and reads the report again', async () => {
    answers.update_check = { status: 'available', offer };
    await checkNow(true);
    answers.update_stage = { status: 'staged', staged };
    await stageOffer();
    answers.update_apply = { status: 'already_applied', staged_version: '0.8.0', running: '0.8.0' };
    answers.update_pending = { status: 'none' };
    await applyStaged();
    expect(updateStore.get().message).toBe('Version 0.8.0 is already installed — you are running 0.8.0.');
    expect(updateStore.get().pending).toEqual({ status: 'none' });
  });

  it('shows a failed check as its message', async () => {
    answers.update_check = new Error('Command update_check not found');
    await checkNow(false);
    expect(updateStore.get().message).toBe('Command update_check not found');
    expect(updateStore.get().phase).toBe('idle');
  });
});
