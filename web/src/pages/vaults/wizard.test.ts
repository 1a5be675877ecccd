import { describe, expect, it } from 'vitest';
import type { DriveOption } from './vaults';
import {
  disclosureFields,
  sharingReviewLine,
  categoriesReviewLine,
  categoryCalls,
  chosenPreset,
  choicesDiffer,
  chosenOption,
  copyReviewLine,
  copyStepBlocked,
  copyVerdict,
  driveStatusLine,
  enterMovesOn,
  initialChoices,
  keepWizard,
  keptWizard,
  optionNote,
  presetLayout,
  starterCategories,
  settingsFromChoices,
  shownExample,
  structurePreview,
  wantedState,
  wizardSteps,
  type FolderCheck,
} from './wizard';

const GB = 1024 ** 3;

function option(extra: Partial<DriveOption> = {}, facts: Partial<NonNullable<DriveOption['facts']>> | null = {}): DriveOption {
  return {
    drive: '/media/you/Disk',
    label: 'Disk',
    display: 'Disk (/media/you/Disk)',
    kind: 'fixed',
    kind_word: 'Internal drive',
    volume_serial: 'ab-cd',
    filesystem: 'ext4',
    is_ntfs: true,
    free_bytes: 100 * GB,
    total_bytes: 400 * GB,
    root: '/media/you/Disk/Orrerium',
    is_default_home: false,
    registered: false,
    connected: true,
    usable: true,
    reason: null,
    facts:
      facts === null
        ? null
        : {
            drive: '/media/you/Disk',
            filesystem: 'ext4',
            free_bytes: 100 * GB,
            total_bytes: 400 * GB,
            is_ntfs: true,
            below_floor: false,
            floor_bytes: 20 * GB,
            floor_gb: 20,
            floor_pct: 5,
            ...facts,
          },
    ...extra,
  };
}

describe("the picker's note under a drive", () => {
  it.each([
    ['a usable drive', option(), 'Internal drive · ext4 · 100 GB free of 400 GB'],
    ['a drive without byte counts', option({ free_bytes: null }), 'Internal drive · ext4'],
    ['an unplugged drive', option({ connected: false, usable: false }), 'Not connected. Plug it in and press Check again.'],
    ['a refused other drive says why', option({ kind: 'other', usable: false, reason: 'tmpfs keeps everything in memory.' }), 'tmpfs keeps everything in memory.'],
    ['a refused other drive without a reason', option({ kind: 'other', usable: false, reason: null }), 'Orrerium does not make vaults here.'],
    ['a usable other drive', option({ kind: 'other', kind_word: 'Other' }), 'Other · ext4 · 100 GB free of 400 GB'],
    ['a refused file system', option({ filesystem: 'vfat', is_ntfs: false, usable: false }), 'vfat — Orrerium does not keep vaults on this file system.'],
  ] as const)('%s', (_, o, note) => {
    expect(optionNote(o)).toBe(note);
  });
});

describe('the drive status line', () => {
  it.each([
    ['a usable drive', option(), 'ok', false],
    ['a drive below the free-space floor only warns', option({}, { below_floor: true }), 'warn', false],
    ['a refused file system blocks', option({}, { filesystem: 'vfat', is_ntfs: false }), 'bad', true],
    ['an unreadable drive blocks', option({}, null), 'bad', true],
    ['an unreadable default home does not block', option({ is_default_home: true }, null), 'bad', false],
    ['a disconnected drive blocks', option({ connected: false }), 'bad', true],
  ] as const)('%s', (_, o, tone, blocks) => {
    const line = driveStatusLine(o);
    expect(line.tone).toBe(tone);
    expect(line.blocksNext).toBe(blocks);
  });

  it('names the free share of the drive with one decimal', () => {
    expect(driveStatusLine(option()).line).toBe('/media/you/Disk · ext4 · 100 GB free of 400 GB (25.0%)');
    expect(driveStatusLine(option({}, { total_bytes: 0 })).line).toMatch(/\(0%\)$/);
  });
});

describe('the chosen drive', () => {
  const home = option({ drive: '/', is_default_home: true });
  const disk = option();
  it('is the one asked for, ignoring case, else the default home', () => {
    expect(chosenOption([home, disk], '/MEDIA/you/disk')).toBe(disk);
    expect(chosenOption([home, disk], '')).toBe(home);
    expect(chosenOption([home, disk], '/media/gone')).toBe(home);
    expect(chosenOption([], '')).toBeNull();
  });
});

