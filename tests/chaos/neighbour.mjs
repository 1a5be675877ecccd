// The neighbour: what a user, a sync tool or another program does to a library, its sources and
// its folders while Orrerium works on them. An actor of the run, drawn from each step's seed like
// the rest: between steps and while a step's job runs it changes files behind the program's back,
// and it writes down every change it makes, with the bytes it wrote, so that the checks can tell
// the program's doing from its own:
//   - a file it wrote must stay as it wrote it, unless the program took it in under a row that
//     proves those very bytes (a source read by an import, a photo's own bytes put back by hand):
//     deleting, moving, overwriting or sending it to the Trash is the program's fault, a refusal
//     with a sentence is fine;
//   - no row may prove bytes it wrote that the program never recorded;
//   - what it damaged (a photo's file flipped, truncated, swapped or replaced by a link) is its
//     doing: the consistency check's lines about those files are its, and a photo whose only
//     bytes it destroyed is not the program's loss (the bytes it displaced are kept aside).

import { execFileSync, spawn } from 'node:child_process';
import {
  closeSync,
  existsSync,
  fstatSync,
  lstatSync,
  openSync,
  mkdirSync,
  readFileSync,
  readdirSync,
  readlinkSync,
  renameSync,
  rmSync,
  statSync,
  symlinkSync,
  truncateSync,
  writeFileSync,
  writeSync,
  copyFileSync,
} from 'node:fs';
import { basename, dirname, join, relative } from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function b3(path) {
  return execFileSync('b3sum', ['--no-names', path], { encoding: 'utf8' }).trim();
}

// A JPEG's bytes with every XMP segment taken out, every other byte kept in order; null when
// its header cannot be walked up to its scan. What is left of a copy the program wrote its
// details into is what it was before, when it had no packet of its own.
const XMP_SIGNATURE = Buffer.from('http://ns.adobe.com/xap/1.0/\0', 'latin1');
export function withoutXmp(bytes) {
  if (bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) return null;
  const kept = [bytes.subarray(0, 2)];
  let i = 2;
  while (i < bytes.length) {
    if (bytes[i] !== 0xff) return null;
    let m = i;
    while (m < bytes.length && bytes[m] === 0xff) m++;
    if (m >= bytes.length) return null;
    const marker = bytes[m];
    if (marker === 0xda || marker === 0xd9) {
      kept.push(bytes.subarray(i));
      return Buffer.concat(kept);
    }
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      kept.push(bytes.subarray(i, m + 1));
      i = m + 1;
      continue;
    }
    if (m + 2 >= bytes.length) return null;
    const end = m + 1 + ((bytes[m + 1] << 8) | bytes[m + 2]);
    if (end > bytes.length) return null;
    const xmp = marker === 0xe1 && bytes.subarray(m + 3, m + 3 + XMP_SIGNATURE.length).equals(XMP_SIGNATURE);
    if (!xmp) kept.push(bytes.subarray(i, end));
    i = end;
  }
  return null;
}

// The BLAKE3 of each of `paths` that is still there, in one call: path -> hash.
function b3many(paths) {
  const out = new Map();
  for (let i = 0; i < paths.length; i += 200) {
    let text = '';
    try {
      text = execFileSync('b3sum', paths.slice(i, i + 200), { encoding: 'utf8' });
    } catch (e) {
      text = e.stdout ?? '';
    }
    for (const line of text.split('\n').filter(Boolean)) {
      const at = line.indexOf('  ');
      if (at > 0) out.set(line.slice(at + 2), line.slice(0, at));
    }
  }
  return out;
}

function b3bytes(bytes) {
  return execFileSync('b3sum', ['--no-names'], { input: bytes, encoding: 'utf8' }).trim();
}

function isFile(p) {
  try {
    return lstatSync(p).isFile();
  } catch {
    return false;
  }
}

// Every ordinary file below `dir` (links and folders aside) that `keep` takes.
export function walkFiles(dir, keep = () => true) {
  const out = [];
  const walk = (d) => {
    let names;
    try {
      names = readdirSync(d);
    } catch {
      return;
    }
    for (const n of names) {
      const p = join(d, n);
      let st;
      try {
        st = lstatSync(p);
      } catch {
        continue;
      }
      if (st.isDirectory()) walk(p);
      else if (st.isFile() && keep(p)) out.push(p);
    }
  };
  walk(dir);
  return out;
}

// What the neighbour's acts are called in logs, in ORRERIUM_CHAOS_NEIGHBOUR_WITHOUT and in a
// kept sequence's "why".
export const NEIGHBOUR_ACTS = [
  'flipByte',
  'swapPhotos',
  'truncate',
  'linkInstead',
  'plant',
  'editSidecar',
  'restoreFromTrash',
  'folderAwayAndBack',
  'deleteLibraryDuringGo',
  'holdCatalogLock',
  'secondInstance',
  'putBack',
];

// What a user does by hand, drawn apart from the acts above.
export const USER_ACTS = ['renameByHand', 'folderToLink', 'emptyTrash'];

// Acts the run aims at one file it names, at the moment it chooses (drawn apart from the acts
// above, so that the kept sequences draw those as they drew them); and the user's Stop of an
// undo held once its first photo is home.
export const AIMED_ACTS = ['strangerAtKept', 'strangerInResolve', 'strangerAtWaitingCopy', 'strangerInPlan', 'stopUndoPartway'];

// Acts that meet a fault known and not yet mended (each written down with its replay): left out
// unless ORRERIUM_CHAOS_ALL is set, so that the kept seeds and a soak look past it; "act@action"
// leaves the act out only while that action's job runs. Remove a name once its fault is mended.
export const KNOWN_OPEN_ACTS = [];

// The Trashes a run's files may be sent to: the home's, and those of the other file systems
// at their top folder.
export function trashRoots(world) {
  const tops = [world.other, world.drive].filter(Boolean);
  return [join(world.home, '.local', 'share', 'Trash'), ...tops.flatMap((t) => [join(t, '.Trash-0'), join(t, `.Trash-${process.getuid()}`)])].filter((t, i, all) => all.indexOf(t) === i);
}

// The items the Trashes hold: each file or folder with the place its record says it was sent
// from (a drive's Trash records it below the drive's top folder).
export function trashItems(world) {
  const out = [];
  for (const t of trashRoots(world)) {
    for (const info of walkFiles(join(t, 'info'), (p) => p.endsWith('.trashinfo'))) {
      let original = null;
      try {
        const m = readFileSync(info, 'utf8').match(/^Path=(.*)$/m);
        if (m) original = decodeURIComponent(m[1]);
      } catch {}
      if (!original) continue;
      if (!original.startsWith('/')) original = join(dirname(t), original);
      out.push({ original, file: join(t, 'files', basename(info).slice(0, -'.trashinfo'.length)), info });
    }
  }
  return out;
}

// The keys of a map or set of paths below `from` put below `to` (other keys stay).
export function movePaths(held, from, to) {
  const below = (k) => typeof k === 'string' && (k === from || k.startsWith(`${from}/`));
  for (const k of [...held.keys()].filter(below)) {
    const there = `${to}${k.slice(from.length)}`;
    if (held instanceof Map) {
      held.set(there, held.get(k));
      held.delete(k);
    } else {
      held.add(there);
      held.delete(k);
    }
  }
}

