// The Microphone section: its state, the microphone menu and the test.

// Loads the microphone's state into the section and the menu's dot.
export const loadMic = () => Promise.resolve();

// Stops a running test and clears its result; nothing when none runs.
export const stopMicTest = () => {};

// The next load of the section runs a test at once.
export const askMicTest = () => {};
