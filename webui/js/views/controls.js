// The strategy controls. Not part of this build yet: the view says so and
// nothing here changes the engine's configuration.

import { renderUnavailable } from './unavailable.js';

export function renderControls(el) {
  renderUnavailable(el, 'Strategy controls', 'Editing the strategy settings and presets will live here.');
}

/** Empties the strategy draft; there is none yet. */
export function resetControlsDraft() {}