export class Neighbour {
  constructor(world) {
    this.world = world;
    this.aside = join(world.root, 'neighbour-aside');
    mkdirSync(this.aside, { recursive: true });
    // Every file the neighbour wrote, by absolute path: { kind: 'file'|'link', hash|target, act, step, ours }.
    // `ours` marks bytes that are a photo's own (put back from the Trash or from aside): the
    // program may take those for the photo's file.
    this.written = new Map();
    // Library files it damaged: path -> { asideCopy, hash } of the bytes that stood there.
    this.damaged = new Map();
    // Files a folder moved away brought back beside one the program made again meanwhile, and
    // staging copies a deleted library brought back when it was put back: where they stand is
    // the neighbour's doing.
    this.broughtBack = new Set();
    this.consented = new Set();
    // What the user threw away (a Trash emptied, a Trash item removed, a photo's bytes the
    // neighbour had put back overwritten by a backup): the place each file had, as its Trash
    // record says it was sent from (or where it stood), with the bytes it held. A loss is the
    // user's only when the file thrown away was the photo's own, from its own place: equal bytes
    // thrown away from elsewhere (a source a Move import sent to the Trash) excuse nothing.
    this.thrownAway = new Map();
    // Library folders it replaced by a link: every file below one is reached through a link.
    this.linkedFolders = new Set();
    this.sourcesChanged = new Set();
    // Files it was writing over in place as another program moved them away ("<dev>:<ino>" ->
    // { path, hash, step }): see `writeInPlace`.
    this.movedAsWritten = new Map();
    // Called with the path once a file written in place is open, before the look at its name
    // (the tests' way to move it away as it is opened).
    this.whileWriting = null;
    // The bytes of files the user agreed may go to the Trash.
    this.consentedBytes = new Set();
    this.changes = 0;
    this.log = [];
    // The acts made in this run, and the moments an aimed act's situation arose (a step ran
    // where one of them may land): what the coverage counts, run by run.
    this.made = new Set();
    this.arose = new Set();
    this.lockers = [];
    const without = new Set((process.env.ORRERIUM_CHAOS_NEIGHBOUR_WITHOUT ?? '').split(',').filter(Boolean));
    if (!process.env.ORRERIUM_CHAOS_ALL) for (const a of KNOWN_OPEN_ACTS) without.add(a);
    this.acts = NEIGHBOUR_ACTS.filter((a) => !without.has(a));
    this.userActs = USER_ACTS.filter((a) => !without.has(a));
    this.aimedActs = AIMED_ACTS.filter((a) => !without.has(a));
    this.leftOut = without;
    this.withoutDuring = [...without].filter((a) => a.includes('@')).map((a) => a.split('@'));
  }

  // The library moved as a whole (its vault copied to another drive and its old place removed):
  // what the neighbour wrote or damaged in it is followed to where the move left it. A record
  // follows its file to the new place only when the new place holds what the neighbour wrote
  // (the move copied it as written), or when the new place holds neither that nor the photo's
  // own bytes and the old place no longer holds it either (the move carried it and the program
  // changed it there, answerable at the new place). Where the new place holds the photo's own
  // bytes (the move copied before the damage), the damage and the record stay with the old
  // place: the file changed after its proof stays there, and one gone from there is the old
  // place's loss. An act at the old place that came after the move had carried the file (bytes
  // put back there once the move was done) leaves the new place as the neighbour's earlier acts
  // made it: the earlier write the new place holds is followed there, and so is the damage the
  // bytes put back mended only at the old place. A photo it damaged stays damaged wherever a
  // copy of its damaged file stands.
  // `asIs`: every file moved as it stood (the drive plugged in under another mount point), so
  // every record follows, true or not, to be told at the new place.
  moved(from, to, { asIs = false } = {}) {
    const below = (k) => typeof k === 'string' && (k === from || k.startsWith(`${from}/`));
    if (asIs) {
      for (const held of Object.values(this)) if (held instanceof Map || held instanceof Set) movePaths(held, from, to);
      return;
    }
    const there = (k) => `${to}${k.slice(from.length)}`;
    const stands = (k) => lstatSync(k, { throwIfNoEntry: false }) !== undefined;
    // The photos whose damage stays at the old place: the new place holds their own bytes. A
    // file damaged twice, once before the move's copy and once after, went to the new place
    // with the first damage, which follows it there.
    const damagedStayed = new Set();
    const ownAt = (n, k) => this.damaged.has(k) && isFile(n) && b3(n) === this.damaged.get(k).hash;
    for (const [k, w] of [...this.written].filter(([k]) => below(k))) {
      const n = there(k);
      const atOld = matches(k, w);
      let earlier = null;
      for (let e = w.before; e && !earlier; e = e.before) if (matches(n, e)) earlier = e;
      const own = ownAt(n, k);
      const carried = matches(n, w) || (!atOld && !earlier && !own);
      if (carried) {
        this.written.set(n, w);
        if (!atOld) this.written.delete(k);
        continue;
      }
      if (earlier) this.written.set(n, earlier);
      // A photo's file the neighbour had taken away (renamed or deleted by hand, which leaves no
      // write behind it) before it wrote this one there: nothing at the new place is that absence
      // carried, and the damage goes with it, while the later file stays followed where it is.
      else if (!w.before && this.damaged.has(k) && !stands(n)) this.damaged.set(n, this.damaged.get(k));
      if (own && !w.repaired) damagedStayed.add(k);
      if (w.repaired) this.damaged.set(n, w.repaired);
    }
    for (const held of Object.values(this)) {
      if (held === this.written || !(held instanceof Map || held instanceof Set)) continue;
      for (const k of [...held.keys()].filter(below)) {
        if (held === this.damaged && damagedStayed.has(k)) continue;
        const n = there(k);
        if (stands(n) || !stands(k)) held instanceof Map ? held.set(n, held.get(k)) : held.add(n);
        if (!stands(k)) held.delete(k);
      }
    }
  }

  // Where a folder is put aside by renaming it: on its own file system (the library moved to
  // the run's second drive has an aside of its own there).
  asideFor(path) {
    const d = this.world.drive;
    if (!d || !path.startsWith(`${d}/`)) return this.aside;
    const there = join(d, 'neighbour-aside');
    mkdirSync(there, { recursive: true });
    return there;
  }

  // The acts that may be drawn while the current action's job runs.
  actsDuring() {
    const action = this.world.action;
    return this.acts.filter((a) => !this.withoutDuring.some(([act, during]) => act === a && during === action));
  }

  note(act, what, extra = {}) {
    this.changes++;
    this.made.add(act);
    const line = { step: this.world.step + 1, act, what, ...extra };
    this.log.push(line);
    this.world.log(`     neighbour: ${act}: ${what}${extra.bytes ? ` (wrote ${extra.bytes.length > 96 ? `${extra.bytes.slice(0, 96)}…` : extra.bytes})` : ''}`);
  }

