// One wrapper per command the front end calls, named after the command, sending its
// arguments under the command's camelCase keys (absent optional values as null).
// The argument keys of each command are also listed in `commandKeys`, which a test
// checks against the back end's command table.

import { call } from './core';
import { decideShell, inShell as shellNow } from '../shell';
import type { GateStatus } from '../gate';
import type { Settings } from '../settings';


export const backup_catalog = <T = unknown>(): Promise<T> => call<T>('backup_catalog');
export const category_set_auto_recycle = <T = unknown>(code: string, on: boolean): Promise<T> => call<T>('category_set_auto_recycle', { code, on });
export const clean_staging = <T = unknown>(): Promise<T> => call<T>('clean_staging');
export const connected_library_check_address = <T = unknown>(address: string): Promise<T> => call<T>('connected_library_check_address', { address });
export const queue_list = <T = unknown>(): Promise<T> => call<T>('queue_list');
export const refresh_library_stats = <T = unknown>(): Promise<T> => call<T>('refresh_library_stats');
export const steward_accept_photograph_guesses = <T = unknown>(photoIds: number[] | null, surface: string): Promise<T> => call<T>('steward_accept_photograph_guesses', { photoIds, surface });
export const vault_delete_request = <T = unknown>(path: string): Promise<T> => call<T>('vault_delete_request', { path });
export const vault_rename_aside = <T = unknown>(path: string, confirm: unknown): Promise<T> => call<T>('vault_rename_aside', { path, confirm });
export const reveal_path = <T = unknown>(path: string): Promise<T> => call<T>('reveal_path', { path });
export const library_advice = <T = unknown>(): Promise<T> => call<T>('library_advice');
export const list_batches = <T = unknown>(): Promise<T> => call<T>('list_batches');
export const list_folders = <T = unknown>(): Promise<T> => call<T>('list_folders');
export const remove_all_data = <T = unknown>(includeLibraryCopies: boolean): Promise<T> => call<T>('remove_all_data', { includeLibraryCopies });
export const conflicts_summary = <T = unknown>(): Promise<T> => call<T>('conflicts_summary');
export const photo_description = <T = unknown>(photoId: number): Promise<T> => call<T>('photo_description', { photoId });
export const datahome_migration_errors = <T = unknown>(): Promise<T> => call<T>('datahome_migration_errors');
export const catalog_cleanup_preview = <T = unknown>(): Promise<T> => call<T>('catalog_cleanup_preview');
export const catalog_cleanup_run = <T = unknown>(): Promise<T> => call<T>('catalog_cleanup_run');
export const hardware_report = <T = unknown>(): Promise<T> => call<T>('hardware_report');
export const power_status = <T = unknown>(): Promise<T> => call<T>('power_status');
export const set_full_power = <T = unknown>(on: boolean): Promise<T> => call<T>('set_full_power', { on });
export const live_probe = <T = unknown>(): Promise<T> => call<T>('live_probe');
export const photo_history = <T = unknown>(photoId: number): Promise<T> => call<T>('photo_history', { photoId });
export const activity_feed = <T = unknown>(filter: unknown, beforeId: number, limit: number): Promise<T> => call<T>('activity_feed', { filter, beforeId, limit });
export const jobs_recent = <T = unknown>(limit: number): Promise<T> => call<T>('jobs_recent', { limit });
export const job_resume = <T = unknown>(id: number): Promise<T> => call<T>('job_resume', { id });
export const interrupted_work = <T = unknown>(): Promise<T> => call<T>('interrupted_work');
export const rescan_start = <T = unknown>(threshold: number): Promise<T> => call<T>('rescan_start', { threshold });
export const backfill_start = <T = unknown>(): Promise<T> => call<T>('backfill_start');
export const vault_list = <T = unknown>(): Promise<T> => call<T>('vault_list');
export const vault_advice = <T = unknown>(): Promise<T> => call<T>('vault_advice');
export const vault_suggested_name = <T = unknown>(): Promise<T> => call<T>('vault_suggested_name');
export const drive_facts = <T = unknown>(path: string): Promise<T> => call<T>('drive_facts', { path });
export const vault_drive_options = <T = unknown>(): Promise<T> => call<T>('vault_drive_options');
export const vault_create = <T = unknown>(name: string, drive: string | null = null): Promise<T> => call<T>('vault_create', { name, drive });
export const vault_open = <T = unknown>(path: string): Promise<T> => call<T>('vault_open', { path });
export const vault_archive = <T = unknown>(path: string): Promise<T> => call<T>('vault_archive', { path });
export const vault_unarchive = <T = unknown>(path: string): Promise<T> => call<T>('vault_unarchive', { path });
export const vault_rename = <T = unknown>(path: string, name: string): Promise<T> => call<T>('vault_rename', { path, name });
export const vault_forget = <T = unknown>(path: string): Promise<T> => call<T>('vault_forget', { path });
export const vault_delete_preview = <T = unknown>(path: string): Promise<T> => call<T>('vault_delete_preview', { path });
export const vault_move_preview = <T = unknown>(path: string): Promise<T> => call<T>('vault_move_preview', { path });
export const vault_move_status = <T = unknown>(): Promise<T> => call<T>('vault_move_status');
export const vault_move_pause = <T = unknown>(): Promise<T> => call<T>('vault_move_pause');
export const vault_move_stop = <T = unknown>(): Promise<T> => call<T>('vault_move_stop');
export const vault_root_status = <T = unknown>(): Promise<T> => call<T>('vault_root_status');
export const vault_status = <T = unknown>(): Promise<T> => call<T>('vault_status');
export const originals_analyze = <T = unknown>(): Promise<T> => call<T>('originals_analyze');
export const vault_relocate_start = <T = unknown>(speedLimitMbps: number | null = null): Promise<T> => call<T>('vault_relocate_start', { speedLimitMbps });
export const originals_folder_check = <T = unknown>(path: string, libraryDir: string | null = null): Promise<T> => call<T>('originals_folder_check', { path, libraryDir });
export const vault_repoint_drive = <T = unknown>(from: unknown, to: unknown): Promise<T> => call<T>('vault_repoint_drive', { from, to });
export const ensure_screen = <T = unknown>(photoId: number): Promise<T> => call<T>('ensure_screen', { photoId });
export const screen_cache_status = <T = unknown>(): Promise<T> => call<T>('screen_cache_status');
export const screen_cache_clear = <T = unknown>(): Promise<T> => call<T>('screen_cache_clear');
export const thumb_regen_status = <T = unknown>(): Promise<T> => call<T>('thumb_regen_status');
export const thumb_regen_start = <T = unknown>(onlyGhosts: boolean, onlyMissing: boolean): Promise<T> => call<T>('thumb_regen_start', { onlyGhosts, onlyMissing });
export const thumb_gap_reason = <T = unknown>(photoId: number): Promise<T> => call<T>('thumb_gap_reason', { photoId });
export const rotate_photo = <T = unknown>(photoId: number, turn: unknown): Promise<T> => call<T>('rotate_photo', { photoId, turn });
export const rotate_photos = <T = unknown>(photoIds: number[], turn: unknown): Promise<T> => call<T>('rotate_photos', { photoIds, turn });
export const rotation_undo = <T = unknown>(photoId: number): Promise<T> => call<T>('rotation_undo', { photoId });
export const rotation_confirm = <T = unknown>(photoId: number): Promise<T> => call<T>('rotation_confirm', { photoId });
export const rotation_state = <T = unknown>(photoId: number): Promise<T> => call<T>('rotation_state', { photoId });
export const rotation_survey = <T = unknown>(): Promise<T> => call<T>('rotation_survey');
export const correct_rotation_start = <T = unknown>(): Promise<T> => call<T>('correct_rotation_start');
export const rotation_undo_run = <T = unknown>(): Promise<T> => call<T>('rotation_undo_run');
export const rotation_unconfirmed_photos = <T = unknown>(): Promise<T> => call<T>('rotation_unconfirmed_photos');
export const rotation_import_tally = <T = unknown>(importPlanId: number): Promise<T> => call<T>('rotation_import_tally', { importPlanId });
export const quality_tier_backfill_start = <T = unknown>(): Promise<T> => call<T>('quality_tier_backfill_start');
export const quality_photo_tiers = <T = unknown>(photoId: number): Promise<T> => call<T>('quality_photo_tiers', { photoId });
export const quality_set_user_tier = <T = unknown>(photoId: number, tier: unknown): Promise<T> => call<T>('quality_set_user_tier', { photoId, tier });
export const import_preflight = <T = unknown>(path: string): Promise<T> => call<T>('import_preflight', { path });
export const queue_add = <T = unknown>(path: string): Promise<T> => call<T>('queue_add', { path });
export const queue_delete = <T = unknown>(id: number): Promise<T> => call<T>('queue_delete', { id });
export const archive_queue_add = <T = unknown>(path: string): Promise<T> => call<T>('archive_queue_add', { path });
export const archive_queue_list = <T = unknown>(): Promise<T> => call<T>('archive_queue_list');
export const archive_preflight = <T = unknown>(id: number): Promise<T> => call<T>('archive_preflight', { id });
export const archive_queue_delete = <T = unknown>(id: number): Promise<T> => call<T>('archive_queue_delete', { id });
export const scan_all_start = <T = unknown>(): Promise<T> => call<T>('scan_all_start');
export const lrc_choose = <T = unknown>(kind: string, id: number, choice: string, bringAll: boolean | null = null): Promise<T> => call<T>('lrc_choose', { kind, id, choice, bringAll });
export const review_keep = <T = unknown>(id: number): Promise<T> => call<T>('review_keep', { id });
export const review_refuse = <T = unknown>(id: number): Promise<T> => call<T>('review_refuse', { id });
export const import_choices = <T = unknown>(): Promise<T> => call<T>('import_choices');
export const watched_folders_list = <T = unknown>(): Promise<T> => call<T>('watched_folders_list');
export const watched_folder_add = <T = unknown>(path: string): Promise<T> => call<T>('watched_folder_add', { path });
export const watched_folder_remove = <T = unknown>(path: string): Promise<T> => call<T>('watched_folder_remove', { path });
export const watched_folder_set_enabled = <T = unknown>(path: string, enabled: boolean): Promise<T> => call<T>('watched_folder_set_enabled', { path, enabled });
export const import_declined_list = <T = unknown>(runId: number, page: unknown): Promise<T> => call<T>('import_declined_list', { runId, page });
export const import_declined_override = <T = unknown>(runId: number, ids: number[]): Promise<T> => call<T>('import_declined_override', { runId, ids });
export const import_declined_recycle_rest = <T = unknown>(runId: number, ids: number[], keepIds: number[]): Promise<T> => call<T>('import_declined_recycle_rest', { runId, ids, keepIds });
export const import_plan_open = <T = unknown>(entryId: number, entryKind: string): Promise<T> => call<T>('import_plan_open', { entryId, entryKind });
export const import_plan_scan = <T = unknown>(entryId: number, entryKind: string): Promise<T> => call<T>('import_plan_scan', { entryId, entryKind });
export const import_plan_go = <T = unknown>(planId: number, transferMode: string): Promise<T> => call<T>('import_plan_go', { planId, transferMode });
export const import_plan_retry_failed = <T = unknown>(planId: number): Promise<T> => call<T>('import_plan_retry_failed', { planId });
export const import_plan_failed_rows = <T = unknown>(planId: number, offset: number, limit: number, reason: string | null = null): Promise<T> => call<T>('import_plan_failed_rows', { planId, offset, limit, reason });
export const import_plan_status = <T = unknown>(planId: number): Promise<T> => call<T>('import_plan_status', { planId });
export const postprocess_open = <T = unknown>(planId: number): Promise<T> => call<T>('postprocess_open', { planId });
export const postprocess_run = <T = unknown>(planId: number, options: unknown): Promise<T> => call<T>('postprocess_run', { planId, options });
export const postprocess_status = <T = unknown>(planId: number): Promise<T> => call<T>('postprocess_status', { planId });
export const full_copy_status = <T = unknown>(): Promise<T> => call<T>('full_copy_status');
/** Library totals counted from the catalog and measured on disk; all whole numbers. */
export interface LibraryTotals {
  photos: number;
  duplicates: number;
  batches: number;
  library_bytes: number;
  catalog_bytes: number;
  staging_files: number;
}
export const get_stats = (): Promise<LibraryTotals> => call<LibraryTotals>('get_stats');
export const gallery_count = <T = unknown>(): Promise<T> => call<T>('gallery_count');
export const gallery_page = <T = unknown>(offset: number, limit: number): Promise<T> => call<T>('gallery_page', { offset, limit });
export const gallery_months = <T = unknown>(): Promise<T> => call<T>('gallery_months');
export const raw_extensions = <T = unknown>(): Promise<T> => call<T>('raw_extensions');
export const album_photos_count = <T = unknown>(albumId: number): Promise<T> => call<T>('album_photos_count', { albumId });
export const album_photos_page = <T = unknown>(albumId: number, offset: number, limit: number): Promise<T> => call<T>('album_photos_page', { albumId, offset, limit });
export const album_create = <T = unknown>(name: string): Promise<T> => call<T>('album_create', { name });
export const album_rename = <T = unknown>(id: number, name: string): Promise<T> => call<T>('album_rename', { id, name });
export const album_delete = <T = unknown>(id: number): Promise<T> => call<T>('album_delete', { id });
export const album_list = <T = unknown>(): Promise<T> => call<T>('album_list');
export const album_add = <T = unknown>(albumId: number, photoIds: number[]): Promise<T> => call<T>('album_add', { albumId, photoIds });
export const album_remove = <T = unknown>(albumId: number, photoIds: number[]): Promise<T> => call<T>('album_remove', { albumId, photoIds });
export const albums_for_photo = <T = unknown>(photoId: number): Promise<T> => call<T>('albums_for_photo', { photoId });
export const count_matching = <T = unknown>(filter: unknown): Promise<T> => call<T>('count_matching', { filter });
export const page_matching = <T = unknown>(filter: unknown, offset: number, limit: number): Promise<T> => call<T>('page_matching', { filter, offset, limit });
export const months_matching = <T = unknown>(filter: unknown): Promise<T> => call<T>('months_matching', { filter });
export const distinct_cameras = <T = unknown>(): Promise<T> => call<T>('distinct_cameras');
export const distinct_lenses = <T = unknown>(): Promise<T> => call<T>('distinct_lenses');
export const home_stats = <T = unknown>(): Promise<T> => call<T>('home_stats');
export const undo_status = <T = unknown>(): Promise<T> => call<T>('undo_status');
export const undo_last_action_start = <T = unknown>(): Promise<T> => call<T>('undo_last_action_start');
export const vault_delete_plan = <T = unknown>(path: string): Promise<T> => call<T>('vault_delete_plan', { path });
export const vault_delete_guarded = <T = unknown>(path: string, confirm: unknown): Promise<T> => call<T>('vault_delete_guarded', { path, confirm });
export const delete_photo = <T = unknown>(photoId: number, expectedHash: string | null = null): Promise<T> => call<T>('delete_photo', { photoId, expectedHash });
export const delete_folder = <T = unknown>(folderId: number): Promise<T> => call<T>('delete_folder', { folderId });
export const delete_import = <T = unknown>(batchId: number): Promise<T> => call<T>('delete_import', { batchId });
export const archive_batch = <T = unknown>(id: number, archived: boolean): Promise<T> => call<T>('archive_batch', { id, archived });
export const delete_batch_row = <T = unknown>(id: number): Promise<T> => call<T>('delete_batch_row', { id });
export const storage_report = <T = unknown>(): Promise<T> => call<T>('storage_report');
export const storage_locations = <T = unknown>(): Promise<T> => call<T>('storage_locations');
export const verify_library = <T = unknown>(): Promise<T> => call<T>('verify_library');
export const recycle_orphans = <T = unknown>(): Promise<T> => call<T>('recycle_orphans');
export const keep_only_best_preflight = <T = unknown>(): Promise<T> => call<T>('keep_only_best_preflight');
export const lookalike_summary = <T = unknown>(): Promise<T> => call<T>('lookalike_summary');
export const sweep_duplicates_preflight = <T = unknown>(): Promise<T> => call<T>('sweep_duplicates_preflight');
export const sweep_duplicates = <T = unknown>(rule: string, confirm: unknown, permanent: boolean, sliceIndex: unknown): Promise<T> => call<T>('sweep_duplicates', { rule, confirm, permanent, sliceIndex });
export const resolve_group = <T = unknown>(groupId: number, keptMemberIds: number[], recycleMemberIds: number[]): Promise<T> => call<T>('resolve_group', { groupId, keptMemberIds, recycleMemberIds });
export const triage_scan_start = <T = unknown>(): Promise<T> => call<T>('triage_scan_start');
export const triage_patterns = <T = unknown>(): Promise<T> => call<T>('triage_patterns');
export const triage_samples = <T = unknown>(patternKey: string, limit: number): Promise<T> => call<T>('triage_samples', { patternKey, limit });
export const triage_status = <T = unknown>(): Promise<T> => call<T>('triage_status');
export const triage_apply_start = <T = unknown>(patternKey: string): Promise<T> => call<T>('triage_apply_start', { patternKey });
export const burst_stacks_list = <T = unknown>(): Promise<T> => call<T>('burst_stacks_list');
export const archive_list = <T = unknown>(offset: number, limit: number): Promise<T> => call<T>('archive_list', { offset, limit });
export const archive_count = <T = unknown>(): Promise<T> => call<T>('archive_count');
export const archive_restore = <T = unknown>(id: number): Promise<T> => call<T>('archive_restore', { id });
export const archive_delete = <T = unknown>(id: number): Promise<T> => call<T>('archive_delete', { id });
export const archive_delete_all = <T = unknown>(): Promise<T> => call<T>('archive_delete_all');
export const archive_empty_preflight = <T = unknown>(): Promise<T> => call<T>('archive_empty_preflight');
export const merge_sweep_analyze = <T = unknown>(): Promise<T> => call<T>('merge_sweep_analyze');
export const merge_sweep_start = <T = unknown>(): Promise<T> => call<T>('merge_sweep_start');
export const dup_plan_status = <T = unknown>(): Promise<T> => call<T>('dup_plan_status');
export const dup_plan_run_phase = <T = unknown>(phase: number, minLikeness: number | null = null): Promise<T> => call<T>('dup_plan_run_phase', { phase, minLikeness });
export const dup_plan_review = <T = unknown>(): Promise<T> => call<T>('dup_plan_review');
export const dup_plan_choose_lookalikes = <T = unknown>(rowIds: number[], chosen: boolean): Promise<T> =>
  call<T>('dup_plan_choose_lookalikes', { rowIds, chosen });
