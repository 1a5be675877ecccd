// The manual's text. Every article is static markup written here, never built from
// anything the program reads, so it can be placed in the page as it stands.

import { STAGE_WORD } from '../../lib/release';
import { desktopTrash } from '../../lib/trash';

export interface ImportErrorKind {
  code: string;
  title: string;
  what: string;
  fix: string;
}

export const importErrorKinds: readonly ImportErrorKind[] = [
  {
    code: 'access_denied',
    title: 'Linux refused access',
    what: 'The file or its folder does not let your user account read it, or the library folder does not let Orrerium write there.',
    fix: 'Check the permissions of the source folder in the file manager (or with ls -l). Files copied from another computer or a phone are sometimes owned by another user. Fix the permissions, then retry the failed files.',
  },
  {
    code: 'file_missing',
    title: 'File disappeared',
    what: 'The file was there when the folder was scanned and gone when Orrerium came to copy it: it was moved, renamed or deleted in between, or the drive was unplugged.',
    fix: 'Put the file back (or plug the drive in again) and retry the failed files, or scan the folder again.',
  },
  {
    code: 'copy_verify_failed',
    title: 'Copy did not match',
    what: 'Orrerium reads every copy back and compares it with the source. This copy came out different, so it was thrown away and the source was left untouched.',
    fix: 'Retry the failed files. If it happens again with the same files, the drive or its cable may be failing: copy the photos somewhere safe first.',
  },
  {
    code: 'disk_full',
    title: 'Library drive full',
    what: 'The drive your library lives on ran out of room while the files were being copied. The file was not added, and its source was left where it was.',
    fix: 'Free some space on the library drive (empty the Trash, move other files away), then retry the failed files. Orrerium does not start an import while the drive is below the free-space floor set under Settings › Power.',
  },
  {
    code: 'drive_error',
    title: 'Drive hardware error',
    what: 'The operating system reported an input/output error while reading or writing. That usually means a failing drive, a loose cable or a memory card that is wearing out.',
    fix: 'Copy what you can from that drive to a healthy one first, then import from the copy.',
  },
  {
    code: 'unreadable_image',
    title: 'Unreadable image',
    what: 'The file has a photo extension but no decoder could read it: it is cut short, damaged, or in a format this computer has no decoder for.',
    fix: 'Open the file in another viewer. If it does not open there either, it is damaged. If it does, see Image formats Orrerium understands for the package that brings its decoder.',
  },
  {
    code: 'other',
    title: 'Anything else',
    what: 'A problem that fits none of the kinds above. The history shows the sentence Orrerium wrote for it.',
    fix: 'Read that sentence, retry the failed files, and send a bug report if it keeps happening.',
  },
];

