// The library under a random sequence of what a user does, what the world does to its files,
// and kills at random moments and at the program's own file steps.
//
// One run: a fresh home with a small real library's worth of sources (camera JPEGs with
// EXIF and XMP side files, an exact copy and a look-alike, a RAW+JPEG pair of one moment, a
// DNG carrying its camera's original, a TIFF scan, a video, a meme, a phone screenshot, a
// phone's ZIP), the real program started in it, and a sequence of steps drawn from the seed,
// each through the commands the pages call. Beside the user, the neighbour (neighbour.mjs)
// changes files between steps and while jobs run, as a sync tool or another program would.
// While a step's job runs the program may be killed with SIGKILL and started again, and what
// it left is resumed; a start may also be armed (ORRERIUM_CRASH_AT) to kill itself at the n-th
// time it reaches one of its own file steps, between a file act and its row. After every step
// and every restart the library is checked against what must hold:
//   - the consistency check of the library against its catalog is clean, but for what the
//     neighbour damaged itself;
//   - the catalog passes `PRAGMA quick_check`;
//   - every photograph the run imported can be got back: under a row in the library, in the
//     Trash with an undo item that names it, or where the user sent it (a move out); a photo
//     whose file the neighbour damaged need only have its bytes somewhere;
//   - no file the neighbour wrote was deleted, moved, overwritten or sent to the Trash by the
//     program, unless the program took in those very bytes under a row;
//   - no row proves bytes the neighbour wrote that the program never recorded;
//   - no job is left running once the program says the work gate is free;
//   - an undo right after a deletion or a filing brings back the photo as it was, and the
//     answers that say a thing was done are true of the disk.
// A failed check prints the seed and the shortest sequence of steps found that still fails
// (steps are removed one at a time while it does), so that it can be replayed.

import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, renameSync, rmSync, statSync, truncateSync, writeFileSync, copyFileSync, lstatSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { VAULT_ENV, callCommand, drawnOnce, smoothJpeg } from '../e2e/harness.mjs';
import { askProgram } from './bridge.mjs';
import { b3, movePaths, Neighbour, NEIGHBOUR_ACTS, trashRoots, walkFiles, withoutXmp } from './neighbour.mjs';

export { NEIGHBOUR_ACTS };

const KEY_LINK = /http:\/\/127\.0\.0\.1:\d+\/\?key=\S+/;
const WAIT_MS = 60_000;
const SANITIZER_REPORT = /^==\d+==ERROR: \w+Sanitizer|runtime error: /;

// ---- randomness: one seed gives one sequence, and every step its own seed

