// The browser preview's answers for the library-layout cards, on the made-up library: the
// layout in force and made-up analyses. Nothing can be moved in the preview, so the starts
// say so in a sentence.

import { registerPreviewAnswers } from '../../lib/preview/answers';
import { previewState } from '../../lib/preview/state';
import type { ConformReport, LayoutChangePlan, LayoutStatus } from './layout';

const PHOTOS = 48213;
const GB = 1024 ** 3;
const layouts: [string, string][] = [
  ['yyyy_mm_mmm', '2024/07 JUL'],
  ['yyyy_mm_mmm_dd', '2024/07 JUL/15'],
  ['yyyy_mm', '2024/07'],
  ['yyyy_mmm', '2024/JUL'],
  ['yyyy_mm_dd', '2024/07/15'],
  ['yyyy', '2024'],
];
const cannotMove = 'Reorganising needs the real app — the demo has no files to move.';

function parse(text: unknown): [string, string] {
  const t = typeof text === 'string' ? text.trim() : '';
  return layouts.find(([value]) => value === t) ?? layouts[0];
}

function library(): string {
  return String(previewState.settings.library_root ?? '');
}

function status(): LayoutStatus {
  const [current, label] = parse(previewState.settings.library_layout);
  return {
    current,
    current_label: label,
    options: layouts.map(([value, l]) => ({ value, label: l, is_current: value === current })),
    freely_changeable: false,
    photos: PHOTOS,
  };
}

function analyse(args: Record<string, unknown>): LayoutChangePlan {
  const [current, currentLabel] = parse(previewState.settings.library_layout);
  const [target, targetLabel] = parse(args.target);
  const moving = target === current ? 0 : PHOTOS - 412;
  return {
    library_path: library(),
    current_layout: current,
    current_layout_label: currentLabel,
    target_layout: target,
    target_layout_label: targetLabel,
    photos_scanned: PHOTOS,
    already_filed: PHOTOS - 412 - moving,
    to_move: moving,
    to_move_bytes: moving * 3_340_000,
    place_roots: moving > 0 ? [`${library()}/Photographs/Originals`, `${library()}/Memes/Originals`] : [],
    cannot_move: 0,
    cannot: [
      {
        reason: 'Not filed in a dated folder, so there is nothing to restructure. These stay exactly where they are.',
        count: 412,
        samples: [`${library()}/Scans/letter-1998.tif`],
      },
    ],
    bytes_required: moving > 0 ? Math.floor(48_000_000 * 1.02) : 0,
    free_bytes: 812 * GB,
    fits: true,
  };
}

function conform(): ConformReport {
  const [, label] = parse(previewState.settings.library_layout);
  return {
    library_path: library(),
    layout_label: label,
    photos_scanned: PHOTOS,
    conformant: PHOTOS - 3,
    to_move: 3,
    to_move_bytes: 3 * 3_340_000,
    wrong_folder: 2,
    wrong_date: 1,
    changes: [
      { name: 'IMG_2231.JPG', from: `${library()}/Photographs/Originals/2019/04 APR`, to: `${library()}/Memes/Originals/2019/04 APR` },
      { name: 'Screenshot_0412.png', from: `${library()}/Photographs/Originals/2021/08 AUG`, to: `${library()}/Screenshots/Originals/2021/08 AUG` },
      { name: 'DSC_0912.JPG', from: `${library()}/Photographs/Originals/2021/08`, to: `${library()}/Photographs/Originals/2021/08 AUG` },
    ],
    cannot_move: 0,
    cannot: [],
    bytes_required: Math.floor(3_340_000 * 1.02),
    free_bytes: 812 * GB,
    fits: true,
  };
}

registerPreviewAnswers({
  library_layout_status: () => status(),
  library_restructure_analyze: (a) => analyse(a),
  library_conform_analyze: () => conform(),
  library_restructure_start: () => {
    throw new Error(cannotMove);
  },
  library_conform_start: () => {
    throw new Error(cannotMove);
  },
  restructure_status: () => [],
});
