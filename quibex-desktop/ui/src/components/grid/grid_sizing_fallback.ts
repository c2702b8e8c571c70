// Cell sizing for web views without container query units: the grid's cell size (and, when the
// clips fill the area, the column width) computed from the grid area's box and written as the
// CSS variables that the grid's styles and the cards' `--cqw` fallback read.

export interface FallbackSizes {
  size: number;
  width: number | null;
}

const numberOr = (text: string | null, fallback: number) => {
  const n = text === null || text.trim() === '' ? Number.NaN : Number(text);
  return Number.isFinite(n) ? n : fallback;
};

// Sizes for an area of `width` × `height` and the grid's data attributes.
export function fallbackSizes(width: number, height: number, attrs: (name: string) => string | null): FallbackSizes {
  const cols = numberOr(attrs('data-cols'), 6);
  const rows = numberOr(attrs('data-rows'), 3);
  const gap = numberOr(attrs('data-gap'), 8);
  const cellW = (width - gap * (cols - 1)) / cols;
  const cellH = (height - gap * (rows - 1)) / rows;
  return {
    size: Math.max(0, Math.min(cellW, cellH)),
    width: attrs('data-fill') === '1' ? Math.max(0, cellW) : null,
  };
}

function apply(doc: Document) {
  const area = doc.querySelector<HTMLElement>('.grid-area');
  const grid = area?.querySelector<HTMLElement>('.clip-grid');
  if (!area || !grid) return;
  const r = area.getBoundingClientRect();
  const s = fallbackSizes(r.width, r.height, (n) => grid.getAttribute(n));
  grid.style.setProperty('--cell-size', `${s.size}px`);
  if (s.width !== null) grid.style.setProperty('--cell-w', `${s.width}px`);
  else grid.style.removeProperty('--cell-w');
}

// Does nothing where the web view has container queries; otherwise waits for the grid area and
// keeps the sizes current on its resizes and every 250 ms (the page turns and layout changes
// replace the grid element).
export function startGridSizingFallback(win: Window = window) {
  if ((win as Window & { CSS?: typeof CSS }).CSS?.supports?.('container-type: size')) return;
  const doc = win.document;
  const begin = () => {
    const area = doc.querySelector('.grid-area');
    if (!area) {
      win.setTimeout(begin, 50);
      return;
    }
    apply(doc);
    if (typeof ResizeObserver !== 'undefined') new ResizeObserver(() => apply(doc)).observe(area);
    win.setInterval(() => apply(doc), 250);
  };
  begin();
}
