// The command line of the chaos run (see ./run).

import { execFileSync, fork } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ALWAYS, COMMANDS, KNOWN_OPEN_ACTIONS, SECOND_DRIVE_ONLY, allCrashPoints, runSteps, sequence, shrink, steered, steeredToRare } from './chaos.mjs';
import { AIMED_ACTS, NEIGHBOUR_ACTS, USER_ACTS } from './neighbour.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const STEPS = 12;

function options() {
  const build = join(here, '..', '..', 'build');
  return {
    binary: process.env.ORRERIUM_BIN ?? join(build, 'orrerium'),
    tool: process.env.ORRERIUM_CHAOS_TOOL ?? join(build, 'orrerium_chaos_tool'),
    log: (line) => console.log(line),
  };
}

function parse(args) {
  const out = { seed: null, steps: STEPS, fixed: false, seconds: null, sequence: null, shrink: true, coverage: false, keepGoing: false, from: null, jobs: 1, stride: 1, worker: false };
  for (let i = 0; i < args.length; i++) {
    const a = args[i];
    const value = () => {
      if (i + 1 >= args.length) throw new Error(`${a} needs a value`);
      return args[++i];
    };
    if (a === '--seed') out.seed = Number(value());
    else if (a === '--steps') out.steps = Number(value());
    else if (a === '--seconds') out.seconds = Number(value());
    else if (a === '--from') out.from = Number(value());
    else if (a === '--jobs') out.jobs = Number(value());
    // One of --jobs' processes: it draws every stride-th seed and tells its parent what it did.
    else if (a === '--stride') out.stride = Number(value());
    else if (a === '--worker') out.worker = true;
    else if (a === '--sequence') out.sequence = JSON.parse(value());
    else if (a === '--fixed') out.fixed = true;
    // --share K/N: the K-th of N shares of the kept sequences (every N-th from the K-th), so
    // that ctest can run them as N tests, each within its time limit on a small machine.
    else if (a === '--share') out.share = value();
    else if (a === '--big') out.big = true;
    else if (a === '--huge') out.huge = true;
    else if (a === '--enhancer') out.enhancer = true;
    else if (a === '--removal-first') out.removalFirst = true;
    else if (a === '--aim-at-kept') out.aimAtKept = true;
    else if (a === '--aim-within') out.aimWithin = true;
    else if (a === '--aim-at-send') out.aimAtSend = true;
    else if (a === '--no-shrink') out.shrink = false;
    else if (a === '--coverage') out.coverage = true;
    else if (a === '--keep-going') out.keepGoing = true;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!Number.isInteger(out.jobs) || out.jobs < 1 || out.jobs > 8) throw new Error(`--jobs takes a whole number from 1 to 8, not ${out.jobs}`);
  if (out.worker && !process.send) throw new Error('--worker is the side-by-side runs\' own: it needs its parent, run --jobs N instead');
  for (const [k, v] of Object.entries({ seed: out.seed, steps: out.steps, seconds: out.seconds, from: out.from, stride: out.stride }))
    if (v !== null && (!Number.isInteger(v) || v < 0)) throw new Error(`--${k} takes a whole number, not ${v}`);
  if (out.share !== undefined) {
    const m = /^(\d+)\/(\d+)$/.exec(out.share);
    const [k, n] = m ? [Number(m[1]), Number(m[2])] : [0, 0];
    if (!m || n < 1 || k < 1 || k > n) throw new Error(`--share takes K/N with 1 <= K <= N, not ${out.share}`);
    if (!out.fixed) throw new Error('--share divides the kept sequences: it goes with --fixed');
    out.share = { k, n };
  }
  return out;
}

// What a sequence was drawn with beside its steps (a card of a few hundred pictures, the
// enhancement model installed, a removal's arms at its first batch, a group's kept copy replaced
// as it is resolved, acts aimed inside a step's own window, a removal aimed at its batch's
// send), as runSteps takes it and as its replay's command line says it.
const drawnWith = (steps) => ({ big: Boolean(steps.big), huge: Boolean(steps.huge), enhancer: Boolean(steps.enhancer), removalFirst: Boolean(steps.removalFirst), aimAtKept: Boolean(steps.aimAtKept), aimWithin: Boolean(steps.aimWithin), aimAtSend: Boolean(steps.aimAtSend) });
const flagsOf = (steps) => `${steps.big ? ' --big' : ''}${steps.huge ? ' --huge' : ''}${steps.enhancer ? ' --enhancer' : ''}${steps.removalFirst ? ' --removal-first' : ''}${steps.aimAtKept ? ' --aim-at-kept' : ''}${steps.aimWithin ? ' --aim-within' : ''}${steps.aimAtSend ? ' --aim-at-send' : ''}`;

