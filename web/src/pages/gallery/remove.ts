// Removing one photo, from the full-screen viewer or from the photo's details: the words of the
// confirmation, which depend on where the photo's file lives, and the sentence that says what
// went.
import { photoWaysBack } from '../../lib/trash';
import { isRawPhoto } from './grid';

export interface RemoveWords {
  /** The button that opens the confirmation. */
  action: string;
  message: string;
  confirm: string;
}

/** The confirmation for a photo: a linked RAW only leaves the catalog, everything else goes to the Trash. */
export function removeWords(tile: { name: string; raw_linked: boolean }, rawExtensions: readonly string[]): RemoveWords {
  if (tile.raw_linked)
    return {
      action: 'Remove from library…',
      message: 'Remove this photo from your library? Your RAW file stays exactly where it is.',
      confirm: 'Remove it from the library',
    };
  if (isRawPhoto(tile, rawExtensions))
    return {
      action: 'Send to the Trash…',
      message: `Send this RAW to the Trash? It is Orrerium's own copy, imported from an archive. The archive it came from is untouched. ${photoWaysBack}`,
      confirm: 'Send it to the Trash',
    };
  return {
    action: 'Send to the Trash…',
    message: `Send this photo to the Trash? ${photoWaysBack}`,
    confirm: 'Send it to the Trash',
  };
}

/** What the removal did, from the outcome `delete_photo` answers. */
export function removedMessage(outcome: unknown): string {
  const o = (outcome && typeof outcome === 'object' ? outcome : {}) as Record<string, unknown>;
  if (Number(o.linked_originals_untouched) > 0) return 'Removed from your library. The linked RAW file stays exactly where it is.';
  // Told by the photo: its thumbnail and working copy go with it and are not files of the user's.
  const photos = Number(o.photos_removed) || 0;
  const files = Number(o.files_recycled) || 0;
  if (photos > 0 && files === 0) return photos === 1 ? 'The photo left your library. Its files were already gone.' : `${photos.toLocaleString()} photos left your library. Their files were already gone.`;
  if (photos > 0) return photos === 1 ? 'The photo went to the Trash.' : `${photos.toLocaleString()} photos went to the Trash.`;
  return 'Nothing went to the Trash.';
}
