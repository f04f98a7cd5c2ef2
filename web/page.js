// The page: finds the camera through Web Serial, starts the engine's update (kestrix.js, the
// engine of engine/ in WebAssembly) and shows each status as the engine's front end hands it over.
// Of Web Serial it uses requestPort, getPorts, the connect and disconnect events and getInfo; the
// engine's port backend opens and closes the port and uses its streams.
"use strict";

(function () {
  // Indices into the text table, the page's own texts and the outcome table's box kinds, as
  // texts.js names them from the same headers.
  const kTextUpdate = KX_INDEX.update;
  const kTextConnected = KX_INDEX.connected;
  const kTextDisconnected = KX_INDEX.disconnected;
  const kTextNoDevice = KX_INDEX.noDevice;
  const kTextCaption = KX_INDEX.caption;
  const kTextSearching = KX_INDEX.searching;
  const kTextUpdating = KX_INDEX.updating;
  const kTextPreparing = KX_INDEX.preparing;
  const kPageConnect = KX_INDEX.pageConnect;
  const kPageUnsupported = KX_INDEX.pageUnsupported;
  const kPageInsecure = KX_INDEX.pageInsecure;
  const kPageChoose = KX_INDEX.pageChoose;
  const kPageNoneChosen = KX_INDEX.pageNoneChosen;
  const kPageRetry = KX_INDEX.pageRetry;
  const kPageDoNotUnplug = KX_INDEX.pageDoNotUnplug;
  const kPageNoAnswer = KX_INDEX.pageNoAnswer;
  const kPageAbout = KX_INDEX.pageAbout;
  const kPageSaveLog = KX_INDEX.pageSaveLog;
  // What the engine's version query gives besides a version (web/page.cpp).
  const kQueryUnanswered = -2;
  const kErrorBox = KX_INDEX.errorBox;
  const kWarningBox = KX_INDEX.warningBox;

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
  const pageText = (i) => words.table[i];
  const $ = (id) => document.getElementById(id);
  const state = $("state");
  const bar = $("progress");
  const updateButton = $("update");
  const connectButton = $("connect");
  const saveLogButton = $("savelog");
  const message = $("message");
  const retryButton = $("retry");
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

  function setState(s) {
    state.textContent = s;
  }

  // The percentage beside the bar while an update runs and after it has moved the bar.
  function setBar(p) {
    const v = Math.max(0, Math.min(100, p));
    bar.firstElementChild.style.width = v + "%";
    bar.setAttribute("aria-valuenow", String(v));
    percent.textContent = updating || v > 0 ? v + (lang === "ru" ? "\u00a0%" : "%") : "";
  }

  // `retry`: the panel offers the update again (while a camera is there to take it).
  function showMessage(s, box, retry) {
    message.className = "message " + (box === kWarningBox ? "warning" : "error");
    message.querySelector(".caption").textContent = text(kTextCaption);
    message.querySelector(".text").textContent = s;
    retryButton.hidden = !(retry && port);
    message.hidden = false;
  }

  function clearMessage() {
    message.hidden = true;
    retryButton.hidden = true;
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

  // The Update button waits for a port (and for a running update to end).
  function updateReady() {
    updateButton.disabled = !port || updating || querying;
  }

  // A camera that comes (back) takes away what the page said before: the last failure's panel
  // no longer holds for it.
  function usePort(p) {
    port = p;
    granted = true;
    clearMessage();
    connectButton.hidden = true;
    setState(text(kTextConnected));
    updateReady();
    queryVersion();
  }

  // As the window's monitor: the state line says so and the bar goes back, also mid-update.
  // Before any port was granted there is nothing to lose: the page says how to choose one.
  function losePort() {
    port = null;
    connectButton.hidden = false;
    retryButton.hidden = true;
    setState(granted ? text(kTextDisconnected) : pageText(kPageChoose));
    setBar(0);
    updateReady();
  }

  // What the engine's front end (web/page.cpp) hands over for each status: -1 leaves a field
  // as it is.
  function onOutcome(progress, buttonBack, stateText, boxText, box, retry) {
    if (progress >= 0) setBar(progress);
    if (buttonBack) updateButton.disabled = !port;
    if (stateText >= 0) setState(text(stateText));
    if (boxText >= 0) showMessage(text(boxText), box, retry);
  }

  function onVersionLine(line) {
    $("version").textContent = line;
  }

  // As soon as a camera is there: its version and the page's database version, by the version
  // query alone (the bytes every update begins with). Update waits until its listening has ended.
  async function queryVersion() {
    if (querying || updating || !engine || !port) return;
    querying = true;
    updateReady();
    try {
      engine.kxSerial.port = port;
      const v = await engine.ccall("kx_query_version", "number", [], [], { async: true });
      if (v >= 0) {
        onVersionLine(engine.UTF8ToString(engine._kx_version_line(v)));
      } else if (v === kQueryUnanswered) {
        // The version line's own form, with the device's part said in words.
        onVersionLine("DEVICE VER: " + pageText(kPageNoAnswer) + " | DB VER: " + (engine._kx_image_db_version() | 0));
      }
    } finally {
      querying = false;
      updateReady();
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

  async function onUpdate() {
    if (updating || querying) return; // a double click starts one update
    clearMessage();
    setBar(0);
    if (!port) {
      showMessage(text(kTextNoDevice), kErrorBox);
      return;
    }
    updating = true;
    caution.hidden = false;
    saveLogButton.hidden = true;
    try {
      // The image is in place (the module carries it); the previous worker must have ended.
      setState(text(kTextPreparing));
      await untilWorkerEnded();
      setBar(0);
      updateButton.disabled = true;
      setState(text(kTextUpdating));
      engine.kxSerial.port = port;
      const started = await engine.ccall("kx_start_update", "number", [], [], { async: true });
      if (started) await untilWorkerEnded();
      await engine.ccall("kx_finish_update", "number", [], [], { async: true });
      saveLogButton.hidden = engine._kx_log_size() === 0;
    } finally {
      updating = false;
      caution.hidden = true;
      setBar(Number(bar.getAttribute("aria-valuenow")));
      updateReady();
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
      showMessage(pageText(kPageNoneChosen), kErrorBox);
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
    connectButton.textContent = pageText(kPageConnect);
    retryButton.textContent = pageText(kPageRetry);
    saveLogButton.textContent = pageText(kPageSaveLog);
    caution.textContent = pageText(kPageDoNotUnplug);
    setState(text(kTextSearching));
    engine = await KestrixEngine({
      kxSerial: { port: null },
      kxPage: { outcome: onOutcome, versionLine: onVersionLine, workerEnded: onWorkerEnded },
    });
    // So that a vendor's support can tell which page a customer used.
    $("about").textContent = pageText(kPageAbout) + " " + engine.UTF8ToString(engine._kx_page_version()) +
      " \u00b7 " + engine.UTF8ToString(engine._kx_vendor());
    if (!("serial" in navigator)) {
      // Chrome and Edge offer Web Serial only to a secure page: over plain HTTP the advice is
      // the address, not the browser.
      setState(text(kTextDisconnected));
      showMessage(pageText(window.isSecureContext ? kPageUnsupported : kPageInsecure), kErrorBox);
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
    const known = (await navigator.serial.getPorts()).filter(isCamera);
    if (known.length > 0) usePort(known[0]);
    else losePort();
  }

  start();
})();
