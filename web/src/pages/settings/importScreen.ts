// Settings › Import: what each transfer mode means, in the words the Import screen and the
// import card both show, and the fixed list of stages a photo passes through.

export const copyHeadline = 'Orrerium copies your photographs in. Your folders are never changed.';
export const copyConsequences = [
  'Every file you import stays exactly where it was — a second copy goes into the library.',
  'Copying uses disk twice. Nothing you point Orrerium at is ever changed.',
  'This is the default, and it is what a vault does unless somebody actively chooses otherwise.',
];
export const moveHeadline = 'Orrerium clears out your source files. Each one goes to the Trash once its copy is verified.';
export const moveConsequences = [
  'Your source file is removed only after Orrerium has proved its own copy is identical — never before.',
  'It goes to the Trash, never a permanent delete. A change of mind costs you a restore and nothing else.',
  'A duplicate that Orrerium declines goes to the Trash too, once the copy it matched is proved to be in your library.',
  'If anything does not finish or cannot be checked, your source file stays exactly where it is: a failed check, a cancelled run, a file held for you to review, or anything inside an archive, which Orrerium never changes.',
  'With Verify every copy switched off, nothing is cleared out.',
  'Importing uses disk once rather than twice, which is the reason to choose this.',
];
export const orderSteps = [
  'Orrerium copies the file into your library.',
  'It re-reads its own copy and proves it is identical to your source file, byte for byte.',
  'It writes the photograph into the catalog and commits it.',
  'Only then does your source file go to the Trash.',
];
export const copyCaveat =
  'One more thing, about RAW files: Orrerium copies each one into your library like any other photo, and your own RAW file stays where it is, in either mode.';
export const moveCaveat =
  'One exception: a RAW file is never cleared out, even in this mode. Orrerium copies it into your library and checks the copy, and your own RAW file stays where it is.';

export interface PipelineStage {
  id: string;
  lane: string;
  label: string;
  badge: string;
  live: string | null;
  code: string[];
  detail: string;
}

const once = 'Scanned Once';
const parallel = 'Every File — In Parallel';
const serial = 'Every File — One At A Time';

