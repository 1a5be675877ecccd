// The browser preview's answers of the screens that search by description and make enhanced
// copies: a web browser has no inference engine, so each says so instead of pretending. The
// actions that would start work (`semantic_index_start`, `enhance_start`, `enhance_remove`)
// refuse with the same sentence, among the frame's refusals.

import { noInferenceEngine, registerPreviewAnswers } from './answers';

export const previewSpeedNote = 'How long indexing takes has not been measured on this computer, so Orrerium does not estimate it.';

export const enhanceHonestyNote = [
  'An enhanced copy is a NEW file. Your photo is never changed, never moved and never replaced — enhancing it adds a second picture beside it and leaves the first one exactly as it was.',
  'What the enhanced copy contains is a guess. The model was trained on millions of photographs and it fills in detail that its training says probably belongs there; it is not recovering detail your camera captured and something lost. Faces, small text, licence plates and patterns are where invented detail shows up most, and it can be confidently wrong. Treat an enhanced copy as an interpretation of your photo, never as evidence of what was in front of the lens.',
  'Orrerium will never enhance a photo on its own. It happens when you ask for it, on the photos you picked, and never as part of importing or any background pass.',
].join('\n\n');

const enhanceModelsNote = [
  "Both enhancement models Orrerium offers are Apache-2.0 — a licence that permits commercial use and that covers the weights themselves, not only the code. That is a cleaner position than the search models', whose weights carry no separate licence file at all.",
  "Two better-known upscalers are deliberately absent. Real-ESRGAN's own code is permissive, but its widely-distributed weights are trained through a pipeline whose components are not uniformly licensed for commercial redistribution, and its GFPGAN face-restoration companion is non-commercial. Anything built on Ultralytics' YOLO line inherits AGPL-3.0. Neither may ship in software that is sold, so neither is here, and neither may be added without a purchased licence.",
].join('\n\n');

registerPreviewAnswers({
  semantic_status: () => ({
    ready: false,
    model_id: '',
    model_name: '',
    eligible: 0,
    indexed: 0,
    remaining: 0,
    detail: noInferenceEngine,
    can_fix: '',
    speed_note: previewSpeedNote,
  }),
  semantic_search_photos: () => ({ result: { outcome: 'not_ready', reason: noInferenceEngine, can_fix: '' }, items: [] }),
  enhance_status: () => ({
    ready: false,
    reason: noInferenceEngine,
    model_id: '',
    model_name: '',
    scale: 0,
    licence: '',
    licence_note: '',
    honesty_note: enhanceHonestyNote,
    models_note: enhanceModelsNote,
    max_source_megapixels: 60,
    copies: 0,
    bytes_on_disk: 0,
  }),
  enhance_get: () => null,
});
