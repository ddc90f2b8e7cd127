// Module hooks: the .js files under ui/ are ES modules.
const ui = new URL('../../../ui/', import.meta.url).href;

export async function load(url, context, nextLoad) {
  if (url.startsWith(ui) && new URL(url).pathname.endsWith('.js'))
    return nextLoad(url, { ...context, format: 'module' });
  return nextLoad(url, context);
}