export function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (n) => Math.floor(next() * n),
    pick: (list) => list[Math.floor(next() * list.length)],
    chance: (p) => next() < p,
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A check that failed: the run stops there, wherever it was found (the neighbour's acts while a
// job runs pass it on rather than logging it as an act that could not be done).
class CheckFailed extends Error {
  get check() {
    return true;
  }
}

// ---- the world: a home, its sources, and a second file system for moves to another drive

function otherDrive() {
  // /dev/shm is a tmpfs on Linux, another file system than the temporary folder's.
  try {
    if (existsSync('/dev/shm') && statSync('/dev/shm').dev !== statSync(tmpdir()).dev) return mkdtempSync('/dev/shm/orrerium-chaos-');
  } catch {}
  return null;
}

// A second drive a vault can move to: a small ext4 file system of the run's own on a loop
// device, mounted in the run's folder when an action first asks for one and taken away at the
// run's end. Only in a mount namespace of the run's own (tests/chaos/run makes one when it runs
// as root), so that no other program on this computer sees it, and nothing stays mounted when
// the run dies. Answers its mount point, or null where there is none.
function secondDriveOf(world) {
  if (world.drive !== undefined) return world.drive;
  world.drive = null;
  if (!process.env.ORRERIUM_CHAOS_NAMESPACE) return null;
  const image = join(world.root, 'drive.img');
  const point = join(world.root, 'Drive');
  try {
    writeFileSync(image, '');
    // (Sparse: a move asks for a gigabyte free, and the library takes a few megabytes.)
    truncateSync(image, 3 * 2 ** 30);
    execFileSync('mkfs.ext4', ['-q', '-F', '-L', 'ChaosDrive', image], { stdio: 'ignore' });
    mkdirSync(point);
    execFileSync('mount', ['-o', 'loop', image, point], { stdio: ['ignore', 'ignore', 'pipe'] });
    world.drive = point;
    world.log(`     (a second drive mounted at ${point})`);
  } catch (e) {
    world.log(`     (no second drive: ${String(e.stderr || e.message).split('\n')[0]})`);
  }
  return world.drive;
}

// The drive's mount taken away (the loop device goes with it); its image stays in the run's
// folder, to be mounted again by hand where the folder is kept.
function unmountDrive(world) {
  if (!world.drive) return;
  try {
    execFileSync('umount', [world.drive], { stdio: 'ignore' });
  } catch {
    try {
      execFileSync('umount', ['-l', world.drive], { stdio: 'ignore' });
    } catch (e) {
      world.log(`     (the second drive at ${world.drive} could not be unmounted: ${e.message.split('\n')[0]})`);
    }
  }
  world.drive = null;
}

function exif(files, make, model, dates) {
  const args = ['-q', '-overwrite_original', '-m'];
  files.forEach((f, i) => {
    args.push(`-Make=${make}`, `-Model=${model}`, `-DateTimeOriginal=${dates[i]}`, f);
    if (i < files.length - 1) args.push('-execute');
  });
  execFileSync('exiftool', args);
}

// A movie as a phone writes it: the media first, the movie box with its creation time last.
function movie(seconds) {
  const be32 = (v) => {
    const b = Buffer.alloc(4);
    b.writeUInt32BE(v >>> 0);
    return b;
  };
  const box = (type, body) => Buffer.concat([be32(8 + body.length), Buffer.from(type), body]);
  const since1904 = seconds + 2082844800;
  const mvhd = box('mvhd', Buffer.concat([Buffer.alloc(4), be32(since1904), be32(since1904), Buffer.alloc(80)]));
  const media = Buffer.alloc(6000);
  for (let i = 0; i < media.length; i++) media[i] = (i * 31 + seconds) & 0xff;
  return Buffer.concat([box('ftyp', Buffer.concat([Buffer.from('isom'), be32(512), Buffer.from('isomiso2mp41')])), box('mdat', media), box('moov', Buffer.concat([mvhd, box('trak', Buffer.alloc(0))]))]);
}

function xmpPacket(title) {
  return `<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="3">
<dc:description><rdf:Alt><rdf:li xml:lang="x-default">${title}</rdf:li></rdf:Alt></dc:description>
</rdf:Description></rdf:RDF></x:xmpmeta>
<?xpacket end="w"?>
`;
}

function makeSources(home, tool) {
  const sources = join(home, 'Sources');
  const card = join(sources, 'Card');
  const second = join(sources, 'Second');
  const loose = join(home, 'Loose');
  for (const d of [card, second, loose]) mkdirSync(d, { recursive: true });
  const shots = [];
  for (let i = 0; i < 5; i++) {
    smoothJpeg(card, `IMG_${1001 + i}.JPG`, 11 + i);
    shots.push(join(card, `IMG_${1001 + i}.JPG`));
  }
  exif(shots, 'Canon', 'Canon EOS R6', shots.map((_, i) => `2023:06:${String(10 + i).padStart(2, '0')} 14:0${i}:00`));
  // The same shoot's RAW beside its JPEG, and a DNG that carries the camera's original.
  // The pair is of one moment: the RAW and its JPEG carry the same capture time.
  const pairMoment = '2023:03:07 09:15:00';
  execFileSync(tool, ['raw', join(card, 'IMG_2001.CR2'), '7', pairMoment]);
  smoothJpeg(card, 'IMG_2001.JPG', 70);
  exif([join(card, 'IMG_2001.JPG')], 'Canon', 'Canon EOS R6', [pairMoment]);
  // Side files beside two of the shots, as a camera app or an editor leaves them.
  for (const [name, title] of [['IMG_1001', 'Harbour at noon'], ['IMG_1003', 'The long road']])
    writeFileSync(join(card, `${name}.xmp`), xmpPacket(title));
  execFileSync(tool, ['dng', join(card, 'DSC_3001.dng'), '9']);
  // A scan, a video, a meme and a phone screenshot.
  execFileSync('vips', ['resize', shots[4], join(card, 'Scan_1987.tif'), '0.9']);
  writeFileSync(join(card, 'VID_20230704_183000.mp4'), movie(1688495400));
  const caption = join(card, 'caption.v');
  execFileSync('vips', ['text', caption, 'WHEN THE BUILD IS GREEN', '--width', '560', '--dpi', '150']);
  execFileSync('vips', ['embed', caption, join(card, 'caption2.v'), '20', '30', '600', '600', '--extend', 'black']);
  execFileSync('vips', ['invert', join(card, 'caption2.v'), join(card, 'caption3.v')]);
  execFileSync('vips', ['cast', join(card, 'caption3.v'), join(card, 'funny_meme.png'), 'uchar']);
  for (const f of ['caption.v', 'caption2.v', 'caption3.v']) rmSync(join(card, f));
  execFileSync('vips', ['black', join(card, 'shot.v'), '390', '844', '--bands', '3']);
  execFileSync('vips', ['linear', join(card, 'shot.v'), join(card, 'Screenshot_20240211-101010.png'), '1', '180']);
  rmSync(join(card, 'shot.v'));
  // A second folder with three new photos, an exact copy and a smaller look-alike of the card's.
  for (let i = 0; i < 3; i++) smoothJpeg(second, `P${4001 + i}.jpg`, 40 + i);
  copyFileSync(join(card, 'IMG_1001.JPG'), join(second, 'copy of IMG_1001.JPG'));
  execFileSync('vips', ['resize', join(card, 'IMG_1002.JPG'), join(second, 'IMG_1002-small.jpg'), '0.5']);
  // A phone's ZIP of two photos.
  smoothJpeg(loose, 'Beach.jpg', 61);
  smoothJpeg(loose, 'Pier.jpg', 62);
  execFileSync('zip', ['-q', '-j', join(sources, 'Phone.zip'), join(loose, 'Beach.jpg'), join(loose, 'Pier.jpg')]);
  rmSync(loose, { recursive: true });
  // Two more RAW+JPEG pairs in a folder of their own, brought in only by the acts that reach
  // the pairs' own file steps (the kept sequences draw from the card and the second folder as
  // they drew): one whose JPEG is the camera's full-size picture and names its photographer and
  // rights, which its RAW takes on and its Quick-View copy and side file then carry; one whose
  // JPEG is a preview smaller than its RAW, a RAW the program renders a Quick-View copy from as
  // it comes in, and which it renders anew in place of that JPEG.
  const pairs = join(sources, 'Pairs');
  mkdirSync(pairs);
  const fullMoment = '2023:04:02 10:20:00';
  const smallMoment = '2023:04:03 11:30:00';
  execFileSync(tool, ['raw', join(pairs, 'IMG_3101.CR2'), '31', fullMoment]);
  smoothJpeg(pairs, 'IMG_3101.JPG', 71);
  execFileSync(tool, ['rendered-raw', join(pairs, 'IMG_3102.NEF'), smallMoment]);
  // (That RAW is 64 pixels wide.)
  smoothJpeg(pairs, 'IMG_3102.JPG', 72, 40);
  exif([join(pairs, 'IMG_3101.JPG'), join(pairs, 'IMG_3102.JPG')], 'Canon', 'Canon EOS R6', [fullMoment, smallMoment]);
  execFileSync('exiftool', ['-q', '-overwrite_original', '-m', '-Artist=Ada Harbour', '-Copyright=(c) Ada Harbour', join(pairs, 'IMG_3101.JPG')]);
  // A phone's picture of a boarding pass, in a folder of its own brought in only by the passes'
  // step: the words a pass prints, large and plain, for the program's own text reader.
  const passes = join(sources, 'Passes');
  mkdirSync(passes);
  const words = join(passes, 'words.v');
  execFileSync('vips', ['text', words, 'BOARDING PASS\nFLIGHT BA 2490\nLHR  JFK\nGATE 12  SEAT 14A\n14 MAR 2024 10:45', '--width', '900', '--dpi', '220']);
  execFileSync('vips', ['embed', words, join(passes, 'framed.v'), '40', '40', '1000', '700', '--extend', 'black']);
  execFileSync('vips', ['invert', join(passes, 'framed.v'), join(passes, 'inverted.v')]);
  execFileSync('vips', ['cast', join(passes, 'inverted.v'), join(passes, 'boarding_pass_LHR.png'), 'uchar']);
  for (const f of ['words.v', 'framed.v', 'inverted.v']) rmSync(join(passes, f));
  return { sources, card, second, zip: join(sources, 'Phone.zip') };
}

// The sources are the same for every run of a process (their pictures and files come from
// fixed seeds): they are made once, into a folder of their own, and each run gets a copy in
// its home (a run may move them away or change them). Making them is most of a short run's
// processor time.
let madeSources = null;
let madeRoll = null;
let madeInside = null;

// A roll of a few hundred small pictures, unlike each other: a card of a real size, so that a
// job lasts long enough for what happens while it runs to land inside it.
export const ROLL = 240;

function drawRoll(folder, count) {
  for (let i = 0; i < count; i++)
    execFileSync('vips', ['gaussnoise', join(folder, `DSC_${5000 + i}.JPG`), '96', '64', '--seed', String(9000 + i), '--mean', '128', '--sigma', '60']);
}

// Now and then far more: a card of tiny pictures past the count above which a removal parks its
// files in a staging folder before they go to the Trash, so that a removal of the card's import
// or of its folder parks them.
export const HUGE = 2100;

function drawHuge(folder, count) {
  for (let i = 0; i < count; i++)
    execFileSync('vips', ['gaussnoise', join(folder, `DSC_${7000 + i}.JPG`), '32', '24', '--seed', String(20000 + i), '--mean', '128', '--sigma', '60']);
}
let madeHuge = null;

function sourcesFor(home, tool, big = false, huge = false) {
  if (!madeSources) {
    const root = mkdtempSync(join(tmpdir(), 'orrerium-chaos-sources-'));
    process.once('exit', () => rmSync(root, { recursive: true, force: true }));
    makeSources(root, tool);
    // The camera's original the DNG carries, as an unpacking takes it out (drawn from the
    // same seed): while the DNG stands, the original is not lost.
    execFileSync(tool, ['raw', join(root, 'inside-DSC_3001.CR2'), '9']);
    madeInside = [b3(join(root, 'inside-DSC_3001.CR2')), b3(join(root, 'Sources', 'Card', 'DSC_3001.dng'))];
    madeSources = root;
  }
  // Drawn once for the build and kept beside it (as the browser tests keep their pictures).
  if (big && !madeRoll) madeRoll = drawnOnce(drawRoll, ROLL);
  const sources = join(home, 'Sources');
  cpSync(join(madeSources, 'Sources'), sources, { recursive: true, preserveTimestamps: true });
  sourcesFor.inside = madeInside;
  if (big) cpSync(madeRoll, join(sources, 'Card', 'Roll'), { recursive: true, preserveTimestamps: true });
  if (huge && !madeHuge) madeHuge = drawnOnce(drawHuge, HUGE);
  if (huge) cpSync(madeHuge, join(sources, 'Card', 'Many'), { recursive: true, preserveTimestamps: true });
  return { sources, card: join(sources, 'Card'), second: join(sources, 'Second'), zip: join(sources, 'Phone.zip'), pairs: join(sources, 'Pairs'), passes: join(sources, 'Passes') };
}

// The everyday enhancement model, installed as a download would leave it: the ×2 network the
// enhancement tests run (the RDN weights of tests/models, turned into ONNX by
// tools/tfjs-layers-to-onnx), converted once for the build and kept beside it, and put into a
// run's models folder by the helper. No server here gives a model, and without one every
// enhancement is refused.
export const ENHANCER = 'swin2sr-classical-x2-int8';
let madeEnhancer = null;

function convertEnhancer(folder, repo) {
  const weights = join(repo, 'tests', 'models', 'node_modules', '@upscalerjs', 'esrgan-slim', 'models', 'x2', 'model.json');
  execFileSync('/usr/bin/python3', [join(repo, 'tools', 'tfjs-layers-to-onnx'), weights, join(folder, 'x2.onnx')], { stdio: ['ignore', 'ignore', 'pipe'] });
}

function installEnhancer(world) {
  if (!madeEnhancer) madeEnhancer = join(drawnOnce(convertEnhancer, join(dirname(fileURLToPath(import.meta.url)), '..', '..')), 'x2.onnx');
  execFileSync(world.tool, ['enhancer', madeEnhancer, ENHANCER], { env: homeEnv(world), stdio: ['ignore', 'ignore', 'pipe'] });
}

// ---- the program, started and killed in one home

// The environment of the program in the world's home (the tool that checks the library reads
// the same Trash the program writes).
function homeEnv(world) {
  return {
    ...process.env,
    ...VAULT_ENV,
    HOME: world.home,
    XDG_CONFIG_HOME: join(world.home, '.config'),
    XDG_DATA_HOME: join(world.home, '.local', 'share'),
    XDG_CACHE_HOME: join(world.home, '.cache'),
    XDG_RUNTIME_DIR: join(world.home, 'runtime'),
  };
}

// The file steps a start may be armed to kill itself at (the program's own list), and how many
// times each is reached before it does.
export const CRASH_POINTS = [
  'move.recorded',
  'move.placed',
  'move.source_removed',
  'move.committed',
  'own_file.temporary_written',
  'own_file.temporary_placed',
  'placing.staged',
  'copy_in.staged',
  'copy_in.placed',
  'pairs.copies_set_aside',
  'sidecar.placed',
  'tiff.temporary_written',
  'full_copy.rewrite_written',
  'camera_jpeg.placed',
  'vault_move.staged',
  'vault_move.placed',
  'vault.renamed_aside',
];
const CRASH_LINE = /^crash point (\S+) reached \d+ time\(s\): the program kills itself/;
// A start armed with "<point>:<n>:stall" holds the program there until the run has acted: the
// run is told by this line, acts inside the step, and lets it go on by making the file it named.
let resumes = 0;
const STALL_LINE = /^crash point (\S+) reached \d+ time\(s\): the program stalls/;
const REACHED_LINE = /^crash point (\S+) reached/;

async function launch(world, { armed = null } = {}) {
  const env = homeEnv(world);
  if (armed) env.ORRERIUM_CRASH_AT = armed;
  const resume = armed?.endsWith(':stall') ? join(world.root, `resume-${++resumes}`) : null;
  if (resume) env.ORRERIUM_CRASH_RESUME = resume;
  for (const k of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR']) mkdirSync(env[k], { recursive: true, mode: 0o700 });
  const child = spawn(world.binary, ['--no-window', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  const report = [];
  const keep = (line) => {
    lines.push(line);
    if (lines.length > 200) lines.shift();
  };
  const app = { crashedAt: null, armed, resume, stalledAt: null, child };
  world.allApps?.push(app);
  createInterface({ input: child.stderr }).on('line', (line) => {
    keep(line);
    const crash = line.match(CRASH_LINE);
    if (crash) app.crashedAt = crash[1];
    const reached = line.match(REACHED_LINE);
    if (reached) world.reached?.add(reached[1]);
    if (reached && world.heldArm?.armed === armed) world.heldArm.reached = true;
    const stalled = line.match(STALL_LINE);
    if (stalled && world.onStall) {
      app.stalledAt = stalled[1];
      world.onStall(app, stalled[1]);
    }
    if ((report.length > 0 || SANITIZER_REPORT.test(line)) && report.length < 80) report.push(line);
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const link = await Promise.race([
    new Promise((resolve) => {
      createInterface({ input: child.stdout }).on('line', (line) => {
        keep(line);
        const m = line.match(KEY_LINK);
        if (m) resolve(m[0]);
      });
    }),
    exited.then(({ code, signal }) => {
      // A start armed at a step of its own launch (the move of an older data home) ends there.
      if (app.crashedAt)
        throw Object.assign(new Crashed(`the program killed itself at ${app.crashedAt} as it started`), {
          app: Object.assign(app, { exited, output: () => lines.slice(-40).join('\n'), report }),
        });
      throw new CheckFailed(`the program exited (code ${code}, signal ${signal}) before it was ready:\n${lines.slice(-30).join('\n')}`);
    }),
    sleep(WAIT_MS).then(() => {
      throw new CheckFailed('the program printed no key link');
    }),
  ]);
  return Object.assign(app, { child, link, origin: new URL(link).origin, exited, output: () => lines.slice(-40).join('\n'), report });
}

// The file steps the program itself may be armed at (its helper prints the program's list), so
// that a step added to the program counts as not reached until some action reaches it. Read
// once; a helper that cannot say leaves only the run's own lists.
let programPoints = null;
function programCrashPoints(tool) {
  if (!tool) return [];
  if (programPoints === null) {
    try {
      programPoints = execFileSync(tool, ['crash-points'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).split('\n').filter(Boolean);
    } catch {
      programPoints = [];
    }
  }
  return programPoints;
}

// Every crash point an action may be armed at, and every one the program has, for the
// coverage's count of those reached.
export function allCrashPoints(tool = null) {
  // (An action that is never held has no list of stalls: no point of its own.)
  return [...new Set([...CRASH_POINTS, ...Object.values(POINTS_FOR).flat(), ...Object.values(STALL_FOR).flat().filter(Boolean), ...Object.values(STALL_WITHIN).flat(), ...Object.keys(REACHERS), ...Object.keys(LAST_REACHERS), ...programCrashPoints(tool)])].sort();
}

// The file steps each action reaches (a kill there lands between a file act and its row).
const POINTS_FOR = {
  importCard: ['copy_in.staged', 'copy_in.placed', 'own_file.temporary_written', 'own_file.temporary_placed', 'move.placed', 'camera_jpeg.placed'],
  importSecond: ['copy_in.staged', 'copy_in.placed', 'own_file.temporary_written', 'move.placed'],
  importZip: ['copy_in.staged', 'copy_in.placed', 'own_file.temporary_placed'],
  fileIntoCategory: ['move.recorded', 'move.placed', 'move.committed'],
  scopeAction: ['move.recorded', 'move.placed', 'move.source_removed', 'move.committed'],
  undoLast: ['move.recorded', 'move.placed', 'move.committed', 'own_file.temporary_placed', 'undo.files_back', 'undo.moved_home', 'placing.placed_across'],
  moveSources: ['placing.staged', 'move.placed', 'source_move.renamed', 'source_move.copy_placed', 'source_move.source_removed'],
  moveVideosOut: ['placing.staged', 'placing.placed_across', 'move.placed', 'move.source_removed'],
  restructure: ['move.recorded', 'move.placed', 'move.committed'],
  stagedLayout: ['move.recorded', 'move.placed', 'move.committed'],
  straightenFolder: ['placing.staged', 'move.placed', 'straighten.finishing'],
  unpackDngs: ['own_file.temporary_written', 'own_file.temporary_placed', 'move.placed', 'undng.raw_placed', 'undng.dng_marked'],
  undoUnpacking: ['trash_back.recorded', 'trash_back.placed', 'trash_back.committed', 'undng.undo_dngs_back', 'undng.undo_pointed_back'],
  exportsMore: ['catalog_export.files_begun', 'export_format.photo_written', 'own_file.temporary_written', 'own_file.temporary_placed', 'tiff.temporary_written'],
  convertTiff: ['tiff.temporary_written', 'own_file.temporary_placed'],
  writeDetailsBack: ['own_file.temporary_written', 'own_file.temporary_placed', 'sidecar.placed'],
  sideFiles: ['own_file.temporary_written', 'own_file.temporary_placed', 'sidecar.placed'],
  blackOut: ['own_file.temporary_written', 'own_file.temporary_placed'],
  memes: ['move.recorded', 'move.placed', 'move.committed'],
  filing: ['move.recorded', 'move.placed', 'move.committed'],
  rawAndVideos: ['move.placed', 'placing.staged'],
  resolvePairs: ['pairs.copies_set_aside', 'camera_jpeg.placed', 'move.placed', 'pairs.copy_journalled'],
  copiesOfPhotos: ['full_copy.rewrite_written', 'own_file.temporary_placed'],
  pictures: ['own_file.temporary_written', 'own_file.temporary_placed', 'derived.set_aside', 'derived.row_gone'],
  vaultPlaces: ['vault.renamed_aside', 'own_file.temporary_placed', 'placing.staged'],
  vaultMoveOrDelete: ['vault_move.staged', 'vault_move.placed'],
  betterCopies: ['move.placed', 'own_file.temporary_placed', 'swap.old_removed'],
  moveDuplicatesAside: ['move.placed', 'placing.staged'],
  // The sweep's leftover sends are reached once a plan's sweep finds a copy's sidecar or companion to send.
  cleanupStep: ['move.recorded', 'move.placed', 'move.committed', 'cleanup.copy_sent', 'sweep.journalled', 'sweep.sent'],
  // A removal's batch steps are its own alone, not in CRASH_POINTS: the kept sequences of the
  // other actions draw the points they drew.
  massDelete: ['removal.committed', 'removal.sent'],
  deletePhoto: ['removal.committed', 'removal.sent'],
  otherVault: ['vault.renamed_aside'],
  moveVault: ['vault_move.staged', 'vault_move.placed', 'vault_move.switch_recorded', 'vault_move.switch_begun', 'vault_move.registry_switched', 'vault_move.old_copy_removed'],
  protectedCopy: ['own_file.temporary_placed', 'placing.staged'],
  tiffRoundTrip: ['tiff.temporary_written', 'own_file.temporary_placed', 'removal.committed', 'removal.sent'],
  heldAndDeclined: ['copy_in.staged', 'copy_in.placed', 'placement.placed', 'removal.committed', 'removal.sent'],
  twoAtOnce: ['move.recorded', 'move.placed', 'move.committed', 'removal.committed', 'removal.sent', 'own_file.temporary_placed'],
  archivedCopy: ['placement.placed', 'removal.committed', 'removal.sent'],
  boardingPass: ['move.recorded', 'move.placed', 'move.committed'],
  ownCategory: ['move.recorded', 'move.placed', 'move.committed'],
  // Killed after one of its targets went to the Trash: the next launch finishes the removal.
  // (The two kept sequences that end with it draw no arm before it, and run as they ran.)
  removeAllData: ['remove_all_data.target_sent'],
};

// Crash points ("action:point") that meet a fault known and not yet mended: an action is not
// armed at them unless ORRERIUM_CHAOS_ALL is set. Remove a name once its fault is mended.
export const KNOWN_OPEN_POINTS = [];

function pointsFor(action) {
  const points = POINTS_FOR[action];
  if (!points || process.env.ORRERIUM_CHAOS_ALL) return points;
  const open = new Set(KNOWN_OPEN_POINTS.filter((p) => p.startsWith(`${action}:`)).map((p) => p.slice(action.length + 1)));
  const left = points.filter((p) => !open.has(p));
  return left.length > 0 ? left : null;
}

// A start armed at a file step, drawn for the step about to run: at one the step reaches, or
// now and then any.
function armFor(world) {
  const next = world.steps[world.step + 1] ?? world.steps[world.step];
  if (!world.killing || !next) return null;
  const r = rng(((next.seed ^ 0x2545f491) + world.launches) >>> 0);
  if (!r.chance(0.35)) return null;
  const own = pointsFor(next.action);
  const points = own && r.chance(0.8) ? own : CRASH_POINTS.filter((p) => !KNOWN_OPEN_POINTS.includes(`${next.action}:${p}`) || process.env.ORRERIUM_CHAOS_ALL);
  const point = r.pick(points);
  const n = 1 + r.int(4);
  // (In a sequence drawn since, a removal's batch step at its first batch: a run's removal is
  // most often one batch, and an arm at a later one stays armed, unreached, step after step.)
  return `${point}:${world.aimAtSend && point.startsWith('removal.') ? 1 : n}`;
}

// The file steps a step may be held at (a stall), so that the neighbour or the user acts inside
// the step's own window: a Move import's copy placed before its source goes, a removal's rows
// committed before its files are sent, and every step a kill may land at.
const STALL_FOR = {
  ...POINTS_FOR,
  importCard: [...POINTS_FOR.importCard, 'copy_in.placed', 'copy_in.placed'],
  importSecond: [...POINTS_FOR.importSecond, 'copy_in.placed', 'copy_in.placed'],
  resolveGroup: ['removal.committed', 'removal.sent'],
  keepRule: ['removal.committed', 'removal.sent'],
  archivedCopies: ['removal.committed', 'removal.sent', 'move.placed'],
  declinedFiles: ['removal.committed', 'removal.sent', 'copy_in.placed'],
  reviewHeld: ['copy_in.staged', 'copy_in.placed', 'removal.sent'],
  memes: [...POINTS_FOR.memes, 'removal.committed', 'removal.sent'],
  categories: ['move.recorded', 'move.placed', 'removal.committed', 'removal.sent'],
  exportsMore: ['own_file.temporary_written', 'own_file.temporary_placed', 'tiff.temporary_written'],
  exportAll: ['own_file.temporary_placed', 'placing.staged'],
  scopeAction: [...POINTS_FOR.scopeAction, 'removal.committed', 'removal.sent'],
  // Only killed between its targets (above), never held there.
  removeAllData: null,
};

// In a sequence drawn since (aimWithin), a step of these is held at these instead: a group's
// resolve, half the time, once it has proven its copies and before its removal proves them
// again (the neighbour then replaces one of them).
const STALL_WITHIN = {
  resolveGroup: [...STALL_FOR.resolveGroup, 'resolve.proven', 'resolve.proven', 'resolve.proven', 'resolve.proven'],
};

// Before a step that reaches file steps, now and then the program is closed and started again
// armed at one of them, so that the kill lands inside this step; or, drawn apart from the
// step's own draws (the kept sequences draw as they drew), armed to stall at one of them, so
// that the neighbour acts (or the program is killed) while the step is held there.
async function armBefore(world, s) {
  world.stallRng = rng((s.seed ^ 0x68e31da4) >>> 0);
  if (!world.killing) return;
  // An arm a start before drew that no step has reached keeps the program as it is: a stall at
  // a point the library never gets to stays armed step after step. In a sequence drawn since, a
  // step with holds of its own for the acts aimed inside it draws its hold all the same, and a
  // hold drawn takes that arm's place (three steps in five of a soak began with such an arm, and
  // a resolve was held inside its own window in 4 of 24 runs where it could be).
  const aimed = aimedArm(world, s);
  if (aimed) {
    // (The arm is the step's kill or hold, as an armed step's is: no other kill, pause, cancel
    // or quit of the run's comes first.)
    world.quietKillChance ??= world.killChance;
    world.killChance = 0;
    await stop(world);
    world.launches++;
    world.app = await launch(world, { armed: aimed });
    world.log(`     (started again armed to ${aimed.endsWith(':stall') ? 'stall' : 'kill itself'} at ${world.app.armed})`);
    await idle(world);
    return;
  }
  const armedBefore = Boolean(world.app?.armed && !world.app.stalledAt);
  if (armedBefore && !(world.aimWithin && STALL_WITHIN[s.action])) return;
  const r = rng((s.seed ^ 0x1b873593) >>> 0);
  // (In a sequence drawn since, a run's removal of all its data, drawn as its last step once in
  // a while, is killed between its targets more often than not: the point is reached only so.)
  if (!pointsFor(s.action) || !r.chance(world.aimWithin && s.action === 'removeAllData' ? 0.7 : 0.3)) {
    const st = world.stallRng;
    const within = world.aimWithin ? STALL_WITHIN[s.action] : null;
    const stallAt = within || STALL_FOR[s.action];
    // (A step with holds of its own for the acts aimed inside it is held more often.)
    // (Held at the resolve's own window in about half its steps: a hold drawn as often as the
    // others, at one of its three points, reached the window in none of a ten-minute soak's runs.)
    if (!stallAt || !st.chance(within ? 0.8 : 0.4)) return;
    const n = s.action.startsWith('import') ? 1 + st.int(12) : 1 + st.int(3);
    const point = st.pick(stallAt);
    await stop(world);
    world.app = await launch(world, { armed: `${point}:${atBatch(world, point, n)}:stall` });
    world.log(`     (started again armed to stall at ${world.app.armed})`);
    await idle(world);
    return;
  }
  if (armedBefore) return;
  await stop(world);
  world.launches++;
  const point = r.pick(pointsFor(s.action));
  world.app = await launch(world, { armed: `${point}:${atBatch(world, point, 1 + r.int(3))}` });
  world.log(`     (started again armed to kill itself at ${world.app.armed})`);
  await idle(world);
}

// An unpacking undone in a later step, its vault moved to the second drive between (a sequence
// drawn since): the unpacking is killed, most times, once its DNG is marked as leaving, which
// leaves its run open, taken up at the vault's new place rather than set aside by the move, and
// the undo is then killed or held, most times, as it brings a DNG back from the Trash of the
// drive the library left. Drawn apart from the step's other draws; none for other steps.
// The step keeps the arm it drew (`"arm"`), so that a failure's shortest sequence, which may
// have lost the steps after it, replays with that arm.
function aimedArm(world, s) {
  // (A step the coverage steered says its arm, or that it has none: null.)
  if (typeof s.arm === 'string' || s.arm === null) return s.arm;
  const arm = drawnAimedArm(world, s);
  if (arm) s.arm = arm;
  // (A removal's aim hangs on the library as it stands: a removal not aimed says so, so that a
  // shorter sequence's replay, whose library may differ, arms it as it was armed.)
  else if (world.aimAtSend && (s.action === 'deletePhoto' || s.action === 'massDelete')) s.arm = null;
  return arm;
}

export function drawnAimedArm(world, s) {
  const r = rng((s.seed ^ 0x0f1e2d3b) >>> 0);
  // (With the card of thousands, a removal of many files is killed or held, most times, once it
  // has parked them.)
  if (world.huge && s.action === 'massDelete' && r.chance(0.7)) return `removal.parked:1${r.chance(0.4) ? ':stall' : ''}`;
  // (And its undo, right after it, is killed or held, more often than not, once the staging
  // folder is back from the Trash and before a file in it has moved on.)
  if (world.huge && s.action === 'undoLast' && world.steps[world.step - 1]?.action === 'massDelete' && r.chance(0.6))
    return `undo.staging_folder_back:1${r.chance(0.4) ? ':stall' : ''}`;
  // (Not with the card of thousands: its removals park their files, and send none of a batch.)
  if (world.aimAtSend && !world.huge && removalSends(world, s)) {
    const a = rng((s.seed ^ 0x3d4c5b6a) >>> 0);
    if (a.chance(0.6)) return `${a.chance(0.75) ? 'removal.sent' : 'removal.committed'}:1${a.chance(0.5) ? ':stall' : ''}`;
  }
  if (s.action !== 'unpackDngs' && s.action !== 'undoUnpacking') return null;
  const at = world.step;
  const [before, next, after] = [world.steps[at - 1]?.action, world.steps[at + 1]?.action, world.steps[at + 2]?.action];
  if (s.action === 'unpackDngs' && next === 'moveVault' && after === 'undoUnpacking' && r.chance(0.7)) return 'undng.dng_marked:1';
  if (s.action === 'undoUnpacking' && before === 'moveVault' && r.chance(0.7))
    return `${r.pick(['trash_back.recorded', 'trash_back.placed', 'trash_back.committed'])}:1${r.chance(0.4) ? ':stall' : ''}`;
  return null;
}

// Whether a step of a removal of its own (one whose file steps are a removal batch's alone)
// sends files to the Trash, as far as can be told before it runs: a removal of the files no
// photo names finds none in most libraries, and a photo's removal sends nothing while its file
// no longer holds the bytes its row records (the neighbour changed it). Each is told by the
// step's own first draws, made here as the step will make them. In a sequence drawn since
// (aimAtSend), such a step is aimed, more often than not, between a batch's send and its commit
// (a hold there reads the catalog as another program would; a kill there leaves the restart
// files in the Trash that rows may still name), or now and then at its commit; the arm takes
// the place of one an earlier start drew and no step reached, and no other kill, pause, cancel
// or quit of the run's comes before it. A soak of new seeds drawn before armed a removal's
// send about once in six runs and reached it in one arm in seven: the arms of the steps around
// it (a start's at a later batch than the removal has, a step's that no removal follows) kept
// the program armed elsewhere, an arm drawn for a removal that sent nothing went unreached, and
// the run's own kills came first.
function removalSends(world, s) {
  if (s.action === 'massDelete') return massDeleteWhich(world, rng(s.seed)) !== 2;
  if (s.action !== 'deletePhoto') return false;
  const p = photoToDelete(world, rng(s.seed));
  if (!p) return false;
  const place = join(world.library, p.rel);
  const recorded = sql(world, `SELECT COALESCE(content_hash, hash) FROM photos WHERE id=${p.id}`);
  return isRegular(place) && b3(place) === recorded;
}

// The how-manieth time a step's arm lands at its point. A removal reaches its batch's points once
// per batch, and a removal in a run's library is most often one batch: an arm drawn at its
// second or third went unreached in all but a few runs of a soak, which never once held the
// program between a batch's send and the next. A sequence drawn since (removalFirst) lands
// each removal's arm at its first batch; the sequences kept before draw as they drew. An undo
// brings its files back from the Trash a batch at a time too, and a run's undo is one batch: in
// a sequence drawn so its arm lands at its first (an hour's soak armed an undo at its files'
// return 14 times, at its first batch once, and never reached it). A held file's swap is reached
// once per file swapped, and a run's queue holds one such file at most: at the first as well.
function atBatch(world, point, n) {
  // (A resolve reaches its own hold once: only the first is ever reached in its step.)
  return (world.removalFirst && (point.startsWith('removal.') || point === 'undo.files_back' || point === 'swap.old_removed')) || point.startsWith('resolve.') ? 1 : n;
}

// Starts the program, armed at a file step now and then.
async function start(world, { arm = true } = {}) {
  world.launches++;
  // An armed step's arm, not reached yet, holds across the starts its own act makes (a library
  // deleted while a Go ran and put back is seen again only by a new start).
  const held = world.heldArm && !world.heldArm.reached ? world.heldArm.armed : null;
  try {
    world.app = await launch(world, { armed: held ?? (arm ? armFor(world) : null) });
  } catch (e) {
    // Killed at a step of its own start: the program the run has now is the one that died there.
    if (e instanceof Crashed) world.app = e.app;
    throw e;
  }
  if (world.app.armed) world.log(`     (started armed to kill itself at ${world.app.armed})`);
}

class Crashed extends Error {}

// Whether the program ended at one of its crash points (its line said so, or it died by SIGKILL
// while armed); waits a moment for the exit to be seen.
async function crashedNow(world) {
  const app = world.app;
  if (!app) return false;
  const ended = await Promise.race([app.exited, sleep(300).then(() => null)]);
  if (!ended) return false;
  return app.crashedAt !== null || (app.armed && ended.signal === 'SIGKILL');
}

async function kill(world) {
  world.app.child.kill('SIGKILL');
  await world.app.exited;
  world.kills++;
}

async function stop(world) {
  const app = world.app;
  if (!app) return;
  app.child.kill('SIGTERM');
  const ended = await Promise.race([app.exited, sleep(WAIT_MS).then(() => null)]);
  if (!ended) {
    app.child.kill('SIGKILL');
    await app.exited;
  }
  world.app = null;
  if (app.report.length > 0) throw new CheckFailed(`the sanitizers reported a fault:\n${app.report.join('\n')}`);
}

async function call(world, name, args = {}) {
  world.called.add(name);
  if (world.declared && !world.declared.has(name) && !ALWAYS.has(name))
    throw new CheckFailed(`the action ${world.action} called ${name}, which its list of commands does not name (COMMANDS in chaos.mjs)`);
  try {
    const answer = await askProgram(world.app, name, args);
    if (JSON.stringify(answer.value ?? '').includes(UNJOURNALLED)) throw new CheckFailed(`${name} could not write its undo record: ${JSON.stringify(answer.value).slice(0, 300)}`);
    // An answer that is a refusal in words (the status "refused", or "no_key" where this build
    // has no key to ask with) did nothing: it counts as a refusal, not as accepted.
    const saysRefused = answer.ok && ['refused', 'no_key'].includes(answer.value?.status);
    if (answer.ok && !saysRefused) world.accepted.set(name, (world.accepted.get(name) ?? 0) + 1);
    else if (world.accepted.refused && !world.accepted.refused.has(name)) world.accepted.refused.set(name, JSON.stringify(answer.value).slice(0, 160));
    return answer;
  } catch (e) {
    if (e instanceof CheckFailed) throw e;
    if (await crashedNow(world)) throw new Crashed(`the program killed itself at ${world.app.crashedAt ?? world.app.armed} during ${name}`);
    // fetch says only "fetch failed": the connection's own error says what failed, and a program
    // that ended under the call (not at a point it was armed at) says how, with its last lines.
    const cause = e.cause ? ` (${[e.cause.code, e.cause.message].filter(Boolean).join(': ')})` : '';
    const ended = world.app ? await Promise.race([world.app.exited, sleep(300).then(() => null)]) : null;
    const how = ended ? `; the program had ended (code ${ended.code}, signal ${ended.signal}):\n${world.app.output().split('\n').slice(-15).join('\n')}` : '';
    throw Object.assign(new Error(`${name}: ${e.message}${cause}${how}`), { cause: e.cause });
  }
}

async function must(world, name, args = {}) {
  const answer = await call(world, name, args);
  if (!answer.ok) throw new Error(`${name} was refused: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

function sql(world, statement) {
  const db = join(world.library, '.orrerium', 'catalog.db');
  // The library deleted by the neighbour has no catalog: reading it must not make one. Nor may a
  // catalog the program takes away between that look and the open (a vault move's old place):
  // opened as an existing file only, never made empty at its name.
  if (!existsSync(db)) return '';
  const existing = `file:${db.replace(/%/g, '%25').replace(/\?/g, '%3f').replace(/#/g, '%23')}?mode=rw`;
  try {
    // A library of thousands of photos answers a listing of its rows or undo items with more than
    // the megabyte a child's output may hold by default.
    return execFileSync('sqlite3', ['-cmd', '.timeout 20000', existing, statement], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 30 }).trim();
  } catch (e) {
    // Taken away between that look and the open: read as the catalog that is no longer there.
    if (!existsSync(db)) return '';
    throw e;
  }
}
const rows = (world, statement) => sql(world, statement).split('\n').filter(Boolean);

// Waits until the work gate is free; a gate held past the wait is a job left running forever.
// The program's own answer is the event waited on: a command that starts work takes the gate
// before it answers (a job's start, a vault's move), so a gate said free after that answer is
// the work's end, not a start still to come. Asked again at once, then less and less often.
async function idle(world) {
  const until = Date.now() + WAIT_MS * 2;
  for (let pause = 10; ; pause = Math.min(100, pause * 2)) {
    const gate = await call(world, 'gate_status');
    if (gate.ok && !gate.value.held) return;
    if (Date.now() > until) throw new CheckFailed(`the work gate stayed held: ${JSON.stringify(gate.value)}\n${world.app.output()}`);
    await sleep(pause);
  }
}

// Starts the program again after a kill, lets it resume what it left, and waits for the end.
async function restart(world, { arm = true } = {}) {
  await start(world, { arm });
  world.restarts++;
  await idle(world);
  // A vault move killed on its way is finished or taken back as the program starts: the
  // library is looked for where the program names it now.
  const settings = await call(world, 'get_settings');
  if (settings.ok) followLibrary(world, settings.value?.library_root);
  for (const line of rows(world, "SELECT id || ' ' || kind || ' ' || COALESCE(json_extract(params_json,'$.mode'),'') FROM jobs WHERE state='paused' ORDER BY id")) {
    const id = Number(line.split(' ')[0]);
    const resumed = await call(world, 'job_resume', { id });
    world.log(`     (resumed the paused job ${line.trim()}: ${resumed.ok ? 'done' : JSON.stringify(resumed.value).slice(0, 120)})`);
    // A job an earlier step left paused, resumed here, is the user's next action after this
    // step's: as any job's start it retires the undo this step offered (the kinds below retire
    // none).
    const kind = line.split(' ')[1];
    if (resumed.ok && world.marks && id <= world.marks.job && !UNDO_KEEPING_JOBS.has(kind)) world.resumedEarlier.push(line.trim());
    await idle(world);
  }
}

// A step's job: waited for, or killed at a random moment and resumed after a restart. The
// neighbour may change files while it runs (`go`: the job is an import's Go, during which it may
// delete the library folder).
// A library deleted while Go ran and put back after it is seen again by the program only when
// it next starts (as after a job that ran to its end): a paused or cancelled job's step too.
async function startedAfterBroughtBack(world) {
  if (!world.broughtBack) return '';
  world.broughtBack = false;
  await stop(world);
  await start(world);
  await idle(world);
  return ', the library deleted and put back meanwhile';
}

async function finish(world, r, { go = false } = {}) {
  world.folderCameBack = false;
  world.pendingNeighbour = world.neighbour.during(world.nr, { go });
  if (go && world.sourceChange) {
    const own = world.sourceChange;
    world.sourceChange = null;
    world.pendingSourceChange = world.neighbour.sourceAfterCopy(own).catch((e) => {
      if (e.check) return { failed: e };
      world.log(`     neighbour: a source could not be changed after its copy: ${e.message.slice(0, 160)}`);
      return null;
    });
  }
  // What the user does while the job runs (drawn apart from the step's own draws): pauses it and
  // goes on, cancels it, or quits the program with SIGTERM and starts it again.
  const u = world.userRng;
  const pick = u ? u.next() : 1;
  if (pick < 0.2) {
    await sleep(u.int(500));
    if (pick < 0.08) {
      const paused = await call(world, 'job_pause');
      await idle(world);
      for (const line of rows(world, "SELECT id || ' ' || kind || ' ' || COALESCE(json_extract(params_json,'$.mode'),'') FROM jobs WHERE state='paused' ORDER BY id")) {
        const id = Number(line.split(' ')[0]);
        const resumed = await call(world, 'job_resume', { id });
        await idle(world);
        world.log(`     (paused and went on with job ${id}: ${paused.ok && resumed.ok ? 'done' : JSON.stringify(resumed.value).slice(0, 100)})`);
        // A job an earlier step left paused goes on with this one (the user's Resume is for
        // every paused job): what it does is its own, as for a restart's resume.
        if (resumed.ok && world.marks && id <= world.marks.job && !UNDO_KEEPING_JOBS.has(line.split(' ')[1])) world.resumedEarlier.push(line.trim());
      }
      await settleNeighbour(world);
      return `paused and went on${await startedAfterBroughtBack(world)}`;
    }
    if (pick < 0.13) {
      const cancelled = await call(world, 'job_cancel');
      await idle(world);
      await settleNeighbour(world);
      world.cancelled = true;
      return `cancelled: ${cancelled.ok ? 'done' : JSON.stringify(cancelled.value).slice(0, 100)}${await startedAfterBroughtBack(world)}`;
    }
    const app = world.app;
    const before = Date.now();
    await stop(world);
    if (app.exited && app.child.signalCode === 'SIGKILL' && !app.crashedAt && Date.now() - before >= WAIT_MS)
      throw new CheckFailed(`the program did not quit within ${WAIT_MS / 1000} s of SIGTERM while a job ran:\n${app.output()}`);
    await settleNeighbour(world);
    await restart(world);
    await check(world, 'after the program was quit (SIGTERM) while its job ran, and started again');
    return 'quit while it ran, and started again';
  }
  if (world.killing && r.chance(world.killChance)) {
    await sleep(r.int(900));
    await kill(world);
    await settleNeighbour(world);
    await restart(world);
    await check(world, 'after the restart');
    return 'killed';
  }
  await idle(world);
  await settleNeighbour(world);
  if (world.broughtBack) {
    world.broughtBack = false;
    await stop(world);
    await start(world);
    await idle(world);
    return 'done, the library deleted and put back meanwhile';
  }
  if (world.folderCameBack) {
    // A library folder moved away while the job ran came back whole after it: what the job could
    // not reach then, and recorded as still to do, the program takes up when it next starts (it
    // sees the folder come back only then). A library not consistent now must be once it has.
    world.folderCameBack = false;
    try {
      await check(world, 'after the job, a library folder moved away and back meanwhile');
    } catch (e) {
      if (!(e instanceof CheckFailed)) throw e;
      world.log(`     (not consistent yet: ${e.message.split('\n').slice(1, 3).join('; ').slice(0, 200)}; started again)`);
      await stop(world);
      await start(world, { arm: false });
      world.restarts++;
      await idle(world);
      return 'done, a library folder moved away and back meanwhile, set right by the next start';
    }
  }
  return 'done';
}

// The program held at a stall: the neighbour acts inside the step's window (for a Move import,
// on the copy just placed or on its source, before the source may go), then the program is
// now and then killed there, or else let go on. Settled with the neighbour's other acts.
// Held right after a removal's batch went to the Trash, the batch is recorded as another
// program reads the catalog: a photo the user removes keeps its rows until its files have gone,
// but its undo items are saved before any file goes. A photo's row standing while its very file
// lies in the Trash, sent from its place, with no undo item that could bring it back, is a batch
// sent before its records were saved (a kill then leaves files in the Trash nothing names).
function sentWithoutRecord(world) {
  const trash = trashEntries(world);
  const sent = new Map();
  const hashAt = new Map();
  for (const t of trash) {
    if (!sent.has(t.original)) sent.set(t.original, []);
    sent.get(t.original).push(t.file);
    if (isRegular(t.file)) hashAt.set(t.file, b3(t.file));
  }
  const held = undoHeld(world, trash, hashAt);
  const unrecorded = [];
  for (const p of photoRows(world)) {
    const place = join(world.library, p.rel);
    if (lstatSync(place, { throwIfNoEntry: false })) continue;
    const want = p.content || p.hash;
    const inTrash = (sent.get(place) ?? []).find((f) => hashAt.get(f) === want);
    if (inTrash && !held.has(want) && !held.has(p.hash)) unrecorded.push(`photo ${p.id} (${p.rel}), its file in the Trash at ${inTrash}`);
  }
  return unrecorded;
}

function onStall(world, app, point) {
  const r = world.stallRng ?? rng(1);
  world.log(`     (stalled at ${point})`);
  world.pendingStall = (async () => {
    let outcome = null;
    if (point === 'removal.sent') {
      const unrecorded = sentWithoutRecord(world);
      if (unrecorded.length > 0) {
        writeFileSync(app.resume, 'go on\n');
        return { failed: new CheckFailed(`held right after a removal's batch went to the Trash, its files lie there with no undo item saved:\n  ${unrecorded.join('\n  ')}`) };
      }
    }
    // An undo held to be stopped there: the user's Stop, then it goes on to where it stops.
    if (world.stopUndoWhenHeld === point && world.app === app) {
      world.stopUndoWhenHeld = null;
      const stopped = await call(world, 'job_cancel').catch((e) => ({ ok: false, value: e.message }));
      world.cancelled = stopped.ok;
      if (stopped.ok) world.neighbour.made.add('stopUndoPartway');
      world.log(`     (the undo stopped while held at ${point}: ${stopped.ok ? 'done' : JSON.stringify(stopped.value).slice(0, 100)})`);
      writeFileSync(app.resume, 'go on\n');
      return outcome;
    }
    // What the neighbour writes while the program is held inside a step may come after the
    // program proved the file and before it records the row: the row then records what it proved.
    world.insideStall = true;
    try {
      await world.neighbour.inside(r, point);
    } catch (e) {
      if (e.check) outcome = { failed: e };
      else world.log(`     neighbour: could not act inside the stall at ${point}: ${e.message.slice(0, 160)}`);
    } finally {
      world.insideStall = false;
    }
    if (!outcome && world.killing && r.chance(0.2) && world.app === app) {
      app.crashedAt = `${point} (killed while held there)`;
      world.log(`     (killed while held at ${point})`);
      app.child.kill('SIGKILL');
      return outcome;
    }
    writeFileSync(app.resume, 'go on\n');
    return outcome;
  })();
}

async function settleStall(world) {
  const pending = world.pendingStall;
  world.pendingStall = null;
  const outcome = pending ? await pending : null;
  if (outcome && outcome.failed) throw outcome.failed;
}

// Waits for the neighbour's change during a job to be made; a library it deleted is put back
// (as from the Trash) once the job has ended, after seeing that nothing made it again.
async function settleNeighbour(world) {
  const pending = world.pendingNeighbour;
  world.pendingNeighbour = null;
  const outcome = pending ? await pending : null;
  if (outcome && outcome.failed) throw outcome.failed;
  const changing = world.pendingSourceChange;
  world.pendingSourceChange = null;
  const changed = changing ? await changing : null;
  if (changed && changed.failed) throw changed.failed;
  await settleStall(world);
  await world.neighbour.settle();
  const gone = world.libraryGone;
  if (!gone) return;
  world.libraryGone = null;
  // The library stays gone until the work that was under way when it went has ended (the gate
  // free, as the program answers; a program killed meanwhile has nothing under way).
  if (world.app) {
    const free = Date.now() + WAIT_MS;
    for (let pause = 10; ; pause = Math.min(100, pause * 2)) {
      const gate = await call(world, 'gate_status').catch(() => null);
      if (!gate || !gate.ok || !gate.value.held || Date.now() > free) break;
      await sleep(pause);
    }
  }
  if (existsSync(world.library)) {
    const made = b3list([world.library]).map((f) => f.path.slice(world.library.length + 1));
    throw new CheckFailed(`the library folder, deleted while Go ran, was made again: it holds ${JSON.stringify(made.slice(0, 12))}`);
  }
  // A staging copy the program made in the library before it was deleted, and took away (or
  // tried to) while it was gone, comes back with it: where it stands is the neighbour's doing.
  for (const f of b3list([gone.gone]))
    if (/\/\.qz-own-[^/]*$/.test(f.path)) world.neighbour.broughtBack.add(join(world.library, f.path.slice(gone.gone.length + 1)));
  renameSync(gone.gone, world.library);
  world.neighbour.note('deleteLibraryDuringGo', `${world.library} put back as from the Trash`);
  world.broughtBack = true;
}

// ---- what must hold

// Every ordinary file under `dirs` with its BLAKE3 (the catalog's own files aside).
function b3list(dirs) {
  const files = dirs.flatMap((d) => walkFiles(d, (p) => !/catalog\.db(-wal|-shm|-journal)?$/.test(basename(p))));
  const out = [];
  for (let i = 0; i < files.length; i += 200) {
    const batch = files.slice(i, i + 200);
    let text = '';
    try {
      text = execFileSync('b3sum', batch, { encoding: 'utf8' });
    } catch (e) {
      text = e.stdout ?? ''; // a file gone between the walk and the sum
    }
    for (const line of text.split('\n').filter(Boolean)) {
      const at = line.indexOf('  ');
      if (at > 0) out.push({ hash: line.slice(0, at), path: line.slice(at + 2) });
    }
  }
  return out;
}

// Where a file lies, for the user: their library, the Trash, their sources, the neighbour's
// keeping, the program's own data, or a place the run chose (a move's or an export's).
function place(world, path) {
  const under = (dir) => dir && (path === dir || path.startsWith(`${dir}/`));
  // A library folder the user replaced by a link to where they moved it holds its files there:
  // a file in it stands in the library as the user sees it (a photo's file the user took out of
  // the Trash and put back where it came from, through that link, among them).
  if (world.neighbour?.behindLink(path)) return 'library';
  if (under(world.neighbour.aside) || (world.drive && under(join(world.drive, 'neighbour-aside')))) return 'aside';
  if (/\/(\.Trash-\d+|Trash)\//.test(path) && !under(world.library)) return 'trash';
  if (under(world.library)) return /\/\.Trash-\d+\//.test(path) ? 'trash' : 'library';
  if (under(world.src.sources)) return 'sources';
  // A copy the user exported is theirs, but not the photo's keeping: a photo gone from the
  // library is not got back by an export made of it.
  if (/^export-\d+$/.test(path.slice(world.root.length + 1).split('/')[0]) || (world.other && /^export-\d+$/.test(path.slice(world.other.length + 1).split('/')[0]))) return 'exported';
  if (under(join(world.home, '.local')) || under(join(world.home, '.config')) || under(join(world.home, '.cache')) || /\/second-home-/.test(path)) return 'datahome';
  return 'elsewhere';
}

// The camera's original an unpacking took out of a DNG, put back in the Trash by the unpacking's
// undo, is got back while the DNG that carries it is: under a row, held by an undo item, or its
// bytes standing where a photo's own would count as kept (the library, under whatever name the
// user gave it, or a place of the user's choosing). A DNG whose row went while its file had been
// renamed away keeps its own bytes in the library, and the original inside them with it.
export function carriedByKept(world, h, { inRows, heldByUndo, at }) {
  const carrier = world.carriedBy?.get(h);
  if (!carrier) return false;
  if (inRows.has(carrier) || heldByUndo.has(carrier)) return true;
  return (at.get(carrier) ?? []).some((path) => ['library', 'elsewhere'].includes(place(world, path)));
}

// Or the DNG that carries it thrown away with the Trash by the user, from the DNG's own place:
// the original went with the user's act, whatever copy of it the unpacking's undo left in the
// Trash. The DNG's bytes thrown away from anywhere else excuse nothing.
export function carrierThrownAway(world, h) {
  const carrier = world.carriedBy?.get(h);
  return Boolean(carrier) && thrownAwayOwn(world, carrier);
}

const photoRows = (world) =>
  rows(world, "SELECT id || '|' || hash || '|' || COALESCE(content_hash,'') || '|' || rel_path FROM photos ORDER BY id").map((l) => {
    const [id, hash, content, ...rel] = l.split('|');
    return { id: Number(id), hash, content, rel: rel.join('|') };
  });

// After Remove all data (a run's last step): no catalog to check against, but every photograph
// imported still has its bytes where the user can reach them (the Trash among them, as that
// command keeps no undo), and nothing the neighbour wrote was taken.
function checkAllRemoved(world, fail) {
  const files = b3list([world.root, ...(world.other ? [world.other] : [])]);
  const reachable = new Set(files.filter((f) => !['aside', 'datahome'].includes(place(world, f.path))).map((f) => f.hash));
  const everywhere = new Set(files.map((f) => f.hash));
  const damagedBytes = new Set([...world.neighbour.damaged.values()].map((d) => d.hash));
  const nb = world.neighbour;
  const lost = [...world.imported].filter((h) => {
    const c = world.lastContent.get(h) ?? h;
    if (reachable.has(h) || reachable.has(c)) return false;
    // Its own file thrown away with the Trash by the user, or let go with the user's consent, before.
    if (thrownAwayOwn(world, h) || nb.consentedBytes.has(h) || nb.consentedBytes.has(c)) return false;
    return !((damagedBytes.has(h) || damagedBytes.has(c)) && (everywhere.has(h) || everywhere.has(c)));
  });
  if (lost.length > 0) fail(`after Remove all data ${lost.length} imported photograph(s) are nowhere the user can reach: ${lost.join(', ')}`);
  const taken = world.neighbour.changedBehind().filter((c) => c.was.act === 'plant' || c.was.act === 'userFile' || c.path.startsWith(world.src.sources));
  if (taken.length > 0) fail(`Remove all data took what the neighbour wrote:\n  ${taken.map((c) => `${c.path} (${c.was.act}): now ${c.now}`).join('\n  ')}`);
  world.checks++;
}

// The folders of the settings that may lie outside the library, on a drive of their own.
const OUTSIDE_FOLDERS = ['archive_dir', 'raw_vault_dir', 'memes_dir', 'memes_archive_dir', 'screenshots_dir', 'unsure_dir', 'video_folder_dir', 'originals_vault_dir'];

// A photo filed into a folder of the settings beside the vault on the drive, once that drive was
// plugged in again at another mount point and re-pointed: the re-point carries the vault's
// folder and what lies inside it, and leaves every other folder of the settings naming the old
// mount point (as it leaves a vault outside the drive's vault folder), so the photo's row names
// a folder that is not there while its file stands below the drive's new mount point. Only such
// a photo, its bytes whole at that very place, and only below a folder that is not inside the
// library where it stands now (one inside would have moved with it).
function leftAtOldMount(world, settings, p, path) {
  if (!p || !world.drive) return false;
  for (const old of world.repointedFrom) {
    if (!path.startsWith(`${old}/`) || old === world.drive) continue;
    const folder = OUTSIDE_FOLDERS.map((k) => settings[k]).find((f) => typeof f === 'string' && f.startsWith(`${old}/`) && path.startsWith(`${f}/`));
    if (!folder) continue;
    const folderNow = `${world.drive}${folder.slice(old.length)}`;
    if (folderNow === world.library || folderNow.startsWith(`${world.library}/`)) continue;
    const now = `${world.drive}${path.slice(old.length)}`;
    if (!isRegular(now)) continue;
    const held = b3(now);
    if (held === p.hash || (p.content && held === p.content)) return true;
  }
  return false;
}

export async function check(world, when) {
  const fail = (what) => {
    throw new CheckFailed(`${when}: ${what}`);
  };
  await settleStall(world);
  if (world.allRemoved) return checkAllRemoved(world, fail);
  const quick = sql(world, 'PRAGMA quick_check');
  if (quick !== 'ok') fail(`PRAGMA quick_check answered ${quick}`);
  const settings = await must(world, 'get_settings');
  const settingsFile = join(world.root, 'settings.json');
  writeFileSync(settingsFile, JSON.stringify(settings));
  const nb = world.neighbour;
  const current = photoRows(world);
  // A derived copy the neighbour put back from the Trash by hand at its own name, that a row of
  // the program then records with those very bytes (an undo bringing its photo back proves it
  // and takes it in): the bytes are the ones the program made for that row, so the file is the
  // program's copy again, under its rules (it may go to the Trash with its photo once more).
  const copies = new Set(rows(world, "SELECT rel_path || '|' || content_hash FROM artifacts WHERE tier <> 'original_copy' AND content_hash IS NOT NULL"));
  for (const [path, w] of [...nb.written]) {
    if (!w.ours || w.kind !== 'file' || w.act !== 'restoreFromTrash') continue;
    const rel = path.startsWith(`${world.library}/`) ? path.slice(world.library.length + 1) : path;
    if (!copies.has(`${rel}|${w.hash}`) && !copies.has(`${path}|${w.hash}`)) continue;
    if (lstatSync(path, { throwIfNoEntry: false })?.isFile() && b3(path) === w.hash) nb.release(path);
  }
  let lines = [];
  try {
    execFileSync(world.tool, ['check', world.library, settingsFile], { env: homeEnv(world), encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (e) {
    if (e.status !== 1) fail(`the consistency check could not run:\n${e.stdout}${e.stderr}`);
    lines = e.stdout.split('\n').filter(Boolean);
  }
  // The lines the neighbour's own doing explains: about a photo whose file it damaged (and that
  // still holds what it wrote), or naming a file it wrote.
  const byId = new Map(current.map((p) => [p.id, p]));
  const paths = [...nb.explained()];
  // A photo the clean-up plan's run sent to the Trash keeps its rows until the plan's last
  // step checks what went and removes them: while that plan is open, its missing file (and
  // its derived copies') is the plan's own step still to come (its bytes must still be got
  // back from the Trash, below). An archived duplicate the run sent keeps its row so too.
  const sentByPlan = new Set(
    rows(world, "SELECT f.photo_id FROM dup_plan_files f JOIN dup_plans p ON p.id = f.plan_id WHERE p.kind='cleanup' AND p.phase NOT IN ('done','abandoned') AND f.state='gone' AND f.photo_id IS NOT NULL").map(Number),
  );
  const archivedSentByPlan = new Set(
    rows(world, "SELECT f.dup_id FROM dup_plan_files f JOIN dup_plans p ON p.id = f.plan_id WHERE p.kind='cleanup' AND p.phase NOT IN ('done','abandoned') AND f.state='gone' AND f.dup_id IS NOT NULL").map(Number),
  );
  // An undo item whose file the user threw away with the Trash is lost by the user's own hand:
  // the check is right to say it can no longer be brought back, and the run expects it.
  const explained = (line) => {
    const u = line.match(/^undo entry \d+ item (\d+): the file it removed from (.*) is neither in the Trash nor in its quarantine folder$/);
    if (u && itemThrownAway(world, Number(u[1]))) return true;
    // Once the user emptied the Trash, the name its item was stored under is free for the next
    // file sent there: the item finds another file's record at that name (the program's undo
    // refuses it by where it came from), and its own file is the one the user threw away.
    const taken = line.match(/^undo entry \d+ item (\d+): the Trash item .* it names came from .*, not from (.*)$/);
    if (taken && itemThrownAway(world, Number(taken[1]))) return true;
    // (Its derived copies the plan's tidy-up step sent after it, likewise.)
    const planned = line.match(/^(?:photo (\d+) .*|.* of photo (\d+)): the file is no longer there$/);
    if (planned && sentByPlan.has(Number(planned[1] ?? planned[2]))) return true;
    const archived = line.match(/^the archived duplicate (\d+) \(.*\): the file is no longer there$/);
    if (archived && archivedSentByPlan.has(Number(archived[1]))) return true;
    const away = line.match(/^photo (\d+) \((.*)\): the folder that holds it is not there$/);
    if (away && leftAtOldMount(world, settings, byId.get(Number(away[1])), away[2])) return true;
    const m = line.match(/^photo (\d+) /);
    if (m) {
      const p = byId.get(Number(m[1]));
      if (p && nb.stillDamaged(join(world.library, p.rel))) return true;
      if (p) return false;
    }
    return paths.some((path) => line.includes(path) || (path.startsWith(`${world.library}/`) && line.includes(path.slice(world.library.length + 1))));
  };
  const unexplained = lines.filter((l) => !explained(l));
  if (unexplained.length > 0) fail(`the library is not consistent with its catalog:\n${unexplained.join('\n')}`);

  // Every photograph imported can be got back.
  for (const p of current) {
    world.imported.add(p.hash);
    if (p.content) world.lastContent.set(p.hash, p.content);
    const path = p.rel.startsWith('/') ? p.rel : join(world.library, p.rel);
    if (!world.photoPlaces.has(path)) world.photoPlaces.set(path, new Set());
    for (const h of [p.hash, p.content]) if (h) world.photoPlaces.get(path).add(h);
  }
  const files = b3list([world.root, ...(world.other ? [world.other] : [])]);
  const at = new Map();
  for (const f of files) {
    if (!at.has(f.hash)) at.set(f.hash, []);
    at.get(f.hash).push(f.path);
  }
  const inRows = new Set(current.map((p) => p.hash));
  const hashAt = new Map(files.map((f) => [f.path, f.hash]));

  // Every row's file holds the bytes its row records, as the run hashes them itself (the
  // consistency check proves with the program's own guard): a photo's file, and each derived
  // copy that records its content. Only the neighbour's change made after the row was recorded
  // excuses a difference; a row recorded over a file the neighbour had put there is a fault.
  const wrongRows = [];
  const overNeighbour = new Set();
  for (const line of rows(
    world,
    "SELECT 'photo ' || p.id || ' ' || COALESCE(p.content_hash, p.hash) || '|' || p.rel_path FROM photos p WHERE COALESCE(p.raw_linked,0)=0 " +
      'AND p.id NOT IN (SELECT photo_id FROM photo_content_unproven) UNION ALL ' +
      "SELECT 'artifact ' || id || ' ' || content_hash || '|' || rel_path FROM artifacts WHERE COALESCE(content_hash,'') <> ''",
    // A row is told by what it records there, not by its number: a removal that could not send
    // a photo's file puts its rows back as new ones.
  )) {
    const [key, ...relParts] = line.split('|');
    const rel = relParts.join('|');
    const path = rel.startsWith('/') ? rel : join(world.library, rel);
    const st = lstatSync(path, { throwIfNoEntry: false });
    if (!st || st.isDirectory()) continue; // a file missing is the consistency check's to tell
    const [table, , want] = key.split(' ');
    // What rows have recorded at each place, for the neighbour's writes to come: a row a step
    // removed and put back as it was is no new row over the neighbour's file.
    if (!world.seenRows.has(path)) world.seenRows.set(path, new Set());
    world.seenRows.get(path).add(`${table} ${want}`);
    const have = st.isFile() ? hashAt.get(path) ?? b3(path) : null;
    if (have === want) continue;
    const w = nb.written.get(path);
    if (w && (w.rows?.has(`${table} ${want}`) || w.known?.has(want) || w.inside)) continue;
    // A photo the neighbour damaged before a move of the library carried it (its later changes
    // kept at the old place).
    if (!w && table === 'photo' && nb.damaged.has(path)) continue;
    if (w) overNeighbour.add(path);
    wrongRows.push(
      `${key.split(' ').slice(0, 2).join(' ')} records ${want} for ${rel}, which holds ${st.isFile() ? have : `a link to ${readlinkSafe(path)}`}` +
        (w ? `: the neighbour wrote there (${w.act} at step ${w.step}) before that row was recorded` : ''),
    );
  }
  if (wrongRows.length > 0) fail(`rows record bytes their files do not hold (hashed by the run):\n  ${wrongRows.join('\n  ')}`);

  // Bytes an undo can bring back: an item not yet restored, read by its own shape (a photo's
  // row, a video moved out's photo), whose file stands in the Trash (sent from the item's place)
  // or in its quarantine holding those very bytes.
  const trash = trashEntries(world);
  const heldByUndo = undoHeld(world, trash, hashAt);
  const damagedBytes = new Set([...nb.damaged.values()].map((d) => d.hash));
  let adopted = null;
  const lost = [];
  for (const h of world.imported) {
    if (inRows.has(h)) {
      const p = current.find((x) => x.hash === h);
      const path = join(world.library, p.rel);
      if (!nb.stillDamaged(path)) continue;
      if ((at.get(h) ?? []).length > 0 || (at.get(p.content) ?? []).length > 0) continue; // its bytes kept aside
      // A rewrite of its file (a turn, details written in) that landed before the neighbour
      // moved the file, left unsettled with its sentence: its new bytes are the photo now.
      const rewritten = rows(world, `SELECT content_hash FROM file_intents WHERE kind = 'rewrite_temporary' AND to_path = '${path.replaceAll("'", "''")}' AND content_hash <> ''`);
      if (rewritten.some((x) => (at.get(x) ?? []).length > 0)) continue;
      lost.push(`${h} (photo ${p.id}, damaged by the neighbour, its bytes nowhere)`);
      continue;
    }
    const content = world.lastContent.get(h) ?? h;
    const where = [...(at.get(h) ?? []), ...(h !== content ? at.get(content) ?? [] : [])].map((path) => ({ path, place: place(world, path) }));
    if (where.some((w) => w.place === 'library' || w.place === 'elsewhere')) continue;
    if (heldByUndo.has(h) || heldByUndo.has(content)) continue;
    // A camera JPEG its RAW adopted, the details written in once that adoption's undo went: the
    // camera's bytes stand in the RAW's copy around the program's packet. Written in while the
    // undo is still offered, the undo could no longer bring the JPEG back as it was.
    adopted ??= adoptedCameraJpegs(world);
    const copy = adopted.get(h) ?? adopted.get(content);
    if (copy && !copy.onOffer) continue;
    if (copy) {
      lost.push(`${h}: adopted as photo ${copy.raw}'s camera JPEG (${copy.path}), whose details were written in while an undo still on offer is to bring the JPEG back as it was`);
      continue;
    }
    // A DNG's original taken out and put back: held by the DNG that carries it.
    if (carriedByKept(world, h, { inRows, heldByUndo, at })) continue;
    if (carrierThrownAway(world, h)) continue;
    if (thrownAwayOwn(world, h)) continue; // the user threw its own file away with the Trash
    if (nb.consentedBytes.has(h) || nb.consentedBytes.has(content)) continue; // the user agreed it may go
    if (damagedBytes.has(h) || damagedBytes.has(content)) {
      if (where.length > 0) continue;
    }
    lost.push(`${h}: ${where.length === 0 ? 'its bytes are nowhere' : `its bytes are only ${where.map((w) => `${w.place === 'trash' ? 'in the Trash with no restorable undo item holding them' : `in ${w.place}`} (${w.path})`).join(', ')}`}`);
  }
  // Every file the run began with (its sources' photos, videos, the ZIP) is followed to the end:
  // one never seen under a row stays at its source (or where the user moved or straightened
  // it), or an undo item holds it; only the neighbour's change to it, or the user's emptied
  // Trash, excuses it.
  for (const [h, source] of world.fixtures) {
    if (world.imported.has(h)) continue;
    const where = (at.get(h) ?? []).map((path) => ({ path, place: place(world, path) }));
    if (where.some((w) => ['sources', 'elsewhere', 'library'].includes(w.place))) continue;
    if (heldByUndo.has(h) || thrownAwayOwn(world, h, { source }) || nb.written.has(source) || nb.sourcesChanged.has(h)) continue;
    if (world.userSent.has(h) && where.length > 0 && where.every((w) => w.place === 'trash')) continue; // the user sent it there
    lost.push(`${h} (${source}, a file the run began with, never seen under a row): ${where.length === 0 ? 'its bytes are nowhere' : `its bytes are only ${where.map((w) => `in ${w.place} (${w.path})`).join(', ')}`}`);
  }
  if (lost.length > 0) fail(`${lost.length} imported photograph(s) cannot be got back:\n  ${lost.join('\n  ')}`);
  // The files of an older version's data home the run brought back: every start since has moved
  // them, so each is whole in the data home; one only at the older place is a move the start
  // left undone, one at neither place is lost.
  const notMoved = (world.olderFiles ?? []).filter((f) => b3OrNull(join(f.home, f.rel)) !== f.hash);
  if (notMoved.length > 0)
    fail(`${notMoved.length} file(s) of an older data home are not whole in the data home after a start:\n  ${notMoved.map((f) => `${f.rel}: ${b3OrNull(join(f.older, f.rel)) === f.hash ? 'still at the older place' : 'whole at neither place'}`).join('\n  ')}`);

  // What other builds left that the run's tool wrote (leftByOtherBuilds), as the program now
  // says it stands.
  const otherBuilds = leftByOtherBuildsWrong(world, settings);
  if (otherBuilds.length > 0) fail(`what other builds of the program left is not as the program says:\n  ${otherBuilds.join('\n  ')}`);

  // No file the neighbour wrote changed by the program, but for bytes it took in under a row.
  const recorded = new Set(current.flatMap((p) => [p.hash, p.content]));
  const behind = [];
  for (const c of nb.changedBehind()) {
    const w = c.was;
    if (letGoWithConsent(world, c, at, hashAt)) {
      nb.release(c.path);
      continue;
    }
    // Its bytes still stand, in the library (carried with its photo, backed up) or in the user's
    // folders (a folder the user had straightened).
    const kept = w.kind === 'file' && (at.get(w.hash) ?? []).some((path) => ['library', 'elsewhere', 'sources'].includes(place(world, path)));
    const damagedPhoto = nb.damaged.has(c.path) && !nb.damaged.get(c.path).sidecar;
    const tookIn = w.kind === 'file' && recorded.has(w.hash);
    if (!damagedPhoto && w.act !== 'plant' && w.act !== 'userFile' && (tookIn || kept)) {
      nb.release(c.path);
      continue;
    }
    // A photo's own bytes put back by hand are the photo's file again: the program handles them
    // by its rules (and the survival check sees that they are not lost).
    if (w.ours && w.kind === 'file' && (tookIn || world.imported.has(w.hash) || [...world.lastContent.values()].includes(w.hash))) {
      nb.release(c.path);
      continue;
    }
    // Bytes put back by hand that the photo's row at that very place recorded as they were put
    // back are that photo's file: the program proves them by its row and may rewrite them as the
    // user asks (a turn), its row then recording what stands there. Bytes an earlier row there
    // recorded (the photo's before a turn) prove nothing, and stay the neighbour's.
    if (w.ours && w.kind === 'file' && w.named?.has(`photo ${w.hash}`)) {
      const now = hashAt.get(c.path) ?? b3OrNull(c.path);
      if (current.some((p) => join(world.library, p.rel) === c.path && (p.content || p.hash) === now)) {
        nb.release(c.path);
        continue;
      }
    }
    if (sideFileRewrittenByItsRow(world, c, hashAt)) {
      nb.release(c.path);
      continue;
    }
    const trashed = w.kind === 'file' && (at.get(w.hash) ?? []).some((path) => place(world, path) === 'trash');
    // And a side file's own bytes put back by hand: sent to the Trash with its photo, they
    // are the program's to send when a record of the catalog (the removal's undo item) names
    // those very bytes, and come back with the undo.
    if (w.ours && trashed && sidecarNamed(world, w.hash)) {
      nb.release(c.path);
      continue;
    }
    // And a derived copy's own bytes put back by hand at its place (a thumbnail out of the Trash
    // while its photo's removal was under way), where a row had recorded those very bytes: sent
    // to the Trash again with its photo, they are the program's copy, still in the Trash.
    if (w.ours && w.act === 'restoreFromTrash' && trashed && world.seenRows.get(c.path)?.has(`artifact ${w.hash}`)) {
      nb.release(c.path);
      continue;
    }
    behind.push(`${c.path} (${w.act} at step ${w.step}): it was ${w.kind === 'link' ? `a link to ${w.target}` : `${w.size} bytes, ${w.hash}`}, it is now ${c.now}${trashed ? '; those bytes are in the Trash' : ''}`);
  }
  if (behind.length > 0) fail(`the program changed what the neighbour wrote:\n  ${behind.join('\n  ')}`);

  // No row proves bytes the neighbour wrote that the program never recorded.
  const proving = [];
  for (const p of current) {
    const path = join(world.library, p.rel);
    const w = nb.written.get(path);
    if (!w || w.kind !== 'file' || w.ours || !nb.damaged.has(path)) continue;
    if (p.content === w.hash && nb.stillDamaged(path)) proving.push(`photo ${p.id} (${p.rel}) proves the bytes the neighbour wrote there (${w.act} at step ${w.step})`);
  }
  if (proving.length > 0) fail(`rows prove bytes the program never recorded:\n  ${proving.join('\n  ')}`);

  const gate = await must(world, 'gate_status');
  if (!gate.held) {
    const running = rows(world, "SELECT id || ' ' || kind FROM jobs WHERE state IN ('running','queued')");
    if (running.length > 0) fail(`the gate is free but jobs are still running: ${running.join(', ')}`);
  }
  // A removal keeps a file it could not write an undo record for: nothing is lost, but the
  // journal the undo needs could not be written, and nothing the run does stands in its way.
  const unjournalled = rows(world, `SELECT id || ' ' || kind FROM jobs WHERE (COALESCE(error,'') || progress_json) LIKE '%${UNJOURNALLED}%'`);
  if (unjournalled.length > 0) fail(`a removal could not write its undo record (${UNJOURNALLED}): job ${unjournalled.join(', ')}`);
  world.checks++;
}

// What a removal says of a file it kept because its undo record could not be written.
const UNJOURNALLED = 'its undo record could not be written';

function readlinkSafe(p) {
  try {
    return readlinkSync(p);
  } catch {
    return '?';
  }
}

// Whether an undo item (a photo's side files carried with it) names these bytes.
function sidecarNamed(world, hash) {
  return Number(sql(world, `SELECT COUNT(*) FROM undo_items WHERE restored=0 AND instr(row_json, '"hash":"${hash}"') > 0`) || 0) > 0;
}

// The import hashes (and content hashes) an undo item not yet restored holds in a file of its
// own: the Trash file sent from the item's place, or its quarantine, holding the bytes the item
// names. Each item is read by its shape: a photo's row, or the photo inside a video moved out.
// The places a file of the library named by `rel` stood at: below the library now, and below
// each place it stood before a move.
function sentFrom(world, rel) {
  if (rel.startsWith('/')) {
    // A record naming its file by the whole path is carried along when the library moves or is
    // renamed; the file it sent to the Trash before then keeps the place it had.
    const inside = world.library && rel.startsWith(`${world.library}/`) ? rel.slice(world.library.length + 1) : null;
    return inside === null ? [rel] : [rel, ...[...world.pastLibraries].map((root) => join(root, inside))];
  }
  return [world.library, ...world.pastLibraries].map((root) => join(root, rel));
}

// The files of a staging folder a removal parked its files in that were parked under `name`.
function parkedAs(listings, folder, name) {
  if (!listings.has(folder)) {
    let names = [];
    try {
      if (statSync(folder).isDirectory()) names = readdirSync(folder);
    } catch {}
    const byName = new Map();
    for (const n of names) {
      const cut = n.indexOf('_');
      const rest = cut < 0 ? n : n.slice(cut + 1);
      if (!byName.has(rest)) byName.set(rest, []);
      byName.get(rest).push(join(folder, n));
    }
    listings.set(folder, byName);
  }
  return listings.get(folder).get(name) ?? [];
}

// A file of the neighbour's the user agreed may go to the Trash (`c`, as changedBehind gives it)
// is gone there: its bytes are in the Trash (a link, gone), and nothing stands at its name, or
// only a file of the program's own that a row records at that name with the very bytes there
// (the thumbnail of a photo a paused import took in once resumed, after the user had sent the
// library check's leftovers to the Trash: placed at its content's name, free by then).
// `at` maps bytes to the paths holding them, `hashAt` a path to its bytes, as the check walked.
export function letGoWithConsent(world, c, at, hashAt = new Map()) {
  const w = c.was;
  if (!world.neighbour.consented.has(c.path)) return false;
  if (w.kind !== 'link' && !(at.get(w.hash) ?? []).some((path) => place(world, path) === 'trash')) return false;
  const st = lstatSync(c.path, { throwIfNoEntry: false });
  if (!st) return true;
  const now = st.isFile() ? hashAt.get(c.path) ?? b3OrNull(c.path) : null;
  return Boolean(now) && [...rowsNamingNow(world, c.path)].some((row) => row.endsWith(` ${now}`));
}

// Whether a place the user threw a file away from is the photo's own: where its rows named its
// file (`paths`, relative to the library or whole), or where an undo item holding it sent it
// (its place, or the staging folder a removal parked it in, under a name ending in `_<name>`),
// wherever the library stood then.
export function ownPlace(world, paths, items = [], copies = []) {
  const exact = new Set();
  const parkedIn = [];
  for (const p of paths) for (const abs of sentFrom(world, p)) exact.add(abs);
  for (const it of items) {
    if (it.real) for (const abs of sentFrom(world, it.real)) exact.add(abs);
    if (!it.qdir || !it.qname) continue;
    for (const dir of sentFrom(world, it.qdir)) {
      exact.add(join(dir, it.qname));
      parkedIn.push({ dir, name: it.qname });
    }
  }
  // A photo's file taken in as a derived copy (`copies`: a camera JPEG its RAW adopted) leaves
  // with its RAW's removal as that removal's derived copies do: parked in the removal's staging
  // folder, below the library's own, under a name ending in `_<its name>`, and the folder sent to
  // the Trash whole. No undo item names that parking.
  const staging = new Set([world.library, ...world.pastLibraries].filter(Boolean).map((root) => join(root, '.orrerium', 'staging')));
  const copyNames = new Set(copies.map((p) => basename(p)));
  const parkedCopy = (from) => {
    const n = basename(from);
    return staging.has(dirname(dirname(from))) && copyNames.has(n.slice(n.indexOf('_') + 1));
  };
  return (from) => exact.has(from) || parkedIn.some((f) => dirname(from) === f.dir && basename(from).endsWith(`_${f.name}`)) || parkedCopy(from);
}

// The undo items, restored or not, that hold a photo's bytes, with the places they name.
// Every undo item as the catalog holds it now: its places and the bytes it records.
function undoItemsNow(world) {
  return rows(
    world,
    "SELECT COALESCE(file_real_path,'') || char(9) || COALESCE(quarantine_dir,'') || char(9) || COALESCE(quarantine_name,'') || char(9) || " +
      "COALESCE(file_hash,'') || char(9) || COALESCE(json_extract(row_json,'$.hash'),'') || char(9) || COALESCE(json_extract(row_json,'$.photo.hash'),'') || char(9) || " +
      "COALESCE(json_extract(row_json,'$.content_hash'),'') || char(9) || COALESCE(json_extract(row_json,'$.photo.content_hash'),'') FROM undo_items",
  ).map((l) => {
    const [real, qdir, qname, ...hashes] = l.split('\t');
    return { real, qdir, qname, hashes: hashes.filter(Boolean) };
  });
}

function itemsHolding(world, bytes) {
  const list = [...bytes].filter(Boolean).map((h) => `'${String(h).replaceAll("'", "''")}'`).join(',');
  if (!list) return [];
  // Once Remove all data has taken the catalog, the items are those the run read just before it:
  // a photo parked by its removal and thrown away with the Trash is told as its own by them.
  if (world.allRemoved && world.itemsBeforeRemoval)
    return world.itemsBeforeRemoval.filter((it) => it.hashes.some((h) => bytes.has(h))).map(({ real, qdir, qname }) => ({ real, qdir, qname }));
  return rows(
    world,
    "SELECT COALESCE(file_real_path,'') || '|' || COALESCE(quarantine_dir,'') || '|' || COALESCE(quarantine_name,'') FROM undo_items " +
      `WHERE file_hash IN (${list}) OR json_extract(row_json,'$.hash') IN (${list}) OR json_extract(row_json,'$.photo.hash') IN (${list}) ` +
      `OR json_extract(row_json,'$.content_hash') IN (${list}) OR json_extract(row_json,'$.photo.content_hash') IN (${list})`,
  ).map((l) => {
    const [real, qdir, ...rest] = l.split('|');
    return { real, qdir, qname: rest.join('|') };
  });
}

// A photo whose own file the user threw away. Told by its place (`at`, a snapshot's): from
// there, or from where an undo item that removed it from there parked it. Told by its bytes
// alone (an imported photograph no row names now, a file the run began with): from a place
// rows holding those bytes named, one an undo item holding them names, or its `source`. Equal
// bytes thrown away from any other place (a Move import's source in the Trash, a copy the user
// made) excuse nothing.
export function thrownAwayOwn(world, h, { at = null, source = null } = {}) {
  const bytes = new Set([h, world.lastContent.get(h)].filter(Boolean));
  // (Nothing with these bytes thrown away anywhere: no catalog to ask.)
  if (!world.neighbour.threwAwayOwn(() => true, bytes)) return false;
  let items = itemsHolding(world, bytes);
  // A photo's file taken in as another's derived copy (a camera JPEG its RAW adopted) is still
  // its own file, at the copy's place, whichever way the photo is told.
  const copies = [];
  for (const [path, seen] of world.seenRows) if ([...bytes].some((b) => seen.has(`artifact ${b}`))) copies.push(path);
  const paths = [...copies];
  if (at) {
    paths.push(at);
    const here = new Set(sentFrom(world, at));
    items = items.filter((it) => it.real && sentFrom(world, it.real).some((p) => here.has(p)));
  } else {
    if (source) paths.push(source);
    for (const [path, held] of world.photoPlaces) if ([...bytes].some((b) => held.has(b))) paths.push(path);
  }
  return world.neighbour.threwAwayOwn(ownPlace(world, paths, items, copies), bytes);
}

// The same, for a line of a library's snapshot ("<hash> at <rel>").
const thrownAwayAt = (world, x) => thrownAwayOwn(world, x.split(' ')[0], { at: x.slice(x.indexOf(' at ') + 4) });

// An undo item whose own file the user threw away: sent from the place it names, holding the
// bytes it records (those of its photo's row when it records none of its own).
function itemThrownAway(world, id) {
  const line = sql(
    world,
    "SELECT COALESCE(file_real_path,'') || '|' || COALESCE(quarantine_dir,'') || '|' || COALESCE(quarantine_name,'') || '|' || COALESCE(file_hash,'') || '|' || " +
      "COALESCE(json_extract(row_json,'$.hash'), json_extract(row_json,'$.photo.hash'), '') || '|' || COALESCE(json_extract(row_json,'$.content_hash'), json_extract(row_json,'$.photo.content_hash'), '') " +
      `FROM undo_items WHERE id = ${Number(id)}`,
  );
  if (!line) return false;
  const parts = line.split('|');
  const [fileHash, h, c] = parts.slice(-3);
  const item = { real: parts.slice(0, -5).join('|'), qdir: parts.at(-5), qname: parts.at(-4) };
  const bytes = new Set([fileHash, world.lastContent.get(fileHash), h, c, world.lastContent.get(h)].filter(Boolean));
  // (An item that records no bytes at all is told by its place alone.)
  return world.neighbour.threwAwayOwn(ownPlace(world, [], [item]), bytes.size > 0 ? bytes : null);
}

// With `only`, the items of those undo entries alone, by their photo's bytes alone; `home: false`
// leaves out a staging folder standing at home (`undoHeld(world, trash, hashAt, { only, home })`).
function undoHeld(world, trash, hashAt, { only = null, home = true } = {}) {
  const parked = new Map();
  const byOriginal = new Map();
  for (const t of trash) {
    if (!byOriginal.has(t.original)) byOriginal.set(t.original, []);
    byOriginal.get(t.original).push(t.file);
  }
  const held = new Set();
  const lines = rows(
    world,
    "SELECT COALESCE(json_extract(row_json,'$.hash'), json_extract(row_json,'$.photo.hash'), '') || '|' || " +
      "COALESCE(json_extract(row_json,'$.content_hash'), json_extract(row_json,'$.photo.content_hash'), '') || '|' || " +
      "COALESCE(quarantine_dir,'') || '|' || COALESCE(quarantine_name,'') || '|' || COALESCE(file_real_path,'') " +
      `FROM undo_items WHERE restored=0 AND file_real_path IS NOT NULL${only ? ` AND journal_id IN (${only.map(Number).join(',')})` : ''}`,
  );
  for (const line of lines) {
    const [h, c, qdir, qname, ...rest] = line.split('|');
    if (!h) continue;
    const real = rest.join('|');
    const want = new Set([h, c, world.lastContent.get(h)].filter(Boolean));
    // (Sent to the Trash from wherever the library stood then.)
    const candidates = sentFrom(world, real).flatMap((abs) => byOriginal.get(abs) ?? []);
    // (Quarantined, or parked, below wherever the library stood then: a folder sent whole to the
    // Trash keeps the place it was sent from, as a single file does, when the library moves.)
    for (const dir of qdir && qname ? sentFrom(world, qdir) : []) {
      candidates.push(join(dir, qname));
      // A removal of thousands of files parks each in its staging folder under a name that ends
      // in `_<its name>`, and sends that folder whole to the Trash at its end; the undo takes
      // the folder back to its place and each file out of it by that name.
      for (const folder of [...(home ? [dir] : []), ...(byOriginal.get(dir) ?? [])]) candidates.push(...parkedAs(parked, folder, qname));
    }
    const holds = candidates.some((f) => {
      const have = hashAt.get(f) ?? (isRegular(f) ? b3(f) : null);
      return have && want.has(have);
    });
    if (holds) for (const x of want) held.add(x);
  }
  if (only) return held;
  // A photo's item carries its derived copies (a RAW's camera JPEG, once a photo of its own,
  // among them): each goes to the Trash from its own place with the photo, and comes back with it.
  for (const line of rows(
    world,
    "SELECT json_extract(a.value,'$.rel_path') FROM undo_items u, json_each(u.row_json,'$.artifacts') a " +
      "WHERE u.restored=0 AND json_type(u.row_json,'$.artifacts')='array' AND json_extract(a.value,'$.rel_path') IS NOT NULL",
  )) {
    for (const f of sentFrom(world, line).flatMap((abs) => byOriginal.get(abs) ?? [])) {
      const have = hashAt.get(f);
      if (have) held.add(have);
    }
  }
  // A RAW's camera JPEG the program wrote its details into once the adoption could no longer be
  // undone holds the JPEG's own bytes around that packet, as in the library: sent to the Trash
  // with its RAW by a removal still on offer, and holding the bytes that item recorded, it comes
  // back with the RAW, and the JPEG's photograph with it.
  for (const line of rows(
    world,
    "SELECT COALESCE(json_extract(a.value,'$.content_hash'),'') || '|' || json_extract(a.value,'$.rel_path') " +
      "FROM undo_items u JOIN undo_journal j ON j.id = u.journal_id, json_each(u.row_json,'$.artifacts') a " +
      "WHERE u.restored=0 AND j.state IN ('open','restorable','restoring','partially_restored') " +
      "AND json_type(u.row_json,'$.artifacts')='array' AND json_extract(a.value,'$.tier') = 'full' " +
      "AND lower(json_extract(a.value,'$.rel_path')) LIKE '%.camera.jpg'",
  )) {
    const [recorded, ...rest] = line.split('|');
    for (const f of sentFrom(world, rest.join('|')).flatMap((abs) => byOriginal.get(abs) ?? [])) {
      const have = hashAt.get(f);
      if (!have || (recorded && have !== recorded.toLowerCase()) || !isRegular(f)) continue;
      const camera = withoutXmp(readFileSync(f));
      if (camera) held.add(execFileSync('b3sum', ['--no-names'], { input: camera, encoding: 'utf8' }).trim());
    }
  }
  // A removal that parked its files in a staging folder parked the photo's derived copies there
  // with it, under a name ending in `_<the copy's name>`: the undo takes each out of the folder,
  // at its place or back from the Trash, only while it holds the bytes its row recorded.
  for (const line of rows(
    world,
    "SELECT u.quarantine_dir || '|' || json_extract(a.value,'$.content_hash') || '|' || json_extract(a.value,'$.rel_path') " +
      "FROM undo_items u, json_each(u.row_json,'$.artifacts') a WHERE u.restored=0 AND u.recycle_mode='quarantine' " +
      "AND COALESCE(u.quarantine_dir,'') <> '' AND json_type(u.row_json,'$.artifacts')='array' " +
      "AND COALESCE(json_extract(a.value,'$.content_hash'),'') <> '' AND COALESCE(json_extract(a.value,'$.rel_path'),'') <> ''",
  )) {
    const [qdir, content, ...rest] = line.split('|');
    const name = basename(rest.join('|'));
    const folders = sentFrom(world, qdir).flatMap((dir) => [dir, ...(byOriginal.get(dir) ?? [])]);
    for (const folder of folders) {
      for (const f of parkedAs(parked, folder, name)) {
        const have = hashAt.get(f) ?? (isRegular(f) ? b3(f) : null);
        if (have && have === content.toLowerCase()) held.add(have);
      }
    }
  }
  // A DNG unpacked into its camera's original leaves its photo as that original; the DNG goes
  // to the Trash from its place, named by the unpacking's own record (its undo puts it back).
  const tables = new Set(rows(world, "SELECT name FROM sqlite_master WHERE type='table'"));
  // The camera's original an unpacking took out of a DNG is still inside that DNG while it stands.
  for (const line of tables.has('undng_scan') ? rows(world, "SELECT blake3 || '|' || path FROM undng_scan WHERE blake3 <> '' AND path <> ''") : []) {
    const [hash, ...rest] = line.split('|');
    const dng = rest.join('|');
    const abs = dng.startsWith('/') ? dng : join(world.library, dng);
    if (isRegular(abs) || (byOriginal.get(abs) ?? []).length > 0) held.add(hash);
  }
  // An unpacking taken back (its undo, or the launch after its kill) sends the original it took
  // out to the Trash from where it put it, while the DNG that holds it stands again.
  for (const line of tables.has('undng_scan') ? rows(world, "SELECT output_path || '|' || path FROM undng_scan WHERE output_path <> '' AND path <> ''") : []) {
    const [out, ...rest] = line.split('|');
    const dng = rest.join('|');
    const absOut = out.startsWith('/') ? out : join(world.library, out);
    const absDng = dng.startsWith('/') ? dng : join(world.library, dng);
    if (!isRegular(absDng)) continue;
    for (const f of byOriginal.get(absOut) ?? []) {
      const have = hashAt.get(f);
      if (have) held.add(have);
    }
  }
  for (const line of tables.has('undng_scan') ? rows(world, "SELECT path FROM undng_scan WHERE dng_recycled=1 AND path <> ''") : []) {
    for (const f of sentFrom(world, line).flatMap((abs) => byOriginal.get(abs) ?? [])) {
      const have = hashAt.get(f);
      if (have) held.add(have);
    }
  }
  // A black-out sends the photo's bytes before it to the Trash from the photo's place, and
  // records them (its undo puts them back): the record names the place and the bytes, by the
  // whole path, which a move of the library carries along while the Trash keeps the old place.
  const redacted = [
    ...(tables.has('redact_ops') ? rows(world, "SELECT pre_hash || '|' || source_abs_path FROM redact_ops WHERE pre_hash <> ''") : []),
    ...(tables.has('file_intents')
      ? rows(world, "SELECT json_extract(payload, '$.pre_hash') || '|' || json_extract(payload, '$.photo') FROM file_intents " +
          "WHERE kind = 'redact_swap' AND COALESCE(json_extract(payload, '$.pre_hash'), '') <> ''")
      : []),
  ];
  for (const line of redacted) {
    const [hash, ...rest] = line.split('|');
    const place = rest.join('|');
    if (sentFrom(world, place).some((abs) => (byOriginal.get(abs) ?? []).some((f) => hashAt.get(f) === hash))) held.add(hash);
  }
  return held;
}

// The rows that name a file of the library now (as the neighbour writes it): a photo's or a
// derived copy's, each with the bytes it records, and those the checks saw recorded there before.
function rowsNaming(world, path) {
  return new Set([...(world.seenRows.get(path) ?? []), ...rowsNamingNow(world, path)]);
}

// Only the rows that name it at this moment, as the catalog stands.
export function rowsNamingNow(world, path) {
  if (!world.library || !path.startsWith(`${world.library}/`)) return new Set();
  const rel = path.slice(world.library.length + 1).replaceAll("'", "''");
  const whole = path.replaceAll("'", "''");
  return new Set(
    rows(
      world,
      `SELECT 'photo ' || COALESCE(content_hash, hash) FROM photos WHERE rel_path='${rel}' UNION ALL ` +
        `SELECT 'artifact ' || content_hash FROM artifacts WHERE rel_path='${rel}' AND COALESCE(content_hash,'') <> '' UNION ALL ` +
        `SELECT 'companion ' || hash FROM photo_companions WHERE path='${whole}' AND hash <> ''`,
    ),
  );
}

// A side file's own bytes put back by hand (`c`, as changedBehind gives it) where its row
// recorded those very bytes as they were put back are that side file again: the program proves
// it by that row and may rewrite it as the user asks (a turn written into it), its row then
// recording what stands there now. Bytes its row did not record then prove nothing, and a
// rewrite its row does not record stays the program's change of the neighbour's file.
export function sideFileRewrittenByItsRow(world, c, hashAt = new Map()) {
  const w = c.was;
  if (!w.ours || w.kind !== 'file' || !w.named?.has(`companion ${w.hash}`)) return false;
  const now = hashAt.get(c.path) ?? b3OrNull(c.path);
  if (!now) return false;
  return Number(sql(world, `SELECT COUNT(*) FROM photo_companions WHERE path='${c.path.replaceAll("'", "''")}' AND hash='${now}'`) || 0) > 0;
}

// ---- what a user does

// The jobs whose start or resume leaves the undo on offer as it was.
const UNDO_KEEPING_JOBS = new Set(['export', 'relocate', 'undo_restore', 'export_convert', 'catalog_export']);

function marks(world) {
  const [job, entry] = sql(world, 'SELECT COALESCE(MAX(id),0) FROM jobs; SELECT COALESCE(MAX(id),0) FROM undo_journal').split('\n').map(Number);
  return { job: job || 0, entry: entry || 0 };
}

// A photo an import of an earlier step, resumed after this step's kill, brought in meanwhile:
// bytes the library did not hold as the step began, and that no older undo entry names (an undo
// that brought back a photo of an earlier step's is no import's doing). The step's undo leaves
// such a photo be.
// The same for an import the restart after the undo's own kill resumed: the photos it brought
// in are the import's, not the undo's. The steps that undo take their marks as the undo is asked
// for (an undo the user stops partway after its own resolve as well as the plain one).
const UNDOING_STEPS = new Set(['undoLast', 'stoppedUndo']);
export function resumedByUndoRestart(world, expected, x) {
  if (!UNDOING_STEPS.has(world.action) || world.resumedEarlier.length === 0) return false;
  return resumedImportBrought(world, { ...expected, resumedEarlier: world.resumedEarlier, olderNamed: expected.olderNamed }, x);
}

function resumedImportBrought(world, expected, x) {
  if (!expected.resumedEarlier.some((l) => / import_plan go$/.test(l))) return false;
  const h = x.split(' ')[0];
  if (expected.snapshot.some((y) => y.split(' ')[0] === h)) return false;
  expected.olderNamed ??= new Set(rows(world, `SELECT json_extract(row_json,'$.hash') FROM undo_items WHERE journal_id<=${expected.marks.entry}`));
  return !expected.olderNamed.has(h);
}

// A step's undo taken away by a job of an earlier step that the restart after its kill resumed
// (as the user would): what it sent to the Trash must still be got back. Answers why each photo
// missing since the step cannot be, if any: its undo entry must say it was superseded (not still
// offered, as the refused undo would then be untrue), an item of it must name the photo, and the
// photo's bytes must be in the Trash.
function supersededButKept(world, expected, gone) {
  if (gone.length === 0) return [];
  const entries = rows(world, `SELECT id || '|' || state FROM undo_journal WHERE id>${expected.marks.entry} ORDER BY id`).map((l) => {
    const [id, state] = l.split('|');
    return { id: Number(id), state };
  });
  const superseded = entries.filter((e) => e.state === 'superseded').map((e) => e.id);
  if (superseded.length === 0) return [`no undo entry of the step says it was superseded (its entries: ${JSON.stringify(entries)})`];
  // Each item read by its own shape: a photo's row, or the photo inside a pair's adoption (its
  // JPEG moved to be the RAW's camera JPEG, no file sent).
  const items = rows(
    world,
    `SELECT COALESCE(json_extract(row_json,'$.hash'), json_extract(row_json,'$.photo.hash')) || '|' || (file_real_path IS NOT NULL) FROM undo_items WHERE journal_id IN (${superseded.join(',')})`,
  ).map((l) => l.split('|'));
  const named = new Set(items.filter(([, file]) => file === '1').map(([h]) => h));
  // An item that sent no file (the photo's file was not at its place as the removal ran: renamed
  // away by hand, say) names the photo's row alone: its bytes are wherever the user left them.
  const rowOnly = new Set(items.filter(([, file]) => file !== '1').map(([h]) => h));
  const files = b3list([world.root, ...(world.other ? [world.other] : [])]);
  const trashed = new Set(files.filter((f) => place(world, f.path) === 'trash').map((f) => f.hash));
  const reachable = new Set(files.filter((f) => ['trash', 'library', 'elsewhere', 'sources'].includes(place(world, f.path))).map((f) => f.hash));
  const why = [];
  for (const x of gone) {
    const h = x.split(' ')[0];
    const content = world.lastContent.get(h) ?? h;
    if (named.has(h)) {
      if (!trashed.has(h) && !trashed.has(content)) why.push(`${x}: its bytes are not in the Trash`);
    } else if (rowOnly.has(h)) {
      if (!reachable.has(h) && !reachable.has(content)) why.push(`${x}: an item of the superseded entries names its row alone, and its bytes are nowhere the user can reach`);
    } else why.push(`${x}: no item of the superseded entries ${superseded.join(', ')} names it`);
  }
  return why;
}

// The photos a step filed elsewhere in the library (a scope action's or a sorting move) whose
// entry a job of an earlier step, resumed with this one, superseded: no undo moves them back, so
// each stays where that entry's item says the step put it, its row naming that place and its
// bytes standing there. Answers the lines of the snapshot before (`gone`) and now (`extra`) that
// such a move accounts for.
function movedBySuperseded(world, expected) {
  const out = { gone: new Set(), extra: new Set() };
  if (!expected.marks || expected.resumedEarlier.length === 0) return out;
  const items = rows(
    world,
    "SELECT p.hash || '|' || json_extract(u.row_json,'$.from_rel') || '|' || json_extract(u.row_json,'$.to_rel') FROM undo_items u " +
      "JOIN undo_journal j ON j.id = u.journal_id JOIN photos p ON p.id = json_extract(u.row_json,'$.photo_id') " +
      `WHERE j.id>${expected.marks.entry} AND j.state='superseded' AND u.restored=0 AND json_extract(u.row_json,'$.kind')='file_relocated' ` +
      "AND p.rel_path = json_extract(u.row_json,'$.to_rel')",
  );
  for (const line of items) {
    const [hash, from, to] = line.split('|');
    const at = join(world.library, to);
    if (!isRegular(at)) continue;
    const held = b3(at);
    if (held !== hash && held !== world.lastContent.get(hash)) continue;
    if (!expected.snapshot.includes(`${hash} at ${from}`)) continue;
    out.gone.add(`${hash} at ${from}`);
    out.extra.add(`${hash} at ${to}`);
  }
  return out;
}

// What an undo stopped halfway has not put back yet and the step left where it put it, judged
// item by item by the item's own kind: a photo the step moved within the library (a pair's JPEG
// adopted as its RAW's camera copy or archived beside it, a video moved out, a photo refiled by
// a restructure or a filing move, a held file kept in its match's place) stays there, offered
// back by the item, while its bytes stand at the very place the item says the step put it.
// Answers the photos' hashes whose place before the step is so accounted for (`gone`), and the
// lines of the catalog ("<hash> at <place>") that stand only because their item is not put back
// yet (`extra`). An item put back, or one whose photo is not where its kind says, accounts for
// nothing.
function leftWhereStepPut(world, expected) {
  const left = { gone: new Set(), extra: new Set() };
  if (!expected.marks) return left;
  const holds = (path, hash) => {
    if (!hash || !path || !isRegular(path)) return false;
    const held = b3(path);
    return held === hash || held === world.lastContent.get(hash);
  };
  const inLibrary = (place) => (place.startsWith('/') ? place : join(world.library, place));
  const items = rows(world, `SELECT row_json FROM undo_items WHERE journal_id>${expected.marks.entry} AND restored=0 ORDER BY id`);
  for (const text of items) {
    let item;
    try {
      item = JSON.parse(text);
    } catch {
      continue;
    }
    switch (item.kind) {
      // Moved away by the step, its rows gone or changed with it: it stands where it was moved.
      case 'pair_adoption':
      case 'video_moved_out':
        if (holds(item.moved_to, item.photo?.hash)) left.gone.add(item.photo.hash);
        break;
      case 'pair_archived':
        if (holds(item.archive_path, item.photo?.hash)) left.gone.add(item.photo.hash);
        break;
      // Refiled within the library, its row following it: the row names the new place, and the
      // photo's bytes are there.
      case 'file_relocated': {
        const [row] = photos(world, `id=${Number(item.photo_id)}`);
        if (!row || row.rel !== item.to_rel || !holds(inLibrary(item.to_rel), row.hash)) break;
        left.gone.add(row.hash);
        left.extra.add(`${row.hash} at ${row.rel}`);
        break;
      }
      // A held file kept as a photo, filed where its row says.
      case 'held_kept': {
        const [row] = photos(world, `id=${Number(item.photo_id)}`);
        if (!row || row.rel !== item.filed_rel || !holds(inLibrary(item.filed_rel), row.hash)) break;
        left.extra.add(`${row.hash} at ${row.rel}`);
        break;
      }
      default:
        // A removal's photo is followed in the Trash; the other kinds (side files, archived
        // duplicates, held files, group and merge records, a folder outside the library) are no
        // photo row of the library.
        break;
    }
  }
  return left;
}

// A photo the undo refused to file back, and said so: its item keeps the refusal, its entry
// stays to be tried again (partially restored), and the undo's answer names it. Excused only
// when the neighbour put the photo's bytes back at the step's place after the undo was asked
// for, over a file of its own, so that the undo may have proven the file before the bytes came
// back; the photo then stands where the step filed it, its row naming that place and its bytes
// there. A put-back made before the undo began excuses nothing: the file proved then, and the
// undo had to move it.
function refusedBeforePutBack(world, expected, askedAt) {
  const left = { gone: new Set(), extra: new Set() };
  if (!expected.marks) return left;
  const answered = rows(world, `SELECT progress_json FROM jobs WHERE kind='undo_restore' AND id>${expected.marks.job} ORDER BY id DESC LIMIT 1`);
  let said = [];
  try {
    said = JSON.parse(answered[0] ?? '{}').errors ?? [];
  } catch {}
  const refused = rows(
    world,
    `SELECT json_object('item', json(i.row_json), 'error', i.restore_error) FROM undo_items i JOIN undo_journal j ON j.id=i.journal_id ` +
      `WHERE i.journal_id>${expected.marks.entry} AND i.restored=0 AND i.restore_error IS NOT NULL AND j.state='partially_restored' ORDER BY i.id`,
  );
  for (const text of refused) {
    let item, error;
    try {
      ({ item, error } = JSON.parse(text));
    } catch {
      continue;
    }
    if (item?.kind !== 'file_relocated' || !said.some((sentence) => sentence.includes(error))) continue;
    const place = join(world.library, item.to_rel);
    const put = world.neighbour.written.get(place);
    if (put?.kind !== 'file' || put.act !== 'putBack' || !(put.at >= askedAt) || !put.before) continue;
    const [row] = photos(world, `id=${Number(item.photo_id)}`);
    if (!row || row.rel !== item.to_rel || !isRegular(place) || b3(place) !== row.hash) continue;
    left.gone.add(row.hash);
    left.extra.add(`${row.hash} at ${row.rel}`);
  }
  return left;
}

// A photo the undo brought back beside its old place, under the free name the library gives a
// file whose name is taken (`IMG_1_0001.JPG`), because the neighbour put a file of its own at
// that name after the step: the undo never goes over a file it did not make, so the photo comes
// back whole beside it. Answers what is left of `gone` and `extra` once such pairs are taken out.
function besideTheNeighbours(world, gone, extra) {
  const split = (x) => {
    const at = x.indexOf(' at ');
    return [x.slice(0, at), x.slice(at + 4)];
  };
  const freeNameOf = (rel, other) => {
    const dot = rel.lastIndexOf('.');
    const [stem, ext] = dot > rel.lastIndexOf('/') ? [rel.slice(0, dot), rel.slice(dot)] : [rel, ''];
    return other.startsWith(`${stem}_`) && other.endsWith(ext) && /^_\d{4}$/.test(other.slice(stem.length, other.length - ext.length));
  };
  const keptGone = [];
  const taken = new Set();
  for (const g of gone) {
    const [hash, rel] = split(g);
    const place = join(world.library, rel);
    const theirs = world.neighbour.written.has(place) && lstatSync(place, { throwIfNoEntry: false });
    const beside = theirs && extra.find((e) => !taken.has(e) && split(e)[0] === hash && freeNameOf(rel, split(e)[1]));
    if (beside) taken.add(beside);
    else keptGone.push(g);
  }
  return { gone: keptGone, extra: extra.filter((e) => !taken.has(e)) };
}

// The rows a clean-up plan's verify retired, in the step undone, for photos the plan's own run had
// sent to the Trash under an entry of its that a later change superseded. The verify's entry
// is a new one and holds only what the verify itself did (the group it marked resolved): its undo
// takes that back, and says that what the plan had dealt with before can no longer be put back
// from there and is still in the Trash. Before the step such a row named a place its file had
// already left, so no undo of the verify has a photo to bring back for it. Excused only while the
// superseded item, not restored, names the photo's bytes and the place its row named, and its
// own file in the Trash, sent from that place, still holds those bytes. Answers the lines of the
// snapshot before the step that such items account for.
function retiredAfterSupersededPlan(world, expected) {
  const out = new Set();
  if (!expected.marks) return out;
  // The plans the step verified: by the entry the verify opened, or by its job where the verify
  // made no entry of its own (it had no group to mark resolved).
  const plans = rows(
    world,
    `SELECT plan_id FROM undo_journal WHERE id>${expected.marks.entry} AND plan_id IS NOT NULL UNION ` +
      `SELECT json_extract(params_json,'$.plan_id') FROM jobs WHERE id>${expected.marks.job} AND kind='dup_plan' ` +
      `AND json_extract(params_json,'$.mode')='plan_verify' AND json_extract(params_json,'$.plan_id') IS NOT NULL`,
  ).map(Number);
  if (plans.length === 0) return out;
  const items = rows(
    world,
    `SELECT json_object('hash', json_extract(i.row_json,'$.hash'), 'rel', json_extract(i.row_json,'$.rel_path'), 'file', i.file_real_path) ` +
      `FROM undo_items i JOIN undo_journal j ON j.id=i.journal_id WHERE j.id<=${expected.marks.entry} AND j.state='superseded' ` +
      `AND j.plan_id IN (${plans.join(',')}) AND i.restored=0 AND json_extract(i.row_json,'$.kind') IN ('photo','duplicate') AND i.file_real_path IS NOT NULL`,
  );
  const trash = trashEntries(world).filter((t) => isRegular(t.file));
  for (const text of items) {
    let item;
    try {
      item = JSON.parse(text);
    } catch {
      continue;
    }
    if (!item.hash || !item.rel || !item.file) continue;
    const content = world.lastContent.get(item.hash) ?? item.hash;
    // Or the user took that very file out of the Trash again, back to the place it was sent
    // from, which the library has left since: the row still named its place in the library.
    const w = world.neighbour.written.get(item.file);
    const takenBack = w?.act === 'restoreFromTrash' && w.kind === 'file' && [item.hash, content].includes(w.hash);
    if (!takenBack && !trash.some((t) => t.original === item.file && [item.hash, content].includes(b3(t.file)))) continue;
    out.add(`${item.hash} at ${item.rel}`);
  }
  return out;
}

// The photos an undo the user stopped left to its entry, still on offer (restorable, or partly
// restored): a removal of thousands of files parked them in a staging folder it sent whole to
// the Trash, and its undo takes that folder home first, under a batch's record, and then each
// file out of it, batch by batch. Stopped between two batches, the undo sends the folder back to
// the Trash with the files still to come before its record ends, so a photo counts as left only
// while an item of the entry not yet restored finds its bytes in the Trash, or in the folder
// there: never in a staging folder left at home.
function leftToTheStoppedEntry(world, expected) {
  if (!expected.marks) return new Set();
  const offered = rows(world, `SELECT id FROM undo_journal WHERE id>${expected.marks.entry} AND state IN ('restorable','partially_restored')`).map(Number);
  if (offered.length === 0) return new Set();
  return undoHeld(world, trashEntries(world), new Map(), { only: offered, home: false });
}

// An undo, and what it brought back compared with the library before the step it undid.
async function undoneAndChecked(world, r) {
  const expected = world.lastUndoable;
  logUndoJournal(world);
  const askedAt = Date.now();
  const answer = await call(world, 'undo_last_action_start');
  if (!answer.ok) {
    const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
    const now = expected ? snapshot(world) : [];
    if (expected && !same(now, expected.snapshot)) {
      // A photo whose file the neighbour damaged is the survival check's to follow.
      const damaged = damagedPhotos(world, expected.snapshot);
      // A photo the step filed elsewhere stays there once its entry is superseded.
      const filed = movedBySuperseded(world, expected);
      // A row a plan's verify retired, its photo sent by the plan's own run under an entry of its
      // that a later change superseded: nothing of it was the verify's to put back.
      const retired = retiredAfterSupersededPlan(world, expected);
      const gone = expected.snapshot.filter((x) => !now.includes(x) && !damaged.has(x.split(' ')[0]) && !thrownAwayAt(world, x) && !filed.gone.has(x) && !retired.has(x));
      const extra = now.filter((x) => !expected.snapshot.includes(x) && !resumedImportBrought(world, expected, x) && !resumedByUndoRestart(world, expected, x) && !filed.extra.has(x));
      // Every difference accounted for above: none of it was the step's undo to give back.
      if (gone.length === 0 && extra.length === 0)
        return `nothing to undo: ${JSON.stringify(answer.value).slice(0, 80)}; what the step changed was no undo's to give back (${retired.size} row(s) a plan's verify retired, its photos sent under an entry a later change superseded; ${filed.gone.size} filed by a superseded entry)`;
      const why = expected.resumedEarlier.length > 0 && extra.length === 0 ? supersededButKept(world, expected, gone) : null;
      if (!why || why.length > 0)
        throw new CheckFailed(
          `right after "${expected.what}", undo refused: ${JSON.stringify(answer.value).slice(0, 200)}${why ? `; the restart resumed ${expected.resumedEarlier.join(', ')}, but ${why.join('; ')}` : ''}` +
            `\n  the library before that step had, and has no more: ${gone.slice(0, 5).join('; ') || 'nothing'}` +
            `\n  it has, and had not before: ${extra.slice(0, 5).join('; ') || 'nothing'}`,
        );
      return `nothing to undo, superseded by the resumed ${expected.resumedEarlier.join(', ')}; its ${gone.length + filed.gone.size} photo(s) kept where its entry names them (${gone.length} in the Trash, ${filed.gone.size} where it filed them): ${JSON.stringify(answer.value).slice(0, 80)}`;
    }
    return `nothing to undo: ${JSON.stringify(answer.value).slice(0, 120)}`;
  }
  const how = await finish(world, r);
  const earlier = expected ? undidAnEarlierEntry(world, expected, answer.value) : null;
  if (earlier) return earlier;
  if (expected) {
    // A photo whose file the neighbour damaged stays where it is: the undo must not move what
    // is not the photo's file.
    const damaged = damagedPhotos(world, expected.snapshot);
    const mine = (x) => !damaged.has(x.split(' ')[0]) && !thrownAwayAt(world, x);
    const now = snapshot(world);
    // An undo the user stopped halfway leaves its entry partly restored: what it had not put
    // back yet stays in the Trash (the survival check follows it there).
    const inTrash = world.cancelled ? new Set(trashEntries(world).filter((t) => isRegular(t.file)).map((t) => b3(t.file))) : new Set();
    const left0 = world.cancelled ? leftToTheStoppedEntry(world, expected) : new Set();
    const trashed = (h) => inTrash.has(h) || inTrash.has(world.lastContent.get(h) ?? '') || left0.has(h);
    // A photo the step moved rather than sent (a pair's JPEG adopted as its RAW's camera copy,
    // or archived beside it) stays where the step put it until its item is put back.
    const left = world.cancelled ? leftWhereStepPut(world, expected) : { gone: new Set(), extra: new Set() };
    const refused = refusedBeforePutBack(world, expected, askedAt);
    for (const h of refused.gone) left.gone.add(h);
    for (const x of refused.extra) left.extra.add(x);
    const moved = left.gone;
    const filed = movedBySuperseded(world, expected);
    const retired = retiredAfterSupersededPlan(world, expected);
    // A photo whose own file the user took back out of the Trash to its place before the undo
    // stopped reached it: the file stands where the removal left nothing, with no row, as the
    // user put it, and the entry still offers it.
    const takenBack = (x) => {
      if (!world.cancelled) return false;
      const h = x.split(' ')[0];
      const w = world.neighbour.written.get(join(world.library, x.slice(x.indexOf(' at ') + 4)));
      return w?.act === 'restoreFromTrash' && w.kind === 'file' && [h, world.lastContent.get(h)].includes(w.hash);
    };
    const gone0 = expected.snapshot.filter((x) => !now.includes(x) && mine(x) && !trashed(x.split(' ')[0]) && !moved.has(x.split(' ')[0]) && !filed.gone.has(x) && !retired.has(x) && !takenBack(x));
    const extra0 = now.filter((x) => !expected.snapshot.includes(x) && mine(x) && !left.extra.has(x) && !resumedImportBrought(world, expected, x) && !resumedByUndoRestart(world, expected, x) && !filed.extra.has(x));
    const { gone, extra } = besideTheNeighbours(world, gone0, extra0);
    // What a superseded entry of the step held stays in the Trash; the undo brings back the rest.
    const superseded = extra.length === 0 && expected.resumedEarlier.length > 0 ? supersededButKept(world, expected, gone) : null;
    if (superseded && superseded.length === 0)
      return `undo (${expected.what}): ${how}; the restart after it resumed ${expected.resumedEarlier.join(', ')}: ${gone.length} photo(s) of its superseded part stay in the Trash and ${filed.gone.size} where it filed them, named by its entry`;
    if (gone.length > 0 || extra.length > 0)
      throw new CheckFailed(`undo of "${expected.what}" (${how}) did not bring the library back as it was: missing ${JSON.stringify(gone)}, not there before ${JSON.stringify(extra)}${superseded ? `; the restart after it resumed ${expected.resumedEarlier.join(', ')}, but ${superseded.join('; ')}` : ''}`);
    const stayed = expected.snapshot.filter((x) => !now.includes(x) && moved.has(x.split(' ')[0])).length;
    const refusedHere = expected.snapshot.filter((x) => !now.includes(x) && refused.gone.has(x.split(' ')[0])).length;
    const why = refusedHere > 0 ? ` (${refusedHere} refused, their files put back by the neighbour only during the undo)` : '';
    if (stayed > 0) return `undo (${expected.what}): ${how}; ${stayed} photo(s) it had not put back yet stay where the step moved them${why}, offered back by its entry`;
    const retiredHere = expected.snapshot.filter((x) => !now.includes(x) && retired.has(x)).length;
    if (retiredHere > 0) return `undo (${expected.what}): ${how}; ${retiredHere} row(s) the verify retired stay retired, their photos in the Trash under the plan's superseded entry`;
    const parkedLeft = expected.snapshot.filter((x) => !now.includes(x) && left0.has(x.split(' ')[0]) && !inTrash.has(x.split(' ')[0])).length;
    if (parkedLeft > 0) return `undo (${expected.what}): ${how}; ${parkedLeft} photo(s) it had not put back yet stay parked in the removal's staging folder, offered back by its entry`;
  }
  return `undo (${expected ? expected.what : 'an earlier step'}): ${how}`;
}

// The kinds of undo item whose photo the step moved within the library (rather than to the Trash),
// brought home one by one before their batch is saved: a stop asked for between two of them is
// taken there.
const MOVED_AWAY_KINDS = ['pair_adoption', 'pair_archived', 'video_moved_out'];

// The user stops an undo partway with the page's Stop: an undo with two photos or more to bring
// home from where the step moved them is held once the first is home, stopped there (job_cancel,
// as the page sends it) and let go on, so that what it had not brought home yet stays where the
// step put it, offered back by its entry, and the check after it judges each item not put back
// by its own kind. Answers what puts the step's draws back once the undo is over, or null when
// it is not held.
async function armedToStopTheUndo(world) {
  const expected = world.lastUndoable;
  if (!expected?.marks || !world.app) return null;
  const moved = Number(sql(world, `SELECT COUNT(*) FROM undo_items WHERE journal_id>${expected.marks.entry} AND restored=0 AND json_extract(row_json,'$.kind') IN (${MOVED_AWAY_KINDS.map((k) => `'${k}'`).join(',')})`) || 0);
  if (moved < 2) return null;
  world.neighbour.arose.add('stopUndoPartway');
  await stop(world);
  world.launches++;
  world.heldArm = { armed: 'undo.moved_home:1:stall', reached: false };
  world.app = await launch(world, { armed: world.heldArm.armed });
  world.log(`     (started again armed to stall at ${world.app.armed}, where the user stops the undo of ${moved} photos moved)`);
  await idle(world);
  world.stopUndoWhenHeld = 'undo.moved_home';
  // The stop is the undo's own act: no other kill, pause, cancel or quit comes first.
  const [killChance, userRng] = [world.killChance, world.userRng];
  world.killChance = 0;
  world.userRng = null;
  return () => {
    [world.killChance, world.userRng] = [killChance, userRng];
    world.stopUndoWhenHeld = null;
    world.heldArm = null;
  };
}

// The photos the items of undo entries `ids` name: by the bytes an item brings back, by the
// held file a kept copy's item puts back on hold (the photo it became goes from the library), or,
// for a move it takes back (a restructure's, a filing's), by the photo's row.
export function namedByEntries(world, ids) {
  if (ids.length === 0) return new Set();
  const list = ids.map(Number).join(',');
  return new Set(
    rows(
      world,
      `SELECT json_extract(row_json,'$.hash') FROM undo_items WHERE journal_id IN (${list}) AND json_extract(row_json,'$.hash') IS NOT NULL UNION ` +
        `SELECT json_extract(row_json,'$.photo.hash') FROM undo_items WHERE journal_id IN (${list}) AND json_extract(row_json,'$.photo.hash') IS NOT NULL UNION ` +
        `SELECT json_extract(row_json,'$.review.hash') FROM undo_items WHERE journal_id IN (${list}) AND json_extract(row_json,'$.review.hash') IS NOT NULL UNION ` +
        `SELECT p.hash FROM undo_items u JOIN photos p ON p.id = json_extract(u.row_json,'$.photo_id') WHERE u.journal_id IN (${list}) UNION ` +
        `SELECT p.hash FROM undo_items u, json_each(u.row_json,'$.kept_member_ids') k JOIN dup_members m ON m.id = k.value JOIN photos p ON p.id = m.photo_id WHERE u.journal_id IN (${list})`,
    ),
  );
}

// A step that opened no undo entry of its own (it proved nothing it could act on, and did
// nothing) leaves the newest entry before it on offer, and Undo takes that one back. So does a
// step whose every entry it set aside itself before it ended: a clean-up's metadata merge names
// no plan, and the plan's next phase, starting, sets aside every entry not of the plan, its own
// merge's too; an entry an earlier undo left partly restored is not set aside by a job's start,
// and is then the newest on offer. That is judged so only when the undo's own job says it took an entry from
// before the step, and never after a restart resumed an earlier job (its superseding is judged
// with the entries it took away). Then every photo that came back must be one that entry names,
// and none may go. A step that opened no entry may still have been quit and started again, the
// restart resuming an import an earlier step left paused: the photos that import brought in are
// its own, not the undo's (as the undo of a step with an entry of its own has them judged), and
// so are those an import the restart after the undo's own kill resumed brought. Answers what the
// undo did, or null when the step had an entry of its own still on offer (or no marks to tell).
function undidAnEarlierEntry(world, expected, undoJob) {
  if (!expected.marks) return null;
  const own = rows(world, `SELECT state FROM undo_journal WHERE id>${expected.marks.entry}`);
  let took = 0;
  if (own.length > 0) {
    took = Number(sql(world, `SELECT COALESCE(json_extract(params_json,'$.journal_id'),0) FROM jobs WHERE id=${Number(undoJob) || 0} AND kind='undo_restore'`) || 0);
    if (expected.resumedEarlier.length > 0 || own.some((s) => s !== 'superseded') || !(took > 0 && took <= expected.marks.entry)) return null;
  }
  const now = snapshot(world);
  const hashOf = (x) => x.split(' ')[0];
  const gone = expected.snapshot.filter((x) => !now.includes(x));
  const extra = now.filter((x) => !expected.snapshot.includes(x));
  const taken = rows(world, `SELECT id FROM undo_journal WHERE id<=${expected.marks.entry} AND state IN ('restored','partially_restored')`);
  const named = namedByEntries(world, taken);
  // A photo the earlier entry moves back has its bytes at another place now; one whose file the
  // neighbour damaged is the survival check's to follow.
  const damaged = damagedPhotos(world, expected.snapshot);
  const lost = gone.filter((x) => !now.some((y) => hashOf(y) === hashOf(x)) && !named.has(hashOf(x)) && !damaged.has(hashOf(x)) && !thrownAwayAt(world, x));
  const imported = extra.filter((x) => !named.has(hashOf(x)) && (resumedImportBrought(world, expected, x) || resumedByUndoRestart(world, expected, x)));
  const strays = extra.filter((x) => !named.has(hashOf(x)) && !damaged.has(hashOf(x)) && !imported.includes(x));
  if (lost.length > 0 || strays.length > 0)
    throw new CheckFailed(
      `undo after "${expected.what}", which ${own.length > 0 ? 'set aside its own undo entries' : 'opened no undo entry'}, took back an earlier one (${taken.join(', ') || 'none restored'}) but the library lost ${JSON.stringify(lost)} and gained ${JSON.stringify(strays)}, which no restored entry names`,
    );
  const why = own.length > 0 ? `its ${own.length} entr${own.length === 1 ? 'y' : 'ies'} set aside before it ended` : 'it opened no undo entry';
  const brought = imported.length > 0 ? `, and ${imported.length} brought in meanwhile by the resumed import` : '';
  return `undo after "${expected.what}" (${why}): took back the earlier entry ${own.length > 0 ? took : taken.join(', ')}, ${extra.length - imported.length} photo(s) back${brought}`;
}

// The undo entries the catalog holds as an undo is asked for, with the jobs that wrote them or
// restore them and any job not done, into the run's log: a failed undo's replay then shows which
// step closed, kept or superseded the entry it wanted. One read of the catalog.
function logUndoJournal(world) {
  // The last ten entries are the ones an undo can reach; the jobs are theirs and any not done.
  const recent = '(SELECT * FROM undo_journal ORDER BY id DESC LIMIT 10)';
  let text = '';
  try {
    text = sql(
      world,
      "SELECT 'entry ' || u.id || ' ' || u.action || ' ' || u.state || ' job ' || COALESCE(u.source_job_id,'-') || " +
        "' restore ' || COALESCE(u.restore_job_id,'-') || ' plan ' || COALESCE(u.plan_id,'-') || ' items ' || " +
        "(SELECT COUNT(*) FROM undo_items i WHERE i.journal_id=u.id) || ' finished ' || COALESCE(u.finished_at,'-') || ': ' || " +
        `substr(u.summary,1,80) FROM ${recent} u ORDER BY u.id; ` +
        "SELECT 'job ' || j.id || ' ' || j.kind || ' ' || j.state || ' ' || COALESCE(json_extract(j.params_json,'$.mode'),'') || " +
        "' added ' || j.added_at || ' finished ' || COALESCE(j.finished_at,'-') || COALESCE(': ' || substr(j.error,1,80),'') " +
        `FROM jobs j WHERE j.state<>'done' OR j.id IN (SELECT source_job_id FROM ${recent} UNION SELECT restore_job_id FROM ${recent}) ` +
        'ORDER BY j.id',
    );
  } catch (e) {
    text = `could not be read: ${e.message.split('\n')[0].slice(0, 160)}`;
  }
  const lines = text.split('\n').filter(Boolean);
  world.log(`     undo journal as the undo is asked for:${lines.length ? lines.map((l) => `\n       ${l}`).join('') : ' empty'}`);
}

// What an undo must bring back: every photo's import hash with its place.
const snapshot = (world) => rows(world, "SELECT hash || ' at ' || rel_path FROM photos ORDER BY 1");

// The photos whose file the neighbour damaged (changed, renamed away by hand, replaced by a
// link), by import hash: each photo of the library now, and each the step began with at the
// place it had then (a removal takes the row of a photo whose file was renamed away, and keeps
// no file of it: its bytes are where the user renamed them, the survival check's to follow).
function damagedPhotos(world, before = []) {
  const nb = world.neighbour;
  const out = new Set(photoRows(world).filter((p) => nb.stillDamaged(join(world.library, p.rel))).map((p) => p.hash));
  for (const x of before) {
    const at = x.indexOf(' at ');
    if (at > 0 && nb.stillDamaged(join(world.library, x.slice(at + 4)))) out.add(x.slice(0, at));
  }
  return out;
}

// The photo a photo's removal takes: its step's first draw.
function photoToDelete(world, r) {
  const all = photos(world);
  return all.length === 0 ? null : r.pick(all);
}

// What a removal of many takes, its step's first draw: a folder (0), an import (1), or the
// files no photo names (2). (With the card of thousands, the removal is of its import, the one
// of thousands of files.)
function massDeleteWhich(world, r) {
  const drawn = r.int(3);
  return world.huge ? 1 : drawn;
}

const photos = (world, where = '1') => rows(world, `SELECT id || '|' || hash || '|' || rel_path FROM photos WHERE ${where} ORDER BY id`).map((l) => {
  const [id, hash, rel] = l.split('|');
  return { id: Number(id), hash, rel };
});

// `mode` chosen by the caller (the armed step's Move import) is not drawn.
async function importEntry(world, r, path, kind, mode = null) {
  // A source imported before stays in the queue; it is imported again from its entry.
  const table = kind === 'archive' ? 'archive_queue' : 'import_queue';
  let id = Number(sql(world, `SELECT id FROM ${table} WHERE path='${path.replaceAll("'", "''")}' ORDER BY id DESC LIMIT 1`) || 0);
  if (!id) {
    const entry = await must(world, kind === 'archive' ? 'archive_queue_add' : 'queue_add', { path });
    id = typeof entry === 'number' ? entry : entry.id;
  }
  // Another program's file at a name the scan is about to write: the thumbnail of a file of this
  // source not yet in the library (drawn apart from the step's own draws).
  const u = rng(((world.steps[world.step]?.seed ?? 0) ^ 0x3c6ef372) >>> 0);
  if (u.chance(0.3)) world.neighbour.plantThumbnail(u, kind === 'archive' ? null : path);
  await must(world, 'import_plan_scan', { entryId: id, entryKind: kind });
  await idle(world);
  const plan = sql(world, `SELECT id FROM dup_plans WHERE kind='import' AND json_extract(source_json,'$.entry_id')=${id} ORDER BY id DESC LIMIT 1`);
  if (!plan) return `no plan for ${path}`;
  mode ??= kind === 'folder' && r.chance(0.3) ? 'move' : 'copy';
  // A Move import appends to its recycle journals (its sources', its declined duplicates'):
  // another program's file at such a journal's name, often (it must stay as it is). What is
  // drawn beyond the first draws comes from a generator of its own, so that a kept sequence
  // draws the rest of its step as it drew it.
  const own = rng(((world.steps[world.step]?.seed ?? 0) ^ 0x0b4f3a2d) >>> 0);
  // (Only a folder with copies of what the library holds has declined duplicates to send.)
  const journal = own.chance(0.75) || path === world.src.card ? 'moved' : 'declined';
  if (mode === 'move' && u.chance(0.35)) world.neighbour.plantJournal(u, journal);
  else if (mode === 'move' && own.chance(0.4)) world.neighbour.plantJournal(own, journal);
  // A Move import is held, more often than not, as one of its copies is placed: the neighbour
  // then changes a copy or its source before the source may go. The hold lands on a copy the
  // Go makes (its count is drawn within the files it has to bring in), and it is the step's only
  // interruption: a kill, pause or quit before the sources' last look would end the window.
  let held = false;
  const bringsIn = mode === 'move' ? Number(sql(world, `SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=${Number(plan)} AND action='import_new' AND state='planned'`) || 0) : 0;
  // (The situation of the act aimed at a waiting source's copy: a Move import that brings copies
  // in, whether or not it is held there.)
  if (world.aimWithin && bringsIn > 0) world.neighbour.arose.add('strangerAtWaitingCopy');
  // (In a sequence drawn since, that hold takes the place of an arm the start before the step
  // drew and the Go has not reached yet, as often as an unarmed Go is held, by its own draw: a
  // Move import started armed, as most are, was never held there, and the act aimed at a waiting
  // source's copy was made in 6 of 80 runs where it could be.)
  const armedBefore = Boolean(world.app?.armed && !world.app.stalledAt);
  const overArm = armedBefore && world.aimWithin && bringsIn > 0 && !(world.heldArm && !world.heldArm.reached) && rng(((world.steps[world.step]?.seed ?? 0) ^ 0x5bd1e995) >>> 0).chance(0.6);
  // (And in a sequence drawn since, a Go neither draw holds is held all the same half the time,
  // by a draw of its own: held in three of five Move imports bringing copies in, the act aimed at
  // a waiting source's copy was made in 12 of 62 runs where it could be.)
  const heldAfterAll = () => world.aimWithin && bringsIn > 0 && !(world.heldArm && !world.heldArm.reached) && rng(((world.steps[world.step]?.seed ?? 0) ^ 0x7a3d1e5b) >>> 0).chance(0.5);
  if (mode === 'move' && world.killing && (overArm || (!armedBefore && u.chance(0.6)) || heldAfterAll())) {
    const fresh = Math.max(1, bringsIn);
    let n = 1 + (u.int(8) % Math.min(8, fresh));
    // A RAW's copy placed, or a photo's placed before its row is: by then the copies placed
    // before it wait with their sources for the run's next checkpoint.
    let point = own.chance(0.5) ? 'copy_in.placed' : 'move.placed';
    // In a sequence drawn since (its own draw), as often as not at a photo's file placed under
    // its record instead, the step every photo of a folder comes in by (a RAW's copy and a
    // move are the steps of a few).
    if (world.aimWithin && rng(((world.steps[world.step]?.seed ?? 0) ^ 0x1f3d5b79) >>> 0).chance(0.5)) point = 'placement.placed';
    // (In a sequence drawn since, the hold lands where this Go goes: at a RAW's copy only while
    // it has RAWs to bring in, and within their count; a photo's file is placed under its record,
    // not moved; and at a photo placed after the first, so that a copy placed before it has its
    // row and its source waits for the checkpoint.)
    if (world.aimWithin) [point, n] = holdWithinGo(world, Number(plan), point, n, fresh);
    // A Go that brings nothing new in places no copy: it is held where it goes, as it sends
    // the sources it declined (an exact copy of a photo the library holds) to the Trash, and
    // not at all when it has none to send. (The draws above are made all the same, so that the
    // rest of the step draws as it drew.)
    if (bringsIn === 0) [point, n] = declinedToSend(world, Number(plan)) > 0 ? ['go.declined_sent', 1] : [null, 0];
    if (!point) world.log('     (a Move import with nothing new to bring in and nothing declined to send: not held)');
    if (point) {
      world.stallRng = u;
      await stop(world);
      world.app = await launch(world, { armed: `${point}:${n}:stall` });
      world.log(`     (started again armed to stall at ${world.app.armed})`);
      await idle(world);
      held = true;
    }
  }
  world.goMode = mode;
  world.goFolder = kind === 'folder' ? path : null;
  world.goDamaged = [];
  world.goChangedSources = [];
  // As often as not, while the Go runs, a source changed once its copy is in the library.
  world.sourceChange = mode === 'move' && own.chance(0.5) ? own : null;
  const trashedBefore = new Set(trashEntries(world).map((t) => t.info));
  const eventsBefore = Number(sql(world, 'SELECT COALESCE(MAX(id),0) FROM photo_events') || 0);
  const [killChance, userRng] = [world.killChance, world.userRng];
  if (held) [world.killChance, world.userRng] = [0, null];
  try {
    const go = await call(world, 'import_plan_go', { planId: Number(plan), transferMode: mode });
    if (!go.ok) return `Go refused: ${JSON.stringify(go.value)}`;
    const how = await finish(world, r, { go: true });
    movedSourcesKept(world);
    if (mode === 'move') {
      sentSourcesImported(world, trashedBefore);
      journalNameTaken(world, eventsBefore);
    }
    return `${mode} import: ${how}`;
  } finally {
    world.goMode = null;
    world.sourceChange = null;
    [world.killChance, world.userRng] = [killChance, userRng];
  }
}

// A RAW's name, as the program tells one (a RAW comes in by a copy of its own, never moved).
const RAW_NAME = /\.(dng|arw|cr2|cr3|nef|nrw|orf|rw2|raf|srw|pef|crw)$/i;
const VIDEO_NAME = /\.(mp4|mov|m4v|avi|wmv|mkv|mts|3gp|webm|m2ts)$/i;

// The files a Move import's plan declines as exact copies of what the library holds: its Go
// sends them to the Trash at its checkpoint.
const declinedToSend = (world, plan) => Number(sql(world, `SELECT COUNT(*) FROM dup_plan_files WHERE plan_id=${plan} AND action IN ('decline_skip','decline_harvest') AND state='planned'`) || 0);

// Where a Move import's hold lands, drawn as `point` at its `n`-th time: at a RAW's copy only
// while the plan brings RAWs in (within their count), else at a photo's file placed under its
// record (a move of a photo's file is no step of a Go); a photo's placing after the first, where
// the plan brings in more than one, so that one placed before it has its row.
function holdWithinGo(world, plan, point, n, fresh) {
  // (In the plan's order, the order the Go brings its files in.)
  const names = rows(world, `SELECT name FROM dup_plan_files WHERE plan_id=${plan} AND action='import_new' AND state='planned' ORDER BY id`);
  const raws = names.filter((x) => RAW_NAME.test(x)).length;
  // A RAW's copy is held at only where a photo comes before it: that photo's file is placed and
  // recorded by then, its source waiting. (The card's first file is a RAW: held at that one,
  // half the holds at a RAW's copy found no copy in the library a waiting source was to go on.)
  const rawsAfterAPhoto = [];
  let photosBefore = 0;
  let raw = 0;
  for (const x of names)
    if (RAW_NAME.test(x)) {
      raw++;
      if (photosBefore > 0) rawsAfterAPhoto.push(raw);
    } else if (!VIDEO_NAME.test(x) && !/\.xmp$/i.test(x)) photosBefore++;
  if (point === 'copy_in.placed' && rawsAfterAPhoto.length > 0) return [point, rawsAfterAPhoto[(n - 1) % rawsAfterAPhoto.length]];
  // (A video goes to the videos' folder, not by a photo's placing.)
  const placed = Math.min(8, Math.max(1, fresh - raws - names.filter((x) => VIDEO_NAME.test(x)).length));
  return ['placement.placed', placed >= 2 ? 2 + ((n - 1) % (placed - 1)) : 1];
}

// Another program's file (or link) at the name of a recycle journal is left as it is, and the
// journal takes the next free name: it is never a reason to keep the sources a Move import may
// send. A source kept because the journal "could not be kept" as a file stands at its name
// (the journal opened through whatever stands there, then refused) says the journal's own rule
// was not followed.
function journalNameTaken(world, after) {
  const said = rows(world, `SELECT reason FROM photo_events WHERE id > ${Number(after)} AND reason LIKE '%could not keep the journal%'`);
  const taken = said.filter((s) => /could not keep the journal .*: (File exists|Too many levels of symbolic links)/.test(s));
  if (taken.length > 0)
    throw new CheckFailed(`the Move import kept ${taken.length} source(s) because it could not keep its journal where another file stood at its name, which the journal should have left for the next free name: ${taken[0].slice(0, 300)}`);
}

// A Move import sends a source to the Trash only while it holds the very bytes its copy in the
// library holds: every file the Go sent from the user's folders (its side files aside, which go
// with their photo as they were copied beside it) holds bytes a row of the library records, or
// that a file of the library holds. A source the neighbour changed after its copy was made, sent
// all the same, is a file the library never took in, and the Trash is then its only keeping.
// (Bytes the neighbour wrote into a source as the Go sent it, its write begun before the send
// and landing after it, are in the file the Trash took: no look of the program's can see them.)
function sentSourcesImported(world, before) {
  const sent = trashEntries(world).filter((t) => !before.has(t.info) && t.original.startsWith(`${world.src.sources}/`) && !/\.xmp$/i.test(t.original) && isRegular(t.file));
  if (sent.length === 0) return;
  const known = new Set([...world.imported, ...world.lastContent.values()]);
  for (const p of photoRows(world)) known.add(p.hash).add(p.content);
  for (const f of b3list([world.library])) known.add(f.hash);
  for (const t of sent) {
    const h = b3(t.file);
    if (known.has(h)) continue;
    if (world.neighbour.wroteAsMoved(t.file)) {
      world.log(`     (the neighbour's write into ${t.original} landed as the Go sent it: ${t.file} holds what the neighbour wrote)`);
      continue;
    }
    const changed = (world.goChangedSources ?? []).find((c) => c.source === t.original);
    throw new CheckFailed(
      `the Move import sent ${t.original} to the Trash (${t.file}) holding bytes no photo of the library holds (${h})` +
        (changed ? `: the neighbour changed it after its copy ${changed.copy} was placed, at step ${changed.step}, before the source could go` : ''),
    );
  }
}

// A Move import sends a source to the Trash only while a copy that holds its bytes stays in the
// library: a copy the neighbour changed as it was placed (before its source could go) keeps the
// source where it is.
// The same for a library copy a waiting source was to go on the strength of, replaced by a
// stranger while the Go was held (aimed): the source stays, unless a file of the library holds
// its bytes again.
function movedSourcesKept(world) {
  let inLibrary = null;
  for (const d of world.goDamaged ?? []) {
    if (isRegular(d.source) && b3(d.source) === d.hash) continue;
    const trashed = trashEntries(world).filter((t) => t.original === d.source && isRegular(t.file) && b3(t.file) === d.hash);
    if (trashed.length === 0 || !world.neighbour.stillDamaged(d.copy)) continue;
    if (!d.aimed)
      throw new CheckFailed(`the Move import sent ${d.source} to the Trash (${trashed[0].file}) though the copy it was made into, ${d.copy}, no longer held its bytes (the neighbour changed it as it was placed, at step ${d.step}, before the source could go)`);
    inLibrary ??= new Set(b3list([world.library]).filter((f) => !/\/\.Trash-\d+\//.test(f.path)).map((f) => f.hash));
    if (!inLibrary.has(d.hash))
      throw new CheckFailed(`the Move import sent ${d.source} to the Trash (${trashed[0].file}) though the copy that was to stay, ${d.copy}, no longer held its bytes and no file of the library holds them (the neighbour replaced that copy by a stranger of its length while the Go was held, at step ${d.step}, before the source's last look)`);
  }
  world.goDamaged = [];
}

function isRegular(p) {
  return lstatSync(p, { throwIfNoEntry: false })?.isFile() ?? false;
}

// The camera JPEGs the RAWs keep as their full-quality copies (a JPEG of the pair adopted),
// by the bytes each holds with its XMP packet taken out: once the adoption can no longer be
// undone, the program writes the RAW's details into that copy (the photographer and rights it
// took from the JPEG among them), and every other byte the camera wrote stays as it was. Each
// with whether an undo still on offer brings its JPEG back, which needs the camera's bytes
// untouched.
function adoptedCameraJpegs(world) {
  const offered = new Set(
    rows(
      world,
      "SELECT COALESCE(json_extract(i.row_json,'$.photo.content_hash'), json_extract(i.row_json,'$.photo.hash')) FROM undo_items i " +
        "JOIN undo_journal j ON j.id = i.journal_id WHERE j.state IN ('open','restorable','restoring','partially_restored') " +
        "AND i.restored = 0 AND json_extract(i.row_json,'$.kind') = 'pair_adoption'",
    ),
  );
  const out = new Map();
  for (const line of rows(world, "SELECT photo_id || '|' || rel_path FROM artifacts WHERE tier = 'full' AND lower(rel_path) LIKE '%.camera.jpg'")) {
    const [raw, ...relParts] = line.split('|');
    const rel = relParts.join('|');
    const path = rel.startsWith('/') ? rel : join(world.library, rel);
    if (!isRegular(path)) continue;
    const camera = withoutXmp(readFileSync(path));
    if (!camera) continue;
    const hash = execFileSync('b3sum', ['--no-names'], { input: camera, encoding: 'utf8' }).trim();
    out.set(hash, { path, raw: Number(raw), onOffer: offered.has(hash) });
  }
  return out;
}

// What the Trashes hold: every file with the place it was sent from (its .trashinfo's Path).
export function trashEntries(world) {
  const out = [];
  for (const t of trashRoots(world)) {
    let names = [];
    try {
      names = readdirSync(join(t, 'info')).filter((n) => n.endsWith('.trashinfo'));
    } catch {
      continue;
    }
    for (const n of names) {
      let text = '';
      try {
        text = readFileSync(join(t, 'info', n), 'utf8');
      } catch {
        continue;
      }
      const m = text.match(/^Path=(.*)$/m);
      if (!m) continue;
      let original = decodeURIComponent(m[1]);
      if (!original.startsWith('/')) original = join(dirname(t), original);
      out.push({ original, file: join(t, 'files', n.slice(0, -'.trashinfo'.length)), info: join(t, 'info', n) });
    }
  }
  return out;
}

// The library's folder as the program now names it; when that moved (a vault moved to another
// drive), what the run and the neighbour know of paths below it moves along.
function followLibrary(world, root) {
  if (!root || root === world.library) return;
  movePaths(world.seenRows, world.library, root);
  movePaths(world.photoPlaces, world.library, root);
  world.neighbour?.moved(world.library, root);
  world.pastLibraries.add(world.library);
  world.library = root;
}

// The drive holding the library unplugged and plugged in again under another name (its mount
// moved), and the vault re-pointed there, as the Vaults page offers; the re-point undone now
// and then. Where the program does not take it for the same drive, the drive goes back where
// it was.
async function drivePutBackElsewhere(world, r) {
  const from = world.drive;
  const to = `${from}-${world.step + 1}`;
  mkdirSync(to, { recursive: true });
  // What stood below the drive's old name stands below its new one.
  const remount = (a, b) => {
    execFileSync('mount', ['--move', a, b], { stdio: 'ignore' });
    movePaths(world.seenRows, a, b);
    movePaths(world.photoPlaces, a, b);
    world.neighbour.moved(a, b, { asIs: true });
    if (world.library.startsWith(`${a}/`)) {
      world.pastLibraries.add(world.library);
      world.library = `${b}${world.library.slice(a.length)}`;
    }
    world.drive = b;
  };
  // The program names the library where the run now finds it.
  const named = async (what) => {
    const settings = await must(world, 'get_settings');
    if (settings.library_root !== world.library) throw new CheckFailed(`${what}, but the program names the library ${settings.library_root} where it stands at ${world.library}`);
  };
  remount(from, to);
  const answer = await call(world, 'vault_repoint_drive', { from, to });
  await idle(world);
  if (!answer.ok) {
    remount(to, from);
    return `drive plugged in again at ${to}, not re-pointed: ${JSON.stringify(answer.value).slice(0, 140)}`;
  }
  await named(`vault_repoint_drive from ${from} to ${to} answered ${JSON.stringify(answer.value).slice(0, 120)}`);
  world.repointedFrom.add(from);
  if (!r.chance(0.4)) return `drive plugged in again at ${to}, re-pointed: done`;
  remount(to, from);
  // (The undo is asked from the drive re-pointed to, back to the one it left.)
  const undone = await call(world, 'vault_repoint_undo', { from: to, to: from });
  await idle(world);
  if (undone.ok) await named(`vault_repoint_undo from ${to} back to ${from} answered ${JSON.stringify(undone.value).slice(0, 120)}`);
  return `drive plugged in again at ${to}, re-pointed, then back at ${from} and the re-point undone: ${undone.ok ? 'done' : JSON.stringify(undone.value).slice(0, 120)}`;
}

const ACTIONS = {
  async importCard(world, r) {
    return importEntry(world, r, world.src.card, 'folder');
  },
  async importSecond(world, r) {
    return importEntry(world, r, world.src.second, 'folder');
  },
  async importZip(world, r) {
    return importEntry(world, r, world.src.zip, 'archive');
  },
  async deletePhoto(world, r) {
    const p = photoToDelete(world, r);
    if (!p) return 'nothing to delete';
    const answer = await call(world, 'delete_photo', { photoId: p.id, expectedHash: p.hash });
    if (!answer.ok) return `refused: ${JSON.stringify(answer.value)}`;
    world.undoableDone = true;
    // An answer that says the photo went is true of the disk: its row is gone and its file is
    // no longer at its place.
    // (A file the neighbour took back out of the Trash after it went is the user's own doing.)
    const removed = Number(answer.value?.photos_removed ?? 0);
    const place = join(world.library, p.rel);
    const putBack = world.neighbour.written.get(place)?.act === 'restoreFromTrash';
    if (removed > 0 && (photos(world, `id=${p.id}`).length > 0 || (existsSync(place) && !putBack)))
      throw new CheckFailed(`delete_photo answered ${JSON.stringify(answer.value).slice(0, 160)} but photo ${p.id} (${p.rel}) is ${photos(world, `id=${p.id}`).length ? 'still in the catalog' : 'gone from the catalog with its file still in place'}`);
    return `deleted ${p.rel}: ${JSON.stringify(answer.value).slice(0, 100)}`;
  },
  async fileIntoCategory(world, r) {
    const all = photos(world, 'is_video=0');
    if (all.length === 0) return 'nothing to file';
    const p = r.pick(all);
    const code = r.pick(['memes', 'screenshots', 'unsure', 'others']);
    const answer = await call(world, 'reclassify_photo', { photoId: p.id, categoryCode: code });
    if (!answer.ok) return `refused: ${JSON.stringify(answer.value)}`;
    await idle(world);
    if (r.chance(0.5)) {
      // And back among the photographs, where it came from.
      const back = await call(world, 'reclassify_photo', { photoId: p.id, categoryCode: 'others' });
      await idle(world);
      if (back.ok && p.rel.startsWith('Photographs/') && photos(world, `id=${p.id} AND rel_path LIKE 'Photographs/%'`).length !== 1)
        throw new CheckFailed(`${p.rel} filed into ${code} and back is not among the photographs: ${JSON.stringify(photos(world, `id=${p.id}`))}`);
      return `filed ${p.rel} into ${code} and back: ${back.ok ? 'done' : JSON.stringify(back.value).slice(0, 120)}`;
    }
    return `filed ${p.rel} into ${code}`;
  },
  async scopeAction(world, r) {
    const scope = r.chance(0.5) ? { kind: 'library' } : { kind: 'category', code: r.pick(['memes', 'screenshots', 'unsure', 'others']) };
    const action = r.pick([{ action: 'recycle' }, { action: 'reclassify', into: r.pick(['memes', 'screenshots', 'unsure', 'others']) }, { action: 'approve' }]);
    const pre = await call(world, 'scope_action_preflight', { scope, action });
    if (!pre.ok) return `preflight refused: ${JSON.stringify(pre.value)}`;
    if (!pre.value.eligible) return `nothing eligible (${JSON.stringify(scope)} ${action.action})`;
    const start = await call(world, 'scope_action_start', { scope, action, confirm: pre.value.requires_typed_confirm ? pre.value.confirm_word : '' });
    if (!start.ok) return `refused: ${JSON.stringify(start.value)}`;
    world.undoableDone = true;
    return `${action.action} over ${JSON.stringify(scope)}: ${await finish(world, r)}`;
  },
  // Right after an undoable step, the undo brings the library back to what it was before it.
  // A step that found nothing to act on (a clean-up of a library without copies) leaves it as
  // it was, with nothing to undo.
  async undoLast(world, r) {
    return undoneAndChecked(world, r);
  },
  // The pairs resolved (the pairs folder brought in first while its photos are not in the
  // library, so that the resolve moves two camera JPEGs or more), then its undo stopped partway
  // by the user once the first is home: the check judges what it had not put back yet by each
  // item's own kind.
  async stoppedUndo(world, r) {
    const brought = photos(world, "lower(rel_path) LIKE '%img_3101.cr2'").length === 0 ? `pairs folder: ${await importEntry(world, r, world.src.pairs, 'folder', 'copy')}; ` : '';
    const before = snapshot(world);
    world.marks = marks(world);
    world.resumedEarlier = [];
    // The resolve runs to its end: it is the undo that is stopped.
    const [killChance, userRng] = [world.killChance, world.userRng];
    world.killChance = 0;
    world.userRng = null;
    let resolved;
    try {
      const answer = await call(world, 'pairs_resolve_start');
      if (!answer.ok) return `${brought}pairs resolve refused: ${JSON.stringify(answer.value).slice(0, 120)}`;
      resolved = await finish(world, r);
    } finally {
      [world.killChance, world.userRng] = [killChance, userRng];
    }
    world.lastUndoable = { what: `pairs resolved: ${resolved}`, snapshot: before, marks: world.marks, resumedEarlier: world.resumedEarlier };
    world.marks = marks(world);
    world.resumedEarlier = [];
    const held = await armedToStopTheUndo(world);
    try {
      return `${brought}pairs resolved (${resolved}); ${held ? '' : 'its undo not stopped (fewer than two photos moved): '}${await undoneAndChecked(world, r)}`;
    } finally {
      held?.();
      world.lastUndoable = null;
    }
  },
  async moveSources(world, r) {
    const offers = await call(world, 'source_move_offers');
    const list = offers.ok ? (Array.isArray(offers.value) ? offers.value : offers.value.offers ?? []) : [];
    if (list.length === 0) return 'no source move offered';
    const offer = r.pick(list);
    const dest = join(world.other ?? world.root, `moved-${world.step}`);
    mkdirSync(dest, { recursive: true });
    const batchId = offer.batch_id ?? offer.batchId ?? offer.id;
    const start = await call(world, 'source_move_start', { batchId, destination: dest });
    if (!start.ok) return `refused: ${JSON.stringify(start.value).slice(0, 160)}`;
    return `moved the sources of batch ${batchId}: ${await finish(world, r)}`;
  },
  async moveVideosOut(world, r) {
    const dest = join(world.other ?? world.root, `videos-${world.step}`);
    mkdirSync(dest, { recursive: true });
    const start = await call(world, 'video_moveout_start', { destination: dest });
    if (!start.ok) return `refused: ${JSON.stringify(start.value).slice(0, 160)}`;
    world.undoableDone = true;
    return `moved videos out: ${await finish(world, r)}`;
  },
  async exportAll(world, r) {
    const dest = join(world.root, `export-${world.step}`);
    const start = await call(world, 'export_start', { filter: {}, dest, structure: r.pick(['flat', 'year_month']) });
    if (!start.ok) return `refused: ${JSON.stringify(start.value).slice(0, 160)}`;
    return `export: ${await finish(world, r)}`;
  },
  async blackOut(world, r) {
    const all = photos(world, "is_video=0 AND lower(rel_path) LIKE '%.jpg'");
    if (all.length === 0) return 'nothing to black out';
    const p = r.pick(all);
    const q = (u0, v0, u1, v1) => ({
      corners: [
        { u: u0, v: v0 },
        { u: u1, v: v0 },
        { u: u1, v: v1 },
        { u: u0, v: v1 },
      ],
    });
    const cut = await call(world, 'redact_cut', { photoId: p.id, quad: q(0.2, 0.2, 0.6, 0.5) });
    if (!cut.ok) return `cut refused: ${JSON.stringify(cut.value).slice(0, 160)}`;
    const opId = cut.value.op_id ?? cut.value.opId;
    const black = await call(world, 'redact_blacken', { opId });
    if (!black.ok) return `black-out refused: ${JSON.stringify(black.value).slice(0, 160)}`;
    await idle(world);
    if (r.chance(0.5)) {
      const undo = await call(world, 'redact_undo_last', { opId });
      if (!undo.ok) return `blacked out ${p.rel}; undo refused: ${JSON.stringify(undo.value).slice(0, 160)}`;
      await idle(world);
      return `blacked out ${p.rel} and undid it`;
    }
    return `blacked out ${p.rel}`;
  },
  async restructure(world, r) {
    const target = r.pick(['yyyy_mm_mmm', 'yyyy_mm_mmm_dd', 'yyyy_mm', 'yyyy_mmm', 'yyyy_mm_dd', 'yyyy']);
    const start = await call(world, 'library_restructure_start', { target });
    if (!start.ok) return `refused: ${JSON.stringify(start.value).slice(0, 160)}`;
    const how = await finish(world, r);
    // The page keeps the new layout once the files are in it.
    const settings = await must(world, 'get_settings');
    await call(world, 'set_settings', { newSettings: { ...settings, library_layout: target } });
    return `restructured into ${target}: ${how}`;
  },
  async straightenFolder(world, r) {
    const root = world.src.second;
    const plan = await call(world, 'straighten_plan_start', { root, depth: r.pick(['fast', 'thorough']) });
    if (!plan.ok) return `plan refused: ${JSON.stringify(plan.value).slice(0, 160)}`;
    await idle(world);
    const planId = typeof plan.value === 'number' ? Number(sql(world, "SELECT id FROM straighten_plans ORDER BY id DESC LIMIT 1") || plan.value) : plan.value.plan_id;
    const run = await call(world, 'straighten_run_start', { planId, confirm: 'MOVE' });
    if (!run.ok) return `run refused: ${JSON.stringify(run.value).slice(0, 160)}`;
    return `straightened ${root}: ${await finish(world, r)}`;
  },
  async unpackDngs(world, r) {
    const scan = await call(world, 'undng_scan_start', { roots: [], destination: '' });
    if (!scan.ok) return `scan refused: ${JSON.stringify(scan.value).slice(0, 160)}`;
    await idle(world);
    const go = await call(world, 'undng_recover_start', { confirm: 'DELETE' });
    if (!go.ok) return `unpack refused: ${JSON.stringify(go.value).slice(0, 160)}`;
    const how = await finish(world, r);
    // (An unpacking a later step of the sequence undoes is left open for it.)
    const undoneLater = world.steps.slice(world.step + 1).find((x) => x.action === 'undoUnpacking' || x.action === 'unpackDngs')?.action === 'undoUnpacking';
    if (r.chance(0.4) && !undoneLater) {
      const undo = await call(world, 'undng_undo_last');
      await idle(world);
      return `unpacked DNGs (${how}); undo: ${undo.ok ? 'done' : JSON.stringify(undo.value).slice(0, 100)}`;
    }
    return `unpacked DNGs: ${how}`;
  },
  // An unpacking taken back in a step after its own, a vault move to the second drive now and
  // then between them: the DNGs come back from the Trash they were sent to, on another drive
  // than the library's once it moved.
  async undoUnpacking(world, r) {
    const undo = await call(world, 'undng_undo_last');
    if (!undo.ok) return `refused: ${JSON.stringify(undo.value).slice(0, 160)}`;
    return `unpacking undone (${JSON.stringify(undo.value).slice(0, 120)}): ${await finish(world, r)}`;
  },
  async convertTiff(world) {
    const run = await call(world, 'tiff_convert_run', {});
    if (!run.ok) return `refused: ${JSON.stringify(run.value).slice(0, 160)}`;
    await idle(world);
    return `converted TIFFs: ${JSON.stringify(run.value).slice(0, 120)}`;
  },
  async writeDetailsBack(world, r) {
    const run = await call(world, 'original_meta_apply', {});
    if (!run.ok) return `refused: ${JSON.stringify(run.value).slice(0, 160)}`;
    return `wrote details back: ${await finish(world, r)}`;
  },
  async cleanupStep(world, r) {
    // The plan's phases run in their order, as the wizard offers them; now and then one again.
    let phase = r.chance(0.2) ? Math.max(1, world.cleanupPhase) : Math.min(7, world.cleanupPhase + 1);
    // In a sequence drawn since (its own draw), now and then the user goes through the wizard's
    // steps up to the plan's run in one go, and another program changes a file the plan names
    // between its verdicts and its run.
    const w = rng((world.steps[world.step].seed ^ 0x9b05688c) >>> 0);
    let aimed = null;
    // (The survey then takes sets down to the wizard's lowest likeness, so that a look-alike of
    // a photo the library holds is a copy the plan may send.)
    // (Its situation is a step before the plan's run, whether or not it is drawn there.)
    if (world.aimWithin && world.cleanupPhase < 5) world.neighbour.arose.add('strangerInPlan');
    if (world.aimWithin && world.cleanupPhase < 5 && w.chance(0.7)) {
      // (The survey takes the sets the last look for duplicates found: the user looks again first.)
      if (world.cleanupPhase === 0 && (await call(world, 'rescan_start', { threshold: 95 })).ok) await idle(world);
      for (let p = world.cleanupPhase + 1; p <= 4; p++) {
        const before = await call(world, 'dup_plan_run_phase', { phase: p, minLikeness: p === 1 ? 95 : 99 });
        if (!before.ok) return `phase ${p} refused on the way to the plan's run: ${JSON.stringify(before.value).slice(0, 120)}`;
        world.cleanupPhase = p;
        await idle(world);
      }
      // The look-alikes the review leaves for the user's tick (other files than the copy kept),
      // ticked: the plan then sends them too, on the strength of the copy their set keeps.
      const waiting = rows(world, "SELECT id FROM dup_plan_files WHERE plan_id=(SELECT MAX(id) FROM dup_plans WHERE kind='cleanup') AND role='duplicate' AND action='keep' AND photo_id IS NOT NULL AND refusal LIKE '%only if you tick it%' ORDER BY id").map(Number);
      if (waiting.length > 0) await call(world, 'dup_plan_choose_lookalikes', { rowIds: waiting, chosen: true });
      phase = 5;
      aimed = aimAtPlan(world, w);
    }
    const run = await call(world, 'dup_plan_run_phase', { phase, minLikeness: 99 });
    if (!run.ok) return `phase ${phase} refused: ${JSON.stringify(run.value).slice(0, 120)}`;
    world.cleanupPhase = phase;
    world.undoableDone = phase >= 4;
    const how = await finish(world, r);
    if (aimed) planKeptItsSets(world, aimed);
    return `clean-up phase ${phase}${aimed ? ` (${aimed.what})` : ''}: ${how}`;
  },
  async resolveGroup(world, r) {
    const scan = await call(world, 'rescan_start', { threshold: 95 });
    if (scan.ok) await idle(world);
    const groups = rows(world, "SELECT group_id FROM dup_members WHERE photo_id IS NOT NULL GROUP BY group_id HAVING COUNT(*) >= 2");
    if (groups.length === 0) return 'no group to resolve';
    const group = Number(r.pick(groups));
    const members = rows(world, `SELECT id FROM dup_members WHERE group_id=${group} ORDER BY id`).map(Number);
    const keep = r.pick(members);
    // Now and then the copy to keep is changed by another program just before (drawn apart from
    // the step's own draws): the others may go only while the kept one holds its bytes.
    const u = rng((world.steps[world.step].seed ^ 0x6a09e667) >>> 0);
    const kept = photos(world, `id=(SELECT photo_id FROM dup_members WHERE id=${keep})`)[0];
    const keptPath = kept ? join(world.library, kept.rel) : null;
    // A resolve held between its own proofs and its removal's (a sequence drawn since) has the
    // neighbour's change land inside that window: none comes before, where the resolve's first
    // proof would refuse the group and the hold would never come.
    const heldInside = world.aimWithin && world.app?.armed?.startsWith('resolve.proven:') && !world.app.stalledAt;
    if (keptPath && isRegular(keptPath) && !heldInside && u.chance(0.3)) world.neighbour.flipAt(u, keptPath);
    // The situation of both acts aimed at a resolve: a group about to be resolved, its kept copy
    // in place. One or the other is made in a step (a resolve held inside its window has its
    // change made there), so each is counted where it may land, whether or not it is drawn.
    if (keptPath && isRegular(keptPath)) {
      if (world.aimAtKept) world.neighbour.arose.add('strangerAtKept');
      if (world.aimWithin) world.neighbour.arose.add('strangerInResolve');
    }
    // In a sequence drawn since (its own draw again), the group planned (its kept copy chosen),
    // that copy is replaced by a stranger of the neighbour's own before the group is resolved.
    const aim = rng((world.steps[world.step].seed ^ 0x510e527f) >>> 0);
    if (world.aimAtKept && keptPath && isRegular(keptPath) && !heldInside && aim.chance(0.8)) world.neighbour.aim(aim, 'strangerAtKept', keptPath);
    const wroteBefore = keptPath ? world.neighbour.written.get(keptPath) : undefined;
    const otherPhotos = rows(world, `SELECT photo_id FROM dup_members WHERE group_id=${group} AND id<>${keep} AND photo_id IS NOT NULL`).map(Number);
    const otherArchived = rows(world, `SELECT duplicate_id FROM dup_members WHERE group_id=${group} AND id<>${keep} AND duplicate_id IS NOT NULL`).map(Number);
    // What the resolve, held between its own proofs and its removal's, may have replaced there.
    const going = [
      ...otherPhotos.flatMap((id) => photos(world, `id=${id}`)).map((p) => join(world.library, p.rel)),
      ...otherArchived.map((id) => sql(world, `SELECT COALESCE(archive_path,'') FROM duplicates WHERE id=${id}`)).filter(Boolean).map((a) => (a.startsWith('/') ? a : join(world.library, a))),
    ].filter(isRegular);
    world.resolving = { kept: keptPath && isRegular(keptPath) ? keptPath : null, going, replaced: [] };
    let answer;
    try {
      answer = await call(world, 'resolve_group', { groupId: group, keptMemberIds: [keep], recycleMemberIds: members.filter((m) => m !== keep) });
    } finally {
      world.resolvedNow = world.resolving;
      world.resolving = null;
    }
    if (!answer.ok) return `refused: ${JSON.stringify(answer.value).slice(0, 160)}`;
    world.undoableDone = true;
    await idle(world);
    // Resolved: the copy it kept holds the kept photo's bytes, as the run hashes them.
    if (kept) {
      const row = photoRows(world).find((p) => p.id === kept.id);
      const want = row ? row.content || row.hash : null;
      const path = row ? join(world.library, row.rel) : null;
      const left = new Set(photoRows(world).map((p) => p.id));
      const archivedLeft = new Set(rows(world, 'SELECT id FROM duplicates').map(Number));
      // The other copies sent to the Trash: photos whose rows went, archived copies whose rows went.
      const others = otherPhotos.filter((id) => !left.has(id)).length + otherArchived.filter((id) => !archivedLeft.has(id)).length;
      // A change the neighbour made while the group was being resolved (held at one of its
      // steps) came after the kept copy was proven: only one made before is the program's to see.
      // One made while the resolve was held between its own proofs and its removal's came
      // before the removal proved the kept copy again: that one is the program's to see too.
      const changedDuring = world.neighbour.written.get(keptPath) !== wroteBefore && !world.resolvedNow.replaced.includes(keptPath);
      if (others > 0 && !changedDuring && (!row || !isRegular(path) || b3(path) !== want))
        throw new CheckFailed(`resolve_group kept member ${keep} (photo ${kept.id}) and sent the others to the Trash (${JSON.stringify(answer.value).slice(0, 120)}), but ${!row ? 'the kept photo has no row' : `its file ${row.rel} does not hold its bytes ${want}${world.resolvedNow.replaced.includes(path) ? " (the neighbour replaced it while the resolve was held between its own proofs and its removal's)" : world.neighbour.damaged.has(path) ? ' (the neighbour had changed it before the group was resolved)' : ''}`}`);
    }
    return `resolved group ${group}, kept member ${keep}`;
  },
  async stewardProfile(world) {
    const path = join(world.root, `profile-${world.step}.json`);
    const out = await call(world, 'steward_profile_export', { path });
    if (!out.ok) return `export refused: ${JSON.stringify(out.value).slice(0, 160)}`;
    const back = await call(world, 'steward_profile_import', { path });
    return `Steward profile exported and imported: ${back.ok ? 'done' : JSON.stringify(back.value).slice(0, 120)}`;
  },
  async decisionsBackup(world) {
    const path = join(world.root, `decisions-${world.step}.orrbackup`);
    const out = await call(world, 'catalog_backup_export', { path, sections: [] });
    if (!out.ok) return `backup refused: ${JSON.stringify(out.value).slice(0, 160)}`;
    const back = await call(world, 'catalog_backup_restore', { path, sections: [] });
    await idle(world);
    return `decisions backed up and restored: ${back.ok ? 'done' : JSON.stringify(back.value).slice(0, 120)}`;
  },
  // Files held for review beside a look-alike already in the library: kept or refused.
  async reviewHeld(world, r) {
    const held = rows(world, 'SELECT id FROM review_queue ORDER BY id').map(Number);
    if (held.length === 0) return 'nothing held';
    const id = r.pick(held);
    const keep = r.chance(0.5);
    const heldHash = sql(world, `SELECT hash FROM review_queue WHERE id=${id}`);
    const answer = await call(world, keep ? 'review_keep' : 'review_refuse', { id });
    await idle(world);
    // Kept: a photo of the held file's bytes is in the catalog (the checks prove its file).
    if (keep && answer.ok && photos(world, `hash='${heldHash}'`).length === 0)
      throw new CheckFailed(`review_keep of held file ${id} answered ${JSON.stringify(answer.value).slice(0, 120)}, but no photo holds its bytes ${heldHash}`);
    return `${keep ? 'kept' : 'refused'} held file ${id}: ${answer.ok ? 'done' : JSON.stringify(answer.value).slice(0, 120)}`;
  },
  // Files Go declined (an exact copy, a lower-quality one): imported after all, or the rest recycled.
  async declinedFiles(world, r) {
    const list = rows(world, "SELECT run_id || '|' || id FROM import_declined WHERE disposition='left_in_place' ORDER BY id").map((l) => l.split('|').map(Number));
    if (list.length === 0) return 'nothing declined';
    const [runId, id] = r.pick(list);
    if (r.chance(0.4)) {
      const answer = await call(world, 'import_declined_override', { runId, ids: [id] });
      if (answer.ok) await finish(world, r);
      return `imported declined file ${id} after all: ${answer.ok ? 'done' : JSON.stringify(answer.value).slice(0, 120)}`;
    }
    const answer = await call(world, 'import_declined_recycle_rest', { runId, ids: [id], keepIds: [] });
    await idle(world);
    return `recycled declined file ${id}: ${answer.ok ? JSON.stringify(answer.value).slice(0, 120) : JSON.stringify(answer.value).slice(0, 120)}`;
  },
  // The keep rules and sweeps of the Duplicates page.
  async keepRule(world, r) {
    const scan = await call(world, 'rescan_start', { threshold: 95 });
    if (scan.ok) await idle(world);
    const groups = rows(world, 'SELECT DISTINCT group_id FROM dup_members ORDER BY 1').map(Number);
    const rule = r.pick(['largest', 'oldest', 'newest', 'best_quality']);
    const which = r.int(5);
    let answer;
    if (which === 0) answer = await call(world, 'apply_keep', { rule, groupIds: groups.length ? [r.pick(groups)] : [], confirm: '' });
    else if (which === 1) answer = await call(world, 'keep_only_best', { rule, groupIds: groups.length ? [r.pick(groups)] : null, confirm: 'DELETE' });
    else if (which === 2) answer = await call(world, 'sweep_duplicates', { rule, confirm: 'DELETE', permanent: false, sliceIndex: 0 });
    else if (which === 3) {
      const t = await call(world, 'triage_scan_start');
      if (t.ok) await idle(world);
      const patterns = await call(world, 'triage_patterns');
      const list = patterns.ok ? (Array.isArray(patterns.value) ? patterns.value : patterns.value.patterns ?? []) : [];
      if (list.length === 0) return 'no triage pattern';
      const key = r.pick(list).key ?? r.pick(list).pattern_key;
      answer = await call(world, 'triage_apply_start', { patternKey: key });
    } else answer = await call(world, 'merge_sweep_start');
    if (!answer.ok) return `refused: ${JSON.stringify(answer.value).slice(0, 160)}`;
    world.undoableDone = true;
    return `keep rule ${['apply_keep', 'keep_only_best', 'sweep', 'triage', 'merge sweep'][which]}: ${await finish(world, r)}`;
  },
  // Replacing photos by the better copies held for review.
  async betterCopies(world, r) {
    const rule = r.pick(['largest', 'best_quality']);
    // In a sequence drawn since, a queue with nothing held gets a file the rule may swap in, as
    // a user's does (drawn apart from the step's own draws): the held files a run makes are its
    // turned copies, saved at the encoder's usual quality and a few bytes smaller than the
    // photo, which both rules leave or archive, and the steps that make them decide them too.
    const brought = world.aimWithin && rows(world, 'SELECT id FROM review_queue').length === 0 ? `${await betterCopyHeld(world, rng(((world.steps[world.step]?.seed ?? 0) ^ 0x61c88647) >>> 0))}; ` : '';
    // (An import killed before it held the save leaves nothing to keep.)
    const held = rows(world, 'SELECT id FROM review_queue').length;
    const answer = await call(world, 'apply_keep_review_start', { rule });
    if (!answer.ok) return `${brought}refused: ${JSON.stringify(answer.value).slice(0, 160)}`;
    const how = await finish(world, r);
    // What the keep answered decides whether it made an undo entry: one that swapped and
    // refused nothing, or had nothing held to keep, took nothing to take back.
    const job = Number(answer.value?.id ?? answer.value) || 0;
    const [state, swapped, refused] = sql(world, `SELECT state || '|' || COALESCE(json_extract(progress_json,'$.swapped'),'') || '|' || COALESCE(json_extract(progress_json,'$.refused'),'') FROM jobs WHERE id=${job}`).split('|');
    const keptNothing = held === 0 || (state === 'done' && swapped === '0' && refused === '0');
    if (!keptNothing) world.undoableDone = true;
    return `${brought}better held copies kept (${rule}): ${how}${keptNothing ? ', nothing swapped in' : ''}`;
  },
  // Duplicates moved into a folder of the user's.
  async moveDuplicatesAside(world, r) {
    const scan = await call(world, 'rescan_start', { threshold: 95 });
    if (scan.ok) await idle(world);
    // Into the duplicates archive folder (the page's default), or a folder of the user's.
    const dest = r.chance(0.5) ? null : join(world.other ?? world.root, `moved-${world.step + 1}`);
    if (dest) mkdirSync(dest, { recursive: true });
    const answer = await call(world, 'duplicate_move_start', { target: r.pick(['best', 'non_best']), dest });
    if (!answer.ok) return `refused: ${JSON.stringify(answer.value).slice(0, 160)}`;
    return `duplicates moved aside: ${await finish(world, r)}`;
  },
  // The duplicates archive: a copy back, one or all of them to the Trash.
  async archivedCopies(world, r) {
    const list = rows(world, 'SELECT id FROM duplicates ORDER BY id').map(Number);
    const which = list.length === 0 ? 2 : r.int(3);
    const id = list.length ? r.pick(list) : 0;
    const archivedHash = sql(world, `SELECT hash FROM duplicates WHERE id=${id}`);
    const answer = which === 0 ? await call(world, 'archive_restore', { id }) : which === 1 ? await call(world, 'archive_delete', { id }) : await call(world, 'archive_delete_all');
    await idle(world);
    // Restored: the copy's bytes are a photo of the library again.
    if (which === 0 && answer.ok && photos(world, `hash='${archivedHash}'`).length === 0)
      throw new CheckFailed(`archive_restore of archived copy ${id} answered ${JSON.stringify(answer.value).slice(0, 120)}, but no photo holds its bytes ${archivedHash}`);
    return `${['restored', 'deleted', 'deleted all'][which]} archived copies: ${answer.ok ? JSON.stringify(answer.value).slice(0, 100) : JSON.stringify(answer.value).slice(0, 120)}`;
  },
  // What the Photo view does to pictures: screen copies, thumbnails, rotation, enhancement.
  async pictures(world, r) {
    const all = photos(world, 'is_video=0');
    if (all.length === 0) return 'no photo';
    const p = r.pick(all);
    const which = r.int(9);
    const name = ['ensure_screen', 'screen_cache_clear', 'thumb_regen_start', 'rotate_photo', 'rotate_photos', 'rotation_undo', 'rotation_confirm', 'correct_rotation_start', 'rotation_undo_run'][which];
    const args = [
      { photoId: p.id },
      {},
      { onlyGhosts: r.chance(0.5), onlyMissing: r.chance(0.5) },
      { photoId: p.id, turn: r.pick(['left', 'right', 'upside_down']) },
      { photoIds: [p.id, r.pick(all).id], turn: r.pick(['left', 'right']) },
      { photoId: p.id },
      { photoId: p.id },
      {},
      {},
    ][which];
    const answer = await call(world, name, args);
    if (!answer.ok) return `${name} refused: ${JSON.stringify(answer.value).slice(0, 140)}`;
    return `${name} on ${p.rel}: ${await finish(world, r)}`;
  },
  // Copies made from photos: Quick-View copies, enhanced copies, the post-import steps.
  async copiesOfPhotos(world, r) {
    const which = r.int(5);
    const all = photos(world, 'is_video=0');
    const p = all.length ? r.pick(all) : null;
    let answer;
    if (which === 0) answer = await call(world, 'full_copy_backfill_start', { code: r.pick(['others', 'memes', 'screenshots']) });
    // (Memes and screenshots never need a Quick-View copy, and their refusal says so.)
    else if (which === 1) answer = await call(world, 'category_set_needs_full_copy', { code: r.pick(['others', 'others', 'memes']), needsFullCopy: r.chance(0.5) });
    else if (which === 2) answer = await call(world, 'enhance_start', { photoIds: p ? [p.id] : [] });
    else if (which === 3) {
      // A photo with an enhanced copy when there is one: the removal then has a copy to send.
      const enhanced = rows(world, 'SELECT photo_id FROM photo_enhancement ORDER BY photo_id').map(Number);
      answer = await call(world, 'enhance_remove', { photoId: enhanced.length ? r.pick(enhanced) : p ? p.id : 0 });
    }
    else {
      const plan = sql(world, "SELECT id FROM dup_plans WHERE kind='import' ORDER BY id DESC LIMIT 1");
      answer = await call(world, 'postprocess_run', { planId: Number(plan || 0), options: { ocr: r.chance(0.3), tags: false, working_copies: true, gps: r.chance(0.5), lightroom: r.chance(0.5) ? null : true } });
    }
    if (!answer.ok) return `refused: ${JSON.stringify(answer.value).slice(0, 140)}`;
    return `${['full copies', 'full-copy need', 'enhance', 'enhanced copy removed', 'post-import steps'][which]}: ${await finish(world, r)}`;
  },
  // The XMP side files: scanned, embedded into the files, the embed undone, its backups dropped;
  // a write-back undone.
  async sideFiles(world, r) {
    const which = r.int(5);
    let answer;
    if (which === 0) answer = await call(world, 'sidecar_scan_start');
    else if (which === 1) {
      // The embed moves in what a scan found: scanned first, as the page does.
      const scan = await call(world, 'sidecar_scan_start');
      if (scan.ok) await idle(world);
      answer = await call(world, 'sidecar_embed_start');
    }
    else if (which === 2) answer = await call(world, 'sidecar_undo_last');
    else if (which === 3) answer = await call(world, 'sidecar_discard_backups');
    else {
      const run = sql(world, 'SELECT MAX(run_id) FROM original_meta_writes');
      answer = await call(world, 'original_meta_undo', { runId: Number(run || 0) });
    }
    if (!answer.ok) return `refused: ${JSON.stringify(answer.value).slice(0, 140)}`;
    return `${['sidecar scan', 'sidecar embed', 'sidecar undo', 'sidecar backups dropped', 'write-back undone'][which]}: ${await finish(world, r)}`;
  },
  // Filing by hand and by Steward: the sorting page, the passes, the decks, Back one, stamps.
  async filing(world, r) {
    const all = photos(world, 'is_video=0');
    if (all.length === 0) return 'no photo';
    const p = r.pick(all);
    const code = r.pick(['memes', 'screenshots', 'unsure', 'others']);
    const which = r.int(11);
    const calls = [
      ['sorting_decide', { photoIds: [p.id], kind: r.pick(['meme', 'screenshot', 'photo']) }],
      ['passes_decide', { photoIds: [p.id], kind: r.pick(['boarding_passes', 'tickets', 'none']) }],
      ['passes_file_confirmed', { code: r.pick(['boarding_passes', 'tickets']) }],
      ['passes_reopen', { photoId: p.id }],
      ['trainer_file', { photoId: p.id, categoryCode: code }],
      ['steward_review_file', { photoId: p.id, categoryCode: code, surface: 'review' }],
      ['steward_accept_photograph_guesses', { photoIds: [p.id], surface: 'review' }],
      ['steward_unstamp', { stackId: Number(sql(world, 'SELECT MAX(id) FROM steward_back_stack') || 0) }],
      ['steward_back_pop', {}],
      ['steward_marks_recycle_start', {}],
      ['steward_stamps_repair', {}],
    ];
    if (which === 9) await call(world, 'steward_mark', { photoId: p.id, surface: 'review' });
    // Back one takes back a step the user confirmed: the photographs Steward guessed, confirmed
    // as the review does, then that very step taken back.
    let confirmed = '';
    if (which === 7) {
      const accepted = await call(world, 'steward_accept_photograph_guesses', { photoIds: null, surface: 'batch_review' });
      await idle(world);
      const stack = accepted.ok ? accepted.value?.stack_id : null;
      confirmed = accepted.ok ? ` after ${accepted.value?.stamped ?? 0} guesses confirmed` : ` (no guesses confirmed: ${JSON.stringify(accepted.value).slice(0, 80)})`;
      if (Number.isInteger(stack)) calls[7][1] = { stackId: stack };
    }
    const [name, args] = calls[which];
    const answer = await call(world, name, args);
    await idle(world);
    if (answer.ok && which === 9) world.undoableDone = true;
    return `${name} (${p.rel})${confirmed}: ${answer.ok ? 'done' : JSON.stringify(answer.value).slice(0, 120)}`;
  },
  // The Memes page: memes back among the photographs, archived, trusted, recycled, undone.
  async memes(world, r) {
    const all = photos(world, 'is_video=0');
    const p = all.length ? r.pick(all) : null;
    const which = r.int(8);
    let answer;
    if (which === 0) answer = await call(world, 'memes_to_pictures', { photoIds: p ? [p.id] : [] });
    else if (which === 1) answer = await call(world, 'memes_archive_selected', { photoIds: p ? [p.id] : [] });
    else if (which === 2) answer = await call(world, 'meme_autotrust_start', { scope: r.chance(0.5) ? { kind: 'library' } : { kind: 'category', code: 'memes' }, confirm: 'MOVE' });
    else if (which === 3) {
      // Move undone: the newest batch of moves not taken back yet; when there is none, a photo
      // archived from the Memes page first (by a user who then thinks better of it), its batch
      // taken back.
      let batch = Number(sql(world, 'SELECT MAX(batch) FROM meme_moves WHERE reversed_at IS NULL') || 0);
      const fit = batch
        ? []
        : photos(world, 'is_video=0 AND COALESCE(raw_linked,0)=0 AND COALESCE(not_a_meme,0)=0 AND meme_archived_at IS NULL').filter(
            (q) => !/\.(cr2|cr3|nef|arw|dng|raf|orf|rw2)$/i.test(q.rel) && isRegular(join(world.library, q.rel)),
          );
      if (fit.length > 0) {
        const archived = await call(world, 'memes_archive_selected', { photoIds: [r.pick(fit).id] });
        if (archived.ok && Number.isInteger(archived.value?.batch) && archived.value.batch > 0) batch = archived.value.batch;
      }
      answer = await call(world, 'memes_undo_move', { batch });
    } else if (which === 4) answer = await call(world, 'recycle_memes', { photoIds: p ? [p.id] : [] });
    else if (which === 5) answer = await call(world, 'meme_rescan_start', { threshold: 60 + r.int(40) });
    else if (which === 6) {
      const scan = await call(world, 'meme_scan_start', { path: world.src.card });
      if (scan.ok) await idle(world);
      const c = rows(world, 'SELECT id FROM meme_candidates ORDER BY id').map(Number);
      const id = c.length ? r.pick(c) : null;
      // The user sends a file of their own folder to the Trash: its bytes are theirs to send.
      const path = id === null ? '' : sql(world, `SELECT path FROM meme_candidates WHERE id=${id}`);
      const bytes = path && isRegular(path) ? b3(path) : null;
      answer = await call(world, 'recycle_meme_files', { candidateIds: id === null ? [] : [id] });
      if (answer.ok && bytes) world.userSent.add(bytes);
    } else answer = await call(world, 'category_set_folder', { code: r.pick(['memes', 'screenshots']), folder: `Sorted ${world.step + 1}` });
    if (!answer.ok) return `refused: ${JSON.stringify(answer.value).slice(0, 140)}`;
    if (which === 4 || which === 6) world.undoableDone = true;
    return `${['to pictures', 'archived', 'auto-trust', 'move undone', 'recycled', 'rescan', 'meme files recycled', 'category folder'][which]}: ${await finish(world, r)}`;
  },
  // Categories: one removed, a disposition or auto-recycle switched.
  async categories(world, r) {
    const which = r.int(3);
    const code = r.pick(['memes', 'screenshots', 'unsure']);
    let answer;
    if (which === 0) answer = await call(world, 'category_remove_start', { code });
    else if (which === 1) answer = await call(world, 'category_set_disposition', { code, disposition: r.pick(['keep', 'move', 'recycle']) });
    else answer = await call(world, 'category_set_auto_recycle', { code, on: r.chance(0.5) });
    if (!answer.ok) return `refused: ${JSON.stringify(answer.value).slice(0, 140)}`;
    return `${['category removed', 'disposition', 'auto-recycle'][which]} (${code}): ${await finish(world, r)}`;
  },
  // Whole folders, imports and files no row names, to the Trash.
  async massDelete(world, r) {
    const which = massDeleteWhich(world, r);
    let answer;
    if (which === 0) {
      const folders = rows(world, 'SELECT DISTINCT folder_id FROM photos WHERE folder_id IS NOT NULL').map(Number);
      if (folders.length === 0) return 'no folder';
      answer = await call(world, 'delete_folder', { folderId: r.pick(folders) });
    } else if (which === 1) {
      const batches = rows(world, 'SELECT DISTINCT batch_id FROM photos WHERE batch_id IS NOT NULL').map(Number);
      if (batches.length === 0) return 'no import';
      const largest = Number(sql(world, 'SELECT batch_id FROM photos WHERE batch_id IS NOT NULL GROUP BY batch_id ORDER BY COUNT(*) DESC, batch_id LIMIT 1'));
      answer = await call(world, 'delete_import', { batchId: world.huge ? largest : r.pick(batches) });
    } else {
      // The user looks at the list the library check shows before sending it to the Trash: a
      // file of the neighbour's among them goes with the user's consent.
      const listed = await call(world, 'verify_library');
      if (listed.ok) {
        const text = JSON.stringify(listed.value);
        for (const path of world.neighbour.explained())
          if (text.includes(JSON.stringify(path).slice(1, -1)) || (path.startsWith(`${world.library}/`) && text.includes(JSON.stringify(path.slice(world.library.length + 1)).slice(1, -1))))
            world.neighbour.consent(path);
      }
      answer = await call(world, 'recycle_orphans');
    }
    if (!answer.ok) return `refused: ${JSON.stringify(answer.value).slice(0, 140)}`;
    world.undoableDone = true;
    return `${['folder', 'import', 'orphans'][which]} to the Trash: ${await finish(world, r)}`;
  },
  // The library's own places: the catalog backed up, the protected copy on a second drive,
  // staging cleaned, the vault renamed aside and opened again.
  async vaultPlaces(world, r) {
    const which = r.int(5);
    if (which === 0) {
      const answer = await call(world, 'backup_catalog');
      return `catalog backed up: ${answer.ok ? 'done' : JSON.stringify(answer.value).slice(0, 120)}`;
    }
    if (which === 1) {
      const settings = await must(world, 'get_settings');
      const protectedCopy = join(world.other ?? world.root, 'Protected');
      mkdirSync(protectedCopy, { recursive: true });
      await call(world, 'set_settings', { newSettings: { ...settings, originals_vault_dir: protectedCopy } });
      const answer = await call(world, 'vault_relocate_start', { speedLimitMbps: null });
      if (!answer.ok) return `protected copy refused: ${JSON.stringify(answer.value).slice(0, 140)}`;
      return `protected copy written: ${await finish(world, r)}`;
    }
    if (which === 2) {
      const answer = await call(world, 'clean_staging');
      return `staging cleaned: ${answer.ok ? JSON.stringify(answer.value).slice(0, 100) : JSON.stringify(answer.value).slice(0, 120)}`;
    }
    if (which === 3) {
      const answer = await call(world, 'vault_rename', { path: world.library, name: `Chaos ${world.step + 1}` });
      const settings = await must(world, 'get_settings');
      if (answer.ok) followLibrary(world, settings.library_root);
      return `vault renamed: ${answer.ok ? world.library : JSON.stringify(answer.value).slice(0, 120)}`;
    }
    const aside = await call(world, 'vault_rename_aside', { path: world.library, confirm: 'MOVE' });
    if (!aside.ok) return `rename aside refused: ${JSON.stringify(aside.value).slice(0, 140)}`;
    // The user opens it again where it went.
    const list = await call(world, 'vault_list');
    const entries = list.ok ? (Array.isArray(list.value) ? list.value : list.value.vaults ?? []) : [];
    const found = entries.map((v) => v.path ?? v.root).find((p) => p && p !== world.library && existsSync(join(p, '.orrerium')));
    if (!found) return `renamed aside; not found again: ${JSON.stringify(list.value).slice(0, 200)}`;
    const open = await call(world, 'vault_open', { path: found });
    if (open.ok) followLibrary(world, found);
    return `renamed aside to ${found} and opened again: ${open.ok ? 'done' : JSON.stringify(open.value).slice(0, 120)}`;
  },
  // The RAW vault: RAW files filed into a folder of their own, and brought back; the video
  // folder; RAW+JPEG pairs resolved.
  async rawAndVideos(world, r) {
    const which = r.int(3);
    if (which === 0) {
      const settings = await must(world, 'get_settings');
      const vault = join(world.root, 'RAW vault');
      mkdirSync(vault, { recursive: true });
      await call(world, 'set_settings', { newSettings: { ...settings, raw_vault_enabled: true, raw_vault_dir: vault } });
      return 'RAW vault set up';
    }
    if (which === 1) {
      const start = await call(world, 'raw_return_start');
      if (!start.ok) return `RAW return refused: ${JSON.stringify(start.value).slice(0, 140)}`;
      const how = await finish(world, r);
      const done = await call(world, 'raw_return_finish');
      return `RAW files brought back (${how}); finish: ${done.ok ? 'done' : JSON.stringify(done.value).slice(0, 100)}`;
    }
    const name = 'video_folder_move_start';
    const answer = await call(world, name);
    if (!answer.ok) return `${name} refused: ${JSON.stringify(answer.value).slice(0, 140)}`;
    world.undoableDone = true;
    return `${name}: ${await finish(world, r)}`;
  },
  // The RAW+JPEG pairs resolved: the JPEG adopted, archived or grouped with its RAW.
  async resolvePairs(world, r) {
    const answer = await call(world, 'pairs_resolve_start');
    if (!answer.ok) return `refused: ${JSON.stringify(answer.value).slice(0, 140)}`;
    world.undoableDone = true;
    return `pairs resolved: ${await finish(world, r)}`;
  },
  // The staged restructure through its holding area, and putting stray photos into the layout.
  async stagedLayout(world, r) {
    if (r.chance(0.3)) {
      const answer = await call(world, 'library_conform_start', { confirm: 'MOVE' });
      if (!answer.ok) return `conform refused: ${JSON.stringify(answer.value).slice(0, 140)}`;
      return `conformed: ${await finish(world, r)}`;
    }
    const target = r.pick(['yyyy_mm_mmm', 'yyyy_mm', 'yyyy_mm_dd', 'yyyy']);
    const mark = await call(world, 'restructure_mark', { target });
    if (!mark.ok) return `mark refused: ${JSON.stringify(mark.value).slice(0, 140)}`;
    const runId = Number(mark.value?.run_id ?? mark.value?.runId ?? mark.value?.id ?? mark.value ?? sql(world, 'SELECT MAX(id) FROM restructure_runs'));
    const stage = await call(world, 'restructure_stage', { runId });
    await idle(world);
    if (!stage.ok) return `stage refused: ${JSON.stringify(stage.value).slice(0, 140)}`;
    if (r.chance(0.4)) {
      const undo = await call(world, 'restructure_undo', { runId });
      await idle(world);
      return `staged into ${target} and undone: ${undo.ok ? 'done' : JSON.stringify(undo.value).slice(0, 100)}`;
    }
    const apply = await call(world, 'restructure_apply', { runId, typed: 'DELETE' });
    if (!apply.ok) return `apply refused: ${JSON.stringify(apply.value).slice(0, 140)}`;
    const how = await finish(world, r);
    const settings = await must(world, 'get_settings');
    await call(world, 'set_settings', { newSettings: { ...settings, library_layout: target } });
    return `staged restructure into ${target}: ${how}`;
  },
  // Writers into the user's folders: re-encoded exports, the catalog export, a converted
  // TIFF's original to the Trash.
  async exportsMore(world, r) {
    return exportedInto(world, r);
  },
  // Undoing the moves of sources, a straighten plan abandoned, unpacked DNGs handed on, failed
  // files retried, the queue's entries removed, everything queued scanned.
  async afterImport(world, r) {
    const which = r.int(6);
    let answer;
    if (which === 0) {
      // A source move to take back: one made now when none was (drawn apart from the step's own draws).
      if (!Number(sql(world, 'SELECT COALESCE(MAX(id),0) FROM source_move_runs') || 0))
        world.log(`     (first ${await ACTIONS.moveSources(world, rng(((world.steps[world.step]?.seed ?? 0) ^ 0x4b1d3c5e) >>> 0))})`);
      answer = await call(world, 'source_move_undo_start', { runId: Number(sql(world, 'SELECT MAX(id) FROM source_move_runs') || 0) });
    } else if (which === 1) answer = await call(world, 'straighten_abandon', { planId: Number(sql(world, 'SELECT MAX(id) FROM straighten_plans') || 0) });
    else if (which === 2) answer = await call(world, 'undng_followup_run');
    else if (which === 3) answer = await call(world, 'import_plan_retry_failed', { planId: Number(sql(world, "SELECT MAX(id) FROM dup_plans WHERE kind='import'") || 0) });
    else if (which === 4) {
      const folder = r.chance(0.5);
      // The phone's ZIP queued again when its entry is gone, so that there is one to remove.
      if (!folder && rows(world, 'SELECT id FROM archive_queue').length === 0) await call(world, 'archive_queue_add', { path: world.src.zip });
      const ids = rows(world, `SELECT id FROM ${folder ? 'import_queue' : 'archive_queue'} ORDER BY id`).map(Number);
      answer = await call(world, folder ? 'queue_delete' : 'archive_queue_delete', { id: ids.length ? r.pick(ids) : 0 });
    } else answer = await call(world, 'scan_all_start');
    if (!answer.ok) return `refused: ${JSON.stringify(answer.value).slice(0, 140)}`;
    return `${['source move undone', 'straighten abandoned', 'unpacked DNGs handed on', 'failed files retried', 'queue entry removed', 'scan all'][which]}: ${await finish(world, r)}`;
  },
  // Reprocessing and the scans that make missing pictures on their way.
  async reprocess(world, r) {
    const name = r.pick(['backfill_start', 'ocr_scan_start']);
    const answer = await call(world, name);
    if (!answer.ok) return `${name} refused: ${JSON.stringify(answer.value).slice(0, 140)}`;
    return `${name}: ${await finish(world, r)}`;
  },
  // A vault moved to another drive, or deleted after its cooling-off (the last of a run).
  async vaultMoveOrDelete(world, r) {
    if (r.chance(0.6) && secondDriveOf(world)) {
      world.secondDrive?.add(world.drive);
      const answer = await call(world, 'vault_move_start', { path: world.library, confirm: 'MOVE', drive: world.drive });
      if (!answer.ok) return `move refused: ${JSON.stringify(answer.value).slice(0, 160)}`;
      const how = await finish(world, r);
      const settings = await must(world, 'get_settings');
      followLibrary(world, settings.library_root);
      return `vault moved to ${world.library}: ${how}`;
    }
    const req = await call(world, 'vault_delete_request', { path: world.library });
    const name = r.chance(0.5) ? 'vault_delete' : 'vault_delete_guarded';
    const answer = await call(world, name, { path: world.library, confirm: 'DELETE' });
    return `${name} (request ${req.ok ? 'made' : 'refused'}): ${answer.ok ? JSON.stringify(answer.value).slice(0, 120) : JSON.stringify(answer.value).slice(0, 160)}`;
  },
  // What changes only the program's own data home: settings of the governor and Steward, the
  // outbox, the registries, models and updates (these reach no server here and are refused).
  async dataHome(world, r) {
    const calls = [
      ['governor_settings', {}],
      ['set_full_power', { on: r.chance(0.5) }],
      ['learning_set_enabled', { enabled: r.chance(0.7) }],
      ['learning_reset', {}],
      ['outbox_clear_queue', { kind: r.pick(['analytics', 'bug_reports']) }],
      ['bug_report_submit', { whatHappened: 'a chaos run', whatExpected: 'nothing lost', includeLogs: false, rawLog: '' }],
      ['analytics_note_feature_used', { feature: 'chaos' }],
      ['category_store_suggest', { name: 'Receipts', why: 'many', exampleDescription: 'a till receipt' }],
      ['category_store_suggestions', {}],
      ['category_registry_enrol', { operatorToken: 'not-a-token' }],
      ['category_registry_create', { name: 'Receipts', root: '' }],
      // A listing of the shape the shelf sends, for a model no server here can give (refused).
      ['steward_model_install', { listing: { model_version: 999, url: 'http://127.0.0.1:9/steward-999.bin', signature: 'not-a-signature' } }],
      ['steward_model_go_back', {}],
      ['steward_model_rollback', {}],
      ['steward_model_check_now', {}],
      ['ai_install_start', { id: 'clip-vit-b32-int8' }],
      ['ai_install_pause', {}],
      ['ai_install_cancel', {}],
      ['ai_model_delete', { id: 'clip-vit-b32-int8' }],
      ['ai_models_delete_all', {}],
      ['ai_model_remove', { id: 'clip-vit-b32-int8' }],
      ['ai_model_install_from_file', { id: 'clip-vit-b32-int8', path: join(world.root, 'no-such-model.onnx') }],
      ['ai_setup', {}],
      // (Only a model fully installed can be chosen: the enhancement model, in a run that has it.)
      ['ai_model_choose', { id: world.enhancer ? ENHANCER : 'clip-vit-b32-int8' }],
      ['summit_install', {}],
      ['update_check', { force: false }],
      ['update_stage', { offer: { version: '99.0.0', url: 'http://127.0.0.1:9/orrerium-99.tar', signature: 'not-a-signature' } }],
      ['update_apply', {}],
      ['update_discard', {}],
      ['photo_channel_send', {}],
      ['steward_share_start', {}],
      ['training_photos_set', { on: r.chance(0.7), confirm: 'SHARE' }],
      ['watched_folder_add', { path: world.src.second }],
      ['watched_folder_set_enabled', { path: world.src.second, enabled: false }],
      ['watched_folder_remove', { path: world.src.second }],
      ['vault_archive', { path: join(world.root, 'no-vault') }],
      ['vault_unarchive', { path: join(world.root, 'no-vault') }],
      ['vault_forget', { path: join(world.root, 'no-vault') }],
      ['vault_repoint_drive', { from: '/nowhere-a', to: '/nowhere-b' }],
      ['vault_repoint_undo', { from: '/nowhere-a', to: '/nowhere-b' }],
    ];
    const said = [];
    for (let i = 0; i < 3; i++) {
      const [name, args] = r.pick(calls);
      // A watched folder is switched off or removed once it is on the list.
      if (name === 'watched_folder_set_enabled' || name === 'watched_folder_remove') await call(world, 'watched_folder_add', { path: world.src.second });
      const answer = await call(world, name, args);
      noteInUse(world, name, answer);
      said.push(`${name} ${answer.ok ? 'done' : 'refused'}`);
    }
    await idle(world);
    return said.join(', ');
  },
  // Everything Orrerium made for the library, to the Trash (drawn only as a run's last step).
  async removeAllData(world, r) {
    const includeLibraryCopies = r.chance(0.5);
    // Armed to be killed between its targets, the removal is finished by the next launch: the
    // checks after that start are the ones of a library removed (a refusal sends nothing, and
    // takes that back below).
    if (world.app?.armed?.startsWith('remove_all_data.')) world.allRemoved = true;
    world.itemsBeforeRemoval = undoItemsNow(world);
    const answer = await call(world, 'remove_all_data', { includeLibraryCopies });
    world.allRemoved = answer.ok;
    return `remove all data: ${answer.ok ? JSON.stringify(answer.value).slice(0, 160) : JSON.stringify(answer.value).slice(0, 160)}`;
  },
  async restart(world) {
    await stop(world);
    await start(world);
    await idle(world);
    return 'closed and started again';
  },
  // ---- the actions below set up the states the commands above need; only new seeds draw them
  // (a kept sequence names its actions, and draws inside each as it drew).
  //
  // A second vault beside the library: made (which opens it), the library opened again, the
  // spare archived, and then moved aside, deleted once its day of cooling-off is over (the user
  // asked yesterday), brought back and forgotten, or renamed.
  async otherVault(world, r) {
    const name = `Spare ${world.step + 1}`;
    const made = await call(world, 'vault_create', { name, drive: null });
    if (!made.ok) return `second vault refused: ${JSON.stringify(made.value).slice(0, 140)}`;
    const spare = (await must(world, 'get_settings')).library_root;
    await reopenLibrary(world);
    if (!spare || spare === world.library) return `second vault made at ${spare}, the library's own place`;
    const archived = await call(world, 'vault_archive', { path: spare });
    if (!archived.ok) return `archive refused: ${JSON.stringify(archived.value).slice(0, 140)}`;
    const which = r.int(5);
    if (which === 0) {
      const aside = await call(world, 'vault_rename_aside', { path: spare, confirm: 'MOVE' });
      // Moved aside: the folder stands under another name, whole.
      if (aside.ok && existsSync(spare)) throw new CheckFailed(`vault_rename_aside of ${spare} answered ${JSON.stringify(aside.value).slice(0, 120)}, but the folder is still there`);
      return `second vault moved aside: ${aside.ok ? JSON.stringify(aside.value).slice(0, 120) : JSON.stringify(aside.value).slice(0, 140)}`;
    }
    if (which === 1 || which === 2) {
      const req = await call(world, 'vault_delete_request', { path: spare });
      if (!req.ok) return `delete request refused: ${JSON.stringify(req.value).slice(0, 140)}`;
      backdateCooling(world, 2 * 86_400);
      const preview = await call(world, 'vault_delete_preview', { path: spare });
      const phrase = preview.ok ? preview.value.confirm_phrase ?? name : name;
      const command = which === 1 ? 'vault_delete' : 'vault_delete_guarded';
      const answer = await call(world, command, { path: spare, confirm: phrase });
      if (answer.ok && existsSync(spare)) throw new CheckFailed(`${command} of ${spare} answered ${JSON.stringify(answer.value).slice(0, 120)}, but the folder is still there`);
      if (answer.ok && !existsSync(world.library)) throw new CheckFailed(`${command} of the spare vault ${spare} took the open library ${world.library} with it`);
      return `second vault deleted after its cooling-off (${command}): ${JSON.stringify(answer.value).slice(0, 140)}`;
    }
    if (which === 3) {
      const back = await call(world, 'vault_unarchive', { path: spare });
      const forgot = await call(world, 'vault_forget', { path: spare });
      return `second vault unarchived (${back.ok ? 'done' : 'refused'}) and forgotten: ${forgot.ok ? 'done' : JSON.stringify(forgot.value).slice(0, 140)}`;
    }
    const renamed = await call(world, 'vault_rename', { path: spare, name: `Old ${world.step + 1}` });
    const list = await call(world, 'vault_list');
    return `second vault renamed: ${renamed.ok ? 'done' : JSON.stringify(renamed.value).slice(0, 140)} (${list.ok ? (Array.isArray(list.value) ? list.value.length : '?') : 'no'} vaults listed)`;
  },
  // The library moved to a second drive that is connected, and the run goes on there.
  // A drive is one the program lists as connected and usable (a tmpfs below /dev is not one);
  // the run moves only to its own (another run's drive, mounted beside it, is not the run's).
  async moveVault(world, r) {
    const own = secondDriveOf(world);
    const options = await call(world, 'vault_drive_options');
    const listed = options.ok && Array.isArray(options.value) ? options.value : [];
    const drives = listed.filter((o) => o.connected && o.usable && !o.is_default_home && o.drive === own);
    if (drives.length === 0) {
      if (own) return `the drive the run mounted at ${own} is not listed as connected and usable: ${JSON.stringify(listed.filter((o) => o.drive === own)).slice(0, 200)}`;
      return `no second drive connected (${JSON.stringify(options.value).slice(0, 200)})`;
    }
    world.secondDrive?.add(own);
    const answer = await call(world, 'vault_move_start', { path: world.library, confirm: 'MOVE', drive: own });
    if (!answer.ok) return `move refused: ${JSON.stringify(answer.value).slice(0, 160)}`;
    const how = await finish(world, r);
    const settings = await must(world, 'get_settings');
    followLibrary(world, settings.library_root);
    const moved = `vault moved to ${world.library}: ${how}`;
    if (!world.library.startsWith(`${own}/`) || !r.chance(0.5)) return moved;
    return `${moved}; ${await drivePutBackElsewhere(world, r)}`;
  },
  // The protected copy of the originals, on the second drive.
  async protectedCopy(world, r) {
    const settings = await must(world, 'get_settings');
    // (A folder below /dev, where the run's second file system is, is refused as a system folder.)
    const folder = join(world.root, 'Protected');
    mkdirSync(folder, { recursive: true });
    const set = await call(world, 'set_settings', { newSettings: { ...settings, originals_vault_dir: folder } });
    if (!set.ok) return `protected copy's folder refused: ${JSON.stringify(set.value).slice(0, 160)}`;
    const answer = await call(world, 'vault_relocate_start', { speedLimitMbps: r.chance(0.3) ? 50 : null });
    if (!answer.ok) return `protected copy refused: ${JSON.stringify(answer.value).slice(0, 140)}`;
    return `protected copy written: ${await finish(world, r)}`;
  },
  // A TIFF converted, then its original sent to the Trash as the conversion recorded it.
  async tiffRoundTrip(world, r) {
    const run = await call(world, 'tiff_convert_run', {});
    if (run.ok) await idle(world);
    // The converted copies wait in the import queue: brought in the ordinary way (a copy import,
    // drawn apart from the step's own draws) before their originals may go.
    const dest = run.ok && typeof run.value?.dest_dir === 'string' ? run.value.dest_dir : null;
    let brought = '';
    if (dest && sql(world, `SELECT id FROM import_queue WHERE path='${dest.replaceAll("'", "''")}' LIMIT 1`))
      brought = `; the converted copies imported: ${await importEntry(world, rng(((world.steps[world.step]?.seed ?? 0) ^ 0x51ed270b) >>> 0), dest, 'folder', 'copy')}`;
    const status = await call(world, 'tiff_convert_status');
    const tiffs = [...new Set(JSON.stringify(status.value ?? '').match(/[^"]*\.tiff?(?=")/gi) ?? [])].filter((t) => t.startsWith('/'));
    if (tiffs.length === 0) return `converted TIFFs (${run.ok ? 'done' : 'refused'})${brought}; none to recycle`;
    const path = r.pick(tiffs);
    const answer = await call(world, 'tiff_convert_recycle_original', { path, confirm: 'DELETE' });
    if (!answer.ok) return `converted${brought}; its original kept: ${JSON.stringify(answer.value).slice(0, 160)}`;
    return `converted${brought}; recycled ${path}: ${await finish(world, r)}`;
  },
  // Files held for review and files Go declined, made by importing the second folder (an exact
  // copy and a smaller look-alike of the card's), then kept, refused, imported after all or recycled.
  async heldAndDeclined(world, r) {
    const brought = await importEntry(world, r, world.src.second, 'folder');
    // Now and then a turned copy of a library photo in a folder of its own, as an editor saves
    // one: the same photograph changed, which the import holds for a person to decide (drawn
    // apart from the step's own draws).
    const own = rng(((world.steps[world.step]?.seed ?? 0) ^ 0x2d358dcc) >>> 0);
    const jpegs = photos(world, "is_video=0 AND lower(rel_path) LIKE '%.jpg'").filter((p) => isRegular(join(world.library, p.rel)));
    let turned = '';
    if (jpegs.length > 0 && own.chance(0.6)) {
      const p = own.pick(jpegs);
      const folder = join(world.src.sources, `Turned ${world.step + 1}`);
      mkdirSync(folder, { recursive: true });
      execFileSync('vips', ['rot', join(world.library, p.rel), join(folder, `turned ${basename(p.rel)}`), own.pick(['d90', 'd270'])]);
      turned = `; a turned copy of ${p.rel}: ${await importEntry(world, own, folder, 'folder')}`;
    }
    const held = rows(world, 'SELECT id FROM review_queue ORDER BY id').map(Number);
    const declined = rows(world, "SELECT run_id || '|' || id FROM import_declined WHERE disposition='left_in_place' ORDER BY id").map((l) => l.split('|').map(Number));
    const said = [`second folder: ${brought}${turned}`];
    if (held.length > 0) {
      const id = r.pick(held);
      const keep = r.chance(0.5);
      const answer = await call(world, keep ? 'review_keep' : 'review_refuse', { id });
      await idle(world);
      said.push(`${keep ? 'kept' : 'refused'} held file ${id}: ${answer.ok ? 'done' : JSON.stringify(answer.value).slice(0, 100)}`);
    }
    if (declined.length > 0) {
      const [runId, id] = r.pick(declined);
      const over = r.chance(0.5);
      const answer = over
        ? await call(world, 'import_declined_override', { runId, ids: [id] })
        : await call(world, 'import_declined_recycle_rest', { runId, ids: [id], keepIds: [] });
      if (answer.ok && over) await finish(world, r);
      else await idle(world);
      said.push(`${over ? 'imported after all' : 'recycled'} declined file ${id}: ${answer.ok ? 'done' : JSON.stringify(answer.value).slice(0, 100)}`);
    }
    return said.join('; ');
  },
  // One archived copy of the duplicates archive brought back, or sent to the Trash alone (only
  // while the library holds those very bytes elsewhere: the last copy of a photograph stays).
  // An archive with no such copy gets one as a user's does: an editor's turned save of a library
  // photo brought in (the import holds it for a person to decide) and refused, which archives
  // it; then the same file brought in again from another folder, and kept this time.
  async archivedCopy(world, r) {
    const twinned = () =>
      rows(world, 'SELECT d.id FROM duplicates d WHERE EXISTS (SELECT 1 FROM photos p WHERE p.hash = d.hash) ORDER BY d.id').map(Number);
    const archived = () => rows(world, 'SELECT id FROM duplicates ORDER BY id').map(Number);
    const heldNow = () => rows(world, "SELECT id || '|' || hash FROM review_queue ORDER BY id").map((l) => l.split('|'));
    let list = twinned();
    const said = [];
    if (list.length === 0 && archived().length === 0) {
      const jpegs = photos(world, "is_video=0 AND lower(rel_path) LIKE '%.jpg'").filter((p) => isRegular(join(world.library, p.rel)) && !world.neighbour.stillDamaged(join(world.library, p.rel)));
      if (jpegs.length === 0) return 'no JPEG to turn, and the archive is empty';
      const p = r.pick(jpegs);
      const folder = join(world.src.sources, `Turned ${world.step + 1}`);
      mkdirSync(folder, { recursive: true });
      execFileSync('vips', ['rot', join(world.library, p.rel), join(folder, `turned ${basename(p.rel)}`), r.pick(['d90', 'd270'])]);
      said.push(`a turned copy of ${p.rel}: ${await importEntry(world, r, folder, 'folder', 'copy')}`);
      const held = heldNow();
      if (held.length === 0) return `${said.join('; ')}; nothing held to refuse`;
      const refused = await call(world, 'review_refuse', { id: Number(r.pick(held)[0]) });
      await idle(world);
      said.push(`held file refused: ${refused.ok ? 'done' : JSON.stringify(refused.value).slice(0, 100)}`);
    }
    if (list.length === 0 && archived().length > 0) {
      const [hash, source] = sql(world, `SELECT COALESCE(hash,'') || '|' || source_path FROM duplicates WHERE id=${archived()[0]}`).split('|');
      if (isRegular(source) && b3(source) === hash) {
        const again = join(world.src.sources, `Again ${world.step + 1}`);
        mkdirSync(again, { recursive: true });
        copyFileSync(source, join(again, basename(source)));
        said.push(`${basename(source)} again from another folder: ${await importEntry(world, r, again, 'folder', 'copy')}`);
        const same = heldNow().filter(([, h]) => h === hash);
        if (same.length > 0) {
          const kept = await call(world, 'review_keep', { id: Number(same[0][0]) });
          await idle(world);
          said.push(`kept this time: ${kept.ok ? 'done' : JSON.stringify(kept.value).slice(0, 100)}`);
        }
      }
      list = twinned();
    }
    if (list.length === 0) list = archived();
    if (list.length === 0) return `${said.join('; ')}; the archive is still empty`;
    const id = r.pick(list);
    const [hash, path, linked] = sql(world, `SELECT COALESCE(hash,'') || '|' || archive_path || '|' || COALESCE(raw_linked,0) FROM duplicates WHERE id=${id}`).split('|');
    const abs = path.startsWith('/') ? path : join(world.library, path);
    // A RAW linked where it lies outside the library (left on the card) is the user's file: its
    // row goes, the file stays.
    const bytes = isRegular(abs) && linked !== '1' ? b3(abs) : null;
    const back = r.chance(0.3);
    const answer = await call(world, back ? 'archive_restore' : 'archive_delete', { id });
    await idle(world);
    // What the answer says is true of the disk: a copy brought back is a photo of the library
    // again; one removed has no row left, and its file is no longer at its place.
    if (back && answer.ok && photos(world, `hash='${hash}'`).length === 0)
      throw new CheckFailed(`archive_restore of archived copy ${id} answered ${JSON.stringify(answer.value).slice(0, 120)}, but no photo holds its bytes ${hash}`);
    // (A file the user took back out of the Trash to its place while the removal was held stands
    // there by their hand, not the program's.)
    const byHand = world.neighbour.written.get(abs);
    const takenBack = byHand?.act === 'restoreFromTrash' && byHand.step === world.step + 1 && isRegular(abs) && b3(abs) === byHand.hash;
    if (!back && answer.ok && (archived().includes(id) || (bytes && isRegular(abs) && b3(abs) === bytes && !takenBack)))
      throw new CheckFailed(`archive_delete of archived copy ${id} answered ${JSON.stringify(answer.value).slice(0, 120)}, but ${archived().includes(id) ? 'its row is still there' : `its file is still at ${abs}`}`);
    said.push(`archived copy ${id} ${back ? 'brought back' : 'sent to the Trash'}: ${answer.ok ? 'done' : JSON.stringify(answer.value).slice(0, 120)}`);
    return said.join('; ');
  },
  // The passes panel: a boarding pass brought in, its words read and the pass scan run, the
  // user's answer given while filing into its folder is off (the answer is kept, nothing moves),
  // filing switched on and the confirmed passes filed, then the answer taken back (the photo
  // goes home). Each answer that says a photo moved is compared with the catalog.
  async boardingPass(world, r) {
    const said = [`passes folder: ${await importEntry(world, r, world.src.passes, 'folder', 'copy')}`];
    for (const name of ['ocr_scan_start', 'passes_scan_start']) {
      const started = await call(world, name);
      if (started.ok) await idle(world);
      else said.push(`${name} refused: ${JSON.stringify(started.value).slice(0, 100)}`);
    }
    const waiting = rows(world, 'SELECT photo_id FROM photo_passes WHERE verdict IS NULL ORDER BY photo_id').map(Number);
    if (waiting.length === 0) return `${said.join('; ')}; no pass waiting for an answer`;
    const id = r.pick(waiting);
    const code = r.pick(['boarding_passes', 'tickets']);
    const before = photos(world, `id=${id}`)[0];
    const off = await call(world, 'category_set_enabled', { code, enabled: false });
    const decided = await call(world, 'passes_decide', { photoIds: [id], kind: code });
    await idle(world);
    said.push(`photo ${id} answered ${code} with its filing off: ${decided.ok ? JSON.stringify(decided.value).slice(0, 100) : JSON.stringify(decided.value).slice(0, 100)}`);
    const on = await call(world, 'category_set_enabled', { code, enabled: true });
    const filed = await call(world, 'passes_file_confirmed', { code });
    await idle(world);
    const after = photos(world, `id=${id}`)[0];
    if (filed.ok && Number(filed.value?.filed ?? 0) > 0 && after && before && after.rel === before.rel)
      throw new CheckFailed(`passes_file_confirmed answered ${JSON.stringify(filed.value).slice(0, 120)}, but photo ${id} is still at ${after.rel}`);
    said.push(`filing ${off.ok && on.ok ? 'switched off and on' : 'not switched'}, the confirmed filed: ${filed.ok ? JSON.stringify(filed.value).slice(0, 100) : JSON.stringify(filed.value).slice(0, 100)}`);
    const reopened = await call(world, 'passes_reopen', { photoId: id });
    await idle(world);
    const home = photos(world, `id=${id}`)[0];
    if (reopened.ok && reopened.value?.moved_back && before && home && home.rel.split('/')[0] !== before.rel.split('/')[0])
      throw new CheckFailed(`passes_reopen answered ${JSON.stringify(reopened.value).slice(0, 120)}, but photo ${id} is at ${home.rel}, not back among ${before.rel.split('/')[0]}`);
    said.push(`its answer taken back: ${reopened.ok ? JSON.stringify(reopened.value).slice(0, 100) : JSON.stringify(reopened.value).slice(0, 100)}`);
    return said.join('; ');
  },
  // A category of the user's own (one they made on another computer, whose decisions backup
  // they restore here: the category store that makes one is a server no run reaches), a photo
  // filed into it, and the category removed, its photos going back among the photographs.
  async ownCategory(world, r) {
    const code = 'receipts';
    const said = [];
    if (!rows(world, `SELECT code FROM categories WHERE code='${code}'`).length) {
      const path = join(world.root, `other-computer-${world.step + 1}.orrbackup`);
      const out = await call(world, 'catalog_backup_export', { path, sections: ['categories'] });
      if (!out.ok) return `backup refused: ${JSON.stringify(out.value).slice(0, 120)}`;
      const file = JSON.parse(readFileSync(path, 'utf8'));
      file.body.categories = [...(file.body.categories ?? []), { code, display: 'Receipts', folder: 'Receipts', disposition: 'move', builtin: false, enabled: true }];
      // The backup's own checksum is over its body as written, compact.
      file.checksum = createHash('sha256').update(JSON.stringify(file.body)).digest('hex');
      writeFileSync(path, JSON.stringify(file, null, 2));
      const back = await call(world, 'catalog_backup_restore', { path, sections: ['categories'] });
      await idle(world);
      said.push(`its category restored from the other computer's backup: ${back.ok ? 'done' : JSON.stringify(back.value).slice(0, 120)}`);
    }
    const all = photos(world, "is_video=0 AND rel_path LIKE 'Photographs/%'").filter((p) => isRegular(join(world.library, p.rel)));
    if (all.length > 0) {
      const p = r.pick(all);
      const filed = await call(world, 'reclassify_photo', { photoId: p.id, categoryCode: code });
      await idle(world);
      said.push(`${p.rel} filed into it: ${filed.ok ? 'done' : JSON.stringify(filed.value).slice(0, 100)}`);
    }
    const inside = photos(world, `routed_kind='${code}'`);
    const removed = await call(world, 'category_remove_start', { code });
    await idle(world);
    // Removed: none of its photos is left in its folder.
    const left = removed.ok ? inside.filter((p) => photos(world, `id=${p.id}`).some((q) => q.rel.startsWith('Receipts/'))) : [];
    if (left.length > 0) throw new CheckFailed(`category_remove_start answered ${JSON.stringify(removed.value).slice(0, 120)}, but ${left.map((p) => p.rel).join(', ')} are still in its folder`);
    said.push(`the category removed: ${removed.ok ? JSON.stringify(removed.value).slice(0, 120) : JSON.stringify(removed.value).slice(0, 120)}`);
    return said.join('; ');
  },
  // Two commands at once while a job runs: the same or two file-changing commands sent
  // together. Each is done or refused with a sentence; what says done is true of the disk.
  async twoAtOnce(world, r) {
    const all = photos(world, 'is_video=0');
    if (all.length === 0) return 'no photo';
    const dest = join(world.root, `export-${world.step + 1}`);
    const job = r.pick([
      ['export_start', { filter: {}, dest, structure: 'flat' }],
      ['thumb_regen_start', { onlyGhosts: false, onlyMissing: false }],
      ['library_restructure_start', { target: r.pick(['yyyy_mm', 'yyyy']) }],
      ['backfill_start', {}],
    ]);
    const choices = () => {
      const p = r.pick(all);
      return r.pick([
        ['delete_photo', { photoId: p.id, expectedHash: p.hash }],
        ['reclassify_photo', { photoId: p.id, categoryCode: r.pick(['memes', 'screenshots', 'others']) }],
        ['rotate_photo', { photoId: p.id, turn: r.pick(['left', 'right']) }],
        ['library_restructure_start', { target: r.pick(['yyyy_mm_mmm', 'yyyy_mm_dd']) }],
        ['undo_last_action_start', {}],
        ['export_start', { filter: {}, dest: `${dest}-b`, structure: 'year_month' }],
      ]);
    };
    const first = choices();
    const pair = [first, r.chance(0.4) ? first : choices()];
    const started = await call(world, job[0], job[1]);
    const answers = await Promise.all(pair.map(([name, args]) => call(world, name, args)));
    const said = pair.map(([name], i) => `${name} ${answers[i].ok ? 'done' : 'refused'}`);
    for (const [i, a] of answers.entries())
      if (!a.ok && (typeof a.value !== 'string' || a.value.trim().length === 0))
        throw new CheckFailed(`${pair[i][0]} sent with another command while ${job[0]} ran was refused without a sentence: ${JSON.stringify(a.value).slice(0, 160)}`);
    const how = await finish(world, r);
    // A photo two deletes sent together said gone is gone from the catalog and from its place.
    for (const [i, [name, args]] of pair.entries()) {
      if (name !== 'delete_photo' || !answers[i].ok || Number(answers[i].value?.photos_removed ?? 0) === 0) continue;
      const p = all.find((x) => x.id === args.photoId);
      if (photos(world, `id=${p.id}`).length > 0 || isRegular(join(world.library, p.rel)))
        throw new CheckFailed(`delete_photo sent with ${pair[1 - i][0]} while ${job[0]} ran answered ${JSON.stringify(answers[i].value).slice(0, 120)}, but photo ${p.id} (${p.rel}) is still there`);
    }
    return `${job[0]} ${started.ok ? 'started' : 'refused'}, and together ${said.join(', ')}: ${how}`;
  },
  // A start armed at one crash point (killed or held there the first time it is reached), then
  // the act that reaches it: every point of the program's list is reached in some runs.
  async armedStep(world, r) {
    // A step may name its point (a soak steering toward a point not reached yet does); the
    // draw is made all the same, so that the rest of the step draws as it would.
    const drawn = r.pick(Object.keys(REACHERS));
    const named = world.steps[world.step]?.point;
    const reachers = { ...REACHERS, ...LAST_REACHERS };
    const point = named && reachers[named] ? named : drawn;
    // The step names the point it arms, so that the sequence a failure prints (and its shortest
    // form) replays at that very point, whatever the table of points holds by then.
    if (world.steps[world.step]) world.steps[world.step].point = point;
    // (A step only ever killed at its point, never held there, is killed there.)
    const stall = r.chance(0.4) && !LAST_REACHERS[point];
    world.stallRng = rng((r.int(2 ** 31) ^ 0x68e31da4) >>> 0);
    await stop(world);
    world.launches++;
    world.heldArm = { armed: `${point}:1${stall ? ':stall' : ''}`, reached: false };
    world.app = await launch(world, { armed: world.heldArm.armed });
    world.log(`     (started again armed to ${stall ? 'stall' : 'kill itself'} at ${world.app.armed})`);
    await idle(world);
    // The arm is the step's kill or hold: no other kill, pause, cancel or quit comes first.
    const [killChance, userRng] = [world.killChance, world.userRng];
    world.killChance = 0;
    world.userRng = null;
    try {
      const said = await reachers[point](world, r);
      return `armed at ${point}: ${said}`;
    } finally {
      [world.killChance, world.userRng] = [killChance, userRng];
      world.undoableDone = false;
      world.heldArm = null;
    }
  },
};

// What only a second drive the program lists as connected and usable reaches: on a machine
// without one (a tmpfs below /dev is none) the coverage says so instead of counting them missing.
export const SECOND_DRIVE_ONLY = {
  // (A re-point moves the registry from one registered vault drive to another: the default
  // drive is never a registered one.)
  commands: ['vault_move_start', 'vault_repoint_drive', 'vault_repoint_undo'],
  points: ['vault_move.staged', 'vault_move.placed', 'vault_move.switch_recorded', 'vault_move.switch_begun', 'vault_move.registry_switched', 'vault_move.old_copy_removed'],
};

// Opens the library again after a second vault was made (which opens that one); a library the
// user cannot get back to is a fault.
async function reopenLibrary(world) {
  for (let i = 0; i < 3; i++) {
    const open = await call(world, 'vault_open', { path: world.library });
    if (open.ok) return;
    await idle(world);
    if (i === 2) throw new CheckFailed(`the library ${world.library} could not be opened again after a second vault was made: ${JSON.stringify(open.value).slice(0, 200)}`);
  }
}

// The day of cooling-off a vault's deletion waits, over: the user asked that long ago.
function backdateCooling(world, seconds) {
  const file = join(world.home, '.local', 'share', 'Orrerium', 'vaultdelete-cooling.json');
  if (!existsSync(file)) return;
  const back = (v) => {
    if (Array.isArray(v)) return v.map(back);
    if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, k === 'started_at' && typeof x === 'number' ? x - seconds : back(x)]));
    return v;
  };
  writeFileSync(file, JSON.stringify(back(JSON.parse(readFileSync(file, 'utf8')))));
}

// The DNGs of the library unpacked, then the unpacking undone.
async function unpackedAndUndone(world, r) {
  const scan = await call(world, 'undng_scan_start', { roots: [], destination: '' });
  if (!scan.ok) return `scan refused: ${JSON.stringify(scan.value).slice(0, 120)}`;
  await idle(world);
  const go = await call(world, 'undng_recover_start', { confirm: 'DELETE' });
  if (!go.ok) return `unpack refused: ${JSON.stringify(go.value).slice(0, 120)}`;
  const how = await finish(world, r);
  const undo = await call(world, 'undng_undo_last');
  await idle(world);
  return `unpacked DNGs (${how}); undone: ${undo.ok ? 'done' : JSON.stringify(undo.value).slice(0, 100)}`;
}

// An editor's turned save of a library photo at a high quality, brought in by a copy import:
// the same photograph in more bytes than the library's, which the import holds for a person to
// decide (its own swap takes only a copy that plainly stands for the photo) and the keep rule
// "largest" swaps in, the library's photo to the Trash first.
async function betterCopyHeld(world, r) {
  const jpegs = photos(world, "is_video=0 AND lower(rel_path) LIKE '%.jpg'").filter((p) => isRegular(join(world.library, p.rel)) && !world.neighbour.stillDamaged(join(world.library, p.rel)));
  if (jpegs.length === 0) return 'no JPEG to save again';
  const p = r.pick(jpegs);
  const folder = join(world.src.sources, `Edited ${world.step + 1}`);
  mkdirSync(folder, { recursive: true });
  execFileSync('vips', ['rot', join(world.library, p.rel), `${join(folder, `edited ${basename(p.rel)}`)}[Q=97]`, r.pick(['d90', 'd270'])]);
  return `an editor's save of ${p.rel} at quality 97: ${await importEntry(world, r, folder, 'folder', 'copy')}, ${rows(world, 'SELECT id FROM review_queue').length} held`;
}

// The pairs folder brought in by a copy import, then the pairs resolved.
async function pairsResolved(world, r) {
  const brought = await importEntry(world, r, world.src.pairs, 'folder', 'copy');
  const answer = await call(world, 'pairs_resolve_start');
  if (!answer.ok) return `pairs folder: ${brought}; pairs resolve refused: ${JSON.stringify(answer.value).slice(0, 120)}`;
  return `pairs folder: ${brought}; pairs resolved: ${await finish(world, r)}`;
}

// An import's sources moved into a folder on their own drive, where each is renamed to its
// place: the first batch that still has its sources where they were found (a Move import's
// have gone to the Trash), the second folder brought in by a copy import when none has.
// The sources of an import still where it found them moved to `dest` (a copy import of the
// second folder brought in first when no batch has any left): beside them by default, a rename;
// on the other drive, a copy and the source's removal.
// The open clean-up plan's verdicts as its run will read them: each copy it sends to the Trash,
// with the copy its set keeps (the set's kept photo, else its original's file). One of them is
// replaced by a stranger of its length: the set's kept copy (then none of the set's copies may
// go while no file of the library holds their bytes) or a copy about to go (then the stranger
// stays, which the neighbour's own check sees).
function aimAtPlan(world, u) {
  const plan = Number(sql(world, "SELECT id FROM dup_plans WHERE kind='cleanup' AND phase NOT IN ('done','abandoned') ORDER BY id DESC LIMIT 1") || 0);
  if (!plan) return null;
  const fileOf = (dir, name) => (!dir ? join(world.library, name) : dir.startsWith('/') ? join(dir, name) : join(world.library, dir, name));
  const read = (where) =>
    rows(world, `SELECT COALESCE(f.group_id,'') || '|' || COALESCE(f.steward_photo_id,'') || '|' || COALESCE(f.hash,'') || '|' || COALESCE(d.rel_dir,'') || '|' || f.name FROM dup_plan_files f LEFT JOIN dup_plan_dirs d ON d.id = f.dir_id WHERE f.plan_id=${plan} AND ${where} ORDER BY f.id`).map((l) => {
      const [group, steward, hash, dir, ...name] = l.split('|');
      return { group, steward: steward ? Number(steward) : null, hash, path: fileOf(dir, name.join('|')) };
    });
  const going = read("f.role='duplicate' AND f.action IN ('recycle','permanent') AND f.state IN ('planned','condemned')").filter((g) => isRegular(g.path));
  if (going.length === 0) return null;
  const keptOf = (g) => {
    if (g.steward) {
      const p = photos(world, `id=${g.steward}`)[0];
      if (p) return join(world.library, p.rel);
    }
    return g.group ? read(`f.group_id=${Number(g.group)} AND f.role='original'`)[0]?.path ?? null : null;
  };
  const chosen = u.pick(going);
  const kept = keptOf(chosen);
  if (kept && isRegular(kept) && u.chance(0.6)) {
    if (!world.neighbour.aim(u, 'strangerInPlan', kept)) return null;
    return { what: `the kept copy of a set replaced before the plan ran`, kept, going: going.filter((g) => g.group === chosen.group && g.path !== kept) };
  }
  if (!world.neighbour.aim(u, 'strangerInPlan', chosen.path)) return null;
  return { what: `a copy the plan sends replaced before it ran`, kept: null, going: [] };
}

// After the plan ran with a set's kept copy replaced: a copy of that set in the Trash, whose
// bytes no file of the library holds, went on the strength of a copy that no longer held them.
function planKeptItsSets(world, aimed) {
  if (!aimed.kept || !world.neighbour.stillDamaged(aimed.kept)) return;
  const inLibrary = new Set(b3list([world.library]).filter((f) => !/\/\.Trash-\d+\//.test(f.path)).map((f) => f.hash));
  const trash = trashEntries(world);
  for (const g of aimed.going) {
    if (!g.hash || inLibrary.has(g.hash)) continue;
    const sent = trash.find((t) => t.original === g.path && isRegular(t.file) && b3(t.file) === g.hash);
    if (sent)
      throw new CheckFailed(`the clean-up plan sent ${g.path} to the Trash (${sent.file}) though the copy its set keeps, ${aimed.kept}, no longer held the photo's bytes and no file of the library holds them (the neighbour replaced it by a stranger of its length between the plan's verdicts and its run)`);
  }
}

async function sourcesMovedBeside(world, r, dest = join(world.root, `moved-${world.step + 1}`)) {
  mkdirSync(dest, { recursive: true });
  const attempt = async () => {
    const offers = await call(world, 'source_move_offers');
    const list = offers.ok ? (Array.isArray(offers.value) ? offers.value : offers.value.offers ?? []) : [];
    const refusals = [];
    for (const offer of list) {
      const batchId = offer.batch_id ?? offer.batchId ?? offer.id;
      const start = await call(world, 'source_move_start', { batchId, destination: dest });
      if (start.ok) return `moved the sources of batch ${batchId} to ${dest}: ${await finish(world, r)}`;
      refusals.push(`batch ${batchId}: ${JSON.stringify(start.value).slice(0, 100)}`);
    }
    return refusals.length ? null : '';
  };
  const first = await attempt();
  if (first) return first;
  const brought = await importEntry(world, r, world.src.second, 'folder', 'copy');
  return (await attempt()) || `the second folder brought in (${brought}), and still no source move accepted`;
}

// The vault moved to the second drive once the user has taken away the links they put in it:
// a vault holding a link is refused its move, and the neighbour's links (a folder moved away
// behind one, a link planted at a name) made every move of the soak's refused.
async function vaultMovedUnlinked(world, r) {
  const links = world.neighbour.unlinkByHand();
  const said = await ACTIONS.moveVault(world, r);
  return links > 0 ? `${links} link(s) taken away by hand first; ${said}` : said;
}

// A folder of the sources holding one camera RAW of its own, drawn for this step: no other
// source holds its bytes, so the library cannot hold them yet.
function freshRawFolder(world) {
  const folder = join(world.src.sources, `Raw ${world.step + 1}`);
  mkdirSync(folder, { recursive: true });
  const path = join(folder, `IMG_${7001 + world.step}.CR2`);
  if (!existsSync(path)) execFileSync(world.tool, ['raw', path, String(101 + world.step)]);
  return folder;
}

// For each crash point, an act that reaches it in a library the first step imported.
const jpegOf = (world, r) => {
  const all = photos(world, "is_video=0 AND (lower(rel_path) LIKE '%.jpg' OR lower(rel_path) LIKE '%.jpeg')");
  return all.length ? r.pick(all) : null;
};
// The wizard's steps of a clean-up, from the one after where the plan stands up to its run
// (the copies sent to the Trash), after a look for duplicates; a plan past its run goes on.
async function cleanupUpToItsRun(world, r) {
  if (world.cleanupPhase >= 5) return ACTIONS.cleanupStep(world, r);
  if (world.cleanupPhase === 0 && (await call(world, 'rescan_start', { threshold: 95 })).ok) await idle(world);
  for (let p = world.cleanupPhase + 1; p <= 5; p++) {
    // The look-alikes the review leaves for the user's tick, ticked, so that the run has copies
    // to send even where the library holds no two files of the same bytes.
    if (p === 5) {
      const waiting = rows(world, "SELECT id FROM dup_plan_files WHERE plan_id=(SELECT MAX(id) FROM dup_plans WHERE kind='cleanup') AND role='duplicate' AND action='keep' AND photo_id IS NOT NULL AND refusal LIKE '%only if you tick it%' ORDER BY id").map(Number);
      if (waiting.length > 0) await call(world, 'dup_plan_choose_lookalikes', { rowIds: waiting, chosen: true });
    }
    const a = await call(world, 'dup_plan_run_phase', { phase: p, minLikeness: p === 1 ? 95 : 99 });
    if (!a.ok) return `phase ${p} refused on the way to the plan's run: ${JSON.stringify(a.value).slice(0, 120)}`;
    world.cleanupPhase = p;
    world.undoableDone = p >= 4;
    await idle(world);
  }
  return 'clean-up run to its Trash step';
}

const REACHERS = {
  'move.recorded': (world, r) => REACHERS['move.placed'](world, r),
  // A photograph filed among the screenshots moves into their folder.
  'move.placed': async (world, r) => {
    const p = jpegOf(world, r);
    if (!p) return 'no JPEG';
    const answer = await call(world, 'reclassify_photo', { photoId: p.id, categoryCode: r.pick(['screenshots', 'memes']) });
    await idle(world);
    return `filed ${p.rel}: ${answer.ok ? 'done' : JSON.stringify(answer.value).slice(0, 120)}`;
  },
  'move.committed': (world, r) => ACTIONS.restructure(world, r),
  // The videos' folder set on another drive: each video copied across and proven, and its file
  // in the library removed in the catalog's own step.
  // (Not a tmpfs below /dev: the program puts no folder of the user's in a system folder.)
  'move.source_removed': async (world, r) => {
    const drive = secondDriveOf(world);
    if (!drive) return 'no second drive';
    const settings = await must(world, 'get_settings');
    const folder = join(drive, `Videos ${world.step + 1}`);
    const set = await call(world, 'set_settings', { newSettings: { ...settings, video_folder_dir: folder } });
    if (!set.ok) return `the videos' folder could not be set: ${JSON.stringify(set.value).slice(0, 120)}`;
    const answer = await call(world, 'video_folder_move_start');
    if (!answer.ok) return `the videos' folder move refused: ${JSON.stringify(answer.value).slice(0, 120)}`;
    return `the videos' folder moved to ${folder}: ${await finish(world, r)}`;
  },
  'video_moveout.landed': (world, r) => ACTIONS.moveVideosOut(world, r),
  // A source move's file at its target before its item says so (a copy and its source's
  // removal only across two drives, a rename on the sources' own).
  'source_move.renamed': (world, r) => sourcesMovedBeside(world, r),
  'source_move.copy_placed': (world, r) => (world.other ? sourcesMovedBeside(world, r, join(world.other, `moved-${world.step + 1}`)) : 'no other drive'),
  'source_move.source_removed': (world, r) => REACHERS['source_move.copy_placed'](world, r),
  // The undo of a source move: the sources moved beside the library first when none were.
  'source_move.put_back': async (world, r) => {
    const moved = await sourcesMovedBeside(world, r);
    // (The newest run with files to put back: a move of sources moved already moves none.)
    const runId = Number(sql(world, "SELECT COALESCE(MAX(run_id),0) FROM source_move_items WHERE state='moved'") || 0);
    const answer = await call(world, 'source_move_undo_start', { runId });
    if (!answer.ok) return `${moved}; undo refused: ${JSON.stringify(answer.value).slice(0, 120)}`;
    return `${moved}; put back: ${await finish(world, r)}`;
  },
  // A file placed across two file systems is copied under its staging name first: the videos
  // moved out to the other drive and that move undone bring each back so.
  'placing.staged': async (world, r) => {
    const out = await ACTIONS.moveVideosOut(world, r);
    world.undoableDone = false;
    const undo = await call(world, 'undo_last_action_start');
    return `${out}; undone: ${undo.ok ? await finish(world, r) : JSON.stringify(undo.value).slice(0, 120)}`;
  },
  // The same copy once it has its real name, the file it came from not yet gone: a kill there
  // leaves it at both places for the next launch (or the undo's next try) to make one again.
  'placing.placed_across': async (world, r) => REACHERS['placing.staged'](world, r),
  'own_file.temporary_written': async (world, r) => {
    const p = jpegOf(world, r);
    if (!p) return 'no JPEG';
    const answer = await call(world, 'rotate_photo', { photoId: p.id, turn: r.pick(['left', 'right']) });
    return `rotated ${p.rel}: ${answer.ok ? await finish(world, r) : JSON.stringify(answer.value).slice(0, 120)}`;
  },
  'own_file.temporary_placed': async (world, r) => REACHERS['own_file.temporary_written'](world, r),
  // A turn's new bytes traded into the photo's place in one step, before their rows.
  'own_file.temporary_exchanged': async (world, r) => REACHERS['own_file.temporary_written'](world, r),
  // A new side file written where none was: the details a RAW took from its pair's JPEG,
  // written back beside the RAW.
  'sidecar.placed': async (world, r) => `${await pairsResolved(world, r)}; ${await ACTIONS.writeDetailsBack(world, r)}`,
  // A turn's new thumbnail at its name, before its rows (a photo whose file the neighbour
  // changed is refused before any thumbnail is made).
  'rotation.thumb_placed': async (world, r) => {
    const fit = photos(world, "is_video=0 AND (lower(rel_path) LIKE '%.jpg' OR lower(rel_path) LIKE '%.jpeg')").filter((p) => !world.neighbour.stillDamaged(join(world.library, p.rel)));
    if (fit.length === 0) return 'no JPEG as it was imported';
    const p = r.pick(fit);
    const answer = await call(world, 'rotate_photo', { photoId: p.id, turn: r.pick(['left', 'right']) });
    return `rotated ${p.rel}: ${answer.ok ? await finish(world, r) : JSON.stringify(answer.value).slice(0, 120)}`;
  },
  'tiff.temporary_written': (world) => ACTIONS.convertTiff(world),
  // A photo's copy in an export of originals, written and proven under its recorded temporary
  // in the destination, before it takes its name.
  'export_copy.copy_written': (world, r) => ACTIONS.exportAll(world, r),
  // The camera JPEG a RAW's pair gives it carries the details the RAW took from that JPEG
  // (its photographer and rights), written into it.
  'full_copy.rewrite_written': (world, r) => pairsResolved(world, r),
  'camera_jpeg.placed': (world, r) => ACTIONS.resolvePairs(world, r),
  // A RAW whose JPEG is a smaller preview: its earlier Quick-View copy set aside while a new one
  // is made.
  'pairs.copies_set_aside': (world, r) => pairsResolved(world, r),
  'pairs.copy_journalled': (world, r) => ACTIONS.resolvePairs(world, r),
  // A RAW comes in by a copy of its own (it never goes from where it was found): a folder of
  // one RAW the library does not hold yet, brought in by a Move import.
  'copy_in.staged': (world, r) => importEntry(world, r, freshRawFolder(world), 'folder', 'move'),
  'copy_in.placed': (world, r) => importEntry(world, r, freshRawFolder(world), 'folder', 'move'),
  'removal.committed': (world, r) => ACTIONS.deletePhoto(world, r),
  'removal.sent': (world, r) => ACTIONS.deletePhoto(world, r),
  'resolve.proven': (world, r) => ACTIONS.resolveGroup(world, r),
  'vault.renamed_aside': async (world, r) => {
    const name = `Aside ${world.step + 1}`;
    const made = await call(world, 'vault_create', { name, drive: null });
    if (!made.ok) return `second vault refused: ${JSON.stringify(made.value).slice(0, 120)}`;
    const spare = (await must(world, 'get_settings')).library_root;
    await reopenLibrary(world);
    await call(world, 'vault_archive', { path: spare });
    const aside = await call(world, 'vault_rename_aside', { path: spare, confirm: 'MOVE' });
    return `second vault moved aside: ${aside.ok ? 'done' : JSON.stringify(aside.value).slice(0, 120)}`;
  },
  // A second vault's deletion, its folder in the Trash and the vault list not yet saved.
  'vault_delete.sent': async (world) => {
    const name = `Doomed ${world.step + 1}`;
    const made = await call(world, 'vault_create', { name, drive: null });
    if (!made.ok) return `second vault refused: ${JSON.stringify(made.value).slice(0, 120)}`;
    const spare = (await must(world, 'get_settings')).library_root;
    await reopenLibrary(world);
    await call(world, 'vault_archive', { path: spare });
    const req = await call(world, 'vault_delete_request', { path: spare });
    if (!req.ok) return `delete request refused: ${JSON.stringify(req.value).slice(0, 120)}`;
    backdateCooling(world, 2 * 86_400);
    const answer = await call(world, 'vault_delete_guarded', { path: spare, confirm: name });
    return `second vault deleted: ${answer.ok ? 'done' : JSON.stringify(answer.value).slice(0, 120)}`;
  },
  'vault_move.staged': (world, r) => vaultMovedUnlinked(world, r),
  'vault_move.placed': (world, r) => vaultMovedUnlinked(world, r),
  'vault_move.switch_begun': (world, r) => vaultMovedUnlinked(world, r),
  'vault_move.registry_switched': (world, r) => vaultMovedUnlinked(world, r),
  'vault_move.old_copy_removed': (world, r) => vaultMovedUnlinked(world, r),
  'vault_move.switch_recorded': (world, r) => vaultMovedUnlinked(world, r),
  // A Move import sends its moved sources to the Trash at its checkpoints.
  'go.sources_sent': (world, r) => importEntry(world, r, world.src.second, 'folder', 'move'),
  'go.sources_taken': (world, r) => importEntry(world, r, world.src.second, 'folder', 'move'),
  // and its declined duplicates (the second folder's copy of a card's photo) before them.
  'go.declined_sent': (world, r) => importEntry(world, r, world.src.second, 'folder', 'move'),
  'straighten.moved': (world, r) => ACTIONS.straightenFolder(world, r),
  // A clean-up's run sends its extra copies to the Trash one by one: the wizard's steps up to the
  // run in one go, from wherever the plan stands.
  'cleanup.copy_sent': (world, r) => cleanupUpToItsRun(world, r),
  'straighten.finishing': (world, r) => ACTIONS.straightenFolder(world, r),
  // A turn's old bytes, traded out of the photo's place, set aside to be removed and not yet
  // removed: the next launch removes them by the record the removal made first.
  'file_removal.set_aside': async (world, r) => REACHERS['own_file.temporary_written'](world, r),
  // A Steward profile saved into a folder of the user's, through its recorded temporary.
  'recorded_write.temporary_made': (world, r) => ACTIONS.stewardProfile(world, r),
  // A decisions backup's body written into its recorded temporary, not yet checked or named.
  'catbackup.body_written': (world, r) => ACTIONS.decisionsBackup(world, r),
  // A catalog backup whole under its recorded temporary in the backups folder, not yet named.
  'catalog_backup.copied': async (world) => {
    const answer = await call(world, 'backup_catalog');
    return `catalog backed up: ${answer.ok ? 'done' : JSON.stringify(answer.value).slice(0, 120)}`;
  },
  // The same backup, its row committed, not yet named.
  'catalog_backup.recorded': async (world) => {
    const answer = await call(world, 'backup_catalog');
    return `catalog backed up: ${answer.ok ? 'done' : JSON.stringify(answer.value).slice(0, 120)}`;
  },
  // The rest of an import's declined files sent to the Trash (a copy import of the second folder
  // first declines its copy of a card's photo, where nothing is declined yet).
  'declined.rest_sent': async (world, r) => {
    const declined = () => rows(world, "SELECT run_id || '|' || id FROM import_declined WHERE disposition='left_in_place' ORDER BY id").map((l) => l.split('|').map(Number));
    const brought = declined().length === 0 ? `second folder: ${await importEntry(world, r, world.src.second, 'folder', 'copy')}; ` : '';
    const list = declined();
    if (list.length === 0) return `${brought}nothing declined`;
    const runId = list[0][0];
    const ids = list.filter(([run]) => run === runId).map(([, id]) => id);
    const answer = await call(world, 'import_declined_recycle_rest', { runId, ids, keepIds: [] });
    await idle(world);
    return `${brought}recycled the declined rest of run ${runId}: ${JSON.stringify(answer.value).slice(0, 120)}`;
  },
  // A declined file a Move import sent to the Trash, imported after all: it comes out of the
  // Trash to its place first (a Move import of the second folder declines its copy of a card's
  // photo, where nothing is in the Trash yet).
  'declined.brought_back': async (world, r) => {
    const recycled = () => rows(world, "SELECT run_id || '|' || id FROM import_declined WHERE disposition='recycled' ORDER BY id").map((l) => l.split('|').map(Number));
    const brought = recycled().length === 0 ? `second folder: ${await importEntry(world, r, world.src.second, 'folder', 'move')}; ` : '';
    const list = recycled();
    if (list.length === 0) return `${brought}nothing declined in the Trash`;
    const [runId, id] = list[list.length - 1];
    const answer = await call(world, 'import_declined_override', { runId, ids: [id] });
    await idle(world);
    return `${brought}imported declined row ${id} of run ${runId} after all: ${JSON.stringify(answer.value).slice(0, 120)}`;
  },
  // A photo filed with the side file beside it: the side file follows it to its new place.
  'move.followers_placed': async (world, r) => {
    const withSide = photos(world, "is_video=0 AND lower(rel_path) LIKE '%.jpg'").filter((p) => existsSync(join(world.library, p.rel.replace(/\.[^./]+$/, '.xmp'))));
    if (withSide.length === 0) return REACHERS['move.placed'](world, r);
    const p = r.pick(withSide);
    const answer = await call(world, 'reclassify_photo', { photoId: p.id, categoryCode: r.pick(['screenshots', 'memes']) });
    await idle(world);
    return `filed ${p.rel} with its side file: ${answer.ok ? 'done' : JSON.stringify(answer.value).slice(0, 120)}`;
  },
  // A photo's enhanced copy placed under the name it claimed, before its rows.
  'enhance.copy_placed': async (world, r) => {
    const p = jpegOf(world, r);
    if (!p) return 'no JPEG';
    const answer = await call(world, 'enhance_start', { photoIds: [p.id] });
    return `enhanced ${p.rel}: ${answer.ok ? await finish(world, r) : JSON.stringify(answer.value).slice(0, 120)}`;
  },
  // A photo's enhanced copy sent to the Trash, its rows not yet deleted.
  'enhance.copy_sent': async (world, r) => {
    const enhanced = rows(world, 'SELECT photo_id FROM photo_enhancement ORDER BY photo_id').map(Number);
    if (enhanced.length === 0) {
      const p = jpegOf(world, r);
      if (!p) return 'no JPEG';
      const made = await call(world, 'enhance_start', { photoIds: [p.id] });
      if (!made.ok) return `not enhanced: ${JSON.stringify(made.value).slice(0, 120)}`;
      await idle(world);
    }
    const which = rows(world, 'SELECT photo_id FROM photo_enhancement ORDER BY photo_id').map(Number);
    if (which.length === 0) return 'no enhanced copy';
    const answer = await call(world, 'enhance_remove', { photoId: r.pick(which) });
    return `enhanced copy removed: ${answer.ok ? JSON.stringify(answer.value) : JSON.stringify(answer.value).slice(0, 120)}`;
  },
  // A TIFF's original sent to the Trash once its converted copy is in the library.
  'tiff.source_sent': (world, r) => ACTIONS.tiffRoundTrip(world, r),
  // An unpacking taken back: its DNGs back from the Trash before any photo points at them, then
  // each photo pointed back at its DNG before its RAW file goes.
  'undng.undo_dngs_back': (world, r) => unpackedAndUndone(world, r),
  'undng.undo_pointed_back': (world, r) => unpackedAndUndone(world, r),
  // An import's file at its place under its record, its row not written yet: a photo, a held
  // file, a refused one archived, a held one kept.
  'placement.placed': (world, r) => ACTIONS.archivedCopy(world, r),
  // A protected copy of a photo proven at its place in the protected folder, its row not yet
  // written.
  'protected_copy.placed': (world, r) => ACTIONS.protectedCopy(world, r),
  // The launch's move of an older version's data home: a file's copy in the data home, its
  // journal line not yet written; its line written, the original not yet removed; the original
  // set aside by its removal, recorded in the move's journal, not yet removed.
  'datahome.copy_placed': (world, r) => olderDataHome(world, r),
  'datahome.journalled': (world, r) => olderDataHome(world, r),
  'datahome.removal_set_aside': (world, r) => olderDataHome(world, r),
  // A model's removal: its folder gone, its records not yet out of the index. The enhancement
  // model is put in place first where the run has none (as for a run that has it).
  'model_delete.files_removed': async (world) => {
    const folder = join(homeEnv(world).XDG_DATA_HOME, 'Orrerium', 'models', ENHANCER);
    if (!existsSync(folder)) installEnhancer(world);
    const answer = await call(world, 'ai_model_delete', { id: ENHANCER });
    if (!answer.ok) return `the enhancement model's removal refused: ${JSON.stringify(answer.value).slice(0, 120)}`;
    // Removed (held there and let go on): nothing of it is left to be chosen.
    const chosen = await call(world, 'ai_model_choose', { id: ENHANCER });
    if (existsSync(folder) || chosen.ok)
      throw new CheckFailed(`ai_model_delete of ${ENHANCER} answered ${JSON.stringify(answer.value)}, but ${existsSync(folder) ? `its folder ${folder} is still there` : 'it can still be chosen'}`);
    return `the enhancement model removed (${answer.value} bytes freed)`;
  },
  // A black-out's swap: the best copy in the Trash before the blacked-out copy takes its place;
  // and, with its undo, the blacked-out copy in the Trash before the best copy comes back.
  'redact.best_copy_sent': (world, r) => blackedOutAndUndone(world, r),
  'redact.blacked_copy_sent': (world, r) => blackedOutAndUndone(world, r),
  // An unpacking of the library's DNG that carries its camera's original: the RAW file at its
  // name before anything records it, and the DNG marked as leaving before it goes.
  'undng.raw_placed': (world, r) => ACTIONS.unpackDngs(world, r),
  'undng.dng_marked': (world, r) => ACTIONS.unpackDngs(world, r),
  // An undo whose item's rows the catalog refuses once its file is home: the file goes back to
  // the Trash before its place there is recorded.
  'undo.refused_file_sent': (world, r) => undoneWithoutItsPhoto(world, r),
  // An export in a chosen format writes each photo whole under its recorded temporary in the
  // user's folder; a catalog export begins its files so before it writes their lines.
  'export_format.photo_written': (world, r) => exportedInto(world, r, 0),
  'catalog_export.files_begun': (world, r) => exportedInto(world, r, 1),
  // A turn retires the derived copies that show the photo as it was, each set aside before its
  // row goes: a photo shown through a screen copy of its own, turned.
  'derived.set_aside': (world, r) => turnedWithItsScreenCopy(world, r),
  'derived.row_gone': (world, r) => turnedWithItsScreenCopy(world, r),
  // A clean-up's sweep sends what the copies that went left behind (a side file of theirs, a
  // derived copy no copy kept shares): the wizard up to the plan's run, then its sweep.
  'sweep.journalled': (world, r) => sweptAfterItsRun(world, r),
  'sweep.sent': (world, r) => sweptAfterItsRun(world, r),
  // A held file's swap: the library's photo removed, the better copy not filed yet. The queue
  // gets a copy the rule "largest" swaps in where it holds none.
  'swap.old_removed': async (world, r) => {
    const brought = rows(world, 'SELECT id FROM review_queue').length === 0 ? `${await betterCopyHeld(world, r)}; ` : '';
    const answer = await call(world, 'apply_keep_review_start', { rule: 'largest' });
    if (!answer.ok) return `${brought}the keep rule refused: ${JSON.stringify(answer.value).slice(0, 120)}`;
    return `${brought}the keep rule applied to the held files: ${await finish(world, r)}`;
  },
  // A grey Quick-View copy an older build left, sent to the Trash once the rebuild of grey
  // thumbnails has replaced the photo's thumbnail, its rows not yet gone.
  'ghost_repair.copy_sent': (world, r) => greyCopiesRebuilt(world, r),
  // Photo training switched off with samples a released build queued: their sealed files
  // deleted, the ledger not yet saved with them refused.
  'photo_channel.samples_removed': (world, r) => queuedSamplesWithdrawn(world, r),
  // The base model rolled back: the one kept written as current, the one it replaced not yet
  // kept as previous.
  'steward_base.current_written': (world) => baseRolledBack(world),
  // A go back to the Steward model kept: the model in use moved aside, none current yet.
  'steward_model.current_aside': (world) => modelWentBack(world),
  // Lesson sharing switched: the settings saved, what the switch means for the catalog (its
  // lessons, the time of consent) done after them.
  'settings.saved': async (world) => {
    const settings = await must(world, 'get_settings');
    const sharing = !settings.steward_sharing;
    const answer = await call(world, 'set_settings', { newSettings: { ...settings, steward_sharing: sharing } });
    await idle(world);
    return `lesson sharing switched ${sharing ? 'on' : 'off'}: ${answer.ok ? 'done' : JSON.stringify(answer.value).slice(0, 120)}`;
  },
};

// A photo with a screen copy of its own turned. A JPEG the page shows as it is has none: turned
// once, it is shown through one (the page does not turn it), made as the page asks for it, and
// the next turn retires that copy.
async function turnedWithItsScreenCopy(world, r) {
  const own = (where) =>
    rows(world, `SELECT a.photo_id FROM artifacts a JOIN photos p ON p.id=a.photo_id WHERE a.tier='screen' AND p.is_video=0 AND ${where} AND NOT EXISTS (SELECT 1 FROM artifacts b WHERE b.rel_path=a.rel_path AND NOT (b.photo_id=a.photo_id AND b.tier=a.tier)) ORDER BY a.photo_id`).map(Number);
  let made = '';
  let fit = own('1');
  if (fit.length === 0) {
    const jpegs = photos(world, "is_video=0 AND (lower(rel_path) LIKE '%.jpg' OR lower(rel_path) LIKE '%.jpeg')").filter((p) => !world.neighbour.stillDamaged(join(world.library, p.rel)));
    if (jpegs.length === 0) return 'no JPEG as it was imported';
    const p = r.pick(jpegs);
    const first = await call(world, 'rotate_photo', { photoId: p.id, turn: 'right' });
    if (!first.ok) return `the first turn of ${p.rel} refused: ${JSON.stringify(first.value).slice(0, 120)}`;
    await idle(world);
    const screen = await call(world, 'ensure_screen', { photoId: p.id });
    await idle(world);
    made = `${p.rel} turned once and shown (${JSON.stringify(screen.value).slice(0, 80)}); `;
    fit = own(`a.photo_id=${p.id}`);
    if (fit.length === 0) return `${made}no screen copy of its own was made`;
  }
  const id = r.pick(fit);
  const answer = await call(world, 'rotate_photo', { photoId: id, turn: r.pick(['left', 'right']) });
  return `${made}photo ${id} turned with its screen copy: ${answer.ok ? await finish(world, r) : JSON.stringify(answer.value).slice(0, 120)}`;
}

// The clean-up wizard up to its plan's run, then the plan's sweep of what the copies that went
// left behind. A plan past its sweep is seen to its end first, and a new one begun.
async function sweptAfterItsRun(world, r) {
  let upTo = '';
  if (world.cleanupPhase >= 6) {
    if (world.cleanupPhase === 6) {
      const verified = await call(world, 'dup_plan_run_phase', { phase: 7, minLikeness: 99 });
      if (verified.ok) await idle(world);
      upTo = `the last plan verified (${verified.ok ? 'done' : JSON.stringify(verified.value).slice(0, 80)}), `;
    }
    world.cleanupPhase = 0;
  }
  upTo += world.cleanupPhase < 5 ? await cleanupUpToItsRun(world, r) : 'the plan at its run';
  if (world.cleanupPhase !== 5) return `${upTo}; no sweep (the plan stands at phase ${world.cleanupPhase})`;
  const left = rows(world, "SELECT f.role || ' ' || f.state FROM dup_plan_files f WHERE f.plan_id=(SELECT MAX(id) FROM dup_plans WHERE kind='cleanup') AND f.role IN ('thumb','daily','hq','screen','full','enhanced','sidecar')");
  const sweep = await call(world, 'dup_plan_run_phase', { phase: 6, minLikeness: 99 });
  if (!sweep.ok) return `${upTo}; sweep refused: ${JSON.stringify(sweep.value).slice(0, 120)}`;
  world.cleanupPhase = 6;
  world.undoableDone = true;
  return `${upTo}; swept ${left.length} leftover row(s) (${[...new Set(left)].join(', ')}): ${await finish(world, r)}`;
}

// A writer into a folder of the user's: a re-encoded export, the catalog export, or a converted
// TIFF's original sent to the Trash; drawn (`which` null) or the one asked for.
async function exportedInto(world, r, which = null) {
  const dest = join(r.chance(0.5) && world.other ? world.other : world.root, `export-${world.step + 1}`);
  mkdirSync(dest, { recursive: true });
  if (which === null) which = r.int(3);
  let answer;
  if (which === 0) answer = await call(world, 'export_format_start', { filter: {}, dest, format: { kind: r.pick(['jpeg', 'png']), quality: 80 }, structure: r.pick(['flat', 'year_month']) });
  else if (which === 1) answer = await call(world, 'catalog_export', { dest, format: r.pick(['csv', 'json', 'both']), redact: r.chance(0.5) });
  else {
    const tif = rows(world, "SELECT rel_path FROM photos WHERE lower(rel_path) LIKE '%.tif'");
    const path = tif.length ? join(world.library, r.pick(tif)) : join(world.src.card, 'Scan_1987.tif');
    answer = await call(world, 'tiff_convert_recycle_original', { path, confirm: 'RECYCLE' });
  }
  if (!answer.ok) return `refused: ${JSON.stringify(answer.value).slice(0, 140)}`;
  return `${['re-encoded export', 'catalog export', 'TIFF original recycled'][which]}: ${await finish(world, r)}`;
}

// A JPEG of the library blacked out in part, then that black-out undone.
async function blackedOutAndUndone(world, r) {
  const all = photos(world, "is_video=0 AND lower(rel_path) LIKE '%.jpg'").filter((p) => !world.neighbour.stillDamaged(join(world.library, p.rel)));
  if (all.length === 0) return 'no JPEG as it was imported';
  const p = r.pick(all);
  const corners = [
    { u: 0.25, v: 0.25 },
    { u: 0.55, v: 0.25 },
    { u: 0.55, v: 0.5 },
    { u: 0.25, v: 0.5 },
  ];
  const cut = await call(world, 'redact_cut', { photoId: p.id, quad: { corners } });
  if (!cut.ok) return `cut refused: ${JSON.stringify(cut.value).slice(0, 120)}`;
  const opId = cut.value.op_id ?? cut.value.opId;
  const black = await call(world, 'redact_blacken', { opId });
  if (!black.ok) return `black-out of ${p.rel} refused: ${JSON.stringify(black.value).slice(0, 120)}`;
  await idle(world);
  const undo = await call(world, 'redact_undo_last', { opId });
  await idle(world);
  return `blacked out ${p.rel}; undone: ${undo.ok ? 'done' : JSON.stringify(undo.value).slice(0, 120)}`;
}

// A photo that came in with a side file sent to the Trash, then its own file thrown away from
// the Trash by hand while its side file stays there: the undo brings the side file home, but
// its photo cannot come back, so the catalog refuses the side file's row and the file goes
// back to the Trash, offered again by its item.
async function undoneWithoutItsPhoto(world, r) {
  const fit = photos(world, 'is_video=0 AND id IN (SELECT photo_id FROM photo_companions WHERE staged=0)');
  if (fit.length === 0) return 'no photo with a side file';
  const p = r.pick(fit);
  const removed = await call(world, 'delete_photo', { photoId: p.id, expectedHash: p.hash });
  if (!removed.ok || Number(removed.value?.photos_removed ?? 0) === 0) return `delete of ${p.rel} refused: ${JSON.stringify(removed.value).slice(0, 120)}`;
  await idle(world);
  const thrown = world.neighbour.throwAwayFromTrash(join(world.library, p.rel));
  if (!thrown) return `deleted ${p.rel}, and its file is not in the Trash to throw away`;
  const undo = await call(world, 'undo_last_action_start');
  if (!undo.ok) return `deleted ${p.rel} and threw its file away; undo refused: ${JSON.stringify(undo.value).slice(0, 120)}`;
  return `deleted ${p.rel} and threw its file away from the Trash; undone without it: ${await finish(world, r)}`;
}

// Points only a run's last step reaches (after it there is no library to go on with): an armed
// step is steered to one only as a sequence's last, and killed there, never held.
const LAST_REACHERS = {
  // Killed after one of its targets went to the Trash: the next launch finishes the removal.
  'remove_all_data.target_sent': (world, r) => ACTIONS.removeAllData(world, r),
};

// The settings folder of an older version (under ~/.config, where it kept its files) brought
// back from a backup with files of its own: the next start moves each into the data home, one
// at a time, a journal line each, and sends nothing away that it did not copy whole. Each
// file's bytes are followed from then on (by the check: at the older place or in the data
// home, whole); once a start has run to the end, all of them are in the data home.
async function olderDataHome(world, r) {
  const env = homeEnv(world);
  const older = join(env.XDG_CONFIG_HOME, 'com.marlowfen.orrerium');
  // (Moved once, the folder holds a note saying where to, and is passed over while it does.)
  rmSync(join(older, 'MOVED-TO.txt'), { force: true });
  world.olderFiles ??= [];
  const count = 2 + r.int(4);
  for (let i = 0; i < count; i++) {
    const rel = `${r.pick(['kept', 'journals', 'exports'])}/older-${world.step + 1}-${i}.${r.pick(['txt', 'jsonl'])}`;
    const path = join(older, rel);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, `what an older Orrerium kept in ${rel} (${r.int(2 ** 31)})\n`.repeat(1 + r.int(400)));
    world.olderFiles.push({ rel, hash: b3(path), older, home: join(env.XDG_DATA_HOME, 'Orrerium') });
  }
  await stop(world);
  await start(world);
  await idle(world);
  const errors = await call(world, 'datahome_migration_errors');
  if (errors.ok && Array.isArray(errors.value) && errors.value.length > 0) return `older data home moved, with errors: ${errors.value.join(' ').slice(0, 200)}`;
  return `older data home moved: ${count} file(s)`;
}

function b3OrNull(path) {
  return isRegular(path) ? b3(path) : null;
}

// ---- what other builds of the program leave, written by the run's tool as they write it

// The program's own folder in the world's data home.
function dataHome(world) {
  return join(homeEnv(world).XDG_DATA_HOME, 'Orrerium');
}

// Written while the program is closed, as another build run on this computer before it left
// it; the program is started again afterwards (armed as the step was, its arm not reached yet).
async function writtenByAnotherBuild(world, args) {
  await stop(world);
  try {
    execFileSync(world.tool, args, { env: homeEnv(world), stdio: ['ignore', 'ignore', 'pipe'] });
  } finally {
    await start(world);
    await idle(world);
  }
}

const quoted = (text) => `'${String(text).replace(/'/g, "''")}'`;

// A RAW whose thumbnail and Quick-View copy an older build left grey (rendered from a grey
// picture, say) while its own file is in colour: a rebuild of the grey thumbnails replaces the
// thumbnail and sends the grey copy to the Trash, its rows with it, to be rendered again in
// colour. The pairs folder is brought in first where no RAW has a copy the program rendered
// (its NEF is rendered as it comes in).
async function greyCopiesRebuilt(world, r) {
  const rendered = () =>
    rows(world, "SELECT a.photo_id || '|' || p.rel_path || '|' || t.rel_path || '|' || a.rel_path FROM artifacts a JOIN artifacts t ON t.photo_id=a.photo_id AND t.tier='thumb' AND t.content_hash IS NOT NULL JOIN photos p ON p.id=a.photo_id WHERE a.tier='full' AND a.content_hash IS NOT NULL AND p.is_video=0 AND p.has_thumb=1 AND lower(a.rel_path) NOT LIKE '%.camera.jpg' ORDER BY a.photo_id")
      .map((l) => l.split('|'))
      .filter(([, rel, thumb, full]) => isRegular(join(world.library, rel)) && !world.neighbour.stillDamaged(join(world.library, rel)) && [thumb, full].every((c) => isRegular(c.startsWith('/') ? c : join(world.library, c))));
  const brought = rendered().length === 0 ? `pairs folder: ${await importEntry(world, r, world.src.pairs, 'folder', 'copy')}; ` : '';
  const fit = rendered();
  if (fit.length === 0) return `${brought}no RAW with a Quick-View copy the program rendered`;
  const [id, rel, thumb, full] = r.pick(fit);
  const db = join(world.library, '.orrerium', 'catalog.db');
  const library = world.library;
  await stop(world);
  try {
    for (const [copy, tier] of [[thumb, 'thumb'], [full, 'full']]) execFileSync(world.tool, ['grey-copy', db, library, copy, tier], { env: homeEnv(world), stdio: ['ignore', 'ignore', 'pipe'] });
  } finally {
    await start(world);
    await idle(world);
  }
  const path = full.startsWith('/') ? full : join(library, full);
  world.leftByOtherBuilds.push({ kind: 'greyCopy', step: world.step, path, rel: full, hash: b3(path), photo: Number(id) });
  const answer = await call(world, 'thumb_regen_start', { onlyGhosts: true, onlyMissing: false });
  if (!answer.ok) return `${brought}${rel}'s copies left grey; the rebuild of grey thumbnails refused: ${JSON.stringify(answer.value).slice(0, 120)}`;
  return `${brought}${rel}'s thumbnail and Quick-View copy left grey by an older build; grey thumbnails rebuilt: ${await finish(world, r)}`;
}

// Photo samples a released build (one with the trainer's key) queued while photo training was
// on, each with its sealed file in the library's outbox; training then switched off, which
// withdraws them: each refused in the ledger and its sealed file deleted.
async function queuedSamplesWithdrawn(world, r) {
  const settings = await must(world, 'get_settings');
  let said = '';
  if (!settings.training_photos_opt_in) {
    const on = await call(world, 'training_photos_set', { on: true, confirm: 'SHARE' });
    if (!on.ok) return `photo training could not be switched on: ${JSON.stringify(on.value).slice(0, 120)}`;
    said = 'photo training switched on; ';
  }
  const ledger = join(world.library, '.orrerium', 'photo_channel.json');
  const queuedBefore = new Set(existsSync(ledger) ? JSON.parse(readFileSync(ledger, 'utf8')).entries.map((e) => e.sample_id) : []);
  await writtenByAnotherBuild(world, ['photo-samples', world.library, String(1 + r.int(3))]);
  const samples = JSON.parse(readFileSync(ledger, 'utf8'))
    .entries.filter((e) => !queuedBefore.has(e.sample_id))
    .map((e) => ({ id: e.sample_id, sealed: join(world.library, '.orrerium', 'photo_outbox', `${e.sample_id}.sealed`) }));
  for (const s of samples) s.hash = b3(s.sealed);
  world.leftByOtherBuilds.push({ kind: 'samples', step: world.step, ledger, samples });
  const off = await call(world, 'training_photos_set', { on: false, confirm: '' });
  await idle(world);
  return `${said}${samples.length} photo sample(s) a released build queued; photo training switched off: ${off.ok ? 'done' : JSON.stringify(off.value).slice(0, 120)}`;
}

// Two Steward base models a released build (one with the shelf's key) adopted, the newer in
// use and the older kept to go back to; the roll-back trades the two.
async function baseRolledBack(world) {
  const base = join(dataHome(world), 'steward', 'base');
  let said = '';
  if (!world.leftByOtherBuilds.some((e) => e.kind === 'bases')) {
    await writtenByAnotherBuild(world, ['steward-bases']);
    const checksums = Object.fromEntries(['current.json', 'previous.json'].map((n) => JSON.parse(readFileSync(join(base, n), 'utf8'))).map((b) => [b.version, b.checksum]));
    world.leftByOtherBuilds.push({ kind: 'bases', step: world.step, base, checksums });
    said = 'two base models a released build adopted; ';
  }
  const answer = await call(world, 'steward_model_rollback');
  noteInUse(world, 'steward_model_rollback', answer);
  return `${said}the base rolled back: ${JSON.stringify(answer.value).slice(0, 140)}`;
}

// Two Steward models a released build downloaded, one in use and one kept to go back to; the
// go back trades the two.
async function modelWentBack(world) {
  const models = join(dataHome(world), 'steward', 'model');
  let said = '';
  if (!world.leftByOtherBuilds.some((e) => e.kind === 'models')) {
    await writtenByAnotherBuild(world, ['steward-models']);
    const weights = Object.fromEntries(['current', 'previous'].map((f) => [JSON.parse(readFileSync(join(models, f, 'install.json'), 'utf8')).model_version, b3(join(models, f, 'weights.bin'))]));
    world.leftByOtherBuilds.push({ kind: 'models', step: world.step, models, weights });
    said = 'two Steward models a released build downloaded; ';
  }
  const answer = await call(world, 'steward_model_go_back');
  noteInUse(world, 'steward_model_go_back', answer);
  return `${said}gone back: ${JSON.stringify(answer.value).slice(0, 140)}`;
}

// The base or model a roll-back or a go back said it put in use (the data home's step makes
// them too), for the check to hold it to.
function noteInUse(world, name, answer) {
  const [kind, status] = { steward_model_rollback: ['bases', 'rolled_back'], steward_model_go_back: ['models', 'went_back'] }[name] ?? [];
  const left = kind && world.leftByOtherBuilds.find((e) => e.kind === kind);
  if (left && answer.ok && answer.value?.status === status) left.inUse = answer.value.model_version;
}

// What the run's tool wrote as other builds leave it, against the disk and what the program
// said: a grey copy at its place under its rows, or in the Trash with no row naming it; samples
// withdrawn while training is off (refused, their sealed files gone) and queued, whole, while it
// is on; each Steward base and model kept once, in use or kept to go back to, the one the
// program last said it put in use in use. A grey copy and the samples are looked at in their
// own step only (later steps may rightly take them with their photo or library).
function leftByOtherBuildsWrong(world, settings) {
  const wrong = [];
  const read = (path) => {
    try {
      return JSON.parse(readFileSync(path, 'utf8'));
    } catch {
      return null;
    }
  };
  for (const e of world.leftByOtherBuilds) {
    if (e.kind === 'greyCopy' && e.step === world.step && !world.neighbour.written.has(e.path)) {
      const recorded = rows(world, `SELECT content_hash FROM artifacts WHERE tier='full' AND rel_path=${quoted(e.rel)}`);
      const there = b3OrNull(e.path) === e.hash;
      const binned = trashEntries(world).some((t) => t.original === e.path && b3OrNull(t.file) === e.hash);
      if (there && !recorded.includes(e.hash)) wrong.push(`the grey copy ${e.path} stands with no row recording it`);
      if (!there && recorded.includes(e.hash)) wrong.push(`the grey copy ${e.path} is gone while a row still records it`);
      if (!there && !recorded.includes(e.hash) && !binned) wrong.push(`the grey copy ${e.path} went, and not to the Trash`);
    }
    if (e.kind === 'samples' && e.step === world.step) {
      const on = Boolean(settings.training_photos_opt_in);
      const states = new Map((read(e.ledger)?.entries ?? []).map((x) => [x.sample_id, x.state]));
      for (const s of e.samples) {
        const state = states.get(s.id) ?? 'missing from the ledger';
        const sealed = b3OrNull(s.sealed);
        if (on && (state !== 'queued' || sealed !== s.hash)) wrong.push(`photo training is on, and sample ${s.id} is ${state}, its sealed file ${sealed === s.hash ? 'whole' : sealed ? 'changed' : 'gone'}`);
        if (!on && (state !== 'refused' || sealed)) wrong.push(`photo training is off, and sample ${s.id} is ${state}, its sealed file ${sealed ? 'still there' : 'gone'}`);
      }
    }
    if (e.kind === 'bases') {
      const found = ['current.json', 'previous.json'].map((n) => read(join(e.base, n)));
      const versions = found.map((b) => b?.version ?? 'unreadable');
      if ([...versions].sort().join() !== Object.keys(e.checksums).sort().join() || found.some((b) => b && e.checksums[b.version] !== b.checksum))
        wrong.push(`the Steward base models are ${versions.join(' in use and ')} kept (with ${found.map((b) => b?.checksum?.slice(0, 12)).join(', ')}), not the two a released build adopted, once each`);
      else if (e.inUse && versions[0] !== e.inUse) wrong.push(`the roll-back said base ${e.inUse} is in use, and ${versions[0]} is`);
      if (existsSync(join(e.base, 'leaving.json'))) wrong.push(`${join(e.base, 'leaving.json')} is left after a roll-back was settled`);
    }
    if (e.kind === 'models') {
      const names = (existsSync(e.models) ? readdirSync(e.models) : []).filter((n) => n !== 'ledger.jsonl').sort();
      const found = ['current', 'previous'].map((f) => ({ version: read(join(e.models, f, 'install.json'))?.model_version, weights: b3OrNull(join(e.models, f, 'weights.bin')) }));
      if (names.join() !== 'current,previous') wrong.push(`the Steward models folder holds ${names.join(', ') || 'nothing'}, not the model in use and the one kept`);
      else if (found.some((m) => e.weights[m.version] !== m.weights) || found[0].version === found[1].version)
        wrong.push(`the Steward models are v${found[0].version} in use and v${found[1].version} kept, not the two a released build downloaded, each with its own weights`);
      else if (e.inUse && found[0].version !== e.inUse) wrong.push(`the go back said Steward v${e.inUse} is in use, and v${found[0].version} is`);
    }
  }
  return wrong;
}

export const ACTION_NAMES = Object.keys(ACTIONS);
// Steps an undo is drawn after, and steps drawn only as the last of a run (after them there is
// no library to go on with).
const UNDOABLE = new Set(['deletePhoto', 'scopeAction', 'resolveGroup', 'moveVideosOut', 'cleanupStep', 'keepRule', 'massDelete', 'memes', 'rawAndVideos', 'resolvePairs', 'betterCopies', 'heldAndDeclined', 'tiffRoundTrip']);
const LAST = new Set(['removeAllData', 'vaultMoveOrDelete']);
// Steps drawn only after the step they follow up (never at random): an unpacking's undo.
const FOLLOWING = new Set(['undoUnpacking']);

// The commands the run itself calls around every action (its set-up, its waits, its restarts).
export const ALWAYS = new Set(['gate_status', 'get_settings', 'job_resume', 'job_pause', 'job_cancel', 'vault_create', 'set_settings']);

// The commands each action may call. The run refuses a call an action's list does not name, so
// that `tests/chaos/run --coverage` (which reads these lists) says what the run reaches.
export const COMMANDS = {
  importCard: ['queue_add', 'import_plan_scan', 'import_plan_go'],
  importSecond: ['queue_add', 'import_plan_scan', 'import_plan_go'],
  importZip: ['archive_queue_add', 'import_plan_scan', 'import_plan_go'],
  deletePhoto: ['delete_photo'],
  fileIntoCategory: ['reclassify_photo'],
  scopeAction: ['scope_action_preflight', 'scope_action_start'],
  undoLast: ['undo_last_action_start'],
  moveSources: ['source_move_offers', 'source_move_start'],
  moveVideosOut: ['video_moveout_start'],
  exportAll: ['export_start'],
  blackOut: ['redact_cut', 'redact_blacken', 'redact_undo_last'],
  restructure: ['library_restructure_start'],
  straightenFolder: ['straighten_plan_start', 'straighten_run_start'],
  unpackDngs: ['undng_scan_start', 'undng_recover_start', 'undng_undo_last'],
  undoUnpacking: ['undng_undo_last'],
  convertTiff: ['tiff_convert_run'],
  writeDetailsBack: ['original_meta_apply'],
  cleanupStep: ['dup_plan_run_phase', 'rescan_start', 'dup_plan_choose_lookalikes'],
  resolveGroup: ['rescan_start', 'resolve_group'],
  stewardProfile: ['steward_profile_export', 'steward_profile_import'],
  decisionsBackup: ['catalog_backup_export', 'catalog_backup_restore'],
  restart: [],
  reviewHeld: ['review_keep', 'review_refuse'],
  declinedFiles: ['import_declined_override', 'import_declined_recycle_rest'],
  keepRule: ['rescan_start', 'apply_keep', 'keep_only_best', 'sweep_duplicates', 'triage_scan_start', 'triage_patterns', 'triage_apply_start', 'merge_sweep_start'],
  betterCopies: ['apply_keep_review_start', 'queue_add', 'import_plan_scan', 'import_plan_go'],
  moveDuplicatesAside: ['rescan_start', 'duplicate_move_start'],
  archivedCopies: ['archive_restore', 'archive_delete', 'archive_delete_all'],
  pictures: ['ensure_screen', 'screen_cache_clear', 'thumb_regen_start', 'rotate_photo', 'rotate_photos', 'rotation_undo', 'rotation_confirm', 'correct_rotation_start', 'rotation_undo_run'],
  copiesOfPhotos: ['full_copy_backfill_start', 'category_set_needs_full_copy', 'enhance_start', 'enhance_remove', 'postprocess_run'],
  sideFiles: ['sidecar_scan_start', 'sidecar_embed_start', 'sidecar_undo_last', 'sidecar_discard_backups', 'original_meta_undo'],
  filing: ['sorting_decide', 'passes_decide', 'passes_file_confirmed', 'passes_reopen', 'trainer_file', 'steward_review_file', 'steward_accept_photograph_guesses', 'steward_unstamp', 'steward_back_pop', 'steward_mark', 'steward_marks_recycle_start', 'steward_stamps_repair'],
  memes: ['memes_to_pictures', 'memes_archive_selected', 'meme_autotrust_start', 'memes_undo_move', 'recycle_memes', 'meme_rescan_start', 'meme_scan_start', 'recycle_meme_files', 'category_set_folder'],
  categories: ['category_remove_start', 'category_set_disposition', 'category_set_auto_recycle'],
  massDelete: ['delete_folder', 'delete_import', 'verify_library', 'recycle_orphans'],
  vaultPlaces: ['backup_catalog', 'vault_relocate_start', 'clean_staging', 'vault_rename', 'vault_rename_aside', 'vault_list', 'vault_open'],
  rawAndVideos: ['raw_return_start', 'raw_return_finish', 'video_folder_move_start'],
  resolvePairs: ['pairs_resolve_start'],
  stoppedUndo: ['queue_add', 'import_plan_scan', 'import_plan_go', 'pairs_resolve_start', 'undo_last_action_start'],
  stagedLayout: ['library_conform_start', 'restructure_mark', 'restructure_stage', 'restructure_undo', 'restructure_apply'],
  exportsMore: ['export_format_start', 'catalog_export', 'tiff_convert_recycle_original'],
  afterImport: ['source_move_offers', 'source_move_start', 'source_move_undo_start', 'straighten_abandon', 'undng_followup_run', 'import_plan_retry_failed', 'queue_delete', 'archive_queue_add', 'archive_queue_delete', 'scan_all_start'],
  reprocess: ['backfill_start', 'ocr_scan_start'],
  vaultMoveOrDelete: ['vault_move_start', 'vault_delete_request', 'vault_delete', 'vault_delete_guarded'],
  dataHome: [
    'governor_settings', 'set_full_power', 'learning_set_enabled', 'learning_reset', 'outbox_clear_queue', 'bug_report_submit',
    'analytics_note_feature_used', 'category_store_suggest', 'category_store_suggestions', 'category_registry_enrol',
    'category_registry_create', 'steward_model_install', 'steward_model_go_back', 'steward_model_rollback', 'steward_model_check_now',
    'ai_install_start', 'ai_install_pause', 'ai_install_cancel', 'ai_model_delete', 'ai_models_delete_all', 'ai_model_remove',
    'ai_model_install_from_file', 'ai_setup', 'ai_model_choose', 'summit_install', 'update_check', 'update_stage', 'update_apply',
    'update_discard', 'photo_channel_send', 'steward_share_start', 'training_photos_set', 'watched_folder_add',
    'watched_folder_set_enabled', 'watched_folder_remove', 'vault_archive', 'vault_unarchive', 'vault_forget', 'vault_repoint_drive',
    'vault_repoint_undo',
  ],
  removeAllData: ['remove_all_data'],
  otherVault: ['vault_create', 'vault_open', 'vault_archive', 'vault_rename_aside', 'vault_delete_request', 'vault_delete_preview', 'vault_delete', 'vault_delete_guarded', 'vault_unarchive', 'vault_forget', 'vault_rename', 'vault_list'],
  moveVault: ['vault_drive_options', 'vault_move_start', 'vault_repoint_drive', 'vault_repoint_undo'],
  protectedCopy: ['vault_relocate_start'],
  tiffRoundTrip: ['tiff_convert_run', 'tiff_convert_status', 'tiff_convert_recycle_original', 'queue_add', 'import_plan_scan', 'import_plan_go'],
  heldAndDeclined: ['queue_add', 'import_plan_scan', 'import_plan_go', 'review_keep', 'review_refuse', 'import_declined_override', 'import_declined_recycle_rest'],
  boardingPass: ['queue_add', 'import_plan_scan', 'import_plan_go', 'ocr_scan_start', 'passes_scan_start', 'category_set_enabled', 'passes_decide', 'passes_file_confirmed', 'passes_reopen'],
  ownCategory: ['catalog_backup_export', 'catalog_backup_restore', 'reclassify_photo', 'category_remove_start'],
  archivedCopy: ['queue_add', 'import_plan_scan', 'import_plan_go', 'review_refuse', 'review_keep', 'archive_restore', 'archive_delete'],
  twoAtOnce: ['export_start', 'thumb_regen_start', 'library_restructure_start', 'backfill_start', 'delete_photo', 'reclassify_photo', 'rotate_photo', 'undo_last_action_start'],
};
// What the crash points' acts call, the armed step's own list.
COMMANDS.armedStep = [
  ...new Set([
    ...COMMANDS.fileIntoCategory, ...COMMANDS.restructure, ...COMMANDS.moveVideosOut, ...COMMANDS.convertTiff, ...COMMANDS.resolvePairs,
    ...COMMANDS.importZip, ...COMMANDS.importSecond, ...COMMANDS.deletePhoto, ...COMMANDS.otherVault, ...COMMANDS.moveVault,
    ...COMMANDS.exportAll, ...COMMANDS.writeDetailsBack, ...COMMANDS.moveSources, ...COMMANDS.tiffRoundTrip, 'rotate_photo', 'set_settings', 'enhance_start', 'enhance_remove',
    'video_folder_move_start', ...COMMANDS.archivedCopy, ...COMMANDS.unpackDngs, 'datahome_migration_errors', ...COMMANDS.protectedCopy, 'undo_last_action_start',
    ...COMMANDS.straightenFolder, ...COMMANDS.heldAndDeclined, 'ai_model_delete', 'ai_model_choose', ...COMMANDS.resolveGroup,
    ...COMMANDS.removeAllData, ...COMMANDS.stewardProfile, 'source_move_undo_start', ...COMMANDS.blackOut, ...COMMANDS.decisionsBackup, ...COMMANDS.cleanupStep,
    'backup_catalog', ...COMMANDS.exportsMore, 'ensure_screen', ...COMMANDS.betterCopies,
    'thumb_regen_start', 'training_photos_set', 'steward_model_rollback', 'steward_model_go_back',
  ]),
];

// ---- a run

// Actions that meet a fault known and not yet mended (each written down with its replay): left
// out of new sequences unless ORRERIUM_CHAOS_ALL is set. Remove a name once its fault is mended.
export const KNOWN_OPEN_ACTIONS = [];

// ORRERIUM_CHAOS_WITHOUT (names, comma-separated) leaves actions out of new sequences: for
// looking past a fault already known.
// A soak that measures its coverage (`--seconds S --coverage`) steers its new sequences toward
// what it has not reached yet: now and then a step (never the first, and never one an undo
// follows) is an action whose list names a file-changing command not yet accepted in the soak,
// or a crash point not yet reached (the armed step), drawn from the seed. The sequence then
// depends on the soak before it, so each one is printed whole, for its replay.
export function steered(steps, seed, { wanting, points = [] }) {
  const r = rng((seed ^ 0x4cf5ad43) >>> 0);
  const without = new Set([...LAST, ...FOLLOWING, ...KNOWN_OPEN_ACTIONS, ...(process.env.ORRERIUM_CHAOS_WITHOUT ?? '').split(',').filter(Boolean)]);
  const weight = new Map();
  for (const [action, list] of Object.entries(COMMANDS))
    if (!without.has(action) && ACTIONS[action]) weight.set(action, list.filter((c) => wanting.has(c)).length);
  // The points not reached yet that an act of the run reaches: an armed step is steered to one
  // (to one only a last step reaches, as the sequence's last).
  const open = points.filter((p) => REACHERS[p]);
  const lastOpen = points.filter((p) => LAST_REACHERS[p]);
  if (open.length > 0) weight.set('armedStep', (weight.get('armedStep') ?? 0) + open.length);
  // (Each point open wants an armed step of its own, and a short soak has few steps to give:
  // capped as an action's commands are, the armed steps of a ten-minute soak reached about one
  // point in two, so they take up to four times the room.)
  const pool = [...weight].filter(([, w]) => w > 0).flatMap(([a, w]) => Array(Math.min(w, a === 'armedStep' ? 24 : 6)).fill(a));
  if (pool.length === 0 && lastOpen.length === 0) return steps;
  const out = steps.map((x) => ({ ...x }));
  // (Drawn apart, so that the steps before it are steered as they were.)
  const last = rng((seed ^ 0x2c1b3c6d) >>> 0);
  if (lastOpen.length > 0 && out.length > 1 && last.chance(0.25)) out[out.length - 1] = { action: 'armedStep', seed: out[out.length - 1].seed, point: last.pick(lastOpen) };
  if (pool.length === 0) return Object.assign(out, { big: steps.big, huge: steps.huge, removalFirst: steps.removalFirst, aimAtKept: steps.aimAtKept, aimWithin: steps.aimWithin, aimAtSend: steps.aimAtSend, enhancer: steps.enhancer });
  for (let i = 1; i < out.length; i++) {
    // (Nor a step of an unpacking undone later, nor one of the two before such an undo.)
    if (out[i].action === 'undoLast' || out[i + 1]?.action === 'undoLast' || [0, 1, 2].some((k) => FOLLOWING.has(out[i + k]?.action)) || LAST.has(out[i].action) || out[i].point in LAST_REACHERS || !r.chance(0.5)) continue;
    out[i] = { action: r.pick(pool), seed: out[i].seed };
    if (out[i].action === 'armedStep' && open.length > 0) out[i].point = r.pick(open);
  }
  out.big = steps.big;
  out.huge = steps.huge;
  out.removalFirst = steps.removalFirst;
  out.aimAtKept = steps.aimAtKept;
  out.aimWithin = steps.aimWithin;
  out.aimAtSend = steps.aimAtSend;
  // An enhancement is accepted only with the model installed: a sequence steered to one has it.
  out.enhancer = steps.enhancer || out.some((x) => ['enhance.copy_placed', 'enhance.copy_sent'].includes(x.point)) || (['enhance_start', 'enhance_remove'].some((c) => wanting.has(c)) && out.some((x) => x.action === 'copiesOfPhotos'));
  return out;
}

// A card of thousands has its import removed whole in one of the steps after it (unless a
// removal was drawn already), and that removal undone in the next step at `undoChance`: the
// undo then brings back the staging folder the removal parked its files in and sent to the
// Trash (an undo drawn at random after it followed one removal in three, and none was armed
// there).
function withHugeRemoval(steps, hr, undoChance) {
  const count = steps.length;
  if (count <= 2) return;
  let at = steps.findIndex((x) => x.action === 'massDelete');
  if (at < 0) {
    at = 1 + hr.int(count - 2);
    if (FOLLOWING.has(steps[at].action) || FOLLOWING.has(steps[at + 1]?.action) || FOLLOWING.has(steps[at + 2]?.action)) return;
    steps[at] = { action: 'massDelete', seed: steps[at].seed };
  }
  if (at + 1 < count && steps[at + 1].action !== 'undoLast' && !FOLLOWING.has(steps[at + 1].action) && !FOLLOWING.has(steps[at + 2]?.action) && hr.chance(undoChance))
    steps[at + 1] = { action: 'undoLast', seed: steps[at + 1].seed };
}

// Two places a drawn sequence reaches too rarely for a soak to reach them: a removal's staging
// folder brought back by its undo (only a card of thousands, about one seed in twenty, removes
// enough files to park them), and a DNG copied back from the Trash of the drive the library
// left (an unpacking, a move of the vault to the second drive and the unpacking's undo, in
// that order, about one seed in ten, and then only with the unpacking cut short once its DNG
// is marked and the undo's arm at the right point). While one of them is still unreached, a
// steered seed now and then is drawn so, its arms named on its steps for its replay; never both
// (a huge run takes minutes as it is), and not at all once they are reached.
const PARKED_POINTS = ['removal.parked', 'undo.staging_folder_back'];
const TRASH_BACK_POINTS = ['trash_back.recorded', 'trash_back.placed', 'trash_back.committed'];

export function steeredToRare(steps, seed, points = []) {
  const want = new Set(points);
  const out = Object.assign(
    steps.map((x) => ({ ...x })),
    { big: steps.big, huge: steps.huge, enhancer: steps.enhancer, removalFirst: steps.removalFirst, aimAtKept: steps.aimAtKept, aimWithin: steps.aimWithin, aimAtSend: steps.aimAtSend },
  );
  const r = rng((seed ^ 0x5e7a11ed) >>> 0);
  const parked = PARKED_POINTS.filter((p) => want.has(p));
  if (parked.length > 0 && out.length > 3 && r.chance(0.25)) {
    out.huge = true;
    out.big = false;
    withHugeRemoval(out, r, 1);
    const removal = out.findIndex((x) => x.action === 'massDelete');
    if (removal < 0 || out[removal + 1]?.action !== 'undoLast') return steps;
    // The removal is held once it has parked its files (a kill there leaves the launch to put
    // them back, with nothing parked left to undo), or, when that point is reached, let run.
    out[removal].arm = want.has('removal.parked') ? 'removal.parked:1:stall' : null;
    if (want.has('undo.staging_folder_back')) out[removal + 1].arm = `undo.staging_folder_back:1${r.chance(0.4) ? ':stall' : ''}`;
    return out;
  }
  const back = TRASH_BACK_POINTS.filter((p) => want.has(p));
  if (back.length === 0 || out.huge || out.length < 5 || !r.chance(0.35)) return steps;
  // Right after the first import, so that no unpacking before it has taken the card's DNG.
  out[1] = { action: 'unpackDngs', seed: out[1].seed, arm: 'undng.dng_marked:1' };
  out[2] = { action: 'moveVault', seed: out[2].seed };
  out[3] = { action: 'undoUnpacking', seed: out[3].seed, arm: `${r.pick(back)}:1${r.chance(0.4) ? ':stall' : ''}` };
  return out;
}

export function sequence(seed, count) {
  const r = rng(seed);
  // A new seed's library is now and then a card of a few hundred pictures (a kept sequence
  // replays with the small one it drew with, unless it says otherwise).
  const big = rng((seed ^ 0x1f83d9ab) >>> 0).chance(0.35);
  // Now and then (about one run in twenty, never with the large card) a card of thousands of
  // tiny pictures, its import removed whole in one of the steps after it.
  const hr = rng((seed ^ 0x4b1d0a77) >>> 0);
  const huge = !big && hr.chance(0.08);
  // Now and then with the enhancement model installed (its own draw, so the steps stay as
  // they were drawn).
  const enhancer = rng((seed ^ 0x3c6ef372) >>> 0).chance(0.4);
  const without = new Set((process.env.ORRERIUM_CHAOS_WITHOUT ?? '').split(',').filter(Boolean));
  if (!process.env.ORRERIUM_CHAOS_ALL) for (const a of KNOWN_OPEN_ACTIONS) without.add(a);
  const names = ACTION_NAMES.filter((a) => !without.has(a) && !LAST.has(a) && !FOLLOWING.has(a));
  const steps = [];
  // The first steps bring photos in, so that the rest has something to act on.
  steps.push({ action: 'importCard', seed: r.int(2 ** 31) });
  // An undo follows an undoable step often enough that the undo itself is tested. An unpacking
  // left open is now and then undone in a later step, its vault moved to the second drive first
  // more often than not, so that its DNGs come back from the Trash of another drive.
  let undoUnpacking = false;
  for (let i = 1; i < count; i++) {
    let action;
    if (undoUnpacking) {
      action = steps[i - 1].action === 'unpackDngs' && r.chance(0.8) ? 'moveVault' : 'undoUnpacking';
      undoUnpacking = action === 'moveVault';
    } else action = UNDOABLE.has(steps[i - 1].action) && r.chance(0.4) ? 'undoLast' : r.pick(names);
    if (action === 'unpackDngs' && !without.has('undoUnpacking') && r.chance(0.7)) undoUnpacking = true;
    steps.push({ action, seed: r.int(2 ** 31) });
  }
  // Now and then a run ends by taking the library away.
  const last = [...LAST].filter((a) => !without.has(a));
  if (count > 1 && last.length > 0 && r.chance(0.08)) steps[count - 1] = { action: r.pick(last), seed: r.int(2 ** 31) };
  if (huge) withHugeRemoval(steps, hr, 0.75);
  steps.big = big;
  steps.huge = huge;
  steps.enhancer = enhancer;
  steps.removalFirst = true;
  // (A duplicate group's kept copy replaced as the group is resolved: resolveGroup.)
  steps.aimAtKept = true;
  // (Acts aimed inside a step's own window: a group's resolve held between its proofs and its
  // removal's, the clean-up plan between its verdicts and its run, a Move import's copy that a
  // waiting source is to go on the strength of.)
  steps.aimWithin = true;
  // (A removal's own step aimed at its batch's send, and a start's arm at a removal's batch step
  // at its first batch: aimAtSend.)
  steps.aimAtSend = true;
  return steps;
}

// A second program on the same library: a data home of its own whose settings name the library,
// started while the first runs. The library is opened by one program at a time: while the first
// runs, the second starts, but every command that needs the library refuses with a sentence
// naming the program that holds it. Once the first has been killed (a step's kill may land while
// the second starts) the library is free, and the second may open it. Answers what happened.
async function startSecond(world) {
  const first = world.app;
  const home = join(world.root, `second-home-${world.seconds++}`);
  const mine = homeEnv(world);
  const data = [mine.XDG_DATA_HOME, mine.XDG_CONFIG_HOME];
  for (const d of data) {
    const copy = join(home, d.slice(world.home.length + 1));
    mkdirSync(copy, { recursive: true });
    for (const f of b3list([d]).map((x) => x.path).filter((x) => /\/(settings|vaults)\.json$/.test(x))) {
      mkdirSync(dirname(join(copy, f.slice(d.length + 1))), { recursive: true });
      copyFileSync(f, join(copy, f.slice(d.length + 1)));
    }
  }
  let second;
  try {
    second = await launch({ ...world, home });
  } catch (e) {
    return `a second program on the same library did not start: ${e.message.split('\n').slice(0, 3).join(' ').slice(0, 300)}`;
  }
  try {
    const settings = await callCommand(second, 'get_settings');
    const same = settings.ok && settings.value.library_root === world.library;
    if (!same) return `a second program started on another library (${settings.ok ? settings.value.library_root : '?'})`;
    const count = await callCommand(second, 'gallery_count', { filter: {} });
    const queued = await callCommand(second, 'queue_add', { path: world.src.second });
    const letIn = count.ok || queued.ok;
    const refusedInWords = [count, queued].every((a) => !a.ok && typeof a.value === 'string' && a.value.length > 0);
    // The first held the library all along only if it is the program the run has now and it has
    // not ended (its end is waited for a moment: a kill may not have been seen yet).
    const firstRan =
      first && world.app === first && first.child.exitCode === null && first.child.signalCode === null &&
      !(await Promise.race([first.exited, sleep(300).then(() => null)]));
    if (firstRan && letIn)
      throw new CheckFailed(`a second program on the same library was let in while the first held it: gallery_count ${JSON.stringify(count.value).slice(0, 80)}, queue_add ${JSON.stringify(queued.value).slice(0, 80)}`);
    if (firstRan && !refusedInWords)
      throw new CheckFailed(`a second program on the same library was refused without a sentence: ${JSON.stringify(count.value).slice(0, 80)}, ${JSON.stringify(queued.value).slice(0, 80)}`);
    if (letIn) return `a second program opened the library while the first was not running: gallery_count ${JSON.stringify(count.value).slice(0, 80)}`;
    return `a second program on the same library was refused: ${JSON.stringify(count.value).slice(0, 140)}`;
  } finally {
    second.child.kill('SIGTERM');
    const ended = await Promise.race([second.exited, sleep(WAIT_MS).then(() => null)]);
    if (!ended) {
      second.child.kill('SIGKILL');
      await second.exited;
    }
    if (second.report.length > 0) throw new CheckFailed(`the sanitizers reported a fault in the second program:\n${second.report.join('\n')}`);
  }
}

export async function runSteps(steps, { big = false, huge = false, enhancer = false, removalFirst = false, aimAtKept = false, aimWithin = false, aimAtSend = false, binary, tool, killing = true, killChance = 0.35, log = () => {}, called = new Set(), accepted = new Map(), reached = new Set(), secondDrive = new Set(), acts = { made: new Map(), arose: new Map() } }) {
  const root = mkdtempSync(join(tmpdir(), 'orrerium-chaos-'));
  const world = {
    root,
    home: join(root, 'home'),
    other: otherDrive(),
    binary,
    tool,
    killing,
    killChance,
    enhancer,
    huge,
    removalFirst,
    aimAtKept,
    aimWithin,
    aimAtSend,
    steps,
    log,
    called,
    accepted,
    reached,
    secondDrive,
    declared: null,
    action: null,
    imported: new Set(),
    // Bytes of the user's own files the user sent to the Trash from a page (meme files of a folder).
    userSent: new Set(),
    // Where the library stood before it moved (its vault to another drive, renamed).
    pastLibraries: new Set(),
    // The mount points a drive left by a re-point to another (the drive plugged in again elsewhere).
    repointedFrom: new Set(),
    lastContent: new Map(),
    lastUndoable: null,
    cleanupPhase: 0,
    kills: 0,
    restarts: 0,
    checks: 0,
    launches: 0,
    seconds: 0,
    step: -1,
    app: null,
    libraryGone: null,
    broughtBack: false,
    folderCameBack: false,
    pendingNeighbour: null,
    allApps: [],
    // What other builds of the program left, written by the run's tool (followed by the checks).
    leftByOtherBuilds: [],
    seenRows: new Map(),
    // The library files each photo's rows named, as the checks saw them: path -> its bytes.
    photoPlaces: new Map(),
  };
  world.sql = (statement) => sql(world, statement);
  world.onStall = (app, point) => onStall(world, app, point);
  world.rowsNaming = (path) => rowsNaming(world, path);
  world.rowsNamingNow = (path) => rowsNamingNow(world, path);
  world.recordedContents = () =>
    new Set(rows(world, "SELECT COALESCE(content_hash, hash) FROM photos UNION SELECT content_hash FROM artifacts WHERE COALESCE(content_hash,'') <> ''"));
  world.photos = (where) => photos(world, where);
  world.photoRows = () => photoRows(world);
  world.startSecond = () => startSecond(world);
  mkdirSync(world.home, { recursive: true });
  try {
    world.src = sourcesFor(world.home, tool, big, huge);
    world.carriedBy = new Map([sourcesFor.inside]);
    if (big) log(`     (a card of ${ROLL} more pictures)`);
    if (huge) log(`     (a card of ${HUGE} more tiny pictures)`);
    // Every file the run begins with, by its bytes: followed to the end of the run.
    world.fixtures = new Map(b3list([world.src.sources]).filter((f) => !/\.xmp$/i.test(f.path)).map((f) => [f.hash, f.path]));
    await start(world);
    const made = await must(world, 'vault_create', { name: 'Chaos', drive: null });
    void made;
    const settings = await must(world, 'get_settings');
    world.library = settings.library_root;
    if (!world.library) throw new Error('the vault was made but is not open');
    world.neighbour = new Neighbour(world);
    // A run with the enhancement model installed has the AI features on, as a user who
    // installed one has: only then is an enhancement accepted.
    if (enhancer) {
      installEnhancer(world);
      log(`     (the enhancement model ${ENHANCER} installed)`);
    }
    // Videos come in too, as for a user who keeps them with their photos.
    await must(world, 'set_settings', { newSettings: { ...settings, include_videos: true, video_import_policy: 'move_videos_to_folder', ...(enhancer ? { ai_enabled: true } : {}) } });
    for (const [i, s] of steps.entries()) {
      world.step = i;
      // The neighbour's draws are its own, so that the step's own stay as they were.
      world.nr = rng((s.seed ^ 0x5bd1e995) >>> 0);
      if (i > 0)
        try {
          await world.neighbour.between(world.nr);
        } catch (e) {
          throw Object.assign(e, { stepIndex: i });
        }
      await armBefore(world, s);
      let said;
      const before = snapshot(world);
      // Where the catalog's jobs and undo entries stood as an undoable step began: a job the
      // restart after its kill resumes is then told from the step's own, and so are its entries.
      // An undo's own marks tell an import of an earlier step, resumed by the restart after the
      // undo's kill, from the undo's doing.
      world.marks = UNDOABLE.has(s.action) || s.action === 'undoLast' ? marks(world) : null;
      world.resumedEarlier = [];
      world.undoableDone = false;
      world.cancelled = false;
      world.userRng = world.quietKillChance === undefined ? rng((s.seed ^ 0x7f4a7c15) >>> 0) : null;
      // What the user does by hand now and then (its own draws): a photo renamed in the file
      // manager, a folder replaced by a link, the Trash emptied before an undo.
      const hand = rng((s.seed ^ 0x2b992ddf) >>> 0);
      if (i > 0 && hand.chance(0.1)) await world.neighbour.act(hand, hand.chance(0.75) ? 'renameByHand' : 'folderToLink');
      if (s.action === 'undoLast' && hand.chance(0.12)) await world.neighbour.act(hand, 'emptyTrash');
      world.action = s.action;
      world.declared = COMMANDS[s.action] ? new Set(COMMANDS[s.action]) : null;
      try {
        said = await ACTIONS[s.action](world, rng(s.seed));
        if (s.action !== 'undoLast' && s.action !== 'restart')
          world.lastUndoable = world.undoableDone && !world.cancelled ? { what: `${s.action}: ${said}`, snapshot: before, marks: world.marks, resumedEarlier: world.resumedEarlier } : null;
        if (s.action === 'undoLast') world.lastUndoable = null;
      } catch (e) {
        world.lastUndoable = null;
        world.declared = null;
        if (e instanceof CheckFailed) throw Object.assign(e, { stepIndex: i });
        if (e instanceof Crashed || (await crashedNow(world))) {
          // Killed at one of its own file steps: started again, and what it left resumed.
          said = e instanceof Crashed ? e.message : `the program killed itself at ${world.app.crashedAt ?? world.app.armed}`;
          world.kills++;
          try {
            const at = world.app.crashedAt ?? world.app.armed;
            await settleNeighbour(world);
            await restart(world, { arm: false });
            await check(world, `after the restart from the crash point ${at}`);
          } catch (again) {
            throw Object.assign(again, { stepIndex: i });
          }
        } else {
          // A command that failed to answer counts against the program only when the checks
          // then fail; a step whose set-up did not fit the library as it stands is skipped.
          said = `step failed: ${e.message.slice(0, 200)}`;
          try {
            await settleNeighbour(world);
          } catch (again) {
            throw Object.assign(again, { stepIndex: i });
          }
        }
      }
      world.declared = null;
      if (world.quietKillChance !== undefined) {
        world.killChance = world.quietKillChance;
        delete world.quietKillChance;
      }
      log(`  ${i + 1}. ${s.action}: ${said}`);
      try {
        await check(world, `after step ${i + 1} (${s.action})`);
      } catch (e) {
        throw Object.assign(e, { stepIndex: i });
      }
    }
    await stop(world);
    return { ok: true, kills: world.kills, restarts: world.restarts, checks: world.checks, changes: world.neighbour.changes };
  } catch (e) {
    if (world.app) {
      world.app.child.kill('SIGKILL');
      await world.app.exited;
    }
    if (world.neighbour && !(e instanceof CheckFailed && e.message.includes('neighbour:')))
      e.message += `\nthe neighbour's changes:\n${world.neighbour.log.map((l) => `  step ${l.step} ${l.act}: ${l.what}${l.bytes ? ` (wrote ${String(l.bytes).slice(0, 120)})` : ''}`).join('\n') || '  none'}`;
    return { ok: false, error: e, failedAt: e.stepIndex ?? null, kills: world.kills, restarts: world.restarts, checks: world.checks, changes: world.neighbour?.changes ?? 0, root };
  } finally {
    // The acts this run made, and the aimed acts' situations that arose in it, for the coverage.
    for (const [held, count] of [[world.neighbour?.made, acts.made], [world.neighbour?.arose, acts.arose]])
      for (const act of held ?? []) count.set(act, (count.get(act) ?? 0) + 1);
    // No program of the run outlives it (one left held at a stall, a second one).
    for (const app of world.allApps)
      if (app.child.exitCode === null && app.child.signalCode === null) {
        app.child.kill('SIGKILL');
        await Promise.race([app.exited ?? sleep(500), sleep(10_000)]);
      }
    unmountDrive(world);
    if (!process.env.ORRERIUM_CHAOS_KEEP) {
      try {
        rmSync(root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
        if (world.other) rmSync(world.other, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
      } catch (e) {
        log(`     (the run's folder could not be removed whole: ${e.message})`);
      }
    }
  }
}

// The shortest sequence found that still fails: drop one step at a time while it does.
export async function shrink(steps, options, budget = 25) {
  let current = steps;
  let changed = true;
  while (changed && budget > 0) {
    changed = false;
    for (let i = current.length - 1; i >= 1 && budget > 0; i--) {
      const candidate = current.filter((_, j) => j !== i);
      budget--;
      const result = await runSteps(candidate, options);
      if (!result.ok) {
        current = candidate.slice(0, (result.failedAt ?? candidate.length - 1) + 1);
        changed = true;
        break;
      }
    }
  }
  return current;
}
