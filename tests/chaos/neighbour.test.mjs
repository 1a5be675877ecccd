// What the run's neighbour says it changed stays true when its own acts move its files.
import assert from 'node:assert/strict';
import { cpSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, renameSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { Neighbour } from './neighbour.mjs';

// A draw that always takes the first choice and the shortest wait.
const first = { pick: (list) => list[0], int: () => 0, chance: () => false };

function world() {
  const root = mkdtempSync(join(tmpdir(), 'orrerium-neighbour-test-'));
  const library = join(root, 'library');
  return { root, library, src: { card: join(root, 'card'), second: join(root, 'second') }, step: 0, log: () => {} };
}

// A world of its own, taken away after the test, with one file the neighbour wrote in a folder of it.
function oneWrite(t, folderOf, name, bytes, act) {
  const w = world();
  t.after(() => rmSync(w.root, { recursive: true, force: true }));
  const folder = folderOf(w);
  mkdirSync(folder, { recursive: true });
  const path = join(folder, name);
  writeFileSync(path, bytes);
  const nb = new Neighbour(w);
  nb.wrote(path, act);
  return { w, nb, path };
}

// The library's folder moved away by a sync tool while the program puts a photo's own bytes back
// at a name the neighbour had replaced by a link, and at one it had swapped: the neighbour's
// files stay in the moved folder (their names are taken), and what it wrote is judged there,
// never at the names that now hold the program's files.
test('a folder moved back beside a folder made again judges what stayed away where it stayed', async (t) => {
  const w = world();
  t.after(() => rmSync(w.root, { recursive: true, force: true }));
  const originals = join(w.library, 'Photographs', 'Originals');
  const month = join(originals, '2027', '01 JAN');
  mkdirSync(month, { recursive: true });
  for (const n of ['A.JPG', 'B.JPG', 'C.JPG']) writeFileSync(join(month, n), `the bytes of ${n}`);
  const nb = new Neighbour(w);
  // A photo replaced by a link to another, and one overwritten, as the neighbour's acts do.
  rmSync(join(month, 'A.JPG'));
  symlinkSync(join(month, 'C.JPG'), join(month, 'A.JPG'));
  nb.wrote(join(month, 'A.JPG'), 'linkInstead');
  writeFileSync(join(month, 'B.JPG'), 'the bytes of C.JPG');
  nb.wrote(join(month, 'B.JPG'), 'swapPhotos');
  // The only folder there is to move: the card and the second source do not exist here.
  const acting = nb.folderAwayAndBack(first);
  await sleep(20);
  // The program, meanwhile, makes the folder again and puts the photos' own bytes at A and B
  // where nothing stands.
  mkdirSync(month, { recursive: true });
  writeFileSync(join(month, 'A.JPG'), 'the bytes of A.JPG');
  writeFileSync(join(month, 'B.JPG'), 'the bytes of B.JPG');
  assert.equal(await acting, originals);
  const away = join(`${originals}.neighbour-away`, '2027', '01 JAN');
  assert.equal(readlinkSync(join(away, 'A.JPG')), join(month, 'C.JPG'));
  assert.equal(readFileSync(join(away, 'B.JPG'), 'utf8'), 'the bytes of C.JPG');
  assert.equal(readFileSync(join(month, 'C.JPG'), 'utf8'), 'the bytes of C.JPG', 'a file whose name was free comes back');
  assert.deepEqual(nb.changedBehind(), []);
  assert.ok(nb.written.has(join(away, 'A.JPG')) && nb.written.has(join(away, 'B.JPG')));
  assert.ok(!nb.written.has(join(month, 'A.JPG')) && !nb.written.has(join(month, 'B.JPG')));
  // What it wrote is still followed where it stayed: a change there is still told.
  rmSync(join(away, 'B.JPG'));
  assert.deepEqual(
    nb.changedBehind().map((c) => c.path),
    [join(away, 'B.JPG')],
  );
  assert.ok(lstatSync(join(month, 'B.JPG')).isFile());
});

// A source the neighbour truncated, then carried whole by the program into a subfolder (a
// straighten sorting the folder), and damaged again by the neighbour there: its first write is
// its own bytes it changed, not something the program did. Equal bytes at the same name in a
// folder that is not below the first (a copy the program made elsewhere) are not that file: the
// first write stays followed, and its absence is still told.
test('the neighbour changing its own bytes where the program carried them follows them no longer at the old name', async (t) => {
  const cases = [
    { name: 'carried into a subfolder', to: (w) => join(w.src.second, 'NON-RAW', 'P4003.jpg'), behind: [] },
    { name: 'equal bytes in another folder', to: (w) => join(w.root, 'elsewhere', 'P4003.jpg'), behind: ['P4003.jpg'] },
  ];
  for (const c of cases) {
    const { w, nb, path: first } = oneWrite(t, (w) => w.src.second, 'P4003.jpg', 'the truncated bytes of P4003', 'truncate');
    const to = c.to(w);
    mkdirSync(join(to, '..'), { recursive: true });
    renameSync(first, to);
    nb.flipAt({ pick: (l) => l[0], int: () => 0, chance: () => false }, to);
    assert.deepEqual(
      nb.changedBehind().map((x) => x.path),
      c.behind.map((n) => join(w.src.second, n)),
      c.name,
    );
    assert.ok(nb.written.has(to), `${c.name}: the change at the new place is the neighbour's`);
  }
});

// A sync tool's other acts go on while it holds a folder away: a side file edited there, in the
// moved folder, holds that file's latest bytes once the folder is back, whether it came back at
// its name or beside a folder the program made again meanwhile. Judged by its first edit, the
// file's own latest bytes would read as the program's change.
test('a write made in a folder moved away follows it back', async (t) => {
  for (const made of [false, true]) {
    const name = made ? 'beside a folder made again' : 'at its name';
    const { w, nb, path: side } = oneWrite(t, (w) => w.src.card, 'IMG_1001.xmp', 'the first edit', 'editSidecar');
    const acting = nb.folderAwayAndBack(first);
    await sleep(20);
    const away = join(`${w.src.card}.neighbour-away`, 'IMG_1001.xmp');
    writeFileSync(away, 'the second edit');
    nb.wrote(away, 'editSidecar');
    if (made) mkdirSync(w.src.card);
    assert.equal(await acting, w.src.card, name);
    assert.equal(readFileSync(side, 'utf8'), 'the second edit', name);
    assert.deepEqual(nb.changedBehind(), [], name);
    assert.ok(!nb.written.has(away), `${name}: nothing is followed where the file no longer is`);
    // Still followed at its name: a change there is told.
    writeFileSync(side, 'bytes the program wrote');
    assert.deepEqual(nb.changedBehind().map((c) => c.path), [side], name);
  }
});

// The library moved to another drive: copied, then the neighbour writes at a photo's name in the
// old place before the program lets that place go (the user taking a blacked-out copy back out
// of the Trash there). What the new place holds is the photo's file as the copy found it: a
// photo the user had renamed away stands there under the user's name, its absence at its own
// name still the user's doing; a photo the neighbour had damaged in place and the move then did
// not carry is missing by the program's doing.
test('a photo damaged before a move of the library stays damaged where the move put it', async (t) => {
  const cases = [
    {
      name: 'renamed away by hand',
      damage: (nb, a) => {
        nb.keepAside(a);
        renameSync(a, a.replace('A.JPG', 'renamed by hand 8 A.JPG'));
        nb.wrote(a, 'renameByHand');
        nb.wrote(a.replace('A.JPG', 'renamed by hand 8 A.JPG'), 'renameByHand');
      },
      carried: true,
    },
    {
      name: 'damaged in place, not carried',
      damage: (nb, a) => {
        nb.keepAside(a);
        writeFileSync(a, 'the bytes of A, one of them flipped');
        nb.wrote(a, 'flipByte');
      },
      lose: true,
      carried: false,
    },
  ];
  for (const c of cases) {
    const w = world();
    t.after(() => rmSync(w.root, { recursive: true, force: true }));
    const month = join('Photographs', 'Originals', '2023', '06 JUN');
    mkdirSync(join(w.library, month), { recursive: true });
    const a = join(w.library, month, 'A.JPG');
    writeFileSync(a, 'the bytes of A');
    const nb = new Neighbour(w);
    c.damage(nb, a);
    const drive = join(w.root, 'Drive', 'Library');
    cpSync(w.library, drive, { recursive: true });
    if (c.lose) rmSync(join(drive, month, 'A.JPG'));
    writeFileSync(a, 'the bytes of the blacked-out copy');
    nb.wrote(a, 'restoreFromTrash', true);
    nb.moved(w.library, drive);
    assert.equal(nb.stillDamaged(join(drive, month, 'A.JPG')), c.carried, c.name);
    assert.ok(nb.written.has(a) && !nb.written.has(join(drive, month, 'A.JPG')), `${c.name}: the later file is followed at the old place only`);
  }
});

// A source the neighbour writes over in place while a Move import sends it to the Trash: the
// name is looked up, the import's rename and its looks come, then the file is cut and written.
// Those bytes stand in the file the Trash took, and are the neighbour's there; a file moved once
// the write was made, or changed again since, or a copy of those bytes elsewhere, is not.
test('a write that lands in a file moved away as it was opened is known where the file went', async (t) => {
  const cases = [
    { name: 'moved away as it was opened', movedAsOpened: true, theirs: true },
    { name: 'moved away once the write was made', movedAsOpened: false, theirs: false },
    { name: 'moved away as it was opened, changed again where it went', movedAsOpened: true, changedAfter: true, theirs: false },
  ];
  for (const c of cases) {
    const { w, nb, path } = oneWrite(t, (x) => x.src.second, 'P4001.jpg', 'the bytes of P4001 as imported', 'plant');
    const trash = join(w.root, 'Trash', 'files');
    mkdirSync(trash, { recursive: true });
    const sent = join(trash, 'P4001.jpg');
    if (c.movedAsOpened) nb.whileWriting = (p) => renameSync(p, sent);
    assert.equal(nb.flipAt(first, path), path);
    nb.whileWriting = null;
    if (!c.movedAsOpened) renameSync(path, sent);
    const flipped = 'uhe bytes of P4001 as imported';
    assert.equal(readFileSync(sent, 'utf8'), flipped, c.name);
    if (c.changedAfter) writeFileSync(sent, 'what another program wrote later');
    const copy = join(w.root, 'a copy of it.jpg');
    writeFileSync(copy, flipped);
    assert.equal(nb.wroteAsMoved(sent), c.theirs, c.name);
    assert.equal(nb.wroteAsMoved(copy), false, `${c.name}: a copy of the bytes elsewhere`);
    assert.equal(lstatSync(path, { throwIfNoEntry: false }), undefined, `${c.name}: nothing stands at the source's name`);
    // A write made before the move is followed at its name: the move is the program's to answer for.
    assert.equal(nb.written.has(path), !c.movedAsOpened, `${c.name}: the neighbour's write followed at the source's name`);
  }
});