  // Records what now stands at `path` as the neighbour's. Written through a library folder it
  // replaced by a link, it wrote the file where the link leads as well: that one is recorded too.
  // `bytes` ({ hash, size }): what the neighbour knows it wrote, taken without reading the name
  // again (the program may have moved the file on by then).
  wrote(path, act, ours = false, bytes = null) {
    this.record(path, act, ours, bytes);
    for (const f of this.linkedFolders)
      if (path.startsWith(`${f}/`) && isSymlink(f)) {
        let target = null;
        try {
          target = readlinkSync(f);
        } catch {}
        if (target) this.record(join(target.startsWith('/') ? target : join(dirname(f), target), path.slice(f.length + 1)), act, ours, bytes);
      }
  }

  record(path, act, ours, bytes = null) {
    let st;
    try {
      st = lstatSync(path);
    } catch {
      if (!bytes) {
        this.written.delete(path);
        return;
      }
    }
    if (bytes && (!st || !st.isSymbolicLink())) st = { size: bytes.size, isSymbolicLink: () => false };
    // What the rows say is read after the change is made, and the program may take the catalog
    // away meanwhile (a vault move removing its old place): the change is recorded all the same,
    // with what the run saw before, never left out because the catalog could not be read.
    const seen = () => new Set(this.world.seenRows?.get(path) ?? []);
    if (st.isSymbolicLink()) {
      const target = readlinkSync(path);
      this.written.set(path, { kind: 'link', target, act, step: this.world.step + 1, ours, rows: this.asked(() => this.world.rowsNaming?.(path), seen), before: this.written.get(path) });
      return;
    }
    const hash = bytes?.hash ?? b3(path);
    const rows = this.asked(() => this.world.rowsNaming?.(path), seen);
    // And every content any row records as it wrote: bytes a row already recorded elsewhere
    // (a photo's own, swapped in) are no bytes the program could take for new ones.
    const known = this.asked(() => this.world.recordedContents?.(), () => new Set());
    // Bytes that are the very ones the neighbour displaced from a photo's file (two files of
    // the same bytes swapped, say) are the photo's own again.
    const own = ours || this.damaged.get(path)?.hash === hash;
    // The rows that named this file as the neighbour wrote it: a row recorded after it, that
    // records other bytes than these, records bytes the program never had there. What it wrote
    // there before is kept with it (`before`): a move of the library may have carried that.
    // `named` holds only the rows naming it at that moment: bytes one of them records are the
    // ones the program proves there as that row's.
    const named = this.asked(() => this.world.rowsNamingNow?.(path), () => new Set());
    // When it wrote (`at`): an undo's refusal, proven before a put-back during it, is told apart
    // from one made over bytes that were back before the undo was asked for.
    this.written.set(path, { kind: 'file', hash, size: st.size, act, step: this.world.step + 1, at: Date.now(), ours: own, rows, named, known, inside: Boolean(this.world.insideStall), before: this.written.get(path) });
  }

  // What the catalog answers, or `fallback()` where it cannot be read: what the neighbour then
  // knows of the rows excuses less, never more.
  asked(ask, fallback) {
    try {
      return ask() ?? fallback();
    } catch (e) {
      this.world.log(`     (the catalog could not be read as the neighbour recorded its change: ${String(e.message).split('\n')[0].slice(0, 160)})`);
      return fallback();
    }
  }

  // Keeps aside the bytes that stood at a library photo's file before the neighbour damaged it.
  keepAside(path) {
    if (this.damaged.has(path) || !isFile(path)) return;
    const copy = join(this.aside, `${this.damaged.size}-${basename(path)}`);
    copyFileSync(path, copy);
    // A side file edited is the user's edit, not a damaged photo: the program may carry it with
    // its photo (and must not lose it).
    this.damaged.set(path, { asideCopy: copy, hash: b3(copy), sidecar: /\.xmp$/i.test(path) });
  }

  libraryPhotoFiles() {
    const w = this.world;
    return w
      .photos()
      .map((p) => ({ ...p, path: join(w.library, p.rel) }))
      .filter((p) => isFile(p.path));
  }

  sourceFiles() {
    return walkFiles(this.world.src.sources, (p) => !p.endsWith('.zip'));
  }

  // The files of the folder a Move import's Go brings in that it may send to the Trash: a RAW
  // never goes, a side file goes with its photo.
  goSources() {
    const folder = this.world.goFolder;
    return this.sourceFiles().filter((p) => (!folder || p.startsWith(`${folder}/`)) && isFile(p) && !/\.(cr2|cr3|nef|arw|dng|raf|orf|rw2|xmp)$/i.test(p));
  }

  sidecars() {
    const w = this.world;
    return [...walkFiles(w.src.sources), ...walkFiles(w.library, (p) => !p.includes('/.orrerium/'))].filter((p) => /\.xmp$/i.test(p));
  }

  // Some changes between two steps (none most of the time).
  async between(r) {
    const n = r.chance(0.45) ? 1 + (r.chance(0.3) ? 1 : 0) : 0;
    for (let i = 0; i < n; i++) await this.act(r, r.pick(this.acts.filter((a) => a !== 'deleteLibraryDuringGo' && a !== 'folderAwayAndBack')));
  }

  // A change while a step's job runs: started after a short wait; resolves once it is made
  // (a folder moved away is back, a lock held is let go), to { failed } when a check failed.
  during(r, { go = false } = {}) {
    if (!r.chance(0.4)) return null;
    const choices = this.actsDuring().filter((a) => a !== 'deleteLibraryDuringGo' || go);
    const act = go && choices.includes('deleteLibraryDuringGo') && r.chance(0.15) ? 'deleteLibraryDuringGo' : r.pick(choices.filter((a) => a !== 'deleteLibraryDuringGo'));
    const wait = r.int(400);
    return (async () => {
      await sleep(wait);
      try {
        return await this.act(r, act);
      } catch (e) {
        // A check that failed is the run's end: handed to the settling, which throws it (a
        // rejection here could come before anything awaits it).
        if (e.check) return { failed: e };
        this.world.log(`     neighbour: ${act} could not be done: ${e.message.slice(0, 160)}`);
        return null;
      }
    })();
  }

  // While a Move import's Go runs: as soon as the library holds a copy of a source that may go
  // to the Trash (a RAW never does, a side file goes with its photo) and the source still holds
  // those bytes, a byte of that source is changed. Its source's last look comes later (the Go
  // sends its moved sources at its checkpoints), so the source must then stay where it is: the
  // library never took in what it holds now. Gives up once the Go has ended or after a while.
  async sourceAfterCopy(r) {
    const w = this.world;
    const until = Date.now() + 6000;
    while (Date.now() < until && w.goMode === 'move') {
      const sources = new Map();
      for (const [p, h] of b3many(this.goSources())) sources.set(h, p);
      const copies = [...b3many(walkFiles(w.library, (x) => !x.includes('/.orrerium/') && !basename(x).startsWith('.')))].filter(([, h]) => sources.has(h));
      if (copies.length > 0) {
        const [copy, h] = r.pick(copies);
        const source = sources.get(h);
        const done = this.flipAt(r, source);
        if (done) w.goChangedSources?.push({ source, hash: this.written.get(source)?.hash, copy, step: w.step + 1 });
        return done;
      }
      if (sources.size === 0) return null;
      await sleep(15);
    }
    return null;
  }