export const apply_keep_review_start = <T = unknown>(rule: string): Promise<T> => call<T>('apply_keep_review_start', { rule });
export const duplicate_move_start = <T = unknown>(target: string | null = null, dest: string | null = null): Promise<T> => call<T>('duplicate_move_start', { target, dest });
export const original_meta_status = <T = unknown>(): Promise<T> => call<T>('original_meta_status');
export const original_meta_undo = <T = unknown>(runId: number): Promise<T> => call<T>('original_meta_undo', { runId });
export const sidecar_view_for_photo = <T = unknown>(photoId: number): Promise<T> => call<T>('sidecar_view_for_photo', { photoId });
export const sidecar_analyze = <T = unknown>(): Promise<T> => call<T>('sidecar_analyze');
export const sidecar_scan_start = <T = unknown>(): Promise<T> => call<T>('sidecar_scan_start');
export const sidecar_embed_start = <T = unknown>(): Promise<T> => call<T>('sidecar_embed_start');
export const sidecar_undo_last = <T = unknown>(): Promise<T> => call<T>('sidecar_undo_last');
export const sidecar_discard_backups = <T = unknown>(): Promise<T> => call<T>('sidecar_discard_backups');
export const categories_recycle_preflight = <T = unknown>(photoIds: number[]): Promise<T> => call<T>('categories_recycle_preflight', { photoIds });
export const category_store_view = <T = unknown>(): Promise<T> => call<T>('category_store_view');
export const category_store_online_state = <T = unknown>(): Promise<T> => call<T>('category_store_online_state');
export const category_store_suggest = <T = unknown>(name: string, why: string, exampleDescription: string | null = null): Promise<T> => call<T>('category_store_suggest', { name, why, exampleDescription });
export const category_store_suggestions = <T = unknown>(): Promise<T> => call<T>('category_store_suggestions');
export const category_registry_status = <T = unknown>(): Promise<T> => call<T>('category_registry_status');
export const category_registry_enrol = <T = unknown>(operatorToken: string): Promise<T> => call<T>('category_registry_enrol', { operatorToken });
export const category_registry_list = <T = unknown>(): Promise<T> => call<T>('category_registry_list');
export const category_registry_create = <T = unknown>(name: string, root: string): Promise<T> => call<T>('category_registry_create', { name, root });
export const categories_list = <T = unknown>(): Promise<T> => call<T>('categories_list');
export const category_set_disposition = <T = unknown>(code: string, disposition: string): Promise<T> => call<T>('category_set_disposition', { code, disposition });
export const category_set_enabled = <T = unknown>(code: string, enabled: boolean): Promise<T> => call<T>('category_set_enabled', { code, enabled });
export const category_set_folder = <T = unknown>(code: string, folder: string): Promise<T> => call<T>('category_set_folder', { code, folder });
export const scope_action_preflight = <T = unknown>(scope: unknown, action: unknown): Promise<T> => call<T>('scope_action_preflight', { scope, action });
export const memes_in_library = <T = unknown>(offset: number, limit: number): Promise<T> => call<T>('memes_in_library', { offset, limit });
export const meme_candidates_list = <T = unknown>(offset: number, limit: number): Promise<T> => call<T>('meme_candidates_list', { offset, limit });
export const meme_scan_start = <T = unknown>(path: string): Promise<T> => call<T>('meme_scan_start', { path });
export const meme_not_a_meme = <T = unknown>(photoId: number): Promise<T> => call<T>('meme_not_a_meme', { photoId });
export const meme_dismiss_candidate = <T = unknown>(id: number): Promise<T> => call<T>('meme_dismiss_candidate', { id });
export const recycle_memes = <T = unknown>(photoIds: number[]): Promise<T> => call<T>('recycle_memes', { photoIds });
export const recycle_meme_files = <T = unknown>(candidateIds: number[]): Promise<T> => call<T>('recycle_meme_files', { candidateIds });
export const meme_router_status = <T = unknown>(): Promise<T> => call<T>('meme_router_status');
export const memes_review_list = <T = unknown>(offset: number, limit: number, archived: boolean): Promise<T> => call<T>('memes_review_list', { offset, limit, archived });
export const memes_to_pictures = <T = unknown>(photoIds: number[]): Promise<T> => call<T>('memes_to_pictures', { photoIds });
export const memes_archive_selected = <T = unknown>(photoIds: number[]): Promise<T> => call<T>('memes_archive_selected', { photoIds });
export const memes_undo_move = <T = unknown>(batch: number | null = null): Promise<T> => call<T>('memes_undo_move', { batch });
export const meme_rescan_start = <T = unknown>(threshold: number | null = null): Promise<T> => call<T>('meme_rescan_start', { threshold });
export const sorting_status = <T = unknown>(): Promise<T> => call<T>('sorting_status');
export const sorting_queue = <T = unknown>(kind: string, offset: number, limit: number): Promise<T> => call<T>('sorting_queue', { kind, offset, limit });
export const sorting_decide = <T = unknown>(photoIds: number[], kind: string): Promise<T> => call<T>('sorting_decide', { photoIds, kind });
export const sorting_corrections = <T = unknown>(): Promise<T> => call<T>('sorting_corrections');
export const reclassify_targets = <T = unknown>(): Promise<T> => call<T>('reclassify_targets');
export const reclassify_photo = <T = unknown>(photoId: number, categoryCode: string): Promise<T> => call<T>('reclassify_photo', { photoId, categoryCode });
export const rapid_deck = <T = unknown>(scope: unknown, offset: number, limit: number): Promise<T> => call<T>('rapid_deck', { scope, offset, limit });
export const rapid_page_size = <T = unknown>(): Promise<T> => call<T>('rapid_page_size');
export const meme_autotrust_preflight = <T = unknown>(scope: unknown): Promise<T> => call<T>('meme_autotrust_preflight', { scope });
export const ocr_status = <T = unknown>(): Promise<T> => call<T>('ocr_status');
export const ocr_scan_start = <T = unknown>(): Promise<T> => call<T>('ocr_scan_start');
export const photo_text = <T = unknown>(photoId: number): Promise<T> => call<T>('photo_text', { photoId });
export const autotag_status = <T = unknown>(): Promise<T> => call<T>('autotag_status');
export const autotag_scan_start = <T = unknown>(): Promise<T> => call<T>('autotag_scan_start');
export const passes_status = <T = unknown>(): Promise<T> => call<T>('passes_status');
export const passes_queue = <T = unknown>(offset: number, limit: number): Promise<T> => call<T>('passes_queue', { offset, limit });
export const passes_decide = <T = unknown>(photoIds: number[], kind: string): Promise<T> => call<T>('passes_decide', { photoIds, kind });
export const passes_file_confirmed = <T = unknown>(code: string): Promise<T> => call<T>('passes_file_confirmed', { code });
export const passes_scan_start = <T = unknown>(): Promise<T> => call<T>('passes_scan_start');
export const passes_forget_learning = <T = unknown>(): Promise<T> => call<T>('passes_forget_learning');
export const passes_reopen = <T = unknown>(photoId: number): Promise<T> => call<T>('passes_reopen', { photoId });
export const category_keys_get = <T = unknown>(): Promise<T> => call<T>('category_keys_get');
export const trainer_deck = <T = unknown>(order: string, exclude: number[], limit: number): Promise<T> => call<T>('trainer_deck', { order, exclude, limit });
export const trainer_page_size = <T = unknown>(): Promise<T> => call<T>('trainer_page_size');
export const trainer_file = <T = unknown>(photoId: number, categoryCode: string): Promise<T> => call<T>('trainer_file', { photoId, categoryCode });
export const training_consent_disclosure = <T = unknown>(): Promise<T> => call<T>('training_consent_disclosure');
export const training_photos_set = <T = unknown>(on: boolean, confirm: unknown): Promise<T> => call<T>('training_photos_set', { on, confirm });
export const learning_status = <T = unknown>(): Promise<T> => call<T>('learning_status');
export const learning_set_enabled = <T = unknown>(enabled: boolean): Promise<T> => call<T>('learning_set_enabled', { enabled });
export const learning_reset = <T = unknown>(): Promise<T> => call<T>('learning_reset');
export const steward_model_status = <T = unknown>(): Promise<T> => call<T>('steward_model_status');
export const steward_model_check = <T = unknown>(): Promise<T> => call<T>('steward_model_check');
export const steward_model_rollback = <T = unknown>(): Promise<T> => call<T>('steward_model_rollback');
export const steward_model_installed = <T = unknown>(): Promise<T> => call<T>('steward_model_installed');
export const steward_model_check_now = <T = unknown>(): Promise<T> => call<T>('steward_model_check_now');
export const steward_model_install = <T = unknown>(listing: unknown): Promise<T> => call<T>('steward_model_install', { listing });
export const steward_model_go_back = <T = unknown>(): Promise<T> => call<T>('steward_model_go_back');
export const steward_marks_list = <T = unknown>(): Promise<T> => call<T>('steward_marks_list');
export const steward_mark = <T = unknown>(photoId: number, surface: string): Promise<T> => call<T>('steward_mark', { photoId, surface });
export const steward_unmark = <T = unknown>(photoId: number): Promise<T> => call<T>('steward_unmark', { photoId });
export const steward_marks_count = <T = unknown>(): Promise<T> => call<T>('steward_marks_count');
export const steward_marks_recycle_start = <T = unknown>(): Promise<T> => call<T>('steward_marks_recycle_start');
export const steward_marks_settle = <T = unknown>(): Promise<T> => call<T>('steward_marks_settle');
export const steward_back_push = <T = unknown>(entry: unknown): Promise<T> => call<T>('steward_back_push', { entry });
export const steward_back_pop = <T = unknown>(): Promise<T> => call<T>('steward_back_pop');
export const steward_back_peek = <T = unknown>(): Promise<T> => call<T>('steward_back_peek');
export const steward_photograph_guesses = <T = unknown>(): Promise<T> => call<T>('steward_photograph_guesses');
export const steward_unstamp = <T = unknown>(stackId: number): Promise<T> => call<T>('steward_unstamp', { stackId });
export const steward_review_deck = <T = unknown>(category: string, offset: number, limit: number): Promise<T> => call<T>('steward_review_deck', { category, offset, limit });
export const steward_review_file = <T = unknown>(photoId: number, categoryCode: string, surface: string): Promise<T> => call<T>('steward_review_file', { photoId, categoryCode, surface });
export const steward_local_stats = <T = unknown>(): Promise<T> => call<T>('steward_local_stats');
export const steward_stamps_repair = <T = unknown>(): Promise<T> => call<T>('steward_stamps_repair');
export const steward_stats = <T = unknown>(): Promise<T> => call<T>('steward_stats');
export const steward_profile_export = <T = unknown>(path: string, replace: boolean | null = null): Promise<T> => call<T>('steward_profile_export', { path, replace });
export const steward_profile_import = <T = unknown>(path: string): Promise<T> => call<T>('steward_profile_import', { path });
export const steward_share_status = <T = unknown>(): Promise<T> => call<T>('steward_share_status');
export const steward_share_disclosure = <T = unknown>(): Promise<T> => call<T>('steward_share_disclosure');
export const steward_share_start = <T = unknown>(): Promise<T> => call<T>('steward_share_start');
export const photo_channel_status = <T = unknown>(): Promise<T> => call<T>('photo_channel_status');
export const steward_parcel_preview = <T = unknown>(): Promise<T> => call<T>('steward_parcel_preview');
export const ai_status = <T = unknown>(): Promise<T> => call<T>('ai_status');
export const ai_recheck = <T = unknown>(): Promise<T> => call<T>('ai_recheck');
export const ai_model_install_from_file = <T = unknown>(id: string, path: string): Promise<T> => call<T>('ai_model_install_from_file', { id, path });
export const ai_model_remove = <T = unknown>(id: string): Promise<T> => call<T>('ai_model_remove', { id });
export const ai_setup = <T = unknown>(): Promise<T> => call<T>('ai_setup');
export const ai_install_start = <T = unknown>(id: string): Promise<T> => call<T>('ai_install_start', { id });
export const ai_install_progress = <T = unknown>(): Promise<T> => call<T>('ai_install_progress');
export const ai_install_pause = <T = unknown>(): Promise<T> => call<T>('ai_install_pause');
export const ai_install_cancel = <T = unknown>(): Promise<T> => call<T>('ai_install_cancel');
export const ai_model_delete = <T = unknown>(id: string): Promise<T> => call<T>('ai_model_delete', { id });
export const ai_models_delete_all = <T = unknown>(): Promise<T> => call<T>('ai_models_delete_all');
export const ai_model_choose = <T = unknown>(id: string): Promise<T> => call<T>('ai_model_choose', { id });
export const semantic_status = <T = unknown>(): Promise<T> => call<T>('semantic_status');
export const semantic_search_photos = <T = unknown>(query: string, limit: number): Promise<T> => call<T>('semantic_search_photos', { query, limit });
export const semantic_index_start = <T = unknown>(): Promise<T> => call<T>('semantic_index_start');
export const similar_photos = <T = unknown>(photoId: number, limit: number | null = null): Promise<T> => call<T>('similar_photos', { photoId, limit });
export const enhance_status = <T = unknown>(): Promise<T> => call<T>('enhance_status');
export const enhance_start = <T = unknown>(photoIds: number[]): Promise<T> => call<T>('enhance_start', { photoIds });
export const enhance_get = <T = unknown>(photoId: number): Promise<T> => call<T>('enhance_get', { photoId });
export const enhance_remove = <T = unknown>(photoId: number): Promise<T> => call<T>('enhance_remove', { photoId });
export const raw_return_analyze = <T = unknown>(): Promise<T> => call<T>('raw_return_analyze');
export const raw_return_start = <T = unknown>(): Promise<T> => call<T>('raw_return_start');
export const raw_return_finish = <T = unknown>(): Promise<T> => call<T>('raw_return_finish');
export const video_folder_analyze = <T = unknown>(): Promise<T> => call<T>('video_folder_analyze');
export const video_folder_move_start = <T = unknown>(): Promise<T> => call<T>('video_folder_move_start');
export const pairs_analyze = <T = unknown>(): Promise<T> => call<T>('pairs_analyze');
export const pairs_resolve_start = <T = unknown>(): Promise<T> => call<T>('pairs_resolve_start');
export const video_stats = <T = unknown>(): Promise<T> => call<T>('video_stats');
export const video_moveout_analyze = <T = unknown>(destination: string): Promise<T> => call<T>('video_moveout_analyze', { destination });
export const video_moveout_start = <T = unknown>(destination: string): Promise<T> => call<T>('video_moveout_start', { destination });
export const source_move_offers = <T = unknown>(): Promise<T> => call<T>('source_move_offers');
export const source_move_dismiss = <T = unknown>(batchId: number): Promise<T> => call<T>('source_move_dismiss', { batchId });
export const source_move_analyze = <T = unknown>(batchId: number, destination: string): Promise<T> => call<T>('source_move_analyze', { batchId, destination });
export const source_move_start = <T = unknown>(batchId: number, destination: string): Promise<T> => call<T>('source_move_start', { batchId, destination });
export const source_move_undo_start = <T = unknown>(runId: number): Promise<T> => call<T>('source_move_undo_start', { runId });
export const source_move_runs = <T = unknown>(batchId: number): Promise<T> => call<T>('source_move_runs', { batchId });
export const source_move_origin = <T = unknown>(photoId: number): Promise<T> => call<T>('source_move_origin', { photoId });
export const lrc_notices = <T = unknown>(): Promise<T> => call<T>('lrc_notices');
export const lrc_set_bring_all = <T = unknown>(kind: string, id: number, bringAll: boolean): Promise<T> => call<T>('lrc_set_bring_all', { kind, id, bringAll });
export const lightroom_harvest_summary = <T = unknown>(planId: number): Promise<T> => call<T>('lightroom_harvest_summary', { planId });
export const straighten_preflight = <T = unknown>(root: string): Promise<T> => call<T>('straighten_preflight', { root });
export const straighten_plan_start = <T = unknown>(root: string, depth: string | null): Promise<T> => call<T>('straighten_plan_start', { root, depth });
export const straighten_run_start = <T = unknown>(planId: number, confirm: unknown): Promise<T> => call<T>('straighten_run_start', { planId, confirm });
export const library_layout_status = <T = unknown>(): Promise<T> => call<T>('library_layout_status');
export const library_restructure_analyze = <T = unknown>(target: string): Promise<T> => call<T>('library_restructure_analyze', { target });
export const library_restructure_start = <T = unknown>(target: string): Promise<T> => call<T>('library_restructure_start', { target });
export const library_conform_analyze = <T = unknown>(): Promise<T> => call<T>('library_conform_analyze');
export const library_conform_start = <T = unknown>(confirm: unknown): Promise<T> => call<T>('library_conform_start', { confirm });
export const restructure_mark = <T = unknown>(target: string): Promise<T> => call<T>('restructure_mark', { target });
export const restructure_stage = <T = unknown>(runId: number): Promise<T> => call<T>('restructure_stage', { runId });
export const restructure_undo = <T = unknown>(runId: number): Promise<T> => call<T>('restructure_undo', { runId });
export const restructure_apply = <T = unknown>(runId: number, typed: string): Promise<T> => call<T>('restructure_apply', { runId, typed });
export const restructure_undo_estimate = <T = unknown>(runId: number): Promise<T> => call<T>('restructure_undo_estimate', { runId });
export const restructure_status = <T = unknown>(): Promise<T> => call<T>('restructure_status');
export const tiff_convert_status = <T = unknown>(): Promise<T> => call<T>('tiff_convert_status');
export const tiff_convert_recycle_original = <T = unknown>(path: string, confirm: unknown): Promise<T> => call<T>('tiff_convert_recycle_original', { path, confirm });
export const export_preflight = <T = unknown>(filter: unknown, dest: string): Promise<T> => call<T>('export_preflight', { filter, dest });
export const export_start = <T = unknown>(filter: unknown, dest: string, structure: string): Promise<T> => call<T>('export_start', { filter, dest, structure });
export const export_format_preflight = <T = unknown>(filter: unknown, dest: string): Promise<T> => call<T>('export_format_preflight', { filter, dest });
export const export_format_start = <T = unknown>(filter: unknown, dest: string, format: unknown, structure: string): Promise<T> => call<T>('export_format_start', { filter, dest, format, structure });
export const undng_analyze = <T = unknown>(destination: string): Promise<T> => call<T>('undng_analyze', { destination });
export const undng_files = <T = unknown>(tab: string, offset: number, limit: number): Promise<T> => call<T>('undng_files', { tab, offset, limit });
export const undng_scan_start = <T = unknown>(roots: string[], destination: string): Promise<T> => call<T>('undng_scan_start', { roots, destination });
export const undng_undo_last = <T = unknown>(): Promise<T> => call<T>('undng_undo_last');
export const undng_ticked_ready = <T = unknown>(paths: string[]): Promise<T> => call<T>('undng_ticked_ready', { paths });
export const redact_photo_info = <T = unknown>(photoId: number): Promise<T> => call<T>('redact_photo_info', { photoId });
export const redact_cut = <T = unknown>(photoId: number, quad: unknown): Promise<T> => call<T>('redact_cut', { photoId, quad });
export const redact_blacken = <T = unknown>(opId: number): Promise<T> => call<T>('redact_blacken', { opId });
export const redact_undo_last = <T = unknown>(opId: number): Promise<T> => call<T>('redact_undo_last', { opId });
export const connected_library_status = <T = unknown>(): Promise<T> => call<T>('connected_library_status');
export const connected_library_test = <T = unknown>(address: string, key: string, plainHttpOk: boolean): Promise<T> => call<T>('connected_library_test', { address, key, plainHttpOk });
export const connected_library_forget = <T = unknown>(): Promise<T> => call<T>('connected_library_forget');
export const connected_library_compare_start = <T = unknown>(): Promise<T> => call<T>('connected_library_compare_start');
export const summit_check = <T = unknown>(): Promise<T> => call<T>('summit_check');
export const summit_install = <T = unknown>(): Promise<T> => call<T>('summit_install');
export const bug_reports_list = <T = unknown>(): Promise<T> => call<T>('bug_reports_list');
export const update_stage = <T = unknown>(offer: unknown): Promise<T> => call<T>('update_stage', { offer });
export const update_pending = <T = unknown>(): Promise<T> => call<T>('update_pending');
export const update_apply = <T = unknown>(): Promise<T> => call<T>('update_apply');
export const update_discard = <T = unknown>(): Promise<T> => call<T>('update_discard');
export const update_disclosure = <T = unknown>(): Promise<T> => call<T>('update_disclosure');
export const edition_status = <T = unknown>(): Promise<T> => call<T>('edition_status');
export const outbox_queued = <T = unknown>(): Promise<T> => call<T>('outbox_queued');
export const outbox_clear_queue = <T = unknown>(kind: string): Promise<T> => call<T>('outbox_clear_queue', { kind });

