// The strategy screens' arithmetic, imported straight into node: the
// built-in presets and groups against the controls they feed, which preset
// is active, when a preset matches the engine, the summaries, the
// units of the boxes, what a typed entry stages, and the picker's amount.

import './node_storage.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const { store } = await import('../../webui/js/state.js');
const c = { ...(await import('../../webui/js/strategy.js')), ...(await import('../../webui/js/views/controls.js')) };
const { currentBalance, amountText, savedSubtitle } = await import('../../webui/js/views/picker.js');

const sample = c.PRESETS.find((p) => p.id === 'sample');

// Keys that only a preset sets: no control edits them.
const PRESET_ONLY = ['agnostic_side', 'agnostic_max_hours_to_close', 'agnostic_hold_floor'];
// What a sport chip stages: the all-sports engine's pick, another engine's blocklist.
const CHIP_LISTS = ['agnostic_categories', 'sports_disabled'];
const overrideFor = (key) => Object.values(c.OVERRIDES).find((o) => o.field === key || o.general === key);

/** A value a slider with these bounds shows as it is: within them and on a step. */
function assertOnSlider(value, { min, max, step }, where) {
  assert.equal(typeof value, 'number', where);
  assert.ok(value >= min - 1e-9 && value <= max + 1e-9, `${where}: ${value} outside ${min}..${max}`);
  const steps = (value - min) / step;
  assert.ok(Math.abs(steps - Math.round(steps)) < 1e-6, `${where}: ${value} is off the slider's step ${step}`);
}

test('the built-in presets: complete for the strategy model and within its controls', () => {
  assert.deepEqual(c.PRESETS.map((p) => p.id), ['sample', 'custom']);
  const grouped = c.GROUPS.flatMap((g) => g.keys);
  for (const p of c.PRESETS) {
    assert.ok(typeof p.name === 'string' && p.name && typeof p.sub === 'string' && p.sub, p.id);
    // Applying one moves any engine onto the all-sports strategy, sets the
    // keys by which the active preset is told, and leaves the stop-loss off.
    assert.equal(p.fields.strategy, c.FAVORITES, p.id);
    for (const key of ['agnostic_min_entry_price', 'agnostic_max_entry_price', 'agnostic_hold_minutes', 'sl_pct']) {
      assert.ok(c.has(p.fields, key), `${p.id} sets ${key}`);
    }
    assert.equal(c.stopLossOn(p.fields.sl_pct), false, `${p.id} starts with the stop-loss off`);
    assert.ok(p.fields.agnostic_min_entry_price <= p.fields.agnostic_max_entry_price, `${p.id}: its band is a band`);
    for (const [key, value] of Object.entries(p.fields)) {
      const where = `${p.id}.${key}`;
      if (PRESET_ONLY.includes(key)) {
        assert.ok(!c.CONTROLS[key] && !grouped.includes(key), `${where} is edited by no control`);
        continue;
      }
      // Counted by a group, so a closed group still shows what a preset changed inside it.
      assert.ok(grouped.includes(key), `${where} is counted by a group`);
      const control = c.CONTROLS[key];
      const override = overrideFor(key);
      if (control?.kind === 'switch') assert.equal(typeof value, 'boolean', where);
      else if (key === 'sl_pct') assert.equal(value, c.STOP_LOSS.off, `${where}: off is the one value past the slider`);
      else if (control) assertOnSlider(value, control, where);
      else if (override?.field === key) {
        assert.ok(c.isObject(value), where);
        for (const [sport, v] of Object.entries(value)) assertOnSlider(v, override, `${where}.${sport}`);
      } else if (override) assertOnSlider(value, override, where);
      else if (key === 'agnostic_categories') assert.ok(Array.isArray(value) && value.every((s) => typeof s === 'string' && s), where);
      else if (key !== 'strategy') assert.fail(`${where} is a key the strategy model doesn't know`);
    }
  }
  // The sample preset clears every per-sport value it does not set.
  for (const o of Object.values(c.OVERRIDES)) assert.ok(c.isObject(sample.fields[o.field]), `sample sets ${o.field}`);
});

