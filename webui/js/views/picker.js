// The strategy picker. Not part of this build yet: it never opens by itself,
// and the "Choose Strategy" button explains that it is missing.

import { sayUnavailable } from './unavailable.js';

export function maybeShowPicker() {}

export function openPicker() {
  return sayUnavailable('The strategy picker', 'Choosing a strategy for a waiting bot will be offered here.');
}
