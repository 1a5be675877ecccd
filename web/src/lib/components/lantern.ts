// "Learn more" content: the validator that every content object passes before it is
// shown, the address rule, the body format and the store that loads and caches content.

import { formatDay } from '../format';

export interface LanternSection {
  heading: string;
  body: string;
}
export interface LanternLink {
  label: string;
  url: string;
}
export interface LanternContent {
  id: string;
  title: string;
  lead: string;
  sections: LanternSection[];
  facts?: { text: string }[];
  links?: LanternLink[];
  updated: string;
}
export interface LanternError {
  path: string;
  message: string;
}
export type LanternResult = { ok: true; content: LanternContent } | { ok: false; errors: LanternError[] };

const topFields = ['id', 'title', 'lead', 'sections', 'facts', 'links', 'updated'];
// eslint-disable-next-line no-control-regex
const controlChar = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/;
const htmlTag = /<\/?[A-Za-z!][^>]*>/;
const idForm = /^[a-z0-9][a-z0-9._-]*$/;

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

/** The address in its normal form, or null when it fails the address rule. */
export function safeAddress(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const text = value.trim();
  if (text.length < 1 || text.length > 2048) return null;
  if (!/^https?:\/\//i.test(text)) return null;
  // eslint-disable-next-line no-control-regex
  if (/[\s\u0000-\u001F\u007F]/.test(text)) return null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  if (url.username || url.password || !url.hostname) return null;
  return url.href;
}

function realDate(value: string): boolean {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value);
  if (!m) return false;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(Date.UTC(y, mo - 1, d));
  return date.getUTCFullYear() === y && date.getUTCMonth() === mo - 1 && date.getUTCDate() === d;
}

export function validateLanternContent(value: unknown): LanternResult {
  if (!isObject(value)) return { ok: false, errors: [{ path: '', message: 'a content file must be one JSON object' }] };
  const errors: LanternError[] = [];
  const fail = (path: string, message: string) => errors.push({ path, message });

  const checkText = (raw: unknown, path: string, limit: number, multiline = false): string | null => {
    if (typeof raw !== 'string') return fail(path, 'must be text'), null;
    const text = raw.trim();
    const before = errors.length;
    if (!text) fail(path, 'must not be empty');
    if (text.length > limit) fail(path, `is ${text.length} characters; the most is ${limit}`);
    if (controlChar.test(text)) fail(path, 'contains a control character');
    if (!multiline && /[\r\n]/.test(text)) fail(path, 'must be one line');
    if (htmlTag.test(text)) fail(path, 'contains something that reads like an HTML tag; write plain text or use the body format');
    return errors.length === before ? text : null;
  };

  const unknownKeys = (obj: Record<string, unknown>, known: string[], prefix: string) => {
    for (const key of Object.keys(obj)) if (!known.includes(key)) fail(prefix ? `${prefix}.${key}` : key, 'is not a field Lantern knows');
  };

  const checkList = <T>(
    raw: unknown,
    name: string,
    limit: number,
    notObject: string,
    keys: string[],
    item: (obj: Record<string, unknown>, path: string) => T | null,
  ): T[] | null => {
    if (!Array.isArray(raw)) return fail(name, 'must be a list'), null;
    if (raw.length > limit) fail(name, `has ${raw.length} items; the most is ${limit}`);
    const out: T[] = [];
    raw.forEach((entry, i) => {
      const path = `${name}[${i}]`;
      if (!isObject(entry)) return void fail(path, notObject);
      const before = errors.length;
      unknownKeys(entry, keys, path);
      const cleaned = item(entry, path);
      if (cleaned !== null && errors.length === before) out.push(cleaned);
    });
    return out;
  };

  unknownKeys(value, topFields, '');
  const id = checkText(value.id, 'id', 64);
  if (id !== null && !idForm.test(id))
    fail('id', 'may use only lowercase letters, digits, dot, dash and underscore, and must start with a letter or digit');
  const title = checkText(value.title, 'title', 120);
  const lead = checkText(value.lead, 'lead', 400);
  const sections = checkList(value.sections, 'sections', 12, 'must be an object with a heading and a body', ['heading', 'body'], (o, p) => {
    const heading = checkText(o.heading, `${p}.heading`, 120);
    const body = checkText(o.body, `${p}.body`, 4000, true);
    return heading !== null && body !== null ? { heading, body } : null;
  });
  let facts: { text: string }[] | undefined;
  if (value.facts !== undefined)
    facts = checkList(value.facts, 'facts', 12, 'must be an object with text', ['text'], (o, p) => {
      const text = checkText(o.text, `${p}.text`, 400);
      return text !== null ? { text } : null;
    }) ?? undefined;
  let links: LanternLink[] | undefined;
  if (value.links !== undefined)
    links = checkList(value.links, 'links', 8, 'must be an object with a label and a url', ['label', 'url'], (o, p) => {
      const label = checkText(o.label, `${p}.label`, 80);
      let url: string | null = null;
      if (typeof o.url !== 'string') fail(`${p}.url`, 'must be text');
      else if ((url = safeAddress(o.url)) === null) fail(`${p}.url`, 'must be a full http or https address');
      return label !== null && url !== null ? { label, url } : null;
    }) ?? undefined;
  let updated: string | null = null;
  if (typeof value.updated !== 'string' || !realDate(value.updated.trim())) fail('updated', 'must be a real date written YYYY-MM-DD');
  else updated = value.updated.trim();

  if (errors.length > 0) return { ok: false, errors };
  const content: LanternContent = { id: id!, title: title!, lead: lead!, sections: sections!, updated: updated! };
  if (facts) content.facts = facts;
  if (links) content.links = links;
  return { ok: true, content };
}

