// The legal documents and their acceptance screen. Not part of this build
// yet. Live trading needs an accepted current version, so until the screen
// exists the live gate answers no after saying why; the shell refuses a live
// engine without a recorded acceptance in any case.

import { sayUnavailable } from './views/unavailable.js';

export async function ensureAccepted() {
  await sayUnavailable(
    'The legal documents screen',
    'Live trading starts only after you have read and accepted the current legal documents, and that screen is not in this build. You stay on the simulation bot.',
  );
  return false;
}

export function showDocs() {
  return sayUnavailable('The legal documents reader', 'The licence, risk disclosure, privacy and refund policies will be readable here.');
}
