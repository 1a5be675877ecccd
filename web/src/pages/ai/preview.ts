// The browser preview's answers for the AI page. A browser has no inference engine and no
// models folder, so the page says what it would show: every model list is empty, nothing
// can be downloaded, and every card explains why in the same sentence. Steward's record is
// a made-up week of sorting decisions, so the growth chart has something to draw.

import { noInferenceEngine, registerPreviewAnswers } from '../../lib/preview/answers';
import { previewState } from '../../lib/preview/state';
import { emptyProgress, type AiSetup, type AiStatus, type EnhanceStatus, type SearchStatus, type StewardStats, type TagStatus } from './ai';

const folder = '(a folder inside Orrerium’s own app data)';

export function previewSetup(): AiSetup {
  return {
    store_dir: folder,
    models: [],
    bytes_on_disk: 0,
    active_model_id: '',
    active_enhance_model_id: '',
    install: emptyProgress(),
    download_origin: 'https://huggingface.co',
    download_origin_official: true,
    download_origin_note: 'That is the model publisher’s own site, and the only place Orrerium will fetch a model from. Nothing can be downloaded in a browser preview.',
    nothing_leaves_note:
      'Model files come IN; nothing about your photos ever goes OUT. The AI features make exactly one kind of network call, and only when you press an install button.',
    face_models_note: 'Orrerium does not group faces, and nothing on this page downloads or runs a face model.',
    siglip_note: 'There is a third model, SigLIP, that is not offered here because Orrerium has not built the half that reads its phrases yet.',
    enhance_honesty_note: 'An enhanced copy is a NEW file. Your photo is never changed, never moved and never replaced.',
    enhance_models_note: 'Both enhancement models Orrerium offers are Apache-2.0.',
    runtime_available: false,
    runtime_detail: noInferenceEngine,
    ai_enabled: previewState.settings.ai_enabled === true,
  };
}

export function previewStatus(): AiStatus {
  const enabled = previewState.settings.ai_enabled === true;
  return {
    enabled,
    capability: { available: false, cpu_device: false, gpu_device: false, detail: noInferenceEngine, gpu_note: '', governance_note: '' },
    edition_label: 'Orrerium Everyday',
    mode: 'balanced',
    store_dir: folder,
    models: [],
    available_ram_bytes: 0,
    memory_budget_bytes: 0,
    governor_enabled: true,
    headline: enabled
      ? `This computer has no inference engine Orrerium can use, so no AI feature can run here. ${noInferenceEngine} Nothing else in Orrerium is affected.`
      : 'AI features are switched off. Everything else in Orrerium works exactly as it always has.',
  };
}

function searchStatus(): SearchStatus {
  return {
    ready: false,
    model_id: '',
    model_name: '',
    eligible: 0,
    indexed: 0,
    remaining: 0,
    detail: noInferenceEngine,
    can_fix: '',
    speed_note: 'How long indexing takes has not been measured on this computer, so Orrerium does not estimate it.',
  };
}

function enhanceStatus(): EnhanceStatus {
  return {
    ready: false,
    reason: noInferenceEngine,
    model_id: '',
    model_name: '',
    scale: 0,
    licence: '',
    licence_note: '',
    honesty_note: previewSetup().enhance_honesty_note,
    models_note: previewSetup().enhance_models_note,
    max_source_megapixels: 60,
    copies: 0,
    bytes_on_disk: 0,
  };
}

function tagStatus(): TagStatus {
  return {
    ready: false,
    reason: noInferenceEngine,
    model_id: null,
    download_bytes: 0,
    scanned: 0,
    remaining: 0,
    suggested: 0,
    floor: 0.24,
    floor_note: 'A phrase has to score at least 0.24 against a photo to be offered at all.',
    privacy: 'Every photo is looked at on this computer, and nothing about it leaves.',
    law: 'Tags are suggestions: nothing is written to your photos until you say yes.',
  };
}

const taught = [
  { bucket: '2026-03-02', count: 6 },
  { bucket: '2026-03-03', count: 2 },
  { bucket: '2026-03-05', count: 9 },
  { bucket: '2026-03-08', count: 4 },
];

export function previewStewardStats(): StewardStats {
  const total = taught.reduce((sum, day) => sum + day.count, 0);
  return {
    library: true,
    steward: {
      enabled: true,
      corrections: total,
      corrections_total: total,
      forgotten: 0,
      min_corrections: 30,
      to_min_corrections: 30 - total,
      note: 'Steward is still gathering your decisions. It changes nothing until it has enough of them to tell a pattern from a coincidence.',
      last_taught: '2026-03-08 18:40:12',
      series_available: true,
      taught,
      agreement: [
        { half: 'axis', judges: 'what kind of picture it is', applied: false, shipped: null, learned: null },
        { half: 'restraint', judges: 'whether to move it at all', applied: false, shipped: null, learned: null },
      ],
      moved_evidence: [],
      moved_signals: [],
      steward_version: '1.0',
      domain: 'sort.memes-screenshots',
    },
    context_available: true,
    overruled: 5,
    confirmed: total - 5,
    by_kind: [
      { kind: 'screenshot', count: 11 },
      { kind: 'meme', count: 6 },
      { kind: 'photo', count: 4 },
    ],
    by_source: [
      { source: 'unsure_editor', count: 15 },
      { source: 'reclassify', count: 6 },
    ],
  };
}

registerPreviewAnswers({
  ai_status: () => previewStatus(),
  ai_recheck: () => previewStatus(),
  ai_setup: () => previewSetup(),
  ai_install_progress: () => emptyProgress(),
  ai_install_pause: () => null,
  ai_install_cancel: () => null,
  semantic_status: () => searchStatus(),
  enhance_status: () => enhanceStatus(),
  autotag_status: () => tagStatus(),
  steward_stats: () => previewStewardStats(),
});
