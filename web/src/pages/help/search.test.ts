import { describe, expect, it } from 'vitest';
import { articleHits, articleText, helpTexts, helpTextsFor, queryWords } from './search';
import { helpTreeNodes } from './topics';

const inTree = (query: string) => helpTreeNodes(query).flatMap((n) => n.items.map((i) => i.key));

describe('help search in the articles', () => {
  it('reads an article as its words: tags dropped, entities decoded, blanks collapsed', () => {
    expect(articleText('<p>Keep <strong>one</strong> copy in <code>~/Pictures/&lt;name&gt;</code>.</p>\n<ul><li>A &amp; B</li><li>C&#39;s</li></ul>')).toBe(
      "Keep one copy in ~/Pictures/<name>. A & B C's",
    );
    // A block ends a word; an inline tag does not.
    expect(articleText('<li>first</li><li>second</li>')).toBe('first second');
    expect(articleText('im<em>port</em>')).toBe('import');
    // A heading ends like a sentence, unless it already does.
    expect(articleText('<h3>Switching</h3><p>Pick one.</p><h3>Why not?</h3><p>Because.</p>')).toBe('Switching. Pick one. Why not? Because.');
  });

  it('finds a word that only an article body holds, and shows where it stands', () => {
    // "Trash" is in no title and no search words, yet many articles speak of it.
    expect(inTree('Trash')).toEqual([]);
    const hits = articleHits('Trash');
    expect(hits.map((h) => h.id)).toContain('vaults');
    for (const hit of hits) {
      expect(hit.match.toLowerCase()).toBe('trash');
      expect(helpTexts[hit.id]).toContain(`${hit.before.replace(/^…/, '')}${hit.match}${hit.after.replace(/…$/, '')}`);
      expect(hit.before.length).toBeLessThanOrEqual(49);
      expect(hit.after.length).toBeLessThanOrEqual(73);
    }
    const vaults = hits.find((h) => h.id === 'vaults')!;
    expect(vaults.count).toBeGreaterThanOrEqual(2);
  });

  it('takes every word of a query: together first, then apart, each in tree order', () => {
    const hits = articleHits('import photos');
    expect(hits.length).toBeGreaterThan(0);
    for (const hit of hits) {
      const text = helpTexts[hit.id].toLowerCase();
      expect(text).toContain('import');
      expect(text).toContain('photos');
    }
    const firstApart = hits.findIndex((h) => !h.together);
    if (firstApart >= 0) expect(hits.slice(firstApart).every((h) => !h.together)).toBe(true);
    for (const hit of hits.filter((h) => h.together)) expect(hit.match.toLowerCase().replace(/\s+/g, ' ')).toBe('import photos');
  });

  it('finds the import error kinds, which the article draws from its table', () => {
    expect(articleHits('input/output error').map((h) => h.id)).toEqual(['errors']);
  });

  it.each([
    ['', []],
    ['  ', []],
    ['a', []],
    [' x ', []],
    ['ab', ['ab']],
    ['  Disk   FULL ', ['disk', 'full']],
  ])('query %j reads as the words %j', (query, words) => {
    expect(queryWords(query)).toEqual(words);
  });

  it('reads hostile queries as text, never as a pattern', () => {
    for (const query of ['.*', '(', '[a-z]+', '\\', '$^', '<script>', '?']) expect(() => articleHits(query)).not.toThrow();
    expect(articleHits('.*')).toEqual([]);
    expect(articleHits('zzzqqq')).toEqual([]);
  });
});

describe('search inside the articles as this version shows them', () => {
  it('does not find a page the manual leaves out, and finds it once the page is here', () => {
    const ids = (texts: Readonly<Record<string, string>>) => articleHits('connected libraries', texts).map((h) => h.id);
    expect(ids(helpTextsFor(() => false))).not.toContain('layout');
    expect(ids(helpTextsFor(() => true))).toContain('layout');
  });
});