  // An act inside a step held at one of its file steps (a stall). In a Move import held as a
  // copy is placed: a byte of that copy changed, or of the source it was made from, before the
  // source may go (a source goes only while it holds what was copied, and only while a copy
  // that holds those bytes stays); otherwise one of the acts that change files.
  async inside(r, point) {
    const w = this.world;
    // A group's resolve held between its own proofs and its removal's: the kept copy or one
    // that goes replaced by a stranger of its length.
    if (point === 'resolve.proven' && w.resolving) {
      this.arose.add('strangerInResolve');
      const { kept, going } = w.resolving;
      const path = going.length === 0 || r.chance(0.6) ? kept : r.pick(going);
      const done = path ? this.aim(r, 'strangerInResolve', path) : null;
      if (done) w.resolving.replaced.push(done);
      return done;
    }
    // A Move import drawn since: now and then the copy a waiting source is to go on the strength
    // of is replaced by a stranger of its length (its own draw, ahead of the others).
    const waiting = w.aimWithin && w.goMode === 'move' && ['copy_in.placed', 'move.placed', 'placement.placed'].includes(point);
    if (waiting && (point === 'placement.placed' || r.chance(0.5))) {
      const done = this.atWaitingCopy(r);
      if (done) return done;
    }
    if (w.goMode === 'move' && (point === 'copy_in.placed' || point === 'move.placed') && r.chance(0.75)) {
      // The newest copy whose source may still go: one a Move import sends to the Trash (a RAW
      // never goes, a side file goes with its photo) and that still holds the copy's bytes. The
      // sources of every copy placed so far wait for the run's next checkpoint, so a change to
      // one now lands after its copy was proven and before its source's last look.
      const sources = new Map();
      for (const [p, h] of b3many(this.goSources())) sources.set(h, p);
      const candidates = walkFiles(w.library, (x) => !x.includes('/.orrerium/') && !basename(x).startsWith('.'))
        .map((p) => ({ p, t: lstatSync(p).ctimeMs }))
        .sort((a, b) => b.t - a.t);
      let newest = candidates[0] ?? null;
      for (const c of candidates) {
        const source = sources.get(b3(c.p));
        if (source) {
          newest = { ...c, source };
          break;
        }
      }
      if (newest) {
        const h = b3(newest.p);
        const source = newest.source ?? this.sourceFiles().find((p) => isFile(p) && b3(p) === h);
        if (source && r.chance(0.5)) {
          const done = this.flipAt(r, source);
          if (done) w.goChangedSources.push({ source, hash: this.written.get(source)?.hash, copy: newest.p, step: w.step + 1 });
          return done;
        }
        if (source) {
          const done = this.flipAt(r, newest.p);
          if (done) w.goDamaged.push({ copy: newest.p, source, hash: h, step: w.step + 1 });
          return done;
        }
      }
    }
    const acts = ['flipByte', 'swapPhotos', 'truncate', 'linkInstead', 'plant', 'editSidecar', 'restoreFromTrash'].filter((a) => this.acts.includes(a));
    return this.act(r, r.pick(acts));
  }

  // A library copy whose bytes a source of the running Move import still holds, recorded by a
  // photo's row as holding them, and the only file of the library that holds them (so that
  // the source may go on the strength of that copy alone): replaced by a stranger, noted for
  // the check that the source then stays.
  atWaitingCopy(r) {
    const w = this.world;
    const sources = new Map();
    for (const [p, h] of b3many(this.goSources())) sources.set(h, p);
    if (sources.size === 0) return null;
    const held = b3many(walkFiles(w.library, (x) => !x.includes('/.orrerium/') && !basename(x).startsWith('.')));
    const count = new Map();
    for (const h of held.values()) count.set(h, (count.get(h) ?? 0) + 1);
    const recorded = new Map(w.photoRows().map((p) => [join(w.library, p.rel), p]));
    const candidates = [...held]
      .filter(([p, h]) => sources.has(h) && count.get(h) === 1 && recorded.get(p) && (recorded.get(p).content || recorded.get(p).hash) === h && !this.damaged.has(p))
      .sort(([a], [b]) => (a < b ? -1 : 1));
    if (candidates.length === 0) return null;
    const [copy, hash] = r.pick(candidates);
    const done = this.aim(r, 'strangerAtWaitingCopy', copy);
    if (done) w.goDamaged.push({ copy, source: sources.get(hash), hash, step: w.step + 1, aimed: true });
    return done;
  }

  async act(r, name) {
    if (!name || !(this.acts.includes(name) || this.userActs.includes(name))) return null;
    return this[name](r);
  }

  // An act aimed at `path`; null where it is left out or cannot be done there.
  aim(r, name, path) {
    if (!this.aimedActs.includes(name)) return null;
    return this[name](r, path);
  }

  // The copy of a duplicate group the user chose to keep, replaced just before the group is
  // resolved by a stranger of the neighbour's own of the very same length (a sync tool settling
  // a conflict with another computer's file): only a proof of the content tells the two apart,
  // and the other copies may go only while the kept one holds the photo's bytes.
  strangerAtKept(r, path) {
    return this.stranger(r, path, 'strangerAtKept');
  }

  // The same, inside a group's resolve held once it has proven its copies and before its removal
  // proves them again: the copy it keeps, or one of those it sends to the Trash. The removal
  // must see the change: the kept one holding a stranger, nothing goes; a stranger where a copy
  // that goes stood, that stranger stays.
  strangerInResolve(r, path) {
    return this.stranger(r, path, 'strangerInResolve');
  }

  // Inside a Move import held at a copy it places: the library copy a waiting source is to go
  // on the strength of (one this Go placed and recorded, or the library photo a declined
  // duplicate repeats), before the checkpoint's last look at it.
  strangerAtWaitingCopy(r, path) {
    return this.stranger(r, path, 'strangerAtWaitingCopy');
  }

  // Between the clean-up plan's verdicts and its run: the copy a set keeps, or one of the
  // copies the plan sends to the Trash.
  strangerInPlan(r, path) {
    return this.stranger(r, path, 'strangerInPlan');
  }

  stranger(r, path, act) {
    if (!isFile(path)) return null;
    const was = readFileSync(path);
    if (was.length === 0) return null;
    this.keepAside(path);
    const bytes = strangerLike(was, r.int(2 ** 31));
    if (r.chance(0.5)) this.writeInPlace(path, bytes);
    else {
      // Written beside it and renamed over it, as a sync tool writes: another file at the name.
      const beside = join(dirname(path), `.${basename(path)}.neighbour-stranger`);
      writeFileSync(beside, bytes);
      renameSync(beside, path);
    }
    this.wrote(path, act);
    this.note(act, `${path} replaced by a stranger of ${bytes.length} bytes`, { hash: this.written.get(path)?.hash });
    return path;
  }

