// The Help page's topics: titles, groups, icons and search words, the tree built from a
// search, and the slot through which other pages ask Help to open a topic.

export interface HelpTopic {
  id: string;
  title: string;
  cardTitle?: string;
  treeIcon: string;
  cardIcon: string;
  cardFamily?: string;
  keywords: string;
}

const topicList: HelpTopic[] = [
  { id: 'start', title: 'Getting started', treeIcon: 'help', cardIcon: 'photos', keywords: 'vault install setup wizard onboarding new user first import' },
  { id: 'datahome', title: 'Where Orrerium keeps everything', treeIcon: 'folder', cardIcon: 'folder', keywords: 'pictures orrerium data location xdg local share vault folder app data appdata localappdata migration first launch upgrade settings move program files tiberon works install installed data folder recycle bin' },
  { id: 'vaults', title: 'Vaults', treeIcon: 'originals', cardIcon: 'aperture', keywords: 'library switch open archive delete recycle bin multiple vaults' },
  { id: 'promises', title: 'Promises', cardTitle: 'The promises Orrerium keeps', treeIcon: 'health', cardIcon: 'check', keywords: 'safety guarantees never modified converted recycle bin' },
  { id: 'privacy', title: 'What leaves this computer', treeIcon: 'key', cardIcon: 'key', cardFamily: 'system', keywords: 'opt in optin opt-in internet network offline telemetry tracking data share sharing sent send upload uploaded leaves leave outgoing anonymous checkin check-in relay ads advertising models download category categories sorting steward federated consent what leaves this computer' },
  { id: 'layout', title: 'Finding your way around', treeIcon: 'settings', cardIcon: 'help', keywords: 'sidebar navigation filters export csv gallery activity strip' },
  { id: 'dashboard', title: 'The Home dashboard', treeIcon: 'stats', cardIcon: 'stats', keywords: 'home landing screen stats odometer lifetime totals records fastest biggest day library size breakdown catalog size images previews everything total space taken live files per second cpu cores eta time left watch' },
  { id: 'filters', title: 'Search and the filter panel', treeIcon: 'search', cardIcon: 'review', keywords: 'camera lens iso rating gps raw folder import batch date range clear matching estimated photo text ocr search' },
  { id: 'detail', title: 'The photo detail panel', treeIcon: 'image', cardIcon: 'image', keywords: 'panel metadata exif rating caption keywords full screen escape' },
  { id: 'importing', title: 'Importing folders', cardTitle: 'Importing folders and archives', treeIcon: 'import', cardIcon: 'import', keywords: 'folder heic avif codec queue history undo pause resume iphone scan scan all lightroom classic catalogue lrcat lrdata image files previews' },
  { id: 'archives', title: 'Importing archives', cardTitle: 'Importing archives (.zip/.rar/.cbz/.cbr)', treeIcon: 'storage', cardIcon: 'import', keywords: 'zip rar scan scan all uncompressed password protected lightroom' },
  { id: 'lightroom', title: 'Importing from Lightroom Classic', treeIcon: 'import', cardIcon: 'import', keywords: 'lightroom classic lrcat catalog catalogue keywords collections ratings stars pick flag reject colour label color label caption title copyright gps develop settings xmp xside adobe library import' },
  { id: 'watched', title: 'Watched folders', treeIcon: 'update', cardIcon: 'import', keywords: 'auto import monitor folder sync unavailable' },
  { id: 'raw', title: 'RAW files', cardTitle: 'RAW files: two behaviours, one protection', treeIcon: 'image', cardIcon: 'image', keywords: 'nef cr2 cr3 crw arw sr2 dng orf rw2 raf pef srw dcr quick-view copy quick view full-quality working copy raw vault move back decoder' },
  { id: 'videos', title: 'Videos', cardTitle: 'Videos: limited support, on purpose', treeIcon: 'video', cardIcon: 'video', keywords: 'mp4 mov mkv webm m4v avi wmv mts video folder limited support count size move remove' },
  { id: 'originals', title: 'Protected copy', cardTitle: 'Protected copy: a second copy Orrerium guards', treeIcon: 'originals', cardIcon: 'image', keywords: 'backup second drive protected copy manifest resume' },
  { id: 'undng', title: 'Unpack DNGs — getting camera RAW files back', cardTitle: 'Unpack DNGs: getting camera RAW files back', treeIcon: 'storage', cardIcon: 'storage', keywords: 'unpack dng lightroom embedded original raw file nef cr2 arw tag 50828 50827 50973 md5 checksum recover extraction xside xmp maker notes recycle bin' },
  { id: 'organize', title: 'Library folder structure', treeIcon: 'albums', cardIcon: 'settings', keywords: 'folder structure year month reorganize migration' },
  { id: 'albums', title: 'Albums and catalog export', treeIcon: 'albums', cardIcon: 'albums', keywords: 'collections export catalog csv json column names' },
  { id: 'photoexport', title: 'Exporting a copy of your photos', treeIcon: 'import', cardIcon: 'image', keywords: 'copy export structure flat year month mirror manifest csv unique never overwrite forbidden destination free space' },
  { id: 'duplicates', title: 'Duplicates', cardTitle: 'Duplicates & keep rules', treeIcon: 'duplicates', cardIcon: 'duplicates', keywords: 'keep rules smart keep patterns burst crown archive edited version xmp rescan' },
  { id: 'burststacks', title: 'Burst stacks & similar photos', treeIcon: 'duplicates', cardIcon: 'duplicates', keywords: 'camera burst look-alikes similar photos find other photos like this looks alike same subject' },
  { id: 'redact', title: 'Cutting a region out and blacking it out', treeIcon: 'image', cardIcon: 'image', keywords: 'cut crop black out blacken redact quad selection recycle bin sensitive private id card document tilted region umbra' },
  { id: 'rotation', title: 'Turning photos the right way up', treeIcon: 'update', cardIcon: 'image', keywords: 'rotate rotation turn sideways upside down orientation note exif correct rotation portrait landscape ctrl+r which way is up words in the picture xside unconfirmed undo' },
  { id: 'reprocess', title: 'Reprocess library', treeIcon: 'update', cardIcon: 'review', keywords: 'sidecar json takeout facebook gps date mismatch' },
  { id: 'thumbnails', title: 'Rebuild thumbnails', treeIcon: 'image', cardIcon: 'review', keywords: 'rebuild rotation color space srgb grid regenerate' },
  { id: 'memes', title: 'Memes', cardTitle: 'Possible memes', treeIcon: 'memes', cardIcon: 'memes', keywords: 'screenshot flag move threshold score meme detector' },
  { id: 'sorting', title: 'Screenshots, Unsure & sorting', cardTitle: 'Screenshots, Unsure, and the Sorting screen', treeIcon: 'duplicates', cardIcon: 'review', keywords: 'unsure screenshots keyboard shortcuts learning band file it categories registry reclassify wrong place recycle delete all boarding passes tickets entry tickets pass review passes' },
  { id: 'steward', title: 'Sort the Others and teaching Steward', treeIcon: 'sparkle', cardIcon: 'sparkle', keywords: 'sort the others steward trainer teach lessons parcel send mossgate relay mark for deletion delete key back one accept every photograph guess batch review correct all approved confirm photographs mass confirm set category steward model download install go back check for a new model version' },
  { id: 'straighten', title: 'Straighten a folder', treeIcon: 'update', cardIcon: 'folder', keywords: 'archive tidy organise sort messy folder nas external drive raw non-raw others fast thorough plan typed move undo' },
  { id: 'text', title: 'Text in photos', treeIcon: 'text', cardIcon: 'text', keywords: 'ocr search read words receipts signs text recognition tesseract' },
  { id: 'autodescribe', title: 'Describing your photos', treeIcon: 'sparkle', cardIcon: 'text', keywords: 'description caption sentence tags quick-view copy full-quality copy' },
  { id: 'ai', title: 'AI', treeIcon: 'sparkle', cardIcon: 'sparkle', keywords: 'on-device local model gpu graphics card checksum install' },
  { id: 'updates', title: 'Updates', treeIcon: 'update', cardIcon: 'sparkle', keywords: 'version download install signed update available' },
  { id: 'computeruse', title: 'How much of this computer', treeIcon: 'settings', cardIcon: 'settings', keywords: 'cpu memory disk background priority overnight away' },
  { id: 'speed', title: 'Speed and editions', treeIcon: 'health', cardIcon: 'settings', keywords: 'low power balanced maximum full power edition everyday summit benchmark cuda nvidia antivirus clamav virus scanner exclusions priority' },
  { id: 'errors', title: 'Import errors', cardTitle: 'Import errors, explained', treeIcon: 'warning', cardIcon: 'close', keywords: 'access denied disk full drive error unreadable copy verify' },
  { id: 'paths', title: 'Where things live', treeIcon: 'folder', cardIcon: 'settings', keywords: 'where files live folder locations app data manifests' },
  { id: 'jargon', title: 'Jargon & glossary', treeIcon: 'help', cardIcon: 'text', keywords: 'glossary definitions terms xside xmp sidecar quick-view copy working copy best copy protected copy steward mossgate lesson brains category store review queue' },
  { id: 'imageformats', title: 'Image formats Orrerium understands', treeIcon: 'image', cardIcon: 'image', keywords: 'jpeg png gif bmp webp heic heif avif tiff dng raw jpeg2000 jp2 psd psb exr hdr ultra hdr proraw pcx tga pict macpaint sun raster xbm xpm ilbm iff photocd flashpix jxr wbmp djvu wmf emf codec decode supported formats reference' },
  { id: 'archiveformats', title: 'Archives Orrerium can import from', treeIcon: 'storage', cardIcon: 'import', keywords: 'zip rar 7z sevenzip tar gzip bzip2 xz zstd cab iso disc image cbz cbr comic dmg mac takeout scan import archive formats reference' },
  { id: 'customs', title: 'Import rules that all Tiberon apps follow', treeIcon: 'link', cardIcon: 'check', keywords: 'import protocol manifest inspection clearance admission scan review go process tiberon fleet law rules' },
];