export const helpArticles: Readonly<Record<string, string>> = {
  start: `
<p>Orrerium keeps your photos in a <strong>vault</strong>: one library folder that it organises for you. When you have no vault yet, the Vaults page shows the New vault wizard: you name the vault, choose its drive and make the few choices that belong to it. Nothing is created until the last step, "Create vault".</p>
<ol>
<li>Make the vault. By default it lives in <code>~/Pictures/Orrerium/&lt;name&gt;</code>; you can choose another drive you have added instead.</li>
<li>Import one small folder first, on the Import page, so you can see what happens to your files before you trust Orrerium with everything.</li>
<li>Then settle into the everyday loop: <strong>import</strong>, then <strong>clean up</strong> (duplicates<span data-page="memes">, memes and screenshots</span><span data-page="sorting">, sorting</span>) while the next import waits its turn.</li>
</ol>
<p class="tip">An import copies your files. Your source files stay where they are unless you choose Move, and even then a source file only goes to the Trash once its copy has been proved identical.</p>`,

  datahome: `
<p>Your photos live in the vault folder you chose, by default under <code>~/Pictures/Orrerium/</code>. Inside every vault a hidden folder, <code>.orrerium</code>, holds Orrerium's working files for that vault: the catalog, thumbnails and the staging folder used while importing.</p>
<p>Orrerium's own data (<code>settings.json</code>, the list of vaults, journals, logs and downloaded AI models) lives in its <strong>data home</strong>: <code>~/.local/share/Orrerium</code> (or <code>Orrerium</code> inside the folder <code>$XDG_DATA_HOME</code> names, when you set it), or a <code>data</code> folder beside the program when it was installed that way.</p>
<p>Earlier versions kept these files in <code>~/Pictures/Orrerium/_Orrerium App Data</code>, and older ones in <code>~/.config/com.marlowfen.orrerium</code> and <code>~/.local/share/com.marlowfen.orrerium/models</code>. Each time Orrerium starts it moves whatever is still there into the data home, file by file: every copy is checked before the original is deleted, and a move cut short resumes at the next start. The old logs, and cuts or converted scans still waiting in the Import queue, stay where they are. When the old folder holds nothing more to move it leaves a <code>MOVED-TO.txt</code> note there.</p>
<p class="warn">If some files could not be moved, a banner at the top of Settings lists them. Those files stay where they were, and Orrerium tries again at the next start.</p>`,

  vaults: `
<p>A vault is one photo library: a folder of photos plus the catalog Orrerium keeps about them. You can have several and switch between them; only one is open at a time.</p>
<h3>Creating a vault</h3>
<p>Give it a name and pick a drive. Orrerium makes an <code>Orrerium</code> folder on that drive and the vault inside it.</p>
<h3>A vault that lives somewhere else (older installs)</h3>
<p>Vaults live in <code>~/Pictures/Orrerium</code> or in the <code>Orrerium</code> folder of a drive you added. A vault made by an older version may sit somewhere else: you can still open and browse it, but Orrerium will not file new photographs into it. Move it from Settings › Vault &amp; folders › Library folders ("Move this vault to another drive"): every file is copied and checked before the old copies are removed.</p>
<h3>A drive that changed its mount point</h3>
<p>On Linux a removable drive can be mounted at a different place (for example <code>/media/you/Photos1</code> instead of <code>/media/you/Photos</code>). When a vault's drive seems to be missing, the Vaults page offers to point it at the new mount point, once it has proved by the file system's UUID that it is the same drive. Only Orrerium's records change; no photograph is moved or changed, and the change can be undone.</p>
<h3>Switching</h3>
<p>Open another vault from the Vaults page. Jobs of the vault you leave must be finished or paused first.</p>
<h3>Archiving</h3>
<p>Archiving moves a vault out of the everyday list into the Archived list; nothing on disk is touched, and Unarchive puts it straight back. The vault you have open cannot be archived: open a different one first. "Remove from list" only forgets a vault here and deletes nothing.</p>
<h3>Deleting a vault to the Trash</h3>
<p>Only an archived vault that is not open can be deleted. You ask for the deletion first, and a day of waiting starts; after that, typing the vault's name exactly sends the whole vault folder to the Trash, where the file manager can restore it.</p>`,

  promises: `
<ul class="promises">
<li data-safety>Your source files are never changed. Copy leaves them where they are. Move sends a source file to the Trash only after its copy in the library has been read back and proved identical; files inside a ZIP or RAR are never removed.</li>
<li data-safety>RAW files are never rewritten: not their pixels, not their metadata. What Orrerium records about a RAW goes into the xside beside it. See <a href="#raw">RAW files</a>.</li>
<li data-safety>What Orrerium removes goes to the Trash, where the file manager can restore it. The one exception is a duplicate sweep you yourself ask to be permanent: that deletes the extra copies outright and cannot be undone.</li>
<li>${desktopTrash} For a photo that left your library, use Undo instead: it brings the photo back with everything Orrerium knew about it, while a file restored from the Trash comes back without its place in Orrerium.</li>
<li data-safety>The newest destructive action (a deletion, a mass recycle, a duplicate clean-up, a move) can be undone as a whole. Undo is one level deep: a new destructive action replaces the previous one.</li>
<li data-safety>A write of merged details into a photo only adds: nothing the file already says is changed, not one pixel is touched, and the file can be put back byte for byte.</li>
</ul>`,

  privacy: `
<p>Orrerium works on this computer. Nothing leaves it unless a switch you turned on says so, and every such switch is listed in one place: Settings › What leaves this computer.</p>
<h3>Never sent, and there is no switch for it</h3>
<ul>
<li>Your photos, videos and RAW files (unless you switch on "Photos for training (${STAGE_WORD})" yourself).</li>
<li>Thumbnails, previews and Quick-View Copies.</li>
<li>File names, folder names and paths.</li>
<li>Text Orrerium reads inside a photo, and any description it writes.</li>
<li>Dates, camera details, GPS locations and any other metadata.</li>
<li>What you search for, and what came back.</li>
<li>Your name, your email, and any account: Orrerium has none.</li>
</ul>
<h3>The switches, in the order Settings lists them</h3>
<ol>
<li><strong>Checking for updates</strong>: once a day Orrerium asks for one small file naming the newest version. On by default; off means only when you press the button.</li>
<li><strong>Counting this install</strong>: a random install id and the version number. Off by default.</li>
<li><strong>AI features</strong>: nothing until you press install for a model; then the model file and its published checksum are fetched from its publisher. Off by default.</li>
<li><strong>The category store</strong>: its online part is not live yet, so nothing is downloaded, and a category you suggest waits on this disk. Connecting to the shared list of category names (Settings › Sorting &amp; duplicates › Category store) sends the enrolment code you type, once; after that only the category names you add. Never a photo, a file name or a path.</li>
<li><strong>Sharing what the sorter learns (analytics)</strong>: usage counts only: how many photos an import brought in, held and found as duplicates, how many you sorted by hand, which feature you opened, and when you flip this switch, each with the install id, the version and the day. Never a photo, name or path. Off until you turn it on: while it is off nothing is counted and no record is kept. There is no server for it yet, so nothing is sent; records wait in a small, size-capped folder on this disk, and Settings › What leaves this computer shows them and deletes them.</li>
<li><strong>Teaching the shared sorter</strong>: the lessons Steward learns from your sorting, never the photos (see <a href="#steward">Sort the Others and teaching Steward</a>). Off until you turn it on.</li>
<li><strong>Showing ads to support development</strong>: no ad network is connected, so it loads and sends nothing.</li>
</ol>
<h3>If this page is ever wrong</h3>
<p>If you find Orrerium sending something this page does not mention, that is a bug. Turn the switches off and send a bug report.</p>`,

  layout: `
<p>The rail on the left holds every page, in groups you can open and close:</p>
<ul>
<li><strong>Library</strong>: Home (when "Open on Home" is on), Photos<span data-page="videos">, Videos</span>, Albums. <strong>Import</strong> stands on its own.</li>
<li><strong>Clean up</strong>: Duplicates<span data-page="memes">, Memes</span><span data-page="unpackdngs">, Unpack DNGs</span>. A badge on Duplicates counts the files waiting for you to review.</li>
<li data-page="sorting trainer ai"><strong>Steward &amp; AI</strong>: <span data-page="sorting">Sorting, </span><span data-page="trainer">Sort the Others, </span><span data-page="ai">AI</span>.</li>
<li><strong>Safety &amp; storage</strong>: Protected copy, Vaults<span data-page="connected">, Connected libraries</span>, Activity.</li>
</ul>
<p>Help and Settings stand at the foot of the rail, with the activity strip: while work runs it shows what is running; click it to go to that work. Below it is the name of the open vault.</p>
<p>Help and Settings have a list down the left side: choose an entry to jump to it, or type in the search box above the list to narrow it.</p>`,

  dashboard: `
<p>Home shows what your library holds, what is running and what is next, in four cards: Ever, Records, In the library, and import totals by time window. It reads the library's counts each time it opens, which takes a moment on a very large library.</p>
<h3>"Ever": the counters that never go down</h3>
<p>Lifetime counters add up everything Orrerium has done, even after photos are deleted.</p>
<h3>Records, and the one thing they refuse to guess</h3>
<p>The three fastest imports, the biggest run and the biggest day, each a real run worked out again from the import history every time. A run is timed from the end of the folder scan to the end of the import; a run without a timing counts towards the totals and the biggest day, but never gets a speed record.</p>
<h3>Library size, and why it has a date on it</h3>
<p>Measuring every file takes time, so "In the library" shows the last measurement and its date; "Recheck" measures again. Your own pictures come first, each counted once; then what Orrerium made from them (Previews) and its catalog, and "Everything" adds the three together.</p>
<h3>Watching a big job run</h3>
<p>While an import or a background job runs, a strip on Home follows it; "Show details" unfolds the live numbers: the current speed, a time-left range, the best speed of this run against your fastest recorded run, processor load and how busy each stage is. Every figure is measured over the last twelve seconds, never made up to fill a gap.</p>
<p class="tip">If you prefer to open straight on Photos, switch off "Open on Home" under Settings › Appearance › Start screen.</p>`,

  filters: `
<h3>Search vs. Photo text</h3>
<p>On the Photos page the filter panel has two text boxes. <strong>Search</strong> matches the file name, path, keywords, title and caption that the library records. <strong>Photo text</strong> matches only words read inside the picture itself (see <a href="#text">Text in photos</a>). Both read every photo, so while one is set the count is shown as "Matching (estimate)".</p>
<h3>The rest of the panel</h3>
<p>Camera, Lens, From and To dates, ISO min and max, Rating, Has GPS, RAW, Text (has text or not), Folder and Import (one import batch) narrow the grid further. Every filter combines with the others; "Clear filters" empties them all. The same filters choose what an export takes (see <a href="#photoexport">Exporting a copy of your photos</a>).</p>
<p data-page="ai" class="tip">The separate "Describe a photo" search above the grid is the AI search; the filters do not apply to its results.</p>`,

  detail: `
<p>Click a photo on the Photos page to open its side panel; right-click it for a short menu. The panel shows the photo's preview (its working copy), then everything Orrerium knows: when it was taken, its size and path, camera and exposure, location, rating, title, caption and keywords, its quality tier, which copies exist, the text read inside it and its description.</p>
<p>From the panel you can turn the photo, view it full screen, find similar photos, and add it to albums or take it out of them (see <a href="#albums">Albums and catalog export</a>). "Reveal best copy" shows the photo's file in the file manager. To move a photo into another category, right-click it and choose "Move to…"; to send it to the Trash, open it full screen and choose "Send to the Trash…".</p>
<p><kbd>Esc</kbd> closes the panel and the full-screen view. Orrerium does not play videos: open a video from disk to play it.</p>`,

  importing: `
<p>Every folder or archive you add to the Import page becomes one import card, which walks through four stages. Nothing is copied until you say Go.</p>
<h3>Stage 1: Scan, which makes the plan</h3>
<p>Orrerium reads the source and decides, file by file, what it would bring in, what the library already holds and what it will skip. "Scan all" counts every waiting folder and archive in the queue, one after another.</p>
<h3>Stage 2: Review, and the Copy or Move choice</h3>
<p>Check the plan. <strong>Copy</strong> leaves your source files where they are. <strong>Move</strong> sends each source file to the Trash once its copy has been read back and proved identical; it needs "Verify copies" on, and a file that cannot be proved is kept.</p>
<h3>Stage 3: Go, which copies</h3>
<p>Each file is copied through the staging folder, read back and checked byte for byte, then filed in its dated folder. You can pause and resume; a run cut short carries on from what is already proved.</p>
<h3>Stage 4: Process the accepted files</h3>
<p>Optional work on the new photos, such as reading their text, turning them upright and taking details from a Lightroom catalog. A step that fails for one photo is listed; it never stops the rest.</p>
<h3>Declined duplicates: the reason, and where they went</h3>
<p>A file that is byte for byte the same as one the library holds, or the same photograph at lower quality, is declined: no second copy is written, and a lower-quality file's details are merged into the kept copy. Declined files stay where they were. The Declined files screen says why each was declined; from there you can import ticked files anyway, or send the rest to the Trash.</p>
<h3>iPhone photos (HEIC) and AVIF</h3>
<p>HEIC and AVIF files are read through libheif. If they come out unreadable, install the Debian packages <code>libheif-plugin-libde265</code> (HEIC) and <code>libheif-plugin-dav1d</code> or <code>libheif-plugin-aomdec</code> (AVIF).</p>
<h3>Lightroom Classic catalogs</h3>
<p>A Lightroom Classic catalog found among the sources is noticed during the scan, and you choose what to do with it (see <a href="#lightroom">Importing from Lightroom Classic</a>).</p>
<h3>Tidying up the folder you imported from</h3>
<p>After an import Orrerium can offer to move that import's source files into a folder you choose, so a memory card or download folder is emptied without anything being lost. On the same drive each file is renamed; across drives it is copied, checked and only then removed. Files inside archives and RAW files the library reads in place stay where they are, and the whole move can be undone.</p>`,

  archives: `
<p>Orrerium imports straight from ZIP and RAR archives, and from their comic-book names <code>.cbz</code> and <code>.cbr</code>. The archive itself is never changed.</p>
<p>When the archive is scanned, its listing is read without unpacking anything: how many photos it holds, of which kind, and their uncompressed size. An archive with password-protected entries cannot be read and is refused with a sentence that says so.</p>
<p>Go runs in two phases: first the planned entries are taken out of the archive, read as one stream, into the plan's staging folder, and each one is proved to be the entry the plan decided about; then they are checked, filed and processed like files from a folder. RAW files in an archive become Orrerium's own copies (see <a href="#raw">RAW files</a>).</p>`,

  lightroom: `
<p>When a Lightroom Classic catalog (<code>.lrcat</code>) is among the sources, even inside an archive, the scan notices it and asks what you want. The scan then records what the catalog says about each image it imports.</p>
<p>Once Go has placed the files, tick the Lightroom option when you process the import. Orrerium then adds the catalog's details to the photos, such as keywords, star ratings, pick and reject flags, colour labels, titles, captions, copyright and GPS, wherever a photo does not already say something. No file of the library or of the import source is touched.</p>
<p>If you chose to bring in everything the catalog knows, the whole Lightroom record of each photo is kept as well, develop settings included. Develop settings are only kept, never applied: your photos come in as the camera made them.</p>`,

  watched: `
<p>You can ask Orrerium to watch folders, and switch each one on or off, under Settings › Import › Watched folders. Every 20 seconds it looks in the folders that are on; when a new picture file appears, it adds that folder to the import queue, exactly as if you had added it yourself.</p>
<p>Watching never imports, never resolves a duplicate and never deletes anything: you still scan, review and press Go. A watched folder that cannot be reached, for example on a drive that is not plugged in, is shown as unavailable.</p>`,

  raw: `
<p>RAW files are never rewritten. Orrerium keeps each one exactly as the camera wrote it and makes separate copies to show it.</p>
<h3>The four files Orrerium keeps for every RAW</h3>
<p>The RAW itself; its xside (the <code>.xmp</code> file beside it) with the details Orrerium records, such as a turn; a thumbnail; and a Quick-View Copy, an ordinary picture of it in the library's hidden <code>.orrerium</code> folder.</p>
<h3>Where the Quick-View Copy comes from, and the honest part</h3>
<p>When the camera stored a full-size preview inside the RAW, that preview is taken out byte for byte, so its colours are the camera's own rendering. Otherwise the RAW is developed through the installed decoders into an sRGB picture, which is not what a full RAW editor would make of it.</p>
<h3>The Quick-View Copy carries its own details</h3>
<p>The photo's rating, label, keywords, title, caption and copyright are written into it, so it makes sense on its own.</p>
<h3>A quality setting for the Quick-View Copy</h3>
<p>Choose JPEG quality 85, 92 (the default) or 95, or a lossless TIFF, under Settings › Vault &amp; folders › Copies Orrerium makes.</p>
<h3>RAW files live with every other photo</h3>
<p>They sit in the same dated folders as your JPEGs. Older versions could keep them apart in a "RAW Vault" folder; "Move RAW files back into the library" in Settings › Vault &amp; folders brings them back and appears only while that folder holds files.</p>`,

  videos: `
<p>Video import is off until you switch it on under Settings › Import › Videos. When it is on, imported videos go into the video folder (<code>Videos</code> inside the library unless you choose another), filed by date.</p>
<p>Orrerium counts videos and their size, but does not play, edit or convert them, and never reads them for text. Videos imported before the video folder was set up can be moved into it; nothing is deleted on the way.</p>
<p>You can also move every video out of the library into a folder of your choice; the catalog then forgets them, and the whole move-out can be undone.</p>`,

  originals: `
<p>The protected copy is an optional second copy of every original photo file, in a folder you choose on another drive. Orrerium only ever adds to it: it never deletes, moves or changes anything there.</p>
<p>Copies go into dated folders such as <code>orrerium/pictures/originals/2019/MAR</code> below the folder you chose. Each copy is read back from that drive and checked byte for byte against the library file before it counts as protected.</p>
<p>A run copies only what is not protected yet, at the speed limit you set, can be paused and resumed, and writes a CSV manifest of the copies it made into <code>orrerium/manifests</code>.</p>`,

  undng: `
<p>A DNG made in Lightroom with the "Embed Original Raw File" box ticked carries the camera's own RAW file inside it. Unpack DNGs looks inside the DNGs of the open vault for one, reading only a few bytes of each; DNGs that arrive through Import are checked as they come in.</p>
<p>Unpacking writes each camera RAW file into your library's month folder for the day it was taken, checks it against the checksum stored in the DNG before anything else happens, and puts an xside with everything the DNG knew beside it. A camera RAW file whose exact bytes the library already holds is not written again. A DNG whose checksum does not match, or that changed since Orrerium looked, is left as it was and named.</p>
<p>The camera RAW file then becomes the best copy and the DNG goes to the Trash. You start each run after typing DELETE, can pause and carry on later, and "Undo the last unpack" puts the DNGs of the latest run back.</p>`,

  organize: `
<p>Orrerium files every photo in a dated folder. Six shapes are possible, from the year alone to year, month and day; the default is the year, then the month number and name, as in <code>2024/07 JUL</code>. The shape is chosen for a vault when it is made and used for every import.</p>
<p>Changing the shape later is a restructure: Orrerium works out what would move, moves the photos into the new folders as a background job, and the run can be undone.</p>`,

  albums: `
<p>An album is a named list of photos that you make by hand. Adding a photo, removing it or deleting the album never moves, copies or deletes a file.</p>
<h3>Catalog export: a plain file with everything Orrerium knows</h3>
<p>The catalog export writes one record per photo to a CSV file, a JSON file or both, in a folder you choose: where the file lies and came from, its import and camera details, its descriptive details, the text read in it and its albums. Open it with "Export…" at the top of the Albums page.</p>`,

  photoexport: `
<h3>The filters are the selection</h3>
<p>Export copies the photos the filters of the Photos page select (see <a href="#filters">Search and the filter panel</a>). Videos are not exported. To list photos rather than copy them, use the catalog export (see <a href="#albums">Albums and catalog export</a>).</p>
<h3>RAW files come out as real files</h3>
<p>Each photo's original file is copied byte for byte, so a RAW comes out as the RAW file itself (see <a href="#raw">RAW files</a>). You can also export in a chosen format instead.</p>
<h3>Choosing the layout</h3>
<p>Flat (every file in the destination folder), by year and month, or mirroring the folders the photos were imported from.</p>
<h3>Built to run for hours, safely</h3>
<p>An export never overwrites a file it did not write itself, and a CSV manifest lists every file with its content hash. Running it again, or resuming after a pause, carries on where it stopped. If the destination drive goes away, the export waits about a minute and then pauses until you reconnect it and press Resume.</p>
<h3>Some destinations are refused, not just warned about</h3>
<p>Orrerium will not export into the library or its own folders (see <a href="#paths">Where things live</a>), nor into your protected copy. Before it starts, it tells you how much it would copy and whether it fits.</p>`,

  duplicates: `
<p>The Duplicates page lists groups of files that are the same photograph and helps you keep the best copy of each.</p>
<h3>RAW + JPEG pairs, and your edits</h3>
<p>Many cameras write a RAW and a JPEG for one shot. Orrerium treats them as a pair, not as duplicates, and decides what the JPEG is: a full-quality camera JPEG that can serve as the RAW's Quick-View Copy, a smaller preview that can be archived beside its RAW, or an edit, which is always kept as a photo of its own.</p>
<h3>Show, Sort by and Rule</h3>
<p>Choose which groups to see, how to order them, and the keep rule that picks which copy stays. The Smart rule ranks the copies for you.</p>
<h3>Whole-library actions</h3>
<p>Apply a keep rule to every open group at once. The extra copies go to the Trash, and the whole action can be undone.</p>
<h3>The clean-up wizard: seven steps from plan to check</h3>
<ol>
<li>Find every copy.</li>
<li>Check for extra information.</li>
<li>Move that information into the copies you keep.</li>
<li>Decide what happens to each copy.</li>
<li>Move the extra copies to the Trash.</li>
<li>Check for leftover derived files.</li>
<li>Check the result.</li>
</ol>
<h3>Trash slices</h3>
<p>The Trash has no size limit and never deletes on its own, so sending many files at once loses nothing. A sweep of all duplicates still goes in slices of at most 20,000 files, one slice per run. A sweep you ask to be permanent skips the Trash and cannot be undone.</p>
<h3>Archive protection: files that become the only copy</h3>
<p>Instead of the Trash, a duplicate can go to the duplicates archive, a folder you can restore from. An archived file is only sent to the Trash while the library photo it was archived against is still on disk. If that photo is gone, the archived file is the only copy left: it is kept, and "Import anyway" puts it back in the library.</p>
<h3>Patterns: when there are too many to decide one at a time</h3>
<p>A scan groups similar decisions into patterns, each with samples, so that you can decide many groups at once.</p>
<h3>Approving a pattern</h3>
<p>Look at its samples first. Approving applies the Smart rule to every group the pattern covers.</p>
<h3>Library tools</h3>
<p>How alike two photos must be to count as look-alikes is chosen when you rescan: "Rescan 98%" (recommended) or the stricter "Rescan 99%" at the top of the Duplicates page.</p>
<h3>Reading Lightroom's own details</h3>
<p>Ratings, labels and keywords from XMP side files are merged into the copy you keep, so choosing one copy does not lose what another carried.</p>`,

  burststacks: `
<h3>Burst stacks, on the Duplicates page</h3>
<p>A burst stack is a run of photos one camera took moments apart. The frames are shown side by side, with the frame the Smart rule would keep marked, so you can choose the ones to keep.</p>
<h3>Find other photos like this</h3>
<p>"Find similar" on a photo lists look-alikes (nearly the same picture) and, once the AI search has read your photos, photos of the same subject.</p>`,

  redact: `
<h3>Two separate steps</h3>
<ol>
<li><strong>Cut the region out</strong>: draw four corners around it, for example a tilted ID card. Orrerium straightens it into a new JPEG and hands it to the import queue, so it becomes a photo of its own. The photo itself does not change.</li>
<li><strong>Black it out</strong>: only once the cut is safely on disk, the same region is painted black in the best copy, in its own file format. The untouched best copy goes to the Trash.</li>
</ol>
<p>Undoing a black-out brings the untouched best copy back from the Trash and sends the blacked-out one there instead. The cut stays a photo of its own.</p>`,

  rotation: `
<h3>Turning one photo</h3>
<p>Use the rotate buttons in the photo's side panel. Orrerium never re-encodes the picture: it changes the photo's orientation note (the EXIF Orientation value in the file, or the xside for a RAW), then remakes the thumbnail. "Undo" takes a turn back.</p>
<h3>Turning the whole library</h3>
<p>"Correct rotation" on the Photos page turns sideways photos upright, using which way up the words read in each photo stand. A turn you made by hand is never overridden, and the run can be undone.</p>
<h3>"Which way is up? Orrerium could not tell."</h3>
<p>Photos it could not decide are left as they are and marked for you to check. "This is right" confirms a photo as it stands.</p>
<h3>RAW files</h3>
<p>A RAW's turn is written to its xside (the <code>.xmp</code> file beside it); the RAW file itself is never changed.</p>`,

  reprocess: `
<p>Reprocess library brings an existing library up to the state a fresh import would leave it in. It fills what older imports or interrupted runs left empty: dimensions, camera details, details from side files, Quick-View Copies of RAW files and meme scores.</p>
<p>Photos exported through Google Takeout or from Facebook usually arrive without their own dates and GPS; those travel in a JSON side file, which Orrerium reads at import. Reprocess writes a capture date or location the catalog knows into a JPEG or PNG file that lacks it. Start it from the Duplicates page or Settings › Health &amp; tools.</p>`,

  thumbnails: `
<p>Rebuild thumbnails remakes thumbnails as a background job, in one of three ways: every thumbnail, only the photos without one, or only the "ghost" thumbnails that came out grey, black or white. A photo is never left without a thumbnail while its new one is made, and a paused run carries on where it stopped.</p>`,

  memes: `
<p>Orrerium gives every imported image a score from 0 to 100 for how much it looks like a meme or a screenshot rather than a photograph. About twenty clues go into it: measurements of the picture itself, the file's name, type and size, whether it carries camera details and, once its text has been read, how dense that text is. RAW files and videos are never scored.</p>
<p><strong>The flag score</strong> (70 recommended) only lists an image on the Memes page. <strong>The move score</strong> (98 recommended) is far stricter, because it moves a file: with "Move suspected memes as they are imported" on, an image at or above it that passes a second structural check is filed by what it looks like, in Memes, Screenshots or, when it could be either, Unsure, instead of among your photographs. One with camera details, or that looks like a photograph or a document, or is too small to judge, stays among your photographs and is only listed. Both are set under Settings › Sorting &amp; duplicates › Memes and screenshots. Nothing is deleted.</p>`,

  sorting: `
<p>Images that score as memes or screenshots are filed in their own folders. With "Borderline photos" set, images scoring just below the move score go to Unsure for you to look at; nothing in Unsure is ever recycled.</p>
<h3>Filing one photo, and the buttons that do it</h3>
<p>The Sorting page works through one kind at a time, photo by photo, with one button per category.</p>
<h3>Boarding passes and entry tickets</h3>
<p>Detected boarding passes and tickets are listed in their own panel, where you answer each one. Nothing moves until you answer.</p>
<h3>The keys</h3>
<p>Each category gets a key (<kbd>Numpad 1</kbd> to <kbd>Numpad 0</kbd>, <kbd>F1</kbd> to <kbd>F10</kbd>, then the letter keys), so you can file without the mouse. "File photos quickly" shows one photo at a time and files it with one key press.</p>
<h3>Removing something, once you have said what it is</h3>
<p>Photos in a category can be sent to the Trash from there, after a check of what would go.</p>
<h3>Filing something from anywhere</h3>
<p>Right-click a photo in any photo view and choose "Move to…" to move it into another category.</p>
<h3>What happens to your answer</h3>
<p>Your answer is stored on the photo and the file moves into the folder that category calls for, or back among your pictures. If the move cannot be made, the answer is still kept, and the message says so.</p>
<h3>What Orrerium learns from your answers</h3>
<p>Your corrections adjust its guesses on this computer. The words read in an image are one of the clues (see <a href="#text">Text in photos</a>).</p>`,

  steward: `
<p>Steward is Orrerium's sorter. Sort the Others shows the photos still among your ordinary photographs one card at a time, with Steward's guess and its reasons in plain words; you file each card into a category.</p>
<h3>Marking for deletion, and the one push</h3>
<p>Instead of filing, you can mark a photo for deletion. A mark moves nothing; marked photos go to the Trash together in one push when you confirm, and that can be undone.</p>
<h3>Back one</h3>
<p>"Back one" goes back one step at a time through what you just did: a photo filed, marked, passed over, or a pile of guesses accepted. It remembers across restarts.</p>
<h3>Accepting every "Photograph" guess</h3>
<p>When Steward takes many waiting photos for ordinary photographs, you can accept all those guesses at once.</p>
<h3>Reviewing Steward's guesses</h3>
<p>Go through its guesses category by category and correct the wrong ones.</p>
<h3>Sending your sorting to Mossgate</h3>
<p>Only with "Teaching the shared sorter" on, under Settings › What leaves this computer, do lessons (the category you chose, the clues and how sure Steward was; never the photo) leave for Mossgate, the shared trainer. Waiting lessons stay in a size-capped queue on this computer.</p>
<h3>The Steward model</h3>
<p>Under Settings › Steward &amp; AI › Steward model you can check for a new model version, install it (its signature is checked first) and go back to the previous one.</p>`,

  straighten: `
<p>Straighten a folder tidies a folder tree outside the library (an old archive drive, a download folder, a NAS share) into five folders made inside it: <code>RAW</code>, <code>NON-RAW</code>, <code>Screenshots</code>, <code>Memes</code> and <code>Others</code>. It is not an import: nothing enters the catalog and nothing is deleted.</p>
<p>It makes a plan first. Nothing moves until you have reviewed it and typed MOVE. On the same drive files are renamed; across drives each is copied, proved and only then removed from its old place. Every move can be undone. For the library's own folders, see <a href="#organize">Library folder structure</a>.</p>`,

  text: `
<h3>Reading your library</h3>
<p>Orrerium reads the words inside photos (receipts, signs, screenshots) on this computer, with the tesseract text recogniser. It reads the languages whose tesseract data is installed (Debian packages <code>tesseract-ocr-eng</code>, <code>tesseract-ocr-deu</code> and so on). Start it from the Process stage of an import or under Settings › Steward &amp; AI › Text in photos; it reads every photo that has not been read yet. Videos are never read.</p>
<h3>Searching it</h3>
<p>Use the Photo text box in the filter panel of the Photos page to find photos by the words in them.</p>
<h3>It also improves the meme detector</h3>
<p>How dense the text in an image is becomes one of the meme clues, and which way up the words stand helps turn photos upright.</p>`,

  autodescribe: `
<p>Orrerium writes a plain description of a photo from facts it can check against the file: the camera's details, the photo's size and the text read inside it. It has no model that recognises what a picture shows, and says so instead of guessing.</p>
<h3>It gets better once text has been read</h3>
<p>Words read from the photo make the description more specific.</p>
<h3>How it is stored, and why that matters</h3>
<p>The description is made from the catalog and shown in the photo's side panel. Your own files are not changed: only when the switch for descriptions is on is it also written into the photo's Quick-View Copy.</p>
<h3>Three reasons a description may be on screen and not in any file</h3>
<p>The photo has no Quick-View Copy; its copy is not a JPEG; or it has not been written into the copy yet.</p>`,

  ai: `
<p>AI features are off until you say yes to them. When on, every model runs on this computer, on the processor; no photo is sent anywhere (see <a href="#privacy">What leaves this computer</a>).</p>
<h3>Installing a model</h3>
<p>On the AI page, a model is downloaded only when you press its install button. The file comes from its own publisher and is checked against its published checksum before it is used.</p>
<h3>Searching your photos by describing them</h3>
<p>Once the search model has read your photos, type a description such as "a red bicycle in the snow" above the Photos grid; the closest matches come first.</p>
<h3>Enhancing a photo</h3>
<p>Enhancing makes a new, larger copy beside the photo; the photo itself is never changed. What the copy adds is the model's guess at detail, not detail your camera captured.</p>`,

  updates: `
<p>With "Checking for updates" on, Orrerium asks once a day whether a newer version is published; off, it asks only when you press the button. When there is one, an Update available button appears.</p>
<p>Nothing installs on its own. "Download" fetches the new version and checks its signature before keeping it; you then choose to install it or delete it. The settings are under Settings › Updates.</p>
<p>Counting this install is a separate switch under Settings › What leaves this computer.</p>`,

  computeruse: `
<p>Orrerium uses more of the computer when you are not using it. It knows three situations:</p>
<ul>
<li><strong>While you're using the computer</strong>: Low power by default, as background work.</li>
<li><strong>While you're away</strong>: after some minutes with no keyboard or mouse (3 by default), Balanced.</li>
<li><strong>Overnight</strong>: inside a window you choose, Full power.</li>
</ul>
<p>Each situation has its own ceilings for memory, cores and graphics-card jobs, set under Settings › Power.</p>
<h3>Why not just "90% of everything"?</h3>
<p>One percentage cannot tell you mid-edit from you asleep, so the main control is when, not how much. Memory is a share of what is free, not of what is installed; the processor is whole cores left free, not a percentage; storage is a floor that holds in every situation.</p>`,

  speed: `
<p>Three power modes: <strong>Low power</strong> (a quarter of the cores, small buffers), <strong>Balanced</strong> (most of the cores) and <strong>Full power</strong> (every core but two, large buffers, the most RAW decodes at once).</p>
<h3>Processor or graphics card?</h3>
<p>This build does its image work on the processor. The choice is under Settings › Power › Processing device.</p>
<h3>The Everyday and Summit editions</h3>
<p>Everyday is the edition you have. Summit, when it is published, adds graphics-card decoding.</p>
<p class="tip">An on-access virus scanner (such as ClamAV's) checks each file as it is written, which slows big imports. Settings › Power lists the folders you can exclude.</p>`,

  errors: '',

  paths: `
<p>Inside the vault: your photos in their dated folders, the hidden <code>.orrerium</code> folder with the catalog, thumbnails, Quick-View Copies and the staging folder, and, unless you choose other places, the <code>Duplicates Archive</code>, <code>Memes</code>, <code>Memes Archive</code> and <code>Videos</code> folders. Each photo's xside (its <code>.xmp</code> file) sits beside it.</p>
<p>Outside it: the data home with the settings, the list of vaults, journals, logs and AI models (see <a href="#datahome">Where Orrerium keeps everything</a>), and your protected copy, if you made one. Settings › Vault &amp; folders › Where everything is lists every location with its full path.</p>
<h3>Lifetime totals</h3>
<p>The lifetime counters (photos ever added, duplicates ever removed, files and bytes ever sent to the Trash) are kept in each vault's catalog and never go down.</p>`,

  jargon: `
<ul>
<li><strong>Vault</strong>: one photo library, a folder plus its catalog.</li>
<li><strong>Best copy</strong>: the file of a photo the library keeps as the photo, once duplicates are settled.</li>
<li><strong>Quick-View Copy</strong>: an ordinary JPEG or TIFF made from a RAW so it can be shown (see <a href="#raw">RAW files</a>).</li>
<li><strong>Working copy</strong>: a screen-size copy made to show a photo quickly, kept in a cache of limited size.</li>
<li><strong>Protected copy</strong>: the optional, verified second copy of every original on another drive.</li>
<li><strong>xside</strong>: the <code>.xmp</code> file Orrerium keeps beside a photo.</li>
<li><strong>XMP</strong>: the standard format for photo details; a sidecar is a <code>.xmp</code> file beside a photo, such as the ones Lightroom writes.</li>
<li><strong>Review queue</strong>: files an import held back for you to decide; the badge on Duplicates counts them.</li>
<li><strong>Steward</strong>: the sorter (see <a href="#steward">Sort the Others and teaching Steward</a>).</li>
<li><strong>Lesson</strong>: what Steward learned from one of your answers: the category, the clues and how sure it was.</li>
<li><strong>Mossgate</strong>: the shared trainer that lessons are sent to, only if you switch it on.</li>
<li><strong>Category store</strong>: the categories Orrerium can recognise, each with its brains (the model that recognises it), under Settings › Sorting &amp; duplicates. Its online part, where new categories will be downloaded, is not live yet.</li>
</ul>`,

  imageformats: `
<h3>Modern formats</h3>
<p>Orrerium imports these extensions: JPEG (<code>jpg</code>, <code>jpeg</code>, <code>jpe</code>, <code>jfif</code>), PNG, GIF, BMP, TIFF, WebP, HEIC/HEIF, AVIF, JPEG XL, QOI, TGA, ICO, OpenEXR, HDR, the PNM family, DDS, PSD/PSB, DNG and the RAW files of 27 more camera formats. Ultra HDR photos are JPEGs, and ProRAW photos are DNGs. They are read through the installed decoders (libvips and its loaders); HEIC, AVIF and JPEG XL need the Debian packages <code>libheif-plugin-*</code> and <code>libjxl</code>. A file no decoder can read is reported as an unreadable image.</p>
<h3>Historical formats (still found in old libraries)</h3>
<p>PCX, PICT, MacPaint, Sun Raster, XBM, XPM, ILBM/IFF, Photo CD, FlashPix, JPEG XR, WBMP, DjVu, WMF and EMF are not imported: a scan passes over them and leaves them where they are. Convert them to PNG or TIFF with another program first.</p>`,

  archiveformats: `
<p>Accepted: ZIP and RAR, and their comic-book names CBZ and CBR (see <a href="#archives">Importing archives</a>).</p>
<p>Not accepted: 7z, tar and its compressed forms (gzip, bzip2, xz, zstd), CAB, ISO disc images and DMG. Unpack those with your desktop's archive tool and import the folder. A Google Takeout download is a set of ZIP files, which are accepted.</p>`,

  customs: `
<p>Every Tiberon app imports in the same four steps, under its own names:</p>
<ol>
<li><strong>Manifest</strong> is Scan: list what would come in.</li>
<li><strong>Inspection</strong> is Review: you check the list.</li>
<li><strong>Clearance</strong> is Go: copy and verify.</li>
<li><strong>Admission</strong> is Process: make the library's own files.</li>
</ol>`,
};

/**
 * An article as this version shows it: a part marked with the pages it names (`data-page`,
 * one or more page keys) stays only while one of those pages is here, so the manual never
 * lists a page the rail leaves out. The marks are the manual's own markup, never anything
 * read at run time.
 */
export function articleMarkup(id: string, pageHere: (key: string) => boolean): string {
  const here = (keys: string) => keys.split(' ').some((key) => pageHere(key));
  return (helpArticles[id] ?? '')
    .replace(/<span data-page="([a-z ]+)">([^<]*)<\/span>/g, (_, keys: string, text: string) => (here(keys) ? text : ''))
    .replace(/<(li|p) data-page="([a-z ]+)"([^>]*)>([\s\S]*?)<\/\1>/g, (_, tag: string, keys: string, rest: string, inner: string) =>
      here(keys) ? `<${tag}${rest}>${inner}</${tag}>` : '',
    );
}
