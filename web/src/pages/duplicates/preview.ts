// The browser preview's answers for the Duplicates page, on a made-up library: a few held
// files and duplicate sets, a pattern board, two burst stacks, an archive, and a paused
// sweep that can be continued. Decisions change the made-up lists; nothing is on disk.
// They are installed when the page opens (installDuplicatesPreview), after every module's
// own answers, so the jobs list and resuming can add to the frame's instead of replacing them.

import { registerPreviewAnswers, registeredAnswer } from '../../lib/preview/answers';
import { deliverJobBeat, finishJobSoon, nextJobId, repeatEvery } from '../../lib/preview/jobs';
import { previewThumb } from '../../lib/preview/state';
import type { ArchiveEntry, BurstStack, ConflictGroup, ConflictMember, PatternCard, TriageStatus } from './duplicates';
import type { PlanStatus, SweepPreflight } from './wizard';

const MB = 1024 * 1024;
const SAME = 'b'.repeat(64);

function member(id: number, name: string, patch: Partial<ConflictMember> = {}): ConflictMember {
  return {
    key: `m-${id}`,
    member_id: id,
    photo_id: id,
    duplicate_id: null,
    name,
    bytes: 4.2 * MB,
    width: 4032,
    height: 3024,
    format: name.split('.').pop()!.toLowerCase(),
    taken_at: '2024-07-14 18:22:05',
    source_path: `/media/you/CARD/DCIM/100CANON/${name}`,
    likeness: 100,
    is_raw_linked: false,
    is_library_photo: true,
    is_held: false,
    file_exists: true,
    crowned: false,
    thumb: previewThumb(id),
    hash: `${id}`.padStart(64, 'a'),
    copies: 1,
    ...patch,
  };
}

function seedEntries(): ConflictGroup[] {
  const group = (id: number, kind: string, members: ConflictMember[], patch: Partial<ConflictGroup> = {}): ConflictGroup => ({
    uid: `group-${id}`,
    kind,
    review_id: null,
    group_id: id,
    threshold: kind === 'exact' ? 0 : 98,
    wasted_bytes: members.slice(1).reduce((s, m) => s + m.bytes, 0),
    needs_backfill: false,
    unsupported_format: false,
    missing_codec: null,
    pair_note: '',
    quality_note: null,
    members,
    ...patch,
  });
  const held: ConflictGroup = {
    uid: 'review-31',
    kind: 'decide',
    review_id: 31,
    group_id: null,
    threshold: 97,
    wasted_bytes: 3.9 * MB,
    needs_backfill: false,
    unsupported_format: false,
    missing_codec: null,
    pair_note: '',
    quality_note: null,
    members: [
      member(9101, 'IMG_2210.JPG', { key: 'held', member_id: null, photo_id: null, is_held: true, is_library_photo: false, likeness: 97, crowned: true, bytes: 5.1 * MB }),
      member(9102, 'IMG_2210.JPG', { key: 'match', member_id: null, bytes: 3.9 * MB, width: 3024, height: 2268 }),
    ],
  };
  return [
    held,
    group(
      41,
      'exact',
      [
        member(411, 'DSC_0042.JPG', { crowned: true, copies: 3, hash: SAME }),
        member(412, 'DSC_0042 (1).JPG', { photo_id: null, duplicate_id: 77, is_library_photo: false, copies: 3, hash: SAME, source_path: '/media/you/Backup/2024/DSC_0042 (1).JPG' }),
        member(413, 'DSC_0042.JPG', { photo_id: null, duplicate_id: 78, is_library_photo: false, copies: 3, hash: SAME, source_path: '/home/you/Downloads/DSC_0042.JPG' }),
      ],
    ),
    group(
      42,
      'similar',
      [member(421, 'PXL_20240714.jpg', { crowned: true }), member(422, 'PXL_20240714-small.jpg', { width: 1600, height: 1200, bytes: 0.8 * MB, likeness: 98 })],
      { quality_note: null },
    ),
    group(44, 'similar', [member(441, 'IMG_9001.HEIC', { crowned: true, bytes: 2.9 * MB }), member(442, 'IMG_9001.jpg', { bytes: 1.7 * MB, likeness: 97 })], {
      threshold: 97,
    }),
    group(43, 'similar', [member(431, 'IMG_5520.CR3', { is_raw_linked: false, bytes: 28 * MB }), member(432, 'IMG_5520.JPG', { likeness: 100 })], {
      pair_note: 'edited_derivative',
      wasted_bytes: 0,
      threshold: 100,
    }),
  ];
}

