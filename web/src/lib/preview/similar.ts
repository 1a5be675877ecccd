// The browser preview's answer of `similar_photos`: a made-up list drawn from the preview's
// photos, so that the Similar photos screen can be seen without the back end.

import { previewSimilar } from '../photo/similar';
import { registerPreviewAnswers } from './answers';
import { previewState, seedPreview } from './state';

registerPreviewAnswers({
  similar_photos: (args) => {
    if (!previewState.settings.library_root) throw new Error('No library is open, so there is nothing to compare.');
    seedPreview();
    const limit = typeof args.limit === 'number' ? args.limit : null;
    return previewSimilar(previewState.photos, previewState.videos, Number(args.photoId), limit);
  },
});
