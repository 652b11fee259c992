// The page's side of the command bridge, injected into every page before its own scripts.
// invoke(name, args) sends JSON text, or the bytes of an ArrayBuffer or typed array (as base64,
// since typed arrays reach the native side as plain objects), and
// gives a promise; listen(event, handler) gives a function that stops listening. The native
// side answers through __ZELVIO__._reply and _event with values it wrote as JSON, and raw
// binary answers through _replyBytes as an ArrayBuffer.
#include "desktop_internal.h"

namespace zv::host {

const char* page_bridge_script() {
  return R"JS((() => {
  if (window.__ZELVIO__) return;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const post = (m) => window.webkit.messageHandlers.zelvio.postMessage(m);
  const asBytes = (a) => {
    if (a instanceof ArrayBuffer) return new Uint8Array(a);
    if (ArrayBuffer.isView(a)) return new Uint8Array(a.buffer, a.byteOffset, a.byteLength);
    return null;
  };
  const base64 = (u8) => {
    let s = '';
    for (let i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const z = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        try {
          const bytes = asBytes(args);
          if (bytes) post({ id, cmd: String(cmd), bytes: base64(bytes) });
          else post({ id, cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) });
        } catch (e) {
          pending.delete(id);
          reject(String(e));
        }
      });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    _reply(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value);
      else p.reject(value);
    },
    _replyBytes(id, b64) {
      const s = atob(b64);
      const u8 = new Uint8Array(s.length);
      for (let i = 0; i < s.length; i++) u8[i] = s.charCodeAt(i);
      z._reply(id, true, u8.buffer);
    },
    _event(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const h of [...set]) {
        try { h({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, '__ZELVIO__', { value: Object.freeze(z) });
})();
)JS";
}

}  // namespace zv::host
