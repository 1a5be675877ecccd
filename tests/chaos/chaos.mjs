// The library under a random sequence of what a user does, and kills at random moments.
//
// One run: a fresh home with a small real library's worth of sources (camera JPEGs with
// EXIF, an exact copy and a look-alike, a RAW+JPEG pair, a DNG carrying its camera's
// original, a TIFF scan, a video, a meme, a phone screenshot, a phone's ZIP), the real
// program started in it, and a sequence of steps drawn from the seed, each through the
// commands the pages call. While a step's job runs the program may be killed with SIGKILL
// and started again, and what it left is resumed. After every step and every restart the
// library is checked against what must hold:
//   - the consistency check of the library against its catalog is clean;
//   - the catalog passes `PRAGMA quick_check`;
//   - every photo ever imported still exists somewhere, byte for byte (its import hash is
//     the BLAKE3 of a file in the library, the Trash, its source or a destination the run
//     chose): nothing the user had is lost;
//   - no job is left running once the program says the work gate is free;
//   - an undo right after a deletion or a filing brings back the photo as it was.
// A failed check prints the seed and the shortest sequence of steps found that still fails
// (steps are removed one at a time while it does), so that it can be replayed.

import { execFileSync, spawn } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync, copyFileSync, lstatSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { VAULT_ENV, callCommand, smoothJpeg } from '../e2e/harness.mjs';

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

class CheckFailed extends Error {}

// ---- the world: a home, its sources, and a second file system for moves to another drive

function otherDrive() {
  // /dev/shm is a tmpfs on Linux, another file system than the temporary folder's.
  try {
    if (existsSync('/dev/shm') && statSync('/dev/shm').dev !== statSync(tmpdir()).dev) return mkdtempSync('/dev/shm/orrerium-chaos-');
  } catch {}
  return null;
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
  execFileSync(tool, ['raw', join(card, 'IMG_2001.CR2'), '7']);
  smoothJpeg(card, 'IMG_2001.JPG', 70);
  exif([join(card, 'IMG_2001.JPG')], 'Canon', 'Canon EOS R6', ['2023:03:07 09:15:00']);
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
  return { sources, card, second, zip: join(sources, 'Phone.zip') };
}

// The sources are the same for every run of a process (their pictures and files come from
// fixed seeds): they are made once, into a folder of their own, and each run gets a copy in
// its home (a run may move them away or change them). Making them is most of a short run's
// processor time.
let madeSources = null;

