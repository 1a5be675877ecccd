import { describe, expect, it } from 'vitest';
import { removeWords, removedMessage } from './remove';

describe('removing a photo from the viewer', () => {
  const raws = ['nef', 'cr3'];
  it.each([
    // a linked RAW is only taken out of the catalog, whatever its extension
    [{ name: 'DSC_1.NEF', raw_linked: true }, 'Remove from library…', /^Remove this photo from your library\? Your RAW file stays/, 'Remove it from the library'],
    // a RAW copy the library holds itself, matched without regard to case
    [{ name: 'DSC_2.nef', raw_linked: false }, 'Send to the Trash…', /^Send this RAW to the Trash\? It is Orrerium's own copy/, 'Send it to the Trash'],
    [{ name: 'IMG_1.JPG', raw_linked: false }, 'Send to the Trash…', /^Send this photo to the Trash\? Undo, in the side bar, brings it back with everything Orrerium knew about it\. Restoring it from your desktop's Trash brings back only the file/, 'Send it to the Trash'],
    // a name with no extension is a plain photo
    [{ name: 'README', raw_linked: false }, 'Send to the Trash…', /^Send this photo/, 'Send it to the Trash'],
  ])('%o asks with its own words', (tile, action, message, confirm) => {
    const words = removeWords(tile, raws);
    expect(words.action).toBe(action);
    expect(words.message).toMatch(message);
    expect(words.confirm).toBe(confirm);
  });

  it.each([
    [{ files_recycled: 0, linked_originals_untouched: 1 }, 'Removed from your library. The linked RAW file stays exactly where it is.'],
    // One photo is one photo, however many files (its thumbnail, its working copy) went with it.
    [{ photos_removed: 1, files_recycled: 1, linked_originals_untouched: 0 }, 'The photo went to the Trash.'],
    [{ photos_removed: 1, files_recycled: 3, linked_originals_untouched: 0 }, 'The photo went to the Trash.'],
    [{ photos_removed: 1, files_recycled: 0 }, 'The photo left your library. Its files were already gone.'],
    [{ photos_removed: 0, files_recycled: 0 }, 'Nothing went to the Trash.'],
    [null, 'Nothing went to the Trash.'],
  ])('the outcome %o reads “%s”', (outcome, text) => {
    expect(removedMessage(outcome)).toBe(text);
  });
});
