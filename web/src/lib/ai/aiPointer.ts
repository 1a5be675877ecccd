// The back end's sentences that send the user to the AI page ("Install a search model on the
// AI page.", "Go to the AI page and install one — …"). Elsewhere such a sentence is followed by
// a link to that page; on the AI page itself it is said without naming the page, and followed
// by a button to the part of the page it means.

/** The part of the AI page a sentence points to. */
export type AiPlace = 'models' | 'switch' | 'reading';

const namesAiPage = /\bthe AI page\b/;

/** Whether any of the sentences sends the user to the AI page. */
export const pointsToAiPage = (...texts: (string | null | undefined)[]): boolean => texts.some((t) => !!t && namesAiPage.test(t));

/** The part of the AI page a sentence points to, or null when it names none. */
export function aiPlaceOf(text: string | null | undefined): AiPlace | null {
  if (!text || !namesAiPage.test(text)) return null;
  if (/\bturn on AI features\b/i.test(text)) return 'switch';
  if (/\b(?:start|finish|carry on) (?:indexing|reading)\b|\bread(?:ing)? (?:them|your photos)\b/i.test(text)) return 'reading';
  return 'models';
}

/** The button that leads to each part of the AI page. */
export const aiPlaceButton: Readonly<Record<AiPlace, string>> = {
  models: 'Show the models to install',
  switch: 'Show the AI switch',
  reading: 'Show where to read your photos',
};

/** A sentence as the AI page itself says it: without sending the user to the page they are on. */
export function saidOnAiPage(text: string): string {
  return text
    .replace(/\bGo to the AI page and install one\b/g, 'Install one')
    .replace(/\s+(?:on|from) the AI page(?=[.,;:!?]|$)/g, '');
}