function sourcesFor(home, tool) {
  if (!madeSources) {
    const root = mkdtempSync(join(tmpdir(), 'orrerium-chaos-sources-'));
    process.once('exit', () => rmSync(root, { recursive: true, force: true }));
    makeSources(root, tool);
    madeSources = root;
  }
  const sources = join(home, 'Sources');
  cpSync(join(madeSources, 'Sources'), sources, { recursive: true, preserveTimestamps: true });
  return { sources, card: join(sources, 'Card'), second: join(sources, 'Second'), zip: join(sources, 'Phone.zip') };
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

async function launch(world) {
  const env = homeEnv(world);
  for (const k of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR']) mkdirSync(env[k], { recursive: true, mode: 0o700 });
  const child = spawn(world.binary, ['--no-window', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  const report = [];
  const keep = (line) => {
    lines.push(line);
    if (lines.length > 200) lines.shift();
  };
  createInterface({ input: child.stderr }).on('line', (line) => {
    keep(line);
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
      throw new CheckFailed(`the program exited (code ${code}, signal ${signal}) before it was ready:\n${lines.slice(-30).join('\n')}`);
    }),
    sleep(WAIT_MS).then(() => {
      throw new CheckFailed('the program printed no key link');
    }),
  ]);
  return { child, link, origin: new URL(link).origin, exited, output: () => lines.slice(-40).join('\n'), report };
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
  return callCommand(world.app, name, args);
}

async function must(world, name, args = {}) {
  const answer = await call(world, name, args);
  if (!answer.ok) throw new Error(`${name} was refused: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

function sql(world, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 20000', join(world.library, '.orrerium', 'catalog.db'), statement], { encoding: 'utf8' }).trim();
}
const rows = (world, statement) => sql(world, statement).split('\n').filter(Boolean);

// Waits until the work gate is free; a gate held past the wait is a job left running forever.
async function idle(world) {
  const until = Date.now() + WAIT_MS * 2;
  await sleep(100);
  for (;;) {
    const gate = await call(world, 'gate_status');
    if (gate.ok && !gate.value.held) return;
    if (Date.now() > until) throw new CheckFailed(`the work gate stayed held: ${JSON.stringify(gate.value)}\n${world.app.output()}`);
    await sleep(100);
  }
}

// Starts the program again after a kill, lets it resume what it left, and waits for the end.
async function restart(world) {
  world.app = await launch(world);
  world.restarts++;
  await idle(world);
  for (const id of rows(world, "SELECT id FROM jobs WHERE state='paused' ORDER BY id")) {
    await call(world, 'job_resume', { id: Number(id) });
    await idle(world);
  }
}

// A step's job: waited for, or killed at a random moment and resumed after a restart.
async function finish(world, r) {
  if (world.killing && r.chance(world.killChance)) {
    await sleep(r.int(900));
    await kill(world);
    await restart(world);
    await check(world, 'after the restart');
    return 'killed';
  }
  await idle(world);
  return 'done';
}

// ---- what must hold

function b3sums(dirs) {
  const files = [];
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
      else if (st.isFile() && !/catalog\.db(-wal|-shm|-journal)?$/.test(n)) files.push(p);
    }
  };
  dirs.forEach(walk);
  const sums = new Set();
  for (let i = 0; i < files.length; i += 200) {
    const out = execFileSync('b3sum', ['--no-names', ...files.slice(i, i + 200)], { encoding: 'utf8' });
    out.split('\n').filter(Boolean).forEach((s) => sums.add(s.trim()));
  }
  return sums;
}

export async function check(world, when) {
  const fail = (what) => {
    throw new CheckFailed(`${when}: ${what}`);
  };
  const quick = sql(world, 'PRAGMA quick_check');
  if (quick !== 'ok') fail(`PRAGMA quick_check answered ${quick}`);
  const settings = await must(world, 'get_settings');
  const settingsFile = join(world.root, 'settings.json');
  writeFileSync(settingsFile, JSON.stringify(settings));
  try {
    execFileSync(world.tool, ['check', world.library, settingsFile], { env: homeEnv(world), encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (e) {
    fail(`the library is not consistent with its catalog:\n${e.stdout}${e.stderr}`);
  }
  for (const h of rows(world, 'SELECT hash FROM photos')) world.imported.add(h);
  const sums = b3sums([world.home, ...(world.other ? [world.other] : [])]);
  const lost = [...world.imported].filter((h) => !sums.has(h));
  if (lost.length > 0) fail(`${lost.length} imported photo(s) exist nowhere any more, byte for byte: ${lost.join(', ')}`);
  const gate = await must(world, 'gate_status');
  if (!gate.held) {
    const running = rows(world, "SELECT id || ' ' || kind FROM jobs WHERE state IN ('running','queued')");
    if (running.length > 0) fail(`the gate is free but jobs are still running: ${running.join(', ')}`);
  }
  world.checks++;
}

// ---- what a user does

// What an undo must bring back: every photo's import hash with its place.
const snapshot = (world) => rows(world, "SELECT hash || ' at ' || rel_path FROM photos ORDER BY 1");

const photos = (world, where = '1') => rows(world, `SELECT id || '|' || hash || '|' || rel_path FROM photos WHERE ${where} ORDER BY id`).map((l) => {
  const [id, hash, rel] = l.split('|');
  return { id: Number(id), hash, rel };
});

async function importEntry(world, r, path, kind) {
  // A source imported before stays in the queue; it is imported again from its entry.
  const table = kind === 'archive' ? 'archive_queue' : 'import_queue';
  let id = Number(sql(world, `SELECT id FROM ${table} WHERE path='${path.replaceAll("'", "''")}' ORDER BY id DESC LIMIT 1`) || 0);
  if (!id) {
    const entry = await must(world, kind === 'archive' ? 'archive_queue_add' : 'queue_add', { path });
    id = typeof entry === 'number' ? entry : entry.id;
  }
  await must(world, 'import_plan_scan', { entryId: id, entryKind: kind });
  await idle(world);
  const plan = sql(world, `SELECT id FROM dup_plans WHERE kind='import' AND json_extract(source_json,'$.entry_id')=${id} ORDER BY id DESC LIMIT 1`);
  if (!plan) return `no plan for ${path}`;
  const mode = kind === 'folder' && r.chance(0.3) ? 'move' : 'copy';
  const go = await call(world, 'import_plan_go', { planId: Number(plan), transferMode: mode });
  if (!go.ok) return `Go refused: ${JSON.stringify(go.value)}`;
  return `${mode} import: ${await finish(world, r)}`;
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
    const all = photos(world);
    if (all.length === 0) return 'nothing to delete';
    const p = r.pick(all);
    const answer = await call(world, 'delete_photo', { photoId: p.id, expectedHash: p.hash });
    if (!answer.ok) return `refused: ${JSON.stringify(answer.value)}`;
    world.undoableDone = true;
    return `deleted ${p.rel}`;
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
    const expected = world.lastUndoable;
    const answer = await call(world, 'undo_last_action_start');
    if (!answer.ok) {
      const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
      if (expected && !same(snapshot(world), expected.snapshot))
        throw new CheckFailed(`right after "${expected.what}", undo refused: ${JSON.stringify(answer.value).slice(0, 200)}`);
      return `nothing to undo: ${JSON.stringify(answer.value).slice(0, 120)}`;
    }
    const how = await finish(world, r);
    if (expected) {
      const now = snapshot(world);
      const gone = expected.snapshot.filter((x) => !now.includes(x));
      const extra = now.filter((x) => !expected.snapshot.includes(x));
      if (gone.length > 0 || extra.length > 0)
        throw new CheckFailed(`undo of "${expected.what}" (${how}) did not bring the library back as it was: missing ${JSON.stringify(gone)}, not there before ${JSON.stringify(extra)}`);
    }
    return `undo (${expected ? expected.what : 'an earlier step'}): ${how}`;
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
    if (r.chance(0.4)) {
      const undo = await call(world, 'undng_undo_last');
      await idle(world);
      return `unpacked DNGs (${how}); undo: ${undo.ok ? 'done' : JSON.stringify(undo.value).slice(0, 100)}`;
    }
    return `unpacked DNGs: ${how}`;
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
    const phase = r.chance(0.2) ? Math.max(1, world.cleanupPhase) : Math.min(7, world.cleanupPhase + 1);
    const run = await call(world, 'dup_plan_run_phase', { phase, minLikeness: 99 });
    if (!run.ok) return `phase ${phase} refused: ${JSON.stringify(run.value).slice(0, 120)}`;
    world.cleanupPhase = phase;
    world.undoableDone = phase >= 4;
    return `clean-up phase ${phase}: ${await finish(world, r)}`;
  },
  async resolveGroup(world, r) {
    const scan = await call(world, 'rescan_start', { threshold: 95 });
    if (scan.ok) await idle(world);
    const groups = rows(world, "SELECT group_id FROM dup_members WHERE photo_id IS NOT NULL GROUP BY group_id HAVING COUNT(*) >= 2");
    if (groups.length === 0) return 'no group to resolve';
    const group = Number(r.pick(groups));
    const members = rows(world, `SELECT id FROM dup_members WHERE group_id=${group} ORDER BY id`).map(Number);
    const keep = r.pick(members);
    const answer = await call(world, 'resolve_group', { groupId: group, keptMemberIds: [keep], recycleMemberIds: members.filter((m) => m !== keep) });
    if (!answer.ok) return `refused: ${JSON.stringify(answer.value).slice(0, 160)}`;
    world.undoableDone = true;
    await idle(world);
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
  async restart(world) {
    await stop(world);
    world.app = await launch(world);
    await idle(world);
    return 'closed and started again';
  },
};

export const ACTION_NAMES = Object.keys(ACTIONS);

// ---- a run

// ORRERIUM_CHAOS_WITHOUT (names, comma-separated) leaves actions out of new sequences: for
// looking past a fault already known.
export function sequence(seed, count) {
  const r = rng(seed);
  const without = new Set((process.env.ORRERIUM_CHAOS_WITHOUT ?? '').split(',').filter(Boolean));
  const names = ACTION_NAMES.filter((a) => !without.has(a));
  const steps = [];
  // The first steps bring photos in, so that the rest has something to act on.
  steps.push({ action: 'importCard', seed: r.int(2 ** 31) });
  // An undo follows an undoable step often enough that the undo itself is tested.
  const undoable = new Set(['deletePhoto', 'scopeAction', 'resolveGroup', 'moveVideosOut', 'cleanupStep']);
  for (let i = 1; i < count; i++) {
    const action = undoable.has(steps[i - 1].action) && r.chance(0.4) ? 'undoLast' : r.pick(names);
    steps.push({ action, seed: r.int(2 ** 31) });
  }
  return steps;
}

export async function runSteps(steps, { binary, tool, killing = true, killChance = 0.35, log = () => {} }) {
  const root = mkdtempSync(join(tmpdir(), 'orrerium-chaos-'));
  const world = {
    root,
    home: join(root, 'home'),
    other: otherDrive(),
    binary,
    tool,
    killing,
    killChance,
    imported: new Set(),
    lastUndoable: null,
    cleanupPhase: 0,
    kills: 0,
    restarts: 0,
    checks: 0,
    step: 0,
    app: null,
  };
  mkdirSync(world.home, { recursive: true });
  try {
    world.src = sourcesFor(world.home, tool);
    world.app = await launch(world);
    const made = await must(world, 'vault_create', { name: 'Chaos', drive: null });
    void made;
    const settings = await must(world, 'get_settings');
    world.library = settings.library_root;
    if (!world.library) throw new Error('the vault was made but is not open');
    // Videos come in too, as for a user who keeps them with their photos.
    await must(world, 'set_settings', { newSettings: { ...settings, include_videos: true, video_import_policy: 'move_videos_to_folder' } });
    for (const [i, s] of steps.entries()) {
      world.step = i;
      let said;
      const before = snapshot(world);
      world.undoableDone = false;
      try {
        said = await ACTIONS[s.action](world, rng(s.seed));
        if (s.action !== 'undoLast' && s.action !== 'restart') world.lastUndoable = world.undoableDone ? { what: `${s.action}: ${said}`, snapshot: before } : null;
        if (s.action === 'undoLast') world.lastUndoable = null;
      } catch (e) {
        world.lastUndoable = null;
        if (e instanceof CheckFailed) throw Object.assign(e, { stepIndex: i });
        // A command that failed to answer counts against the program only when the checks
        // then fail; a step whose set-up did not fit the library as it stands is skipped.
        said = `step failed: ${e.message.slice(0, 200)}`;
      }
      log(`  ${i + 1}. ${s.action}: ${said}`);
      try {
        await check(world, `after step ${i + 1} (${s.action})`);
      } catch (e) {
        throw Object.assign(e, { stepIndex: i });
      }
    }
    await stop(world);
    return { ok: true, kills: world.kills, restarts: world.restarts, checks: world.checks };
  } catch (e) {
    if (world.app) {
      world.app.child.kill('SIGKILL');
      await world.app.exited;
    }
    return { ok: false, error: e, failedAt: e.stepIndex ?? null, kills: world.kills, restarts: world.restarts, checks: world.checks, root };
  } finally {
    if (!process.env.ORRERIUM_CHAOS_KEEP) {
      rmSync(root, { recursive: true, force: true });
      if (world.other) rmSync(world.other, { recursive: true, force: true });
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