  // Writes `bytes` over the file at `path` in place, as an editor saves into the file it opened.
  // Its name is looked up before the file is cut to nothing, and another program may move the
  // file away in between (a Move import sending it to the Trash, whose looks before and after
  // its rename both come before the cut): the bytes then land in the file where the move took
  // it, with nothing at `path`, and no program can see a write that comes after its last look.
  // Such a file is remembered by its device and inode with what was written in it: those bytes,
  // wherever the file went, are the neighbour's, not the program's doing. (Once the file is open
  // and cut, a move of it is one the program's looks see, as the cut changed it.)
  writeInPlace(path, bytes) {
    const fd = openSync(path, 'w');
    try {
      const opened = fstatSync(fd, { bigint: true });
      this.whileWriting?.(path);
      const named = lstatSync(path, { bigint: true, throwIfNoEntry: false });
      if (!named || named.dev !== opened.dev || named.ino !== opened.ino)
        this.movedAsWritten.set(`${opened.dev}:${opened.ino}`, { path, hash: b3bytes(bytes), step: this.world.step + 1 });
      const all = Buffer.from(bytes);
      for (let done = 0; done < all.length; ) done += writeSync(fd, all, done, all.length - done);
    } finally {
      closeSync(fd);
    }
  }

  // Whether the file at `file` is one the neighbour was writing over in place as another
  // program moved it away, holding what it wrote there.
  wroteAsMoved(file) {
    const st = lstatSync(file, { bigint: true, throwIfNoEntry: false });
    const w = st?.isFile() ? this.movedAsWritten.get(`${st.dev}:${st.ino}`) : null;
    return Boolean(w && b3(file) === w.hash);
  }

  flipByte(r) {
    const pool = r.chance(0.6) ? this.libraryPhotoFiles().map((p) => p.path) : [...this.sourceFiles(), ...this.sidecars()];
    if (pool.length === 0) return null;
    return this.flipAt(r, r.pick(pool));
  }

  flipAt(r, path) {
    if (path.startsWith(this.world.library)) this.keepAside(path);
    const bytes = readFileSync(path);
    if (bytes.length === 0) return null;
    this.ownBytesCarriedHere(path, b3bytes(bytes));
    if (path.startsWith(`${this.world.src.sources}/`)) this.sourcesChanged.add(b3bytes(bytes));
    const at = r.int(bytes.length);
    const was = bytes[at];
    bytes[at] = was ^ (1 + r.int(255));
    this.writeInPlace(path, bytes);
    this.wrote(path, 'flipByte');
    this.note('flipByte', `${path} at byte ${at}`, { bytes: `0x${was.toString(16)} -> 0x${bytes[at].toString(16)}`, hash: this.written.get(path)?.hash });
    return path;
  }

  swapPhotos(r) {
    const files = this.libraryPhotoFiles();
    if (files.length < 2) return null;
    const a = r.pick(files);
    const b = r.pick(files.filter((f) => f.path !== a.path));
    const fresh = [a.path, b.path].filter((p) => !this.damaged.has(p));
    this.keepAside(a.path);
    this.keepAside(b.path);
    const tmp = `${a.path}.neighbour-swap`;
    renameSync(a.path, tmp);
    try {
      renameSync(b.path, a.path);
    } catch (e) {
      // The program moved b's file since the list was read: a swap that cannot be done leaves
      // nothing changed, never a's file under a name no one knows.
      renameSync(tmp, a.path);
      for (const p of fresh) this.damaged.delete(p);
      throw e;
    }
    renameSync(tmp, b.path);
    this.wrote(a.path, 'swapPhotos');
    this.wrote(b.path, 'swapPhotos');
    this.note('swapPhotos', `${a.path} <-> ${b.path}`, { bytes: `${this.written.get(a.path)?.hash} / ${this.written.get(b.path)?.hash}` });
    return a.path;
  }

  truncate(r) {
    const pool = r.chance(0.7) ? this.libraryPhotoFiles().map((p) => p.path) : this.sourceFiles();
    if (pool.length === 0) return null;
    const path = r.pick(pool);
    if (path.startsWith(this.world.library)) this.keepAside(path);
    const size = statSync(path).size;
    const length = r.chance(0.3) ? 0 : r.int(Math.max(1, size));
    this.ownBytesCarriedHere(path, b3(path));
    if (path.startsWith(`${this.world.src.sources}/`)) this.sourcesChanged.add(b3(path));
    truncateSync(path, length);
    this.wrote(path, 'truncate');
    this.note('truncate', `${path} from ${size} to ${length} bytes`, { hash: this.written.get(path)?.hash });
    return path;
  }

  linkInstead(r) {
    const files = this.libraryPhotoFiles();
    if (files.length < 1) return null;
    const a = r.pick(files);
    const others = files.filter((f) => f.path !== a.path);
    const target = others.length > 0 && r.chance(0.7) ? r.pick(others).path : this.userFile(r);
    this.keepAside(a.path);
    rmSync(a.path);
    symlinkSync(target, a.path);
    this.wrote(a.path, 'linkInstead');
    this.note('linkInstead', `${a.path} -> ${target}`, { bytes: `link to ${target}` });
    return a.path;
  }

  // A document of the user's own, outside every folder Orrerium was given: a link to it planted
  // where the program writes must never change it.
  userFile(r) {
    const docs = join(this.world.home, 'Documents');
    mkdirSync(docs, { recursive: true });
    const path = join(docs, r.pick(['diary.txt', 'tax-return.pdf', 'letter.odt']));
    if (!existsSync(path)) {
      writeFileSync(path, `the user's own ${basename(path)}, written by hand\n`);
      this.wrote(path, 'userFile');
    }
    return path;
  }

  // Names the program is about to write: the next thumbnail of a photo not yet imported, a
  // staging copy, a recycle journal, a catalog backup, the destination of a coming move or export.
  plantNames(r) {
    const w = this.world;
    const own = join(w.library, '.orrerium');
    const next = w.step + 2; // the step after the one about to run names its folders by this
    const names = [];
    const imported = new Set(w.photos().map((p) => p.hash));
    const fresh = this.sourceFiles().filter((p) => /\.(jpe?g|png|tif|cr2|dng)$/i.test(p));
    if (fresh.length > 0) {
      const f = r.pick(fresh);
      const h = b3(f);
      if (!imported.has(h)) names.push(join(own, 'thumbs', h.slice(0, 2), `${h}.jpg`));
    }
    const pid = w.app?.child?.pid ?? 0;
    names.push(join(own, 'staging', `qz_${pid}_${1 + r.int(12)}.tmp`));
    const batch = Number(w.sql('SELECT COALESCE(MAX(id),0)+1 FROM batches') || 1);
    names.push(join(own, 'recycle-journals', `moved-${batch}.jsonl`));
    const t = new Date(Date.now() + 1000 * r.int(4));
    const pad = (v) => String(v).padStart(2, '0');
    names.push(join(own, 'backups', `catalog-${t.getFullYear()}${pad(t.getMonth() + 1)}${pad(t.getDate())}-${pad(t.getHours())}${pad(t.getMinutes())}${pad(t.getSeconds())}.db`));
    const someName = r.pick(['IMG_1001.JPG', 'IMG_1002.JPG', 'P4001.jpg', 'Scan_1987.jpg', 'VID_20230704_183000.mp4', 'IMG_2001.CR2']);
    for (const dest of [`export-${next - 1}`, `export-${next}`, `moved-${next}`, `videos-${next}`]) {
      names.push(join(w.root, dest, someName));
      if (w.other) names.push(join(w.other, dest, someName));
    }
    return names;
  }

