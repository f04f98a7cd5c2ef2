// The page: finds the camera through Web Serial, starts the engine's update (kestrix.js, the
// engine of engine/ in WebAssembly) and shows each status as the engine's front end hands it over.
// What Update does and what the state line says follow the door's rules in the engine's module
// (frontend::CDoorState, which the window follows too); the page only tells them what it sees.
// Of Web Serial it uses requestPort, getPorts, the connect and disconnect events and getInfo; the
// engine's port backend opens and closes the port and uses its streams.
"use strict";

(function () {
  // Indices into the text table, the page's own texts, the outcome table's box kinds and the
  // door's answers to a press of Update, as texts.js names them from the same headers.
  const kTextUpdate = KX_INDEX.update;
  const kTextDisconnected = KX_INDEX.disconnected;
  const kTextNoDevice = KX_INDEX.noDevice;
  const kTextCaption = KX_INDEX.caption;
  const kTextSearching = KX_INDEX.searching;
  const kTextPreparing = KX_INDEX.preparing;
  const kPageConnect = KX_INDEX.pageConnect;
  const kPageUnsupported = KX_INDEX.pageUnsupported;
  const kPageInsecure = KX_INDEX.pageInsecure;
  const kPageChoose = KX_INDEX.pageChoose;
  const kPageNoneChosen = KX_INDEX.pageNoneChosen;
  const kPageRetry = KX_INDEX.pageRetry;
  const kPageDoNotUnplug = KX_INDEX.pageDoNotUnplug;
  const kPageAbout = KX_INDEX.pageAbout;
  const kPageSaveLog = KX_INDEX.pageSaveLog;
  const kPageProgress = KX_INDEX.pageProgress;
  const kErrorBox = KX_INDEX.errorBox;
  const kWarningBox = KX_INDEX.warningBox;
  const kPressStart = KX_INDEX.pressStart;
  const kPressNoCamera = KX_INDEX.pressNoCamera;
  // How long the browser may take to list the ports it let this page use (a browser has been seen
  // never to answer): then the page offers the chooser, as on a first visit.
  const kPortListMs = 2000;

  // zh-CN and zh-SG read Simplified, zh-TW, zh-HK and zh-MO Traditional, ru Russian.
  function pickLanguage(tag) {
    const t = String(tag).toLowerCase();
    const parts = t.split("-");
    if (parts[0] === "ru") return "ru";
    if (parts[0] !== "zh") return "en";
    if (parts.includes("hant") || ["tw", "hk", "mo"].some((r) => parts.includes(r))) return "zh-Hant";
    return "zh-Hans";
  }

  const lang = pickLanguage(navigator.language || "");
  const words = KX_TEXTS[lang];
  const text = (i) => words.table[i];
  const $ = (id) => document.getElementById(id);
  const state = $("state");
  const bar = $("progress");
  const updateButton = $("update");
  const connectButton = $("connect");
  const saveLogButton = $("savelog");
  const message = $("message");
  const retryButton = $("retry");
  const cause = message.querySelector(".cause");
  const percent = $("percent");
  const caution = $("caution");

  let engine = null;
  let filters = [];
  let port = null;
  // Whether the browser has let this page use a camera's port (now or on an earlier visit).
  let granted = false;
  // From the press of the button until the engine's worker has ended.
  let updating = false;
  // While the camera's version is asked for, before any update.
  let querying = false;
  // The message offers to try again, while the door would start an update.
  let retryOffered = false;

  // Only a change: the state line is a live region, which says each new text again.
  function setState(s) {
    if (state.textContent !== s) state.textContent = s;
  }

  // The percentage beside the bar while an update runs and after it has moved the bar; a screen
  // reader hears it from the bar itself.
  function setBar(p) {
    const v = Math.max(0, Math.min(100, p));
    const shown = v + (lang === "ru" ? "\u00a0%" : "%");
    bar.firstElementChild.style.width = v + "%";
    bar.setAttribute("aria-valuenow", String(v));
    bar.setAttribute("aria-valuetext", shown);
    percent.textContent = updating || v > 0 ? shown : "";
  }

  // `retry`: the panel offers the update again (while the door would start one). `why`: the cause
  // in the owner's words, under the message's text, as the command line prints it.
  function showMessage(s, box, retry, why) {
    message.className = "message " + (box === kWarningBox ? "warning" : "error");
    message.querySelector(".caption").textContent = text(kTextCaption);
    message.querySelector(".text").textContent = s;
    cause.textContent = why || "";
    cause.hidden = !why;
    retryOffered = !!retry;
    message.hidden = false;
    render();
  }

  function clearMessage() {
    message.hidden = true;
    retryOffered = false;
  }

  // The camera's USB ids from the build ("vvvv:pppp,..."); none: any port will do.
  function parseIds(ids) {
    return ids
      .split(",")
      .filter((s) => s)
      .map((s) => {
        const [v, p] = s.split(":");
        return { usbVendorId: parseInt(v, 16), usbProductId: parseInt(p, 16) };
      });
  }

  function isCamera(p) {
    if (filters.length === 0) return true;
    const info = p.getInfo();
    return filters.some((f) => f.usbVendorId === info.usbVendorId && f.usbProductId === info.usbProductId);
  }

  // Whether an element is there to be pressed or read now (not hidden, itself or by its panel).
  function usable(el) {
    return !el.hidden && !el.disabled && el.getClientRects().length > 0;
  }

  // The focus never drops to the page's body: when its control goes (hidden or disabled) it moves
  // to the next one that is of use now; while none is (an update runs, the camera's version is
  // asked for), it waits on the bar or the state line, whose words a screen reader reads.
  function settleFocus() {
    const at = document.activeElement;
    const waiting = !at || at === document.body || at === bar || at === state || !usable(at);
    if (!waiting) return;
    const busy = updating || querying;
    const next = [retryButton, updateButton, connectButton].find(usable) ||
      (!busy && usable(saveLogButton) ? saveLogButton : updating ? bar : state);
    if (next !== at) next.focus();
  }

  // The state line, Update, the panel's retry and the focus, after anything that changed them. The
  // state line is the door's, but for a page that no port was granted to yet: it asks for one.
  function render() {
    if (!engine) return;
    if (!port && !granted) setState(text(kPageChoose));
    else setState(engine.UTF8ToString(engine._kx_door_state_line()));
    const enabled = engine._kx_door_update_enabled() !== 0;
    updateButton.disabled = !port || updating || querying || !enabled;
    retryButton.hidden = !(retryOffered && port && engine._kx_door_press() === kPressStart);
    settleFocus();
  }

  // A camera that comes (back) takes away what the page said before: the last failure's panel
  // no longer holds for it (the state line still says that the last update did not finish).
  function usePort(p) {
    port = p;
    granted = true;
    clearMessage();
    connectButton.hidden = true;
    engine._kx_door_seen(1);
    queryVersion(); // Update waits from now on, until the query has listened
    render();
  }

  // As the window's monitor: the state line says so and the bar goes back, also mid-update.
  // Before any port was granted there is nothing to lose: the page says how to choose one.
  function losePort() {
    port = null;
    connectButton.hidden = false;
    engine._kx_door_seen(0);
    setBar(0);
    render();
  }

  // What the engine's front end (web/page.cpp) hands over for a status: the bar (-1 as it is),
  // and the message (-1 none) with why the update failed.
  function onOutcome(progress, boxText, box, retry, why) {
    if (progress >= 0) setBar(progress);
    if (boxText >= 0) showMessage(text(boxText), box, retry, why);
  }

  function onVersionLine(line) {
    $("version").textContent = line;
  }

  // As soon as a camera is there: its version and the page's database version, by the version
  // query alone (the bytes every update begins with), on the version line as the engine words
  // it. Update waits until its listening has ended.
  async function queryVersion() {
    if (querying || updating || !engine || !port) return;
    querying = true;
    render();
    try {
      engine.kxSerial.port = port;
      await engine.ccall("kx_query_version", "number", [], [], { async: true });
    } finally {
      querying = false;
      render();
    }
  }

  // Woken by the update session's end hook (web/page.cpp), on the engine's clock, which a hidden
  // tab does not hold back as it does the page's timers.
  let workerWaiters = [];
  function onWorkerEnded() {
    const waiters = workerWaiters;
    workerWaiters = [];
    for (const wake of waiters) wake();
  }

  async function untilWorkerEnded() {
    while (engine._kx_update_running()) await new Promise((wake) => workerWaiters.push(wake));
  }

  // A key or click that reaches Update while the door says to wait (after a success, the camera
  // has to go and come back) starts nothing.
  async function onUpdate() {
    if (updating || querying) return; // a double click starts one update
    const press = engine._kx_door_press();
    if (!port || press === kPressNoCamera) {
      clearMessage();
      setBar(0);
      showMessage(text(kTextNoDevice), kErrorBox);
      return;
    }
    if (press !== kPressStart) return;
    clearMessage();
    setBar(0);
    updating = true;
    // Said once, as the update starts, in the live region around it.
    caution.textContent = text(kPageDoNotUnplug);
    caution.hidden = false;
    saveLogButton.hidden = true;
    try {
      // The image is in place (the module carries it); the previous worker must have ended.
      setState(text(kTextPreparing));
      updateButton.disabled = true;
      settleFocus();
      await untilWorkerEnded();
      setBar(0);
      engine.kxSerial.port = port;
      const started = await engine.ccall("kx_start_update", "number", [], [], { async: true });
      if (started) {
        render();
        await untilWorkerEnded();
      }
      await engine.ccall("kx_finish_update", "number", [], [], { async: true });
      saveLogButton.hidden = engine._kx_log_size() === 0;
    } finally {
      updating = false;
      caution.hidden = true;
      caution.textContent = "";
      setBar(Number(bar.getAttribute("aria-valuenow")));
      render();
    }
  }

  // The last update's log, as the command line's --trace writes it, saved where the person says:
  // nothing leaves the machine otherwise.
  function onSaveLog() {
    if (engine._kx_log_size() === 0) return;
    const log = engine.UTF8ToString(engine._kx_log_text());
    const stamp = new Date().toISOString().replace(/[-:]/g, "").replace(/\..*/, "").replace("T", "-");
    const a = document.createElement("a");
    a.href = URL.createObjectURL(new Blob([log], { type: "text/plain" }));
    a.download = "kestrix-update-trace-" + stamp + ".txt";
    document.body.appendChild(a);
    a.click();
    a.remove();
    engine.kxClock.after(60000).then(() => URL.revokeObjectURL(a.href));
  }

  async function onConnect() {
    let p;
    clearMessage();
    try {
      p = await navigator.serial.requestPort({ filters: filters });
    } catch (e) {
      // The chooser was closed without a choice, or had nothing to offer.
      showMessage(text(kPageNoneChosen), kErrorBox);
      return;
    }
    if (!updating) usePort(p);
  }

  function onLeaving(event) {
    if (!updating) return;
    event.preventDefault();
    event.returnValue = "";
  }

  // A page that goes anyway tells a camera that was taking the image (the abort goes out before
  // the port closes), stops the worker and closes the port.
  function onGone() {
    if (!updating || !engine) return;
    engine._kx_leave_update();
  }

  async function start() {
    document.documentElement.lang = lang;
    updateButton.textContent = text(kTextUpdate);
    connectButton.textContent = text(kPageConnect);
    retryButton.textContent = text(kPageRetry);
    saveLogButton.textContent = text(kPageSaveLog);
    bar.setAttribute("aria-label", text(kPageProgress));
    setBar(0);
    setState(text(kTextSearching));
    engine = await KestrixEngine({
      kxSerial: { port: null },
      kxPage: { outcome: onOutcome, versionLine: onVersionLine, workerEnded: onWorkerEnded },
    });
    engine._kx_set_language(words.langId);
    // So that a vendor's support can tell which page a customer used.
    $("about").textContent = text(kPageAbout) + " " + engine.UTF8ToString(engine._kx_page_version()) +
      " \u00b7 " + engine.UTF8ToString(engine._kx_vendor());
    if (!("serial" in navigator)) {
      // Chrome and Edge offer Web Serial only to a secure page: over plain HTTP the advice is
      // the address, not the browser.
      showMessage(text(window.isSecureContext ? kPageUnsupported : kPageInsecure), kErrorBox);
      setState(text(kTextDisconnected));
      return;
    }
    filters = parseIds(engine.UTF8ToString(engine._kx_usb_ids()));
    navigator.serial.addEventListener("connect", (e) => {
      if (!port && isCamera(e.target)) usePort(e.target);
    });
    navigator.serial.addEventListener("disconnect", (e) => {
      if (e.target === port) losePort();
    });
    updateButton.addEventListener("click", onUpdate);
    retryButton.addEventListener("click", onUpdate);
    saveLogButton.addEventListener("click", onSaveLog);
    connectButton.addEventListener("click", onConnect);
    window.addEventListener("beforeunload", onLeaving);
    window.addEventListener("pagehide", onGone);
    const listed = await Promise.race([
      navigator.serial.getPorts().catch(() => []),
      engine.kxClock.after(kPortListMs).then(() => []),
    ]);
    if (port) return; // plugged in meanwhile
    const known = listed.filter(isCamera);
    if (known.length > 0) usePort(known[0]);
    else losePort();
  }

  start();
})();
