// Help search inside the articles' own text. The topic tree filters on titles and search
// words; this finds every article whose text holds the words typed, and the place in it
// where they stand, so that a word an article uses but its title does not ("Trash",
// "import photos") still leads somewhere.

import { articleMarkup, helpArticles, importErrorKinds } from './articles';
import { helpGroups, helpTopics } from './topics';

const entities: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: ' ' };

/** The readable text of an article's markup: tags dropped, entities decoded, blanks collapsed. */
export function articleText(html: string): string {
  return html
    // A heading reads as a sentence of its own in a snippet.
    .replace(/([^.?!:\s])\s*<\/h[1-6]>/gi, '$1. ')
    .replace(/<\/?(?:p|li|ol|ul|h[1-6]|div|br|tr|td|th)\b[^>]*>/gi, ' ')
    .replace(/<[^>]*>/g, '')
    .replace(/&(#\d+|#x[0-9a-f]+|[a-z]+);/gi, (whole, name: string) => {
      if (name.startsWith('#x') || name.startsWith('#X')) return String.fromCodePoint(parseInt(name.slice(2), 16));
      if (name.startsWith('#')) return String.fromCodePoint(Number(name.slice(1)));
      return entities[name.toLowerCase()] ?? whole;
    })
    .replace(/\s+/g, ' ')
    .trim();
}

/** The sentence the import errors article opens with, before its table. */
export const errorsIntro = 'In the import history, the "see why" link of a run groups its failed files by cause. Each cause is one of these kinds:';

/** Every topic's text, as the article column shows it with the pages `pageHere` says are here. */
export function helpTextsFor(pageHere: (key: string) => boolean): Readonly<Record<string, string>> {
  return Object.fromEntries(
    Object.keys(helpArticles).map((id) => {
      if (id !== 'errors') return [id, articleText(articleMarkup(id, pageHere))];
      // The import errors article is drawn from its table, after one sentence of its own.
      const rows = importErrorKinds.map((k) => `${k.code} ${k.title} ${k.what} What to do: ${k.fix}`);
      return [id, articleText(`${errorsIntro} ${rows.join(' ')}`)];
    }),
  );
}

/** Every topic's text with every page it names. */
export const helpTexts: Readonly<Record<string, string>> = helpTextsFor(() => true);

/** The words of a query, lower-cased; the text search needs at least two letters in all. */
export function queryWords(query: string): string[] {
  const trimmed = query.trim().toLowerCase();
  if (trimmed.replace(/\s/g, '').length < 2) return [];
  return trimmed.split(/\s+/);
}

export interface ArticleHit {
  id: string;
  title: string;
  /** The words stand together, in the order typed. */
  together: boolean;
  /** How often the first word stands in the article. */
  count: number;
  /** The words around the place found, the found words, and the words after. */
  before: string;
  match: string;
  after: string;
}

const AROUND_BEFORE = 48;
const AROUND_AFTER = 72;

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** A pattern for the words standing together, any blanks between them. */
export function phrasePattern(words: readonly string[], flags = 'i'): RegExp {
  return new RegExp(words.map(escapeRegExp).join('\\s+'), flags);
}

function cutBefore(text: string): string {
  if (text.length <= AROUND_BEFORE) return text;
  const cut = text.slice(text.length - AROUND_BEFORE);
  const blank = cut.indexOf(' ');
  return `…${blank >= 0 ? cut.slice(blank + 1) : cut}`;
}

function cutAfter(text: string): string {
  if (text.length <= AROUND_AFTER) return text;
  const cut = text.slice(0, AROUND_AFTER);
  const blank = cut.lastIndexOf(' ');
  return `${blank > 0 ? cut.slice(0, blank) : cut}…`;
}

/**
 * The articles whose text holds every word of the query, in the order of the topic tree,
 * those where the words stand together first. Each hit carries the place to show: where the
 * words stand together, else where the first word first stands.
 */
export function articleHits(query: string, texts: Readonly<Record<string, string>> = helpTexts): ArticleHit[] {
  const words = queryWords(query);
  if (words.length === 0) return [];
  const together: ArticleHit[] = [];
  const apart: ArticleHit[] = [];
  for (const group of helpGroups) {
    for (const id of group.topics) {
      const text = texts[id];
      if (!text) continue;
      const lower = text.toLowerCase();
      if (!words.every((w) => lower.includes(w))) continue;
      const phrase = phrasePattern(words).exec(text);
      const at = phrase ? phrase.index : lower.indexOf(words[0]);
      const length = phrase ? phrase[0].length : words[0].length;
      let count = 0;
      for (let i = lower.indexOf(words[0]); i >= 0; i = lower.indexOf(words[0], i + words[0].length)) count += 1;
      const hit: ArticleHit = {
        id,
        title: helpTopics[id],
        together: phrase !== null,
        count,
        before: cutBefore(text.slice(0, at)),
        match: text.slice(at, at + length),
        after: cutAfter(text.slice(at + length)),
      };
      (hit.together ? together : apart).push(hit);
    }
  }
  return [...together, ...apart];
}
