// A stand-in for navigator.serial, injected by the browser test before the page's own scripts:
// Chromium cannot see a pseudo-terminal as a serial port. It implements the part of the Web
// Serial API that the page uses (requestPort, getPorts, SerialPort.open/close/getInfo, readable,
// writable, the connect and disconnect events), with one camera behind a WebSocket to the test's
// bridge onto a devsim pseudo-terminal. The test fills in KX_STANDIN_CONFIG and drives it through
// window.__standin.
//
// As the browser does: the port the user chose once is remembered for the origin (here in
// localStorage), so that getPorts() finds it on a later visit; a write is done when the other
// end has taken the bytes (the bridge confirms each one), so a camera that stops reading stalls
// the writer; a camera that goes away errors both streams and fires "disconnect".
(function () {
  "use strict";
  const config = KX_STANDIN_CONFIG; // { bridge, usbVendorId, usbProductId, chooser: "pick"|"cancel" }
  const kGrantedKey = "kx-standin-granted";

  const log = [];
  const standin = {
    log: log,
    requests: [], // the filters of every requestPort call
    plugged: true,
    opens: 0,
  };

  function lostError() {
    return new DOMException("The device has been lost.", "NetworkError");
  }

  function fire(port, type) {
    const ev = new Event(type);
    Object.defineProperty(ev, "target", { value: port });
    port.dispatchEvent(new Event(type));
    serial.dispatchEvent(ev);
  }

  class StandinPort extends EventTarget {
    constructor() {
      super();
      this._ws = null;
      this.readable = null;
      this.writable = null;
    }

    getInfo() {
      return { usbVendorId: config.usbVendorId, usbProductId: config.usbProductId };
    }

    async open(options) {
      if (this._ws) throw new DOMException("The port is already open.", "InvalidStateError");
      if (!standin.plugged) throw new DOMException("Failed to open serial port.", "NetworkError");
      if (!options || !options.baudRate) throw new TypeError("baudRate is required");
      const ws = new WebSocket(config.bridge + "?baud=" + options.baudRate);
      ws.binaryType = "arraybuffer";
      await new Promise((resolve, reject) => {
        ws.onopen = resolve;
        ws.onerror = () => reject(new DOMException("Failed to open serial port.", "NetworkError"));
      });
      standin.opens++;
      log.push({ open: options });
      this._ws = ws;
      let readController = null;
      const pending = []; // writes waiting for the bridge to confirm them, in order
      let closedByUs = false;
      this.readable = new ReadableStream({
        start(c) {
          readController = c;
        },
        cancel() {
          closedByUs = true;
        },
      });
      this.writable = new WritableStream({
        write(chunk) {
          return new Promise((resolve, reject) => {
            if (ws.readyState !== WebSocket.OPEN) return reject(lostError());
            pending.push({ resolve: resolve, reject: reject });
            ws.send(chunk);
          });
        },
        abort() {
          closedByUs = true;
          ws.close();
        },
      });
      ws.onmessage = (m) => {
        if (typeof m.data === "string") {
          if (m.data === "taken" && pending.length) pending.shift().resolve();
          return;
        }
        try {
          readController.enqueue(new Uint8Array(m.data));
        } catch (e) {
          // the reader has gone; the bytes are dropped as a closed port drops them
        }
      };
      ws.onclose = () => {
        const lost = !closedByUs;
        for (const p of pending.splice(0)) p.reject(lostError());
        if (!lost) return;
        // The camera went away: both streams fail, and the port is gone until it comes back.
        log.push({ lost: true });
        try {
          readController.error(lostError());
        } catch (e) {}
        this.readable = null;
        this.writable = null;
        this._ws = null;
        standin.plugged = false;
        fire(this, "disconnect");
      };
    }

    async close() {
      if (!this._ws) throw new DOMException("The port is already closed.", "InvalidStateError");
      if ((this.readable && this.readable.locked) || (this.writable && this.writable.locked))
        throw new TypeError("Cannot close a locked stream");
      log.push({ close: true });
      const ws = this._ws;
      this._ws = null;
      this.readable = null;
      this.writable = null;
      ws.onclose = null;
      ws.close();
    }
  }

  const port = new StandinPort();

  class StandinSerial extends EventTarget {
    async requestPort(options) {
      const filters = (options && options.filters) || [];
      standin.requests.push(filters);
      const matches =
        filters.length === 0 ||
        filters.some(
          (f) =>
            (f.usbVendorId === undefined || f.usbVendorId === config.usbVendorId) &&
            (f.usbProductId === undefined || f.usbProductId === config.usbProductId)
        );
      if (config.chooser === "cancel" || !standin.plugged || !matches)
        throw new DOMException("No port selected by the user.", "NotFoundError");
      localStorage.setItem(kGrantedKey, "1");
      return port;
    }

    async getPorts() {
      return standin.plugged && localStorage.getItem(kGrantedKey) === "1" ? [port] : [];
    }
  }

  const serial = new StandinSerial();
  Object.defineProperty(Navigator.prototype, "serial", { get: () => serial, configurable: true });

  // What the test does as the user's hand on the cable.
  standin.plug = () => {
    standin.plugged = true;
    if (localStorage.getItem(kGrantedKey) === "1") fire(port, "connect");
  };
  standin.unplug = () => {
    standin.plugged = false;
    if (port._ws) port._ws.close();
    else fire(port, "disconnect");
  };
  standin.forget = () => localStorage.removeItem(kGrantedKey);
  window.__standin = standin;
})();
