// The equity chart: a self-contained SVG of cumulative profit over time, with
// a hover crosshair and tooltip. No network, no outside library. Each render
// builds the whole SVG as one piece of markup; the hover handlers belong to
// the SVG they were attached to. Straight segments only: smoothing overshoots
// on this data, which has near-vertical steps and shared timestamps.

import { shortDate, signedMoney, escapeHtml } from './util.js';

const M = { l: 8, r: 8, t: 12, b: 18 };
let gradientSeq = 0;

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

/**
 * `size` ({width, height}) may give the container's size when the caller
 * knows it, which spares a forced layout in the middle of a render.
 */
export function renderEquityChart(container, points, size = null) {
  if (!container) return;
  if (!Array.isArray(points) || points.length < 2) {
    container.innerHTML = '<div class="empty">No closed trades in this range yet.</div>';
    return;
  }
  const W = size?.width || container.clientWidth || 720;
  const H = size?.height || container.clientHeight || 230;
  const g = chartGeometry(points, W, H);
  const last = points[points.length - 1];
  const end = last.v >= 0 ? 'var(--zr-green)' : 'var(--zr-red)';
  const id = ++gradientSeq;
  const fillId = `eq-fill-${id}`;
  const strokeId = `eq-stroke-${id}`;

  const line = points.map((p, i) => `${i ? 'L' : 'M'}${f1(g.x(p.t))},${f1(g.y(p.v))}`).join(' ');
  const area = `${line} L${f1(g.x(g.x1))},${f1(g.y(g.y0))} L${f1(g.x(g.x0))},${f1(g.y(g.y0))} Z`;
  const zeroY = f1(g.y(0));
  // User-space gradients: a flat curve has a bounding box without height, on
  // which a bounding-box gradient would not be painted at all.
  const top = Math.min(...points.map((p) => g.y(p.v)));
  const liveDot = last.live
    ? `<circle cx="${f1(g.x(last.t))}" cy="${f1(g.y(last.v))}" r="3.5" style="fill:${end}"/>`
    : '';

  container.innerHTML =
    `<svg class="chart-svg" viewBox="0 0 ${W} ${H}" preserveAspectRatio="none" width="100%" height="100%">` +
    '<defs>' +
    `<linearGradient id="${fillId}" gradientUnits="userSpaceOnUse" x1="0" y1="${f1(top)}" x2="0" y2="${f1(g.y(g.y0))}">` +
    `<stop offset="0" style="stop-color:${end};stop-opacity:0.22"/><stop offset="1" style="stop-color:${end};stop-opacity:0"/>` +
    '</linearGradient>' +
    `<linearGradient id="${strokeId}" gradientUnits="userSpaceOnUse" x1="${M.l}" y1="0" x2="${f1(M.l + g.iw)}" y2="0">` +
    `<stop offset="0" style="stop-color:var(--zr-accent)"/><stop offset="1" style="stop-color:${end}"/>` +
    '</linearGradient>' +
    '</defs>' +
    `<line x1="${M.l}" y1="${zeroY}" x2="${W - M.r}" y2="${zeroY}" stroke="rgba(255,255,255,0.13)" stroke-width="1" stroke-dasharray="3 4"/>` +
    `<path d="${area}" fill="url(#${fillId})" stroke="none"/>` +
    `<path class="chart-line" d="${line}" fill="none" stroke="url(#${strokeId})" stroke-width="2.5" stroke-linejoin="round" stroke-linecap="round"/>` +
    liveDot +
    `<line class="chart-cross hidden" x1="0" y1="${M.t}" x2="0" y2="${f1(M.t + g.ih)}" stroke="rgba(255,255,255,0.5)" stroke-width="1" stroke-dasharray="3 3"/>` +
    '<circle class="chart-cursor hidden" cx="0" cy="0" r="3.5" fill="#fff"/>' +
    `<rect x="0" y="0" width="${W}" height="${H}" fill="transparent"/>` +
    '</svg>' +
    '<div class="chart-tip hidden"></div>';

  const svg = container.querySelector('svg');
  const cross = svg.querySelector('.chart-cross');
  const cursor = svg.querySelector('.chart-cursor');
  const tip = container.querySelector('.chart-tip');

  svg.addEventListener('pointermove', (e) => {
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
