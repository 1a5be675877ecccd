import { describe, expect, it } from 'vitest';
import { helpArticles } from './articles';
import {
  activeTopicFor,
  cardOrder,
  helpGroups,
  helpTopicList,
  helpTreeNodes,
  isHelpTopic,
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
