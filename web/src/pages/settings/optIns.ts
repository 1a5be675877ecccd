// The opt-in list of Settings › What leaves this computer: one row per switch that sends or
// fetches anything, with exactly what leaves; and the sentences of the usage-count queue
// panel under the usage-count row.

import { formatBytes } from '../../lib/format';
import { STAGE_WORD } from '../../lib/release';
import type { Settings } from '../../lib/settings';
import { checkinStatusSentence, type CheckinStatus } from '../../lib/storage';

export type OptInState = 'on' | 'off' | 'not_built';

export interface OptInRow {
  id: string;
  title: string;
  short: string;
  state: OptInState;
  settingsKey?: string;
  whatLeaves: string[];
  caveat?: string;
  /** Whether the row ends with the link to the Help article that writes it out in full. */
  moreDetail?: boolean;
}

/** What `steward_share_disclosure` answers, as far as the list reads it. */
export interface LessonDisclosure {
  sentence?: string;
  what_leaves?: string[];
  never_leaves?: string[];
}

/** What `steward_share_status` answers, as far as the list reads it. */
export interface LessonStatus {
  pending?: number;
  batches?: number;
  full?: boolean;
  blocked?: string | null;
  last_error?: string | null;
}

export interface OptInExtras {
  checkin: CheckinStatus;
  updateSentence: string | null;
  lessons: { disclosure: LessonDisclosure; blocked: string | null } | null;
}

export const noExtras = (): OptInExtras => ({ checkin: { at: null, error: null }, updateSentence: null, lessons: null });

const defaultUpdateSentence =
  'Once a day, Orrerium asks its release shelf for one small file saying which version is the newest. The request carries nothing Orrerium chose to put in it — no photo, no file name, no path, not even the version you are running — and the comparison happens on this computer after the answer arrives.';

const defaultLessonSentence =
  'When you sort a photo, Orrerium can send what it learned — the category you chose, the clues it had spotted, and how sure it was — to help train the sorter everyone shares. The photo itself never leaves, and cannot.';

export const defaultLessonWhatLeaves: readonly string[] = [
  'Which category you chose for a photo, by its name from the built-in list. A category you made yourself is sent as the single word “custom”, never by the name you gave it.',
  'What Orrerium had guessed and how sure it was — only where it actually holds a trained opinion, which today is the meme/screenshot call and nothing else.',
  'Which of its own named clues were true for that photo — the same clue names the Sorting page already shows you about your own pictures.',
  'Its score and the threshold it was measured against: two numbers.',
  'Whether you sorted it on the trainer page or the Sorting page.',
  'The install id — the same random number named on the “Counting this install” row above — the app version, and the DAY, never the time of day.',
  'All of it is sealed on this computer before it goes anywhere, to a key only the trainer holds. The server it passes through stores bytes it has no key to read.',
];

export const defaultLessonNeverLeaves: readonly string[] = [
  'Never: the photo, any thumbnail, any pixel.',
  'Never: its file name, its folder, its path, or where your library lives.',
  'Never: its content hash — deliberately left out, because a hash teaches a model nothing and would let somebody holding a picture check whether it was yours.',
  'Never: when or where the photo was taken, or anything else from inside the file.',
  'Never: anything you typed, including the names of categories you made.',
  'This is not a setting. The message a lesson travels in has no field that could hold any of the above, and a test proves a file path fed into every one of its fields comes out the other side as nothing.',
];

export const neverSent: readonly string[] = [
  `Your photos, videos and RAW files — unless you switch on “Photos for training (${STAGE_WORD})” yourself below. It is off until you do, and nothing else on this page can send one.`,
  'Thumbnails, previews and Quick-View Copies.',
  'File names, folder names and paths.',
  'Text Orrerium reads inside a photo, and any description it writes.',
  'Dates, camera details, GPS locations and any other metadata.',
  'What you search for, and what came back.',
  'Your name, your email, and any account — Orrerium has none.',
];

const flag = (value: unknown, absent: boolean): boolean => (typeof value === 'boolean' ? value : absent);
const stateOf = (on: boolean): OptInState => (on ? 'on' : 'off');

