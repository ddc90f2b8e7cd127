// Microphone functions shared by the pages. The desktop pages reach the
// device list through the back end; only the matching lives here.

// The menu value and finder id that stand for the system's default device.
export const DEFAULT_ID = 'default';

// The saved choice's record in the list: same id first, then the first record
// with exactly the same non-empty label.
export function matchMic(choice, mics) {
  if (!choice || !Array.isArray(mics) || mics.length === 0) return null;
  if (choice.id != null) {
    const byId = mics.find((m) => m && m.id === choice.id);
    if (byId) return byId;
  }
  if (typeof choice.label === 'string' && choice.label !== '') {
    return mics.find((m) => m && m.label === choice.label) || null;
  }
  return null;
}

// What to store after the finder heard device `id`: nothing (Automatic) for
// the system's default, so that the choice follows later changes of the
// default; else the id with the list's label, or `label` when the list has
// none.
export function foundChoice(id, mics, label = '') {
  const mic = Array.isArray(mics) ? mics.find((m) => m && m.id === id) : null;
  if (!id || id === DEFAULT_ID || (mic && mic.isDefault)) return null;
  return { id, label: (mic && mic.label) || label || '' };
}
