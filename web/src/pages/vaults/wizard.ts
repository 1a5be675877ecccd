// The New vault wizard's steps and the rules that turn its choices into the new vault's
// settings. A step is one entry in `wizardSteps`: adding a step is one entry here (in its
// place in the order), its fields in `VaultSetupChoices`, one body and one review row in the
// wizard; the rail's numbers, Back, Next and the Change buttons follow by themselves.

import { formatBytes } from '../../lib/format';
import type { Settings } from '../../lib/settings';
import type { DriveOption } from './vaults';

export type StepId = 'where' | 'folders' | 'sources' | 'copy' | 'words' | 'categories' | 'sharing' | 'review';

export interface WizardStep {
  id: StepId;
  label: string;
  title: string;
}

export const wizardSteps: WizardStep[] = [
  { id: 'where', label: 'Where', title: 'Name your vault' },
  { id: 'folders', label: 'Folders', title: 'Folder structure' },
  { id: 'sources', label: 'Source files', title: 'Your source files' },
  { id: 'copy', label: 'Protected copy', title: 'Protected copy' },
  { id: 'words', label: 'Words', title: 'Words inside pictures' },
  { id: 'categories', label: 'Categories', title: 'Starter categories' },
  { id: 'sharing', label: 'Sharing', title: 'Help improve the sorter' },
  { id: 'review', label: 'Review', title: 'Review and create' },
];

export interface VaultSetupChoices {
  vaultName: string;
  vaultDrive: string;
  /** The folder-structure preset, by id. */
  structurePresetId: string;
  /** A day folder below the month, for the presets that have one. */
  dayFolder: boolean;
  videoPolicy: 'move_videos_to_folder' | 'ignore_videos';
  ocrOnImport: boolean;
  transferMode: 'copy' | 'move';
  originalsChoice: 'suggested' | 'picked' | 'later';
  originalsDir: string;
  /** The starter categories whose box the user ticked or unticked, by code. */
  categories: Record<string, boolean>;
  /** Send sorting lessons (shared by every vault of this computer). */
  lessonsSharing: boolean;
  /** Send a sample of photos for training, after SHARE was typed. */
  trainingPhotos: boolean;
}

export function initialChoices(): VaultSetupChoices {
  return {
    vaultName: '',
    vaultDrive: '',
    structurePresetId: 'hybrid',
    dayFolder: false,
    videoPolicy: 'ignore_videos',
    ocrOnImport: false,
    transferMode: 'copy',
    originalsChoice: 'later',
    originalsDir: '',
    categories: {},
    lessonsSharing: false,
    trainingPhotos: false,
  };
}

/** Whether the user changed any choice from the ones the wizard opened with. */
export function choicesDiffer(a: VaultSetupChoices, b: VaultSetupChoices): boolean {
  return (Object.keys(a) as (keyof VaultSetupChoices)[]).some((key) => {
    if (key === 'vaultName') return a.vaultName.trim() !== b.vaultName.trim();
    if (key === 'categories') return starterCategories.some((c) => wantedState(a, c.code) !== wantedState(b, c.code));
    return a[key] !== b[key];
  });
}

/**
 * Whether an Enter key press in the step's body means "go on": pressed in a text field, a
 * radio or a check box, without a modifier and not while an input method composes. Enter on
 * a button, a link or a disclosure keeps its own meaning.
 */
export function enterMovesOn(
  event: { key: string; altKey: boolean; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean; isComposing?: boolean },
  target: { tagName: string; getAttribute(name: string): string | null } | null,
): boolean {
  if (event.key !== 'Enter' || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey || event.isComposing) return false;
  if (!target || target.tagName !== 'INPUT') return false;
  const type = (target.getAttribute('type') ?? 'text').toLowerCase();
  return ['text', 'search', 'radio', 'checkbox'].includes(type);
}