export const helpTopicList: readonly HelpTopic[] = topicList;

/** Topic id → title, as the tree and the popover links show it. */
export const helpTopics: Readonly<Record<string, string>> = Object.fromEntries(topicList.map((t) => [t.id, t.title]));

/** Topic id → search words. */
export const helpKeywords: Readonly<Record<string, string>> = Object.fromEntries(topicList.map((t) => [t.id, t.keywords]));

export function topicById(id: string): HelpTopic | undefined {
  return topicList.find((t) => t.id === id);
}

export interface HelpGroup {
  key: string;
  label: string;
  icon: string;
  family?: string;
  topics: readonly string[];
}

export const helpGroups: readonly HelpGroup[] = [
  { key: 'orientation', label: 'Orientation', icon: 'help', topics: ['start', 'datahome', 'vaults', 'promises', 'privacy', 'layout', 'dashboard', 'filters', 'detail'] },
  { key: 'importing', label: 'Importing', icon: 'import', topics: ['importing', 'archives', 'lightroom', 'watched'] },
  { key: 'raw-video', label: 'RAW & video', icon: 'video', topics: ['raw', 'videos', 'originals', 'undng'] },
  { key: 'organizing', label: 'Organizing your library', icon: 'albums', topics: ['organize', 'albums', 'photoexport'] },
  {
    key: 'cleanup',
    label: 'Duplicates & clean-up',
    icon: 'duplicates',
    topics: ['duplicates', 'burststacks', 'redact', 'rotation', 'reprocess', 'thumbnails', 'memes', 'sorting', 'steward', 'straighten'],
  },
  { key: 'ai', label: 'Text, descriptions & AI', icon: 'sparkle', topics: ['text', 'autodescribe', 'ai'] },
  { key: 'system', label: 'Performance & system', icon: 'settings', topics: ['updates', 'computeruse', 'speed'] },
  { key: 'reference', label: 'Reference', icon: 'link', family: 'system', topics: ['errors', 'paths', 'jargon', 'imageformats', 'archiveformats', 'customs'] },
];