describe('the folder structure step', () => {
  it.each([
    ['hybrid', false, 'yyyy_mm_mmm', '…/1987/03 MAR/PXL_20240715_180000000.jpg'],
    ['hybrid', true, 'yyyy_mm_mmm_dd', '…/1987/03 MAR/17/PXL_20240715_180000000.jpg'],
    ['numeric', true, 'yyyy_mm_dd', '…/1987/03/17/PXL_20240715_180000000.jpg'],
    ['month_name', true, 'yyyy_mmm', '…/1987/MAR/PXL_20240715_180000000.jpg'],
    ['year_only', true, 'yyyy', '…/1987/PXL_20240715_180000000.jpg'],
    ['no such preset', false, 'yyyy_mm_mmm', '…/1987/03 MAR/PXL_20240715_180000000.jpg'],
  ])('%s with the day box %s files as %s', (structurePresetId, dayFolder, layout, preview) => {
    const c = { ...initialChoices(), structurePresetId, dayFolder };
    expect(presetLayout(c)).toBe(layout);
    expect(structurePreview(c)).toBe(preview);
    expect(settingsFromChoices({ library_root: '/v', theme: 'dark' }, c).library_layout).toBe(layout);
  });

  it('opens on the recommended shape without a day folder', () => {
    const c = initialChoices();
    expect(chosenPreset(c).label).toBe('Year and month');
    expect(chosenPreset(c).recommended).toBe(true);
    expect(shownExample(c)).toBe('1987/03 MAR');
  });
});

describe('the new vault settings', () => {
  it('lay the choices over the settings read, keeping every other field', () => {
    const choices = { ...initialChoices(), videoPolicy: 'move_videos_to_folder' as const, transferMode: 'move' as const, ocrOnImport: true };
    const read = { library_root: '/v', theme: 'light', full_copy_quality: 'q95', steward_sharing: true };
    expect(settingsFromChoices(read, choices)).toEqual({
      library_root: '/v',
      theme: 'light',
      full_copy_quality: 'q85',
      steward_sharing: false,
      video_import_policy: 'move_videos_to_folder',
      ocr_on_import: true,
      originals_transfer_mode: 'move',
      library_layout: 'yyyy_mm_mmm',
    });
  });

  it('start from the safe defaults', () => {
    const s = settingsFromChoices({ library_root: '/v', theme: 'dark' }, initialChoices());
    expect([s.video_import_policy, s.originals_transfer_mode, s.ocr_on_import]).toEqual(['ignore_videos', 'copy', false]);
    expect('originals_vault_dir' in s).toBe(false);
  });

  it('name the protected copy folder only when one is chosen', () => {
    const read = { library_root: '/v', theme: 'dark', originals_vault_dir: null };
    const chosen = { ...initialChoices(), originalsChoice: 'picked' as const, originalsDir: '  /media/you/Backup ' };
    expect(settingsFromChoices(read, chosen).originals_vault_dir).toBe('/media/you/Backup');
    expect(settingsFromChoices(read, { ...chosen, originalsChoice: 'later' }).originals_vault_dir).toBeNull();
    expect(settingsFromChoices(read, { ...chosen, originalsDir: '   ' }).originals_vault_dir).toBeNull();
  });
});

