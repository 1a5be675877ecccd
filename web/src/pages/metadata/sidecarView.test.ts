import { describe, expect, it } from 'vitest';
import { fieldValue, resultLine, sidecarOnly, type SidecarView } from './sidecarView';

const view = (over: Partial<SidecarView>): SidecarView => ({
  found: true,
  sidecar_path: '/lib/a.xmp',
  groups: [],
  total: 0,
  empty: false,
  notice: null,
  checked_at: 'epoch:1',
  ...over,
});

describe('the sidecar viewer', () => {
  it('says what the result area holds in each state', () => {
    expect(resultLine({ kind: 'none' })).toBe('Choose a photo above to inspect its sidecar.');
    expect(resultLine({ kind: 'reading', name: 'a.jpg' })).toBe("Reading a.jpg's sidecar…");
    expect(resultLine({ kind: 'shown', name: 'a.jpg', view: view({ found: false }) })).toBe('No .xmp sidecar was found for a.jpg.');
    expect(resultLine({ kind: 'shown', name: 'a.jpg', view: view({ empty: true }) })).toBe(
      'A sidecar exists for a.jpg, but it holds no rating, keywords, text, location or edit data Orrerium recognises.',
    );
    expect(resultLine({ kind: 'shown', name: 'a.jpg', view: view({ total: 2 }) })).toBeNull();
    expect(resultLine({ kind: 'failed', name: 'a.jpg' })).toContain('a.jpg');
  });

  it('shows a missing value as not present, without the sidecar-only badge', () => {
    const missing = { code: 'develop', label: 'Develop', value: null, portable: false };
    expect(fieldValue(missing)).toBe('not present');
    expect(sidecarOnly(missing)).toBe(false);
    expect(sidecarOnly({ ...missing, value: 'Yes' })).toBe(true);
    expect(sidecarOnly({ code: 'rating', label: 'Star rating', value: '★☆☆☆☆ (1/5)', portable: true })).toBe(false);
  });
});