export const pipelineStages: readonly PipelineStage[] = [
  {
    id: 'scan',
    lane: once,
    label: 'Scan The Folder',
    badge: 'always',
    live: 'looking through the folder',
    code: ['importer::scan_folder'],
    detail: 'Walks the folder you pointed it at and skips anything the catalog already knows about. This step only looks — it never touches a file.',
  },
  {
    id: 'copy_hash',
    lane: parallel,
    label: 'Copy & Hash',
    badge: 'always',
    live: 'copying + hashing',
    code: ['importer::prepare_one', 'importer::prepare_raw'],
    detail:
      'Streams the file into a private staging area while a BLAKE3 hash is computed from the same bytes. A RAW file is never copied here — it is hashed in place, read-only, exactly where you put it.',
  },
  {
    id: 'verify',
    lane: parallel,
    label: 'Verify The Copy',
    badge: 'settings: Verify Copies',
    live: 'verifying every byte',
    code: ['importer::prepare_one → hash_file'],
    detail:
      'Re-reads the staged copy and re-hashes it, refusing to continue unless it matches the source byte-for-byte. The copy is never trusted just because the operating system said the write finished.',
  },
  {
    id: 'metadata',
    lane: parallel,
    label: 'Read EXIF & GPS',
    badge: 'always',
    live: null,
    code: ['importer::extract_full_metadata'],
    detail:
      "Reads camera make/model, capture time, GPS and orientation from the file itself, and merges in anything a sidecar or XMP file adds — additive only. The photo's own existing fields are never overwritten, only filled in where they were blank.",
  },
  {
    id: 'fingerprint',
    lane: parallel,
    label: 'Decode & Fingerprint',
    badge: 'photos only',
    live: 'fingerprinting',
    code: ['importer::prepare_one → decode::decode_image', 'phash::canonical_phash_from_luma'],
    detail:
      'One full decode of the image produces a perceptual fingerprint (for spotting near-duplicates later) and its pixel dimensions. A video, or a file this computer simply cannot decode, skips this and still imports — just without a fingerprint, flagged for a human to look at rather than guessed at.',
  },
  {
    id: 'ocr',
    lane: parallel,
    label: 'Read Any Text',
    badge: 'settings: OCR On Import',
    live: null,
    code: ['ocr::import_pass'],
    detail:
      'The same decode is read for on-page text — off by default, and forced off in Low Power mode. A photo with no legible text produces no signal at all; nothing is guessed. The heavier “which way is up” rotation vote runs separately, in the Read All Unread Photos sweep, not on every import.',
  },
  {
    id: 'classify',
    lane: parallel,
    label: 'Classify',
    badge: 'photos only',
    live: null,
    code: ['meme::assess_with_luma'],
    detail:
      'Scores the image against meme/screenshot signals — dense on-page text, no camera EXIF at all, flat colour blocks, phone status bars, caption bands — to judge whether it looks like something other than a photograph. This score decides the Route step near the end, not where the file lands right now.',
  },
  {
    id: 'thumbnail',
    lane: parallel,
    label: 'Make Thumbnail',
    badge: 'photos only',
    live: 'making thumbnails',
    code: ['importer::prepare_one → imgprep::prepare_for_derivative', 'encode_jpeg'],
    detail: "Builds the small preview the gallery shows, corrected for orientation and colour profile. Always a derivative — the best copy's pixels are never touched to make one.",
  },
  {
    id: 'match',
    lane: serial,
    label: 'Check For Duplicates',
    badge: 'always',
    live: 'checking against your library',
    code: ['importer::run_queue_entry → best_non_pair_match', 'importer::hold_for_review'],
    detail:
      'An exact byte match is archived as a duplicate, never imported twice. A close-but-not-exact match is held in the review queue for you to decide — unless the fingerprint is too unreliable to trust, in which case it is admitted rather than asked about.',
  },
  {
    id: 'place',
    lane: serial,
    label: 'File Into Its Folder',
    badge: 'always',
    live: 'filing into the library',
    code: ['importer::place_new_photo_with_meta', 'folders::dir_for', 'folders::library_home_dir'],
    detail:
      'Composes the real folder — category, size tier, year, month, and (only if you turned it on) day — and moves the verified copy there. A brand-new photo defaults to Photographs/Originals.',
  },
  {
    id: 'catalog',
    lane: serial,
    label: 'Write The Catalog',
    badge: 'always',
    live: 'writing the catalog',
    code: ['importer::place_new_photo_with_meta', 'quality::assign_at_import', 'ledger::append'],
    detail:
      "One row records the photo for good: its metadata, its quality tier (auto-assigned from camera make/model and megapixels — your own re-tag always wins over the machine's), and a ledger entry recording exactly what happened.",
  },
  {
    id: 'fullcopy',
    lane: serial,
    label: 'Decide Its Quick-View Copy',
    badge: 'policy',
    live: null,
    code: ['fullcopy::ensure_full_copy', 'fullcopy_policy::verdict'],
    detail:
      "A RAW file always gets a persistent Quick-View Copy. A JPEG only gets one if its category is flagged to need them (Photographs, today) AND it is tagged High quality — Memes and Screenshots never even ask. Everything else can still get a copy generated on demand later; it just doesn't sit on disk forever.",
  },
  {
    id: 'route',
    lane: serial,
    label: 'Route Memes & Screenshots',
    badge: 'conditional',
    live: null,
    code: ['importer::stamp_decode_meta → maybe_auto_route', 'meme::route_photo', 'steward_adapter::reattach_sort_verdict'],
    detail:
      "If Classify's score crosses your threshold, the photo is moved again — out of Photographs and into Memes or Screenshots — and the move teaches Steward. A hash you already corrected before is filed by that past decision first, ahead of the classifier getting a vote.",
  },
];

/** Consecutive stages of one lane, each stage with its number in the whole list (from 1). */
export function pipelineLanes(stages: readonly PipelineStage[] = pipelineStages): Array<{ lane: string; stages: Array<PipelineStage & { n: number }> }> {
  const lanes: Array<{ lane: string; stages: Array<PipelineStage & { n: number }> }> = [];
  stages.forEach((stage, i) => {
    const last = lanes[lanes.length - 1];
    if (last && last.lane === stage.lane) last.stages.push({ ...stage, n: i + 1 });
    else lanes.push({ lane: stage.lane, stages: [{ ...stage, n: i + 1 }] });
  });
  return lanes;
}

/** A badge's shown text and tone. */
export function badgeView(badge: string): { text: string; tone: string } {
  const text = badge.startsWith('settings: ') ? `Settings — ${badge.slice('settings: '.length)}` : badge;
  const tone = badge === 'always' ? 'accent' : badge === 'photos only' ? 'good' : badge === 'policy' ? 'purple' : badge === 'conditional' ? 'warn' : 'dim';
  return { text, tone };
}
