// What a soak measuring its coverage draws while a point only a rare sequence reaches is still
// unreached (a huge removal undone, a DNG copied back from another drive's Trash), and that it
// draws nothing so, huge runs above all, once the point is reached.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { sequence, steeredToRare } from './chaos.mjs';

const SEEDS = Array.from({ length: 400 }, (_, i) => 7001 + 13 * i);
const drawn = SEEDS.map((seed) => [seed, sequence(seed, 12)]);
const flags = (s) => ({ big: s.big, huge: s.huge, enhancer: s.enhancer, removalFirst: s.removalFirst, aimAtKept: s.aimAtKept, aimWithin: s.aimWithin, aimAtSend: s.aimAtSend });
// A steered sequence is replayed from its printed JSON and its flags: what it drew must survive that.
const replayed = (s) => JSON.parse(JSON.stringify(s));

test('a huge seed drawn as any other mostly undoes its removal in the step after it', () => {
  const huge = drawn.filter(([, s]) => s.huge);
  assert.ok(huge.length > 0, 'no huge seed among those drawn');
  const undone = huge.filter(([, s]) => s[s.findIndex((x) => x.action === 'massDelete') + 1]?.action === 'undoLast');
  assert.ok(undone.length >= huge.length / 2, `${undone.length} of ${huge.length} huge seeds undo their removal next`);
});

test('the rare sequences are drawn only while what they reach is unreached', () => {
  const cases = [
    { name: 'everything reached', points: [], huge: false, trashBack: false },
    { name: 'other points unreached', points: ['move.placed', 'sweep.sent'], huge: false, trashBack: false },
    { name: 'the staging folder unreached', points: ['undo.staging_folder_back'], huge: true, trashBack: false, removalArm: null, undoArm: 'undo.staging_folder_back:1' },
    { name: 'the parked files unreached', points: ['removal.parked'], huge: true, trashBack: false, removalArm: 'removal.parked:1:stall', undoArm: undefined },
    { name: 'both unreached', points: ['removal.parked', 'undo.staging_folder_back'], huge: true, trashBack: false, removalArm: 'removal.parked:1:stall', undoArm: 'undo.staging_folder_back:1' },
    { name: 'one copy back unreached', points: ['trash_back.committed'], huge: false, trashBack: ['trash_back.committed'] },
    { name: 'all copies back unreached', points: ['trash_back.recorded', 'trash_back.placed', 'trash_back.committed'], huge: false, trashBack: ['trash_back.recorded', 'trash_back.placed', 'trash_back.committed'] },
  ];
  for (const c of cases) {
    let madeHuge = 0;
    let madeBack = 0;
    for (const [seed, steps] of drawn) {
      const out = replayed(steeredToRare(steps, seed, c.points));
      const wasHuge = steps.huge;
      const became = steeredToRare(steps, seed, c.points);
      assert.deepEqual(replayed(became), out, `${c.name}: seed ${seed} is not steered the same way twice`);
      if (became.huge && !wasHuge) {
        madeHuge++;
        assert.ok(c.huge, `${c.name}: seed ${seed} was made huge`);
        assert.equal(became.big, false, `${c.name}: seed ${seed} is huge with the large card too`);
        const at = out.findIndex((x) => x.action === 'massDelete');
        assert.ok(at > 0, `${c.name}: seed ${seed} is huge with no removal after its import`);
        assert.equal(out[at + 1]?.action, 'undoLast', `${c.name}: seed ${seed}'s removal is not undone next`);
        assert.equal(out[at].arm, c.removalArm, `${c.name}: seed ${seed}'s removal is armed at ${out[at].arm}`);
        if (c.undoArm === undefined) assert.equal(out[at + 1].arm, undefined, `${c.name}: seed ${seed}'s undo is armed at ${out[at + 1].arm}`);
        else assert.match(out[at + 1].arm, new RegExp(`^${c.undoArm.replaceAll('.', '\\.')}(:stall)?$`), `${c.name}: seed ${seed}'s undo`);
      }
      const back = out.findIndex((x) => x.action === 'undoUnpacking' && typeof x.arm === 'string' && x.arm.startsWith('trash_back.'));
      if (back >= 0 && !steps.some((x) => x.arm)) {
        madeBack++;
        assert.ok(c.trashBack, `${c.name}: seed ${seed} was steered to a copy back`);
        assert.deepEqual(out.slice(back - 2, back + 1).map((x) => x.action), ['unpackDngs', 'moveVault', 'undoUnpacking'], `${c.name}: seed ${seed}`);
        assert.equal(out[back - 2].arm, 'undng.dng_marked:1', `${c.name}: seed ${seed}'s unpacking`);
        assert.ok(c.trashBack.includes(out[back].arm.replace(/:1(:stall)?$/, '')), `${c.name}: seed ${seed}'s undo armed at ${out[back].arm}, reached already`);
        assert.ok(!out.some((x, i) => i < back - 2 && x.action === 'unpackDngs'), `${c.name}: seed ${seed} unpacks before the steered unpacking`);
        assert.ok(!became.huge, `${c.name}: seed ${seed} is a huge run steered to a copy back too`);
      }
      if (!became.huge || wasHuge) assert.deepEqual(flags(became), flags(steps), `${c.name}: seed ${seed}'s flags changed`);
    }
    // (Not every seed: the rest of the soak goes on reaching the other points.)
    const share = (n) => n / drawn.length;
    if (c.huge) assert.ok(share(madeHuge) > 0.1 && share(madeHuge) < 0.4, `${c.name}: ${madeHuge} of ${drawn.length} seeds made huge`);
    else assert.equal(madeHuge, 0, `${c.name}: ${madeHuge} seeds made huge`);
    if (c.trashBack) assert.ok(share(madeBack) > 0.15 && share(madeBack) < 0.5, `${c.name}: ${madeBack} of ${drawn.length} seeds steered to a copy back`);
    else assert.equal(madeBack, 0, `${c.name}: ${madeBack} seeds steered to a copy back`);
  }
});
