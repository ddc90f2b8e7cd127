de_DE.UTF-8:en
// The catalogue.
globalThis.ORL_I18N_DATA = {"languages":[{"code":"en"},{"code":"de"},{"code":"es"},{"code":"es-419","variantOf":"es"}],"catalogs":{"en":{"tray_quit":"Quit {name}","count":"{count} left"},"de":{"tray_quit":"{name} beenden"},"es":{"tray_quit":"Salir"},"es-419":{"count":""}}};