/** The settings the new vault starts with: the ones read after creation, with the choices laid over. */
export function settingsFromChoices(read: Settings, choices: VaultSetupChoices): Settings {
  return {
    ...read,
    video_import_policy: choices.videoPolicy,
    full_copy_quality: 'q85',
    ocr_on_import: choices.ocrOnImport,
    originals_transfer_mode: choices.transferMode,
    library_layout: presetLayout(choices),
    steward_sharing: choices.lessonsSharing,
    ...(copyFolderChosen(choices) ? { originals_vault_dir: choices.originalsDir.trim() } : {}),
  };
}

// ---- the folder-structure step

/** One shape of dated folder the wizard offers, with its day-folder form when it has one. */
export interface FolderStructurePreset {
  id: string;
  label: string;
  example: string;
  layout: string;
  dayLayout: string | null;
  recommended: boolean;
  note: string;
}

export const folderStructurePresets: FolderStructurePreset[] = [
  {
    id: 'hybrid',
    label: 'Year and month',
    example: '1987/03 MAR',
    layout: 'yyyy_mm_mmm',
    dayLayout: 'yyyy_mm_mmm_dd',
    recommended: true,
    note: 'The number sorts correctly in the file manager. The letters make the folder readable at a glance.',
  },
  {
    id: 'numeric',
    label: 'Year and month, numbers only',
    example: '1987/03',
    layout: 'yyyy_mm',
    dayLayout: 'yyyy_mm_dd',
    recommended: false,
    note: 'Sorts correctly in the file manager. Reads a little less plainly than the number-and-name shape.',
  },
  {
    id: 'month_name',
    label: 'Year and month name',
    example: '1987/MAR',
    layout: 'yyyy_mmm',
    dayLayout: null,
    recommended: false,
    note: 'Easier to read at a glance, but the file manager sorts it alphabetically, so April lands before January. Not recommended.',
  },
  {
    id: 'year_only',
    label: 'Year only',
    example: '1987',
    layout: 'yyyy',
    dayLayout: null,
    recommended: false,
    note: 'The fewest folders possible. A large library puts thousands of files in one folder, and the file manager slows down on that long before the drive does.',
  },
];

/** The chosen preset; an unknown id counts as the first. */
export function chosenPreset(c: Pick<VaultSetupChoices, 'structurePresetId'>): FolderStructurePreset {
  return folderStructurePresets.find((p) => p.id === c.structurePresetId) ?? folderStructurePresets[0];
}

/** Whether the day folder is asked for and the chosen shape has one. */
export function dayFolderShown(c: Pick<VaultSetupChoices, 'structurePresetId' | 'dayFolder'>): boolean {
  return c.dayFolder && chosenPreset(c).dayLayout !== null;
}

/** The `library_layout` the choices stand for. */
export function presetLayout(c: Pick<VaultSetupChoices, 'structurePresetId' | 'dayFolder'>): string {
  const preset = chosenPreset(c);
  return dayFolderShown(c) && preset.dayLayout ? preset.dayLayout : preset.layout;
}

/** The example as the step and the review show it: "1987/03 MAR/17" with a day folder. */
export function shownExample(c: Pick<VaultSetupChoices, 'structurePresetId' | 'dayFolder'>): string {
  return chosenPreset(c).example + (dayFolderShown(c) ? '/17' : '');
}

/** The path a photo would get: "…/1987/03 MAR/PXL_20240715_180000000.jpg". */
export function structurePreview(c: Pick<VaultSetupChoices, 'structurePresetId' | 'dayFolder'>): string {
  return `…/${shownExample(c)}/PXL_20240715_180000000.jpg`;
}

// ---- the categories step

/** One category the wizard offers to start with. */
export interface StarterCategory {
  code: string;
  display: string;
  /** Always on: the box cannot be changed. */
  locked: boolean;
  /** Ticked when the wizard opens. */
  tickedAtFirst: boolean;
  note: string | null;
  /** Whether a new vault has it on before the wizard changes anything. */
  programDefault: boolean;
}

