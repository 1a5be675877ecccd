// The selection of the redaction overlay: four corners in fractions of the shown picture,
// moved by the pointer or the arrow keys, and the texts the overlay draws from them.

export interface QuadPoint {
  u: number;
  v: number;
}
export interface Quad {
  corners: [QuadPoint, QuadPoint, QuadPoint, QuadPoint];
}

export function defaultQuad(): Quad {
  return {
    corners: [
      { u: 0.25, v: 0.25 },
      { u: 0.75, v: 0.25 },
      { u: 0.75, v: 0.75 },
      { u: 0.25, v: 0.75 },
    ],
  };
}

const clamp = (x: number) => Math.min(1, Math.max(0, x));

/** The polygon's points in a 0-to-100 box: "25.00,25.00 75.00,25.00 …". */
export function polygonPoints(quad: Quad): string {
  return quad.corners.map((c) => `${(c.u * 100).toFixed(2)},${(c.v * 100).toFixed(2)}`).join(' ');
}

export function cornerLabel(index: number, corner: QuadPoint): string {
  return `Corner ${index + 1}: ${Math.round(corner.u * 100)}% across, ${Math.round(corner.v * 100)}% down. Use the arrow keys to move it.`;
}

/** The corner after an arrow key (0.01, or 0.05 with Shift); null for any other key. */
export function movedByKey(corner: QuadPoint, key: string, shift: boolean): QuadPoint | null {
  const step = shift ? 0.05 : 0.01;
  switch (key) {
    case 'ArrowLeft':
      return { u: clamp(corner.u - step), v: corner.v };
    case 'ArrowRight':
      return { u: clamp(corner.u + step), v: corner.v };
    case 'ArrowUp':
      return { u: corner.u, v: clamp(corner.v - step) };
    case 'ArrowDown':
      return { u: corner.u, v: clamp(corner.v + step) };
    default:
      return null;
  }
}

/** The corner under the pointer, kept on the picture. */
export function cornerAt(x: number, y: number, box: { left: number; top: number; width: number; height: number }): QuadPoint {
  return {
    u: box.width > 0 ? clamp((x - box.left) / box.width) : 0,
    v: box.height > 0 ? clamp((y - box.top) / box.height) : 0,
  };
}

export function withCorner(quad: Quad, index: number, corner: QuadPoint): Quad {
  const corners = [...quad.corners] as Quad['corners'];
  corners[index] = corner;
  return { corners };
}

/** A command's error as the overlay shows it. */
export function shownError(reason: unknown): string {
  const text = reason instanceof Error ? reason.message : String(reason);
  return text.replace(/^Error:\s*/, '');
}