// Wrappers that do more than forward.

export const get_settings = (): Promise<Settings> => call<Settings>('get_settings');
/** `libraryChosen`: the user has just chosen the library folder, even the one in force (chosen again after it went missing). */
export const set_settings = (newSettings: Settings, libraryChosen = false): Promise<Settings> =>
  call<Settings>('set_settings', libraryChosen ? { newSettings, libraryChosen } : { newSettings });
export const gate_status = (): Promise<GateStatus> => call<GateStatus>('gate_status');

export interface LifetimeCounters {
  photos_ever_added: number;
  duplicates_ever_removed: number;
  bytes_ever_reclaimed: number;
  files_ever_recycled: number;
  imports_ever_run: number;
  undos_ever_run: number;
}

const counterNames: Array<keyof LifetimeCounters> = [
  'photos_ever_added',
  'duplicates_ever_removed',
  'bytes_ever_reclaimed',
  'files_ever_recycled',
  'imports_ever_run',
  'undos_ever_run',
];

/** The counters as an object; a counter the back end did not list is 0. */
export async function lifetime_counters(): Promise<LifetimeCounters> {
  // The back end answers [key, value] pairs; a { name, value } object is read the same way.
  const pairs = await call<Array<[string, number] | { name: string; value: number }>>('lifetime_counters');
  const counters = Object.fromEntries(counterNames.map((n) => [n, 0])) as unknown as LifetimeCounters;
  for (const pair of pairs ?? []) {
    const [name, value] = Array.isArray(pair) ? pair : [pair?.name, pair?.value];
    if ((counterNames as string[]).includes(name as string) && typeof value === 'number') {
      counters[name as keyof LifetimeCounters] = value;
    }
  }
  return counters;
}

