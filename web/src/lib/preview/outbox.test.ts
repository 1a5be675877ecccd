import { describe, expect, it, vi } from 'vitest';

async function load() {
  vi.resetModules();
  const answers = await import('./answers');
  await import('./outbox');
  return answers;
}

describe('the preview outbox', () => {
  it('holds its made-up usage records until the queue is cleared, and refuses any other kind', async () => {
    const answers = await load();
    const [channel] = (await answers.previewAnswer('outbox_queued', {})) as Record<string, unknown>[];
    expect([channel.items, channel.files, channel.bytes, channel.oldest_day, channel.newest_day, channel.cap_bytes]).toEqual([
      18, 5, 4812, '2026-09-12', '2026-09-29', 10485760,
    ]);
    await expect(answers.previewAnswer('outbox_clear_queue', { kind: 'bugs' })).rejects.toThrow(
      'Orrerium cannot clear a queue called "bugs". Nothing was deleted.',
    );
    expect(await answers.previewAnswer('outbox_clear_queue', { kind: 'analytics' })).toMatchObject({ items_removed: 18, files_removed: 5, bytes_freed: 4812 });
    const [after] = (await answers.previewAnswer('outbox_queued', {})) as Record<string, unknown>[];
    expect([after.items, after.files, after.oldest_day, after.folders]).toEqual([0, 0, null, []]);
    expect(await answers.previewAnswer('outbox_clear_queue', { kind: 'analytics' })).toMatchObject({ items_removed: 0, files_removed: 0 });
  });

  it('keeps no bug report and tells the lesson status from the preview settings', async () => {
    const answers = await load();
    expect(await answers.previewAnswer('bug_reports_list', {})).toEqual([]);
    await expect(answers.previewAnswer('bug_report_submit', { whatHappened: 'x' })).rejects.toThrow(
      'Bug reports need the real app — the demo has nowhere to queue one.',
    );
    expect(await answers.previewAnswer('steward_share_status', {})).toMatchObject({
      enabled: false,
      pending: 0,
      batches: 0,
      blocked: 'Sharing what the sorter learns is switched off.',
    });
    expect(await answers.previewAnswer('analytics_note_feature_used', { feature: 'duplicates' })).toBeNull();
  });
});