/** The seven rows, from the settings and what the list loaded when it opened. */
export function optInRows(s: Settings, extras: OptInExtras): OptInRow[] {
  // Usage counts are off until the user turns them on, as the back end reads the same field.
  const sharingOn = flag(s.analytics_enabled, false);
  const lessonsOn = flag(s.steward_sharing, false);
  const checkinOn = flag(s.relay_checkin, false);
  const disclosure = extras.lessons?.disclosure ?? null;
  return [
    {
      id: 'updates',
      title: 'Checking for updates',
      short: flag(s.auto_update_check, true) ? 'On — asked once a day.' : 'Off — only when you press the button.',
      state: stateOf(flag(s.auto_update_check, true)),
      settingsKey: 'auto_update_check',
      whatLeaves: [
        extras.updateSentence || defaultUpdateSentence,
        'This computer’s IP address — true of any request to any server, not something Orrerium adds.',
        'Nothing else: no ID, no name, nothing about your library.',
      ],
    },
    {
      id: 'checkin',
      title: 'Counting this install',
      short: checkinOn ? 'On.' : 'Off by default.',
      state: stateOf(checkinOn),
      settingsKey: 'relay_checkin',
      whatLeaves: [
        'A random number made once on this computer — Orrerium calls it the install id. It is the same every time, so installs can be counted, and it says nothing about you.',
        'The version number you are running.',
        'Nothing about you or your photos: not your name, not your email, not a path.',
        checkinStatusSentence(checkinOn, extras.checkin),
      ],
    },
    {
      id: 'ai',
      title: 'AI features',
      short: flag(s.ai_enabled, false) ? 'On.' : 'Off by default.',
      state: stateOf(flag(s.ai_enabled, false)),
      settingsKey: 'ai_enabled',
      whatLeaves: [
        'Nothing, until you press an install button for a specific model.',
        'Then: a request to that model’s own publisher for its published checksum, and a request for the model file itself.',
        'Nothing about your photos is in either request, and inference always runs on this computer — unplug the internet afterward and every AI feature still works.',
      ],
    },
    {
      id: 'categories',
      title: 'The online category store',
      short: 'Not built yet — there is nothing to switch on.',
      state: 'not_built',
      whatLeaves: [
        'Nothing today: this install offers only the categories already built in, and there is no network call in that code path at all — not a setting that defaults off, a thing the code cannot do yet.',
        'When it ships: downloading a category from the store also downloads its brains, one deliberate download at a time, the same shape as an AI model install above — never automatic, never silent.',
      ],
    },
    {
      id: 'sharing',
      title: 'Sharing what the sorter learns (analytics)',
      short: sharingOn ? 'On — you turned this on.' : 'Off until you turn it on. Nothing is counted.',
      state: stateOf(sharingOn),
      settingsKey: 'analytics_enabled',
      whatLeaves: [
        sharingOn
          ? 'You turned this on: the records below are kept on this computer as they happen. Sorting and every feature work identically either way, and you can switch it back off at any time; what is already kept stays in the folder below until you clear it.'
          : 'This is off, which is how Orrerium ships: nothing is counted and no record is kept. Sorting and every feature work identically either way. If you turned it on before, what it kept then stays in the folder below until you clear it.',
        'What is actually captured TODAY, only while this is ON: a finished import’s counts, a sort by hand on the Sorting page, opening the text reader (OCR), the Duplicates page or the category store, and flipping this very switch each queue one small record.',
        'What it carries: a label naming the kind of fact, the install id, the app version, the platform name, the day (never the time), and the fact itself — an import’s counts, how many photos you moved, a feature’s name, or whether this switch is now on. Never a photo, a thumbnail, a file name, a path, EXIF, or anything you typed.',
        'Right now — never sent, regardless of this switch: there is no server for it to go to yet. Records wait in a plain, readable, size-capped folder on this disk; sending begins only after a future update says so plainly, first.',
      ],
      caveat: 'The switch and the disclosure describe the SHIPPED PLAN, honestly labelled as not-yet-wired where that is true — never the reverse.',
      moreDetail: true,
    },
    {
      id: 'lessons',
      title: 'Teaching the shared sorter',
      short: lessonsOn
        ? 'On — you turned this on. Every sort helps train the sorter everyone shares.'
        : 'Off until you turn it on. You sort, and nothing about it leaves.',
      state: stateOf(lessonsOn),
      settingsKey: 'steward_sharing',
      whatLeaves: [
        disclosure?.sentence || defaultLessonSentence,
        lessonsOn
          ? 'You turned this on. Every feature works identically either way — turning it on only means the shared trainer gets your corrections too, and you can switch it back off at any time.'
          : 'This is off, which is how Orrerium ships. Every feature works identically — only the shared trainer misses your corrections. If it was ever on, everything still waiting to be sent was deleted the moment you switched it off.',
        ...(disclosure ? (disclosure.what_leaves ?? []) : defaultLessonWhatLeaves),
        ...(disclosure ? (disclosure.never_leaves ?? []) : defaultLessonNeverLeaves),
        'Sorting into “Unknown” is never sent at all: “a human looked and couldn’t say” is not a verdict, and teaching the sorter that it was one would make it worse.',
        extras.lessons?.blocked ||
          'With this switch on, sealed lessons can leave this computer for the shared trainer, Mossgate. With this switch off, nothing leaves.',
        'Lessons that are waiting stay on this computer, in a size-capped queue. When the queue is full, Orrerium refuses new lessons. It never throws the oldest away.',
      ],
      caveat: 'This switch is off until you turn it on, in this build and in the public one. Nothing about your sorting has ever left this computer while it is off.',
    },
    {
      id: 'ads',
      title: 'Showing ads to support development',
      short: flag(s.ads_enabled, false) ? 'On.' : 'Off by default.',
      state: stateOf(flag(s.ads_enabled, false)),
      settingsKey: 'ads_enabled',
      whatLeaves: [
        'Nothing: no ad network is wired up yet, so turning this on today loads nothing and sends nothing.',
        'If one is ever connected, a second switch on the server will be required as well as this one before a single third-party byte can load — and this row will say exactly what changed, the day it changes.',
      ],
    },
  ];
}