/** The photo's details, or null when they cannot be read. */
export async function photo_meta<T = unknown>(photoId: number): Promise<T | null> {
  try {
    return await call<T>('photo_meta', { photoId });
  } catch {
    return null;
  }
}

/** Everything known about a photo's metadata; an empty report when it cannot be read. */
export async function photo_all_metadata<T = unknown>(
  photoId: number | null = null,
  duplicateId: number | null = null,
  path: string | null = null,
): Promise<T> {
  try {
    return await call<T>('photo_all_metadata', { photoId, duplicateId, path });
  } catch {
    return {
      source: 'none',
      path,
      groups: [],
      total: 0,
      empty_reason: "This photo's metadata could not be read.",
      limits: [
        "MakerNote is each camera maker's own private format. Its size is shown; its contents are not decoded by anything here.",
        "An .xmp sidecar beside any photo is read; without one, the XMP written inside the image file (JPEG, PNG, TIFF, WebP, HEIC and others). A caption the sidecar lacks comes from the XMP inside the file, else from EXIF ImageDescription.",
        'IPTC captions and bylines written by older editing software are not read.',
      ],
    } as T;
  }
}

/** How many photos had their details read again; 0 when that failed. */
export async function metadata_recollect(photoIds: number[]): Promise<number> {
  try {
    return await call<number>('metadata_recollect', { photoIds });
  } catch {
    return 0;
  }
}

