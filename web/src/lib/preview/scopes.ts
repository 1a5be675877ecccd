// The browser preview's answers for the scope action panel: a dry run over a made-up
// library of 240 photos (30 of them filed into category folders), and a run that finishes
// a moment later with the counts the dry run gave. Nothing here touches anything.

import { finishJobSoon } from './jobs';
import { registerPreviewAnswers } from './answers';

const LIBRARY = 240;
const FILED = 30;
const categories: Record<string, { display: string; count: number }> = {
  others: { display: 'Photographs', count: LIBRARY - FILED },
  memes: { display: 'Memes', count: 14 },
  screenshots: { display: 'Screenshots', count: 9 },
  unsure: { display: 'Unsure', count: 5 },
  unknown: { display: 'Unknown', count: 2 },
};
const fileable = ['others', 'memes', 'screenshots', 'unsure', 'boarding_passes', 'tickets', 'unknown'];

const unsureRefusal = 'This is in the Unsure folder, which is never a delete queue. Say what it is first — then recycle it from that folder.';
const unknownRefusal =
  'This is in the Unknown folder — where a photo goes when you looked and could not say what it is. That is never a delete queue. Say what it is first — then recycle it from that folder.';

interface Plan {
  kind: string;
  display: string;
  inScope: number;
  eligible: number;
  reasons: { reason: string; count: number; example: string }[];
}

function plan(args: Record<string, unknown>): Plan {
  const scope = (args.scope ?? {}) as Record<string, unknown>;
  const action = (args.action ?? {}) as Record<string, unknown>;
  const verb = String(action.action ?? '');
  if (!['approve', 'reclassify', 'recycle'].includes(verb))
    throw new Error(`invalid args \`action\` for command \`scope_action_preflight\`: unknown variant \`${verb}\`, expected one of \`approve\`, \`reclassify\`, \`recycle\``);
  if (verb === 'reclassify' && !fileable.includes(String(action.into ?? '')))
    throw new Error(`Orrerium has no category called “${String(action.into ?? '')}”.`);
  let inScope: number;
  let display: string;
  const kind = String(scope.kind ?? '');
  if (kind === 'page') {
    inScope = Array.isArray(scope.photo_ids) ? scope.photo_ids.length : 0;
    display = `the ${inScope.toLocaleString()} photo${inScope === 1 ? '' : 's'} on this page`;
  } else if (kind === 'category') {
    const code = String(scope.code ?? '').trim();
    if (!code) throw new Error('No category was named, so there is nothing to act on.');
    if (verb === 'recycle' && code === 'unsure') throw new Error(unsureRefusal);
    if (verb === 'recycle' && code === 'unknown') throw new Error(unknownRefusal);
    const category = categories[code];
    if (!category)
      throw new Error(
        `Orrerium cannot act on a whole category called “${code}” — it is not a folder photos are filed into, or it is switched off. Nothing has been touched.`,
      );
    inScope = category.count;
    display = category.display;
  } else if (kind === 'library') {
    inScope = verb === 'recycle' ? FILED : LIBRARY;
    display = verb === 'recycle' ? 'every filed photo in your library' : 'your whole library';
  } else {
    throw new Error(`invalid args \`scope\` for command \`scope_action_preflight\`: unknown variant \`${kind}\`, expected one of \`page\`, \`category\`, \`library\``);
  }
  // A sixth of every scope is left alone: a RAW file here, a photo already in place there.
  const raw = Math.floor(inScope / 6);
  const reasons = raw > 0 ? [{ reason: 'a RAW file is never a meme', count: raw, example: 'DSC_0412.NEF' }] : [];
  return { kind, display, inScope, eligible: inScope - raw, reasons };
}

registerPreviewAnswers({
  scope_action_preflight: (args) => {
    const p = plan(args);
    const verb = String((args.action as Record<string, unknown>).action);
    const recycling = verb === 'recycle';
    const universe: Record<string, string> = {
      page: 'Only the photos you can see or have selected right now.',
      category: 'Every photo filed under this category, not just the ones on screen.',
      library: recycling
        ? 'Every photo the router has filed into a review folder, anywhere in your library. Photographs sitting in your library itself are never included — emptying a library is “Remove all data” in Settings, and it stays there.'
        : 'Every photo in your library, filed or not.',
    };
    let nothing = '';
    if (p.inScope === 0) nothing = `There is nothing in ${p.display} right now.`;
    else if (p.eligible === 0)
      nothing = `Every photo in ${p.display} is protected by one of Orrerium's laws, or is already where this would put it — the reasons are listed above. Nothing will happen.`;
    return {
      scope_kind: p.kind,
      scope_display: p.display,
      action: verb,
      universe: universe[p.kind],
      in_scope: p.inScope,
      eligible: p.eligible,
      bytes: recycling ? p.eligible * 2_400_000 : 0,
      excluded: p.inScope - p.eligible,
      excluded_reasons: p.reasons,
      confirm_word: p.kind === 'library' ? (recycling ? 'DELETE' : 'MOVE') : '',
      requires_typed_confirm: p.kind === 'library',
      destination: recycling ? 'the Trash' : 'the folder that category is set to use — nothing is deleted',
      nothing_because: nothing,
    };
  },
  scope_action_start: (args) => {
    const p = plan(args);
    if (p.eligible === 0)
      throw new Error(`There is nothing in ${p.display} that a law doesn't already protect, or that isn't already where this would put it. Nothing has been touched.`);
    const verb = String((args.action as Record<string, unknown>).action);
    if (verb === 'recycle') return finishJobSoon({ files_recycled: p.eligible, bytes_freed: p.eligible * 2_400_000, errors: [] });
    const scope = String((args.scope as Record<string, unknown>).kind);
    return finishJobSoon(
      { phase: 'scope_refile', action: verb, scope, filed: p.eligible, left_alone: 0, remaining: 0, batch: 7, errors: [] },
      'meme_rescan',
    );
  },
});