test('each built-in preset is found again on any engine it was applied to, and only there', () => {
  store.savedPresets = [];
  store.lastAppliedPresetID = null;
  const engines = {
    fresh: {},
    other: { strategy: 'momentum', sports_disabled: ['nfl'], sports_available: ['nfl', 'nba'] },
    tuned: { ...structuredClone(sample.fields), agnostic_categories: ['soccer', 'tennis'], max_positions: 3, agnostic_max_entry_price: 0.96 },
  };
  // The engine answers its configuration as JSON, its plain numbers perhaps
  // a hair off (maps are compared by their text, so theirs come back as sent).
  const reported = (cfg, by) =>
    Object.fromEntries(Object.entries(JSON.parse(JSON.stringify(cfg))).map(([k, v]) => [k, typeof v === 'number' ? v + by : v]));
  for (const [name, engine] of Object.entries(engines)) {
    for (const p of c.PRESETS) {
      const where = `${p.id} on the ${name} engine`;
      assert.equal(c.activePresetId(engine, structuredClone(p.fields)), p.id, `${where}, picked and not yet applied`);
      for (const by of [0, 1e-9, -0.004]) {
        const applied = reported({ ...engine, ...p.fields }, by);
        assert.equal(c.matches(p.fields, applied), true, `${where}, reported ${by} off`);
        assert.equal(c.activePresetId(applied, {}), p.id, `${where}, applied`);
        for (const other of c.PRESETS.filter((o) => o !== p)) assert.equal(c.matches(other.fields, applied), false, `${other.id} is not ${where}`);
      }
    }
  }
});

test('the groups: each key counted once, and every change the view can stage counted', () => {
  assert.deepEqual(c.GROUPS.map((g) => [g.id, g.open]), [['big', true], ['tune', true], ['rare', false]]);
  const grouped = c.GROUPS.flatMap((g) => g.keys);
  assert.deepEqual([...new Set(grouped)], grouped, 'no key in two groups');
  const stageable = [
    ...Object.keys(c.CONTROLS), ...Object.values(c.OVERRIDES).map((o) => o.field), ...CHIP_LISTS,
    ...c.PRESETS.flatMap((p) => Object.keys(p.fields)).filter((k) => !PRESET_ONLY.includes(k)),
  ];
  for (const key of stageable) assert.ok(grouped.includes(key), `${key} is counted by a group`);
  for (const key of grouped) assert.ok(stageable.includes(key), `${key} can be staged`);
});

test('matches: numbers within 0.005, lists in any order, objects by their JSON text', () => {
  const cfg = { a: 0.85, l: ['tennis', 'soccer'], o: { tennis: 0.5, soccer: 0.7 }, s: 'x', b: true };
  const cases = [
    [{ a: 0.854 }, true], [{ a: 0.856 }, false], [{ a: '0.85' }, false],
    [{ l: ['soccer', 'tennis'] }, true], [{ l: ['tennis'] }, false], [{ missing: [] }, true], [{ missing: ['x'] }, false],
    [{ o: { tennis: 0.5, soccer: 0.7 } }, true], [{ o: { soccer: 0.7, tennis: 0.5 } }, false], [{ missing: {} }, true],
    [{ s: 'x', b: true }, true], [{ b: 1 }, false], [{}, true],
  ];
  for (const [fields, want] of cases) assert.equal(c.matches(fields, cfg), want, JSON.stringify(fields));
});