const state = {
  entries: seedEntries(),
  archive: [] as ArchiveEntry[],
  triage: { state: 'never' } as { state: string },
  pausedSweep: 0,
  sweepPreflight: null as SweepPreflight | null,
};

function seedArchive(): ArchiveEntry[] {
  return [
    {
      id: 77,
      original_name: 'DSC_0042 (1).JPG',
      source_path: '/media/you/Backup/2024/DSC_0042 (1).JPG',
      archive_path: '/home/you/Pictures/Orrerium/Family/Duplicates Archive/DSC_0042 (1).JPG',
      size: 4.2 * MB,
      archived_at: '2026-08-02 10:14:00',
      thumb: previewThumb(411),
      matched_rel_path: '2024/07/DSC_0042.JPG',
      raw_linked: false,
    },
    {
      id: 79,
      original_name: 'IMG_0815.CR2',
      source_path: '/media/you/Raws/IMG_0815.CR2',
      archive_path: '',
      size: 24 * MB,
      archived_at: '2026-08-01 09:00:00',
      thumb: null,
      matched_rel_path: '2023/05/IMG_0815.CR2',
      raw_linked: true,
    },
  ];
}
state.archive = seedArchive();

const cards = (): PatternCard[] =>
  state.triage.state === 'complete'
    ? [
        {
          key: 'exact|same|same|same|same-second|cross-folder',
          kind: 'exact',
          headline: 'The same file, copied into two places',
          meaning:
            'Byte-for-byte identical files that arrived from different folders — a backup drive and a camera card holding the same picture, say. Nothing is lost by keeping one: the copies are the same file. This is normally the biggest and the safest group on the board.',
          group_count: 1,
          member_count: 3,
          reclaimable_bytes: 8.4 * MB,
          sample_group_ids: [41],
          scanned_at: '2026-08-08 09:00:00',
        },
        {
          key: 'similar|differ|same|10x+|same-second|same-folder',
          kind: 'similar',
          headline: 'A resized copy',
          meaning:
            'The same picture at two sizes in the same file type — an email or web copy made from the full-size one. The smaller file has less picture in it, and it cannot be made bigger again.',
          group_count: 1,
          member_count: 2,
          reclaimable_bytes: 0.8 * MB,
          sample_group_ids: [42],
          scanned_at: '2026-08-08 09:00:00',
        },
      ]
    : [];

function triageStatus(): TriageStatus {
  const done = state.triage.state === 'complete';
  const open = state.entries.filter((e) => e.group_id !== null).length;
  const list = cards();
  return {
    state: state.triage.state,
    groups_total: done ? open : 0,
    groups_scanned: done ? open : 0,
    skipped_pairs: 0,
    skipped_edited: done ? 1 : 0,
    skipped_incomplete: 0,
    patterns: list.length,
    reclaimable_bytes: list.reduce((s, c) => s + c.reclaimable_bytes, 0),
    started_at: done ? '2026-08-08 09:00:00' : '',
    finished_at: done ? '2026-08-08 09:00:02' : '',
    open_groups_now: open,
  };
}

const bursts: BurstStack[] = [
  {
    camera_make: 'Canon',
    camera_model: 'EOS R6',
    started_at: '2024-07-14 18:22:05',
    note: 'Your photos are never modified or deleted automatically. This is a display grouping only — use the ordinary photo delete or the Duplicates page to act on it.',
    members: [0, 1, 2, 3].map((i) => ({
      photo_id: 700 + i,
      original_name: `IMG_77${10 + i}.JPG`,
      taken_at: '2024-07-14 18:22:05',
      width: 6000,
      height: 4000,
      format: 'jpg',
      is_raw_linked: false,
      file_exists: i !== 3,
      crowned: i === 1,
      thumb: previewThumb(700 + i),
    })),
  },
];

