// The confirmation and input dialogs, both shown in the one dialog host
// `modal` of the page. `body` is markup: a caller escapes any data it puts in.
// One dialog at a time; each is opened by a user's action on a page that the
// open dialog covers.

function open({ title, body, okLabel = 'Confirm', danger = false, prompt = false, placeholder = '' }) {
  const host = document.getElementById('modal');
  const titleEl = document.getElementById('modal-title');
  const bodyEl = document.getElementById('modal-body');
  const ok = document.getElementById('modal-ok');
  const cancel = document.getElementById('modal-cancel');
  titleEl.textContent = title ?? '';
  bodyEl.innerHTML = body ?? '';
  host.querySelectorAll('.modal-input').forEach((n) => n.remove());
  let input = null;
  if (prompt) {
    input = document.createElement('input');
    input.type = 'text';
    input.className = 'modal-input';
    input.autocomplete = 'off';
    input.placeholder = placeholder || '';
    bodyEl.after(input);
    setTimeout(() => input.focus(), 30);
  }
  ok.textContent = okLabel;
  ok.className = danger ? 'btn btn-red' : 'btn btn-primary';
  host.classList.remove('hidden');

  return new Promise((resolve) => {
    const end = (confirmed) => {
      host.classList.add('hidden');
      ok.removeEventListener('click', onOk);
      cancel.removeEventListener('click', onCancel);
      document.removeEventListener('keydown', onKey, true);
      if (prompt) {
        const v = confirmed ? input.value.trim() : '';
        resolve(v ? v : null);
      } else resolve(!!confirmed);
    };
    const onOk = () => end(true);
    const onCancel = () => end(false);
    const onKey = (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        end(false);
      } else if (e.key === 'Enter' && prompt) {
        e.preventDefault();
        end(true);
      }
    };
    ok.addEventListener('click', onOk);
    cancel.addEventListener('click', onCancel);
    document.addEventListener('keydown', onKey, true);
  });
}

/** Answers true (OK) or false (Cancel, Escape). */
export function confirmModal({ title, body, okLabel, danger } = {}) {
  return open({ title, body, okLabel, danger });
}

/** Answers the typed text, trimmed, or null when it is blank or cancelled. */
export function promptModal({ title, body, placeholder, okLabel } = {}) {
  return open({ title, body, okLabel, prompt: true, placeholder });
}

/** Asks for the name a preset is saved under; answers it like promptModal. */
export function presetNameModal(title, body, okLabel) {
  return promptModal({ title, body, okLabel, placeholder: 'My strategy' });
}