// Runs one sequence; on a failure prints it, its shortest failing form and how to replay it.
async function one(label, steps, opts, totals, wantShrink) {
  console.log(`${label}: ${steps.length} steps`);
  const result = await runSteps(steps, { ...opts, ...drawnWith(steps) });
  totals.runs++;
  totals.steps += result.failedAt === null || result.ok ? steps.length : result.failedAt + 1;
  totals.kills += result.kills;
  totals.restarts += result.restarts;
  totals.checks += result.checks;
  totals.changes += result.changes ?? 0;
  if (result.ok) return true;
  console.log(`\nFAILED ${label} at step ${result.failedAt === null ? 'set-up' : result.failedAt + 1}:\n${result.error.message}\n`);
  let shortest = steps.slice(0, (result.failedAt ?? steps.length - 1) + 1);
  if (wantShrink && shortest.length > 1) {
    console.log('looking for the shortest sequence that still fails…');
    // (The runs of the search are not counted among the runs that made the neighbour's acts.)
    shortest = await shrink(shortest, { ...opts, ...drawnWith(steps), log: () => {}, acts: { made: new Map(), arose: new Map() } });
  }
  console.log(`shortest failing sequence (${shortest.length} steps):\n  tests/chaos/run${flagsOf(steps)} --sequence '${JSON.stringify(shortest)}'\n`);
  return false;
}

// The commands this build answers (`orrerium --list-commands`), sorted by what commands.json
// says of each: whether it changes files. A command it does not know is a fault of the list.
function classified(binary) {
  const listed = execFileSync(binary, ['--list-commands'], { encoding: 'utf8' }).split('\n').filter(Boolean);
  const table = JSON.parse(readFileSync(join(here, 'commands.json'), 'utf8'));
  const known = new Map();
  for (const [name, entry] of Object.entries(table.changes_files)) known.set(name, { changes: true, why: entry });
  for (const [name, entry] of Object.entries(table.changes_no_file)) known.set(name, { changes: false, why: entry });
  const unknown = listed.filter((c) => !known.has(c));
  const gone = [...known.keys()].filter((c) => !listed.includes(c));
  return { listed, unknown, gone, changing: listed.filter((c) => known.get(c)?.changes) };
}

// Prints the file-changing commands no action of the run calls (by the actions' own lists, which
// the run holds them to), and the commands commands.json does not classify; answers the former.
function coverage(binary) {
  const { listed, unknown, gone, changing } = classified(binary);
  const reached = new Set([...ALWAYS, ...Object.values(COMMANDS).flat()]);
  const left = changing.filter((c) => !reached.has(c));
  console.log(`${listed.length} commands; ${changing.length} change files; the run's actions call ${changing.length - left.length} of them.`);
  console.log(`file-changing commands no action calls (${left.length}):${left.length ? `\n  ${left.join('\n  ')}` : ' none'}`);
  const open = new Set(KNOWN_OPEN_ACTIONS);
  const drawn = new Set([...ALWAYS, ...Object.entries(COMMANDS).filter(([a]) => !open.has(a)).flatMap(([, c]) => c)]);
  const waiting = changing.filter((c) => reached.has(c) && !drawn.has(c));
  if (waiting.length > 0)
    console.log(`called only by actions left out of new sequences until a known fault is mended (KNOWN_OPEN_ACTIONS; ORRERIUM_CHAOS_ALL=1 draws them): ${waiting.join(', ')}`);
  if (unknown.length > 0) console.log(`commands tests/chaos/commands.json does not classify (${unknown.length}):\n  ${unknown.join('\n  ')}`);
  if (gone.length > 0) console.log(`commands tests/chaos/commands.json names that this build does not answer: ${gone.join(', ')}`);
  return [...left, ...unknown];
}

