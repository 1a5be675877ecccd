// The manual's text. Every article is static markup written here, never built from
// anything the program reads, so it can be placed in the page as it stands.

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
    what: 'The drive your library lives on ran out of room, or reached the free-space floor set under Settings › Power.',
    fix: 'Free some space on the library drive (empty the Trash, move other files away), then retry the failed files.',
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
<p>Orrerium keeps your photos in a <strong>vault</strong>: one library folder that it organises for you. The first time it starts it asks for a name and a drive and makes your first vault.</p>
<ol>
<li>Make the vault. The default place is <code>~/Pictures/Orrerium/&lt;name&gt;</code>; you can choose another drive.</li>
<li>Import one small folder first, so you can see what happens to your files before you trust Orrerium with everything.</li>
<li>Then settle into the everyday loop: <strong>import</strong>, then <strong>clean up</strong> (duplicates, screenshots, memes) while the next import runs.</li>
</ol>
<p class="tip">Nothing you import is changed at the source unless you choose Move.</p>`,

  datahome: `
<p>Your photos live in the vault folder you chose, by default under <code>~/Pictures/Orrerium/</code>. Inside every vault a hidden folder, <code>.orrerium</code>, holds Orrerium's working files for that vault: the catalog, thumbnails and the staging folder used while importing.</p>
<p>Orrerium's own data (<code>settings.json</code>, the list of vaults, journals, logs and downloaded AI models) lives in its <strong>data home</strong>: <code>~/Pictures/Orrerium/_Orrerium App Data</code>, or a <code>data</code> folder beside the program when it was installed that way.</p>
<p>Older versions kept these files in <code>~/.config/com.marlowfen.orrerium</code> and <code>~/.local/share/com.marlowfen.orrerium/models</code>. Each time Orrerium starts it moves whatever is still there into the data home, file by file: every copy is checked before the original is deleted, and a move cut short resumes at the next start. When the old folder is empty it leaves a <code>MOVED-TO.txt</code> note there.</p>
<p class="warn">If some files could not be moved, a banner at the top of Settings lists them. Those files stay where they were, and Orrerium tries again at the next start.</p>`,

  vaults: `