/** Fire and forget: nobody waits for it, and nothing is sent in the preview. */
export function analytics_note_feature_used(feature: string): void {
  void (async () => {
    try {
      await call('analytics_note_feature_used', { feature });
    } catch {
      // Counting a feature must never disturb the page.
    }
  })();
}

async function quietly(name: string, args?: Record<string, unknown>): Promise<void> {
  if (!(await decideShell())) return;
  await call(name, args);
}

export const straighten_abandon = (planId: number): Promise<void> => quietly('straighten_abandon', { planId });
export const job_pause = (): Promise<void> => quietly('job_pause');
export const job_cancel = (): Promise<void> => quietly('job_cancel');

function requireTyped(typed: unknown, word: 'MOVE' | 'DELETE'): void {
  if (String(typed ?? '').trim().toUpperCase() !== word) {
    throw new Error(`Type ${word} to confirm. Nothing has been touched.`);
  }
}

interface Scope {
  kind: string;
  [key: string]: unknown;
}

export async function meme_autotrust_start<T = unknown>(scope: Scope, confirm: string | null): Promise<T> {
  if (scope.kind === 'library') requireTyped(confirm, 'MOVE');
  // The word is a text for every scope; only the library's is compared.
  return call<T>('meme_autotrust_start', { scope, confirm: confirm ?? '' });
}

