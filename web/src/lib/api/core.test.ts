import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The layer decides once per page whether it is inside Orrerium, so every test loads
// fresh modules.
async function load() {
  vi.resetModules();
  const core = await import('./core');
  const commands = await import('./commands');
  const jobs = await import('../preview/jobs');
  const answers = await import('../preview/answers');
  // As the app's entry does outside Orrerium; inside it the bridge answers instead.
  core.setPreview(answers.browserPreview);
  const shell = await import('../shell');
  return { core, commands, jobs, answers, shell };
}

function beat(job_id: number, state: string, detail: Record<string, unknown> | null = null, done = 0, total = 0) {
  return { job_id, kind: 'test', state, done, total, detail };
}

describe('awaitJob and awaitJobOutcome (preview)', () => {
  it('resolves with the final detail of a job that ended before its start command answered', async () => {
    const { core, jobs } = await load();
    const seen: string[] = [];
    const result = await core.awaitJob(
      async () => {
        jobs.deliverJobBeat(beat(7, 'running', { phase: 'working' }, 1, 2));
        jobs.deliverJobBeat(beat(8, 'done', { other: true }));
        jobs.deliverJobBeat(beat(7, 'done', { moved: 2 }, 2, 2));
        return 7;
      },
      (b) => seen.push(`${b.job_id}:${b.state}`),
    );
    expect(result).toEqual({ moved: 2 });
    // Replayed in arrival order; the other job's beat is ignored.
    expect(seen).toEqual(['7:running', '7:done']);
    expect(jobs.previewJobBeats.handlers.size).toBe(0);
  });

  it('follows live beats after the id is known', async () => {
    const { core, jobs } = await load();
    const done = core.awaitJob(async () => 3);
    await vi.waitFor(() => expect(jobs.previewJobBeats.handlers.size).toBe(1));
    await Promise.resolve();
    jobs.deliverJobBeat(beat(3, 'running'));
    jobs.deliverJobBeat(beat(3, 'done', { n: 1 }));
    await expect(done).resolves.toEqual({ n: 1 });
  });

  const outcomes: Array<{ case: string; state: string; detail: Record<string, unknown> | null; job?: unknown; outcome?: unknown; error?: string }> = [
    { case: 'done', state: 'done', detail: { a: 1 }, job: { a: 1 }, outcome: { state: 'done', report: { a: 1 }, job_id: 5 } },
    {
      case: 'cancelled',
      state: 'cancelled',
      detail: { a: 1 },
      job: { a: 1, stopped_early: true },
      outcome: { state: 'cancelled', report: { a: 1 }, job_id: 5 },
    },
    { case: 'failed with an error', state: 'failed', detail: { error: 'The disk is full.' }, error: 'The disk is full.' },
    { case: 'failed without an error', state: 'failed', detail: null, error: 'job failed' },
    { case: 'failed with an empty error', state: 'failed', detail: { error: '' }, error: 'job failed' },
  ];

  it.each(outcomes)('$case', async ({ state, detail, job, outcome, error }) => {
    const { core, jobs } = await load();
    const start = async () => {
      jobs.deliverJobBeat(beat(5, state, detail));
      return 5;
    };
    if (error) {
      await expect(core.awaitJob(start)).rejects.toThrow(new Error(error));
      await expect(core.awaitJobOutcome(start)).rejects.toThrow(new Error(error));
    } else {
      await expect(core.awaitJob(start)).resolves.toEqual(job);
      await expect(core.awaitJobOutcome(start)).resolves.toEqual(outcome);
    }
  });

  it('a paused job ends awaitJobOutcome but not awaitJob', async () => {
    const { core, jobs } = await load();
    const outcome = await core.awaitJobOutcome(async () => {
      jobs.deliverJobBeat(beat(4, 'paused', { at: 3 }));
      return 4;
    });
    expect(outcome).toEqual({ state: 'paused', report: { at: 3 }, job_id: 4 });

    let settled = false;
    const waiting = core.awaitJob(async () => {
      jobs.deliverJobBeat(beat(6, 'paused'));
      return 6;
    });
    void waiting.then(() => (settled = true));
    await new Promise((r) => setTimeout(r, 10));
    expect(settled).toBe(false);
    jobs.deliverJobBeat(beat(6, 'done', { ok: true }));
    await expect(waiting).resolves.toEqual({ ok: true });
  });

  it('ends the subscription when the start function throws', async () => {
    const { core, jobs } = await load();
    await expect(core.awaitJob(async () => Promise.reject(new Error('Nothing to do.')))).rejects.toThrow('Nothing to do.');
    expect(jobs.previewJobBeats.handlers.size).toBe(0);
  });

  it('picks up a finishJobSoon job whose only beat comes after the start answered', async () => {
    vi.useFakeTimers();
    try {
      const { core, jobs } = await load();
      const result = core.awaitJob(async () => jobs.finishJobSoon({ recycled: 3 }));
      await vi.advanceTimersByTimeAsync(400);
      await expect(result).resolves.toEqual({ recycled: 3 });
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('deciding where the page runs', () => {
  const fetchMock = vi.fn<typeof fetch>();
  beforeEach(() => {
    fetchMock.mockReset();
    vi.stubGlobal('fetch', fetchMock);
  });
  afterEach(() => vi.unstubAllGlobals());

  function at(search: string) {
    vi.stubGlobal('location', new URL('http://127.0.0.1:4000/' + search));
  }

  it('is inside Orrerium when the shell serves its facts, and sends commands to /ipc', async () => {
    at('');
    fetchMock.mockImplementation(async (url) =>
      String(url) === '/shell/facts'
        ? new Response('{"product":"Orrerium","version":"0.7.5","window":false}', { status: 200 })
        : new Response('["one"]', { status: 200 }),
    );
    const { commands, shell } = await load();
    await expect(commands.datahome_migration_errors()).resolves.toEqual(['one']);
    expect(shell.inShell).toBe(true);
    expect(fetchMock.mock.calls.map((c) => String(c[0]))).toEqual(['/shell/facts', '/ipc/datahome_migration_errors']);
  });

  it.each([
    ['a dev server answering its page', new Response('<!doctype html>', { status: 200 })],
    ['a refusal', new Response('"no key"', { status: 401 })],
    ['facts of another product', new Response('{"product":"Other"}', { status: 200 })],
  ])('is the preview for %s', async (_case, response) => {
    at('');
    fetchMock.mockResolvedValue(response);
    const { commands, shell } = await load();
    await expect(commands.datahome_migration_errors()).resolves.toEqual([]);
    expect(shell.inShell).toBe(false);
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it('is the preview with the demo switch, without asking anything', async () => {
    at('?demo=datahome-errors');
    const { commands } = await load();
    const errors = await commands.datahome_migration_errors<string[]>();
    expect(errors).toHaveLength(2);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('in the preview, a command sent before the preview is lent waits for it', async () => {
    at('?demo');
    vi.resetModules();
    const core = await import('./core');
    const answers = await import('../preview/answers');
    answers.registerPreviewAnswers({ gallery_count: () => 12 });
    const count = core.call('gallery_count');
    let settled = false;
    void count.finally(() => (settled = true));
    await new Promise((r) => setTimeout(r, 10));
    expect(settled).toBe(false);
    core.setPreview(answers.browserPreview);
    await expect(count).resolves.toBe(12);
  });

  it('converts paths only once bound inside Orrerium', async () => {
    at('');
    fetchMock.mockResolvedValue(new Response('{"product":"Orrerium","version":"0.7.5","window":false}', { status: 200 }));
    const { core } = await load();
    expect(core.toDisplayUrl('/home/me/a b.jpg')).toBe('/home/me/a b.jpg');
    await core.bindBridge();
    expect(core.toDisplayUrl('/home/me/a b.jpg')).toBe('/asset/%2Fhome%2Fme%2Fa%20b.jpg');
  });
});

describe('wrappers that do more than forward (preview)', () => {
  it('lifetime_counters turns pairs into an object with 0 for a missing pair', async () => {
    const { commands, answers } = await load();
    answers.registerPreviewAnswers({ lifetime_counters: () => [] });
    await expect(commands.lifetime_counters()).resolves.toEqual({
      photos_ever_added: 0,
      duplicates_ever_removed: 0,
      bytes_ever_reclaimed: 0,
      files_ever_recycled: 0,
      imports_ever_run: 0,
      undos_ever_run: 0,
    });
    answers.registerPreviewAnswers({ lifetime_counters: () => [{ name: 'imports_ever_run', value: 4 }, { name: 'unknown', value: 9 }] });
    expect((await commands.lifetime_counters()).imports_ever_run).toBe(4);
  });

  it('photo_meta, photo_all_metadata and metadata_recollect never reject', async () => {
    const { commands, answers } = await load();
    const fail = () => {
      throw new Error('catalog is gone');
    };
    answers.registerPreviewAnswers({ photo_meta: fail, photo_all_metadata: fail, metadata_recollect: fail });
    await expect(commands.photo_meta(1)).resolves.toBeNull();
    await expect(commands.metadata_recollect([1])).resolves.toBe(0);
    await expect(commands.photo_all_metadata(null, null, '/p.jpg')).resolves.toMatchObject({
      source: 'none',
      path: '/p.jpg',
      groups: [],
      total: 0,
      empty_reason: "This photo's metadata could not be read.",
    });
  });

  it.each([
    ['recycle over the library, "delete " typed', { kind: 'library' }, 'recycle', 'delete ', null],
    ['recycle over the library, "MOVE" typed', { kind: 'library' }, 'recycle', 'MOVE', 'Type DELETE to confirm. Nothing has been touched.'],
    ['move over the library, " move" typed', { kind: 'library' }, 'move', ' move', null],
    ['move over the library, nothing typed', { kind: 'library' }, 'move', null, 'Type MOVE to confirm. Nothing has been touched.'],
    ['recycle of a selection needs no word', { kind: 'photos' }, 'recycle', null, null],
  ])('scope_action_start: %s', async (_case, scope, action, typed, refusal) => {
    const { commands, answers } = await load();
    const sent: unknown[] = [];
    answers.registerPreviewAnswers({ scope_action_start: (a) => (sent.push(a), 9001) });
    const result = commands.scope_action_start(scope, { action }, typed);
    if (refusal) {
      await expect(result).rejects.toThrow(refusal);
      expect(sent).toEqual([]);
    } else {
      await expect(result).resolves.toBe(9001);
      expect(sent).toEqual([{ scope, action: { action }, confirm: typed ?? '' }]);
    }
  });

  it('meme_autotrust_start over the library needs MOVE', async () => {
    const { commands, answers } = await load();
    answers.registerPreviewAnswers({ meme_autotrust_start: () => 1 });
    await expect(commands.meme_autotrust_start({ kind: 'library' }, 'moev')).rejects.toThrow('Type MOVE to confirm.');
    await expect(commands.meme_autotrust_start({ kind: 'library' }, 'move')).resolves.toBe(1);
  });

  it('job_pause and job_cancel do nothing in the preview', async () => {
    const { commands } = await load();
    await expect(commands.job_pause()).resolves.toBeUndefined();
    await expect(commands.job_cancel()).resolves.toBeUndefined();
  });

  it('a command without a preview answer yet refuses with a sentence', async () => {
    const { commands } = await load();
    await expect(commands.gallery_count()).rejects.toThrow(/does not work in the preview yet/);
  });
});

describe('pickers', () => {
  const fetchMock = vi.fn<typeof fetch>();
  beforeEach(() => {
    fetchMock.mockReset();
    vi.stubGlobal('fetch', fetchMock);
    vi.stubGlobal('location', new URL('http://127.0.0.1:4000/'));
  });
  afterEach(() => vi.unstubAllGlobals());

  function nativeWindowAnswering(answer: unknown) {
    fetchMock.mockImplementation(async (url) =>
      String(url) === '/shell/facts'
        ? new Response('{"product":"Orrerium","version":"0.7.5","window":true}', { status: 200 })
        : new Response(JSON.stringify(answer), { status: 200 }),
    );
  }

  it.each([
    ['a single answer is wrapped', '/home/me/A', ['/home/me/A']],
    ['several answers stay', ['/a', '/b'], ['/a', '/b']],
    ['cancel gives nothing', null, []],
  ])('pickImportFolders: %s', async (_case, answer, paths) => {
    nativeWindowAnswering(answer);
    const { core } = await load();
    await expect(core.pickImportFolders()).resolves.toEqual(paths);
    const [url, init] = fetchMock.mock.calls[1];
    expect(url).toBe('/shell/dialog/open');
    expect(JSON.parse(String(init!.body))).toEqual({
      directory: true,
      multiple: true,
      title: 'Choose folders to import',
      defaultPath: null,
      filters: [],
    });
  });

  it('pickImportArchives asks for archives only', async () => {
    nativeWindowAnswering(['/x.zip']);
    const { core } = await load();
    await expect(core.pickImportArchives()).resolves.toEqual(['/x.zip']);
    expect(JSON.parse(String(fetchMock.mock.calls[1][1]!.body))).toMatchObject({
      directory: false,
      multiple: true,
      filters: [{ name: 'Archives', extensions: ['zip', 'rar', 'cbz', 'cbr'] }],
    });
  });

  it('pickFolder takes the first of several answers', async () => {
    nativeWindowAnswering(['/first', '/second']);
    const { core } = await load();
    await expect(core.pickFolder('Where?')).resolves.toBe('/first');
  });

  it('a profile saved over a file the save dialog let the user choose is sent as confirmed', async () => {
    nativeWindowAnswering('/home/me/Orrerium.stewardprofile');
    const { core } = await load();
    await core.exportStewardProfile().catch(() => undefined);
    const sent = fetchMock.mock.calls.map(([, init]) => String(init?.body ?? ''));
    expect(sent.some((b) => b.includes('"path":"/home/me/Orrerium.stewardprofile"') && b.includes('"replace":true'))).toBe(true);
  });

  it('the Steward profile dialogs answer null at once in the preview', async () => {
    vi.stubGlobal('location', new URL('http://127.0.0.1:4000/?demo'));
    const { core } = await load();
    await expect(core.exportStewardProfile()).resolves.toBeNull();
    await expect(core.importStewardProfile()).resolves.toBeNull();
    expect(fetchMock).not.toHaveBeenCalled();
  });
});
