import { describe, expect, it, vi } from 'vitest';
import { findRedactionOverlay, redactPhotoIdOf } from './overlays';

const event = (detail: unknown) => ({ detail }) as unknown as Event;

describe('the redaction event', () => {
  it.each([
    [{ photoId: 42 }, 42],
    [{ photoId: 0 }, 0],
    [{ photoId: '42' }, null],
    [{ photoId: Number.NaN }, null],
    [{ photoId: null }, null],
    [{}, null],
    [null, null],
    [42, null],
  ])('with detail %j asks for %s', (detail, id) => {
    expect(redactPhotoIdOf(event(detail))).toBe(id);
  });

  it('takes the overlay that names itself for redaction and reports any other', () => {
    const component = (() => null) as never;
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const found = findRedactionOverlay({
      '../../pages/odd/overlay.ts': { default: { kind: 'other', component } as never },
      '../../pages/redact/overlay.ts': { default: { kind: 'redaction', component } },
    });
    expect(found?.component).toBe(component);
    expect(error).toHaveBeenCalledWith('../../pages/odd/overlay.ts does not name an overlay Orrerium knows; it is left out.');
    expect(findRedactionOverlay({})).toBeNull();
    error.mockRestore();
  });
});
