import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The bridge keeps its event stream in module state, so every test loads a
// fresh copy of the module.
async function loadBridge() {
  vi.resetModules();
  return import('./bridge');
}

describe('invoke', () => {
  const fetchMock = vi.fn<typeof fetch>();

  beforeEach(() => {
    fetchMock.mockReset();
    vi.stubGlobal('fetch', fetchMock);
  });
  afterEach(() => vi.unstubAllGlobals());

  it('posts the arguments as JSON to the command path, with the session cookie', async () => {
    const { invoke } = await loadBridge();
    fetchMock.mockResolvedValue(new Response('null', { status: 200 }));

    await invoke('rename album', { id: 7, name: 'Trip' });

    expect(fetchMock).toHaveBeenCalledTimes(1);
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('/ipc/rename%20album');
    expect(init).toMatchObject({
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      credentials: 'same-origin',
    });
    expect(JSON.parse(init!.body as string)).toEqual({ id: 7, name: 'Trip' });
  });

  it('sends an empty object when called without arguments', async () => {
    const { invoke } = await loadBridge();
    fetchMock.mockResolvedValue(new Response('[]', { status: 200 }));

    await invoke('datahome_migration_errors');

    expect(fetchMock.mock.calls[0][1]!.body).toBe('{}');
  });

  const answers: Array<{
    case: string;
    status: number;
    body: string;
    resolves?: unknown;
    rejects?: string;
  }> = [
    { case: '200 with null', status: 200, body: 'null', resolves: null },
    { case: '200 with an object', status: 200, body: '{"a":[1,"b"],"c":null}', resolves: { a: [1, 'b'], c: null } },
    { case: '200 with an empty array', status: 200, body: '[]', resolves: [] },
    { case: '404 with a JSON string', status: 404, body: '"Command foo not found"', rejects: 'Command foo not found' },
    { case: '400 with a JSON string', status: 400, body: '"invalid args: missing id"', rejects: 'invalid args: missing id' },
    { case: '401 with a body that is not JSON', status: 401, body: 'Unauthorized', rejects: "Orrerium's back end answered foo with HTTP 401." },
    { case: '500 with an empty body', status: 500, body: '', rejects: "Orrerium's back end answered foo with HTTP 500." },
    { case: '500 with JSON that is not a string', status: 500, body: '{"error":1}', rejects: "Orrerium's back end answered foo with HTTP 500." },
    { case: '200 with a body that is not JSON', status: 200, body: '<html>', rejects: "Orrerium's back end answered foo with something that is not JSON." },
  ];

  it.each(answers)('$case', async ({ status, body, resolves, rejects }) => {
    const { invoke } = await loadBridge();
    fetchMock.mockResolvedValue(new Response(body, { status }));

    const result = invoke('foo');

    if (rejects !== undefined) await expect(result).rejects.toBe(rejects);
    else await expect(result).resolves.toEqual(resolves);
  });

  it('rejects with a sentence when the back end cannot be reached', async () => {
    const { invoke } = await loadBridge();
    fetchMock.mockRejectedValue(new TypeError('Failed to fetch'));

    await expect(invoke('foo')).rejects.toBe(
      "Orrerium's back end could not be reached for foo: Failed to fetch",
    );
  });
});

// Enough of EventSource to dispatch named events the way a browser does.
class FakeEventSource extends EventTarget {
  static created: FakeEventSource[] = [];
  constructor(readonly url: string) {
    super();
    FakeEventSource.created.push(this);
  }
  emit(event: string, payload: unknown) {
    this.dispatchEvent(new MessageEvent(event, { data: JSON.stringify(payload) }));
  }
  close() {}
}

describe('listen', () => {
  beforeEach(() => {
    FakeEventSource.created = [];
    vi.stubGlobal('EventSource', FakeEventSource);
  });
  afterEach(() => vi.unstubAllGlobals());

  it('opens no stream until something listens', async () => {
    await loadBridge();
    expect(FakeEventSource.created).toHaveLength(0);
  });

  it('shares one stream on /events among all listeners and routes events by name', async () => {
    const { listen } = await loadBridge();
    const gateA: unknown[] = [];
    const gateB: unknown[] = [];
    const other: unknown[] = [];

    listen('gate_status', (p) => gateA.push(p));
    listen('gate_status', (p) => gateB.push(p));
    listen('library_changed', (p) => other.push(p));

    expect(FakeEventSource.created).toHaveLength(1);
    const [source] = FakeEventSource.created;
    expect(source.url).toBe('/events');

    const status = { held: false, winding_down: false, kind: null, what: null, page: null, finishing: null };
    source.emit('gate_status', status);

    expect(gateA).toEqual([status]);
    expect(gateB).toEqual([status]);
    expect(other).toEqual([]);
  });

  it('stops delivering to a listener once it unsubscribes, leaving the others', async () => {
    const { listen } = await loadBridge();
    const kept: unknown[] = [];
    const dropped: unknown[] = [];

    listen('gate_status', (p) => kept.push(p));
    const unsubscribe = listen('gate_status', (p) => dropped.push(p));
    const [source] = FakeEventSource.created;

    source.emit('gate_status', 1);
    unsubscribe();
    unsubscribe();
    source.emit('gate_status', 2);

    expect(kept).toEqual([1, 2]);
    expect(dropped).toEqual([1]);
  });

  it('keeps using the same stream after every listener has left', async () => {
    const { listen } = await loadBridge();
    listen('gate_status', () => {})();
    const received: unknown[] = [];
    listen('gate_status', (p) => received.push(p));

    expect(FakeEventSource.created).toHaveLength(1);
    FakeEventSource.created[0].emit('gate_status', 'again');
    expect(received).toEqual(['again']);
  });
});

describe('streamOpen', () => {
  beforeEach(() => {
    FakeEventSource.created = [];
    vi.stubGlobal('EventSource', FakeEventSource);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it('resolves once the shared stream is connected, and at once after that', async () => {
    const { listen, streamOpen } = await loadBridge();
    listen('job_progress', () => {});
    let open = false;
    const waiting = streamOpen().then(() => (open = true));
    await Promise.resolve();
    expect(open).toBe(false);
    FakeEventSource.created[0].dispatchEvent(new Event('open'));
    await waiting;
    expect(open).toBe(true);
    await streamOpen();
    expect(FakeEventSource.created).toHaveLength(1);
  });

  it('gives up waiting after its limit when the stream never connects', async () => {
    vi.useFakeTimers();
    const { streamOpen } = await loadBridge();
    let done = false;
    const waiting = streamOpen(5000).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(4999);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await waiting;
    expect(done).toBe(true);
  });
});
