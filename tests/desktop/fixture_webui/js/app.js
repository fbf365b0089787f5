import { ready } from './util.js';

// The file chooser opens from a button, as the page's own "Load from file…" does.
const file = document.getElementById('chooser-file');
document.getElementById('chooser').addEventListener('click', () => file.click());

ready();