export async function scope_action_start<T = unknown>(
  scope: Scope,
  action: { action: string; [key: string]: unknown },
  confirm: string | null,
): Promise<T> {
  if (scope.kind === 'library') requireTyped(confirm, action.action === 'recycle' ? 'DELETE' : 'MOVE');
  return call<T>('scope_action_start', { scope, action, confirm: confirm ?? '' });
}

export const apply_keep = <T = unknown>(rule: string, confirm: unknown): Promise<T> =>
  call<T>('apply_keep', { rule, groupIds: null, confirm });
export const keep_only_best = <T = unknown>(rule: string, confirm: unknown): Promise<T> =>
  call<T>('keep_only_best', { rule, groupIds: null, confirm });
export const vault_move_start = <T = unknown>(path: string, confirm: string, drive: string | null = null): Promise<T> =>
  call<T>('vault_move_start', { path, confirm, drive });
export const straighten_plan = <T = unknown>(): Promise<T> => call<T>('straighten_plan', { planId: null });
export const original_meta_apply = <T = unknown>(): Promise<T> => call<T>('original_meta_apply', { limit: null });
export const tiff_convert_run = <T = unknown>(): Promise<T> => call<T>('tiff_convert_run', { limit: null });
export const bug_report_submit = <T = unknown>(whatHappened: string, whatExpected: string, includeLogs: boolean): Promise<T> =>
  call<T>('bug_report_submit', { whatHappened, whatExpected: whatExpected === '' ? null : whatExpected, includeLogs, rawLog: null });
