import { describe, expect, it } from 'vitest';
import { articleMarkup, helpArticles, importErrorKinds } from './articles';
import {
  activeTopicFor,
  cardOrder,
  helpGroups,
  helpTopicList,
  helpTreeNodes,
  isHelpTopic,
  missingForTopic,
  notYetNote,
  onHelpTopicRequest,
  requestHelpTopic,
  takePendingHelpTopic,
} from './topics';

const found = (query: string) => helpTreeNodes(query).flatMap((n) => n.items.map((i) => i.key));

describe('help topics', () => {
  it('42 topics in eight groups, each with an article that links only to real topics', () => {
    expect(helpTopicList).toHaveLength(42);
    expect(helpGroups).toHaveLength(8);
    expect(helpGroups.flatMap((g) => g.topics).sort()).toEqual(helpTopicList.map((t) => t.id).sort());
    for (const t of helpTopicList) {
      expect(t.id in helpArticles).toBe(true);
      for (const [, target] of helpArticles[t.id].matchAll(/href="#([^"]*)"/g)) expect(isHelpTopic(target)).toBe(true);
    }
  });

  it.each([
    ['scan all', ['importing', 'archives']],
    ['  CHECK-IN ', ['privacy']],
    ['tiberon', ['datahome', 'customs']],
    ['vaults', ['vaults']],
    ['copy verify', ['errors']],
    ['zzz', []],
  ])('search %j finds %j', (query, expected) => {
    expect(found(query)).toEqual(expected);
  });

  it('an empty query keeps every topic', () => {
    expect(found('  ')).toHaveLength(42);
  });

  it('Steward follows the cutting-out article among the cards', () => {
    expect(cardOrder(helpGroups.find((g) => g.key === 'cleanup')!).slice(0, 5)).toEqual(['duplicates', 'burststacks', 'redact', 'steward', 'rotation']);
  });

  it('the active topic is the lowest card within 96 pixels of the top', () => {
    const offsets = [
      { id: 'thumbnails', offset: -300 },
      { id: 'memes', offset: 90 },
      { id: 'sorting', offset: 700 },
    ];
    expect(activeTopicFor(offsets, 'start')).toBe('memes');
    expect(activeTopicFor([offsets[0], { id: 'memes', offset: 100 }, offsets[2]], 'start')).toBe('thumbnails');
    expect(activeTopicFor([{ id: 'memes', offset: 200 }], 'raw')).toBe('raw');
  });

  it('a request reaches listeners at once and waits in the slot', () => {
    const heard: string[] = [];
    const stop = onHelpTopicRequest((id) => heard.push(id));
    requestHelpTopic('raw');
    stop();
    requestHelpTopic('vaults');
    expect(heard).toEqual(['raw']);
    expect(takePendingHelpTopic()).toBe('vaults');
    expect(takePendingHelpTopic()).toBeNull();
    expect(isHelpTopic('Vaults')).toBe(false);
    expect(isHelpTopic('toString')).toBe(false);
  });
});

// Every text the manual shows, article bodies and the import error kinds alike.
const allTexts = (): [string, string][] => [
  ...Object.entries(helpArticles),
  ...importErrorKinds.flatMap((k) => [
    [`errors:${k.code}:title`, k.title],
    [`errors:${k.code}:what`, k.what],
    [`errors:${k.code}:fix`, k.fix],
  ] as [string, string][]),
];

