import { ready } from './util.js';

// The file chooser opens from a button, as the page's own "Load from file…" does.
const file = document.getElementById('chooser-file');
document.getElementById('chooser').addEventListener('click', () => file.click());
// The file chosen shows as the page's colour, for a test that drives the
// chooser without a driver: green for one file named key.pem.
file.addEventListener('change', () => {
  if (file.files.length === 1 && file.files[0].name === 'key.pem') document.body.style.background = '#20a040';
});

ready();
