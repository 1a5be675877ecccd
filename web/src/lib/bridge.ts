// Transport between the page and Orrerium's back end, which serves this page
// from the same origin: commands are POSTs to /ipc/<name>, events arrive over
// one server-sent event stream at /events, and library files are served under
// /asset/. The session cookie set by the key link rides along on every request.

/**
 * Runs back-end command `name` with `args` and resolves with its result.
 *
 * Rejects with a plain string: the sentence the back end gave for the
 * failure, or a sentence of our own when there is none to show.
 */
export async function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  let response: Response;
  let body: string;
  try {
    response = await fetch('/ipc/' + encodeURIComponent(name), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
      credentials: 'same-origin',
    });
    body = await response.text();
  } catch (error) {
    throw `Orrerium's back end could not be reached for ${name}: ${describe(error)}`;
  }

  let value: unknown;
  try {
    value = JSON.parse(body);
  } catch {
    if (response.ok) throw `Orrerium's back end answered ${name} with something that is not JSON.`;
    throw statusSentence(name, response);
  }

  if (response.ok) return value as T;
  // A failing command answers with its error sentence as a JSON string.
  if (typeof value === 'string') throw value;
  throw statusSentence(name, response);
}

function statusSentence(name: string, response: Response): string {
  const status = response.statusText ? `${response.status} ${response.statusText}` : `${response.status}`;
  return `Orrerium's back end answered ${name} with HTTP ${status}.`;
}

function describe(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// One stream serves every listener on the page: each EventSource holds a
// connection open, and the back end sends each new connection the current
// state, so a second stream would only duplicate traffic.
let source: EventSource | null = null;
let opened: Promise<void> | null = null;

function stream(): EventSource {
  if (!source) {
    const created = new EventSource('/events');
    source = created;
    opened = new Promise((resolve) => created.addEventListener('open', () => resolve(), { once: true }));
  }
  return source;
}

/**
 * Resolves once the event stream is connected, so that nothing the back end sends from
 * then on is missed; or after `limitMs`, should the connection take that long.
 */
export function streamOpen(limitMs = 5000): Promise<void> {
  stream();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((resolve) => (timer = setTimeout(resolve, limitMs)));
  return Promise.race([opened!, limit]).finally(() => clearTimeout(timer));
}

/**
 * Calls `handler` with the parsed payload of every `event` the back end
 * sends from now on. Returns a function that stops the delivery.
 */
export function listen(event: string, handler: (payload: unknown) => void): () => void {
  const events = stream();
  const deliver = (message: MessageEvent<string>) => handler(JSON.parse(message.data));
  events.addEventListener(event, deliver);
  return () => events.removeEventListener(event, deliver);
}

/** The URL under which the page can display the library file at `path`. */
export function toDisplayUrl(path: string): string {
  return '/asset/' + encodeURIComponent(path);
}
