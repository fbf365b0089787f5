// The equity chart: a self-contained SVG of cumulative profit over time, with
// a hover crosshair and tooltip. No network, no outside library. The first
// drawing builds the whole SVG as one piece of markup; later ones leave it
// alone when neither the points nor the size changed, and otherwise only
// rewrite the attributes that moved. The hover handlers belong to the SVG and
// read the drawing it shows now, which lives in this module's record of the
// area (`chart`: the drawing, `seen`: the size the area was last seen at,
// `resize`: its size observer), kept in a WeakMap so the element carries
// nothing. Straight segments only: smoothing overshoots on this data, which
// has near-vertical steps and shared timestamps.

import { shortDate, signedMoney, escapeHtml } from './util.js';

const M = { l: 8, r: 8, t: 12, b: 18 };
let gradientSeq = 0;

/** @type {WeakMap<Element, {chart?: object, seen?: object, resize?: ResizeObserver}>} */
const areas = new WeakMap();

/** What this module keeps for a chart's area, made on first use. */
function area(container) {
  let r = areas.get(container);
  if (!r) areas.set(container, (r = {}));
  return r;
}

const f1 = (n) => n.toFixed(1);

/** Linear value at time t: the first value at or before the start, the last at or after the end. */
export function valueAt(points, t) {
  if (t <= points[0].t) return points[0].v;
  const last = points[points.length - 1];
  if (t >= last.t) return last.v;
  const i = points.findIndex((p) => p.t >= t);
  const a = points[i - 1];
  const b = points[i];
  if (b.t === t || b.t === a.t) return b.v;
  return a.v + ((t - a.t) / (b.t - a.t)) * (b.v - a.v);
}

/** The chart's geometry for points drawn into a W × H box. */
export function chartGeometry(points, W, H) {
  const iw = Math.max(10, W - M.l - M.r);
  const ih = Math.max(10, H - M.t - M.b);
  const ts = points.map((p) => p.t);
  const vs = points.map((p) => p.v);
  const x0 = Math.min(...ts);
  const x1 = Math.max(...ts);
  let y0 = Math.min(0, ...vs);
  let y1 = Math.max(0, ...vs);
  if (y1 - y0 < 1e-9) {
    y0 -= 1;
    y1 += 1;
  }
  const pad = (y1 - y0) * 0.1;
  y0 -= pad;
  y1 += pad;
  const x = (t) => M.l + ((t - x0) / Math.max(1e-9, x1 - x0)) * iw;
  const y = (v) => M.t + (1 - (v - y0) / Math.max(1e-9, y1 - y0)) * ih;
  return { iw, ih, x0, x1, y0, y1, x, y };
}

function samePoints(a, b) {
  if (!a || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    if (a[i].t !== b[i].t || a[i].v !== b[i].v || !a[i].live !== !b[i].live) return false;
  }
  return true;
}

/** Every figure the drawing writes, as the text of its attribute. */
function drawing(points, W, H) {
  const g = chartGeometry(points, W, H);
  const last = points[points.length - 1];
  const line = points.map((p, i) => `${i ? 'L' : 'M'}${f1(g.x(p.t))},${f1(g.y(p.v))}`).join(' ');
  // User-space gradients: a flat curve has a bounding box without height, on
  // which a bounding-box gradient would not be painted at all.
  let top = Infinity;
  for (const p of points) top = Math.min(top, g.y(p.v));
  return {
    g,
    viewBox: `0 0 ${W} ${H}`,
    end: last.v >= 0 ? 'var(--zr-green)' : 'var(--zr-red)',
    fillTop: f1(top),
    base: f1(g.y(g.y0)),
    strokeRight: f1(M.l + g.iw),
    zeroY: f1(g.y(0)),
    zeroRight: String(W - M.r),
    line,
    area: `${line} L${f1(g.x(g.x1))},${f1(g.y(g.y0))} L${f1(g.x(g.x0))},${f1(g.y(g.y0))} Z`,
    live: last.live ? [f1(g.x(last.t)), f1(g.y(last.v))] : null,
    crossBottom: f1(M.t + g.ih),
    W: String(W),
    H: String(H),
  };
}