describe('the protected copy step', () => {
  const check = (extra: Partial<FolderCheck> = {}): FolderCheck => ({
    composed: '/media/you/Backup/orrerium/pictures/originals',
    problem: null,
    problem_detail: null,
    notes: [],
    drive: '/media/you/Backup',
    filesystem: 'ext4',
    free_bytes: 100 * GB,
    total_bytes: 400 * GB,
    floor_bytes: 20 * GB,
    ...extra,
  });

  it('comes between the source files and the words', () => {
    expect(wizardSteps.map((s) => s.label)).toEqual(['Where', 'Folders', 'Source files', 'Protected copy', 'Words', 'Categories', 'Sharing', 'Review']);
  });

  it.each([
    ['system_folder', 'the system folder /usr', 'That folder is inside the system folder /usr. Orrerium does not keep the protected copy in a system folder. Choose a folder on another drive.'],
    ['system_folder', null, 'That folder is inside a system folder. Orrerium does not keep the protected copy in a system folder. Choose a folder on another drive.'],
    ['inside_vault', 'Family', 'That folder is inside or around the vault “Family”. The protected copy cannot sit inside or around a vault. Choose a different folder.'],
    ['no_room', null, '/media/you/Backup has 100 GB free. Orrerium keeps at least 20.0 GB free on a drive, so this one cannot hold protected copies yet. Free some space, or choose a different drive.'],
    ['something_new', null, 'Orrerium cannot use that folder. Choose a different folder.'],
  ])('says why %s refuses the folder', (problem, detail, sentence) => {
    const v = copyVerdict(check({ problem, problem_detail: detail }));
    expect(v.state).toBe('problem');
    expect(v.problem).toBe(sentence);
    expect(v.facts).toBe('/media/you/Backup · ext4 · 100 GB free of 400 GB');
  });

  it('names the notes it knows and the folder it will make', () => {
    const v = copyVerdict(check({ notes: ['same_drive', 'mystery', 'not_ntfs', 'already_holds'], filesystem: 'vfat', free_bytes: null }));
    expect(v.state).toBe('ok');
    expect(v.facts).toBe('/media/you/Backup · vfat');
    expect(v.composed).toBe('/media/you/Backup/orrerium/pictures/originals');
    expect(v.notes).toEqual([
      'This is the same drive as your vault. A copy here protects against deleting a photo by mistake, not against the drive failing. A different drive protects against both.',
      'This drive is vfat. It can hold the copies, but vfat does not keep every file detail that ext4, xfs or btrfs keep.',
      'That folder already has files in it. Orrerium adds to it and never changes what is there.',
    ]);
    expect(copyVerdict(null).state).toBe('none');
  });

  it('holds Next while the chosen folder is unchecked or refused', () => {
    const later = { originalsChoice: 'later' as const, originalsDir: '' };
    const picked = { originalsChoice: 'picked' as const, originalsDir: '/media/you/Backup' };
    expect(copyStepBlocked(later, null, '')).toBe(false);
    expect(copyStepBlocked(later, null, 'Orrerium could not check that folder. Press Check again.')).toBe(true);
    expect(copyStepBlocked(picked, null, '')).toBe(true);
    expect(copyStepBlocked(picked, check({ problem: 'not_writable' }), '')).toBe(true);
    expect(copyStepBlocked(picked, check(), '')).toBe(false);
    expect(copyReviewLine(picked)).toBe('Kept in /media/you/Backup');
    expect(copyReviewLine({ ...picked, originalsDir: ' ' })).toBe('Decide later. Orrerium keeps no protected copy until you choose a folder.');
  });
});

describe('leaving and going on', () => {
  it('a choice the user changed is worth asking about; blanks around the name are not', () => {
    const opening = initialChoices();
    expect(choicesDiffer(initialChoices(), opening)).toBe(false);
    expect(choicesDiffer({ ...opening, vaultName: '   ' }, opening)).toBe(false);
    expect(choicesDiffer({ ...opening, vaultName: 'Family' }, opening)).toBe(true);
    expect(choicesDiffer({ ...opening, vaultDrive: '/media/you/Disk' }, opening)).toBe(true);
    expect(choicesDiffer({ ...opening, transferMode: 'move' }, opening)).toBe(true);
    // Reading words follows the AI answer read at mount: that is where the wizard opened.
    const opened = { ...opening, ocrOnImport: true };
    expect(choicesDiffer({ ...opening, ocrOnImport: true }, opened)).toBe(false);
  });

  const key = (extra: Partial<KeyboardEventInit & { isComposing: boolean }> = {}) => ({
    key: 'Enter',
    altKey: false,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    isComposing: false,
    ...extra,
  });
  const element = (tagName: string, type: string | null = null) => ({ tagName, getAttribute: (name: string) => (name === 'type' ? type : null) });

  it.each([
    ['Enter in the name field', key(), element('INPUT', 'text'), true],
    ['Enter in a field without a type', key(), element('INPUT'), true],
    ['Enter on a radio choice', key(), element('INPUT', 'radio'), true],
    ['Enter on a button', key(), element('BUTTON'), false],
    ['Enter on the disclosure', key(), element('SUMMARY'), false],
    ['Enter on a file field', key(), element('INPUT', 'file'), false],
    ['Shift+Enter', key({ shiftKey: true }), element('INPUT', 'text'), false],
    ['Ctrl+Enter', key({ ctrlKey: true }), element('INPUT', 'text'), false],
    ['Enter while an input method composes', key({ isComposing: true }), element('INPUT', 'text'), false],
    ['another key', key({ key: 'a' }), element('INPUT', 'text'), false],
    ['no target', key(), null, false],
  ])('%s goes on: %s', (_what, event, target, expected) => {
    expect(enterMovesOn(event, target)).toBe(expected);
  });
});

