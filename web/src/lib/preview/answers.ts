// The browser preview's answers: every command wrapper lands here when the page is not
// served by Orrerium. Each page registers the answers of its own commands; the frame's
// and the refusals that never change are here.

import type { Preview, PreviewChannel } from '../api/core';
import { demoSwitch } from '../shell';
import type { Settings } from '../settings';
import { previewJobBeats, setFullPower } from './jobs';
import { previewExclusionPaths, previewHardwareReport, previewPowerStatus } from './power';
import { previewState, previewVaultHome } from './state';
import { previewLibraryTotals, previewLifetimeCounters } from './stats';

type Answer = (args: Record<string, unknown>) => unknown;

const answers = new Map<string, Answer>();

/** Adds (or replaces) the preview answers of some commands. */
export function registerPreviewAnswers(table: Record<string, Answer>): void {
  for (const [name, answer] of Object.entries(table)) answers.set(name, answer);
}

/** The answer registered for `name` so far, for a page that adds to it rather than replacing it. */
export function registeredAnswer(name: string): Answer | undefined {
  return answers.get(name);
}

/** The preview's answer to a command; refusals are thrown as Error objects. */
export async function previewAnswer(name: string, args: Record<string, unknown>): Promise<unknown> {
  const answer = answers.get(name);
  if (!answer) throw new Error('This part of Orrerium does not work in the preview yet. Open Orrerium itself to use it.');
  // Arguments and answers travel as JSON, as they do to and from the back end: the page's
  // reactive objects never reach the state, and a page that changes what it got does not
  // change the state.
  const value = await answer(JSON.parse(JSON.stringify(args)) as Record<string, unknown>);
  return value === undefined ? null : JSON.parse(JSON.stringify(value));
}

export const previewSubscribers: Record<Exclude<PreviewChannel, 'job'>, Set<(payload: unknown) => void>> = {
  queue: new Set(),
  archive: new Set(),
  gate: new Set(),
  lrc: new Set(),
  scanAllDone: new Set(),
};

export function previewSubscribe(channel: PreviewChannel, handler: (payload: unknown) => void): () => void {
  const set = channel === 'job' ? (previewJobBeats.handlers as Set<(payload: unknown) => void>) : previewSubscribers[channel];
  set.add(handler);
  // Like the back end's event stream, a new gate listener first hears the standing state.
  if (channel === 'gate') {
    queueMicrotask(() => {
      if (!set.has(handler)) return;
      try {
        handler(previewGateStatus());
      } catch (error) {
        console.error('A gate subscriber failed:', error);
      }
    });
  }
  return () => void set.delete(handler);
}

/** The preview as the command layer takes it, lent by the app's entry outside Orrerium. */
export const browserPreview: Preview = { answer: previewAnswer, subscribe: previewSubscribe };

/** Hands a payload to the subscribers of a channel; one that throws does not stop the others. */
export function previewDeliver(channel: Exclude<PreviewChannel, 'job'>, payload: unknown): void {
  for (const handler of [...previewSubscribers[channel]]) {
    try {
      handler(payload);
    } catch (error) {
      console.error(`A ${channel} subscriber failed:`, error);
    }
  }
}

// Lesson sharing and the photo channel are held in the preview as in the program: fixed
// answers that follow the preview's two switches, with nothing waiting and nothing sent.
const relay = 'https://relay.marlowfen.com';
const sharingBlocked = () =>
  previewState.settings.steward_sharing
    ? "Orrerium has no credential for the shared trainer's inbox yet, so it will not try to reach it. Lessons wait on this computer."
    : 'Sharing what the sorter learns is switched off.';
const sharingAnswers: Record<string, Answer> = {
  steward_share_status: () => ({
    enabled: previewState.settings.steward_sharing === true,
    beta_consent: false,
    release_flag: 'STEWARD_SHARING_BETA_CONSENT',
    pending: 0,
    batches: 0,
    bytes: 0,
    full: false,
    blocked: sharingBlocked(),
    last_error: null,
    endpoint: `${relay}/steward/steward.php?action=steward_submit`,
  }),
  steward_parcel_preview: () => ({
    lessons_waiting: 0,
    lessons: 0,
    parcels: 0,
    fields: 0,
    bytes_sealed: 0,
    class: 'labels',
    consent_purpose: 'steward_training_share',
    consent_granted_at: '',
    by_category: {},
    endpoint: `${relay}/steward/steward.php?action=steward_submit`,
    queued_parcels: 0,
    lessons_sent_total: 0,
    last_send_at: null,
    blocked: sharingBlocked(),
  }),
  photo_channel_status: () => {
    const on = previewState.settings.training_photos_opt_in === true;
    return {
      enabled: on,
      alpha: true,
      release_flag: 'TRAINING_PHOTOS_ALPHA_FLAG',
      key_configured: false,
      token_configured: false,
      token_build_var: 'ORRERIUM_PHOTO_RELAY_TOKEN',
      key_build_var: 'ORRERIUM_MOSSGATE_PHOTO_KEY',
      waiting: 0,
      waiting_bytes: 0,
      sent_this_week: 0,
      prepared_today: 0,
      day_cap: 200,
      full: false,
      last_refusal: null,
      blocked: on
        ? 'Photos stay on this computer: the shared trainer has not published the key they would be encrypted to yet, and Orrerium will not send a photograph unencrypted or encrypt one to a key nobody holds. Nothing is queued and nothing is lost.'
        : 'Photo training: off.',
      line: on ? 'Photo training: on — no server key yet, so nothing can be sent' : 'Photo training: off',
      endpoint: `${relay}/orreriumrelay/steward-samples/steward-samples.php?action=photo_open`,
    };
  },
};