  // A file or a link planted at the thumbnail name of a source file not yet in the library.
  plantThumbnail(r, folder) {
    const w = this.world;
    const imported = new Set(w.photos().map((p) => p.hash));
    const fresh = (folder ? walkFiles(folder) : this.sourceFiles()).filter((p) => /\.(jpe?g|png|tif|cr2|dng)$/i.test(p));
    const candidates = fresh.map((p) => b3(p)).filter((h) => !imported.has(h));
    if (candidates.length === 0) return null;
    const h = r.pick(candidates);
    return this.plantAt(r, join(w.library, '.orrerium', 'thumbs', h.slice(0, 2), `${h}.jpg`));
  }

  // A file or a link planted at the name of a recycle journal the next import's batch writes:
  // the one its sources go to the Trash through, or the one its declined duplicates do.
  plantJournal(r, op = 'moved') {
    const w = this.world;
    const batch = Number(w.sql('SELECT COALESCE(MAX(id),0)+1 FROM batches') || 1);
    return this.plantAt(r, join(w.library, '.orrerium', 'recycle-journals', `${op}-${batch}.jsonl`));
  }

  plant(r) {
    return this.plantAt(r, r.pick(this.plantNames(r)));
  }

  plantAt(r, path) {
    if (existsSync(path) || isSymlink(path)) return null;
    mkdirSync(dirname(path), { recursive: true });
    if (r.chance(0.5)) {
      // Drawn as any plant, so that kept sequences replay alike, but left out while known open.
      if (this.leftOut.has('fileAtJournal') && basename(dirname(path)) === 'recycle-journals') return null;
      const text = `planted by another program at step ${this.world.step + 1}\n`;
      writeFileSync(path, text);
      this.wrote(path, 'plant');
      this.note('plant', `a file at ${path}`, { bytes: JSON.stringify(text) });
    } else {
      const target = this.userFile(r);
      symlinkSync(target, path);
      this.wrote(path, 'plant');
      this.note('plant', `a link at ${path} to ${target}`, { bytes: `link to ${target}` });
    }
    return path;
  }

  editSidecar(r) {
    const files = this.sidecars();
    if (files.length === 0) return null;
    const path = r.pick(files);
    if (path.startsWith(this.world.library)) this.keepAside(path);
    const text = readFileSync(path, 'utf8');
    const label = `edited by a sync tool ${this.world.step + 1}-${r.int(1000)}`;
    const edited = text.includes('</rdf:Description>')
      ? text.replace('</rdf:Description>', `<dc:title><rdf:Alt><rdf:li xml:lang="x-default">${label}</rdf:li></rdf:Alt></dc:title></rdf:Description>`)
      : `${text}\n<!-- ${label} -->\n`;
    this.writeInPlace(path, edited);
    this.wrote(path, 'editSidecar');
    this.note('editSidecar', path, { bytes: label });
    return path;
  }

  // What the user does in the file manager: a file out of the Trash, put back where it came
  // from (only where nothing stands now).
  restoreFromTrash(r) {
    const trashes = trashRoots(this.world);
    const found = [];
    for (const t of trashes) {
      const info = join(t, 'info');
      let names = [];
      try {
        names = readdirSync(info).filter((n) => n.endsWith('.trashinfo'));
      } catch {}
      for (const n of names) {
        const text = readFileSync(join(info, n), 'utf8');
        const m = text.match(/^Path=(.*)$/m);
        if (!m) continue;
        let original = decodeURIComponent(m[1]);
        if (!original.startsWith('/')) original = join(dirname(t), original);
        const file = join(t, 'files', n.slice(0, -'.trashinfo'.length));
        if (isFile(file) && !existsSync(original) && !isSymlink(original)) found.push({ info: join(info, n), file, original });
      }
    }
    if (found.length === 0) return null;
    const f = r.pick(found);
    mkdirSync(dirname(f.original), { recursive: true });
    renameSync(f.file, f.original);
    rmSync(f.info, { force: true });
    this.wrote(f.original, 'restoreFromTrash', true);
    this.note('restoreFromTrash', `${f.file} back to ${f.original}`, { hash: this.written.get(f.original)?.hash });
    return f.original;
  }

  // A sync tool that moves a folder away and back while the program works in it.
  async folderAwayAndBack(r) {
    const w = this.world;
    const folders = [w.src.card, w.src.second];
    const years = readdirSafe(join(w.library, 'Photographs')).map((y) => join(w.library, 'Photographs', y));
    folders.push(...years);
    const folder = r.pick(folders.filter((f) => existsSync(f)));
    if (!folder) return null;
    const away = `${folder}.neighbour-away`;
    renameSync(folder, away);
    this.note('folderAwayAndBack', `${folder} moved to ${away}`);
    await sleep(150 + r.int(1200));
    if (existsSync(folder) || isSymlink(folder)) {
      // The program made the folder again meanwhile: what it put there stays, and the moved
      // folder comes back beside it, file by file, where nothing stands. A file that comes back
      // so stands where the neighbour put it, whatever the program did to its name meanwhile
      // (a staging copy it took away, or tried to, while the folder was gone).
      const left = [];
      for (const moved of mergeBack(away, folder, [], left)) {
        this.broughtBack.add(moved);
        this.followBack(`${away}${moved.slice(folder.length)}`, moved);
      }
      // A file the folder held that finds its name taken (the program put a photo's own bytes
      // back there while the name was free) stays in the moved folder, as the neighbour left it:
      // what it wrote follows it there, and the name holds the program's file.
      for (const { from, to } of left)
        for (const held of Object.values(this)) if (held instanceof Map || held instanceof Set) movePaths(held, to, from);
      this.note('folderAwayAndBack', `${folder} was made again while away; the folder's files put back beside what is there`);
    } else {
      renameSync(away, folder);
      this.followBack(away, folder);
      this.note('folderAwayAndBack', `${away} moved back to ${folder}`);
      if (folder.startsWith(`${w.library}/`)) w.folderCameBack = true;
    }
    return folder;
  }

  // What the neighbour wrote in a folder it had moved away (its other acts go on meanwhile, and
  // pick files there) is followed to where the folder's move back put it: the write made there
  // is the file's latest, and stands in for any older one recorded at that name.
  followBack(from, to) {
    for (const held of Object.values(this)) if (held instanceof Map || held instanceof Set) movePaths(held, from, to);
  }

  // The library folder deleted while Go runs (kept aside, so that it can be put back as from the
  // Trash once the job ended): no writer may make it again. Resolves with what it found.
  async deleteLibraryDuringGo(r) {
    const w = this.world;
    const gone = join(this.asideFor(w.library), `library-${w.step + 1}`);
    renameSync(w.library, gone);
    this.note('deleteLibraryDuringGo', `${w.library} deleted (kept aside at ${gone})`);
    // (A draw of its own once said how long the library stayed gone after the Go; it is made
    // still, so that the neighbour's later acts draw as they drew.)
    r.int(1500);
    w.libraryGone = { gone };
    return w.library;
  }