const liveDotHtml = (d) => `<circle cx="${d.live[0]}" cy="${d.live[1]}" r="3.5" style="fill:${d.end}"/>`;

function svgHtml(d, fillId, strokeId) {
  return (
    `<svg class="chart-svg" viewBox="${d.viewBox}" preserveAspectRatio="none" width="100%" height="100%">` +
    '<defs>' +
    `<linearGradient id="${fillId}" gradientUnits="userSpaceOnUse" x1="0" y1="${d.fillTop}" x2="0" y2="${d.base}">` +
    `<stop offset="0" style="stop-color:${d.end};stop-opacity:0.22"/><stop offset="1" style="stop-color:${d.end};stop-opacity:0"/>` +
    '</linearGradient>' +
    `<linearGradient id="${strokeId}" gradientUnits="userSpaceOnUse" x1="${M.l}" y1="0" x2="${d.strokeRight}" y2="0">` +
    `<stop offset="0" style="stop-color:var(--zr-accent)"/><stop offset="1" style="stop-color:${d.end}"/>` +
    '</linearGradient>' +
    '</defs>' +
    `<line x1="${M.l}" y1="${d.zeroY}" x2="${d.zeroRight}" y2="${d.zeroY}" stroke="rgba(255,255,255,0.13)" stroke-width="1" stroke-dasharray="3 4"/>` +
    `<path d="${d.area}" fill="url(#${fillId})" stroke="none"/>` +
    `<path class="chart-line" d="${d.line}" fill="none" stroke="url(#${strokeId})" stroke-width="2.5" stroke-linejoin="round" stroke-linecap="round"/>` +
    (d.live ? liveDotHtml(d) : '') +
    `<line class="chart-cross hidden" x1="0" y1="${M.t}" x2="0" y2="${d.crossBottom}" stroke="rgba(255,255,255,0.5)" stroke-width="1" stroke-dasharray="3 3"/>` +
    '<circle class="chart-cursor hidden" cx="0" cy="0" r="3.5" fill="#fff"/>' +
    `<rect x="0" y="0" width="${d.W}" height="${d.H}" fill="transparent"/>` +
    '</svg>'
  );
}

function attr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

/** Rewrites the attributes of a drawn chart that differ from drawing `d`. */
function redraw(svg, d) {
  attr(svg, 'viewBox', d.viewBox);
  const [fill, stroke] = svg.querySelectorAll('linearGradient');
  attr(fill, 'y1', d.fillTop);
  attr(fill, 'y2', d.base);
  attr(fill.children[0], 'style', `stop-color:${d.end};stop-opacity:0.22`);
  attr(fill.children[1], 'style', `stop-color:${d.end};stop-opacity:0`);
  attr(stroke, 'x2', d.strokeRight);
  attr(stroke.children[1], 'style', `stop-color:${d.end}`);
  const zero = svg.querySelector('line:not(.chart-cross)');
  attr(zero, 'y1', d.zeroY);
  attr(zero, 'y2', d.zeroY);
  attr(zero, 'x2', d.zeroRight);
  attr(svg.querySelector('path:not(.chart-line)'), 'd', d.area);
  attr(svg.querySelector('.chart-line'), 'd', d.line);
  let dot = svg.querySelector('circle:not(.chart-cursor)');
  if (d.live && !dot) {
    svg.querySelector('.chart-cross').insertAdjacentHTML('beforebegin', liveDotHtml(d));
  } else if (!d.live && dot) {
    dot.remove();
  } else if (dot) {
    attr(dot, 'cx', d.live[0]);
    attr(dot, 'cy', d.live[1]);
    attr(dot, 'style', `fill:${d.end}`);
  }
  attr(svg.querySelector('.chart-cross'), 'y2', d.crossBottom);
  const rect = svg.querySelector('rect');
  attr(rect, 'width', d.W);
  attr(rect, 'height', d.H);
}

