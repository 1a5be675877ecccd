import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

async function load() {
  vi.resetModules();
  const state = await import('./state');
  const jobs = await import('./jobs');
  const answers = await import('./answers');
  return { state, jobs, answers };
}

describe('seeded library', () => {
  it('holds 5 865 photos and 6 videos, the newest photos in July 2026', async () => {
    const { state } = await load();
    state.seedPreview();
    const { photos, videos } = state.previewState;
    expect(photos).toHaveLength(5865);
    expect(videos).toHaveLength(6);
    expect(new Set(photos.map((p) => p.id)).size).toBe(5865);
    const newest = photos.map((p) => p.taken_at).sort().at(-1)!;
    expect(newest.slice(0, 7)).toBe('2026-07');
    expect(photos[0].name).toBe('IMG_0231.CR3');
    expect(photos.filter((p) => p.name.startsWith('IMG_') && p.name.endsWith('.jpg'))).toHaveLength(5844);
    // Seeding twice adds nothing.
    state.seedPreview();
    expect(state.previewState.photos).toHaveLength(5865);
  });

  it('draws thumbnails as SVG data URLs that differ by id', async () => {
    const { state } = await load();
    const a = state.previewThumb(1);
    expect(a.startsWith('data:image/svg+xml,')).toBe(true);
    expect(decodeURIComponent(a)).toContain('hsl(32, 55%, 45%)');
    expect(state.previewThumb(2)).not.toBe(a);
  });

  it('stamps move on one second per call', async () => {
    const { state } = await load();
    expect(state.previewStamp()).toBe('2026-08-08 09:00:00');
    expect(state.previewStamp()).toBe('2026-08-08 09:00:01');
  });
});

describe('simulated jobs', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('a job of total 30 beats 6, 12, 18, 24 and then ends done at 30, 250 ms apart', async () => {
    const { jobs } = await load();
    const beats: string[] = [];
    jobs.previewJobBeats.handlers.add((b) => beats.push(`${b.state}:${b.done}`));
    const id = jobs.simulateJob('thumb_regen', 30, { made: 30 });
    expect(id).toBe(9001);
    vi.advanceTimersByTime(249);
    expect(beats).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(beats).toEqual(['running:6']);
    vi.advanceTimersByTime(1000);
    expect(beats).toEqual(['running:6', 'running:12', 'running:18', 'running:24', 'done:30']);
    vi.advanceTimersByTime(1000);
    expect(beats).toHaveLength(5);
    expect(jobs.previewJobBeats.running.size).toBe(0);
  });

  it('a stalling job sends one stall notice on its second tick and finishes a tick later than usual', async () => {
    const { jobs } = await load();
    const beats: Array<{ state: string; done: number; detail: unknown }> = [];
    jobs.previewJobBeats.handlers.add((b) => beats.push({ state: b.state, done: b.done, detail: b.detail }));
    jobs.simulateJob('rescan', 40, {}, true);
    vi.advanceTimersByTime(250 * 6);
    expect(beats.map((b) => `${b.state}:${b.done}`)).toEqual(['running:8', 'running:0', 'running:16', 'running:24', 'running:32', 'done:40']);
    expect(beats[1].detail).toMatchObject({ phase: 'stalled?', stalled: true, silent_for_s: 95 });
  });

  it('a subscriber that throws does not stop the others', async () => {
    const { jobs } = await load();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: number[] = [];
    jobs.previewJobBeats.handlers.add(() => {
      throw new Error('broken page');
    });
    jobs.previewJobBeats.handlers.add((b) => seen.push(b.job_id));
    jobs.finishJobSoon({});
    vi.advanceTimersByTime(350);
    expect(seen).toEqual([9001]);
    errors.mockRestore();
  });

  it('"Full power" lasts for one run: a pause detaches it, the end switches it off', async () => {
    const { jobs } = await load();
    jobs.setFullPower(true);
    expect(jobs.previewJobBeats.pin).toEqual({ on: true, attached: false });
    jobs.deliverJobBeat({ job_id: 1, kind: 'k', state: 'running', done: 0, total: 1 });
    expect(jobs.previewJobBeats.pin).toEqual({ on: true, attached: true });
    jobs.deliverJobBeat({ job_id: 1, kind: 'k', state: 'paused', done: 0, total: 1 });
    expect(jobs.previewJobBeats.pin).toEqual({ on: true, attached: false });
    jobs.deliverJobBeat({ job_id: 1, kind: 'k', state: 'running', done: 0, total: 1 });
    jobs.deliverJobBeat({ job_id: 1, kind: 'k', state: 'done', done: 1, total: 1 });
    expect(jobs.previewJobBeats.pin).toEqual({ on: false, attached: false });
    // Switched on while a job runs, it attaches at once.
    jobs.deliverJobBeat({ job_id: 2, kind: 'k', state: 'running', done: 0, total: 1 });
    jobs.setFullPower(true);
    expect(jobs.previewJobBeats.pin).toEqual({ on: true, attached: true });
  });
});

