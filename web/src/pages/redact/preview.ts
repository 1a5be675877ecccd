// The browser preview's answers for the redaction overlay: the made-up photos to draw on, and
// steps that write nothing and queue nothing.
import { registerPreviewAnswers } from '../../lib/preview/answers';
import { previewState, seedPreview } from '../../lib/preview/state';

registerPreviewAnswers({
  redact_photo_info: (args) => {
    seedPreview();
    const photo = previewState.photos.find((p) => p.id === args.photoId);
    if (!photo) return null;
    return { name: photo.name, view_path: photo.thumb, is_video: photo.is_video };
  },
  redact_cut: () => ({
    op_id: Math.floor(Math.random() * 1_000_000),
    cut_path: '(demo mode — nothing was written to disk)',
    cut_name: 'demo-cut-1.jpg',
    cut_sha256: '0'.repeat(64),
    note: 'Demo mode does not write files or queue an import.',
  }),
  redact_blacken: () => ({ blackened: true, pixels: 0, photo_id: 0 }),
  redact_undo_last: () => ({ restored: true, photo_id: 0 }),
});