describe('help articles', () => {
  it.each([
    ['the Windows Recycle Bin', /recycle bin/i],
    ['Windows itself', /\bwindows\b/i],
    ['File Explorer', /\bexplorer\b/i],
    ['a drive letter', /\b[A-Z]:\\/],
    ['OneDrive', /onedrive/i],
    ['Program Files', /program files/i],
    ['Microsoft', /microsoft/i],
    ['NTFS', /\bntfs\b/i],
  ])('never mention %s', (_what, pattern) => {
    const offenders = allTexts()
      .filter(([, text]) => pattern.test(text))
      .map(([id]) => id);
    expect(offenders).toEqual([]);
  });

  it('send the reader to where each action on a photo is', () => {
    // The side panel has neither a move nor a removal: the menu and the full-screen view do.
    const detail = helpArticles.detail;
    expect(detail).not.toMatch(/From the panel you can[^.]*(move it|send it to the Trash)/);
    expect(detail).toContain('right-click it and choose "Move to…"');
    expect(detail).toContain('open it full screen and choose "Send to the Trash…"');
  });

  it('say where a picture at the move score is filed, and what keeps one back', () => {
    const memes = helpArticles.memes;
    expect(memes).not.toMatch(/filed in the memes folder/i);
    expect(memes).toContain('is filed by what it looks like, in Memes, Screenshots or, when it could be either, Unsure');
    expect(memes).toContain('stays among your photographs and is only listed');
  });

  it('link the topics they are meant to lead on to', () => {
    const links: Record<string, string[]> = {
      promises: ['raw'],
      privacy: ['steward'],
      filters: ['text', 'photoexport'],
      detail: ['albums'],
      importing: ['lightroom'],
      archives: ['raw'],
      photoexport: ['albums', 'filters', 'raw', 'paths'],
      sorting: ['text'],
      straighten: ['organize'],
      ai: ['privacy'],
      jargon: ['raw', 'steward'],
      archiveformats: ['archives'],
    };
    for (const [from, targets] of Object.entries(links)) {
      const found = [...helpArticles[from].matchAll(/href="#([^"]*)"/g)].map((m) => m[1]);
      for (const target of targets) expect(found, `${from} → ${target}`).toContain(target);
    }
  });

  it('use only the building blocks of the manual', () => {
    const allowed = new Set(['p', 'h3', 'ul', 'ol', 'li', 'strong', 'em', 'code', 'kbd', 'a', 'span']);
    for (const [id, html] of Object.entries(helpArticles)) {
      for (const [, tag] of html.matchAll(/<\/?([a-z0-9]+)/g)) expect(allowed.has(tag), `${id} uses <${tag}>`).toBe(true);
      // A span only marks the pages a part names.
      for (const [span] of html.matchAll(/<span[^>]*>/g)) expect(span, id).toMatch(/^<span data-page="[a-z ]+">$/);
      expect(html, id).not.toMatch(/<script|\son[a-z]+=/i);
    }
  });

  it('name places in Settings by the labels the Settings screens carry', async () => {
    const { settingsScreens } = await import('../settings/model');
    const startsWithLabel = <T extends { label: string }>(rest: string, options: readonly T[]) =>
      options.filter((o) => rest.startsWith(o.label)).sort((a, b) => b.label.length - a.label.length)[0];
    for (const [id, raw] of allTexts()) {
      const text = raw.replace(/&amp;/g, '&');
      for (const match of text.matchAll(/Settings › /g)) {
        const rest = text.slice(match.index! + match[0].length);
        const screen = startsWithLabel(rest, settingsScreens);
        expect(screen, `${id}: ${rest.slice(0, 40)}`).toBeDefined();
        const after = rest.slice(screen!.label.length);
        if (after.startsWith(' › ')) expect(startsWithLabel(after.slice(3), screen!.sections), `${id}: ${rest.slice(0, 60)}`).toBeDefined();
      }
    }
  });
});

describe('articles whose subject this version lacks', () => {
  const pages = new Set(['gallery', 'import', 'archive', 'help', 'settings']);
  const settings = new Set(['power', 'import']);
  const missing = (id: string) =>
    missingForTopic(id, (k) => pages.has(k), (k) => settings.has(k), (k) => `P:${k}`, (k) => `S:${k}`);

  it.each([
    ['memes', ['the P:memes page', 'S:memes']],
    ['text', ['S:text']],
    // Both are built into the pages this version has: no note over their articles.
    ['redact', []],
    ['photoexport', []],
    ['importing', []],
    ['duplicates', []],
    ['toString', []],
  ])('%s lacks %j', (id, lacks) => expect(missing(id)).toEqual(lacks));

  it('a page or setting that is here drops out of the note', () => {
    pages.add('memes');
    settings.add('memes');
    expect(missing('memes')).toEqual([]);
  });

  it.each([
    [[], null],
    [['the Memes page'], 'Not in this version yet: this version of Orrerium does not have the Memes page. This article describes how it will work.'],
    [
      ['the Videos page', 'Settings › Import › Videos'],
      'Not in this version yet: this version of Orrerium does not have the Videos page and Settings › Import › Videos. This article describes how it will work.',
    ],
  ])('%j is said as %j', (lacks, note) => expect(notYetNote(lacks)).toBe(note));
});

describe('the manual lists only the pages this version has', () => {
  it.each([
    [[], ['Photos, Albums', 'Duplicates. A badge', 'Vaults, Activity'], ['Videos', 'Memes', 'Unpack DNGs', 'Steward &amp; AI', 'Sort the Others', 'Connected libraries']],
    [['memes', 'ai'], ['Duplicates, Memes. A badge', '<li><strong>Steward &amp; AI</strong>: AI.</li>'], ['Unpack DNGs', 'Sorting,', 'data-page']],
  ])('with the pages %j', (here, shown, hidden) => {
    const html = articleMarkup('layout', (key) => here.includes(key));
    for (const text of shown) expect(html).toContain(text);
    for (const text of hidden) expect(html).not.toContain(text);
  });

  it('a marked paragraph keeps its class while its page is here, and goes with it', () => {
    expect(articleMarkup('filters', () => true)).toContain('<p class="tip">The separate "Describe a photo" search');
    expect(articleMarkup('filters', () => false)).not.toContain('Describe a photo');
    expect(articleMarkup('start', () => false)).toContain('(duplicates) while the next import waits');
  });

  it('an article without marks is shown as written', () => {
    expect(articleMarkup('importing', () => false)).toBe(helpArticles.importing);
  });
});
