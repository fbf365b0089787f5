export function ready() {
  document.getElementById('status').textContent = 'ready';
}
