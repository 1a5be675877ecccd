import { describe, expect, it } from 'vitest';
import { canMoveTo, keptInside, movedText } from './moveTo';

describe('the move-to picker', () => {
  const photo = (name: string, is_video = false, raw_linked = false) => ({ name, is_video, raw_linked });
  it.each([
    [photo('IMG_1.jpg'), true],
    [photo('scan.PNG'), true],
    [photo('no-ending'), true],
    [photo('DSC_0001.NEF'), false],
    [photo('a.cr3'), false],
    [photo('a.3fr'), false],
    [photo('clip.mp4', true), false],
    [photo('IMG_1.jpg', false, true), false],
    [null, false],
  ])('%j opens: %s', (p, opens) => {
    expect(canMoveTo(p)).toBe(opens);
  });

  it('says where the photo went, or that it was there already', () => {
    const pictures = { code: 'others', display: 'Photographs', library: true, builtin: true };
    const memes = { code: 'memes', display: 'Memes', library: false, builtin: true };
    const moved = { moved: 1, unchanged: 0, errors: [], batch: 4 };
    const stayed = { moved: 0, unchanged: 1, errors: [], batch: 0 };
    expect(movedText('a.jpg', pictures, moved)).toBe('“a.jpg” is back with your pictures.');
    expect(movedText('a.jpg', memes, moved)).toBe('“a.jpg” moved to Memes.');
    expect(movedText('a.jpg', pictures, stayed)).toBe('“a.jpg” was already with your pictures.');
    expect(movedText('a.jpg', memes, stayed)).toBe('“a.jpg” was already in Memes.');
  });

  it('stays inside the window', () => {
    expect(keptInside(900, 580, 240, 200, 940, 620)).toEqual({ left: 692, top: 412 });
    expect(keptInside(-20, 2, 240, 200, 940, 620)).toEqual({ left: 8, top: 8 });
  });
});
