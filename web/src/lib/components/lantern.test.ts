import { describe, expect, it, vi } from 'vitest';
import { createLanternStore, lanternDate, parseBody, safeAddress, validateLanternContent } from './lantern';

const good = {
  id: 'import',
  title: 'How importing works',
  lead: 'Orrerium copies, checks and files.',
  sections: [{ heading: 'Copying', body: 'First line\nsecond line\n\n- one\n- two' }],
  facts: [{ text: 'Nothing is moved.' }],
  links: [{ label: 'Guide', url: 'HTTPS://example.org/guide' }],
  updated: '2026-10-06',
};
const withField = (patch: Record<string, unknown>) => ({ ...good, ...patch });

describe('validateLanternContent', () => {
  it('cleans valid content: trims texts and normalises link addresses', () => {
    const result = validateLanternContent(withField({ title: '  How importing works  ' }));
    expect(result.ok).toBe(true);
    if (result.ok) {
      expect(result.content.title).toBe('How importing works');
      expect(result.content.links).toEqual([{ label: 'Guide', url: 'https://example.org/guide' }]);
    }
  });

  it.each([
    ['not an object', [1], '', 'a content file must be one JSON object'],
    ['null', null, '', 'a content file must be one JSON object'],
    ['an unknown field', withField({ colour: 'red' }), 'colour', 'is not a field Lantern knows'],
    ['an unknown key in a section', withField({ sections: [{ heading: 'a', body: 'b', x: 1 }] }), 'sections[0].x', 'is not a field Lantern knows'],
    ['a title that is not text', withField({ title: 3 }), 'title', 'must be text'],
    ['an empty lead', withField({ lead: '   ' }), 'lead', 'must not be empty'],
    ['a title of 121 characters', withField({ title: 'x'.repeat(121) }), 'title', 'is 121 characters; the most is 120'],
    ['a control character', withField({ lead: 'a\u0007b' }), 'lead', 'contains a control character'],
    ['a lead on two lines', withField({ lead: 'a\nb' }), 'lead', 'must be one line'],
    ['an HTML tag', withField({ title: 'a <b>bold</b> word' }), 'title', 'contains something that reads like an HTML tag; write plain text or use the body format'],
    ['an id in capitals', withField({ id: 'Import' }), 'id', 'may use only lowercase letters, digits, dot, dash and underscore, and must start with a letter or digit'],
    ['an id starting with a dot', withField({ id: '.import' }), 'id', 'may use only lowercase letters, digits, dot, dash and underscore, and must start with a letter or digit'],
    ['a date that does not exist', withField({ updated: '2026-02-30' }), 'updated', 'must be a real date written YYYY-MM-DD'],
    ['a date in another form', withField({ updated: '06/10/2026' }), 'updated', 'must be a real date written YYYY-MM-DD'],
    ['missing sections', withField({ sections: undefined }), 'sections', 'must be a list'],
    ['too many sections', withField({ sections: Array(13).fill({ heading: 'h', body: 'b' }) }), 'sections', 'has 13 items; the most is 12'],
    ['a section that is not an object', withField({ sections: ['x'] }), 'sections[0]', 'must be an object with a heading and a body'],
    ['a fact that is not an object', withField({ facts: [1] }), 'facts[0]', 'must be an object with text'],
    ['a link that is not an object', withField({ links: [null] }), 'links[0]', 'must be an object with a label and a url'],
    ['a link address that is not text', withField({ links: [{ label: 'a', url: 5 }] }), 'links[0].url', 'must be text'],
    ['a link address with a user name', withField({ links: [{ label: 'a', url: 'https://me@example.org/' }] }), 'links[0].url', 'must be a full http or https address'],
    ['a link to another protocol', withField({ links: [{ label: 'a', url: 'javascript:alert(1)' }] }), 'links[0].url', 'must be a full http or https address'],
    ['a section heading on two lines', withField({ sections: [{ heading: 'a\nb', body: 'b' }] }), 'sections[0].heading', 'must be one line'],
  ])('refuses %s', (_name, value, path, message) => {
    const result = validateLanternContent(value);
    expect(result.ok).toBe(false);
    if (!result.ok) expect(result.errors).toContainEqual({ path, message });
  });

  it('a section body may span lines', () => {
    expect(validateLanternContent(withField({ sections: [{ heading: 'h', body: 'a\nb' }] })).ok).toBe(true);
  });
});