function wireHover(container, svg) {
  const cross = svg.querySelector('.chart-cross');
  const cursor = svg.querySelector('.chart-cursor');
  const tip = container.querySelector('.chart-tip');
  svg.addEventListener('pointermove', (e) => {
    const { points, g, W, H } = area(container).chart;
    const rect = svg.getBoundingClientRect();
    const px = ((e.clientX - rect.left) * W) / (rect.width || W);
    let t = g.x0 + ((px - M.l) / g.iw) * (g.x1 - g.x0);
    t = Math.min(g.x1, Math.max(g.x0, t));
    const v = valueAt(points, t);
    const cx = g.x(t);
    const cy = g.y(v);
    cross.setAttribute('x1', f1(cx));
    cross.setAttribute('x2', f1(cx));
    cursor.setAttribute('cx', f1(cx));
    cursor.setAttribute('cy', f1(cy));
    cross.classList.remove('hidden');
    cursor.classList.remove('hidden');
    tip.style.left = `${(cx / W) * 100}%`;
    tip.style.top = `${(cy / H) * 100}%`;
    tip.innerHTML = `${escapeHtml(shortDate(t))}\u00a0<b class="${v >= 0 ? 'pos' : 'neg'}">${escapeHtml(signedMoney(v))}</b>`;
    tip.classList.remove('hidden');
  });
  svg.addEventListener('pointerleave', () => {
    cross.classList.add('hidden');
    cursor.classList.add('hidden');
    tip.classList.add('hidden');
  });
}

/**
 * Draws `points` into `container`. `size` ({width, height}) may give the
 * container's size when the caller knows it, which spares a forced layout in
 * the middle of a render. Nothing is touched when the container already
 * shows these points at this size.
 */
export function renderEquityChart(container, points, size = null) {
  if (!container) return;
  const kept = area(container);
  const prev = kept.chart;
  if (!Array.isArray(points) || points.length < 2) {
    if (prev && prev.empty && container.firstElementChild === prev.node) return;
    container.innerHTML = '<div class="empty">No closed trades in this range yet.</div>';
    kept.chart = { empty: true, node: container.firstElementChild };
    return;
  }
  const svg = prev && prev.svg && prev.svg.parentNode === container ? prev.svg : null;
  // The layout is never asked for the size in the middle of a render: a
  // drawn chart knows its size, and a first drawing takes the size its
  // area was last seen at (or a usual one). The observer below learns the
  // true size once the browser has laid the page out, before it paints,
  // and redraws in place when it differs.
  const W = size?.width || (svg && prev.W) || kept.seen?.width || 720;
  const H = size?.height || (svg && prev.H) || kept.seen?.height || 230;
  if (svg && prev.W === W && prev.H === H && samePoints(prev.points, points)) return;
  const d = drawing(points, W, H);
  const chart = { W, H, points: points.map((p) => ({ t: p.t, v: p.v, live: p.live })), g: d.g, svg };
  if (svg) {
    redraw(svg, d);
    kept.chart = chart;
    return;
  }
  const id = ++gradientSeq;
  container.innerHTML = svgHtml(d, `eq-fill-${id}`, `eq-stroke-${id}`) + '<div class="chart-tip hidden"></div>';
  chart.svg = container.querySelector('svg');
  kept.chart = chart;
  wireHover(container, chart.svg);
  if (!kept.resize && typeof ResizeObserver !== 'undefined') {
    kept.resize = new ResizeObserver(() => {
      const c = kept.chart;
      const w = container.clientWidth;
      const h = container.clientHeight;
      if (w && h) kept.seen = { width: w, height: h };
      if (c && c.svg && w && h && (w !== c.W || h !== c.H))
        renderEquityChart(container, c.points, { width: w, height: h });
    });
    kept.resize.observe(container);
  }
}
