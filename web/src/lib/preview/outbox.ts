// The browser preview's answers for the outbox and the opt-in list: a made-up usage-count
// queue that "Clear the queue" empties, no bug reports, and the lesson-sharing status of the
// preview settings. Nothing here touches a file; reloading the page starts it afresh.

import { demoSwitch } from '../shell';
import { registerPreviewAnswers } from './answers';
import { previewState } from './state';

const usageCarries = [
  'A label saying this is a usage count, and which kind of fact follows.',
  'The Orrerium version number and the platform name, such as linux.',
  'The install id: a random number this computer made up. It says nothing about you.',
  'The day it happened, never the time.',
  'After an import: how many photos it brought in, sorted by itself, held in Unsure, and found as duplicates.',
  'After you sort photos by hand: how many you moved.',
  'After you open a feature: its name, such as ocr or duplicates.',
  'After you change the usage-counts switch: whether it is now on or off.',
];

const queue =
  demoSwitch() === 'outbox-empty'
    ? { items: 0, files: 0, bytes: 0, oldest_day: null as string | null, newest_day: null as string | null, folders: [] as string[] }
    : {
        items: 18,
        files: 5,
        bytes: 4812,
        oldest_day: '2026-09-12' as string | null,
        newest_day: '2026-09-29' as string | null,
        folders: [
          '/home/you/.local/share/Orrerium/outbox/analytics',
          '/media/you/Photos/Photo Library/.orrerium/outbox/analytics',
        ],
      };

const sharingOff = 'Sharing what the sorter learns is switched off.';
const noCredential =
  "Orrerium has no credential for the shared trainer's inbox yet, so it will not try to reach it. Lessons wait on this computer.";

registerPreviewAnswers({
  outbox_queued: () => [
    {
      kind: 'analytics',
      channel: 'sharing',
      title: 'Usage counts',
      ...queue,
      cap_bytes: 10 * 1024 * 1024,
      carries: usageCarries,
      never: 'Never a photo, a thumbnail, a file name, a folder name, a path, a date taken, a place, or anything you typed.',
    },
  ],
  outbox_clear_queue: (a) => {
    if (a.kind !== 'analytics') throw new Error(`Orrerium cannot clear a queue called "${String(a.kind)}". Nothing was deleted.`);
    const removed = { kind: 'analytics', title: 'Usage counts', items_removed: queue.items, files_removed: queue.files, bytes_freed: queue.bytes };
    Object.assign(queue, { items: 0, files: 0, bytes: 0, oldest_day: null, newest_day: null, folders: [] });
    return removed;
  },
  bug_reports_list: () => [],
  steward_share_status: () => {
    const on = previewState.settings.steward_sharing === true;
    return {
      enabled: on,
      beta_consent: false,
      release_flag: false,
      pending: 0,
      batches: 0,
      bytes: 0,
      full: false,
      blocked: on ? noCredential : sharingOff,
      last_error: null,
      endpoint: '',
    };
  },
});
