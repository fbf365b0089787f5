// Text from an engine or a server made fit for the page, by the same table
// and rules as the window's own cleaning of such text
// (platform/display_text_table.inc and platform/display_text.cc, which a
// test holds this module to): characters that would change how the
// sentences around them read are removed (bidirectional controls,
// zero-width and other invisible characters, tag characters that carry
// hidden text), and control characters and the line and paragraph
// separators become a blank. A joiner, a variation selector or a tag is kept
// only in place, where it is part of a glyph: an emoji of several
// pictographs, a subdivision flag, a word of a script that joins. A lone
// surrogate, which no character is, becomes U+FFFD. Pure.

/** @typedef {[number, number, 'remove' | 'blank' | 'inplace']} DisplayRange first and last code point, what becomes of them */

/** @type {DisplayRange[]} */
// prettier-ignore
export const DISPLAY_TABLE = [
  [0x0000, 0x001F, 'blank'],     // C0 controls (a log keeps its line feeds and tabs)
  [0x007F, 0x009F, 'blank'],     // delete and the C1 controls
  [0x00AD, 0x00AD, 'remove'],    // soft hyphen
  [0x034F, 0x034F, 'remove'],    // combining grapheme joiner
  [0x061C, 0x061C, 'remove'],    // Arabic letter mark
  [0x115F, 0x1160, 'remove'],    // Hangul choseong and jungseong fillers
  [0x17B4, 0x17B5, 'remove'],    // Khmer inherent vowels
  [0x180B, 0x180F, 'remove'],    // Mongolian free variation selectors and vowel separator
  [0x200B, 0x200B, 'remove'],    // zero-width space
  [0x200C, 0x200D, 'inplace'],   // zero-width non-joiner and joiner
  [0x200E, 0x200F, 'remove'],    // left-to-right and right-to-left marks
  [0x2028, 0x2029, 'blank'],     // line and paragraph separators
  [0x202A, 0x202E, 'remove'],    // bidirectional embeddings, pop and overrides
  [0x2060, 0x206F, 'remove'],    // word joiner, invisible operators, isolates, deprecated format characters
  [0x3164, 0x3164, 'remove'],    // Hangul filler
  [0xFE00, 0xFE0F, 'inplace'],   // variation selectors 1 to 16
  [0xFEFF, 0xFEFF, 'remove'],    // zero-width no-break space (byte order mark)
  [0xFFA0, 0xFFA0, 'remove'],    // halfwidth Hangul filler
  [0xFFF0, 0xFFF8, 'remove'],    // unassigned, ignorable by default
  [0xFFF9, 0xFFFB, 'remove'],    // interlinear annotation controls
  [0x13430, 0x1343F, 'remove'],  // Egyptian hieroglyph format controls
  [0x1BCA0, 0x1BCA3, 'remove'],  // shorthand format controls
  [0x1D173, 0x1D17A, 'remove'],  // musical symbol formatting controls
  [0xE0000, 0xE001F, 'remove'],  // language tag and unassigned tags
  [0xE0020, 0xE007F, 'inplace'], // tag characters (a subdivision flag's letters and its end)
  [0xE0080, 0xE00FF, 'remove'],  // unassigned, ignorable by default
  [0xE0100, 0xE01EF, 'inplace'], // variation selectors 17 to 256
  [0xE01F0, 0xE0FFF, 'remove'],  // unassigned, ignorable by default
];

const hex = (c) => `\\u{${c.toString(16)}}`;
const rangesOf = (action) =>
  DISPLAY_TABLE.filter((r) => r[2] === action)
    .map(([first, last]) => (first === last ? hex(first) : `${hex(first)}-${hex(last)}`))
    .join('');
const REMOVED = new RegExp(`^[${rangesOf('remove')}]$`, 'u');
const IN_PLACE = new RegExp(`^[${rangesOf('inplace')}]$`, 'u');
// In a pattern with the u flag, [\uD800-\uDFFF] matches only a surrogate that
// is not half of a pair.
const CLEANED = new RegExp(
  `\\r\\n|[${rangesOf('remove')}${rangesOf('blank')}${rangesOf('inplace')}]|[\\uD800-\\uDFFF]`,
  'gu',
);

