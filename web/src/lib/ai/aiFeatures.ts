// The "Use Orrerium's AI features?" card: the stored answer read from the settings, the words
// and pills for it, and the list of what each AI feature does and what leaves this computer.

import type { Settings } from '../settings';

export type AiAnswer = 'yes' | 'no' | 'carried' | 'unanswered';

/** The answer the settings hold; anything but "yes", "no" or "carried" is not answered. */
export function storedAnswer(settings: Settings | null | undefined): AiAnswer {
  const a = settings?.ai_features_answer;
  return a === 'yes' || a === 'no' || a === 'carried' ? a : 'unanswered';
}

export const answerPill: Readonly<Record<AiAnswer, { state: string; text: string }>> = {
  yes: { state: 'good', text: 'On' },
  no: { state: 'neutral', text: 'Off' },
  carried: { state: 'neutral', text: 'As before' },
  unanswered: { state: 'warn', text: 'Not answered' },
};

export const answerLine: Readonly<Record<AiAnswer, string>> = {
  yes: 'You turned AI features on. You can turn each one off on its own screen, or answer No here.',
  no: 'You kept AI features off. Answer Yes here whenever you want them.',
  carried: 'You have not been asked this before, so nothing has changed. Your AI features stay as they are, shown below.',
  unanswered: 'You have not answered yet, so AI features are off. Nothing runs until you say yes.',
};

/** Why the card recommends turning the features on: what a new user weighs, in one sentence. */
export const recommendedWhy =
  'Recommended for most people: everything runs on this computer, nothing is downloaded until you press an install button, and memes and screenshots are filed away from your photographs as they come in.';

export const couldNotSave = 'Orrerium could not save that. Nothing changed. Try again, and if it keeps happening, restart Orrerium.';

export interface FeatureRow {
  title: string;
  /** The setting whose value the pill shows; null for the feature without a switch. */
  setting: string | null;
  does: string;
  stays: string;
  leaves: string;
  /** Where its own switch is; null when it has none. */
  place: string | null;
}

export const featureRows: readonly FeatureRow[] = [
  {
    title: 'Steward files memes and screenshots as you import',
    setting: 'meme_auto_route',
    does: 'When Orrerium is nearly sure a picture is a meme or a screenshot, it files it in that category instead of among your photographs. You can send any of them back from the Memes page.',
    stays: 'All of it. The decision is made on this computer.',
    leaves: 'Nothing.',
    place: 'Settings › Sorting & duplicates › Memes and screenshots',
  },
  {
    title: 'Steward learns from your sorting',
    setting: null,
    does: 'When you file or correct a photo, Orrerium remembers your choice, so its next guess is better.',
    stays: 'All of it. The list of your choices is kept in your vault.',
    leaves: 'Nothing, unless you turn on Sorting lessons below.',
    place: null,
  },
  {
    title: 'Reading the words in photos',
    setting: 'ocr_on_import',
    does: 'Orrerium reads signs, receipts and captions inside a photo, so you can search for them.',
    // The text recogniser here is the one installed on this computer, not the system's own.
    stays: 'All of it. It uses the text recognition installed on this computer.',
    leaves: 'Nothing.',
    place: 'Settings › Steward & AI › Text in photos',
  },
  {
    title: 'AI models on this computer',
    setting: 'ai_enabled',
    does: 'Search for photos by describing them, suggest keywords, and enlarge or clean up a photo into a new file. The best copy is never changed.',
    stays: 'All of it. Once a model is installed, these work with the internet unplugged.',
    leaves: "Only when you press an install button: Orrerium asks the model's publisher for the model file and downloads it. Nothing about your photos is sent.",
    place: 'The AI page',
  },
  {
    title: 'Machine-written descriptions',
    setting: 'auto_describe_full_copies',
    does: "Orrerium can write a short description, built from a photo's own details, into its Quick-View Copy. The file says a machine wrote it.",
    stays: 'All of it. No model runs for this.',
    leaves: 'Nothing.',
    place: 'Settings › Vault & folders › Copies Orrerium makes',
  },
];

/** "On", "Off", or "Always on, stays here" for the feature without a switch. */
export function featurePill(row: FeatureRow, settings: Settings | null | undefined): string {
  if (row.setting === null) return 'Always on, stays here';
  return settings?.[row.setting] === true ? 'On' : 'Off';
}

export const switchLine = (row: FeatureRow) => (row.place === null ? 'It has no switch of its own.' : `Its own switch: ${row.place}.`);

/** Whether a save took: it did not fail and the settings now hold the answer chosen. */
export function answerTook(chosen: 'yes' | 'no', saved: boolean, after: Settings | null | undefined): boolean {
  return saved && storedAnswer(after) === chosen;
}
