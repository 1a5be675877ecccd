// Settings › Health & tools › Repair Steward marks: the repair's report in words.
import { counted } from './upkeep';

export interface StampsRepairReport {
  found: number;
  removed: number;
  steps_cleared: number;
  unlinked: number;
}

/** The sentence the section shows after a repair. */
export function repairSentence(r: StampsRepairReport): string {
  if (r.found === 0) return 'Nothing needed mending: every Back one step and its marks line up.';
  const stamps = Math.max(0, r.removed - r.steps_cleared);
  const parts: string[] = [];
  if (stamps > 0) parts.push(`removed ${counted(stamps, 'leftover mark')} whose step was gone`);
  if (r.steps_cleared > 0) parts.push(`cleared ${counted(r.steps_cleared, 'empty Back one step')}`);
  if (r.unlinked > 0) parts.push(`unlinked ${counted(r.unlinked, 'mark')} from decisions or lessons that no longer exist`);
  const said = parts.length > 1 ? `${parts.slice(0, -1).join(', ')} and ${parts[parts.length - 1]}` : parts[0];
  return `Mended ${counted(r.found, 'thing')}: ${said}. Your photos were not touched.`;
}