export const open_defender_exclusions = <T = unknown>(): Promise<T> => call<T>('open_defender_exclusions', {});
export const defender_exclusion_paths = <T = unknown>(): Promise<T> => call<T>('defender_exclusion_paths', {});
export const originals_default_choice = <T = unknown>(vaultDrive: string | null, vaultName: string): Promise<T> =>
  call<T>('originals_default_choice', { vaultDrive: vaultDrive === '' ? null : vaultDrive, vaultName });
export const conflicts_list = <T = unknown>(
  show: string,
  sort: string,
  rule: string,
  imports: number[] | undefined,
  heldOffset: number,
  groupOffset: number,
  limit: number,
): Promise<T> => call<T>('conflicts_list', { show, sort, rule, imports: imports ?? [], heldOffset, groupOffset, limit });
export const update_check = <T = unknown>(force = true): Promise<T> => call<T>('update_check', { force });
/** Recovers every file that is ready. */
export const undng_recover_start = <T = unknown>(confirm: unknown): Promise<T> => call<T>('undng_recover_start', { confirm });
/** Recovers the ticked files only. */
export const undng_recover_ticked_start = <T = unknown>(confirm: unknown, paths: string[]): Promise<T> =>
  call<T>('undng_recover_start', { confirm, paths });
export const catalog_export = <T = unknown>(dest: string, format: string): Promise<T> => call<T>('catalog_export', { dest, format });

/** True when the page runs inside Orrerium (not the browser preview). */
export const runningInShell = (): boolean => shellNow;

