// Keeping what a poll did not change identical to what the page already
// holds, and the keys that name a trade and a position.
//
// Every poll parses fresh objects out of the engine's answers. `keepSame`
// hands back the objects the store already holds wherever the new answer
// equals them, so a view can tell an unchanged record (or a whole unchanged
// list) by identity alone and skip its formatting and its DOM.

/** Deep equality of JSON values (objects, arrays, strings, numbers, booleans, null). */
export function sameJson(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) {
    // NaN never comes out of JSON, but a page-made record may hold it.
    return a !== a && b !== b;
  }
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  // Records are flat for the most part: primitives are compared in place.
  // Both sides come from JSON, so no key is inherited.
  let count = 0;
  for (const k in a) {
    const x = a[k];
    const y = b[k];
    if (x !== y && !(typeof x === 'object' && sameJson(x, y)) && !(x !== x && y !== y)) return false;
    if (y === undefined && !(k in b)) return false;
    count++;
  }
  // eslint-disable-next-line no-unused-vars -- counts b's keys without building an array of them
  for (const k in b) count--;
  return count === 0;
}

// Records are never changed once parsed, so a trade's key is worked out
// once per record; the store keeps unchanged records across polls.
const tradeKeys = new WeakMap();

/** A trade's key: the engine's id when it gives one, else its market and closing time. */
export function tradeKey(t) {
  if (t == null) return '';
  const made = () => (t.id != null ? 'i' + t.id : 'm' + t.market_id + '@' + t.closed_ts);
  if (typeof t !== 'object') return made();
  let k = tradeKeys.get(t);
  if (k === undefined) tradeKeys.set(t, (k = made()));
  return k;
}

/** A position's key: its market. */
export function positionKey(p) {
  return p == null ? '' : String(p.market_id);
}

/**
 * `fresh` with every part that equals `old` replaced by the old one: the old
 * value itself when the two are equal; for two lists, each element that
 * equals the old element of the same key (`keyOf`, in order of appearance
 * for repeated keys), and the old list itself when nothing differs.
 */
export function keepSame(old, fresh, keyOf = null) {
  if (old === fresh) return old;
  if (!Array.isArray(old) || !Array.isArray(fresh) || !keyOf) return sameJson(old, fresh) ? old : fresh;
  // The usual polls: the same list again, element for element; or a few
  // new records at the top, the rest the old list from its start.
  if (old.length === fresh.length) {
    let i = 0;
    while (i < old.length && sameJson(old[i], fresh[i])) i++;
    if (i === old.length) return old;
  }
  if (old.length && fresh.length) {
    let top = 0;
    while (top < 8 && top < fresh.length && !sameJson(old[0], fresh[top])) top++;
    if (top > 0 && top < 8 && top < fresh.length) {
      let i = 0;
      while (top + i < fresh.length && i < old.length && sameJson(old[i], fresh[top + i])) i++;
      if (top + i === fresh.length) return [...fresh.slice(0, top), ...old.slice(0, i)];
    }
  }
  const byKey = new Map();
  for (const o of old) {
    const k = keyOf(o);
    const list = byKey.get(k);
    if (list) list.push(o);
    else byKey.set(k, [o]);
  }
  let changed = old.length !== fresh.length;
  const out = new Array(fresh.length);
  for (let i = 0; i < fresh.length; i++) {
    const f = fresh[i];
    const list = byKey.get(keyOf(f));
    const o = list && list.length ? list.shift() : undefined;
    if (o !== undefined && sameJson(o, f)) out[i] = o;
    else {
      out[i] = f;
      changed = true;
    }
    if (out[i] !== old[i]) changed = true;
  }
  return changed ? out : old;
}
