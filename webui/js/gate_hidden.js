// Runs as a classic script from inside #gate, before the form is read: in the
// desktop window (whose bridge is present before any script) the gate is
// hidden at once, so its form never shows there, not even for a moment.
if (window.__VELMARIN__) document.getElementById('gate').classList.add('hidden');
