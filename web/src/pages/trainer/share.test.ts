import { describe, expect, it } from 'vitest';
import { canSend, confirmMessage, failedLine, fieldCount, hostOf, queueNote, sendButton, sendingLine, sentLine, sizeChip, sizeWords, statusLine, toggleLabel, type ParcelPreview, type ShareDisclosure } from './share';

const preview = (over: Partial<ParcelPreview> = {}): ParcelPreview => ({
  lessons_waiting: 0,
  lessons: 0,
  parcels: 0,
  fields: 0,
  bytes_sealed: 0,
  class: 'labels',
  consent_purpose: 'steward_training_share',
  consent_granted_at: '',
  by_category: {},
  endpoint: 'https://relay.example.org/steward/steward.php?action=steward_submit',
  queued_parcels: 0,
  lessons_sent_total: 0,
  last_send_at: null,
  blocked: '',
  ...over,
});

const disclosure = (lines: number): ShareDisclosure => ({
  endpoint: '',
  what_leaves: Array.from({ length: lines }, (_, i) => `field ${i}`),
  never_leaves: [],
  signal_names: [],
  category_names: [],
  sentence: '',
});

describe('the Send panel', () => {
  it.each([
    [0, '0 B'],
    [1023, '1,023 B'],
    [1024, '1 KB'],
    [2048, '2 KB'],
    [1535, '1 KB'],
    [1536, '2 KB'],
    [1048575, '1,024 KB'],
    [1048576, '1.0 MB'],
    [1572864, '1.5 MB'],
  ])('writes %i bytes as %s', (bytes, words) => {
    expect(sizeWords(bytes)).toBe(words.replace(',', (1000).toLocaleString().charAt(1)));
  });

  it.each([
    ['https://relay.example.org/steward/steward.php?action=x', 'relay.example.org'],
    ['https://relay.example.org:8443?x=1', 'relay.example.org:8443'],
    ['http://h#frag', 'h'],
    ['https://only.host', 'only.host'],
    ['no-scheme/path', 'no-scheme/path'],
  ])('finds the host of %s', (endpoint, host) => {
    expect(hostOf(endpoint)).toBe(host);
  });

  it('says how many lessons wait and when the last went', () => {
    expect(statusLine(preview({ lessons_waiting: 1 }))).toBe('1 lesson waiting · nothing sent yet');
    expect(statusLine(preview({ lessons_waiting: 2, last_send_at: '2026-03-07 10:00:00', lessons_sent_total: 0 }))).toBe('2 lessons waiting · nothing sent yet');
    expect(statusLine(preview({ lessons_waiting: 0, last_send_at: '2026-03-07 10:00:00', lessons_sent_total: 1 }))).toBe('0 lessons waiting · last sent 07/MAR/2026, 1 lesson');
    expect(sizeChip(preview({ bytes_sealed: 2048 }))).toBe('2 KB, sealed');
    expect(sizeChip(preview())).toBe('—');
  });

  it('names the fields of a lesson from the preview, or from the disclosure when the preview has none', () => {
    expect(toggleLabel(false, fieldCount(preview(), disclosure(18)))).toBe('Show the 18 fields');
    expect(toggleLabel(true, fieldCount(preview({ fields: 18 }), disclosure(3)))).toBe('Hide the 18 fields');
  });

  it('offers the send only when lessons wait, nothing blocks it and none runs', () => {
    const blocked = preview({ lessons_waiting: 1, blocked: 'Sharing what the sorter learns is switched off.' });
    expect(sendButton(blocked, false)).toBe('Send 1 lesson to Mossgate');
    expect(canSend(blocked, false)).toBe(false);
    expect(canSend(preview({ lessons_waiting: 3 }), false)).toBe(true);
    expect(canSend(preview({ lessons_waiting: 3 }), true)).toBe(false);
    expect(canSend(null, false)).toBe(false);
    expect(sendButton(preview(), false)).toBe('Nothing new to send');
    expect(sendButton(preview({ lessons_waiting: 3 }), true)).toBe('Sending…');
  });

  it('warns of a nearly full or full queue only while nothing blocks a send', () => {
    const n = (v: number) => v.toLocaleString();
    expect(queueNote(preview({ lessons_waiting: 17999 }))).toBeNull();
    expect(queueNote(preview({ lessons_waiting: 18000 }))).toBe(`${n(18000)} lessons are waiting, out of ${n(20000)}. Sending now keeps room for more sorting.`);
    expect(queueNote(preview({ lessons_waiting: 20000 }))).toBe(`The lesson queue is full at ${n(20000)}. Send now to keep sorting — nothing already queued has been thrown away.`);
    expect(queueNote(preview({ lessons_waiting: 20000, blocked: 'held' }))).toBeNull();
  });

  it('describes the parcel before it goes, and each parcel while they go', () => {
    expect(confirmMessage(preview({ lessons: 1, fields: 18, bytes_sealed: 700, lessons_waiting: 1 }))).toBe(
      'This parcel: 1 lesson, 18 fields each, 700 B sealed. No photo, no file name, no path, no content hash. It goes to relay.example.org and only Mossgate can open it.',
    );
    expect(sendingLine(1, 0)).toBe('Sending…');
    expect(sendingLine(3, 0)).toBe('Sending parcel 1 of 3…');
    expect(sendingLine(3, 7)).toBe('Sending parcel 3 of 3…');
  });

  it('tells a failure to reach the relay from a refusal', () => {
    const endpoint = 'https://relay.example.org/steward/steward.php';
    expect(failedLine(new Error('Could not CONNECT to the server'), endpoint)).toBe(
      'Could not reach relay.example.org. Nothing was lost. Your lessons are kept here and go with the next send.',
    );
    expect(failedLine('Error:   You are offline', endpoint)).toMatch(/^Could not reach relay\.example\.org\./);
    // The refusal's own full stop is not doubled.
    expect(failedLine(new Error('Sharing what the sorter learns is switched off.'), endpoint)).toBe(
      'Relay did not accept the parcel: Sharing what the sorter learns is switched off. Nothing was lost.',
    );
  });

  it('counts the lessons that left', () => {
    expect(sentLine(1, null)).toBe('Sent. 1 lesson is on its way to Mossgate. Mossgate counts them as waiting to train once it collects them.');
    expect(sentLine(4, 'held')).toMatch(/^Sent\. 4 lessons are on their way/);
    expect(sentLine(0, 'held')).toBe('held');
    expect(sentLine(0, null)).toBe('');
  });
});