test('the active preset: marker, last applied, first match, sample band, custom, none', () => {
  const saved = { id: 'p1', name: 'Mine', fields: { agnostic_min_entry_price: 0.8 } };
  const twin = { id: 'p2', name: 'Twin', fields: { agnostic_min_entry_price: 0.8 } };
  store.savedPresets = [null, 'bad', { id: 'p0', name: 'no fields' }, saved, twin];
  store.lastAppliedPresetID = null;
  const on = { strategy: 'market_favorites', agnostic_min_entry_price: 0.8, agnostic_max_entry_price: 0.93, agnostic_hold_minutes: 10 };
  assert.deepEqual(c.savedPresets().map((p) => p.id), ['p1', 'p2'], 'damaged entries are skipped');
  assert.equal(c.activePresetId(null, {}), null);
  assert.equal(c.activePresetId(on, { __presetId: 'p9' }), 'p9');
  assert.equal(c.activePresetId(on, {}), 'p1');
  store.lastAppliedPresetID = 'p2';
  assert.equal(c.activePresetId(on, {}), 'p2');
  assert.equal(c.activePresetName(on, {}), 'Twin');
  store.savedPresets = [];
  const band = (lo, hi, hold) => ({ strategy: 'market_favorites', agnostic_min_entry_price: lo, agnostic_max_entry_price: hi, agnostic_hold_minutes: hold });
  assert.equal(c.activePresetId(band(0.85, 0.93, 10), {}), 'sample');
  assert.equal(c.activePresetId(band(0.854, 0.926, 10.2), {}), 'sample');
  assert.equal(c.activePresetId(band(0.85, 0.93, 10.3), {}), 'custom');
  assert.equal(c.activePresetId(band(0.85, 0.95, 10), {}), 'custom');
  assert.equal(c.activePresetId(band(0.85, 0.95, 10), { agnostic_max_entry_price: 0.93 }), 'sample', 'the draft counts');
  assert.equal(c.activePresetId({ strategy: 'momentum' }, {}), null);
  assert.equal(c.activePresetName({ strategy: 'momentum' }, {}), 'momentum');
  assert.equal(c.activePresetId({ strategy: 'momentum' }, structuredClone(sample.fields)), 'sample');
  assert.equal(c.activePresetName({}, {}), '—');
  assert.equal(c.activePresetId({}, {}), null, 'no strategy at all is not ours');
});

test('the sample preset is told by its own band; the stop-loss by one threshold', () => {
  // Moving any of the sample preset's band keys past its tolerance leaves the sample.
  const fields = structuredClone(sample.fields);
  assert.equal(c.activePresetId(fields, {}), 'sample');
  for (const [key, by] of [['agnostic_min_entry_price', 0.006], ['agnostic_max_entry_price', -0.006], ['agnostic_hold_minutes', 0.3]]) {
    assert.equal(c.activePresetId({ ...fields, [key]: fields[key] + by }, {}), 'custom', key);
    assert.equal(c.activePresetId({ ...fields, [key]: fields[key] + by / 2 }, {}), 'sample', key);
  }
  const cases = [[0.35, true], [0.9, true], [0.949, true], [0.95, false], [0.99, false], [1, false], [null, false], [undefined, false], ['x', false], ['0.3', true]];
  for (const [sl, on] of cases) assert.equal(c.stopLossOn(sl), on, String(sl));
  assert.equal(c.stopLossOn(c.STOP_LOSS.off), false);
  assert.equal(c.stopLossOn(c.STOP_LOSS.on), true);
  for (const p of c.PRESETS) assert.equal(c.stopLossOn(p.fields.sl_pct), false, `${p.id} starts with the stop-loss off`);
});

test('summaries of saved presets, here and on the picker', () => {
  const f = { agnostic_min_entry_price: 0.85, agnostic_max_entry_price: 0.93, tp_pct: 0.25, agnostic_categories: ['tennis'] };
  assert.equal(c.presetSummary(f), 'All sports · 85%–93% · cash out +25% · 1 sport');
  assert.equal(c.presetSummary({ ...f, agnostic_categories: ['tennis', 'soccer'] }), 'All sports · 85%–93% · cash out +25% · 2 sports');
  assert.equal(c.presetSummary({ agnostic_min_entry_price: 0.85 }), 'All sports');
  assert.equal(c.presetSummary({}), 'All sports');
  assert.equal(savedSubtitle(f), '85%–93% · cash out +25% · 1 sport');
  assert.equal(savedSubtitle({ agnostic_categories: [] }), '');
});

test('units: percent, minutes from seconds, hours, money, multiples', () => {
  const cases = [
    ['agnostic_min_entry_price', 0.85, '85'], ['stale_scan_seconds', 1800, '30'], ['max_hold_seconds', 21600, '6.0'],
    ['simple_target_profit', 1, '1.00'], ['liquidity_min_depth_ratio', 1.5, '1.5'], ['max_positions', 10, '10'],
    ['agnostic_hold_minutes', 10.2, '10'], ['scan_interval_seconds', 5, '5'], ['ov_prog_tennis', 0.5, '50'], ['ov_hold_soccer', 4, '4'],
  ];
  for (const [key, stored, shown] of cases) assert.equal(c.shownValue(key, stored), shown, key);
});

