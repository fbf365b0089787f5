// The update prompt. Not part of this build yet: no checks run and no update
// is ever on offer.

export function initUpdates() {}

export function pendingUpdate() {
  return null;
}

export async function checkNow() {
  return null;
}