const refuse = (sentence: string): Answer => () => {
  throw new Error(sentence);
};

/** Why no AI feature can run in the preview: a web browser has no inference engine. */
export const noInferenceEngine =
  "Orrerium's AI features use an on-device inference engine that a web browser does not have. Nothing can be downloaded or run here, and this page says so rather than offering a button that could not work.";
const demoLibrary = 'This is the demo library — open a real library to use this.';
const stagedRestructure = 'The staged restructure needs the real app — the demo has no files to move.';

registerPreviewAnswers({
  ...Object.fromEntries(
    ['ai_install_start', 'ai_model_delete', 'ai_models_delete_all', 'ai_model_choose', 'semantic_index_start', 'enhance_start', 'enhance_remove'].map(
      (n) => [n, refuse(noInferenceEngine)],
    ),
  ),
  ai_model_install_from_file: (a) => {
    throw new Error(`Orrerium does not know a model called “${String(a.id)}”, so it will not install one.`);
  },
  keep_only_best: refuse(demoLibrary),
  sweep_duplicates: refuse(demoLibrary),
  ...Object.fromEntries(
    ['restructure_mark', 'restructure_stage', 'restructure_undo', 'restructure_apply', 'restructure_undo_estimate'].map((n) => [n, refuse(stagedRestructure)]),
  ),
  bug_report_submit: refuse('Bug reports need the real app — the demo has nowhere to queue one.'),
  analytics_note_feature_used: () => null,
  category_store_suggest: refuse('Suggestions need the real app — the demo has nowhere to queue one.'),
  steward_share_start: () => {
    throw new Error(sharingBlocked());
  },
  ...sharingAnswers,
  summit_install: refuse('The Summit edition has not been published yet — there is nothing to download.'),
  summit_check: async () => {
    await new Promise((done) => setTimeout(done, 400));
    return {
      status: 'coming_soon',
      note: 'The Summit edition has not been published yet. Orrerium asked the relay and found no release there, so there is nothing to download. This card will offer the download the moment one exists — nothing needs to be reinstalled to find out.',
    };
  },
});

// The frame's own commands.

const sampleMigrationErrors = [
  'Orrerium could not read the settings file /home/you/.config/com.marlowfen.orrerium/settings.json: it is not valid JSON. It was left where it is.',
  'Two different copies of the vault registry exist (/home/you/.config/com.marlowfen.orrerium/vaults.json and the one in the data home). Orrerium kept the one in the data home and left the other where it is.',
];

function withinVaultHome(path: string): boolean {
  return path === previewVaultHome || path.startsWith(previewVaultHome + '/');
}

const aiOffFields = ['ai_enabled', 'ocr_on_import', 'auto_describe_full_copies', 'meme_auto_route', 'steward_sharing', 'training_photos_opt_in'];

function setSettings(args: Record<string, unknown>): Settings {
  const incoming = args.newSettings as Settings | undefined;
  if (!incoming || typeof incoming !== 'object') throw new Error('The settings sent were not a settings record.');
  const before = previewState.settings;
  const next: Settings = { ...before, ...incoming };
  if (next.library_root !== before.library_root && next.library_root && !withinVaultHome(next.library_root)) {
    throw new Error(
      `Orrerium keeps every vault in ${previewVaultHome}, or in an Orrerium folder on a drive you choose — pick a name and a drive, not a folder.`,
    );
  }
  const answer = next.ai_features_answer;
  if (answer !== before.ai_features_answer) {
    if (answer === 'yes') {
      next.ai_enabled = true;
      next.meme_auto_route = true;
    } else if (answer === 'no') {
      for (const field of aiOffFields) next[field] = false;
    } else {
      next.ai_features_answer = before.ai_features_answer;
    }
  }
  previewState.settings = next;
  return next;
}

export function previewGateStatus() {
  return { held: false, winding_down: false, kind: null, what: null, page: null, finishing: null };
}

registerPreviewAnswers({
  get_settings: () => previewState.settings,
  set_settings: setSettings,
  gate_status: previewGateStatus,
  datahome_migration_errors: () => (demoSwitch() === 'datahome-errors' ? sampleMigrationErrors : []),
  set_full_power: (a) => {
    setFullPower(Boolean(a.on));
    return { on: previewJobBeats.pin.on, attached: previewJobBeats.pin.attached };
  },
  hardware_report: previewHardwareReport,
  get_stats: previewLibraryTotals,
  lifetime_counters: previewLifetimeCounters,
  power_status: previewPowerStatus,
  defender_exclusion_paths: previewExclusionPaths,
  open_defender_exclusions: refuse(
    "The virus scanner's settings would not open. Open your scanner's settings yourself (for ClamAV, /etc/clamav/clamd.conf) and add the folders Orrerium writes as exclusions (OnAccessExcludePath).",
  ),
  edition_status: () => ({
    edition: 'everyday',
    edition_label: 'Orrerium Everyday',
    app_version: '0.7.5',
    upgrade_applies: true,
    summit_would_help: false,
    nvidia_adapters: [],
    nvidia_note:
      'Orrerium found no NVIDIA graphics card on this computer. A Summit edition would be the same app with an NVIDIA path added, and that path is not built today — so there is nothing here for it to use. Everyday is the right edition for this machine.',
    relay_base: 'https://relay.marlowfen.com/orreriumrelay/summit/',
    download_mb_estimate: 400,
    installed_mb_estimate: 1024,
    everyday_download_mb: 5,
    needs_admin: false,
    device: { effective: 'cpu', gpu_selectable: false, reason: 'This build decodes on the processor; graphics-card decoding comes with the Summit edition.' },
  }),
});
