import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, it, vi } from 'vitest';

// The back end's table of commands: name and argument keys, in the handler's order.
const tableSource = readFileSync(fileURLToPath(new URL('../../../../src/command/command_table.cpp', import.meta.url)), 'utf8');
const table = new Map<string, string[]>(
  [...tableSource.matchAll(/\{"([a-z0-9_]+)", \{([^}]*)\}, CommandKind::/g)].map((m) => [
    m[1],
    [...m[2].matchAll(/"([A-Za-z0-9]+)"/g)].map((k) => k[1]),
  ]),
);

const neverCalled = [
  'batch_event_counts', 'batch_events', 'catalog_backup_export', 'catalog_backup_inspect', 'catalog_backup_preview',
  'catalog_backup_restore', 'catalog_restore_pending', 'catalog_restore_reattach', 'category_ops_recent',
  'category_removal_preflight', 'category_remove_start', 'category_set_needs_full_copy', 'full_copy_backfill_start',
  'governor_settings', 'photo_channel_send', 'photo_origin', 'photo_tags', 'tag_confirm',
  'tag_reject', 'undng_followup_clear', 'undng_followup_run', 'vault_delete', 'vault_repoint_history', 'vault_repoint_undo',
];

// Keys the back end reads that this front end never sends.
const neverSent: Record<string, string[]> = { catalog_export: ['redact'], tiff_convert_run: ['destDir'] };

async function loadInShell() {
  vi.resetModules();
  vi.stubGlobal('location', new URL('http://127.0.0.1:4000/'));
  const bodies: Array<{ name: string; body: Record<string, unknown> | undefined }> = [];
  vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
    if (url === '/shell/facts') return new Response('{"product":"Orrerium","version":"0.7.5","window":false}');
    const name = decodeURIComponent(url.replace('/ipc/', ''));
    bodies.push({ name, body: init?.body === undefined ? undefined : JSON.parse(String(init.body)) });
    return new Response(name === 'lifetime_counters' ? '[]' : '0');
  });
  const commands = (await import('./commands')) as unknown as Record<string, unknown> & {
    commandKeys: Record<string, readonly string[]>;
  };
  return { commands, bodies };
}

describe('command wrappers', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('cover the 364 commands the front end calls, with the back end’s keys', async () => {
    const { commands } = await loadInShell();
    expect(table.size).toBe(388);
    const expected = [...table.keys()].filter((n) => !neverCalled.includes(n)).sort();
    expect(Object.keys(commands.commandKeys).sort()).toEqual(expected);
    for (const name of expected) {
      expect(commands.commandKeys[name], name).toEqual(table.get(name));
      expect(typeof commands[name], name).toBe('function');
    }
    for (const name of neverCalled) expect(commands[name], name).toBeUndefined();
  });

  it('send only the keys the back end reads, every one of them unless left out on purpose', async () => {
    const { commands, bodies } = await loadInShell();
    for (const name of Object.keys(commands.commandKeys)) {
      const keys = table.get(name)!;
      const wrapper = commands[name] as (...args: unknown[]) => unknown;
      const scopeFirst = name === 'scope_action_start' || name === 'meme_autotrust_start';
      const args = keys.map((k, i) =>
        scopeFirst && k === 'scope' ? { kind: 'photos' } : k === 'action' ? { action: 'move' } : `value-${i}`,
      );
      bodies.length = 0;
      await wrapper(...args);
      // Fire-and-forget wrappers send after they have returned.
      await vi.waitFor(() => expect(bodies, name).toHaveLength(1));
      expect(bodies[0].name).toBe(name);
      const sent = Object.keys(bodies[0].body ?? {});
      const wanted = keys.filter((k) => !(neverSent[name] ?? []).includes(k));
      if (name === 'undng_recover_start') expect(sent, name).toEqual(['confirm']);
      else expect(sent, name).toEqual(wanted);
    }
  });

  it.each([
    ['apply_keep', ['newest', 'DELETE'], { rule: 'newest', groupIds: null, confirm: 'DELETE' }],
    ['keep_only_best', ['newest', 'DELETE'], { rule: 'newest', groupIds: null, confirm: 'DELETE' }],
    ['vault_move_start', ['/media/you/New', 'MOVE'], { path: '/media/you/New', confirm: 'MOVE', drive: null }],
    ['straighten_plan', [], { planId: null }],
    ['original_meta_apply', [], { limit: null }],
    ['tiff_convert_run', [], { limit: null }],
    ['bug_report_submit', ['It froze', '', true], { whatHappened: 'It froze', whatExpected: null, includeLogs: true, rawLog: null }],
    ['open_defender_exclusions', [], {}],
    ['originals_default_choice', ['', 'Family'], { vaultDrive: null, vaultName: 'Family' }],
    [
      'conflicts_list',
      ['all', 'newest', 'keep', undefined, 0, 0, 50],
      { show: 'all', sort: 'newest', rule: 'keep', imports: [], heldOffset: 0, groupOffset: 0, limit: 50 },
    ],
    ['update_check', [], { force: true }],
    ['undng_recover_ticked_start', ['yes', ['/a.dng']], { confirm: 'yes', paths: ['/a.dng'] }],
    ['similar_photos', [12], { photoId: 12, limit: null }],
    // A model is named by its catalog id, a text.
    ...(['ai_install_start', 'ai_model_delete', 'ai_model_choose', 'ai_model_remove'] as const).map(
      (name) => [name, ['clip-vit-b32-int8'], { id: 'clip-vit-b32-int8' }] as [string, unknown[], Record<string, unknown>],
    ),
    ['ai_model_install_from_file', ['swin2sr-realworld-x4', '/home/you/model.onnx'], { id: 'swin2sr-realworld-x4', path: '/home/you/model.onnx' }],
    ['memes_undo_move', [], { batch: null }],
    ['memes_undo_move', [3], { batch: 3 }],
    ['meme_rescan_start', [], { threshold: null }],
    ['meme_rescan_start', [90], { threshold: 90 }],
    ['meme_autotrust_start', [{ kind: 'category', code: 'memes' }, null], { scope: { kind: 'category', code: 'memes' }, confirm: '' }],
    [
      'scope_action_start',
      [{ kind: 'page', photo_ids: [1] }, { action: 'approve' }, null],
      { scope: { kind: 'page', photo_ids: [1] }, action: { action: 'approve' }, confirm: '' },
    ],
    ['lrc_choose', ['folder', 4, 'bring'], { kind: 'folder', id: 4, choice: 'bring', bringAll: null }],
    ['photo_all_metadata', [7], { photoId: 7, duplicateId: null, path: null }],
  ])('%s sends its fixed argument object', async (name, args, body) => {
    const { commands, bodies } = await loadInShell();
    await (commands[name] as (...a: unknown[]) => unknown)(...args);
    expect(bodies.at(-1)!.body).toEqual(body);
  });
});