// What a soak measuring its coverage still wants: the file-changing commands it has not had
// accepted (but those no run here can have accepted), and how many crash points it has not reached.
function wantingNow(opts) {
  const { changing } = classified(opts.binary);
  const table = JSON.parse(readFileSync(join(here, 'commands.json'), 'utf8'));
  // A run in a mount namespace of its own mounts its second drive when an act asks for one: what
  // only that drive reaches is steered to from the start, not once a run has happened to list it.
  const noDrive = opts.secondDrive.size === 0 && !process.env.ORRERIUM_CHAOS_NAMESPACE;
  const never = new Set([...Object.keys(table.refused_here ?? {}), ...(noDrive ? SECOND_DRIVE_ONLY.commands : [])]);
  const unreachable = new Set(Object.keys(table.points_unreached_here ?? {}));
  const points = allCrashPoints(opts.tool).filter((p) => !unreachable.has(p) && !(noDrive && SECOND_DRIVE_ONLY.points.includes(p)));
  // Side by side, what the other processes reached counts too (their parent passes it on).
  const elsewhere = opts.elsewhere ?? { accepted: new Set(), reached: new Set() };
  return () => ({
    wanting: new Set(changing.filter((c) => !opts.accepted.has(c) && !elsewhere.accepted.has(c) && !never.has(c))),
    points: points.filter((p) => !opts.reached.has(p) && !elsewhere.reached.has(p)),
  });
}

// What a run of this process reached, as its parent adds it up: the commands called, accepted
// (how often) and first refused, the crash points reached, the second drives it was offered.
function reach(opts) {
  return {
    called: [...opts.called],
    accepted: [...opts.accepted],
    refused: [...opts.accepted.refused],
    reached: [...opts.reached],
    secondDrive: [...opts.secondDrive],
    made: [...opts.acts.made],
    arose: [...opts.acts.arose],
  };
}

// The neighbour's and the user's acts, each with the number of runs that made it; and each act
// aimed at a step's own window with the number of runs where its situation arose (a step ran
// where it may land, whether or not it was drawn there) beside those that made it.
function actsCoverage(acts, runs) {
  const made = (a) => acts.made.get(a) ?? 0;
  const plain = [...NEIGHBOUR_ACTS, ...USER_ACTS].map((a) => `${a} ${made(a)}`);
  const aimed = AIMED_ACTS.map((a) => `${a} ${made(a)} of ${acts.arose.get(a) ?? 0}`);
  console.log(`the neighbour's and the user's acts, by the runs that made each (of ${runs}): ${plain.join(', ')}`);
  console.log(`acts aimed inside a step, by the runs that made each of those where its situation arose: ${aimed.join(', ')}`);
  const never = [...NEIGHBOUR_ACTS, ...USER_ACTS, ...AIMED_ACTS].filter((a) => made(a) === 0);
  if (never.length > 0) console.log(`acts no run made: ${never.join(', ')}`);
}

