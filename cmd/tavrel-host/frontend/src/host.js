// The page's side of the host bridge: Host.<Method>(...) calls and the five
// host events, behind functions that never throw synchronously.

// Calls a Host method; the promise rejects with the error text
// ("code: message") on any failure, the bridge's absence included.
export function call(name, ...args) {
  const host = globalThis.Host;
  if (!host) return Promise.reject("no_host: the host bridge is missing");
  try {
    return Promise.resolve(host[name](...args)).catch((e) => {
      throw typeof e === "string" ? e : String(e && e.message !== undefined ? e.message : e);
    });
  } catch (e) {
    return Promise.reject(String(e));
  }
}

// The bridge keeps its listeners for good, so each event is registered
// there once and fanned out here to subscribers that can leave.
const subscribers = new Map();

// Subscribes fn to a host event; returns the unsubscribe function.
export function on(event, fn) {
  let set = subscribers.get(event);
  if (!set) {
    set = new Set();
    subscribers.set(event, set);
    globalThis.tavrelHost?.on(event, (payload) => {
      for (const f of [...set]) f(payload);
    });
  }
  set.add(fn);
  return () => set.delete(fn);
}

// Tags requests so that only the newest one's reply is taken: a reply that
// comes back after a newer request (or a reset) is dropped.
export function latest() {
  let seq = 0;
  return {
    next() {
      const id = ++seq;
      return () => id === seq;
    },
    reset() {
      seq++;
    },
  };
}
