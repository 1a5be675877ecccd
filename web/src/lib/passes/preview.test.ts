import { describe, expect, it, vi } from 'vitest';
import type { PassDecisionOutcome, PassQueuePage, PassReopenOutcome, PassStatus } from './passes';

async function load() {
  vi.resetModules();
  const answers = await import('../preview/answers');
  await import('../preview/passes');
  return <T>(name: string, args: Record<string, unknown> = {}) => answers.previewAnswer(name, args) as Promise<T>;
}

describe('the preview of the passes panel', () => {
  it('answers, files while filing is on, files the confirmed ones later and takes an answer back', async () => {
    const ask = await load();
    const status = await ask<PassStatus>('passes_status');
    expect(status.pending).toBe(5);
    expect(status.folders.map((f) => [f.code, f.enabled])).toEqual([
      ['boarding_passes', true],
      ['tickets', false],
    ]);
    const page = await ask<PassQueuePage>('passes_queue', { offset: 0, limit: 40 });
    expect(page.items.map((i) => i.score)).toEqual([100, 93, 79, 62, 58]);
    const [pass, , ticket] = page.items;

    const filed = await ask<PassDecisionOutcome>('passes_decide', { photoIds: [pass.photo_id, pass.photo_id], kind: 'boarding_passes' });
    expect([filed.filed, filed.errors]).toEqual([1, [`photo ${pass.photo_id} is not waiting for a decision`]]);
    const kept = await ask<PassDecisionOutcome>('passes_decide', { photoIds: [ticket.photo_id], kind: 'tickets' });
    expect(kept.labelled_only).toBe(1);
    expect(kept.note).toContain('Filing into “Tickets” is switched off');
    await expect(ask('passes_decide', { photoIds: [ticket.photo_id], kind: 'unsure_pass' })).rejects.toThrow('Choose a boarding pass, a ticket, or neither.');
    await expect(ask('passes_file_confirmed', { code: 'tickets' })).rejects.toThrow('“Tickets” is switched off');

    await ask('category_set_enabled', { code: 'tickets', enabled: true });
    expect((await ask<PassDecisionOutcome>('passes_file_confirmed', { code: 'tickets' })).filed).toBe(1);
    const after = await ask<PassStatus>('passes_status');
    expect(after.folders.map((f) => f.filed)).toEqual([1, 1]);
    expect(after.pending).toBe(3);

    const back = await ask<PassReopenOutcome>('passes_reopen', { photoId: pass.photo_id });
    expect(back.moved_back).toBe(true);
    expect(back.item?.routed_kind).toBe('');
    await expect(ask('passes_reopen', { photoId: pass.photo_id })).rejects.toThrow('is already waiting for your answer.');
    expect((await ask<PassStatus>('passes_status')).decisions).toBe(1);
  });
});
