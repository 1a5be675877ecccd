import { describe, expect, it } from 'vitest';
import {
  chooseLabel,
  installFailureSentence,
  downloadPercent,
  emptyProgress,
  growthChart,
  installLabel,
  isAbsoluteFolder,
  modelStateLabel,
  movedLines,
  phaseLabel,
  progressLine,
  showsDownload,
  taughtFromLine,
  type InstallProgress,
  type ModelView,
} from './ai';

const progress = (over: Partial<InstallProgress>): InstallProgress => ({ ...emptyProgress(), ...over });

describe('the download block', () => {
  it.each([
    [progress({}), 0],
    [progress({ bytes_done: 10, bytes_total: 0 }), 0],
    [progress({ bytes_done: 10, bytes_total: -5 }), 0],
    [progress({ bytes_done: 1, bytes_total: 3 }), 33],
    [progress({ bytes_done: 2, bytes_total: 3 }), 67],
    [progress({ bytes_done: 5, bytes_total: 4 }), 100],
  ])('percent of %o is %d', (p, pct) => expect(downloadPercent(p)).toBe(pct));
  it('has no percent without a download', () => expect(downloadPercent(null)).toBe(0));

  it('says how far a download has come, and before the sizes are known that it is working them out', () => {
    expect(progressLine(progress({ running: true }))).toBe('Working out what needs downloading…');
    expect(progressLine(progress({ bytes_done: 512, bytes_total: 157286400, file_index: 1, file_count: 3 }))).toBe('512 B of 150 MB · file 1 of 3');
    expect(progressLine(progress({ bytes_done: 3 * 1048576, bytes_total: 12 * 1048576 }))).toBe('3.0 MB of 12.0 MB');
  });

  it('stays after a download ends, until the next one, and shows nothing before the first', () => {
    expect(showsDownload(emptyProgress())).toBe(false);
    expect(showsDownload(progress({ phase: 'paused', model_id: 'clip-vit-b32-int8' }))).toBe(true);
    expect(showsDownload(progress({ phase: 'paused' }))).toBe(false);
  });

  it('leaves out a finished download whose model has been removed since', () => {
    const done = progress({ phase: 'done', model_id: 'swin2sr-classical-x2-int8' });
    const models = (state: string) => [
      { id: 'clip-vit-b32-int8', state: 'ready' },
      { id: 'swin2sr-classical-x2-int8', state },
    ];
    expect(showsDownload(done, models('ready'))).toBe(true);
    expect(showsDownload(done, models('not_installed'))).toBe(false);
    expect(showsDownload(done, models('damaged'))).toBe(false);
    // A pause or a failure still says what happened, whatever is left on disk.
    expect(showsDownload({ ...done, phase: 'paused' }, models('partial'))).toBe(true);
    expect(showsDownload({ ...done, phase: 'failed' }, models('not_installed'))).toBe(true);
  });

  it('words each phase and state, and shows a phase it does not know as it is', () => {
    expect(['preparing', 'downloading', 'checking', 'done', 'paused', 'cancelled', 'failed', 'resting'].map(phaseLabel)).toEqual([
      'getting ready',
      'downloading',
      'checking it runs',
      'ready',
      'paused',
      'stopped',
      'did not finish',
      'resting',
    ]);
    expect(['ready', 'partial', 'damaged', 'not_installed', 'constructor'].map(modelStateLabel)).toEqual([
      'installed',
      'partly downloaded',
      'damaged',
      'not installed',
      'not installed',
    ]);
  });
});

describe('model buttons', () => {
  const model = (over: Partial<ModelView>): ModelView =>
    ({ name: 'Everyday search', approx_bytes: 163283 * 1024, state: 'not_installed', feature: 'Search your photos by describing them', ...over }) as ModelView;
  it('offers to install, finish or download again', () => {
    expect(installLabel(model({}))).toBe('Install everything for Everyday search (about 159 MB)');
    expect(installLabel(model({ state: 'partial' }))).toBe('Finish downloading Everyday search (159 MB)');
    expect(installLabel(model({ state: 'damaged' }))).toBe('Download it again');
  });
  it('chooses by what the model does', () => {
    expect(chooseLabel(model({}))).toBe('Use this one for searching');
    expect(chooseLabel(model({ feature: 'Make a cleaner, larger copy of a photo' }))).toBe('Use this one for enhancing');
  });
});