describe('frame answers', () => {
  it('get_settings answers a copy; set_settings keeps what it was given', async () => {
    const { answers } = await load();
    const settings = (await answers.previewAnswer('get_settings', {})) as Record<string, unknown>;
    expect(settings.theme).toBe('dark');
    settings.theme = 'changed without saving';
    expect(((await answers.previewAnswer('get_settings', {})) as Record<string, unknown>).theme).toBe('dark');
    await answers.previewAnswer('set_settings', { newSettings: { ...settings, theme: 'nord' } });
    expect(((await answers.previewAnswer('get_settings', {})) as Record<string, unknown>).theme).toBe('nord');
  });

  it('takes arguments the way the back end does, so a page may pass its reactive objects', async () => {
    const { answers } = await load();
    const settings = (await answers.previewAnswer('get_settings', {})) as Record<string, unknown>;
    const reactive = new Proxy({ ...settings, theme: 'rose' }, {});
    await expect(answers.previewAnswer('set_settings', { newSettings: reactive })).resolves.toMatchObject({ theme: 'rose' });
  });

  it('set_settings refuses a library folder outside the vault home', async () => {
    const { answers } = await load();
    const settings = (await answers.previewAnswer('get_settings', {})) as Record<string, unknown>;
    await expect(answers.previewAnswer('set_settings', { newSettings: { ...settings, library_root: '/tmp/elsewhere' } })).rejects.toThrow(
      'Orrerium keeps every vault in /home/you/Pictures/Orrerium, or in an Orrerium folder on a drive you choose — pick a name and a drive, not a folder.',
    );
    await expect(
      answers.previewAnswer('set_settings', { newSettings: { ...settings, library_root: '/home/you/Pictures/Orrerium/Family' } }),
    ).resolves.toMatchObject({ library_root: '/home/you/Pictures/Orrerium/Family' });
  });

  it.each([
    ['yes', { ai_enabled: true, meme_auto_route: true, ai_features_answer: 'yes' }],
    ['no', { ai_enabled: false, ocr_on_import: false, steward_sharing: false, training_photos_opt_in: false, ai_features_answer: 'no' }],
    ['maybe', { ai_enabled: false, ai_features_answer: null }],
  ])('the AI answer %s', async (answer, expected) => {
    const { answers } = await load();
    const settings = (await answers.previewAnswer('get_settings', {})) as Record<string, unknown>;
    const saved = await answers.previewAnswer('set_settings', { newSettings: { ...settings, ocr_on_import: true, ai_features_answer: answer } });
    expect(saved).toMatchObject(expected);
  });

  it('refuses what needs the real program with its own sentence', async () => {
    const { answers } = await load();
    await expect(answers.previewAnswer('keep_only_best', {})).rejects.toThrow('This is the demo library — open a real library to use this.');
    await expect(answers.previewAnswer('ai_model_install_from_file', { id: 'clip' })).rejects.toThrow(
      'Orrerium does not know a model called “clip”, so it will not install one.',
    );
    await expect(answers.previewAnswer('steward_share_start', {})).rejects.toThrow('Sharing what the sorter learns is switched off.');
  });
});

describe('preview subscriptions', () => {
  it('a new gate listener hears the standing state; one that left at once hears nothing', async () => {
    const { answers } = await load();
    const heard: unknown[] = [];
    const left: unknown[] = [];
    answers.previewSubscribe('gate', (p) => heard.push(p));
    answers.previewSubscribe('gate', (p) => left.push(p))();
    await Promise.resolve();
    expect(heard).toEqual([{ held: false, winding_down: false, kind: null, what: null, page: null, finishing: null }]);
    expect(left).toEqual([]);
  });
});

describe('preview settings', () => {
  it('have every field of the back end’s settings record, in its order', async () => {
    const { readFileSync } = await import('node:fs');
    const { fileURLToPath } = await import('node:url');
    const source = readFileSync(fileURLToPath(new URL('../../../../src/settings/settings.cpp', import.meta.url)), 'utf8');
    const fields = (record: string) =>
      [...source.matchAll(new RegExp(`field<&${record}::\\w+>\\("(\\w+)"\\)`, 'g'))].map((m) => m[1]);
    const { state } = await load();
    const settings = state.previewSettings();
    expect(Object.keys(settings)).toEqual(fields('Settings'));
    expect(Object.keys(settings.governor as object)).toEqual(fields('Governor'));
  });
});
