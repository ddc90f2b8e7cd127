#pragma once
// The script put into every page before its own: the page-side interface of
// the shell as the global object `orlShell`.
//
//   orlShell.invoke(command, args)      -> promise of the JSON answer; rejects
//                                          with the error text itself
//   orlShell.event.listen(name, handler) -> promise of a function that stops
//                                          listening; handler gets {event, payload}
//   orlShell.event.unlisten(name, handler)
//   orlShell.window.close(), orlShell.window.startDragging() -> promises
//
// A press on an element marked `data-drag-region` starts dragging the window.

namespace orlavine::platform::linux_backend {

inline constexpr const char* kPageScript = R"JS(
(() => {
  if (globalThis.orlShell) return;
  const channel = globalThis.webkit && globalThis.webkit.messageHandlers &&
    globalThis.webkit.messageHandlers.orlavine;
  const post = (message) => {
    if (!channel) return Promise.reject('the shell is not available');
    return channel.postMessage(JSON.stringify(message)).then(
      (reply) => {
        const envelope = JSON.parse(reply);
        if (envelope.ok) return envelope.value;
        throw envelope.error;
      },
      (error) => { throw String(error && error.message !== undefined ? error.message : error); });
  };
  const listeners = new Map();
  const unlisten = (name, handler) => {
    const set = listeners.get(String(name));
    if (set) set.delete(handler);
  };
  const listen = (name, handler) => {
    const key = String(name);
    if (typeof handler !== 'function') return Promise.reject('the handler must be a function');
    if (!listeners.has(key)) listeners.set(key, new Set());
    listeners.get(key).add(handler);
    return Promise.resolve(() => unlisten(key, handler));
  };
  const deliver = (name, payloadJson) => {
    const set = listeners.get(name);
    if (!set) return;
    const payload = JSON.parse(payloadJson);
    for (const handler of [...set]) {
      try { handler({ event: name, payload }); } catch (error) { console.error(error); }
    }
  };
  Object.defineProperty(globalThis, '__orlavineDeliver', { value: deliver });
  globalThis.orlShell = Object.freeze({
    invoke: (command, args) => post({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args }),
    event: Object.freeze({ listen, unlisten }),
    window: Object.freeze({
      close: () => post({ kind: 'window', op: 'close' }),
      startDragging: () => post({ kind: 'window', op: 'startDragging' }),
    }),
  });
  globalThis.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.closest('[data-drag-region]')) return;
    event.preventDefault();
    post({ kind: 'window', op: 'startDragging' }).catch(() => {});
  }, true);
})();
)JS";

}  // namespace orlavine::platform::linux_backend
