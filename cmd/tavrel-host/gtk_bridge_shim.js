// The page's side of the host bridge, injected before any page script.
// Host.<Method>(...) posts the name and arguments and resolves with the
// host's JSON result or rejects with its error text. Host events arrive
// through one fixed function, which no page script can replace.
(function () {
  "use strict";
  const handler = window.webkit.messageHandlers.tavrelHost;
  const listeners = new Map();
  function call(name, args) {
    return handler.postMessage(JSON.stringify({ name: name, args: args })).then(
      (reply) => JSON.parse(reply),
      // The page receives the error text itself ("code: message").
      (err) => { throw String(err && err.message !== undefined ? err.message : err); });
  }
  const host = new Proxy(Object.freeze({}), {
    get: (_, name) => (typeof name === "string" ? (...args) => call(name, args) : undefined),
  });
  Object.defineProperty(window, "Host", { value: host, writable: false, configurable: false });
  Object.defineProperty(window, "tavrelHost", {
    value: Object.freeze({
      on(name, fn) {
        if (!listeners.has(name)) listeners.set(name, []);
        listeners.get(name).push(fn);
      },
    }),
    writable: false,
    configurable: false,
  });
  Object.defineProperty(window, "__tavrelHostEvent", {
    value: function (name, payload) {
      const value = JSON.parse(payload);
      for (const fn of listeners.get(name) || []) {
        try { fn(value); } catch (e) { console.error(e); }
      }
    },
    writable: false,
    configurable: false,
  });
})();
