// Injected at document start into the top frame of the application's own pages. It gives the
// page invoke(command, args) and listen(event, handler); answers and events arrive as JSON text
// through the reply-capable message handler "tarnwell" and deliver(), never as script text.
(() => {
  if (window.__TARNWELL_IPC__) return;
  const handler = window.webkit.messageHandlers.tarnwell;
  const listeners = new Map();
  let nextId = 1;
  const invoke = (cmd, args) => {
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const message = bytes ? { cmd, bytes: true } : { cmd, args: args === undefined ? {} : args };
    // The answer comes as JSON text: parsed here, its keys keep the order they were written in.
    return handler.postMessage(message).then((text) => {
      const answer = JSON.parse(text);
      return answer.ok ? answer.value : Promise.reject(answer.error);
    });
  };
  const listen = (event, fn) => {
    const id = nextId++;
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
  Object.defineProperty(window, "__TARNWELL_IPC__", {
    value: Object.freeze({ invoke, listen, deliver }),
    writable: false,
    configurable: false,
  });
})();