describe('address rule and body format', () => {
  it.each([
    ['https://example.org', 'https://example.org/'],
    ['  http://example.org/a b', null],
    ['ftp://example.org', null],
    ['https://user:pw@example.org', null],
    ['https://', null],
    [`https://example.org/${'a'.repeat(2040)}`, null],
  ])('%s gives %s', (input, expected) => {
    expect(safeAddress(input)).toBe(expected);
  });

  it('reads paragraphs, lists, bold text and links; a link with another protocol is its label only', () => {
    expect(parseBody('One\ntwo\n\n- a **b [x](https://e.org)**\n1. n\nend [y](ftp://e.org)')).toEqual([
      { kind: 'p', parts: [{ kind: 'text', text: 'One two' }] },
      { kind: 'ul', items: [[{ kind: 'text', text: 'a ' }, { kind: 'bold', parts: [{ kind: 'text', text: 'b ' }, { kind: 'link', label: 'x', url: 'https://e.org/' }] }]] },
      { kind: 'ol', items: [[{ kind: 'text', text: 'n' }]] },
      { kind: 'p', parts: [{ kind: 'text', text: 'end ' }, { kind: 'text', text: 'y' }] },
    ]);
  });

  it('writes the checked date without separators', () => {
    expect(lanternDate('2026-10-06')).toBe('06/OCT/2026');
  });
});

describe('LanternStore', () => {
  it('refuses content whose id differs from the one asked for', async () => {
    const onInvalid = vi.fn();
    const store = createLanternStore({ load: () => withField({ id: 'imports' }), onInvalid });
    expect(await store.get('import')).toBeNull();
    expect(onInvalid).toHaveBeenCalledWith('import', [{ path: 'id', message: 'says "imports" but was asked for "import"' }]);
  });

  it('caches a loaded promise, and a failed load is reported and not cached', async () => {
    const load = vi.fn().mockRejectedValueOnce(new Error('gone')).mockResolvedValue(good);
    const onError = vi.fn();
    const store = createLanternStore({ load, onError });
    expect(store.peek('import')).toBeNull();
    expect(await store.get('import')).toBeNull();
    expect(onError).toHaveBeenCalledTimes(1);
    expect((await store.get('import'))?.title).toBe('How importing works');
    expect(store.peek('import')?.id).toBe('import');
    expect(load).toHaveBeenCalledTimes(2);
    store.clear();
    await store.get('import');
    expect(load).toHaveBeenCalledTimes(3);
  });

  it('a load that throws yields nothing', async () => {
    const onError = vi.fn();
    const store = createLanternStore({
      load: () => {
        throw new Error('bad');
      },
      onError,
    });
    expect(await store.get('x')).toBeNull();
    expect(onError).toHaveBeenCalledTimes(1);
  });
});

import { lanternMachine, type LanternMode } from './lanternModes';

describe('Lantern modes', () => {
  function machine() {
    const pending = new Map<number, () => void>();
    let next = 0;
    const modes: LanternMode[] = [];
    const m = lanternMachine({
      hoverDelayMs: 450,
      leaveGraceMs: 250,
      onmode: (mode) => modes.push(mode),
      timers: { set: (fn) => (pending.set(++next, fn), next), clear: (h) => pending.delete(h as number) },
    });
    const fire = () => [...pending.entries()].forEach(([h, fn]) => (pending.delete(h), fn()));
    return { m, modes, fire, pending };
  }

  it('hovering opens a preview after the delay; leaving closes it after the grace unless the panel is entered', () => {
    const { m, modes, fire } = machine();
    m.enterTrigger(true);
    fire();
    expect(m.mode).toBe('preview');
    m.leave();
    m.enterPanel();
    fire();
    expect(m.mode).toBe('preview');
    m.leave();
    fire();
    expect(modes).toEqual(['preview', 'closed']);
  });

  it('without openOnHover, hovering opens nothing; a click pins and a second click closes', () => {
    const { m, modes, pending } = machine();
    m.enterTrigger(false);
    expect(pending.size).toBe(0);
    m.click();
    m.click();
    expect(modes).toEqual(['pinned', 'closed']);
  });

  it('focus moving into the panel pins a preview, elsewhere closes it; a pinned panel ignores leaving', () => {
    const { m, fire } = machine();
    m.focusTrigger(true);
    fire();
    m.focusMoved(true);
    expect(m.mode).toBe('pinned');
    m.leave();
    fire();
    expect(m.mode).toBe('pinned');
    m.dismiss();
    m.focusTrigger(true);
    fire();
    m.focusMoved(false);
    expect(m.mode).toBe('closed');
  });
});

import { lanternStore } from './lanternStore';

describe("the app's content", () => {
  it('passes the validator', async () => {
    const spy = vi.spyOn(console, 'error');
    const imports = await lanternStore.get('import');
    expect(imports?.id).toBe('import');
    expect(spy).not.toHaveBeenCalled();
    expect(imports?.sections.map((s) => s.heading)).toEqual([
      'Why an archive takes longer',
      'Why photos on another drive take longer',
      'Why a big library adds to the start',
      'What the speed and the time left mean',
    ]);
    expect(imports?.facts).toHaveLength(9);
    spy.mockRestore();
  });
});
