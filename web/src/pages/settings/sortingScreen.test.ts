import { describe, expect, it } from 'vitest';
import type { Settings } from '../../lib/settings';
import { autoRouteCaption, bandOf, bandSentence, categoryError, categoryFolderInside, flagSentence, likenessOf, likenessSentence, likenessSpoken, listedCategories, type CategoryRow } from './sortingScreen';

const settings = (patch: Record<string, unknown>) => ({ library_root: '/home/you/Photos', theme: 'dark', ...patch }) as Settings;

describe('the sliders read what is stored', () => {
  it.each([
    [90, 95],
    [99.6, 100],
    [97, 97],
    [140, 100],
    [undefined, 98],
    ['lots', 98],
    [null, 98],
    ['96', 96],
  ])('a stored likeness of %j shows %d', (stored, shown) => {
    expect(likenessOf(settings({ likeness_threshold: stored }))).toBe(shown);
  });

  it('a band that is not set is off', () => {
    expect(bandOf(settings({ unsure_band: null }))).toBe(0);
    expect(bandOf(settings({ unsure_band: 40 }))).toBe(25);
  });
});

describe('the readouts', () => {
  it.each([
    [85, 'only the most obvious'],
    [80, 'balanced'],
    [60, 'balanced'],
    [55, 'aggressive'],
  ])('a flag score of %d reads "%s…"', (score, start) => {
    expect(flagSentence(score).startsWith(start)).toBe(true);
  });

  it('the transfer sentence follows the source-file mode, and at 100 only in move mode', () => {
    const copy = settings({ originals_transfer_mode: 'copy' });
    const move = settings({ originals_transfer_mode: ' Move ' });
    expect(likenessSentence(98, copy)).toMatch(/98% or more alike.*Your source files stay where they are\.$/);
    expect(likenessSentence(98, move)).toMatch(/goes to the Trash once the copy it matched/);
    expect(likenessSentence(100, copy)).toBe('Orrerium skips only a photo that is the same picture as one it already holds.');
    expect(likenessSentence(100, move)).toMatch(/same picture.*A RAW file always stays where it is\.$/);
  });

  it('speaks the likeness in words', () => {
    expect(likenessSpoken(100)).toBe('100%, only the same picture');
    expect(likenessSpoken(98)).toMatch(/closer look at copies that are resized, re-saved/);
    expect(likenessSpoken(96)).toMatch(/lighter edits/);
  });

  it('the band at 0 is off and names no folder', () => {
    expect(bandSentence(0)).toBe(
      'off. Nothing below the move score is filed as Unsure; a picture at the move score that could be a meme or a screenshot still goes there for you to look at.',
    );
    expect(bandSentence(6)).toMatch(/^images scoring within 6 points below the move score/);
  });
});

describe('a category folder has to be inside the library', () => {
  const root = '/home/you/Photos';
  it.each([
    ['/home/you/Photos/Pets', 'Pets'],
    ['/home/you/Photos/Pets/', 'Pets'],
    ['  /home/you/Photos/Filed/Pets  ', 'Filed/Pets'],
    ['/home/you/Photos//Pets', 'Pets'],
  ])('%j is sent as %j', (chosen, folder) => {
    expect(categoryFolderInside(chosen, root)).toEqual({ ok: true, folder });
    expect(categoryFolderInside(chosen, `${root}/`)).toEqual({ ok: true, folder });
  });

  it.each([
    '/home/you/Photos Old/Memes', // the root must be followed by a separator
    '/home/you/Photos', // the root itself
    '/home/you/Photos/',
    '/home/you/photos/Pets', // Linux folder names keep their case
    '/home/you/Photos/../Elsewhere',
    '/home/you/Photos/./Pets',
    '/media/usb/Pets',
    '',
  ])('%j is refused before anything is sent', (chosen) => {
    const answer = categoryFolderInside(chosen, root);
    expect(answer.ok).toBe(false);
    if (!answer.ok) expect(answer.error).toBe('Choose a folder inside your library (/home/you/Photos). A category folder has to be inside your library folder. Nothing changed.');
  });

  it('refuses everything when no library folder is set', () => {
    expect(categoryFolderInside('/home/you/Pets', '').ok).toBe(false);
    expect(categoryFolderInside('/home/you/Pets', '/').ok).toBe(false);
  });
});

it('lists the places, not the kinds of file, and shows errors without their prefix', () => {
  const row = (code: string, is_virtual: boolean) => ({ code, is_virtual }) as CategoryRow;
  expect(listedCategories([row('others', false), row('raw', true), row('memes', false), row('non_raw', true)]).map((r) => r.code)).toEqual(['others', 'memes']);
  expect(categoryError(new Error('Error: “Memes” has to go somewhere.'))).toBe('“Memes” has to go somewhere.');
  expect(categoryError('Error: plain')).toBe('plain');
});

describe('the switch that files pictures as they come in', () => {
  it('says a picture at the move score goes to the folder of what it looks like', () => {
    expect(autoRouteCaption).toContain('filed by what it looks like, in Memes, Screenshots or, when it could be either, Unsure');
    expect(autoRouteCaption).not.toMatch(/memes folder/i);
  });
});
