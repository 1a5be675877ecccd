import { describe, expect, it } from 'vitest';
import { cornerAt, cornerLabel, defaultQuad, movedByKey, polygonPoints, shownError } from './quad';

describe('the redaction selection', () => {
  it('starts as the middle half and draws its polygon with two decimals', () => {
    expect(polygonPoints(defaultQuad())).toBe('25.00,25.00 75.00,25.00 75.00,75.00 25.00,75.00');
    expect(cornerLabel(1, { u: 0.754, v: 0.25 })).toBe('Corner 2: 75% across, 25% down. Use the arrow keys to move it.');
  });

  it.each([
    ['ArrowRight', false, { u: 0.995, v: 0.5 }, { u: 1, v: 0.5 }],
    ['ArrowLeft', true, { u: 0.03, v: 0.5 }, { u: 0, v: 0.5 }],
    ['ArrowDown', false, { u: 0.5, v: 0.5 }, { u: 0.5, v: 0.51 }],
    ['ArrowUp', true, { u: 0.5, v: 0.5 }, { u: 0.5, v: 0.45 }],
  ])('%s (Shift %s) moves a corner and keeps it on the picture', (key, shift, from, to) => {
    const moved = movedByKey(from, key, shift);
    expect(moved?.u).toBeCloseTo(to.u, 10);
    expect(moved?.v).toBeCloseTo(to.v, 10);
  });

  it('leaves other keys alone and keeps a dragged corner on the picture', () => {
    expect(movedByKey({ u: 0.5, v: 0.5 }, 'Enter', false)).toBeNull();
    expect(cornerAt(-40, 900, { left: 10, top: 10, width: 200, height: 100 })).toEqual({ u: 0, v: 1 });
    expect(cornerAt(60, 35, { left: 10, top: 10, width: 200, height: 100 })).toEqual({ u: 0.25, v: 0.25 });
  });

  it('shows a command error without its "Error:" prefix', () => {
    expect(shownError(new Error('Error: That cut has already been acted on.'))).toBe('That cut has already been acted on.');
    expect(shownError('Error:   plain')).toBe('plain');
  });
});
