// Injected at document start into the top frame of the application's own pages, once into the
// page's script world and once into the bridge's own world. Only the bridge's world holds the
// message handler "tarnwell", so no script of a page or frame can reach the shell but this one.
// In the page's world it gives the page invoke(command, args) and listen(event, handler); in the
// bridge's world it carries calls to the handler and answers and events back. The two meet
// through events on the top document, which a frame of another origin cannot reach. Calls,
// answers and events travel as JSON text, never as script text.
(() => {
  const CALL = "tarnwell:call";
  const ANSWER = "tarnwell:answer";
  const EVENT = "tarnwell:event";
  const send = (type, detail) => document.dispatchEvent(new CustomEvent(type, { detail }));
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.tarnwell;

  if (handler && !window.__TARNWELL_BRIDGE__) {
    // The shell answers a call later, by calling answer() below with the call's document and
    // number: an answer meant for a document the view has left since (a reload) must not settle
    // a call of this one that happens to bear the same number.
    const words = crypto.getRandomValues(new Uint32Array(4));
    const page = Array.from(words, (w) => w.toString(16).padStart(8, "0")).join("");
    const settle = (id, text) => send(ANSWER, JSON.stringify([id, text]));
    document.addEventListener(CALL, (e) => {
      if (typeof e.detail !== "string") return;
      const [id, message] = JSON.parse(e.detail);
      const refuse = (error) =>
        settle(id, JSON.stringify({ ok: false, error: String(error && error.message ? error.message : error) }));
      try {
        Promise.resolve(handler.postMessage({ page, id, message })).catch(refuse);
      } catch (error) {
        refuse(error);
      }
    });
    const answer = (to, id, text) => {
      if (to === page) settle(id, text);
    };
    const deliver = (event, payloadText) => send(EVENT, JSON.stringify([event, payloadText]));
    Object.defineProperty(window, "__TARNWELL_BRIDGE__", {
      value: Object.freeze({ answer, deliver }),
      writable: false,
      configurable: false,
    });
  }

  // In the bridge's world this half is never called: the page has its own.
  if (window.__TARNWELL_IPC__) return;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  document.addEventListener(ANSWER, (e) => {
    if (typeof e.detail !== "string") return;
    const [id, text] = JSON.parse(e.detail);
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    // Parsed here, the answer's keys keep the order they were written in.
    const answer = JSON.parse(text);
    if (answer.ok) call.resolve(answer.value);
    else call.reject(answer.error);
  });
  const invoke = (cmd, args) =>
    new Promise((resolve, reject) => {
      const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      const message = bytes ? { cmd, bytes: true } : { cmd, args: args === undefined ? {} : args };
      const id = nextCall++;
      const detail = JSON.stringify([id, JSON.stringify(message)]);
      pending.set(id, { resolve, reject });
      send(CALL, detail);
    });
  const listen = (event, fn) => {
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, fn);
    const unlisten = () => {
      const set = listeners.get(event);
      if (!set || !set.delete(id)) return Promise.resolve();
      return invoke("event:unlisten", { event });
    };
    return invoke("event:listen", { event }).then(() => unlisten, (error) => {
      listeners.get(event).delete(id);
      return Promise.reject(error);
    });
  };
  const deliver = (event, payloadText) => {
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(payloadText);
    for (const fn of [...set.values()]) {
      try { fn({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  document.addEventListener(EVENT, (e) => {
    if (typeof e.detail !== "string") return;
    const [event, payloadText] = JSON.parse(e.detail);
    deliver(event, payloadText);
  });
  Object.defineProperty(window, "__TARNWELL_IPC__", {
    value: Object.freeze({ invoke, listen, deliver }),
    writable: false,
    configurable: false,
  });
})();