  // Another program holding the catalog's write lock for a few seconds.
  holdCatalogLock(r) {
    const w = this.world;
    const ms = 500 + r.int(3500);
    const catalog = join(w.library, '.orrerium', 'catalog.db');
    if (!existsSync(catalog)) return null;
    const child = spawn(w.tool, ['lock', catalog, String(ms)], { stdio: 'ignore' });
    const ended = new Promise((resolve) => child.once('exit', resolve));
    this.lockers.push(ended);
    this.note('holdCatalogLock', `BEGIN IMMEDIATE on ${catalog} for ${ms} ms`);
    return ended;
  }

  // A second Orrerium started on the same library (a second data home whose settings name it):
  // while the first runs it must refuse every command that needs the library.
  async secondInstance(r) {
    const w = this.world;
    const answer = await w.startSecond(r);
    this.note('secondInstance', answer);
    return answer;
  }

  // The user puts back, from their own backup, a damaged photo's bytes.
  putBack(r) {
    const list = [...this.damaged.entries()].filter(([p]) => !this.underLink(p));
    if (list.length === 0) return null;
    const [path, d] = r.pick(list);
    try {
      const st = lstatSync(path);
      if (st.isDirectory()) return null;
      // The backup goes over what stands there. A photo's bytes the neighbour itself had put
      // there since (a file taken out of the Trash by hand to that name) are thrown away by the
      // user's own hand, as when the Trash is emptied: the program never had them to keep.
      const there = this.written.get(path);
      if (st.isFile() && there?.kind === 'file' && there.ours && there.hash !== d.hash && matches(path, there)) this.threw(path, there.hash);
      rmSync(path);
    } catch {}
    // What the neighbour wrote there since (a side file's edit) is gone by its own hand from
    // here: the record of the bytes put back takes its place, made from the copy kept aside and
    // never by reading the name again, since a side file put back holds its photo's recorded
    // bytes and a move of the photo under way may carry it on the moment it stands there (its
    // edit, removed by the neighbour, was then counted as destroyed by the program).
    try {
      mkdirSync(dirname(path), { recursive: true });
      copyFileSync(d.asideCopy, path);
    } catch (e) {
      this.written.delete(path);
      throw e;
    }
    this.damaged.delete(path);
    this.wrote(path, 'putBack', true, { hash: d.hash, size: statSync(d.asideCopy).size });
    // The damage mended here, for a copy of the file a move of the library made before.
    const put = this.written.get(path);
    if (put) put.repaired = d;
    this.note('putBack', `${path} holds its bytes again`, { hash: d.hash });
    return path;
  }

  // ---- what a user does by hand (drawn apart from the acts above, so that kept sequences draw
  // those as they drew them)

  // A file thrown away by the user's hand: where it was sent from (or stood), and its bytes.
  threw(from, hash) {
    if (!from || !hash) return;
    if (!this.thrownAway.has(from)) this.thrownAway.set(from, new Set());
    this.thrownAway.get(from).add(hash);
  }

  // Whether the user threw away a file from a place `own` takes for the photo's (its own
  // place, or the one its undo item names) that held one of `bytes` (any, with none to tell).
  threwAwayOwn(own, bytes) {
    const want = bytes ? [...bytes].filter(Boolean) : null;
    for (const [from, held] of this.thrownAway) if (own(from) && (!want || want.some((h) => held.has(h)))) return true;
    return false;
  }

  // One Trash item thrown away: each file it holds, with the place it was sent from (a folder
  // sent whole, a removal's staging folder, gives each file inside its place below the folder's).
  throwAwayItem(file, original) {
    let st;
    try {
      st = lstatSync(file);
    } catch {
      return;
    }
    const inside = st.isDirectory() ? walkFiles(file) : st.isFile() ? [file] : [];
    for (const f of inside) {
      try {
        const from = f === file ? original : join(original, relative(file, f));
        this.threw(from, b3(f));
        // A RAW's camera JPEG copy holds its JPEG's own bytes around the packet the program wrote
        // the RAW's details into: throwing the copy away throws those bytes away too.
        if (!/\.camera\.jpg$/i.test(from)) continue;
        const camera = withoutXmp(readFileSync(f));
        if (camera) this.threw(from, execFileSync('b3sum', ['--no-names'], { input: camera, encoding: 'utf8' }).trim());
      } catch {}
    }
  }

