// The "Run on a server" screen. Not part of this build yet.

import { renderUnavailable } from './unavailable.js';

export function renderServer(el) {
  renderUnavailable(el, 'Running on your own server', 'Moving the bots to a Linux server of yours will be set up here.');
}