/** The order of the article cards: the tree's, except that Steward follows the cutting-out article. */
export function cardOrder(group: HelpGroup): string[] {
  if (group.key !== 'cleanup') return [...group.topics];
  const rest = group.topics.filter((t) => t !== 'steward');
  rest.splice(rest.indexOf('redact') + 1, 0, 'steward');
  return rest;
}

export function isHelpTopic(id: unknown): id is string {
  return typeof id === 'string' && Object.hasOwn(helpTopics, id);
}

/** Whether a topic passes a search: the query, trimmed, inside its title and search words. */
export function topicMatches(id: string, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return `${helpTopics[id]} ${helpKeywords[id]}`.toLowerCase().includes(q);
}

export interface HelpTreeNode {
  key: string;
  label: string;
  icon: string;
  family?: string;
  items: { key: string; label: string; icon: string; family?: string }[];
}

export function helpTreeNodes(query: string): HelpTreeNode[] {
  return helpGroups
    .map((g) => ({
      key: g.key,
      label: g.label,
      icon: g.icon,
      family: g.family,
      items: g.topics
        .filter((id) => topicMatches(id, query))
        .map((id) => ({ key: id, label: helpTopics[id], icon: topicById(id)!.treeIcon, family: g.family })),
    }))
    .filter((g) => g.items.length > 0);
}

