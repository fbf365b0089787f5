// Text from an engine or a server made fit for the page, by the same table
// as the window's own cleaning of such text (platform/display_text_table.inc,
// which a test holds this table to): characters that would change how the
// sentences around them read are removed (bidirectional controls, zero-width
// and other invisible characters, tag characters that carry hidden text), and
// control characters and the line and paragraph separators become a blank.
// A lone surrogate, which no character is, becomes U+FFFD. Pure.

/** @typedef {[number, number, 'remove' | 'blank']} DisplayRange first and last code point, what becomes of them */

/** @type {DisplayRange[]} */
// prettier-ignore
export const DISPLAY_TABLE = [
  [0x0000, 0x001F, 'blank'],    // C0 controls (a log keeps its line feeds and tabs)
  [0x007F, 0x009F, 'blank'],    // delete and the C1 controls
  [0x00AD, 0x00AD, 'remove'],   // soft hyphen
  [0x034F, 0x034F, 'remove'],   // combining grapheme joiner
  [0x061C, 0x061C, 'remove'],   // Arabic letter mark
  [0x180E, 0x180E, 'remove'],   // Mongolian vowel separator
  [0x200B, 0x200F, 'remove'],   // zero-width space, non-joiner and joiner; left-to-right and right-to-left marks
  [0x2028, 0x2029, 'blank'],    // line and paragraph separators
  [0x202A, 0x202E, 'remove'],   // bidirectional embeddings, pop and overrides
  [0x2060, 0x206F, 'remove'],   // word joiner, invisible operators, isolates, deprecated format characters
  [0xFEFF, 0xFEFF, 'remove'],   // zero-width no-break space (byte order mark)
  [0xFFF9, 0xFFFB, 'remove'],   // interlinear annotation controls
  [0xE0000, 0xE007F, 'remove'], // tag characters
];

const hex = (c) => `\\u{${c.toString(16)}}`;
const rangesOf = (action) =>
  DISPLAY_TABLE.filter((r) => r[2] === action)
    .map(([first, last]) => (first === last ? hex(first) : `${hex(first)}-${hex(last)}`))
    .join('');
const REMOVED = new RegExp(`^[${rangesOf('remove')}]$`, 'u');
// In a pattern with the u flag, [\uD800-\uDFFF] matches only a surrogate that
// is not half of a pair.
const CLEANED = new RegExp(`\\r\\n|[${rangesOf('remove')}${rangesOf('blank')}]|[\\uD800-\\uDFFF]`, 'gu');

/**
 * `text` (anything: null and undefined read as empty) as the page may show it.
 * `keepBreaks`: a log or a listing, whose line feeds and tabs stay and whose
 * carriage return before a line feed goes; otherwise one line, a sentence.
 * @param {*} text @param {{keepBreaks?: boolean}} [options] @returns {string}
 */
export function displayText(text, { keepBreaks = false } = {}) {
  return String(text ?? '').replace(CLEANED, (m) => {
    if (m === '\r\n') return keepBreaks ? '\n' : '  ';
    if (keepBreaks && (m === '\n' || m === '\t')) return m;
    if (m.length === 1 && m >= '\uD800' && m <= '\uDFFF') return '\uFFFD';
    return REMOVED.test(m) ? '' : ' ';
  });
}

/**
 * A parsed answer with every text in it, member names too, as `displayText`
 * makes it; numbers, booleans and null stay as they are.
 */
export function displayValue(value, options) {
  if (typeof value === 'string') return displayText(value, options);
  if (Array.isArray(value)) return value.map((v) => displayValue(v, options));
  if (value === null || typeof value !== 'object') return value;
  // fromEntries makes a member "__proto__" a member, as JSON.parse does.
  return Object.fromEntries(Object.entries(value).map(([k, v]) => [displayText(k, options), displayValue(v, options)]));
}
