// Prepended to the engine's module (kestrix.js): the clock that its waits sleep on. Each wait
// ends at a deadline on performance.now() or when its data comes, never by counting short
// timers, and the timers come from clock-worker.js, which a hidden tab does not throttle. A page
// where the worker cannot start (a file missing, workers refused) falls back to its own timers.
Module.kxClock = (function () {
  "use strict";
  let worker = null;
  let next = 0;
  const pending = new Map();
  function fallBack() {
    worker = null;
    // Each waiter looks at the clock again and asks anew, now of the page's timers.
    const waiting = Array.from(pending.values());
    pending.clear();
    for (const wake of waiting) wake();
  }
  try {
    worker = new Worker("clock-worker.js");
    worker.onmessage = (e) => {
      const wake = pending.get(e.data);
      if (!wake) return;
      pending.delete(e.data);
      wake();
    };
    worker.onerror = fallBack;
  } catch (e) {
    worker = null;
  }
  // Resolves once `ms` have passed, or earlier when the worker fails (callers look at the clock).
  function tick(ms) {
    return new Promise((resolve) => {
      if (!worker) {
        setTimeout(resolve, ms);
        return;
      }
      const id = ++next;
      pending.set(id, resolve);
      worker.postMessage([id, Math.max(0, ms)]);
    });
  }
  // Resolves when performance.now() has reached `deadline`.
  async function until(deadline) {
    for (;;) {
      const left = deadline - performance.now();
      if (left <= 0) return;
      await tick(Math.ceil(left));
    }
  }
  return { tick: tick, until: until, after: (ms) => until(performance.now() + ms) };
})();