export const starterCategories: StarterCategory[] = [
  {
    code: 'others',
    display: 'Photographs',
    locked: true,
    tickedAtFirst: true,
    note: "Every ordinary photograph. Always on, and never deleted. This is the master category every ordinary photo falls into by default, which is why it can't be switched off.",
    programDefault: true,
  },
  { code: 'memes', display: 'Memes', locked: false, tickedAtFirst: true, note: null, programDefault: true },
  { code: 'screenshots', display: 'Screenshots', locked: false, tickedAtFirst: true, note: null, programDefault: true },
  { code: 'anime', display: 'Anime & Animated', locked: false, tickedAtFirst: true, note: 'Nothing moves here yet. A GIF is judged like any picture: it goes with the memes only when it looks like one, and otherwise stays among your photographs.', programDefault: false },
  {
    code: 'unsure',
    display: 'Unsure',
    locked: false,
    tickedAtFirst: true,
    note: 'Where Orrerium puts a photo it cannot classify at all yet.',
    programDefault: true,
  },
];

/** Whether the category should be on in the new vault: locked ones always, else the user's tick, else the first tick. */
export function wantedState(c: Pick<VaultSetupChoices, 'categories'>, code: string): boolean {
  const starter = starterCategories.find((s) => s.code === code);
  if (starter?.locked) return true;
  const ticked = c.categories[code];
  if (typeof ticked === 'boolean') return ticked;
  return starter ? starter.tickedAtFirst : true;
}

/** The `category_set_enabled` calls that give the new vault the wanted categories, in list order. */
export function categoryCalls(c: Pick<VaultSetupChoices, 'categories'>): { code: string; enabled: boolean }[] {
  return starterCategories
    .filter((s) => !s.locked && wantedState(c, s.code) !== s.programDefault)
    .map((s) => ({ code: s.code, enabled: wantedState(c, s.code) }));
}

/** The review's line for the categories: the names of those that will be on. */
export function categoriesReviewLine(c: Pick<VaultSetupChoices, 'categories'>): string {
  return starterCategories
    .filter((s) => wantedState(c, s.code))
    .map((s) => s.display)
    .join(', ');
}

// ---- the protected-copy step

/** The answer of `originals_folder_check`. */
export interface FolderCheck {
  composed: string;
  problem: string | null;
  problem_detail: string | null;
  notes: string[];
  drive: string;
  filesystem: string;
  free_bytes: number | null;
  total_bytes: number | null;
  floor_bytes: number;
}

/** The answer of `originals_default_choice`. */
export interface DefaultChoice {
  folder: string;
  drive: string;
  display: string;
  free_bytes: number | null;
  total_bytes: number | null;
  filesystem: string;
  reason: string | null;
}

/** A folder is chosen for the protected copy (not "Decide later", and not blank). */
export function copyFolderChosen(c: Pick<VaultSetupChoices, 'originalsChoice' | 'originalsDir'>): boolean {
  return c.originalsChoice !== 'later' && c.originalsDir.trim() !== '';
}

/** "/media/you/Backup · ext4 · 1.2 TB free of 2.0 TB"; empty without a drive. */
export function factsText(r: { drive: string; filesystem: string; free_bytes: number | null; total_bytes: number | null }): string {
  if (!r.drive) return '';
  let text = r.drive;
  if (r.filesystem) text += ` · ${r.filesystem}`;
  if (r.free_bytes != null && r.total_bytes != null) text += ` · ${formatBytes(r.free_bytes)} free of ${formatBytes(r.total_bytes)}`;
  return text;
}

/** The sentence of a folder-check problem. */
export function problemSentence(r: FolderCheck): string {
  const d = r.problem_detail;
  switch (r.problem) {
    case 'blank':
      return 'No folder is chosen. Choose a folder, or pick Decide later.';
    case 'not_full_path':
      return 'That is not a full folder path. Choose a folder with the button, so it starts with a / such as /media/you/Backup.';
    case 'system_folder':
      return `That folder is inside ${d || 'a system folder'}. Orrerium does not keep the protected copy in a system folder. Choose a folder on another drive.`;
    case 'inside_library':
      return 'That folder is inside this vault. A protected copy has to sit outside the vault it protects. Choose a folder outside it, on another drive if you can.';
    case 'contains_library':
      return 'That folder would hold this vault. A protected copy cannot hold the vault it protects. Choose a different folder.';
    case 'inside_vault':
      return `That folder is inside or around the vault \u201c${d || 'another vault'}\u201d. The protected copy cannot sit inside or around a vault. Choose a different folder.`;
    case 'unreachable':
      return 'Orrerium cannot reach that drive. Plug it in and press Check again, or choose a different folder.';
    case 'not_writable':
      return 'Orrerium cannot save files in that folder. Choose a folder you can save to, or a different drive.';
    case 'no_room':
      return `${r.drive || 'That drive'} has ${r.free_bytes != null ? formatBytes(r.free_bytes) : 'too little'} free. Orrerium keeps at least ${formatBytes(r.floor_bytes)} free on a drive, so this one cannot hold protected copies yet. Free some space, or choose a different drive.`;
    default:
      return 'Orrerium cannot use that folder. Choose a different folder.';
  }
}

