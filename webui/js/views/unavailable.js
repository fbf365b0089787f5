// The honest placeholder of a screen that this build does not have yet: the
// section says so plainly, and a sheet or dialog opened for it says the same.

import { confirmModal } from '../modal.js';
import { escapeHtml } from '../util.js';

export function renderUnavailable(el, title, what) {
  el.innerHTML =
    '<div class="notice amber">' +
    `<b>${escapeHtml(title)} is not available yet</b>` +
    `<span>${escapeHtml(what)} This build does not include it; nothing on this screen acts on your bots.</span>` +
    '</div>';
}

export function sayUnavailable(title, what) {
  return confirmModal({
    title: `${title} is not available yet`,
    body: escapeHtml(what),
    okLabel: 'OK',
  });
}