const summary = () => ({
  to_review: state.entries.filter((e) => e.kind === 'decide').length,
  open_groups: state.entries.filter((e) => e.group_id !== null).length,
  reclaimable_bytes: state.entries.reduce((s, e) => s + (e.group_id !== null ? e.wasted_bytes : 0), 0),
  archived: state.archive.length,
});

function sweepPreflight(): SweepPreflight {
  const open = state.entries.filter((e) => e.group_id !== null && !e.pair_note);
  const members = open.reduce((s, e) => s + e.members.length, 0);
  const bytes = open.reduce((s, e) => s + e.members.reduce((t, m) => t + m.bytes, 0), 0);
  return {
    open_groups: open.length,
    slices: [
      { code: 'non_raw', display: 'Photos', members, bytes, law_refusal: '', example: open[0]?.members[0]?.name ?? null },
      {
        code: 'unsure',
        display: 'Unsure',
        members: 2,
        bytes: 6 * MB,
        law_refusal: 'This is in the Unsure folder, which is never a delete queue. Say what it is first — then recycle it from that folder.',
        example: 'IMG_3011.JPG',
      },
    ],
    recyclable_members: members,
    recyclable_bytes: bytes,
    survivors_kept: open.length,
    against_disposition: 0,
    nothing_because: open.length === 0 ? 'There are no open duplicate sets in this library, so there is nothing to delete. Run a rescan on this page if you expected some.' : '',
    confirm_phrase: 'DELETE',
    destination: 'the Trash',
    permanent_destination: 'permanently deleted — bypassing the Trash. This cannot be undone by Orrerium.',
    bin: { fits: true, quota_bytes: 800 * 1024 * MB, used_bytes: 2 * 1024 * MB, payload_bytes: bytes, slices: state.pausedSweep && open.length ? [{ files: members, bytes }] : [] },
  };
}

const emptyPlan: PlanStatus = {
  plan_id: null,
  job_id: null,
  phase: '',
  phases_done: 0,
  job_state: 'none',
  last_progress: {},
  last_refusal: null,
  notes: {},
  eta: { seconds: null, files_left: 0, bytes_left: 0 },
};

function removeGroups(keep: (e: ConflictGroup) => boolean): { files: number; bytes: number } {
  let files = 0;
  let bytes = 0;
  state.entries = state.entries.filter((e) => {
    if (keep(e)) return true;
    files += e.members.length - 1;
    bytes += e.wasted_bytes;
    return false;
  });
  return { files, bytes };
}

// ---- the cleanup plan: each step's phase runs as a short made-up job ----

interface PreviewPlan {
  id: number;
  phase: string;
  notes: Record<string, unknown>;
  going: { files: number; bytes: number };
  kept: number;
}

let plan: PreviewPlan | null = null;
let planIds = 40;

const PLAN_PHASES = ['survey', 'scoring', 'merging', 'planning', 'ready', 'sweeping', 'verifying', 'done'];
const STEP_LABELS = [
  '',
  '“Find every copy”',
  '“Check for extra information”',
  '“Move that information into the copies you keep”',
  '“Decide what happens to each copy”',
  '“Move the extra copies to the Trash”',
  '“Check for leftover derived files”',
  '“Check the result”',
];

function planStatus(): PlanStatus {
  if (!plan) return emptyPlan;
  const phasesDone = { survey: 0, scoring: 1, merging: 2 }[plan.phase] ?? 3;
  return { ...emptyPlan, plan_id: plan.id, job_id: plan.id + 100, phase: plan.phase, phases_done: phasesDone, job_state: 'done', notes: plan.notes };
}

function planReview(): Record<string, unknown> {
  if (!plan) return { plan_id: null };
  const decided = PLAN_PHASES.indexOf(plan.phase) >= PLAN_PHASES.indexOf('ready');
  return {
    plan_id: plan.id,
    phase: plan.phase,
    actions: decided
      ? { keep: { files: plan.kept + 1, bytes: 9 * MB }, recycle: { files: plan.going.files, bytes: plan.going.bytes }, skip: { files: 2, bytes: 40 * 1024 } }
      : { undecided: { files: plan.kept + plan.going.files, bytes: 0 } },
    refusals: decided
      ? [
          {
            why: '“IMG_3011.JPG” was KEPT: its size changed since the copies were first found, so it may not be the same photograph any more. Run “Find every copy” again to look at it afresh.',
            files: 1,
            example: 'IMG_3011.JPG',
          },
        ]
      : [],
    going: decided
      ? Array.from({ length: Math.min(plan.going.files, 12) }, (_, i) => ({
          name: `IMG_${3100 + i}-copy.JPG`,
          folder: '2024/07',
          bytes: Math.round(plan!.going.bytes / Math.max(1, plan!.going.files)),
        }))
      : [],
    going_more: decided ? Math.max(0, plan.going.files - 12) : 0,
    bin_verdict: decided ? 'FITS' : '',
    bin: {},
  };
}