// Where a character of the in-place rows belongs: the rules of the window's
// cleaning (platform/display_text.cc), tested on one table of cases. Each
// looks at the text as it came, so a character removed beside one of these
// does not make a place for it.
const ZWNJ = 0x200c;
const ZWJ = 0x200d;
const BLACK_FLAG = 0x1f3f4;
const CANCEL_TAG = 0xe007f;
const property = (name) => new RegExp(`^\\p{${name}}$`, 'u');
const PICTOGRAPH = property('Extended_Pictographic');
const SKIN_TONE = property('Emoji_Modifier');
const EMOJI = property('Emoji');
const IDEOGRAPH = property('Ideographic');
const MATH = property('Sm');
const LETTER_OR_MARK = /^[\p{L}\p{M}]$/u;
// The scripts whose words a joiner or non-joiner may stand inside: the
// cursive scripts of the Arabic family and the Brahmic scripts, where they
// choose a letter's joined form or a conjunct.
const JOINING = ['Arabic', 'Syriac', 'Nko', 'Mongolian', 'Adlam', 'Devanagari', 'Bengali', 'Gurmukhi', 'Gujarati']
  .concat(['Oriya', 'Tamil', 'Telugu', 'Kannada', 'Malayalam', 'Sinhala', 'Myanmar', 'Khmer'])
  .map((s) => property(`Script_Extensions=${s}`));
// The scripts with standardized variation sequences of variation selectors
// 1 to 14, beside the ideographs and the mathematical symbols.
const SELECTED = ['Myanmar', 'Phags_Pa', 'Manichaean', 'Egyptian_Hieroglyphs'].map((s) =>
  property(`Script_Extensions=${s}`),
);

const is = (re, c) => c >= 0 && re.test(String.fromCodePoint(c));
const tagLetter = (c) => c >= 0xe0061 && c <= 0xe007a;
const tagLetterOrDigit = (c) => tagLetter(c) || (c >= 0xe0030 && c <= 0xe0039);

/** The code points of `text`, a lone surrogate as itself. */
const codePoints = (text) => Array.from(text, (ch) => ch.codePointAt(0));

// Both neighbours are letters or marks of one script that joins.
const insideWord = (before, after) =>
  is(LETTER_OR_MARK, before) && is(LETTER_OR_MARK, after) && JOINING.some((re) => is(re, before) && is(re, after));

// A subdivision flag: U+1F3F4, two tag letters and one to four tag letters
// or digits (the region and subdivision code), then the cancel tag.
function inFlag(cps, i) {
  if (!tagLetterOrDigit(cps[i]) && cps[i] !== CANCEL_TAG) return false;
  let start = i;
  while (start > 0 && tagLetterOrDigit(cps[start - 1])) start--;
  if (start === 0 || cps[start - 1] !== BLACK_FLAG) return false;
  let end = start;
  while (end < cps.length && tagLetterOrDigit(cps[end])) {
    if (end - start < 2 && !tagLetter(cps[end])) return false;
    end++;
  }
  const length = end - start;
  return length >= 3 && length <= 6 && cps[end] === CANCEL_TAG;
}

// A pictograph before position i, past its skin tone and its emoji presentation selector.
function pictographBefore(cps, i) {
  let j = i;
  while (j > 0 && (is(SKIN_TONE, cps[j - 1]) || cps[j - 1] === 0xfe0f)) j--;
  return j > 0 && is(PICTOGRAPH, cps[j - 1]);
}

function keptInPlace(cps, i) {
  const c = cps[i];
  const before = i > 0 ? cps[i - 1] : -1;
  const after = i + 1 < cps.length ? cps[i + 1] : -1;
  if (c === ZWJ) return (pictographBefore(cps, i) && is(PICTOGRAPH, after)) || insideWord(before, after);
  if (c === ZWNJ) return insideWord(before, after);
  // A selector right after the character it selects a form of; one after
  // another selector is part of a run, which only hides text.
  if (c === 0xfe0e || c === 0xfe0f) return is(EMOJI, before);
  if (c >= 0xfe00 && c <= 0xfe0d)
    return is(IDEOGRAPH, before) || is(MATH, before) || SELECTED.some((re) => is(re, before));
  if (c >= 0xe0100 && c <= 0xe01ef) return is(IDEOGRAPH, before);
  return inFlag(cps, i);
}

/**
 * `text` (anything: null and undefined read as empty) as the page may show it.
 * `keepBreaks`: a log or a listing, whose line feeds and tabs stay and whose
 * carriage return before a line feed goes; otherwise one line, a sentence.
 * @param {*} text @param {{keepBreaks?: boolean}} [options] @returns {string}
 */
export function displayText(text, { keepBreaks = false } = {}) {
  const s = String(text ?? '');
  // The code points are counted out only for a text that has a character
  // whose place decides.
  let cps = null;
  let before = 0;
  let index = 0;
  return s.replace(CLEANED, (m, offset) => {
    if (m === '\r\n') return keepBreaks ? '\n' : '  ';
    if (keepBreaks && (m === '\n' || m === '\t')) return m;
    if (m.length === 1 && m >= '\uD800' && m <= '\uDFFF') return '\uFFFD';
    if (!IN_PLACE.test(m)) return REMOVED.test(m) ? '' : ' ';
    cps ||= codePoints(s);
    index += codePoints(s.slice(before, offset)).length;
    before = offset;
    return keptInPlace(cps, index) ? m : '';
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
