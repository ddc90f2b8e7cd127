POSIX
globalThis.ORL_I18N_DATA = {"languages":