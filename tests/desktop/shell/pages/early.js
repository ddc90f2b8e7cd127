// Runs first: what the page saw before any later script, and what the policy blocked.
globalThis.langAtStart = globalThis.ORL_UI_LANG;
globalThis.violations = [];
document.addEventListener('securitypolicyviolation', (event) => {
  globalThis.violations.push(event.effectiveDirective || event.violatedDirective);
});