test('a typed entry: clamped with a reason, refused when not a number, nothing when unchanged', () => {
  const lo = c.CONTROLS.agnostic_min_entry_price;
  assert.deepEqual(c.readTyped('agnostic_min_entry_price', '150', lo, 0.85), { value: 0.95, note: 'Kept at 95%, the highest allowed (50% to 95%).' });
  assert.deepEqual(c.readTyped('agnostic_min_entry_price', '-5', lo, 0.85), { value: 0.5, note: 'Kept at 50%, the lowest allowed (50% to 95%).' });
  assert.deepEqual(c.readTyped('agnostic_min_entry_price', '88.5', lo, 0.85), { value: 0.885, note: null }, 'typed precision is kept');
  assert.deepEqual(c.readTyped('agnostic_min_entry_price', '88,5', lo, 0.85), { value: 0.885, note: null });
  assert.equal(c.readTyped('agnostic_min_entry_price', '85', lo, 0.85), null);
  assert.deepEqual(c.readTyped('agnostic_min_entry_price', '99', lo, 0.95), { note: 'Kept at 95%, the highest allowed (50% to 95%).' });
  for (const bad of ['abc', '', '  ', 'NaN', 'Infinity', '1e999', '12abc']) {
    assert.deepEqual(c.readTyped('agnostic_min_entry_price', bad, lo, 0.85), { note: 'Not a number — enter a value from 50% to 95%.' }, bad);
  }
  assert.deepEqual(c.readTyped('stale_scan_seconds', '45', c.CONTROLS.stale_scan_seconds, 1800), { value: 2700, note: null });
  assert.deepEqual(c.readTyped('max_hold_seconds', '30', c.CONTROLS.max_hold_seconds, 21600), { value: 86400, note: 'Kept at 24.0 h, the highest allowed (0.5 h to 24.0 h).' });
  assert.deepEqual(c.readTyped('simple_target_profit', '0', c.CONTROLS.simple_target_profit, 1), { value: 0.25, note: 'Kept at $0.25, the lowest allowed ($0.25 to $25.00).' });
  assert.deepEqual(c.readTyped('ov_sl_tennis', '5', c.OVERRIDES.sl, 0.35), { value: 0.1, note: 'Kept at 10%, the lowest allowed (10% to 99%).' });
});

test('the picker starts from the balance, and shows whole dollars when it is one', () => {
  const cases = [
    [{ balance: 250 }, null, 250], [{ balance: 0 }, null, 100], [null, { starting_balance: 75 }, 75], [null, null, 100],
    [{ balance: -12.5 }, null, -12.5], [{ balance: 'x' }, null, 100], [{ balance: null }, { starting_balance: 40 }, 40],
  ];
  for (const [status, config, want] of cases) assert.equal(currentBalance(status, config), want, JSON.stringify([status, config]));
  assert.deepEqual([99.999, 100, 12.5, 80.004, 80.006].map(amountText), ['100', '100', '12.50', '80', '80.01']);
});

test('a per-sport value stages its whole map; a mode switch empties the draft', () => {
  store.config = { agnostic_hold_overrides: { soccer: 4 }, sl_pct_overrides: null };
  c.resetControlsDraft();
  c.stageControl('ov_hold_tennis', 12);
  c.stageControl('ov_sl_hockey', 0.2);
  c.stageControl('ov_hold_cricket', 0);
  c.stageControl('max_positions', 7);
  assert.deepEqual(c.controlsDraft(), {
    agnostic_hold_overrides: { soccer: 4, tennis: 12, cricket: 0 },
    sl_pct_overrides: { hockey: 0.2 },
    max_positions: 7,
  });
  assert.deepEqual(store.config.agnostic_hold_overrides, { soccer: 4 }, 'the engine map is copied, never changed');
  assert.equal(c.effective('max_positions', 10, store.config, c.controlsDraft()), 7);
  c.resetControlsDraft();
  assert.deepEqual(c.controlsDraft(), {});
  assert.equal(c.effective('max_positions', 10, store.config, c.controlsDraft()), 10);
  store.config = null;
});
