// The connection gate of an ordinary browser: the form that asks for the
// bots' address, ports and token, probes both bots and, when one answers,
// takes the settings and opens the app. Also the shell diagnostics it shows.

import { store, DEFAULT_SETTINGS } from './state.js';
import { Api } from './api.js';
import { bridgeFacts, BRIDGE_NAME } from './shell.js';
import { $ } from './util.js';
import { refreshStatus } from './views/setup.js';
import { showApp } from './chrome.js';

export function shellDiagnostics() {
  const line = (label, value) => `${label.padEnd(16)} : ${value}`;
  const facts = bridgeFacts();
  const name = `window.${BRIDGE_NAME}`;
  if (facts) {
    return [
      line(name, 'present'),
      line('invoke', facts.invoke ? 'available' : 'MISSING'),
      line('namespaces', facts.namespaces.length ? facts.namespaces.join(', ') : '(none)'),
    ].join('\n');
  }
  return [
    line(name, 'MISSING'),
    '→ running as a plain web page, not inside the app shell.',
    `  In the packaged app this means the window's option that puts ${name} into the page is off.`,
  ].join('\n');
}

function gateMessage(text) {
  const msg = $('#gate-msg');
  msg.className = 'gate-msg';
  msg.textContent = text || '';
}

const portOr = (v, fallback) => {
  const p = parseInt(String(v ?? '').trim(), 10);
  return Number.isFinite(p) && p > 0 ? p : fallback;
};

export function showGate(message = '') {
  const s = store.settings;
  $('#gate-host').value = s.host || DEFAULT_SETTINGS.host;
  $('#gate-live-port').value = String(portOr(s.livePort, DEFAULT_SETTINGS.livePort));
  $('#gate-sim-port').value = String(portOr(s.simPort, DEFAULT_SETTINGS.simPort));
  $('#gate-token').value = s.token || '';
  gateMessage(message);
  $('#gate-diag').textContent = shellDiagnostics();
  $('#gate').classList.remove('hidden');
  $('#app').classList.add('hidden');
}

let connecting = false;

export async function tryConnect() {
  if (connecting) return;
  const host = $('#gate-host').value.trim() || DEFAULT_SETTINGS.host;
  const livePort = portOr($('#gate-live-port').value, DEFAULT_SETTINGS.livePort);
  const simPort = portOr($('#gate-sim-port').value, DEFAULT_SETTINGS.simPort);
  const token = $('#gate-token').value.trim();
  const button = $('#gate-connect');
  connecting = true;
  button.disabled = true;
  gateMessage('Connecting…');
  const addr = host.replace(/^https?:\/\//i, '').split(':')[0];
  const probe = (port) =>
    new Api(`http://${addr}:${port}`, token).status().then(
      () => true,
      () => false,
    );
  const [liveUp, simUp] = await Promise.all([probe(livePort), probe(simPort)]);
  button.disabled = false;
  connecting = false;
  if (!liveUp && !simUp) {
    gateMessage('Could not reach either bot. Check the address, ports and token.');
    return;
  }
  store.saveSettings({ host, livePort, simPort, token });
  if (simUp && !liveUp) store.setMode('paper');
  else if (liveUp && !simUp) store.setMode('live');
  await refreshStatus().catch(() => {});
  showApp();
  store.start();
}
