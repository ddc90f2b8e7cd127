// Runs before the inline script: collects what the policy refuses.
globalThis.violations = [];
document.addEventListener('securitypolicyviolation', (event) => {
  globalThis.violations.push(event.effectiveDirective || event.violatedDirective);
});