<p>A vault is one photo library: a folder of photos plus the catalog Orrerium keeps about them. You can have several and switch between them; only one is open at a time.</p>
<h3>Creating a vault</h3>
<p>Give it a name and pick a drive. Orrerium makes an <code>Orrerium</code> folder on that drive and the vault inside it.</p>
<h3>A vault that lives somewhere else (older installs)</h3>
<p>Vaults made by older versions may sit outside the usual place. They keep working where they are; Orrerium can move one for you when you ask.</p>
<h3>A drive that changed its mount point</h3>
<p>On Linux a removable drive can be mounted at a different place (for example <code>/media/you/Photos1</code> instead of <code>/media/you/Photos</code>). When a vault's folder is missing, Orrerium offers to point it at the drive's new mount point.</p>
<h3>Switching</h3>
<p>Open another vault from the Vaults page. Jobs of the vault you leave must be finished or paused first.</p>
<h3>Archiving</h3>
<p>Archiving hides a vault from the everyday list without touching its files. Unarchive it to use it again.</p>
<h3>Deleting a vault to the Trash</h3>
<p>Only an archived vault that is not open can be deleted. You ask for the deletion first, and a day of waiting starts; after that, typing the vault's name exactly sends the whole vault folder to the Trash, where the file manager can restore it.</p>`,

  promises: `
<ul class="promises">
<li>Your source files are never modified. A Copy import reads them; only a Move import removes them, and only after the copy was verified.</li>
<li>Photos in the library are never converted or re-encoded in place. Previews and working copies are separate files.</li>
<li>RAW files are never changed: not their pixels, not their metadata. See <a href="#raw">RAW files</a>.</li>
<li>Nothing is deleted for good. Whatever Orrerium removes goes to the Trash, where you can restore it.</li>
<li>Big changes can be undone, and Orrerium tells you before a step that cannot.</li>
</ul>`,

  privacy: `
<p>Orrerium works offline. Your photos, their names and their contents stay on this computer.</p>
<h3>Never sent, and there is no switch for it</h3>
<p>Your photos, thumbnails, file names, folder names, text read from photos and descriptions are never uploaded. There is no advertising and no tracking.</p>
<h3>The switches, in the order Settings lists them</h3>
<p>Everything that can send or receive anything has its own switch under Settings › What leaves this computer: checking for updates, the anonymous install check-in, downloading AI models, the shared category store and sharing what Steward learns (see <a href="#steward">Sort the Others and teaching Steward</a>).</p>
<h3>If this page is ever wrong</h3>
<p>If you find Orrerium sending something this page does not mention, that is a bug. Turn the switches off and send a bug report.</p>`,

  layout: `
<p>The rail on the left holds every page, in groups. Help and Settings stand at its foot.</p>
<ul>
<li>A badge on a review page counts what is waiting for you.</li>
<li>The activity strip shows what is running now and how far it has got.</li>
<li>Pages with a list down the left side (Help, Settings) let you jump to a part and search it.</li>
</ul>`,

  dashboard: `
<p>Home shows what your library holds, what is running and what is next.</p>
<h3>"Ever": the counters that never go down</h3>
<p>Lifetime counters add up everything Orrerium has done, even after photos are deleted.</p>
<h3>Records, and the one thing they refuse to guess</h3>
<p>Records such as the fastest import are kept only when the numbers are known; Orrerium does not estimate a missing one.</p>
<h3>Library size, and why it has a date on it</h3>
<p>Measuring a large library takes time, so the size shown is the last measurement, with its date.</p>
<h3>Watching a big job run</h3>
<p>While a job runs, Home shows files per second, the cores in use and the time left.</p>
<p class="tip">If you prefer to open straight on Photos, switch off "Open on Home" under Settings › Appearance.</p>`,

  filters: `
<h3>Search vs. Photo text</h3>
<p>The search box looks through what the library records about each photo. The Photo text box looks for words read inside the photos themselves (see <a href="#text">Text in photos</a>).</p>
<h3>The rest of the panel</h3>
<p>Camera, lens, ISO, rating, GPS, RAW, folder, import batch and date range narrow the list further. Every filter combines with the others; Clear resets them. The filters also choose what an export takes (see <a href="#photoexport">Exporting a copy of your photos</a>).</p>`,

  detail: `
<p>Click a photo to open its side panel: the details from the file, its rating, caption and keywords, and the albums it is in (see <a href="#albums">Albums and catalog export</a>).</p>
<p>The panel shows the photo's working copy. A button reveals the best copy in the file manager. <kbd>Esc</kbd> closes full screen.</p>`,

  importing: `
<p>Every import runs in four stages. Nothing is copied until you say Go.</p>
<h3>Stage 1: Scan, which makes the plan</h3>
<p>Orrerium reads the folder and lists what it would bring in, what is already in the library and what it will skip. Scan all scans every folder and archive in the queue one after another.</p>
<h3>Stage 2: Review, and the Copy or Move choice</h3>
<p>Check the plan. Copy leaves your source folder as it is; Move removes each source file once its copy has been verified.</p>
<h3>Stage 3: Go, which copies</h3>
<p>Each file is copied into the library and read back to check it. You can pause and resume; a run cut short picks up where it stopped.</p>
<h3>Stage 4: Process the accepted files</h3>
<p>Thumbnails, previews and the details Orrerium records are made for the new photos.</p>
<h3>Declined duplicates: the reason, and where they went</h3>
<p>A file that is already in the library is declined, and the history says why. Declined files stay in the source folder.</p>
<h3>iPhone photos (HEIC) and AVIF</h3>
<p>HEIC and AVIF need the libheif decoders. If they are missing, install the Debian packages <code>libheif-plugin-libde265</code> and <code>libheif-plugin-aomdec</code>.</p>
<h3>Lightroom Classic catalogs</h3>
<p>A Lightroom Classic catalog found among the sources is offered for its details (see <a href="#lightroom">Importing from Lightroom Classic</a>).</p>
<h3>Tidying up the folder you imported from</h3>
<p>After a Copy import Orrerium can offer to move the imported source files out of the way. It never deletes them.</p>`,

  archives: `
<p>Orrerium reads photos straight out of ZIP and RAR archives, and out of their comic-book forms <code>.cbz</code> and <code>.cbr</code>, without unpacking them first.</p>
<p>The scan shows the archive's uncompressed size, so you can check there is room. Password-protected archives cannot be read.</p>
<p>Go runs in two phases: the archive is read once, as one stream, then each photo is checked, placed and processed like any other. RAW files in an archive are treated like any other RAW (see <a href="#raw">RAW files</a>).</p>`,

  lightroom: `
<p>When a Lightroom Classic catalog (<code>.lrcat</code>) is among the sources, Orrerium can take its details for the photos it imports: keywords, collections, star ratings, pick and reject flags, colour labels, captions, titles, copyright and GPS.</p>
<p>Develop settings are not applied; your photos are imported as the camera made them.</p>`,

  watched: `
<p>You can ask Orrerium to watch a folder, one folder at a time. Now and then it looks for new files there and adds the folder to the import queue. It does not import by itself: you still review and press Go.</p>
<p>A watched folder on a drive that is not plugged in is shown as unavailable and skipped.</p>`,

  raw: `
<p>RAW files are never changed. Orrerium keeps them exactly as the camera wrote them and makes separate copies to show and work with.</p>
<h3>The four files Orrerium keeps for every RAW</h3>
<p>The RAW itself, a thumbnail, a Quick-View Copy for fast viewing, and an <code>xside</code> file holding the details Orrerium records.</p>
<h3>Where the Quick-View Copy comes from, and the honest part</h3>
<p>It is usually the preview the camera stored inside the RAW, so its colours are the camera's, not a full development of the RAW data.</p>
<h3>The Quick-View Copy carries its own details</h3>
<p>Date, camera and orientation are written into it, so it makes sense on its own.</p>
<h3>A quality setting for the Quick-View Copy</h3>
<p>A full-quality working copy, decoded from the RAW data, can be made instead.</p>
<h3>RAW files live with every other photo</h3>
<p>They sit in the same dated folders as your JPEGs. RAW files kept apart by older versions can be moved back into the library.</p>`,

  videos: `
<p>Video import is off until you switch it on. Orrerium copies videos into their own folder and records their date and size, but it does not edit or convert them.</p>
<p>Videos can be moved out of the library again in one step.</p>`,

  originals: `
<p>The protected copy is an optional second copy of every best copy, on another drive. Orrerium checks each file after copying it and writes a manifest so you can see what is there.</p>
<p>A run cut short resumes where it stopped.</p>`,

  undng: `
<p>Some DNG files made by Adobe's converter carry the camera's original RAW file inside them. Orrerium can find those DNGs and write the original RAW file out to a folder you choose, checking it against the checksum stored in the DNG.</p>
<p>The DNG itself is not changed. Whatever you later remove goes to the Trash.</p>`,

  organize: `
<p>Orrerium files photos in dated folders. The shape (by year, or by year and month) is fixed at the first import.</p>
<p>Changing the shape later is a migration job that moves every photo; it can be undone.</p>`,

  albums: `
<p>An album is a named list of photos. A photo can be in many albums; the files themselves do not move.</p>
<h3>Catalog export: a plain file with everything Orrerium knows</h3>
<p>Export the catalog as CSV or JSON, one row per photo, with named columns.</p>`,

  photoexport: `
<h3>The filters are the selection</h3>
<p>Export takes the photos the filters show (see <a href="#filters">Search and the filter panel</a>). Albums can be exported the same way (see <a href="#albums">Albums and catalog export</a>).</p>
<h3>RAW files come out as real files</h3>
<p>A RAW is exported as the RAW file itself (see <a href="#raw">RAW files</a>).</p>
<h3>Choosing the layout</h3>
<p>Flat, by year and month, or mirroring the library's folders.</p>
<h3>Built to run for hours, safely</h3>
<p>Every file gets a unique name, nothing is ever overwritten, and a manifest lists what was written.</p>
<h3>Some destinations are refused, not just warned about</h3>
<p>Orrerium will not export into the library itself or its working folders (see <a href="#paths">Where things live</a>), nor onto a drive without enough free space.</p>`,

  duplicates: `
<p>Orrerium finds files that are the same photo and helps you keep the best copy.</p>
<h3>RAW + JPEG pairs, and your edits</h3>
<p>A RAW and the JPEG the camera made with it are a pair, not duplicates. Edited versions are kept apart from the original.</p>
<h3>Show, Sort by and Rule</h3>
<p>Choose which groups to see, how to order them, and the keep rule that picks the best copy.</p>
<h3>Whole-library actions</h3>
<p>Apply a keep rule to every group at once, after a preview.</p>
<h3>The clean-up wizard: seven steps from plan to check</h3>
<p>The wizard plans, shows what it would keep, moves the rest to the Trash and checks the result, one step at a time.</p>
<h3>Trash slices</h3>
<p>The Trash has no size limit and never deletes on its own, so nothing is lost by sending many files at once. Large batches are still sent in slices, and Orrerium checks that each file reached the Trash.</p>
<h3>Archive protection: files that become the only copy</h3>
<p>When a file would become the only copy of a photo, Orrerium keeps it.</p>
<h3>Patterns: when there are too many to decide one at a time</h3>
<p>Orrerium groups similar decisions into patterns you can approve together.</p>
<h3>Approving a pattern</h3>
<p>Look at its samples first; approving applies it to every group it covers.</p>
<h3>Library tools</h3>
<p>Rescan for duplicates after changing the sensitivity under Settings › Sorting &amp; duplicates.</p>
<h3>Reading Lightroom's own details</h3>
<p>Ratings and flags from XMP side files help choose the best copy.</p>`,

  burststacks: `
<h3>Burst stacks, on the Duplicates page</h3>
<p>Photos taken in one camera burst are shown as a stack, so you can keep the best few.</p>
<h3>Find other photos like this</h3>
<p>From a photo, find others that look alike: the same subject, not the same file.</p>`,

  redact: `
<h3>Two separate steps</h3>
<ol>
<li>Cut a region out, for example a tilted ID card in a photo. It becomes a new photo.</li>
<li>Black that region out in the best copy.</li>
</ol>
<p>Each step can be undone on its own.</p>`,

  rotation: `
<h3>Turning one photo</h3>
<p>Turn it with the buttons or <kbd>Ctrl</kbd>+<kbd>R</kbd>. Orrerium records the turn as an orientation note and does not re-encode the photo.</p>
<h3>Turning the whole library</h3>
<p>Correct rotation looks at every photo and turns those that are sideways, after a survey you can check. It can be undone.</p>
<h3>"Which way is up? Orrerium could not tell."</h3>
<p>Photos whose way up is unclear are left unconfirmed for you to look at. Words in the picture help decide.</p>
<h3>RAW files</h3>
<p>A RAW's turn is written to its <code>xside</code> file; the RAW itself is never changed.</p>`,

  reprocess: `
<p>Reprocess reads the side files of exports such as Google Takeout and Facebook (their <code>.json</code> files) and writes the dates and GPS positions they hold into the matching photos, where the photo's own are missing or disagree.</p>`,

  thumbnails: `
<p>Rebuild thumbnails makes again, once, the thumbnails made under older rules (for example before colour spaces were converted to sRGB or before a rotation was recorded).</p>`,

  memes: `
<p>Orrerium gives each new image a meme score from clues such as large text, a caption band and the absence of camera details.</p>
<p>Above the flag score an image is flagged for you to look at; above the move score it is moved to the Memes folder. Both scores are set under Settings › Sorting &amp; duplicates.</p>`,

  sorting: `
<p>Memes and screenshots go to their own folders; images Orrerium is not sure about wait under Unsure on the Sorting screen.</p>
<h3>Filing one photo, and the buttons that do it</h3>
<p>Each button files the photo into a category.</p>
<h3>Boarding passes and entry tickets</h3>
<p>Passes and tickets are found and offered for review together.</p>
<h3>The keys</h3>
<p>Each category has a key, so you can file without the mouse.</p>
<h3>Removing something, once you have said what it is</h3>
<p>Filed photos can be sent to the Trash from their category.</p>
<h3>Filing something from anywhere</h3>
<p>A photo in the wrong place can be refiled from any page that shows it.</p>
<h3>What happens to your answer</h3>
<p>The photo moves to the category's folder.</p>
<h3>What Orrerium learns from your answers</h3>
<p>Your answers improve its guesses on this computer. Screenshots are found partly from the words read in them (see <a href="#text">Text in photos</a>).</p>`,

  steward: `
<p>Sort the Others shows, one at a time, the images that fit no category yet. Steward is Orrerium's sorter: it guesses a category and learns from your answers.</p>
<h3>Marking for deletion, and the one push</h3>
<p>Marked images go to the Trash together, in one push, when you confirm.</p>
<h3>Back one</h3>
<p>Back one undoes your last answer.</p>
<h3>Accepting every "Photograph" guess</h3>
<p>When Steward says an image is a photograph, you can accept all such guesses at once.</p>
<h3>Reviewing Steward's guesses</h3>
<p>Go through its guesses by category and correct the wrong ones.</p>
<h3>Sending your sorting to Mossgate</h3>
<p>Only if you switch it on under Settings › What leaves this computer, the lessons (never the photos) are sent to Mossgate, the shared trainer.</p>
<h3>The Steward model</h3>
<p>A newer model can be checked for, installed and, if it sorts worse for you, rolled back.</p>`,

  straighten: `
<p>Straighten a folder sorts a messy folder outside the library (an external drive or a NAS share) into <code>RAW</code>, <code>NON-RAW</code>, <code>Screenshots</code>, <code>Memes</code> and <code>Others</code>.</p>
<p>It makes a plan first; you type to confirm before anything moves, and the move can be undone. For the library's own folders, see <a href="#organize">Library folder structure</a>.</p>`,

  text: `
<h3>Reading your library</h3>
<p>Orrerium reads the words inside photos (receipts, signs, screenshots) with the tesseract text recogniser, on this computer.</p>
<h3>Searching it</h3>
<p>Use the Photo text box to find photos by the words in them.</p>
<h3>It also improves the meme detector</h3>
<p>Text found in an image is one of the meme clues.</p>`,

  autodescribe: `
<p>Orrerium writes a plain description sentence from what it already knows about a photo: date, place, camera and tags.</p>
<h3>It gets better once text has been read</h3>
<p>Words read from the photo make the sentence more specific.</p>
<h3>How it is stored, and why that matters</h3>
<p>The description is kept in the catalog and in the <code>xside</code> file, not written into your original file.</p>
<h3>Three reasons a description may be on screen and not in any file</h3>
<p>It was made but not saved yet, the photo is a RAW (never changed), or writing full-quality copies is off.</p>`,

  ai: `
<p>AI features run on this computer. Nothing is sent to a server (see <a href="#privacy">What leaves this computer</a>).</p>
<h3>Installing a model</h3>
<p>Models are downloaded only when you ask, and each is checked against its checksum before use.</p>
<h3>Searching your photos by describing them</h3>
<p>Describe a photo in words and Orrerium finds the ones that fit.</p>
<h3>Enhancing a photo</h3>
<p>Enhancing makes a new copy; the original stays as it is.</p>`,

  updates: `
<p>When update checking is on, Orrerium looks for a newer version now and then and shows an Update available button. Downloads are signed and checked before anything is installed; the new version is used at the next start.</p>
<p>The anonymous install count is a separate switch under Settings › What leaves this computer.</p>`,

  computeruse: `
<p>Orrerium uses more of the computer when you are not using it. It knows three situations:</p>
<ul>
<li><strong>While you're using the computer</strong>: Low power by default, as background work.</li>
<li><strong>While you're away</strong>: after some minutes with no keyboard or mouse (3 by default), Balanced.</li>
<li><strong>Overnight</strong>: inside a window you choose, Full power.</li>
</ul>
<p>Each situation has its own ceilings for memory, cores and graphics-card jobs, set under Settings › Power.</p>
<h3>Why not just "90% of everything"?</h3>
<p>One percentage cannot tell you mid-edit from you asleep. Linux cannot give a program a share of a processor either; what Orrerium controls is how many cores it leaves free.</p>`,

  speed: `
<p>Three power modes: <strong>Low power</strong> (a quarter of the cores, small buffers), <strong>Balanced</strong> (most of the cores) and <strong>Full power</strong> (every core but two, large buffers, the most RAW decodes at once).</p>
<h3>Processor or graphics card?</h3>
<p>This build does its image work on the processor. The choice is under Settings › Power › Processing device.</p>
<h3>The Everyday and Summit editions</h3>
<p>Everyday is the edition you have. Summit, when it is published, adds graphics-card decoding.</p>
<p class="tip">An on-access virus scanner (such as ClamAV's) checks each file as it is written, which slows big imports. Settings › Power lists the folders you can exclude.</p>`,

  errors: '',

  paths: `
<p>Inside the vault: your photos in their dated folders, and the hidden <code>.orrerium</code> folder with the catalog, thumbnails and staging folder.</p>
<p>Outside it: the data home with settings, the list of vaults, journals, logs and models (see <a href="#datahome">Where Orrerium keeps everything</a>). Settings › Vault &amp; folders lists every location.</p>
<h3>Lifetime totals</h3>
<p>The lifetime counters (photos ever added, duplicates ever removed, files and bytes ever sent to the Trash) are kept in each vault's catalog and never go down.</p>`,

  jargon: `
<ul>
<li><strong>Best copy</strong>: the one file of a photo Orrerium treats as the photo.</li>
<li><strong>Quick-View Copy</strong>: a fast copy for viewing, usually from a RAW's own preview (see <a href="#raw">RAW files</a>).</li>
<li><strong>Working copy</strong>: the copy shown and worked on.</li>
<li><strong>Protected copy</strong>: the optional verified second copy on another drive.</li>
<li><strong>xside</strong>: Orrerium's side file next to a photo, holding what it records.</li>
<li><strong>XMP</strong>: the side file other programs such as Lightroom write.</li>
<li><strong>Steward</strong>: the sorter (see <a href="#steward">Sort the Others and teaching Steward</a>).</li>
<li><strong>Mossgate</strong>: the shared trainer that lessons are sent to, only if you switch it on.</li>
<li><strong>Category store</strong>: the list of categories you can add.</li>
</ul>`,

  imageformats: `
<h3>Modern formats</h3>
<p>JPEG, PNG, GIF, WebP, TIFF, HEIC/HEIF, AVIF, JPEG XL, OpenEXR and HDR, BMP, PSD, TGA, and RAW files from most cameras (through LibRaw). HEIC, AVIF and JPEG XL need the decoder packages <code>libheif-plugin-*</code> and <code>libjxl</code>.</p>
<h3>Historical formats (still found in old libraries)</h3>
<p>Older formats such as PCX, PICT, Sun Raster, XBM and XPM are read when the installed decoders can read them; otherwise they are reported as unreadable and left where they are.</p>`,

  archiveformats: `
<p>Accepted: ZIP and RAR, and their comic-book forms CBZ and CBR (see <a href="#archives">Importing archives</a>).</p>
<p>Not accepted: 7z, tar and its compressed forms, CAB, ISO disc images and DMG. Unpack those with your desktop's archive tool and import the folder.</p>`,

  customs: `
<p>Every Tiberon app imports in the same four steps, under its own names:</p>
<ol>
<li><strong>Manifest</strong> is Scan: list what would come in.</li>
<li><strong>Inspection</strong> is Review: you check the list.</li>
<li><strong>Clearance</strong> is Go: copy and verify.</li>
<li><strong>Admission</strong> is Process: make the library's own files.</li>
</ol>`,
};
