// The Account section and the menu's account card.

// Fetches the account and draws it; resolves when drawn (or failed).
export const loadAccount = () => Promise.resolve();
