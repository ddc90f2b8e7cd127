// The sections that show the settings record: How to dictate, Language,
// Shortcuts, General, Startup and Feedback.

import { currentSettings, loadSettings, onSettingsLoaded, saveSettings } from './settings-store.js';

const sounds = document.getElementById('sounds');

onSettingsLoaded((record) => {
  sounds.checked = record.sounds === true;
  sounds.disabled = false;
  document.getElementById('language-dot').hidden = record.language !== 'unknown';
});

sounds.addEventListener('change', () => {
  saveSettings({ sounds: sounds.checked }).then(
    () => {
      sounds.checked = currentSettings().sounds === true;
    },
    // The switch goes back to what is stored.
    () => loadSettings().catch(() => {}));
});