// ---- body format ----

export type Inline = { kind: 'text'; text: string } | { kind: 'bold'; parts: Inline[] } | { kind: 'link'; label: string; url: string };
export type Block = { kind: 'p'; parts: Inline[] } | { kind: 'ul' | 'ol'; items: Inline[][] };

function linksIn(text: string): Inline[] {
  const out: Inline[] = [];
  const re = /\[([^\]]+)\]\(([^)\s]+)\)/g;
  let last = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > last) out.push({ kind: 'text', text: text.slice(last, m.index) });
    const url = safeAddress(m[2]);
    out.push(url ? { kind: 'link', label: m[1], url } : { kind: 'text', text: m[1] });
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push({ kind: 'text', text: text.slice(last) });
  return out;
}

export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  const re = /\*\*(.+?)\*\*/g;
  let last = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > last) out.push(...linksIn(text.slice(last, m.index)));
    out.push({ kind: 'bold', parts: linksIn(m[1]) });
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push(...linksIn(text.slice(last)));
  return out;
}

export function parseBody(body: string): Block[] {
  const blocks: Block[] = [];
  let paragraph: string | null = null;
  let list: { kind: 'ul' | 'ol'; items: string[] } | null = null;
  const endParagraph = () => {
    if (paragraph !== null) blocks.push({ kind: 'p', parts: parseInline(paragraph) });
    paragraph = null;
  };
  const endList = () => {
    if (list) blocks.push({ kind: list.kind, items: list.items.map(parseInline) });
    list = null;
  };
  for (const line of body.replace(/\r\n?/g, '\n').split('\n')) {
    if (!line.trim()) {
      endParagraph();
      endList();
      continue;
    }
    const bullet = /^\s*[-*] (.*)$/.exec(line);
    const numbered = bullet ? null : /^\s*\d{1,3}[.)] (.*)$/.exec(line);
    if (bullet || numbered) {
      endParagraph();
      const kind = bullet ? 'ul' : 'ol';
      if (list && list.kind !== kind) endList();
      list ??= { kind, items: [] };
      list.items.push((bullet ?? numbered)![1].trim());
      continue;
    }
    endList();
    paragraph = paragraph === null ? line.trim() : `${paragraph} ${line.trim()}`;
  }
  endParagraph();
  endList();
  return blocks;
}

/** The day an "updated" stamp names, in the program's one date form: 2026-10-06 becomes 06/OCT/2026. */
export function lanternDate(iso: string): string {
  return formatDay(iso);
}

// ---- store ----

type Loaded = LanternContent | null | undefined;
type Entry = { kind: 'done'; value: LanternContent | null } | { kind: 'pending'; promise: Promise<LanternContent | null> };

export interface LanternStore {
  get(id: string): Promise<LanternContent | null>;
  peek(id: string): LanternContent | null;
  clear(id?: string): void;
}

export function createLanternStore(options: {
  load: (id: string) => Loaded | Promise<Loaded>;
  onInvalid?: (id: string, errors: LanternError[]) => void;
  onError?: (id: string, error: unknown) => void;
}): LanternStore {
  const cache = new Map<string, Entry>();
  const check = (id: string, value: Loaded): LanternContent | null => {
    if (value === null || value === undefined) return null;
    const result = validateLanternContent(value);
    if (!result.ok) {
      options.onInvalid?.(id, result.errors);
      return null;
    }
    if (result.content.id !== id) {
      options.onInvalid?.(id, [{ path: 'id', message: `says "${result.content.id}" but was asked for "${id}"` }]);
      return null;
    }
    return result.content;
  };
  const start = (id: string): Entry | null => {
    const cached = cache.get(id);
    if (cached) return cached;
    let raw: Loaded | Promise<Loaded>;
    try {
      raw = options.load(id);
    } catch (error) {
      options.onError?.(id, error);
      return null;
    }
    if (raw instanceof Promise) {
      const entry: Entry = {
        kind: 'pending',
        promise: raw.then(
          (value) => {
            const content = check(id, value);
            if (cache.get(id) === entry) cache.set(id, { kind: 'done', value: content });
            return content;
          },
          (error) => {
            options.onError?.(id, error);
            if (cache.get(id) === entry) cache.delete(id);
            return null;
          },
        ),
      };
      cache.set(id, entry);
      return entry;
    }
    const entry: Entry = { kind: 'done', value: check(id, raw) };
    cache.set(id, entry);
    return entry;
  };
  return {
    async get(id) {
      const entry = start(id);
      if (!entry) return null;
      return entry.kind === 'done' ? entry.value : entry.promise;
    },
    peek(id) {
      const entry = start(id);
      return entry?.kind === 'done' ? entry.value : null;
    },
    clear(id) {
      if (id === undefined) cache.clear();
      else cache.delete(id);
    },
  };
}
