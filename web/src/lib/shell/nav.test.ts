import { describe, expect, it } from 'vitest';
import { readOpenGroups } from '../storage';
import {
  canNavigate,
  groupBadge,
  isGroupOpen,
  keyAction,
  navigateTo,
  pageIcons,
  pageKeys,
  railNodes,
  registerNavigator,
  revealedGroups,
  toggledGroups,
  visibleEntries,
  type NavGroup,
} from './nav';

const { main } = railNodes(true, 0);

function memoryStorage(values: Record<string, string>): Storage {
  return {
    getItem: (k: string) => values[k] ?? null,
    setItem: (k: string, v: string) => void (values[k] = v),
    removeItem: (k: string) => void delete values[k],
    clear: () => undefined,
    key: () => null,
    length: 0,
  } as Storage;
}

describe('rail trees', () => {
  it('gives every page of the rail an icon of its own, apart from the two AI pages of one group', () => {
    const seen = new Map<string, string>();
    for (const key of pageKeys) {
      const other = seen.get(pageIcons[key]);
      if (other) expect([other, key].sort(), `${other} and ${key} share ${pageIcons[key]}`).toEqual(['ai', 'trainer']);
      seen.set(pageIcons[key], key);
    }
    expect(pageIcons.home).not.toBe(pageIcons.activity);
  });

  it('leaves Home out when the home switch is off, and puts the review count on Duplicates and its closed group', () => {
    const off = railNodes(false, 5).main;
    const library = off[0] as NavGroup;
    expect(library.items.map((i) => i.key)).toEqual(['gallery', 'videos', 'albums']);
    const cleanup = off[2] as NavGroup;
    expect(cleanup.items[0]).toMatchObject({ key: 'archive', label: 'Duplicates', badge: 5, badgeLabel: 'to review' });
    expect(groupBadge(cleanup)).toEqual({ count: 5, label: 'to review' });
    expect(groupBadge(railNodes(true, 0).main[2] as NavGroup)).toEqual({ count: 0, label: '' });
    expect((railNodes(true, 0).main[0] as NavGroup).items[0].key).toBe('home');
  });

  it('leaves out the entries of pages this version does not have, and a group left empty', () => {
    const have = new Set(['gallery', 'albums', 'import', 'archive', 'originals', 'help']);
    const { main: rail, foot } = railNodes(false, 0, (key) => have.has(key));
    expect(rail.map((n) => n.key)).toEqual(['library', 'import', 'cleanup', 'safety']);
    expect((rail[0] as NavGroup).items.map((i) => i.key)).toEqual(['gallery', 'albums']);
    expect((rail[2] as NavGroup).items.map((i) => i.key)).toEqual(['archive']);
    expect((rail[3] as NavGroup).items.map((i) => i.key)).toEqual(['originals']);
    expect(foot.map((n) => n.key)).toEqual(['help']);
  });
});

describe('group open state', () => {
  it.each([
    ['the group of the active page opens by itself', {}, 'library', 'gallery', true],
    ['other groups stay closed', {}, 'cleanup', 'gallery', false],
    ['a group the user closed stays closed, active or not', { library: false }, 'library', 'gallery', false],
    ['a group the user opened stays open', { safety: true }, 'safety', 'gallery', true],
  ])('%s', (_name, groups, group, active, open) => {
    expect(isGroupOpen(main, groups, group, active)).toBe(open);
  });

  it('forceOpen opens every group whatever is stored', () => {
    expect(isGroupOpen(main, { cleanup: false }, 'cleanup', null, true)).toBe(true);
  });

  it('a click stores the opposite of what shows', () => {
    expect(toggledGroups(main, {}, 'library', 'gallery')).toEqual({ library: false });
    expect(toggledGroups(main, {}, 'cleanup', 'gallery')).toEqual({ cleanup: true });
  });

  it('navigating into a stored-closed group removes the stored false; other marks stay', () => {
    expect(revealedGroups(main, { cleanup: false, safety: true }, 'archive')).toEqual({ safety: true });
    expect(revealedGroups(main, { cleanup: true }, 'archive')).toBeNull();
    expect(revealedGroups(main, { cleanup: false }, 'import')).toBeNull();
  });

  it.each([
    ['a JSON array', '[true]', {}],
    ['an object of texts', '{"library":"yes"}', {}],
    ['not JSON', '{', {}],
    ['an object with booleans and other values', '{"library":false,"x":1,"safety":true}', { library: false, safety: true }],
  ])('a stored value that is %s reads as %j', (_name, stored, expected) => {
    expect(readOpenGroups(memoryStorage({ k: stored }), 'k')).toEqual(expected);
  });

  it('unavailable storage reads as an empty map', () => {
    expect(readOpenGroups(null, 'k')).toEqual({});
  });
});

describe('keyboard', () => {
  const open = (g: string) => g === 'library';
  const entries = visibleEntries(main, open);

  it('walks the visible entries in display order', () => {
    expect(entries.map((e) => e.key)).toEqual(['library', 'home', 'gallery', 'videos', 'albums', 'import', 'cleanup', 'steward', 'safety']);
  });

  it.each([
    ['ArrowDown on the last entry does nothing', 8, 'ArrowDown', null],
    ['ArrowUp on the first entry does nothing', 0, 'ArrowUp', null],
    ['ArrowDown moves on', 1, 'ArrowDown', { kind: 'focus', index: 2 }],
    ['End goes to the last entry', 2, 'End', { kind: 'focus', index: 8 }],
    ['Home goes to the first entry', 5, 'Home', { kind: 'focus', index: 0 }],
    ['ArrowLeft on a top-level leaf does nothing', 5, 'ArrowLeft', null],
    ['ArrowLeft on a child goes to its head', 3, 'ArrowLeft', { kind: 'focus', index: 0 }],
    ['ArrowLeft on an open head closes it', 0, 'ArrowLeft', { kind: 'close', group: 'library' }],
    ['ArrowLeft on a closed head does nothing', 6, 'ArrowLeft', null],
    ['ArrowRight on a closed head opens it', 6, 'ArrowRight', { kind: 'open', group: 'cleanup' }],
    ['ArrowRight on an open head goes to its first child', 0, 'ArrowRight', { kind: 'focus', index: 1 }],
    ['ArrowRight on a leaf does nothing', 2, 'ArrowRight', null],
    ['other keys do nothing', 2, 'Enter', null],
  ])('%s', (_name, index, key, action) => {
    expect(keyAction(entries, index, key, open)).toEqual(action);
  });
});

describe('app-wide navigator', () => {
  it('reaches the registered navigator, and an old unregister leaves a newer one in place', () => {
    const calls: unknown[] = [];
    expect(navigateTo('help')).toBe(false);
    const first = registerNavigator((page, focus) => calls.push(['first', page, focus]));
    const second = registerNavigator((page, focus) => calls.push(['second', page, focus]));
    first();
    expect(canNavigate()).toBe(true);
    expect(navigateTo('settings', 'updates')).toBe(true);
    second();
    expect(canNavigate()).toBe(false);
    expect(calls).toEqual([['second', 'settings', 'updates']]);
  });
});
