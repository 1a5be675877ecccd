// The browser preview's answers for the protected copy, on the made-up library: its status,
// what a run would copy, a made-up run that reports a few files as it goes, and the folder
// check and suggestion of the New vault wizard. Nothing is copied; the counts live in the page.

import { registerPreviewAnswers } from '../../lib/preview/answers';
import { deliverJobBeat, nextJobId, previewJobBeats, repeatEvery } from '../../lib/preview/jobs';
import { previewState } from '../../lib/preview/state';
import type { DefaultChoice, FolderCheck } from '../vaults/wizard';
import type { CopyAnalysis, CopyStatus, RelocateReport } from './protectedCopy';

const PHOTOS = 48213;
const MISSING = ['2019/04 APR/IMG_2231.JPG', '2021/08 AUG/DSC_0912.JPG', '2023/12 DEC/PXL_20231224.jpg'];
const AVERAGE_BYTES = 3_340_000;
// About 96 MB/s of files of the average size.
const FILES_PER_SECOND = 30;
const GB = 1024 ** 3;
const TB = 1024 * GB;
const drive = { mount: '/media/you/Photos', display: 'Photos (/media/you/Photos)', free: 1.2 * TB, total: 2 * TB };

const copy: { held: number; job: number | null } = { held: 0, job: null };

function chosen(): string {
  return String(previewState.settings.originals_vault_dir ?? '').trim();
}

function rootOf(folder: string): string {
  return `${folder.replace(/\/+$/, '')}/orrerium/pictures/originals`;
}

function library(): string {
  return String(previewState.settings.library_root ?? '');
}

function status(): CopyStatus {
  const folder = chosen();
  if (!folder) {
    return { configured: false, vault_path: '', root_path: '', reachable: false, free_bytes: 0, photos_held: copy.held, bytes_held: copy.held * AVERAGE_BYTES, photos_total: PHOTOS };
  }
  return {
    configured: true,
    vault_path: rootOf(folder),
    root_path: folder,
    reachable: true,
    free_bytes: drive.free - copy.held * AVERAGE_BYTES,
    photos_held: copy.held,
    bytes_held: copy.held * AVERAGE_BYTES,
    photos_total: PHOTOS,
  };
}

function analysis(): CopyAnalysis {
  const s = status();
  const toCopy = s.configured ? PHOTOS - MISSING.length - copy.held : 0;
  const required = Math.floor(toCopy * AVERAGE_BYTES * 1.02);
  return {
    configured: s.configured,
    vault_path: s.vault_path,
    vault_reachable: s.reachable,
    library_path: s.configured ? library() : '',
    photos_scanned: s.configured ? PHOTOS : 0,
    already_held: copy.held,
    already_held_bytes: copy.held * AVERAGE_BYTES,
    to_copy: toCopy,
    to_copy_bytes: toCopy * AVERAGE_BYTES,
    cannot_copy: s.configured ? MISSING.length : 0,
    cannot: s.configured
      ? [
          {
            reason:
              'The file is not on disk at the location the catalog records, so there is nothing to protect a copy of. Orrerium will not guess where it went — Verify library reports these too, and nothing here touches them.',
            count: MISSING.length,
            samples: MISSING.map((m) => `${library()}/${m}`),
          },
        ]
      : [],
    bytes_required: required,
    destination_free_bytes: s.configured ? s.free_bytes : 0,
    fits: s.free_bytes >= required,
  };
}

// While another made-up job runs, the start is refused in the words of the back end's gate.
function gateRefusal(): string {
  if (copy.job !== null && previewJobBeats.running.has(copy.job))
    return 'Writing the protected copy is running — pause or finish it on the Protected copy page first.';
  return 'An import or background job is running — pause or finish it first.';
}