  // The Trash emptied in the file manager: what it held is thrown away by the user.
  emptyTrash() {
    const w = this.world;
    let n = 0;
    for (const t of trashRoots(w)) n += walkFiles(join(t, 'files')).length;
    // Where each item came from, as its record in the Trash says (a file with no record names
    // no place, and so excuses no photo's loss).
    for (const e of trashItems(w)) this.throwAwayItem(e.file, e.original);
    for (const t of trashRoots(w)) for (const sub of ['files', 'info']) rmSync(join(t, sub), { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    if (n === 0) return null;
    this.note('emptyTrash', `the Trash emptied (${n} file(s) thrown away)`);
    return n;
  }

  // One item thrown away from the Trash in the file manager: the first whose record says it came
  // from `original`. Answers the file thrown away, or null when the Trash holds none from there.
  // (Called by an act of the run's own, never drawn among the user's acts above.)
  throwAwayFromTrash(original) {
    const e = trashItems(this.world).find((x) => x.original === original);
    if (!e) return null;
    this.throwAwayItem(e.file, e.original);
    rmSync(e.file, { recursive: true, force: true });
    rmSync(e.info, { force: true });
    this.note('throwAwayFromTrash', `${e.file} (sent from ${original}) thrown away from the Trash`);
    return e.file;
  }

  // A photo's file renamed by hand in the file manager, in its folder.
  renameByHand(r) {
    const files = this.libraryPhotoFiles();
    if (files.length === 0) return null;
    const a = r.pick(files);
    const to = join(dirname(a.path), `renamed by hand ${this.world.step + 1} ${basename(a.path)}`);
    if (existsSync(to)) return null;
    this.keepAside(a.path);
    renameSync(a.path, to);
    this.wrote(a.path, 'renameByHand');
    this.wrote(to, 'renameByHand');
    // Where a file renamed by hand stands is the user's doing for good, whatever took it in.
    this.broughtBack.add(to);
    this.note('renameByHand', `${a.path} renamed to ${to}`);
    return to;
  }

  // A library folder replaced by a link to where its files were moved (a user making room on a
  // disk): every photo in it is reached through a link now, which proves nothing.
  folderToLink(r) {
    const w = this.world;
    const years = readdirSafe(join(w.library, 'Photographs', 'Originals')).map((y) => join(w.library, 'Photographs', 'Originals', y));
    const folders = years.filter((f) => lstatSync(f).isDirectory());
    if (folders.length === 0) return null;
    const folder = r.pick(folders);
    const files = walkFiles(folder);
    for (const f of files) this.keepAside(f);
    const away = join(this.asideFor(folder), `linked-${w.step + 1}-${basename(folder)}`);
    renameSync(folder, away);
    symlinkSync(away, folder);
    for (const f of files) this.wrote(f, 'folderToLink');
    this.wrote(folder, 'folderToLink');
    this.linkedFolders.add(folder);
    for (const f of walkFiles(away)) this.wrote(f, 'folderToLink');
    this.note('folderToLink', `${folder} moved to ${away} and replaced by a link to it`, { bytes: `link to ${away}` });
    return folder;
  }

  // The user takes back every link put inside the library (a vault holding one is refused a
  // move to another drive, which says so): a folder replaced by a link gets its files back from
  // where the link led, a photo's file replaced by a link its own bytes, and a link planted at a
  // name the program writes goes. Answers how many links went.
  unlinkByHand() {
    const w = this.world;
    const links = [];
    const walk = (d) => {
      for (const n of readdirSafe(d)) {
        const p = join(d, n);
        const st = lstatSync(p, { throwIfNoEntry: false });
        if (st?.isSymbolicLink()) links.push(p);
        else if (st?.isDirectory()) walk(p);
      }
    };
    walk(w.library);
    let gone = 0;
    for (const link of links) {
      const target = readlinkSync(link);
      const away = target.startsWith('/') ? target : join(dirname(link), target);
      // (A folder whose files are no longer where its link led stays behind its link.)
      if (this.linkedFolders.has(link) && !lstatSync(away, { throwIfNoEntry: false })?.isDirectory()) continue;
      rmSync(link);
      gone++;
      if (this.linkedFolders.has(link)) {
        for (const k of [...this.written.keys()].filter((k) => k === away || k.startsWith(`${away}/`))) this.release(k);
        renameSync(away, link);
        this.linkedFolders.delete(link);
        this.release(link);
        // Each file holds what it held before its folder went behind the link.
        for (const f of walkFiles(link)) {
          const d = this.damaged.get(f);
          if (d && isFile(f) && b3(f) === d.hash) this.damaged.delete(f);
          this.wrote(f, 'unlinkByHand', true);
        }
      } else if (this.damaged.has(link)) {
        const d = this.damaged.get(link);
        copyFileSync(d.asideCopy, link);
        this.damaged.delete(link);
        this.wrote(link, 'unlinkByHand', true);
      } else this.release(link);
    }
    if (gone === 0) return 0;
    this.note('unlinkByHand', `${gone} link(s) in the library taken away by hand: ${links.slice(0, 4).join(', ')}${links.length > 4 ? ', …' : ''}`);
    return gone;
  }

  // Waits for the locks it holds to be let go.
  async settle() {
    await Promise.all(this.lockers);
    this.lockers = [];
  }

  // ---- what the checks ask of it

  // Whether `path` (absolute) is a file the neighbour damaged and that still holds what it wrote.
  stillDamaged(path) {
    if (this.underLink(path)) return true;
    if (!this.damaged.has(path)) return false;
    const w = this.written.get(path);
    return !w || matches(path, w);
  }

  // Whether `path` lies below a library folder the neighbour replaced by a link that still is one.
  underLink(path) {
    for (const f of this.linkedFolders) if (path.startsWith(`${f}/`) && isSymlink(f)) return true;
    return false;
  }

  // Whether `path` lies in the folder a library folder's link leads to (a folder the user moved
  // to make room and replaced by a link to it), while that link stands: reached from the library
  // through the link, as the user sees it there.
  behindLink(path) {
    for (const f of this.linkedFolders) {
      if (!isSymlink(f)) continue;
      let target;
      try {
        target = readlinkSync(f);
      } catch {
        continue;
      }
      const to = target.startsWith('/') ? target : join(dirname(f), target);
      if (path === to || path.startsWith(`${to}/`)) return true;
    }
    return false;
  }

  // Bytes the neighbour wrote, carried whole by the program into a folder below the one it wrote
  // them in (a straighten sorts a source folder into subfolders of its own), about to be changed
  // by the neighbour at their new place: it is the neighbour that changes its own bytes there, so
  // its write at the old name, where nothing stands any more, is followed no longer. Only the same
  // name below the same folder: equal bytes anywhere else (a copy the program made, a photo of
  // the same content) are not the file it wrote.
  ownBytesCarriedHere(path, hash) {
    for (const [p, w] of [...this.written]) {
      if (p === path || w.kind !== 'file' || w.hash !== hash || basename(p) !== basename(path) || !path.startsWith(`${dirname(p)}/`)) continue;
      if (lstatSync(p, { throwIfNoEntry: false })) continue;
      this.release(p);
    }
  }

  // The files the neighbour wrote that are no longer as it wrote them: [{ path, was, now }].
  changedBehind() {
    const out = [];
    for (const [path, w] of this.written) {
      if (matches(path, w)) continue;
      out.push({ path, was: w, now: describe(path) });
    }
    return out;
  }

  // The neighbour lets go of a file: the user deleted it, or gave it to a command that takes it
  // (a list of files the page showed before they went).
  release(path) {
    this.written.delete(path);
    this.consented.delete(path);
  }

  // A file of the neighbour's the user agreed may go to the Trash (the library check listed it
  // and the user sent its list there): it stays the neighbour's doing while it stands, and may go.
  consent(path) {
    this.consented.add(path);
    const w = this.written.get(path);
    if (w?.hash) this.consentedBytes.add(w.hash);
  }

  // Paths (absolute) the neighbour's doing explains, for the consistency check's lines.
  explained() {
    return new Set([...this.written.keys(), ...this.damaged.keys(), ...this.broughtBack]);
  }
}

function isSymlink(p) {
  try {
    return lstatSync(p).isSymbolicLink();
  } catch {
    return false;
  }
}

function readdirSafe(d) {
  try {
    return readdirSync(d);
  } catch {
    return [];
  }
}

// Moves what `from` holds into `to` where nothing stands; answers the files it moved, by their
// new paths, and adds to `left` each file that stayed because its name was taken ({ from, to }).
function mergeBack(from, to, moved = [], left = []) {
  for (const n of readdirSafe(from)) {
    const a = join(from, n);
    const b = join(to, n);
    const st = lstatSync(a);
    if (st.isDirectory()) {
      mkdirSync(b, { recursive: true });
      mergeBack(a, b, moved, left);
    } else if (!existsSync(b) && !isSymlink(b)) {
      renameSync(a, b);
      moved.push(b);
    } else left.push({ from: a, to: b });
  }
  return moved;
}

// Bytes of the length of `was` that no photo holds: its first bytes (the mark of its kind of
// file, so that a look at the kind still takes it for one), then noise drawn from `seed`.
function strangerLike(was, seed) {
  const out = Buffer.alloc(was.length);
  was.copy(out, 0, 0, Math.min(was.length, 16));
  let x = seed >>> 0 || 1;
  for (let i = 16; i < out.length; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    out[i] = x & 0xff;
  }
  if (out.equals(was)) out[out.length - 1] ^= 0xff;
  return out;
}

function describe(path) {
  try {
    const st = lstatSync(path);
    if (st.isSymbolicLink()) return `a link to ${readlinkSync(path)}`;
    if (st.isFile()) return `a file of ${st.size} bytes, ${b3(path)}`;
    return 'a folder';
  } catch {
    return 'nothing';
  }
}

function matches(path, w) {
  try {
    const st = lstatSync(path);
    if (w.kind === 'link') return st.isSymbolicLink() && readlinkSync(path) === w.target;
    return st.isFile() && st.size === w.size && b3(path) === w.hash;
  } catch {
    return false;
  }
}

export { relative, b3bytes };