/** The argument keys of every command this front end calls, in the order the back end lists them. */
export const commandKeys: Record<string, readonly string[]> = {"backup_catalog": [], "category_set_auto_recycle": ["code", "on"], "clean_staging": [], "connected_library_check_address": ["address"], "queue_list": [], "refresh_library_stats": [], "steward_accept_photograph_guesses": ["photoIds", "surface"], "vault_delete_request": ["path"], "vault_rename_aside": ["path", "confirm"], "reveal_path": ["path"], "library_advice": [], "list_batches": [], "list_folders": [], "remove_all_data": ["includeLibraryCopies"], "conflicts_summary": [], "photo_description": ["photoId"], "datahome_migration_errors": [], "catalog_cleanup_preview": [], "catalog_cleanup_run": [], "get_settings": [], "set_settings": ["newSettings", "libraryChosen"], "open_defender_exclusions": [], "defender_exclusion_paths": [], "hardware_report": [], "power_status": [], "set_full_power": ["on"], "live_probe": [], "photo_history": ["photoId"], "activity_feed": ["filter", "beforeId", "limit"], "jobs_recent": ["limit"], "job_pause": [], "job_cancel": [], "job_resume": ["id"], "interrupted_work": [], "gate_status": [], "rescan_start": ["threshold"], "backfill_start": [], "vault_list": [], "vault_advice": [], "vault_suggested_name": [], "drive_facts": ["path"], "vault_drive_options": [], "vault_create": ["name", "drive"], "vault_open": ["path"], "vault_archive": ["path"], "vault_unarchive": ["path"], "vault_rename": ["path", "name"], "vault_forget": ["path"], "vault_delete_preview": ["path"], "vault_move_preview": ["path"], "vault_move_start": ["path", "confirm", "drive"], "vault_move_status": [], "vault_move_pause": [], "vault_move_stop": [], "vault_root_status": [], "vault_status": [], "originals_analyze": [], "vault_relocate_start": ["speedLimitMbps"], "originals_default_choice": ["vaultDrive", "vaultName"], "originals_folder_check": ["path", "libraryDir"], "vault_repoint_drive": ["from", "to"], "ensure_screen": ["photoId"], "screen_cache_status": [], "screen_cache_clear": [], "thumb_regen_status": [], "thumb_regen_start": ["onlyGhosts", "onlyMissing"], "thumb_gap_reason": ["photoId"], "rotate_photo": ["photoId", "turn"], "rotate_photos": ["photoIds", "turn"], "rotation_undo": ["photoId"], "rotation_confirm": ["photoId"], "rotation_state": ["photoId"], "rotation_survey": [], "correct_rotation_start": [], "rotation_undo_run": [], "rotation_unconfirmed_photos": [], "rotation_import_tally": ["importPlanId"], "quality_tier_backfill_start": [], "quality_photo_tiers": ["photoId"], "quality_set_user_tier": ["photoId", "tier"], "import_preflight": ["path"], "queue_add": ["path"], "queue_delete": ["id"], "archive_queue_add": ["path"], "archive_queue_list": [], "archive_preflight": ["id"], "archive_queue_delete": ["id"], "scan_all_start": [], "lrc_choose": ["kind", "id", "choice", "bringAll"], "review_keep": ["id"], "review_refuse": ["id"], "import_choices": [], "conflicts_list": ["show", "sort", "rule", "imports", "heldOffset", "groupOffset", "limit"], "watched_folders_list": [], "watched_folder_add": ["path"], "watched_folder_remove": ["path"], "watched_folder_set_enabled": ["path", "enabled"], "import_declined_list": ["runId", "page"], "import_declined_override": ["runId", "ids"], "import_declined_recycle_rest": ["runId", "ids", "keepIds"], "import_plan_open": ["entryId", "entryKind"], "import_plan_scan": ["entryId", "entryKind"], "import_plan_go": ["planId", "transferMode"], "import_plan_retry_failed": ["planId"], "import_plan_failed_rows": ["planId", "offset", "limit", "reason"], "import_plan_status": ["planId"], "postprocess_open": ["planId"], "postprocess_run": ["planId", "options"], "postprocess_status": ["planId"], "full_copy_status": [], "get_stats": [], "gallery_count": [], "gallery_page": ["offset", "limit"], "photo_meta": ["photoId"], "gallery_months": [], "raw_extensions": [], "album_photos_count": ["albumId"], "album_photos_page": ["albumId", "offset", "limit"], "album_create": ["name"], "album_rename": ["id", "name"], "album_delete": ["id"], "album_list": [], "album_add": ["albumId", "photoIds"], "album_remove": ["albumId", "photoIds"], "albums_for_photo": ["photoId"], "count_matching": ["filter"], "page_matching": ["filter", "offset", "limit"], "months_matching": ["filter"], "distinct_cameras": [], "distinct_lenses": [], "lifetime_counters": [], "home_stats": [], "undo_status": [], "undo_last_action_start": [], "vault_delete_plan": ["path"], "vault_delete_guarded": ["path", "confirm"], "delete_photo": ["photoId", "expectedHash"], "delete_folder": ["folderId"], "delete_import": ["batchId"], "archive_batch": ["id", "archived"], "delete_batch_row": ["id"], "storage_report": [], "storage_locations": [], "verify_library": [], "recycle_orphans": [], "apply_keep": ["rule", "groupIds", "confirm"], "keep_only_best": ["rule", "groupIds", "confirm"], "keep_only_best_preflight": [], "lookalike_summary": [], "sweep_duplicates_preflight": [], "sweep_duplicates": ["rule", "confirm", "permanent", "sliceIndex"], "resolve_group": ["groupId", "keptMemberIds", "recycleMemberIds"], "triage_scan_start": [], "triage_patterns": [], "triage_samples": ["patternKey", "limit"], "triage_status": [], "triage_apply_start": ["patternKey"], "burst_stacks_list": [], "archive_list": ["offset", "limit"], "archive_count": [], "archive_restore": ["id"], "archive_delete": ["id"], "archive_delete_all": [], "archive_empty_preflight": [], "merge_sweep_analyze": [], "merge_sweep_start": [], "dup_plan_status": [], "dup_plan_run_phase": ["phase", "minLikeness"], "dup_plan_review": [], "dup_plan_choose_lookalikes": ["rowIds", "chosen"], "apply_keep_review_start": ["rule"], "duplicate_move_start": ["target", "dest"], "photo_all_metadata": ["photoId", "duplicateId", "path"], "metadata_recollect": ["photoIds"], "original_meta_status": [], "original_meta_apply": ["limit"], "original_meta_undo": ["runId"], "sidecar_view_for_photo": ["photoId"], "sidecar_analyze": [], "sidecar_scan_start": [], "sidecar_embed_start": [], "sidecar_undo_last": [], "sidecar_discard_backups": [], "categories_recycle_preflight": ["photoIds"], "category_store_view": [], "category_store_online_state": [], "category_store_suggest": ["name", "why", "exampleDescription"], "category_store_suggestions": [], "category_registry_status": [], "category_registry_enrol": ["operatorToken"], "category_registry_list": [], "category_registry_create": ["name", "root"], "categories_list": [], "category_set_disposition": ["code", "disposition"], "category_set_enabled": ["code", "enabled"], "category_set_folder": ["code", "folder"], "scope_action_preflight": ["scope", "action"], "scope_action_start": ["scope", "action", "confirm"], "memes_in_library": ["offset", "limit"], "meme_candidates_list": ["offset", "limit"], "meme_scan_start": ["path"], "meme_not_a_meme": ["photoId"], "meme_dismiss_candidate": ["id"], "recycle_memes": ["photoIds"], "recycle_meme_files": ["candidateIds"], "meme_router_status": [], "memes_review_list": ["offset", "limit", "archived"], "memes_to_pictures": ["photoIds"], "memes_archive_selected": ["photoIds"], "memes_undo_move": ["batch"], "meme_rescan_start": ["threshold"], "sorting_status": [], "sorting_queue": ["kind", "offset", "limit"], "sorting_decide": ["photoIds", "kind"], "sorting_corrections": [], "reclassify_targets": [], "reclassify_photo": ["photoId", "categoryCode"], "rapid_deck": ["scope", "offset", "limit"], "rapid_page_size": [], "meme_autotrust_preflight": ["scope"], "meme_autotrust_start": ["scope", "confirm"], "ocr_status": [], "ocr_scan_start": [], "photo_text": ["photoId"], "autotag_status": [], "autotag_scan_start": [], "passes_status": [], "passes_queue": ["offset", "limit"], "passes_decide": ["photoIds", "kind"], "passes_file_confirmed": ["code"], "passes_scan_start": [], "passes_forget_learning": [], "passes_reopen": ["photoId"], "category_keys_get": [], "trainer_deck": ["order", "exclude", "limit"], "trainer_page_size": [], "trainer_file": ["photoId", "categoryCode"], "training_consent_disclosure": [], "training_photos_set": ["on", "confirm"], "learning_status": [], "learning_set_enabled": ["enabled"], "learning_reset": [], "steward_model_status": [], "steward_model_check": [], "steward_model_rollback": [], "steward_model_installed": [], "steward_model_check_now": [], "steward_model_install": ["listing"], "steward_model_go_back": [], "steward_marks_list": [], "steward_mark": ["photoId", "surface"], "steward_unmark": ["photoId"], "steward_marks_count": [], "steward_marks_recycle_start": [], "steward_marks_settle": [], "steward_back_push": ["entry"], "steward_back_pop": [], "steward_back_peek": [], "steward_photograph_guesses": [], "steward_unstamp": ["stackId"], "steward_review_deck": ["category", "offset", "limit"], "steward_review_file": ["photoId", "categoryCode", "surface"], "steward_local_stats": [], "steward_stamps_repair": [], "steward_stats": [], "steward_profile_export": ["path", "replace"], "steward_profile_import": ["path"], "steward_share_status": [], "steward_share_disclosure": [], "steward_share_start": [], "photo_channel_status": [], "steward_parcel_preview": [], "ai_status": [], "ai_recheck": [], "ai_model_install_from_file": ["id", "path"], "ai_model_remove": ["id"], "ai_setup": [], "ai_install_start": ["id"], "ai_install_progress": [], "ai_install_pause": [], "ai_install_cancel": [], "ai_model_delete": ["id"], "ai_models_delete_all": [], "ai_model_choose": ["id"], "semantic_status": [], "semantic_search_photos": ["query", "limit"], "semantic_index_start": [], "similar_photos": ["photoId", "limit"], "enhance_status": [], "enhance_start": ["photoIds"], "enhance_get": ["photoId"], "enhance_remove": ["photoId"], "raw_return_analyze": [], "raw_return_start": [], "raw_return_finish": [], "video_folder_analyze": [], "video_folder_move_start": [], "pairs_analyze": [], "pairs_resolve_start": [], "video_stats": [], "video_moveout_analyze": ["destination"], "video_moveout_start": ["destination"], "source_move_offers": [], "source_move_dismiss": ["batchId"], "source_move_analyze": ["batchId", "destination"], "source_move_start": ["batchId", "destination"], "source_move_undo_start": ["runId"], "source_move_runs": ["batchId"], "source_move_origin": ["photoId"], "lrc_notices": [], "lrc_set_bring_all": ["kind", "id", "bringAll"], "lightroom_harvest_summary": ["planId"], "straighten_preflight": ["root"], "straighten_plan_start": ["root", "depth"], "straighten_plan": ["planId"], "straighten_run_start": ["planId", "confirm"], "straighten_abandon": ["planId"], "library_layout_status": [], "library_restructure_analyze": ["target"], "library_restructure_start": ["target"], "library_conform_analyze": [], "library_conform_start": ["confirm"], "restructure_mark": ["target"], "restructure_stage": ["runId"], "restructure_undo": ["runId"], "restructure_apply": ["runId", "typed"], "restructure_undo_estimate": ["runId"], "restructure_status": [], "tiff_convert_status": [], "tiff_convert_run": ["limit", "destDir"], "tiff_convert_recycle_original": ["path", "confirm"], "catalog_export": ["dest", "format", "redact"], "export_preflight": ["filter", "dest"], "export_start": ["filter", "dest", "structure"], "export_format_preflight": ["filter", "dest"], "export_format_start": ["filter", "dest", "format", "structure"], "undng_analyze": ["destination"], "undng_files": ["tab", "offset", "limit"], "undng_scan_start": ["roots", "destination"], "undng_recover_start": ["confirm", "paths"], "undng_undo_last": [], "undng_ticked_ready": ["paths"], "redact_photo_info": ["photoId"], "redact_cut": ["photoId", "quad"], "redact_blacken": ["opId"], "redact_undo_last": ["opId"], "connected_library_status": [], "connected_library_test": ["address", "key", "plainHttpOk"], "connected_library_forget": [], "connected_library_compare_start": [], "summit_check": [], "summit_install": [], "bug_report_submit": ["whatHappened", "whatExpected", "includeLogs", "rawLog"], "bug_reports_list": [], "analytics_note_feature_used": ["feature"], "update_check": ["force"], "update_stage": ["offer"], "update_pending": [], "update_apply": [], "update_discard": [], "update_disclosure": [], "edition_status": [], "outbox_queued": [], "outbox_clear_queue": ["kind"]};