export function groupOfTopic(id: string): string | undefined {
  return helpGroups.find((g) => g.topics.includes(id))?.key;
}

/**
 * What an article describes that may not be in this version: pages of the rail, places in
 * Settings (by focus key), or a feature of a page that is here (named in words). An article
 * whose subject is missing keeps its text for when it arrives, under a note that says so.
 */
interface TopicNeeds {
  pages?: readonly string[];
  settings?: readonly string[];
  feature?: string;
}

const topicNeeds: Readonly<Record<string, TopicNeeds>> = {
  videos: { pages: ['videos'], settings: ['videos'] },
  undng: { pages: ['unpackdngs'] },
  memes: { pages: ['memes'], settings: ['memes'] },
  sorting: { pages: ['sorting'] },
  steward: { pages: ['trainer'] },
  ai: { pages: ['ai'] },
  text: { settings: ['text'] },
  straighten: { settings: ['straighten'] },
  thumbnails: { settings: ['thumbnails'] },
  updates: { settings: ['updates'] },
  // Redaction (a tile's menu) and exporting (the Photos page) are built into their pages:
  // their articles need nothing more.
};

/** What this version lacks of an article's subject, in words; empty when it has it all. */
export function missingForTopic(
  id: string,
  pageHere: (key: string) => boolean,
  settingHere: (key: string) => boolean,
  pageName: (key: string) => string,
  settingName: (key: string) => string,
): string[] {
  const needs = Object.hasOwn(topicNeeds, id) ? topicNeeds[id] : undefined;
  if (!needs) return [];
  const missing: string[] = [];
  for (const key of needs.pages ?? []) if (!pageHere(key)) missing.push(`the ${pageName(key)} page`);
  for (const key of needs.settings ?? []) if (!settingHere(key)) missing.push(settingName(key));
  if (needs.feature) missing.push(needs.feature);
  return missing;
}

/** The note above an article whose subject this version does not have yet. */
export function notYetNote(missing: readonly string[]): string | null {
  if (missing.length === 0) return null;
  const list = missing.length === 1 ? missing[0] : `${missing.slice(0, -1).join(', ')} and ${missing[missing.length - 1]}`;
  return `Not in this version yet: this version of Orrerium does not have ${list}. This article describes how it will work.`;
}

/** The active topic for the cards' offsets from the body's top, in tree order. */
export function activeTopicFor(offsets: readonly { id: string; offset: number }[], previous: string): string {
  let best: { id: string; offset: number } | null = null;
  for (const entry of offsets) {
    if (entry.offset <= 96 && (best === null || entry.offset > best.offset)) best = entry;
  }
  return best ? best.id : previous;
}

// The pending request: one topic another page asked Help to open.
let pending: string | null = null;
const listeners = new Set<(id: string) => void>();

export function requestHelpTopic(id: string): void {
  pending = id;
  if (!id) return;
  for (const listener of [...listeners]) listener(id);
}

export function takePendingHelpTopic(): string | null {
  const id = pending;
  pending = null;
  return id || null;
}

export function onHelpTopicRequest(listener: (id: string) => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}
