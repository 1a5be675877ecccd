// The command line of the chaos run (see ./run).

import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ALWAYS, COMMANDS, KNOWN_OPEN_ACTIONS, SECOND_DRIVE_ONLY, allCrashPoints, runSteps, sequence, shrink, steered } from './chaos.mjs';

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
  const out = { seed: null, steps: STEPS, fixed: false, seconds: null, sequence: null, shrink: true, coverage: false, keepGoing: false, from: null, jobs: 1 };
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
    else if (a === '--sequence') out.sequence = JSON.parse(value());
    else if (a === '--fixed') out.fixed = true;
    else if (a === '--big') out.big = true;
    else if (a === '--no-shrink') out.shrink = false;
    else if (a === '--coverage') out.coverage = true;
    else if (a === '--keep-going') out.keepGoing = true;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!Number.isInteger(out.jobs) || out.jobs < 1 || out.jobs > 8) throw new Error(`--jobs takes a whole number from 1 to 8, not ${out.jobs}`);
  for (const [k, v] of Object.entries({ seed: out.seed, steps: out.steps, seconds: out.seconds, from: out.from }))
    if (v !== null && (!Number.isInteger(v) || v < 0)) throw new Error(`--${k} takes a whole number, not ${v}`);
  return out;
}

// Runs one sequence; on a failure prints it, its shortest failing form and how to replay it.
async function one(label, steps, opts, totals, wantShrink) {
  console.log(`${label}: ${steps.length} steps`);
  const result = await runSteps(steps, { ...opts, big: Boolean(steps.big) });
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
    shortest = await shrink(shortest, { ...opts, big: Boolean(steps.big), log: () => {} });
  }
  console.log(`shortest failing sequence (${shortest.length} steps):\n  tests/chaos/run${steps.big ? ' --big' : ''} --sequence '${JSON.stringify(shortest)}'\n`);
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
  const never = new Set([...Object.keys(table.refused_here ?? {}), ...(opts.secondDrive.size === 0 ? SECOND_DRIVE_ONLY.commands : [])]);
  const points = allCrashPoints().filter((p) => !(opts.secondDrive.size === 0 && SECOND_DRIVE_ONLY.points.includes(p)));
  return () => ({
    wanting: new Set(changing.filter((c) => !opts.accepted.has(c) && !never.has(c))),
    points: points.filter((p) => !opts.reached.has(p)).length,
  });
}

export async function main(args) {
  let parsed;
  try {
    parsed = parse(args);
  } catch (e) {
    console.error(`${e.message}\nusage: tests/chaos/run --seed N [--steps N] | --fixed | --seconds S [--from N] [--jobs N] [--keep-going] | --sequence JSON`);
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
  const anyRun = parsed.sequence || parsed.seed !== null || parsed.fixed || parsed.seconds !== null;
  if (parsed.coverage) {
    const left = coverage(opts.binary);
    if (!anyRun) process.exit(left.length === 0 ? 0 : 1);
  }
  let ok = true;
  let coverageOk = true;
  const started = Date.now();
  if (parsed.sequence) ok = await one('the given sequence', Object.assign(parsed.sequence, { big: parsed.big }), opts, totals, parsed.shrink);
  else if (parsed.seed !== null) ok = await one(`seed ${parsed.seed}`, sequence(parsed.seed, parsed.steps), opts, totals, parsed.shrink);
  else if (parsed.fixed) {
    const kept = JSON.parse(readFileSync(join(here, 'seeds.json'), 'utf8'));
    for (const k of kept) {
      // A kept sequence whose fault is known and not yet mended says so in "open" (as the
      // KNOWN_OPEN lists do): replayed only with ORRERIUM_CHAOS_ALL until its fault is mended.
      if (k.open && !process.env.ORRERIUM_CHAOS_ALL) {
        console.log(`kept sequence (${k.why}) left out until its fault is mended: ${k.open}`);
        continue;
      }
      const steps = k.sequence ? Object.assign(k.sequence, { big: Boolean(k.big) }) : sequence(k.seed, k.steps ?? STEPS);
      ok = (await one(k.sequence ? `kept sequence (${k.why})` : `seed ${k.seed}`, steps, opts, totals, false)) && ok;
    }
  } else if (parsed.seconds !== null) {
    // --keep-going draws on past a failure (a long soak), and lists the failed seeds at its end.
    // --from N draws from seed N on (runs side by side draw apart); SIGTERM ends the soak once
    // the run under way has ended and cleaned up after itself.
    let seed = parsed.from ?? (Date.now() % 1_000_000) * 7 + 1;
    const failed = [];
    let stopping = false;
    process.once('SIGTERM', () => {
      stopping = true;
      console.log('SIGTERM: stopping after this run');
    });
    const steer = parsed.coverage ? wantingNow(opts) : null;
    // --jobs N runs N sequences side by side (each in a home of its own), drawing the seeds in
    // turn; what they reach is counted together. Each line of a run names its seed.
    const worker = async () => {
      while ((ok || parsed.keepGoing) && !stopping && Date.now() - started < parsed.seconds * 1000) {
        const mine = seed++;
        let steps = sequence(mine, parsed.steps);
        let label = `seed ${mine}`;
        if (steer) {
          steps = steered(steps, mine, steer());
          label = `seed ${mine}, steered by the coverage (tests/chaos/run${steps.big ? ' --big' : ''} --sequence '${JSON.stringify(steps)}')`;
        }
        const own = parsed.jobs > 1 ? { ...opts, log: (line) => console.log(`[${mine}] ${line}`) } : opts;
        if (!(await one(label, steps, own, totals, parsed.shrink))) failed.push(mine);
        ok = failed.length === 0;
      }
    };
    await Promise.all(Array.from({ length: parsed.jobs }, worker));
    if (failed.length > 0) console.log(`\nseeds that failed (${failed.length}): ${failed.join(' ')}`);
  } else {
    console.error('usage: tests/chaos/run --seed N [--steps N] | --fixed | --seconds S [--keep-going] | --sequence JSON | --coverage');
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
    const points = allCrashPoints();
    const driveOnly = opts.secondDrive.size === 0 ? new Set(SECOND_DRIVE_ONLY.points.filter((p) => !opts.reached.has(p))) : new Set();
    const unreached = points.filter((p) => !opts.reached.has(p) && !driveOnly.has(p));
    console.log(`crash points reached: ${[...opts.reached].filter((p) => points.includes(p)).length} of ${points.length}; never reached (${unreached.length}):${unreached.length ? ` ${unreached.join(', ')}` : ' none'}`);
    if (driveOnly.size > 0) console.log(`crash points only a second drive reaches, and this machine has none the program lists as usable: ${[...driveOnly].join(', ')}`);
    coverageOk = never.length + refusedOnly.length + unreached.length === 0;
  }
  const secs = Math.round((Date.now() - started) / 1000);
  if (!coverageOk) console.log('\ncoverage INCOMPLETE: a file-changing command was never accepted or a crash point never reached (above)');
  console.log(`\n${ok ? 'passed' : 'FAILED'}: ${totals.runs} run(s), ${totals.steps} steps, ${totals.kills} kills, ${totals.restarts} restarts, ${totals.changes} neighbour changes, ${totals.checks} checks in ${secs} s`);
  process.exit(ok && coverageOk ? 0 : 1);
}
