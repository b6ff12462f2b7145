// The WebHID device: which adapters the page takes, and the channel the engine reads
// and writes through (WebHidChannel.cpp reaches it as Module.kxHost).

const VENDOR_ID = 0x35b2;
const PRODUCT_IDS = [0x6e41, 0x2d93];

export const isSupported = (d) => d && d.vendorId === VENDOR_ID && PRODUCT_IDS.includes(d.productId);

// The opened adapter and its input reports, waiting to be read.
export const host = {
  device: null,
  gone: false,
  queue: [],
  waiter: null,
  usable() {
    return this.device && !this.gone && this.device.opened ? this.device : null;
  },
  // The next input report, null after ms without one, false when the device is gone.
  read(ms) {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    if (!this.usable()) return Promise.resolve(false);
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.waiter = null;
        resolve(null);
      }, ms);
      this.waiter = (v) => {
        clearTimeout(timer);
        this.waiter = null;
        resolve(v);
      };
    });
  },
  push(bytes) {
    if (this.waiter) this.waiter(bytes);
    else this.queue.push(bytes);
  },
  lose() {
    this.gone = true;
    if (this.waiter) this.waiter(false);
  },
  // device is the adapter from now on, with nothing read from it yet.
  take(device) {
    this.device = device;
    this.gone = false;
    this.queue = [];
  },
};

// Each device's input reports go to host while it is host's device.
const listening = new WeakSet();
export function listen(device) {
  if (listening.has(device)) return;
  listening.add(device);
  device.addEventListener('inputreport', (e) => {
    if (e.device && e.device !== host.device) return;
    if (e.device === undefined && device !== host.device) return;
    const report = new Uint8Array(64);
    report.set(new Uint8Array(e.data.buffer, e.data.byteOffset, Math.min(64, e.data.byteLength)));
    host.push(report);
  });
}

// The browser's chooser of our adapters: the one picked, or null when it was dismissed.
export async function requestAdapter() {
  let devices = [];
  try {
    devices = await navigator.hid.requestDevice({
      filters: PRODUCT_IDS.map((productId) => ({ vendorId: VENDOR_ID, productId })),
    });
  } catch (e) {
    return null; // chooser dismissed
  }
  return devices && devices.length ? devices[0] : null;
}

// The first of our adapters this site may already use, or undefined.
export async function grantedAdapter() {
  return (await navigator.hid.getDevices()).filter(isSupported)[0];
}