describe('where models are kept', () => {
  it.each([
    ['/home/you/.local/share/orrerium/models', true],
    ['C:\\Users\\you\\models', true],
    ['d:/models', true],
    ['\\\\server\\share', true],
    ['//server/share', true],
    ['.', false],
    ['models', false],
    ['C:models', false],
    ['(a folder inside Orrerium’s own app data)', false],
  ])('%s can be shown: %s', (dir, shown) => expect(isAbsoluteFolder(dir)).toBe(shown));
});

describe("Steward's growth chart", () => {
  it('draws one day as a single dot in the middle, and says 1 day', () => {
    const c = growthChart([{ bucket: '2026-03-02', count: 4 }])!;
    expect(c.single).toBe(true);
    expect(c.points).toEqual([{ x: '150.0', y: '6.0' }]);
    expect(c.line).toBe('');
    expect(c.caption).toBe('1 day. Days with none are left out, not drawn as zero.');
    expect(c.label).toBe('Running total of decisions on record: 4 by 2026-03-02, over 1 days.');
  });

  it('draws the running total through the days, with the area closed along the foot', () => {
    const c = growthChart([
      { bucket: '2026-03-02', count: 6 },
      { bucket: '2026-03-03', count: 2 },
      { bucket: '2026-03-05', count: 0 },
      { bucket: '2026-03-08', count: 12 },
    ])!;
    expect(c.largest).toBe(20);
    expect(c.points).toEqual([
      { x: '2.0', y: '41.0' },
      { x: '100.7', y: '36.0' },
      { x: '199.3', y: '36.0' },
      { x: '298.0', y: '6.0' },
    ]);
    expect(c.line).toBe('2.0,41.0 100.7,36.0 199.3,36.0 298.0,6.0');
    expect(c.area).toBe('2,58 2.0,41.0 100.7,36.0 199.3,36.0 298.0,6.0 298,58');
    expect([c.firstDay, c.lastDay]).toEqual(['2026-03-02', '2026-03-08']);
    expect(c.caption).toBe('4 days. Days with none are left out, not drawn as zero.');
  });

  it('keeps a record of zeros on the floor line instead of dividing by nothing', () => {
    const c = growthChart([
      { bucket: 'a', count: 0 },
      { bucket: 'b', count: 0 },
    ])!;
    expect(c.largest).toBe(1);
    expect(c.points.map((p) => p.y)).toEqual(['56.0', '56.0']);
  });

  it('draws nothing without days', () => expect(growthChart([])).toBeNull());
});

describe("Steward's sentences", () => {
  it('lists where it was taught with a comma, then "and" before the last', () => {
    expect(
      taughtFromLine([
        { source: 'unsure_editor', count: 4 },
        { source: 'reclassify', count: 2 },
        { source: 'rapid_deck', count: 1 },
      ]),
    ).toBe('Taught from the Sorting queue (4), a photo’s own panel (2) and rapid_deck (1).');
    expect(taughtFromLine([{ source: 'reclassify', count: 2 }])).toBe('Taught from a photo’s own panel (2).');
  });
  it('shows five moved sentences and one line for the rest', () => {
    const six = ['a', 'b', 'c', 'd', 'e', 'f'].map((moved_says) => ({ moved_says }));
    expect(movedLines(six)).toEqual({ shown: ['a', 'b', 'c', 'd', 'e'], more: 'and 1 more.' });
    expect(movedLines(six.slice(0, 5)).more).toBe('');
  });
});

describe('a failed install in the user’s words', () => {
  it.each([
    [
      'Orrerium could not reach https://huggingface.co to find out what “Everyday search” contains, so it has not downloaded anything: error sending request for url (https://huggingface.co/api/models/Xenova/clip-vit-base-patch32/revision/abc?blobs=true)',
      'Orrerium could not reach huggingface.co to find out what “Everyday search” contains, so it has not downloaded anything. Check that this computer is connected to the internet, then try again.',
    ],
    [
      'https://huggingface.co/Xenova/x/resolve/abc/onnx/model.onnx could not be read: request or response body error for url (https://huggingface.co/Xenova/x/resolve/abc/onnx/model.onnx)',
      'huggingface.co/Xenova/x/resolve/abc/onnx/model.onnx could not be read. The connection broke off; try again.',
    ],
    ['There is not enough room on the drive that holds /home/you.', 'There is not enough room on the drive that holds /home/you.'],
    ['Error: Orrerium will not download “X”: its licence is not one Orrerium accepts.', 'Orrerium will not download “X”: its licence is not one Orrerium accepts.'],
  ])('%s', (raw, shown) => {
    const said = installFailureSentence(raw);
    expect(said).toBe(shown);
    expect(said).not.toMatch(/error sending request|for url|body error/);
  });
});
