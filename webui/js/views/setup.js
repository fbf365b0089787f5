// The exchange connection screen and credentials sheet. Not part of this
// build yet: no credential status is known, so nothing is sent to the sheet.

import { renderUnavailable, sayUnavailable } from './unavailable.js';

export function renderSetup(el) {
  renderUnavailable(el, 'The exchange connection', 'Storing your exchange API key for the live bot will be done here.');
}

export function needsSetup() {
  return false;
}

/** The credential status now held: none in this build. */
export async function refreshStatus() {
  return null;
}

export function openCredentialsModal() {
  return sayUnavailable('The credentials sheet', 'Entering your exchange API key will be done here.');
}