/** A phase job: four beats of `detail(done)`, then done with `detail(total)` after `finish`. */
function planJob(total: number, detail: (done: number) => Record<string, unknown>, finish: () => void): number {
  const jobId = nextJobId();
  let done = 0;
  repeatEvery(() => {
    done += 1;
    const last = done >= total;
    if (last) finish();
    deliverJobBeat({ job_id: jobId, kind: 'dup_plan', state: last ? 'done' : 'running', done, total, detail: detail(done) });
    return !last;
  }, 250);
  return jobId;
}

function runPlanPhase(a: Record<string, unknown>): number {
  const step = Number(a.phase);
  if (!(step >= 1 && step <= 7)) throw new Error(`dup_plan_run_phase: ${step} is not a phase this build starts (1-7)`);
  if (step === 1) {
    if (plan && plan.phase !== 'survey')
      throw new Error(
        `“Find every copy” already finished for this plan (now at phase "${plan.phase}") — running it again would start a second, separate plan instead of continuing this one`,
      );
    const open = state.entries.filter((e) => e.group_id !== null && e.pair_note === '');
    plan = {
      id: ++planIds,
      phase: 'survey',
      notes: typeof a.minLikeness === 'number' ? { scope: { min_likeness: Math.min(100, Math.max(95, a.minLikeness)) } } : {},
      going: { files: open.reduce((n, e) => n + e.members.length - 1, 0), bytes: open.reduce((n, e) => n + e.wasted_bytes, 0) },
      kept: open.length,
    };
    const p = plan;
    const record = (n: number) => ({ phase: 'surveying', plan_id: p.id, groups_surveyed: Math.min(n, p.kept), open_groups: p.kept, files_surveyed: n * 2, rows_committed: n * 6, groups_without_a_crown: 0, notes: [] });
    return planJob(Math.max(1, p.kept), record, () => {
      p.notes = { ...p.notes, survey: record(p.kept) };
      p.phase = 'scoring';
    });
  }
  if (!plan) throw new Error('there is no duplicate-cleanup plan open yet — run “Find every copy” first');
  const p = plan;
  const wanted = PLAN_PHASES[step - 1];
  if (p.phase !== wanted) throw new Error(`this plan is at phase "${p.phase}", not ready for ${STEP_LABELS[step]} yet`);
  const files = p.going.files;
  switch (step) {
    case 2: {
      const record = (n: number) => ({ phase: 'checking', plan_id: p.id, duplicates_checked: n, duplicates_total: files, verdicts_written: n, carries_yes: Math.min(n, 1), carries_no: Math.max(0, n - 1), notes: [] });
      return planJob(Math.max(1, files), record, () => {
        p.notes = { ...p.notes, meta_check: { ...record(files), notes: ['“PXL_20240714-small.jpg” carries a caption the kept photo does not have.'] } };
        p.phase = 'merging';
      });
    }
    case 3: {
      const record = (n: number) => ({ phase: 'merging', plan_id: p.id, half: 'catalog', catalog_done: n, catalog_total: 1, files_done: n, files_total: 1, notes: [] });
      return planJob(1, record, () => {
        p.notes = { ...p.notes, merge: { catalog: { rows_merged: 1, photos_enriched: 1, fields_merged: 1 }, files: { photos_written: 1 }, notes: [] } };
        p.phase = 'planning';
      });
    }
    case 4: {
      const record = (n: number) => ({ phase: 'planning', plan_id: p.id, rows_done: n, rows_total: files + p.kept, kept: Math.min(n, p.kept), condemned: Math.max(0, n - p.kept), skipped_derived: 2 });
      return planJob(files + p.kept, record, () => {
        p.notes = { ...p.notes, plan: record(files + p.kept) };
        p.phase = 'ready';
      });
    }
    case 5: {
      const record = (n: number) => ({ phase: 'executing', plan_id: p.id, rows_done: n, rows_total: files, recycled: n, kept_in_place: 0, refused_by_law: 0, failed_rows: 0, bytes_freed: n >= files ? p.going.bytes : 0 });
      p.phase = 'executing';
      return planJob(Math.max(1, files), record, () => {
        removeGroups((e) => e.group_id === null || e.pair_note !== '');
        p.phase = 'sweeping';
      });
    }
    case 6: {
      const record = (n: number) => ({ phase: 'sweeping', plan_id: p.id, visited: n, kept_shared: 0, recycled: n, bytes_recycled: n * 20 * 1024, already_gone: 0, refused: 0, kept_shared_example: null, recycled_example: n ? 'PXL_20240714-small.jpg.xmp' : null, already_gone_example: null, notes: [] });
      return planJob(2, record, () => {
        p.notes = { ...p.notes, sweep: record(2) };
        p.phase = 'verifying';
      });
    }
    default: {
      const record = (n: number) => ({ phase: 'verifying', plan_id: p.id, rows_checked: n, retired: Math.min(n, files), already_retired: 0, groups_resolved: n >= files ? p.kept : 0, disagreements: 0, notes: [] });
      return planJob(Math.max(1, files), record, () => {
        p.phase = 'done';
        plan = null;
      });
    }
  }
}