/** The sentence of a folder-check note; null for a code this page does not know. */
export function noteSentence(code: string, filesystem: string): string | null {
  const f = filesystem.trim() || 'This file system';
  switch (code) {
    case 'same_drive':
      return 'This is the same drive as your vault. A copy here protects against deleting a photo by mistake, not against the drive failing. A different drive protects against both.';
    case 'not_ntfs':
      return `This drive is ${f}. It can hold the copies, but ${f} does not keep every file detail that ext4, xfs or btrfs keep.`;
    case 'already_holds':
      return 'That folder already has files in it. Orrerium adds to it and never changes what is there.';
    default:
      return null;
  }
}

export interface ProtectedCopyVerdict {
  state: 'none' | 'problem' | 'ok';
  problem: string | null;
  notes: string[];
  facts: string;
  composed: string | null;
}

export function copyVerdict(r: FolderCheck | null): ProtectedCopyVerdict {
  if (!r) return { state: 'none', problem: null, notes: [], facts: '', composed: null };
  const composed = r.composed || null;
  if (r.problem) return { state: 'problem', problem: problemSentence(r), notes: [], facts: factsText(r), composed };
  const notes = r.notes.map((code) => noteSentence(code, r.filesystem)).filter((n): n is string => n !== null);
  return { state: 'ok', problem: null, notes, facts: factsText(r), composed };
}

/** Next waits on the protected-copy step while the chosen folder is unchecked or refused. */
export function copyStepBlocked(c: Pick<VaultSetupChoices, 'originalsChoice' | 'originalsDir'>, check: FolderCheck | null, checkError: string): boolean {
  if (checkError !== '') return true;
  if (c.originalsChoice === 'later') return false;
  return check === null || check.problem !== null;
}

/** The review's line for the protected copy. */
export function copyReviewLine(c: Pick<VaultSetupChoices, 'originalsChoice' | 'originalsDir'>): string {
  return copyFolderChosen(c) ? `Kept in ${c.originalsDir.trim()}` : 'Decide later. Orrerium keeps no protected copy until you choose a folder.';
}

/** The drive the wizard shows: the chosen one, else the default home's. */
export function chosenOption(options: DriveOption[], vaultDrive: string): DriveOption | null {
  const wanted = vaultDrive.toLowerCase();
  return (wanted && options.find((o) => o.drive.toLowerCase() === wanted)) || options.find((o) => o.is_default_home) || null;
}

export interface DriveStatusLine {
  line: string;
  tone: 'ok' | 'warn' | 'bad';
  note: string | null;
  blocksNext: boolean;
  checkAgain: boolean;
}

