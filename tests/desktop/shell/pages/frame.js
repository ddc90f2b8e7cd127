// Inside a frame of the page: what the window's start script told it.
globalThis.orlShell.invoke('report', { what: 'frame-lang', data: globalThis.ORL_UI_LANG === undefined ? null : globalThis.ORL_UI_LANG });
