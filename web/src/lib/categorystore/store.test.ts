import { describe, expect, it } from 'vitest';
import { brainsPill, createMessage, enrolMessage, groupedRows, listMessage, offeredName, packSize, sharedNameProblem, staleLine, suggestionProblem } from './store';

describe('the suggestion form', () => {
  const a = (n: number) => 'a'.repeat(n);
  it.each([
    ['', 'why', 'Give the category a short name.'],
    ['   ', 'why', 'Give the category a short name.'],
    [a(61), 'why', 'Keep the name under 60 characters.'],
    [a(60), '', 'Say why in a sentence or two.'],
    [a(60), '  \n ', 'Say why in a sentence or two.'],
    ['Pets', a(2001), 'Keep the reason under 2000 characters.'],
    ['Pets', a(2000), null],
    [`  ${a(60)}  `, 'because', null], // checked after trimming
    ['🐶'.repeat(60), 'dogs', null], // characters, not UTF-16 units
  ])('%j / %j: %j', (name, why, problem) => {
    expect(suggestionProblem(name, why)).toBe(problem);
  });

  it('the shared name form stops at 64 and knows its two groups', () => {
    expect(sharedNameProblem('', 'Other')).toBe('Give the category a name.');
    expect(sharedNameProblem('x'.repeat(65), 'Other')).toBe('Keep the name under 64 characters.');
    expect(sharedNameProblem('UK Rail', 'Trains')).toBe('Pick a group.');
    expect(sharedNameProblem('UK Rail', 'Boarding Passes')).toBeNull();
  });
});

describe('the registry answers', () => {
  it.each([
    [{ status: 'enrolled', created: true }, 'Connected.', true],
    [{ status: 'enrolled', created: false }, 'Already connected.', true],
    [{ status: 'bad_operator_token' }, 'That code is not right. Check it and try again.', false],
    [{ status: 'offline', reason: 'the registry answered 502' }, 'Could not reach the registry: the registry answered 502', false],
    [{ status: 'malformed', reason: 'bad JSON' }, 'Could not reach the registry: bad JSON', false],
    [{ status: 'something new' }, 'Could not reach the registry: ', false],
  ])('enrolment %j', (answer, text, good) => {
    expect(enrolMessage(answer)).toEqual({ text, good });
  });

  it('names create refusals and list verdicts', () => {
    expect(createMessage({ status: 'disk_full' })).toBe("The registry's server is out of space. Nothing was created.");
    expect(createMessage({ status: 'invalid_root' })).toBe('Pick a group.');
    expect(listMessage({ status: 'ok' })).toBeNull();
    expect(listMessage(null)).toBeNull();
    expect(listMessage({ status: 'slow_down' })).toBe('Too many requests. Wait a minute and try again.');
    expect(listMessage({ status: 'offline', reason: 'timed out' })).toBe("Can't reach the registry: timed out");
  });

  it('an offer names the loaded row of its slug, else the typed name', () => {
    const rows = [{ slug: 'uk-rail', name: 'UK Rail Tickets', root: 'Other' }];
    expect(offeredName('uk-rail', rows, 'uk rail')).toBe('UK Rail Tickets');
    expect(offeredName('elsewhere', rows, '  UK Trams ')).toBe('UK Trams');
  });

  it('groups rows, Boarding Passes first, and hides no row of a group it does not know', () => {
    const rows = [
      { slug: 'a', name: 'A', root: 'Other' },
      { slug: 'b', name: 'B', root: 'Boarding Passes' },
      { slug: 'c', name: 'C', root: 'Ferries' },
    ];
    expect(groupedRows(rows).map((g) => [g.group, g.rows.map((r) => r.slug)])).toEqual([
      ['Boarding Passes', ['b']],
      ['Other', ['a', 'c']],
    ]);
    expect(groupedRows(rows.slice(0, 1)).map((g) => g.group)).toEqual(['Other']);
  });

  it('shows the stale-list line only when enrolled, unreachable and a fetch is known', () => {
    const when = () => 'then';
    expect(staleLine({ enrolled: true, online: 'unreachable', last_fetch_unix: 1_700_000_000 }, when)).toBe('The list below is from the last time Orrerium reached it, then.');
    expect(staleLine({ enrolled: true, online: 'live', last_fetch_unix: 1_700_000_000 }, when)).toBeNull();
    expect(staleLine({ enrolled: false, online: 'unreachable', last_fetch_unix: 1_700_000_000 }, when)).toBeNull();
    expect(staleLine({ enrolled: true, online: 'unreachable', last_fetch_unix: null }, when)).toBeNull();
  });
});

describe('the cards', () => {
  it.each([
    [0, 'Rules only'],
    [-5, 'Rules only'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [15 * 1024 + 600, '16 KB'],
    [5 * 1024 ** 4, '5120 GB'],
  ])('%d bytes: %s', (bytes, text) => {
    expect(packSize(bytes)).toBe(text);
  });

  it('tones the brains pill', () => {
    expect(brainsPill({ state: 'rules_only' })).toEqual({ text: 'Rules only — no brains published yet', tone: 'neutral' });
    expect(brainsPill({ state: 'corrupt', detail: 'checksum differs' })).toEqual({ text: 'Brains file will not be used: checksum differs', tone: 'bad' });
    expect(brainsPill({ state: 'loaded' }).tone).toBe('good');
    expect(brainsPill(null).tone).toBe('neutral');
  });
});
