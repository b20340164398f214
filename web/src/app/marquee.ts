// Rubber-band hits are computed from the layout's row geometry, not from rendered elements,
// so a band over a virtualised list of any length selects every row it covers.

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export function bandBox(x0: number, y0: number, x1: number, y1: number): Box {
  return { left: Math.min(x0, x1), top: Math.min(y0, y1), right: Math.max(x0, x1), bottom: Math.max(y0, y1) };
}

/** Under 4 pixels both ways a press is a click, not a band. */
export function isBand(b: Box): boolean {
  return b.right - b.left >= 4 || b.bottom - b.top >= 4;
}

export function overlaps(a: Box, b: Box): boolean {
  return a.right > b.left && a.left < b.right && a.bottom > b.top && a.top < b.bottom;
}

/** Indices of full-width rows of height `rowH` starting at `top0` that the band overlaps. */
export function rowHits(band: Box, top0: number, rowH: number, width: number, count: number): number[] {
  if (count <= 0 || band.right <= 0 || band.left >= width) return [];
  const first = Math.max(0, Math.floor((band.top - top0) / rowH));
  const out: number[] = [];
  for (let i = first; i < count; i++) {
    const top = top0 + i * rowH;
    if (top >= band.bottom) break;
    if (top + rowH > band.top) out.push(i);
  }
  return out;
}

export interface GridLayout {
  pad: number;
  gap: number;
  cellW: number;
  cellH: number;
  cols: number;
}

export function gridLayout(width: number, pad: number, gap: number, minW: number, cellH: number): GridLayout {
  const inner = Math.max(0, width - 2 * pad);
  const cols = Math.max(1, Math.floor((inner + gap) / (minW + gap)));
  const cellW = Math.max(minW, (inner - (cols - 1) * gap) / cols);
  return { pad, gap, cellW, cellH, cols };
}

export function gridHits(band: Box, g: GridLayout, count: number): number[] {
  const out: number[] = [];
  if (count <= 0) return out;
  const rows = Math.ceil(count / g.cols);
  const stepY = g.cellH + g.gap;
  const stepX = g.cellW + g.gap;
  const r0 = Math.max(0, Math.floor((band.top - g.pad) / stepY));
  for (let r = r0; r < rows; r++) {
    const top = g.pad + r * stepY;
    if (top >= band.bottom) break;
    if (top + g.cellH <= band.top) continue;
    for (let c = 0; c < g.cols; c++) {
      const i = r * g.cols + c;
      if (i >= count) break;
      const left = g.pad + c * stepX;
      if (overlaps(band, { left, top, right: left + g.cellW, bottom: top + g.cellH })) out.push(i);
    }
  }
  return out;
}

/** Position and size of a drawn band. */
export function boxStyle(b: Box): { left: number; top: number; width: number; height: number } {
  return { left: b.left, top: b.top, width: b.right - b.left, height: b.bottom - b.top };
}
