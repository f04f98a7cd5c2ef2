// The engine's clock in a web page: a dedicated worker's timers keep their time while the tab is
// hidden, where the page's own timers are held back to about one a second (and later one a
// minute). It only says when each asked-for time has passed; web/engine_clock.js asks.
"use strict";
onmessage = (e) => {
  const [id, ms] = e.data;
  setTimeout(() => postMessage(id), ms);
};
