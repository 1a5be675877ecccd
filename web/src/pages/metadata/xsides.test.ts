import { describe, expect, it } from 'vitest';
import {
  emptyLine,
  fieldLine,
  moveDisabled,
  moveLabel,
  movableRows,
  notices,
  scanLabel,
  showingOf,
  summaryLine,
  xsideOnlyRows,
  type SidecarAnalysis,
} from './xsides';

const bytes = (b: number) => `${b} B`;

function analysis(over: Partial<SidecarAnalysis> = {}): SidecarAnalysis {
  return {
    scanned: 0,
    scanned_at: '',
    photos_with_sidecar: 0,
    fields: [],
    portable: 0,
    unportable_only: 0,
    unportable_any: 0,
    empty: 0,
    unreadable: 0,
    ready: 0,
    already: 0,
    skipped_raw: 0,
    skipped_format: 0,
    missing: 0,
    backup_bytes: 0,
    free_bytes: 0,
    fits: true,
    backups_held: 0,
    backup_bytes_held: 0,
    last_run_id: 0,
    ...over,
  };
}

describe('the Xsides card', () => {
  it('says nothing was looked at before a scan and offers to look', () => {
    const a = analysis();
    expect(summaryLine(a)).toBe('Nothing looked at yet.');
    expect(scanLabel(a)).toBe('Look for xsides');
    expect(moveLabel(a)).toBe('Nothing left to move in');
    expect(moveDisabled(a)).toBe(true);
    expect(emptyLine(a)).toBeNull();
  });

  it('sums up a scan and splits the fields into movable and xside-only', () => {
    const a = analysis({
      scanned: 5,
      photos_with_sidecar: 4,
      portable: 3,
      unportable_any: 2,
      empty: 1,
      unreadable: 1,
      ready: 2,
      fields: [
        { code: 'keywords', label: 'Keywords', files: 2, items: 7, portable: true, note: '' },
        { code: 'title', label: 'Titles', files: 0, items: 0, portable: true, note: '' },
        { code: 'develop', label: 'Develop settings', files: 2, items: 0, portable: false, note: '' },
      ],
    });
    expect(summaryLine(a)).toBe('5 xsides beside 4 photos · 3 hold something that can move into the photo · 2 hold edits that never can');
    expect(scanLabel(a)).toBe('Look again');
    expect(movableRows(a).map(fieldLine)).toEqual(['2 keywords (7 in total)']);
    expect(xsideOnlyRows(a).map(fieldLine)).toEqual(['2 develop settings']);
    expect(emptyLine(a)).toBe('1 hold nothing worth keeping, and 1 could not be read.');
    expect(moveLabel(a)).toBe('Move metadata into 2 photos');
    expect(moveDisabled(a)).toBe(false);
  });

  it('disables the move and warns when the backups would not fit', () => {
    const a = analysis({ ready: 3, fits: false, backup_bytes: 100, free_bytes: 10, skipped_raw: 1 });
    expect(moveDisabled(a)).toBe(true);
    const texts = notices(a, bytes).map((x) => x.text);
    expect(texts[0]).toMatch(/^1 sit beside a RAW\./);
    expect(texts.at(-1)).toBe('Undo backups for this need about 100 B and that drive has 10 B free. Nothing would be changed.');
  });

  it('counts a cut error list', () => {
    expect(showingOf(50, 60)).toBe('(showing 50 of 60)');
    expect(showingOf(3, 3)).toBeNull();
  });
});
