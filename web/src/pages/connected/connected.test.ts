import { describe, expect, it } from 'vitest';
import {
  canCompare,
  extraKeyLine,
  finishLine,
  headline,
  jobCaption,
  missingKeyLine,
  mostUnread,
  pausedSentence,
  resultChips,
  trashLine,
  type CompareReport,
} from './connected';
import { previewCheck } from './preview';

function report(over: { server?: Partial<CompareReport['server']>; tally?: Partial<CompareReport['tally']> } & Partial<Omit<CompareReport, 'server' | 'tally'>> = {}): CompareReport {
  return {
    phase: 'done',
    address: 'http://nas.lan:2283',
    library_total: 100,
    current: '',
    ...over,
    server: { listed: 4210, fingerprinted: 4210, without_fingerprint: 0, unreadable: 0, videos: 0, bytes_known: 0, external_library: 0, repeated: 0, ...over.server },
    tally: {
      local_checked: 100,
      local_read: 100,
      local_skipped_by_size: 0,
      local_unreadable: 0,
      local_bytes_read: 0,
      matched_files: 0,
      matched_assets: 0,
      matched_bytes: 0,
      ...over.tally,
    },
  };
}

describe('the test report lines', () => {
  it('says how long Immich keeps deleted files, or that it cannot tell', () => {
    expect(trashLine(1).text).toBe('Immich keeps deleted files for 1 day before they are gone for good.');
    expect(trashLine(30)).toMatchObject({ tone: 'good', pill: 'Trash is on' });
    expect(trashLine(0)).toMatchObject({ tone: 'warn', pill: 'Trash is off' });
    expect(trashLine(0).text).toContain('turned off');
    expect(trashLine(null).text).toBe("Orrerium could not tell whether Immich's trash is on. It will not delete anything from it.");
  });

  it('names missing and surplus permissions', () => {
    expect(missingKeyLine([])).toBe('');
    expect(missingKeyLine(['asset.read', 'asset.statistics'])).toBe(
      'This key cannot yet do everything the comparison needs: it is missing asset.read and asset.statistics. Make a new key in Immich and tick asset.read and asset.statistics.',
    );
    expect(extraKeyLine(undefined)).toBe('');
    expect(extraKeyLine(['all'])).toMatch(/^This key can do everything in Immich, including deleting files\. Orrerium only needs/);
    expect(extraKeyLine(['album.read', 'tag.read'])).toMatch(/^This key can also do album\.read, tag\.read\. Orrerium only needs/);
  });
});

describe('the result', () => {
  it('has a headline for each kind of outcome', () => {
    expect(headline(report({ server: { listed: 0, fingerprinted: 0 } }))).toBe('Immich holds no files this key can see, so there is nothing to compare.');
    expect(headline(report({ server: { listed: 12, fingerprinted: 0, external_library: 12 } }))).toBe(
      'All 12 files in Immich come from an External Library, so Orrerium cannot compare them.',
    );
    expect(headline(report({ server: { listed: 1, fingerprinted: 0, external_library: 1 } }))).toBe(
      'All 1 file in Immich comes from an External Library, so Orrerium cannot compare it.',
    );
    expect(headline(report({ server: { listed: 5, fingerprinted: 0, external_library: 1 } }))).toBe(
      'Immich listed 5 files but gave no way to tell which are the same, so Orrerium could not compare them. 1 of them comes from an External Library, so Orrerium cannot compare it.',
    );
    expect(headline(report({ tally: { matched_assets: 1, matched_bytes: 2048 } }))).toMatch(
      /^1 of Immich's 4,210 files is identical to a best copy in your vault \(2\.0 KB\)\.$/,
    );
    expect(headline(report({ tally: { local_unreadable: 1 } }))).toBe(
      "None of the best copies Orrerium could read is identical to one of Immich's 4,210 files. Orrerium could not read 1 best copy, so it was not checked. If a drive is not connected, plug it in and compare again.",
    );
  });

  it('never shows a negative count and leaves out chips that are zero or absent', () => {
    const older = report({ tally: { matched_assets: 5000 } });
    delete older.server.external_library;
    delete older.server.repeated;
    const chips = resultChips(older);
    expect(chips.find((c) => c.label === 'Not identical')?.value).toBe('0');
    expect(chips.map((c) => c.label)).not.toContain('In an External Library (cannot be compared)');
    expect(chips.map((c) => c.label)).not.toContain('Listed twice by Immich, counted once');
    expect(headline(older)).not.toContain('External Library');
  });

  it('warns when most best copies could not be read', () => {
    expect(mostUnread(report({ tally: { local_checked: 5, local_unreadable: 3 } }))).toBe(true);
    expect(mostUnread(report({ tally: { local_checked: 4, local_unreadable: 2 } }))).toBe(false);
  });

  it('says when and with what it compared', () => {
    expect(finishLine(report({ finished_at: '2026-05-01 10:04:00' }))).toBe('Compared with http://nas.lan:2283 on 01/MAY/2026 10:04.');
    expect(finishLine(report({ finished_at: 'soon' }))).toBe('Compared with http://nas.lan:2283.');
    expect(finishLine(report({ address: '' }))).toBe('Compared.');
  });
});

describe('a paused or running comparison', () => {
  it('says where it paused', () => {
    expect(pausedSentence(report({ phase: 'listing' }))).toMatch(/^Paused while reading Immich's list of files\./);
    expect(pausedSentence(report({ phase: 'comparing', library_total: 250, tally: { local_checked: 40 } }))).toBe(
      '40 of 250 best copies compared so far. Press “Resume the comparison” to carry on from there.',
    );
  });

  it('captions the job card with the listing count or the photo in hand', () => {
    expect(jobCaption(null)).toBe('');
    expect(jobCaption({ phase: 'listing', server: { listed: 0 } })).toBe("Reading Immich's list of files");
    expect(jobCaption({ phase: 'listing', server: { listed: 1200 } })).toBe("Reading Immich's list of files: 1,200 so far");
    expect(jobCaption({ phase: 'comparing', current: 'IMG_1.JPG' })).toBe('IMG_1.JPG');
  });

  it('explains why Compare is off, in order', () => {
    expect(canCompare(true, false, false)).toEqual({ ok: false, reason: '' });
    expect(canCompare(false, false, false)).toMatchObject({ reason: 'Open a vault first. The comparison looks at the best copies in your vault.' });
    expect(canCompare(false, true, false)).toMatchObject({ reason: 'Test the connection first. Orrerium needs your API key.' });
    expect(canCompare(false, true, true)).toEqual({ ok: true });
  });
});

describe('the preview address check', () => {
  it('refuses what the real check refuses and flags plain http on the network', () => {
    expect(previewCheck('  ')).toEqual({ clean: null, unencrypted: false, refused: null });
    expect(previewCheck('nas.lan:2283/')).toEqual({ clean: 'http://nas.lan:2283', unencrypted: true, refused: null });
    expect(previewCheck('localhost:2283')).toMatchObject({ unencrypted: false });
    expect(previewCheck('http://172.31.0.1').refused).toBeNull();
    expect(previewCheck('http://172.32.0.1').refused).toMatch(/^Orrerium will not send your API key/);
    expect(previewCheck('ftp://nas.lan').refused).toMatch(/^Orrerium connects to Immich with http or https/);
    expect(previewCheck('http://me:pw@nas.lan').refused).toMatch(/^Leave the name and password out/);
  });
});