let installed = false;

/** Puts the page's preview answers in place (once per page load). */
export function installDuplicatesPreview(): void {
  if (installed) return;
  installed = true;
  state.pausedSweep = nextJobId();
  const framesJobs = registeredAnswer('jobs_recent');
  const framesResume = registeredAnswer('job_resume');
  registerPreviewAnswers({
    conflicts_summary: summary,
    conflicts_list: (a) => {
      const show = String(a.show);
      const picked = Array.isArray(a.imports) && a.imports.length > 0;
      const list = state.entries.filter((e) =>
        show === 'all' ? !(picked && e.kind === 'decide') : show === 'decide' ? !picked && e.kind === 'decide' : e.kind === show,
      );
      const skip = Number(a.heldOffset) + Number(a.groupOffset);
      return list.slice(skip, skip + Number(a.limit));
    },
    import_choices: () => [
      { batch_id: 3, kind: 'folder', source: '/media/you/CARD/DCIM', label: 'DCIM', files: 412, open_groups: 2, at: '2026-08-02 10:00:00' },
      { batch_id: 2, kind: 'archive', source: '/home/you/Downloads/takeout.zip', label: 'takeout.zip', files: 1290, open_groups: 1, at: '2026-07-30 21:12:00' },
    ],
    lookalike_summary: () => ({ threshold: 98, groups: 1, photos: 1, bytes: 0.8 * MB }),
    keep_only_best_preflight: () => {
      const p = sweepPreflight();
      return {
        open_groups: p.open_groups,
        slices: p.slices.map((s) => ({ ...s, disposition: s.law_refusal ? 'keep' : 'recycle' })),
        recyclable_members: p.recyclable_members,
        recyclable_bytes: p.recyclable_bytes,
        survivors_kept: p.open_groups,
        nothing_because: p.nothing_because,
        confirm_phrase: 'DELETE',
        destination: 'the Trash',
      };
    },
    resolve_group: (a) => {
      const entry = state.entries.find((e) => e.group_id === a.groupId);
      if (!entry) throw new Error('At least one kept member must exist on disk (rule K7).');
      const going = entry.members.filter((m) => (a.recycleMemberIds as number[]).includes(m.member_id ?? -1));
      state.entries = state.entries.filter((e) => e !== entry);
      const bytes = going.reduce((s, m) => s + m.bytes, 0);
      return { photos_removed: going.length, files_recycled: going.length, bytes_freed: bytes, skipped_missing: 0, linked_originals_untouched: 0, errors: [], error_count: 0 };
    },
    review_keep: (a) => {
      state.entries = state.entries.filter((e) => e.review_id !== a.id);
      return null;
    },
    review_refuse: (a) => {
      state.entries = state.entries.filter((e) => e.review_id !== a.id);
      return null;
    },
    apply_keep_review_start: () => {
      const decided = state.entries.filter((e) => e.kind === 'decide').length;
      state.entries = state.entries.filter((e) => e.kind !== 'decide');
      return finishJobSoon({ swapped: decided, refused: 0, skipped: 0, error_count: 0, errors: [], left_in_place: [] }, 'apply_keep_review');
    },
    rescan_start: () => {
      state.entries = seedEntries().filter((e) => state.entries.some((s) => s.uid === e.uid));
      return finishJobSoon({ similar_groups: 2, threshold: 98 }, 'rescan');
    },
    triage_status: triageStatus,
    triage_patterns: cards,
    triage_scan_start: () => {
      state.triage.state = 'complete';
      return finishJobSoon({ groups_scanned: 3 }, 'triage_scan');
    },
    triage_samples: (a) => {
      const card = cards().find((c) => c.key === a.patternKey);
      if (!card) throw new Error('unknown pattern');
      return state.entries.filter((e) => e.group_id !== null && card.sample_group_ids.includes(e.group_id));
    },
    triage_apply_start: (a) => {
      const card = cards().find((c) => c.key === a.patternKey);
      if (!card) throw new Error('That pattern is not on the current board. Find patterns again.');
      const { files, bytes } = removeGroups((e) => e.group_id === null || !card.sample_group_ids.includes(e.group_id));
      return finishJobSoon({ files_recycled: files, bytes_freed: bytes, errors: [], error_count: 0 });
    },
    burst_stacks_list: () => bursts,
    archive_count: () => state.archive.length,
    archive_list: (a) => state.archive.slice(Number(a.offset), Number(a.offset) + Number(a.limit)),
    archive_restore: (a) => {
      state.archive = state.archive.filter((e) => e.id !== a.id);
      return null;
    },
    archive_delete: (a) => {
      state.archive = state.archive.filter((e) => e.id !== a.id);
      return null;
    },
    archive_empty_preflight: () => ({
      files: state.archive.filter((e) => !e.raw_linked).length,
      bytes: state.archive.filter((e) => !e.raw_linked).reduce((s, e) => s + e.size, 0),
      linked_originals: state.archive.filter((e) => e.raw_linked).length,
      last_copies_kept: 0,
      last_copy_examples: [],
    }),
    archive_delete_all: () => {
      const files = state.archive.filter((e) => !e.raw_linked);
      const linked = state.archive.length - files.length;
      state.archive = [];
      return finishJobSoon({ files_recycled: files.length, bytes_freed: files.reduce((s, e) => s + e.size, 0), linked_originals_untouched: linked, errors: [], error_count: 0 });
    },
    dup_plan_status: planStatus,
    dup_plan_review: planReview,
    dup_plan_run_phase: runPlanPhase,
    sweep_duplicates_preflight: sweepPreflight,
    jobs_recent: (a) => {
      const theirs = (framesJobs?.(a) as unknown[] | undefined) ?? [];
      if (!state.pausedSweep) return theirs;
      const paused = {
        id: state.pausedSweep,
        kind: 'mass_recycle',
        state: 'paused',
        params_json: JSON.stringify({ selector: { op: 'sweep_duplicates', permanent: false, rule: 'smart', slice_index: 0 } }),
      };
      return [paused, ...theirs].slice(0, Number(a.limit) || 5);
    },
    job_resume: (a) => {
      if (a.id !== state.pausedSweep || !state.pausedSweep) return framesResume ? framesResume(a) : null;
      const jobId = state.pausedSweep;
      state.pausedSweep = 0;
      const { files, bytes } = removeGroups((e) => e.group_id === null || e.pair_note !== '');
      let done = 0;
      repeatEvery(() => {
        done += 1;
        const last = done >= 3;
        deliverJobBeat({
          job_id: jobId,
          kind: 'mass_recycle',
          state: last ? 'done' : 'running',
          done,
          total: 3,
          detail: last ? { files_recycled: files, bytes_freed: bytes, errors: [], error_count: 0 } : { phase: 'recycling' },
        });
        return !last;
      }, 250);
      return null;
    },
    verify_library: () => ({ missing: [], missing_truncated: false, orphans: [], orphans_truncated: false, orphans_found: 0, untracked_photos: [], untracked_truncated: false }),
  });
}