export function badgeOf(state: OptInState): { tone: string; text: string } {
  if (state === 'on') return { tone: 'good', text: 'ON' };
  if (state === 'off') return { tone: 'neutral', text: 'OFF' };
  return { tone: 'warn', text: 'NOT BUILT' };
}

const count = (n: number) => Math.max(0, Math.floor(Number.isFinite(n) ? n : 0)).toLocaleString('en-US');
const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

/** "<n items>": the count with thousands separators and the word item or items. */
export function itemsPhrase(n: number): string {
  return `${count(n)} ${plural(n, 'item', 'items')}`;
}

/** What `outbox_queued` answers, one element per channel. */
export interface QueuedChannel {
  kind: string;
  channel: string;
  title: string;
  items: number;
  files: number;
  bytes: number;
  oldest_day: string | null;
  newest_day: string | null;
  cap_bytes: number;
  folders: string[];
  carries: string[];
  never: string;
}

export interface QueueSums {
  items: number;
  files: number;
  bytes: number;
}

export function queueSums(channels: readonly QueuedChannel[]): QueueSums {
  const sums = { items: 0, files: 0, bytes: 0 };
  for (const c of channels) {
    sums.items += Number(c.items) || 0;
    sums.files += Number(c.files) || 0;
    sums.bytes += Number(c.bytes) || 0;
  }
  return sums;
}

export const nothingQueued = (s: QueueSums) => s.items === 0 && s.files === 0;

export function queueSummary(s: QueueSums): string {
  if (nothingQueued(s)) return 'Nothing is queued.';
  return `${itemsPhrase(s.items)} ${s.items === 1 ? 'is' : 'are'} queued, ${formatBytes(s.bytes)}.`;
}

export function capSentence(capBytes: number): string {
  const mib = capBytes / 1048576;
  const cap = Number.isInteger(mib) ? `${mib} MB` : formatBytes(capBytes);
  return `The queue holds at most ${cap}. When it is full, Orrerium deletes the oldest days first.`;
}

export function clearConfirmMessage(s: QueueSums): string {
  return `Delete the ${itemsPhrase(s.items)} queued, ${formatBytes(s.bytes)}? Orrerium removes them from this computer for good. They do not go to the Trash. Orrerium does not touch your photos, your catalog or your settings.`;
}

export function clearedSentence(removed: { items: number; files: number; bytes: number }): string {
  if (removed.items === 0 && removed.files === 0) return 'Nothing was queued, so nothing was deleted.';
  return `Deleted ${itemsPhrase(removed.items)} (${formatBytes(removed.bytes)}). Orrerium does not touch your photos, your catalog or your settings.`;
}

/** The lessons queue line under the lessons row. */
export function lessonQueueLine(status: LessonStatus): string {
  const pending = Number(status.pending) || 0;
  const batches = Number(status.batches) || 0;
  if (pending === 0 && batches === 0) return 'Nothing is waiting to be sent.';
  let line = `${count(pending)} ${plural(pending, 'lesson', 'lessons')} waiting, ${count(batches)} ${plural(batches, 'sealed batch', 'sealed batches')} not yet accepted.`;
  if (status.full) line += ' The queue is full — new sorts are refused until these send, and nothing already queued has been thrown away.';
  return line;
}