// --jobs N: N runs side by side, each in a node process of its own. In one process, every
// run's synchronous work (hashing, the catalog's reads, the library's check, drawing the
// pictures) stops the others' event loop for seconds at a time: a connection another run had
// just opened then waited past the program's few seconds for a request that shows its key,
// and the program closed it ("fetch failed: other side closed", in two runs at once), and a
// neighbour's act timed to land inside a job landed late. Each process draws every N-th seed;
// what they reach is added up here, and passed on to all of them so that --coverage steers
// each by what the others still want. Answers whether every run passed.
async function sideBySide(parsed, opts, totals) {
  const base = parsed.from ?? (Date.now() % 1_000_000) * 7 + 1;
  const each = new Map();
  const failed = [];
  const lost = [];
  let stopping = false;
  const children = [];
  const tell = () => {
    const accepted = new Set();
    const reached = new Set();
    for (const r of each.values()) {
      for (const [c] of r.accepted) accepted.add(c);
      for (const p of r.reached) reached.add(p);
    }
    for (const c of children) if (c.connected) c.send({ kind: 'elsewhere', accepted: [...accepted], reached: [...reached] });
  };
  const stopAll = () => {
    stopping = true;
    for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
  };
  // (A SIGTERM sent to the whole group reaches the children too: once more changes nothing.)
  process.on('SIGTERM', () => {
    if (!stopping) console.log('SIGTERM: stopping the side-by-side runs after the run each has under way');
    stopAll();
  });
  const ends = [];
  for (let k = 0; k < parsed.jobs; k++) {
    const args = ['--seconds', String(parsed.seconds), '--from', String(base + k), '--stride', String(parsed.jobs), '--steps', String(parsed.steps), '--worker'];
    if (parsed.keepGoing) args.push('--keep-going');
    if (parsed.coverage) args.push('--coverage');
    if (!parsed.shrink) args.push('--no-shrink');
    const child = fork(join(here, 'run'), args, { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
    children.push(child);
    let done = false;
    child.on('message', (m) => {
      if (!m || !['ran', 'failed', 'done'].includes(m.kind)) return;
      each.set(k, m);
      if (m.kind === 'failed' && !parsed.keepGoing && !stopping) stopAll();
      if (m.kind === 'done') {
        done = true;
        for (const t of Object.keys(totals)) totals[t] += m.totals[t] ?? 0;
        failed.push(...m.failed);
      } else tell();
    });
    ends.push(
      new Promise((resolve) =>
        child.once('exit', (code, signal) => {
          if (!done) lost.push(`the side-by-side process from seed ${base + k} ended (code ${code}, signal ${signal}) before it said what it ran`);
          resolve();
        }),
      ),
    );
  }
  await Promise.all(ends);
  for (const r of each.values()) {
    for (const c of r.called) opts.called.add(c);
    for (const [c, n] of r.accepted) opts.accepted.set(c, (opts.accepted.get(c) ?? 0) + n);
    for (const [c, why] of r.refused) if (!opts.accepted.refused.has(c)) opts.accepted.refused.set(c, why);
    for (const p of r.reached) opts.reached.add(p);
    for (const d of r.secondDrive) opts.secondDrive.add(d);
    for (const [which, list] of [[opts.acts.made, r.made], [opts.acts.arose, r.arose]]) for (const [a, n] of list ?? []) which.set(a, (which.get(a) ?? 0) + n);
  }
  for (const l of lost) console.log(`\n${l}`);
  if (failed.length > 0) console.log(`\nseeds that failed (${failed.length}): ${failed.sort((a, b) => a - b).join(' ')}`);
  return failed.length === 0 && lost.length === 0;
}

export async function main(args) {
  let parsed;
  try {
    parsed = parse(args);
  } catch (e) {
    console.error(`${e.message}\nusage: tests/chaos/run --seed N [--steps N] | --fixed [--share K/N] | --seconds S [--from N] [--jobs N] [--keep-going] | --sequence JSON`);
    process.exit(2);
  }
  const opts = options();
  const totals = { runs: 0, steps: 0, kills: 0, restarts: 0, checks: 0, changes: 0 };
  const called = new Set();
  opts.called = called;
  opts.accepted = new Map();
  // The first refusal of each command, said beside the commands never accepted.
  opts.accepted.refused = new Map();
  opts.reached = new Set();
  // The second drives the program listed as usable (a vault moved there).
  opts.secondDrive = new Set();
  // The runs that made each of the neighbour's acts, and those where an aimed act's situation arose.
  opts.acts = { made: new Map(), arose: new Map() };
  const anyRun = parsed.sequence || parsed.seed !== null || parsed.fixed || parsed.seconds !== null;
  if (parsed.coverage && !parsed.worker) {
    const left = coverage(opts.binary);
    if (!anyRun) process.exit(left.length === 0 ? 0 : 1);
  }
  let ok = true;
  let coverageOk = true;
  const started = Date.now();
  if (parsed.sequence) ok = await one('the given sequence', Object.assign(parsed.sequence, { big: parsed.big, huge: parsed.huge, enhancer: parsed.enhancer, removalFirst: parsed.removalFirst, aimAtKept: parsed.aimAtKept, aimWithin: parsed.aimWithin, aimAtSend: parsed.aimAtSend }), opts, totals, parsed.shrink);
  else if (parsed.seed !== null) ok = await one(`seed ${parsed.seed}`, sequence(parsed.seed, parsed.steps), opts, totals, parsed.shrink);
  else if (parsed.fixed) {
    const all = JSON.parse(readFileSync(join(here, 'seeds.json'), 'utf8'));
    const share = parsed.share ?? { k: 1, n: 1 };
    const kept = all.filter((_, i) => i % share.n === share.k - 1);
    for (const k of kept) {
      // A kept sequence whose fault is known and not yet mended says so in "open" (as the
      // KNOWN_OPEN lists do): replayed only with ORRERIUM_CHAOS_ALL until its fault is mended.
      if (k.open && !process.env.ORRERIUM_CHAOS_ALL) {
        console.log(`kept sequence (${k.why}) left out until its fault is mended: ${k.open}`);
        continue;
      }
      // A kept sequence runs as it was kept: with the enhancement model only where it says so.
      // (A kept sequence says "removal_first" where it was drawn with a removal's arms at its
      // first batch, as its replay's --removal-first says, and "aim_at_kept" where a group's kept
      // copy was replaced as it was resolved, as --aim-at-kept says, "aim_within" where
      // acts were aimed inside a step's own window, as --aim-within says, and "aim_at_send"
      // where a removal's own step was aimed at its batch's send, as --aim-at-send says.)
      const steps = Object.assign(k.sequence ?? sequence(k.seed, k.steps ?? STEPS), k.sequence ? { big: Boolean(k.big), huge: Boolean(k.huge), removalFirst: Boolean(k.removal_first), aimAtKept: Boolean(k.aim_at_kept), aimWithin: Boolean(k.aim_within), aimAtSend: Boolean(k.aim_at_send) } : {}, { enhancer: Boolean(k.enhancer) });
      ok = (await one(k.sequence ? `kept sequence (${k.why})` : `seed ${k.seed}`, steps, opts, totals, false)) && ok;
    }
  } else if (parsed.seconds !== null && parsed.jobs > 1 && !parsed.worker) {
    ok = await sideBySide(parsed, opts, totals);
  } else if (parsed.seconds !== null) {
    // --keep-going draws on past a failure (a long soak), and lists the failed seeds at its end.
    // --from N draws from seed N on (runs side by side draw apart); SIGTERM ends the soak once
    // the run under way has ended and cleaned up after itself.
    let seed = parsed.from ?? (Date.now() % 1_000_000) * 7 + 1;
    const failed = [];
    let stopping = false;
    process.on('SIGTERM', () => {
      if (!stopping) console.log('SIGTERM: stopping after this run');
      stopping = true;
    });
    if (parsed.worker) {
      opts.elsewhere = { accepted: new Set(), reached: new Set() };
      process.on('message', (m) => {
        if (m?.kind !== 'elsewhere') return;
        for (const c of m.accepted) opts.elsewhere.accepted.add(c);
        for (const p of m.reached) opts.elsewhere.reached.add(p);
      });
      // A parent gone (killed) ends its runs too, once the one under way is over.
      process.on('disconnect', () => (stopping = true));
    }
    const steer = parsed.coverage ? wantingNow(opts) : null;
    while ((ok || parsed.keepGoing) && !stopping && Date.now() - started < parsed.seconds * 1000) {
      const mine = seed;
      seed += parsed.stride;
      let steps = sequence(mine, parsed.steps);
      let label = `seed ${mine}`;
      if (steer) {
        const want = steer();
        // (A huge removal and its undo, or an unpacking undone from another drive's Trash,
        // while what only those reach is still unreached.)
        steps = steeredToRare(steered(steps, mine, want), mine, want.points);
        label = `seed ${mine}, steered by the coverage (tests/chaos/run${flagsOf(steps)} --sequence '${JSON.stringify(steps)}')`;
      }
      // Beside other runs, each line of a run names its seed.
      const own = parsed.worker ? { ...opts, log: (line) => console.log(`[${mine}] ${line}`) } : opts;
      const passed = await one(label, steps, own, totals, parsed.shrink);
      if (!passed) failed.push(mine);
      ok = failed.length === 0;
      if (parsed.worker && process.connected) process.send({ kind: passed ? 'ran' : 'failed', seed: mine, ...reach(opts) });
    }
    if (parsed.worker) {
      // The parent prints the totals and the coverage of all its runs together.
      if (process.connected) process.send({ kind: 'done', totals, failed, ...reach(opts) }, () => process.exit(0));
      else process.exit(0);
      return;
    }
    if (failed.length > 0) console.log(`\nseeds that failed (${failed.length}): ${failed.join(' ')}`);
  } else {
    console.error('usage: tests/chaos/run --seed N [--steps N] | --fixed [--share K/N] | --seconds S [--keep-going] | --sequence JSON | --coverage');
    process.exit(2);
  }
  if (parsed.coverage) {
    // What this run reached: a file-changing command counts only once the program accepted a
    // call of it, and a crash point once the program said it reached it (killed or held there).
    // A command no run here can have accepted (commands.json's "refused_here" says why of each:
    // no server, no model this build pins), and what only a second drive reaches when the
    // machine has none, are said apart and not counted missing.
    const { changing } = classified(opts.binary);
    const table = JSON.parse(readFileSync(join(here, 'commands.json'), 'utf8'));
    const excused = new Map(Object.entries(table.refused_here ?? {}).filter(([c]) => !opts.accepted.has(c)));
    if (opts.secondDrive.size === 0)
      for (const c of SECOND_DRIVE_ONLY.commands) if (!opts.accepted.has(c)) excused.set(c, 'needs a second drive the program lists as connected and usable; this machine has none');
    const never = changing.filter((c) => !called.has(c) && !excused.has(c));
    const refusedOnly = changing.filter((c) => called.has(c) && !opts.accepted.has(c) && !excused.has(c));
    const counts = changing.filter((c) => opts.accepted.has(c)).map((c) => `${c} ${opts.accepted.get(c)}`);
    console.log(`\nfile-changing commands accepted in this run (${counts.length} of ${changing.length}): ${counts.join(', ')}`);
    console.log(`file-changing commands this run never called (${never.length}):${never.length ? `\n  ${never.join('\n  ')}` : ' none'}`);
    console.log(`file-changing commands called but never accepted (${refusedOnly.length}):${refusedOnly.length ? `\n  ${refusedOnly.map((c) => `${c}: ${opts.accepted.refused.get(c) ?? '?'}`).join('\n  ')}` : ' none'}`);
    if (excused.size > 0)
      console.log(`file-changing commands no run here can have accepted (${excused.size}):\n  ${[...excused].map(([c, why]) => `${c}: ${why}${called.has(c) ? ` (refused: ${opts.accepted.refused.get(c) ?? '?'})` : ' (not called)'}`).join('\n  ')}`);
    const points = allCrashPoints(opts.tool);
    const driveOnly = opts.secondDrive.size === 0 ? new Set(SECOND_DRIVE_ONLY.points.filter((p) => !opts.reached.has(p))) : new Set();
    // A point no run here can reach (commands.json's "points_unreached_here" says why) is said
    // apart, as the commands no run can have accepted are.
    const unreachable = new Map(Object.entries(table.points_unreached_here ?? {}).filter(([p]) => !opts.reached.has(p)));
    const unreached = points.filter((p) => !opts.reached.has(p) && !driveOnly.has(p) && !unreachable.has(p));
    console.log(`crash points reached: ${[...opts.reached].filter((p) => points.includes(p)).length} of ${points.length}; never reached (${unreached.length}):${unreached.length ? ` ${unreached.join(', ')}` : ' none'}`);
    if (driveOnly.size > 0) console.log(`crash points only a second drive reaches, and this machine has none the program lists as usable: ${[...driveOnly].join(', ')}`);
    if (unreachable.size > 0) console.log(`crash points no run here can reach (${unreachable.size}):\n  ${[...unreachable].map(([p, why]) => `${p}: ${why}`).join('\n  ')}`);
    actsCoverage(opts.acts, totals.runs);
    coverageOk = never.length + refusedOnly.length + unreached.length === 0;
  }
  const secs = Math.round((Date.now() - started) / 1000);
  if (!coverageOk) console.log('\ncoverage INCOMPLETE: a file-changing command was never accepted or a crash point never reached (above)');
  console.log(`\n${ok ? 'passed' : 'FAILED'}: ${totals.runs} run(s), ${totals.steps} steps, ${totals.kills} kills, ${totals.restarts} restarts, ${totals.changes} neighbour changes, ${totals.checks} checks in ${secs} s`);
  process.exit(ok && coverageOk ? 0 : 1);
}
