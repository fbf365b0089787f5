// The one rule for money the user types into an amount box (Add funds, Reset
// and the picker's starting amount): the text is read as dollars and kept in
// whole cents, rounded half up as the text reads, and refused with one
// sentence unless it comes to at least $0.01 and at most the box's maximum.
// An amount that rounds to nothing would otherwise make a $0.00 account.
// Pure functions; the views show the sentence under the box and send only
// the amount answered here.

/**
 * @typedef {object} AmountRule
 * @property {string} what how the sentence names the amount ("an amount", "a starting amount")
 * @property {number} max the most the box takes, in dollars
 */

/** @typedef {{ amount: number, error: null } | { amount: null, error: string }} AmountReading */

// Plain decimal text, optionally with an exponent (what a number box holds).
const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

const wholeDollars = (n) => '$' + n.toLocaleString('en-US');

/** Whole cents of a dollar amount; the product goes through 15 digits so that 1.005 is 101, as it reads. */
const centsOf = (dollars) => Math.round(Number((dollars * 100).toPrecision(15)));

/**
 * Reads `text` by the rule. `unreadable` says the box holds text it could
 * not take as a number (a number box's bad input, whose value reads empty).
 * @param {string} text
 * @param {AmountRule & { unreadable?: boolean }} rule
 * @returns {AmountReading}
 */
export function readAmount(text, { what, max, unreadable = false }) {
  const typed = String(text ?? '').trim();
  const refuse = (error) => ({ amount: null, error });
  if (unreadable || (typed !== '' && !DECIMAL.test(typed)))
    return refuse(`Enter ${what} as a number of dollars, such as 50.`);
  const dollars = typed === '' ? NaN : Number(typed);
  if (Number.isNaN(dollars) || dollars <= 0) return refuse(`Enter ${what} above zero first.`);
  const cents = centsOf(dollars);
  if (cents < 1) return refuse(`Enter ${what} of at least $0.01.`);
  if (cents > centsOf(max)) return refuse(`Enter ${what} of at most ${wholeDollars(max)}.`);
  return { amount: cents / 100, error: null };
}

/**
 * Reads an amount box (an `<input type="number">`) by the rule.
 * @param {HTMLInputElement} box
 * @param {AmountRule} rule
 * @returns {AmountReading}
 */
export function readAmountBox(box, rule) {
  return readAmount(box.value, { ...rule, unreadable: !!box.validity?.badInput });
}

/** Two amounts are the same account when they come to the same cents. */
export const sameCents = (a, b) => centsOf(a) === centsOf(b);
