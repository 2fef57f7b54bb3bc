// The page side of the desktop bridge, injected before any page script runs (only into pages
// of the front end's own scheme, main frame only). It is the whole wire protocol:
//
//   window.__QM__.invoke(name, args)  -> Promise. `args` is an object of named arguments, or a
//       Uint8Array / ArrayBuffer sent as a raw byte payload. Resolves with the command's JSON
//       result, rejects with its error value (normally a string).
//   window.__QM__.listen(event, fn)   -> Promise of an unlisten function. `fn` gets
//       {event, payload} for each event the program (or another page) emits.
//   window.__QM__.emit(event, payload) -> Promise; sends an event to the program's listeners.
//   new window.__QM__.Channel(fn)      a channel argument: put it in `args`; the program's
//       messages on it reach `fn` in the order sent. It serialises as "__CHANNEL__:<id>".
//   window.__QM__.breadcrumb(message, category) -> Promise; with the crash-report bridge on
//       (the "sentry" plugin), records a step that a later error report carries. Uncaught
//       errors and rejected promises are then reported by themselves as
//       plugin:sentry|event {level, message, stack, url}. Without the bridge both do nothing.
//   window.__QM__.startDrag(paths) -> Promise; drags the files (absolute paths) out of the
//       window (plugin:drag|start_drag {item: paths}).
//
// Messages to the program are JSON texts posted to the "qm" message handler:
//   {"kind":"invoke","id":N,"cmd":name,"args":value}  or  ...,"bytes":"<base64>"}
//   {"kind":"emit","event":name,"payload":value}
// The program answers by calling __settle(id, ok, value), __event(name, payload) and
// __channel(id, message); those three are internal.
(function () {
  if (window.__QM__) return;
  const CRASH_BRIDGE = false;
  const post = (msg) => window.webkit.messageHandlers.qm.postMessage(JSON.stringify(msg));
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();
  let nextId = 1;

  function toBase64(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000)
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextId++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    toJSON() { return "__CHANNEL__:" + this.id; }
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      const msg = { kind: "invoke", id, cmd };
      if (args instanceof ArrayBuffer) args = new Uint8Array(args);
      if (args instanceof Uint8Array) msg.bytes = toBase64(args);
      else msg.args = args === undefined ? {} : args;
      try { post(msg); } catch (e) { pending.delete(id); reject(String(e)); }
    });
  }

  function listen(event, fn) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(fn);
    return Promise.resolve(() => listeners.get(event).delete(fn));
  }

  function emit(event, payload) {
    post({ kind: "emit", event, payload: payload === undefined ? null : payload });
    return Promise.resolve();
  }

  // Links meant for a new window (target _blank, or Ctrl/Shift held) with a web, mail or phone
  // scheme open with the system's handler instead of in the page.
  document.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    const a = e.target && e.target.closest ? e.target.closest("a[href]") : null;
    if (!a) return;
    let url;
    try { url = new URL(a.href, location.href); } catch (_) { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href });
  });

  const text = (v) => (v === undefined || v === null ? null : String(v));
  function breadcrumb(message, category) {
    if (!CRASH_BRIDGE) return Promise.resolve();
    return invoke("plugin:sentry|breadcrumb", { message: String(message), category: category ? String(category) : "default" });
  }
  if (CRASH_BRIDGE) {
    const report = (fields) => invoke("plugin:sentry|event", fields).catch(() => {});
    window.addEventListener("error", (e) => report({
      level: "error", message: text(e.message) || "error",
      stack: text(e.error && e.error.stack), url: text(e.filename) }));
    window.addEventListener("unhandledrejection", (e) => {
      const r = e.reason;
      report({ level: "error", message: text(r && r.message !== undefined ? r.message : r) || "unhandled rejection",
               stack: text(r && r.stack), url: text(location.href) });
    });
  }
  const startDrag = (paths) => invoke("plugin:drag|start_drag", { item: paths });

  Object.defineProperty(window, "__QM__", { value: Object.freeze({
    invoke, listen, emit, Channel, breadcrumb, startDrag,
    __settle(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      (ok ? p.resolve : p.reject)(value);
    },
    __event(event, payload) {
      const set = listeners.get(event);
      if (set) for (const fn of Array.from(set)) { try { fn({ event, payload }); } catch (e) { console.error(e); } }
    },
    __channel(id, message) {
      const ch = channels.get(id);
      if (ch) ch.onmessage(message);
    },
  }) });
})();
