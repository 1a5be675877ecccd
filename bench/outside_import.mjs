// The recommended import measured from outside, as a new user gets it: the program started in
// a fresh home without a window, a vault made as the New vault wizard makes it, the wizard's
// recommended settings sent through the bridge (the words read at import, no power mode
// pinned), the card's folder queued, scanned and imported. Prints the time from the scan's
// start to Go's end, the scan and Go apart, the program's processor time a photo and its peak
// resident memory, beside what BM_ImportUserCorpus prints for the same card.
//   ORRERIUM_BIN=build/orrerium node bench/outside_import.mjs <card folder>
// ORRERIUM_OUTSIDE_FULL_POWER=1 has the user choose Full power first (the power card's button
// before the scan and again before Go, since each run uses the pin up; the setting alone is
// overruled by Low power while the user is at the computer), ORRERIUM_OUTSIDE_WORDS_LATER=1
// leaves the words to be read later: the other two runs BM_ImportUserCorpus makes.
// Run it under `taskset -c 0-7` for 8 cores, as the benchmark is.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { catalogSql, idle, ok, startOrrerium } from '../tests/e2e/harness.mjs';

const card = process.argv[2];
if (!card) throw new Error('usage: node bench/outside_import.mjs <card folder>');
const files = readdirSync(card).length;

// The program's own process: the one whose home is this start's.
function pidOf(home) {
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const env = readFileSync(`/proc/${name}/environ`, 'latin1').split('\0');
      const cmd = readFileSync(`/proc/${name}/cmdline`, 'latin1');
      if (env.includes(`HOME=${home}`) && cmd.includes('--no-window')) return Number(name);
    } catch {
      // A process that ended, or another user's.
    }
  }
  return null;
}

function statusMib(pid, key) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(key));
  return line ? Number(line.slice(key.length).trim().split(/\s+/)[0]) / 1024 : NaN;
}

// The processor time the program has used (user and system), in seconds: on a machine where
// other work runs, the figure that changes only with what the program does.
function processorSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime and stime, in ticks of 1/100 s
}

const app = await startOrrerium({ vault: 'Photos' });
try {
  const pid = pidOf(app.home);
  const settings = await ok(app, 'get_settings');
  // The wizard's recommended choices: copy, the words read at import, the dated layout.
  await ok(app, 'set_settings', {
    newSettings: {
      ...settings,
      ocr_on_import: !process.env.ORRERIUM_OUTSIDE_WORDS_LATER,
      originals_transfer_mode: 'copy',
      full_copy_quality: 'q85',
      ...(process.env.ORRERIUM_OUTSIDE_FULL_POWER ? { perf_mode: 'maximum' } : {}),
    },
  });
  const cpuStart = pid ? processorSeconds(pid) : NaN;
  const start = performance.now();
  const entry = await ok(app, 'queue_add', { path: card });
  const id = typeof entry === 'number' ? entry : entry.id;
  const fullPower = async () => {
    if (process.env.ORRERIUM_OUTSIDE_FULL_POWER) await ok(app, 'set_full_power', { on: true });
  };
  await fullPower();
  await ok(app, 'import_plan_scan', { entryId: id, entryKind: 'folder' });
  await idle(app);
  const scanned = performance.now();
  const scanPeak = pid ? statusMib(pid, 'VmHWM:') : NaN;
  const plan = Number(catalogSql(app.vault, `SELECT id FROM dup_plans WHERE kind='import' AND json_extract(source_json,'$.entry_id')=${id}`));
  await fullPower();
  await ok(app, 'import_plan_go', { planId: plan, transferMode: 'copy' });
  await idle(app);
  const done = performance.now();
  const peak = pid ? statusMib(pid, 'VmHWM:') : NaN;
  const cpu = pid ? processorSeconds(pid) - cpuStart : NaN;
  const placed = catalogSql(app.vault, 'SELECT COUNT(*) FROM photos');
  const words = catalogSql(app.vault, 'SELECT COUNT(*) || \' read, \' || COALESCE(SUM(word_count > 0), 0) || \' with words\' FROM photo_text');
  const mode = (await ok(app, 'get_settings')).perf_mode;
  const scan = (scanned - start) / 1000, go = (done - scanned) / 1000;
  console.log(
    `${files} files, power mode ${mode}: scan ${scan.toFixed(2)} s, Go ${go.toFixed(2)} s = scan+Go ${(files / (scan + go)).toFixed(2)} files/s ` +
      `(Go ${(files / go).toFixed(2)} files/s); ${(cpu / files).toFixed(3)} processor-s a photo; peak memory ${scanPeak.toFixed(0)} MiB after the scan, ${peak.toFixed(0)} MiB in all; ` +
      `${placed} placed, ${words}`,
  );
} finally {
  await app.stop();
}