export function driveStatusLine(o: DriveOption): DriveStatusLine {
  if (!o.connected)
    return {
      line: `${o.display} · ${o.kind_word} · not connected`,
      tone: 'bad',
      note: `Drive ${o.display} is not connected. Plug it in and press Check again, or choose a different drive.`,
      blocksNext: true,
      checkAgain: true,
    };
  const f = o.facts;
  if (!f)
    return {
      line: `${o.display} · ${o.kind_word}`,
      tone: 'bad',
      note: "Orrerium could not read this drive's details. Press Check again.",
      blocksNext: !o.is_default_home,
      checkAgain: true,
    };
  const pct = f.total_bytes > 0 ? ((f.free_bytes / f.total_bytes) * 100).toFixed(1) : '0';
  const line = `${f.drive} · ${f.filesystem} · ${formatBytes(f.free_bytes)} free of ${formatBytes(f.total_bytes)} (${pct}%)`;
  if (!f.is_ntfs) {
    const fs = f.filesystem.trim() || 'an unknown file system';
    return {
      line,
      tone: 'bad',
      note:
        o.reason ??
        `Orrerium keeps vaults on local file systems that keep every file detail, such as ext4, xfs or btrfs. This drive is ${fs}. Choose a different drive.`,
      blocksNext: true,
      checkAgain: false,
    };
  }
  if (f.below_floor) {
    const floor = formatBytes(f.floor_bytes);
    return {
      line,
      tone: 'warn',
      note: `This drive has ${formatBytes(f.free_bytes)} free. Orrerium keeps at least ${floor} free on it — the greater of ${f.floor_gb} GB and ${f.floor_pct}% of the drive — so the system always has room to work. You can create the vault here, but imports will not start until more than ${floor} is free. Free some space, choose a different drive, or lower the floor in Settings › Power.`,
      blocksNext: false,
      checkAgain: false,
    };
  }
  return { line, tone: 'ok', note: null, blocksNext: false, checkAgain: false };
}

/** The picker's note under a drive. */
export function optionNote(o: DriveOption): string {
  if (!o.connected) return 'Not connected. Plug it in and press Check again.';
  // A mount without a block device Orrerium can name (a bind mount, say) is "other" here,
  // yet a vault may live on it when its file system keeps every detail: only a refused one
  // is said to be refused.
  if (o.kind === 'other' && !o.usable) return o.reason?.trim() || 'Orrerium does not make vaults here.';
  if (!o.is_ntfs) return `${o.filesystem || 'Unknown'} — Orrerium does not keep vaults on this file system.`;
  const bytes = o.free_bytes != null && o.total_bytes != null ? ` · ${formatBytes(o.free_bytes)} free of ${formatBytes(o.total_bytes)}` : '';
  return `${o.kind_word} · ${o.filesystem}${bytes}`;
}

/**
 * What an open wizard keeps when the user goes to another page of the rail: the step, how far
 * the user got, the choices, the choices it opened with, and the protected-copy folder the
 * user picked. It lives as long as the page does (nothing is written anywhere), and it goes
 * when the wizard is closed or creates its vault.
 */
export interface WizardDraft {
  step: number;
  furthest: number;
  choices: VaultSetupChoices;
  opening: VaultSetupChoices;
  pickedFolder: string;
  userChoseCopyFolder: boolean;
}

let keptDraft: WizardDraft | null = null;

/** The draft an open wizard left behind, if any; a copy, so the kept one never changes by use. */
export function keptWizard(): WizardDraft | null {
  return keptDraft ? structuredClone(keptDraft) : null;
}

/** Keeps a draft (a copy of it), or forgets the kept one with null. */
export function keepWizard(draft: WizardDraft | null): void {
  keptDraft = draft ? structuredClone(draft) : null;
}

// ---- the sharing step

/** What `training_consent_disclosure` answers, as far as the sharing step shows it. */
export interface ConsentDisclosure {
  fields: { key: string; label: string; example: string; why?: string }[];
  doc_path?: string | null;
  lesson_sharing_on?: boolean;
  photos_on?: boolean;
}

/** The disclosure as the step may show it: its fields with text, or none. */
export function disclosureFields(d: ConsentDisclosure | null): { key: string; label: string; example: string }[] {
  if (!d || !Array.isArray(d.fields)) return [];
  return d.fields
    .filter((f) => f && typeof f.label === 'string' && f.label.trim() !== '')
    .map((f) => ({ key: String(f.key ?? ''), label: f.label, example: String(f.example ?? '') }));
}

/** The review row of the two sharing switches. */
export function sharingReviewLine(choices: VaultSetupChoices): string {
  const word = (on: boolean) => (on ? 'On' : 'Off');
  return `Sorting lessons: ${word(choices.lessonsSharing)} · Photos: ${word(choices.trainingPhotos)}`;
}

/** The word that switches photo training on, typed exactly. */
export const SHARE_WORD = 'SHARE';
