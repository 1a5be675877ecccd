import { describe, expect, it } from 'vitest';
import { bugReportProblem } from '../../lib/categorystore/store';
import type { Settings } from '../../lib/settings';
import {
  badgeOf,
  capSentence,
  clearConfirmMessage,
  clearedSentence,
  defaultLessonNeverLeaves,
  defaultLessonWhatLeaves,
  lessonQueueLine,
  noExtras,
  optInRows,
  queueSummary,
} from './optIns';

const settings = (fields: Record<string, unknown> = {}): Settings => ({ library_root: '/media/you/Photos/Photo Library', theme: 'dark', ...fields });
const row = (s: Settings, id: string, extras = noExtras()) => optInRows(s, extras).find((r) => r.id === id)!;

describe('the opt-in list', () => {
  it('has seven rows in order, with the switches the settings hold', () => {
    const rows = optInRows(settings(), noExtras());
    expect(rows.map((r) => r.id)).toEqual(['updates', 'checkin', 'ai', 'categories', 'sharing', 'lessons', 'ads']);
    // Usage counts and lesson sharing are both off until the user turns them on.
    expect(row(settings(), 'sharing').state).toBe('off');
    expect(row(settings(), 'sharing').short).toBe('Off until you turn it on. Nothing is counted.');
    expect(row(settings(), 'sharing').whatLeaves[0]).toMatch(/^This is off, which is how Orrerium ships: nothing is counted and no record is kept\./);
    expect(row(settings({ analytics_enabled: true }), 'sharing').state).toBe('on');
    expect(row(settings({ analytics_enabled: true }), 'sharing').short).toBe('On — you turned this on.');
    expect(row(settings({ analytics_enabled: true }), 'sharing').whatLeaves[0]).toMatch(/^You turned this on: the records below are kept on this computer/);
    expect(badgeOf('on')).toEqual({ tone: 'good', text: 'ON' });
    expect(row(settings(), 'lessons').state).toBe('off');
    // The category store is never a switch, whatever the settings hold.
    const store = row(settings({ categories: true }), 'categories');
    expect([store.state, store.settingsKey, badgeOf(store.state).text]).toEqual(['not_built', undefined, 'NOT BUILT']);
  });

  it('says what the usage records really hold, and that they wait on this disk', () => {
    const lines = row(settings(), 'sharing').whatLeaves.join(' ');
    expect(lines).toContain('flipping this very switch');
    expect(lines).toContain('the Duplicates page or the category store');
    expect(lines).toContain('Records wait in a plain, readable, size-capped folder on this disk');
    // Nothing the records do not carry is claimed.
    for (const absent of ['Windows', 'which categories are in use', 'guessed Screenshot', 'Still not wired']) expect(lines).not.toContain(absent);
  });

  it('builds the lessons row from the disclosure and the blocked sentence, or its own lines', () => {
    const own = row(settings(), 'lessons').whatLeaves;
    expect(own.length).toBe(2 + defaultLessonWhatLeaves.length + defaultLessonNeverLeaves.length + 3);
    expect(own.at(-2)).toBe('With this switch on, sealed lessons can leave this computer for the shared trainer, Mossgate. With this switch off, nothing leaves.');
    const extras = { ...noExtras(), lessons: { disclosure: { sentence: 'S', what_leaves: ['w1', 'w2'], never_leaves: ['n1'] }, blocked: 'Blocked.' } };
    const built = row(settings({ steward_sharing: true }), 'lessons', extras).whatLeaves;
    expect(built.slice(0, 1)).toEqual(['S']);
    expect(built[1]).toMatch(/^You turned this on\./);
    expect(built.slice(2, 5)).toEqual(['w1', 'w2', 'n1']);
    expect(built.at(-2)).toBe('Blocked.');
  });

  it('words the check-in status from what the frame stored', () => {
    const extras = { ...noExtras(), checkin: { at: '2026-09-12T10:11:12Z', error: null } };
    expect(row(settings(), 'checkin', extras).whatLeaves.at(-1)).toBe('Last counted on 12/SEP/2026. Nothing is sent between check-ins.');
    expect(row(settings(), 'checkin').whatLeaves.at(-1)).toBe('This install has never been counted, which is what being off means.');
  });

  it('counts the lessons waiting', () => {
    expect(lessonQueueLine({ pending: 0, batches: 0 })).toBe('Nothing is waiting to be sent.');
    expect(lessonQueueLine({ pending: 1, batches: 1 })).toBe('1 lesson waiting, 1 sealed batch not yet accepted.');
    expect(lessonQueueLine({ pending: 20000, batches: 3, full: true })).toBe(
      '20,000 lessons waiting, 3 sealed batches not yet accepted. The queue is full — new sorts are refused until these send, and nothing already queued has been thrown away.',
    );
  });
});

describe('the usage-count queue panel', () => {
  it('sums up the queue in one line', () => {
    expect(queueSummary({ items: 0, files: 0, bytes: 0 })).toBe('Nothing is queued.');
    expect(queueSummary({ items: 1, files: 1, bytes: 2048 })).toBe('1 item is queued, 2.0 KB.');
    expect(queueSummary({ items: 1234, files: 3, bytes: 4812 })).toBe('1,234 items are queued, 4.7 KB.');
    // A file with no lines is still something to clear.
    expect(queueSummary({ items: 0, files: 1, bytes: 0 })).toBe('0 items are queued, 0 B.');
  });

  it('states the cap and what clearing did', () => {
    expect(capSentence(10485760)).toBe('The queue holds at most 10 MB. When it is full, Orrerium deletes the oldest days first.');
    expect(capSentence(1536)).toBe('The queue holds at most 1.5 KB. When it is full, Orrerium deletes the oldest days first.');
    expect(clearConfirmMessage({ items: 18, files: 5, bytes: 4812 })).toMatch(/^Delete the 18 items queued, 4\.7 KB\? .* They do not go to the Trash\./);
    expect(clearedSentence({ items: 0, files: 0, bytes: 0 })).toBe('Nothing was queued, so nothing was deleted.');
    expect(clearedSentence({ items: 1, files: 1, bytes: 90 })).toBe('Deleted 1 item (90 B). Orrerium does not touch your photos, your catalog or your settings.');
  });
});

describe('the Report a bug form', () => {
  it('refuses a blank or over-long description before anything is sent', () => {
    expect(bugReportProblem(' \n\t ')).toBe('Say what happened first.');
    expect(bugReportProblem(` ${'x'.repeat(5001)} `)).toBe('Keep it under 5000 characters — a short description is enough.');
    expect(bugReportProblem(` ${'é'.repeat(5000)} `)).toBeNull();
  });
});