function start(args: Record<string, unknown>): number {
  if (!chosen()) throw new Error('Choose a drive for your protected copy first. You do that on the Protected copy page.');
  if (previewJobBeats.running.size > 0) throw new Error(gateRefusal());
  const a = analysis();
  const limit = typeof args.speedLimitMbps === 'number' && args.speedLimitMbps > 0 ? args.speedLimitMbps : null;
  const jobId = nextJobId();
  copy.job = jobId;
  const total = a.to_copy;
  const vaultPath = a.vault_path;
  const report = (over: Partial<RelocateReport>): Record<string, unknown> => ({
    phase: 'copying',
    vault_path: vaultPath,
    current: '',
    photos_total: total,
    photos_done: 0,
    copied: 0,
    already_held: a.already_held,
    skipped: 0,
    bytes_copied: 0,
    mb_per_sec: limit ?? 96.4,
    eta_secs: null,
    error_count: 0,
    errors: [],
    stopped_early: false,
    manifest_path: '',
    destination_lost: false,
    ...over,
  });
  previewJobBeats.running.add(jobId);
  const ticks = 10;
  let tick = 0;
  repeatEvery(() => {
    tick += 1;
    if (tick < ticks) {
      const done = Math.round((total * tick) / ticks);
      deliverJobBeat({
        job_id: jobId,
        kind: 'relocate',
        state: 'running',
        done,
        total,
        rate: FILES_PER_SECOND,
        eta_secs: (total - done) / FILES_PER_SECOND,
        detail: report({ current: `IMG_${String(4000 + tick * 37).padStart(4, '0')}.JPG`, photos_done: done, copied: done, bytes_copied: done * AVERAGE_BYTES }),
      });
      return true;
    }
    copy.held += total;
    const errors = MISSING.map((m) => `${m.slice(m.lastIndexOf('/') + 1)}: not on disk at ${library()}/${m} — nothing to protect`);
    deliverJobBeat({
      job_id: jobId,
      kind: 'relocate',
      state: 'done',
      done: 0,
      total: 0,
      detail: report({
        phase: 'done',
        photos_done: total + MISSING.length,
        copied: total,
        skipped: MISSING.length,
        bytes_copied: total * AVERAGE_BYTES,
        eta_secs: 0,
        error_count: errors.length,
        errors,
        manifest_path: `${chosen().replace(/\/+$/, '')}/orrerium/manifests/originals-${Math.floor(Date.now() / 1000)}.csv`,
      }),
    });
    return false;
  }, 400);
  return jobId;
}

// ---- the New vault wizard's protected-copy step

const systemFolders = ['/usr', '/etc', '/bin', '/sbin', '/lib', '/boot', '/var', '/opt', '/proc', '/sys', '/dev', '/run', '/srv'];

function within(inner: string, outer: string): boolean {
  return inner === outer || inner.startsWith(outer + '/');
}

function driveOf(path: string): { mount: string; filesystem: string; free: number; total: number } {
  if (within(path, drive.mount)) return { mount: drive.mount, filesystem: 'ext4', free: drive.free, total: drive.total };
  if (within(path, '/media/you/STICK')) return { mount: '/media/you/STICK', filesystem: 'vfat', free: 14 * GB, total: 29.8 * GB };
  return { mount: '/', filesystem: 'ext4', free: 200 * GB, total: 476.9 * GB };
}

function folderCheck(args: Record<string, unknown>): FolderCheck {
  const path = String(args.path ?? '').trim().replace(/\/+$/, '') || (String(args.path ?? '').trim() ? '/' : '');
  const libraryDir = String(args.libraryDir ?? '').trim().replace(/\/+$/, '');
  const answer: FolderCheck = {
    composed: '',
    problem: null,
    problem_detail: null,
    notes: [],
    drive: '',
    filesystem: '',
    free_bytes: null,
    total_bytes: null,
    floor_bytes: 0,
  };
  if (!path) return { ...answer, problem: 'blank' };
  answer.composed = rootOf(path);
  if (!path.startsWith('/')) return { ...answer, problem: 'not_full_path' };
  const d = driveOf(path);
  Object.assign(answer, { drive: d.mount, filesystem: d.filesystem, free_bytes: d.free, total_bytes: d.total, floor_bytes: Math.max(10 * GB, Math.floor(d.total / 100) * 5) });
  const system = systemFolders.find((f) => within(path, f));
  if (system) return { ...answer, problem: 'system_folder', problem_detail: `the system folder ${system}` };
  if (libraryDir && within(path, libraryDir)) return { ...answer, problem: 'inside_library' };
  if (libraryDir && within(libraryDir, answer.composed)) return { ...answer, problem: 'contains_library' };
  // The made-up registry's vault is the open library.
  const vault = library().replace(/\/+$/, '');
  if (vault && (within(path, vault) || within(answer.composed, vault) || within(vault, answer.composed)))
    return { ...answer, problem: 'inside_vault', problem_detail: vault.slice(vault.lastIndexOf('/') + 1) };
  if (libraryDir && driveOf(libraryDir).mount === d.mount) answer.notes.push('same_drive');
  if (d.filesystem === 'vfat') answer.notes.push('not_ntfs');
  return answer;
}

function defaultChoice(args: Record<string, unknown>): DefaultChoice {
  const vaultDrive = String(args.vaultDrive ?? '').trim();
  if (vaultDrive && within(vaultDrive, drive.mount)) {
    return { folder: '', drive: '', display: '', free_bytes: null, total_bytes: null, filesystem: '', reason: 'no_second_drive' };
  }
  const name = String(args.vaultName ?? '')
    .trim()
    .replace(/[\\/:*?"<>|]/g, '_')
    .replace(/\.+$/, '');
  return {
    folder: `${drive.mount}/Orrerium Originals${name ? `/${name}` : ''}`,
    drive: drive.mount,
    display: drive.display,
    free_bytes: drive.free,
    total_bytes: drive.total,
    filesystem: 'ext4',
    reason: null,
  };
}

registerPreviewAnswers({
  vault_status: () => status(),
  originals_analyze: () => analysis(),
  vault_relocate_start: start,
  originals_folder_check: folderCheck,
  originals_default_choice: defaultChoice,
});