describe('the wizard kept while the user is on another page', () => {
  it('gives back a copy of what was kept, until it is forgotten', () => {
    expect(keptWizard()).toBeNull();
    const draft = { step: 3, furthest: 4, choices: { ...initialChoices(), vaultName: 'Trips' }, opening: initialChoices(), pickedFolder: '/mnt/b', userChoseCopyFolder: true };
    keepWizard(draft);
    // Changing the draft after keeping it, or what came back, changes nothing kept.
    draft.choices.vaultName = 'Other';
    const back = keptWizard()!;
    expect(back).toEqual({ ...draft, choices: { ...draft.choices, vaultName: 'Trips' } });
    back.step = 1;
    expect(keptWizard()!.step).toBe(3);
    keepWizard(null);
    expect(keptWizard()).toBeNull();
  });
});

describe('the starter categories', () => {
  it.each([
    ['every default', {}, [{ code: 'anime', enabled: true }], 'Photographs, Memes, Screenshots, Anime & Animated, Unsure'],
    ['memes and anime unticked', { memes: false, anime: false }, [{ code: 'memes', enabled: false }], 'Photographs, Screenshots, Unsure'],
    [
      'everything unticked, photographs included',
      { others: false, memes: false, screenshots: false, anime: false, unsure: false },
      [
        { code: 'memes', enabled: false },
        { code: 'screenshots', enabled: false },
        { code: 'unsure', enabled: false },
      ],
      'Photographs',
    ],
    ['a box ticked back', { memes: true }, [{ code: 'anime', enabled: true }], 'Photographs, Memes, Screenshots, Anime & Animated, Unsure'],
  ])('%s: calls and review line', (_what, categories, calls, line) => {
    const choices = { ...initialChoices(), categories };
    expect(categoryCalls(choices)).toEqual(calls);
    expect(categoriesReviewLine(choices)).toBe(line);
  });

  it('keeps Photographs on whatever is stored, and counts a box changed back as no change', () => {
    expect(wantedState({ categories: { others: false } }, 'others')).toBe(true);
    const opening = initialChoices();
    expect(choicesDiffer({ ...opening, categories: { memes: true } }, opening)).toBe(false);
    expect(choicesDiffer({ ...opening, categories: { memes: false } }, opening)).toBe(true);
  });
});

describe('the sharing step', () => {
  it('comes between the categories and the review, and writes the lessons switch', () => {
    const ids = wizardSteps.map((s) => s.id);
    expect(ids.indexOf('sharing')).toBe(ids.indexOf('categories') + 1);
    expect(ids.indexOf('review')).toBe(ids.indexOf('sharing') + 1);
    const read = { library_root: '/v', theme: 'dark', steward_sharing: null, training_photos_opt_in: true };
    expect(settingsFromChoices(read, { ...initialChoices(), lessonsSharing: true }).steward_sharing).toBe(true);
    // The photos switch is never written with the settings: only its own command turns it on.
    expect(settingsFromChoices(read, { ...initialChoices(), trainingPhotos: false }).training_photos_opt_in).toBe(true);
  });

  it('reviews both switches', () => {
    expect(sharingReviewLine(initialChoices())).toBe('Sorting lessons: Off · Photos: Off');
    expect(sharingReviewLine({ ...initialChoices(), lessonsSharing: true, trainingPhotos: true })).toBe('Sorting lessons: On · Photos: On');
  });

  it('shows only the disclosure fields that have a label, and none for a broken answer', () => {
    expect(disclosureFields(null)).toEqual([]);
    expect(disclosureFields({ fields: 'nope' } as never)).toEqual([]);
    expect(
      disclosureFields({
        fields: [
          { key: 'day', label: 'The day', example: '2026-09-08' },
          { key: 'blank', label: '  ', example: 'x' },
          null as never,
        ],
      }),
    ).toEqual([{ key: 'day', label: 'The day', example: '2026-09-08' }]);
  });
});

describe('the starter categories', () => {
  it('promise no filing the sorting does not do: a GIF is judged like any picture', () => {
    expect(starterCategories.find((c) => c.code === 'anime')?.note).toBe(
      'Nothing moves here yet. A GIF is judged like any picture: it goes with the memes only when it looks like one, and otherwise stays among your photographs.',
    );
  });
});
