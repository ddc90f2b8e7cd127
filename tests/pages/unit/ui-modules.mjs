// Loaded with `node --import` before the pure-module tests. Everything under
// ui/ is embedded into the program, so ui/ carries no package.json to declare
// its scripts ES modules; node 18 would otherwise read them as CommonJS.
import { register } from 'node:module';

register('./ui-modules-hooks.mjs', import.meta.url);
