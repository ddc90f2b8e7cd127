es_MX:pt:C
globalThis.ORL_I18N_DATA = {"languages":[{"code":"pt-BR"},{"code":"pt-PT"},{"code":"es-419","variantOf":"es-419"},7,{"code":null}],"catalogs":{"pt-BR":[],"es-419":{"a_b":"{x}{x}"}}};;;  