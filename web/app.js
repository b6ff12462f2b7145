// The page around the engine: WebHID devices in, the engine's listener out. Every text
// comes from the engine's tables (texts.js); the state lives in state.js, the device in
// hid.js, a vendor's manifest in manifest.js.
import { grantedAdapter, host, isSupported, listen, requestAdapter } from './hid.js';
import { loadManifest } from './manifest.js';
import { $, announce, page, render, setCaption, setState, setStatus, settleFocus } from './state.js';
import { T, applyTexts, fmt, isolated, loadTexts, reason } from './texts.js';

// How long the page waits for the adapter to come back after Finish before it asks
// for a new grant (an adapter back under another product id never shows up alone).
const RESTART_WAIT_S = 20;

const hex4 = (v) => v.toString(16).padStart(4, '0');

let M = null; // the engine
let logBytes = null; // the last update log, as the engine wrote it (UTF-16LE)
let restartTimer = null;

// What the engine's listener reaches (Module.kxHost, beside the device's channel).
Object.assign(host, {
  onProgress(position, text, milestone) {
    $('progress').value = position;
    if (text) $('progress-text').textContent = text;
    if (milestone) announce(milestone);
  },
  onLog(bytes) {
    logBytes = bytes;
    $('log').textContent = new TextDecoder('utf-16le').decode(bytes);
    $('log-download').disabled = false;
  },
  confirm(text) {
    const dialog = $('confirm');
    $('confirm-text').textContent = text;
    setState('confirm');
    dialog.returnValue = '';
    return new Promise((resolve) => {
      dialog.addEventListener(
        'close',
        () => {
          const ok = dialog.returnValue === 'ok';
          // Cancelled: the ending puts the focus back on Update.
          if (ok) {
            setState('updating');
            $('progress').focus();
          }
          resolve(ok);
        },
        { once: true }
      );
      dialog.showModal();
      $('confirm-ok').focus();
    });
  },
});

// One call into the engine at a time: a call suspended in Asyncify must finish
// before the next one starts.
let chain = Promise.resolve();
const engine = (fn) => {
  const p = chain.then(fn);
  chain = p.catch(() => {});
  return p;
};
const call = (name, args = [], types = null) =>
  engine(() => M.ccall(name, 'string', types || args.map(() => 'number'), args, { async: true }));

// A screen kept awake while a run is active: a sleeping laptop may suspend the USB
// port mid-write. Released by the browser when the tab is hidden, so asked for again
// when it is shown.
const wake = { lock: null, asking: false };
async function holdWakeLock() {
  if (!navigator.wakeLock || wake.lock || wake.asking) return;
  wake.asking = true;
  try {
    const lock = await navigator.wakeLock.request('screen');
    lock.addEventListener('release', () => {
      if (wake.lock === lock) wake.lock = null;
    });
    wake.lock = lock;
    if (!page.running) releaseWakeLock();
  } catch (e) {
    /* refused (battery saver, a hidden tab): the warning on the page still stands */
  } finally {
    wake.asking = false;
  }
}
function releaseWakeLock() {
  const lock = wake.lock;
  wake.lock = null;
  if (lock) lock.release().catch(() => {});
}

// --- adapters -----------------------------------------------------------------

function dropDevice() {
  host.take(null);
  page.adapterVersion = '';
  $('adapter').textContent = '';
  setCaption(page.title);
  render();
}

async function openDevice(device) {
  if (!isSupported(device) || page.running) return;
  if (host.device && host.device !== device && host.usable()) {
    try {
      await host.device.close();
    } catch (e) {
      /* already gone */
    }
  }
  try {
    if (!device.opened) await device.open();
  } catch (e) {
    setStatus(fmt(T.cannotOpen, reason(e)));
    return;
  }
  listen(device);
  host.take(device);
  const r = JSON.parse(await call('kx_connect', [device.vendorId, device.productId]));
  if (host.device !== device) return; // unplugged meanwhile
  const ids = `${hex4(device.vendorId)}:${hex4(device.productId)}`;
  const described = `${r.family} ${ids}`;
  $('adapter').textContent = described;
  page.adapterVersion = r.version || '';
  page.adapterSingle = !!r.singleNumber;
  setCaption(r.caption || page.title);
  if (page.state === 'restarting' || (page.state === 'done' && !$('reconnect').hidden)) {
    clearTimeout(restartTimer);
    $('reconnect').hidden = true;
    setStatus(fmt(T.adapterBack, r.version || described));
    setState('done');
    settleFocus();
    return;
  }
  setStatus(
    r.twoStage && !r.versionRead ? `${fmt(T.adapterOpen, described)}; ${T.versionNoReply}` : fmt(T.adapterOpen, described)
  );
  if (page.state === 'idle') setState('ready');
  else render();
}

async function chooseDevice() {
  const device = await requestAdapter();
  if (device) await openDevice(device);
}

function onDisconnect(e) {
  if (!e.device || e.device !== host.device) return;
  host.lose();
  if (page.running) {
    setStatus(T.adapterUnplugged); // the engine's run fails on its own
    return;
  }
  dropDevice();
  if (page.state === 'restarting') {
    setStatus(T.waitingForRestart);
  } else {
    setStatus(T.adapterUnplugged);
    if (page.state === 'ready') setState('idle');
  }
}

function onConnect(e) {
  if (!isSupported(e.device) || page.running || host.usable()) return;
  openDevice(e.device);
}

// --- the file -------------------------------------------------------------------

// The verdict line: the file's name isolated, then what the page or the engine says.
function showVerdict(name, text, accepted) {
  page.fileAccepted = accepted;
  $('verdict').replaceChildren(...(name === null ? [] : isolated('{}: ', name)), text);
  $('verdict').dataset.accepted = String(accepted);
  render();
}

// A file the page refuses before the engine judges it: the engine forgets the one it
// held, so nothing of an earlier file can be written in its place.
async function refuseFile(name, text) {
  page.fileFirmware = null;
  await engine(() => M.ccall('kx_clear_file', null, [], []));
  showVerdict(name, text, false);
}

// The engine's verdict on the bytes, the same for a chosen, dropped or downloaded file.
async function judge(name, bytes, generation) {
  if (generation !== page.fileGeneration) return;
  const r = JSON.parse(
    await engine(() => {
      const ptr = M._malloc(Math.max(1, bytes.length));
      M.HEAPU8.set(bytes, ptr);
      try {
        return M.ccall('kx_check_file', 'string', ['number', 'number'], [ptr, bytes.length]);
      } finally {
        M._free(ptr);
      }
    })
  );
  page.fileFirmware = r.accepted ? { sections1And2: r.firmware, single: r.firmwareSingle } : null;
  showVerdict(name, r.verdict + (r.firmware ? ` — ${fmt(T.firmwareLabel, r.firmware)}` : ''), r.accepted);
}

async function takeFile(file) {
  if (!file || page.running) return;
  const generation = ++page.fileGeneration;
  // The same bound as every program's, said as the command line says it, and before
  // a file of gigabytes is read into the page.
  if (file.size > page.maxFileSize) return refuseFile(file.name, fmt(T.fileTooLarge, page.maxFileSize / 1048576));
  let bytes;
  try {
    bytes = new Uint8Array(await file.arrayBuffer());
  } catch (e) {
    if (generation === page.fileGeneration) await refuseFile(file.name, T.readingFile);
    return;
  }
  await judge(file.name, bytes, generation);
}

function takeFiles(files) {
  if (page.running || !files || files.length === 0) return;
  if (files.length > 1) {
    ++page.fileGeneration;
    refuseFile(null, T.oneFileAtATime);
    return;
  }
  takeFile(files[0]);
}

// --- the update -----------------------------------------------------------------

async function startUpdate() {
  if (!host.usable() || !page.fileAccepted || page.running) return;
  page.running = true;
  clearTimeout(restartTimer);
  $('reconnect').hidden = true;
  $('result').textContent = '';
  $('result-cause').textContent = '';
  $('progress').value = 0;
  $('progress-text').textContent = '';
  announce('');
  setState('updating');
  holdWakeLock();
  let r;
  try {
    r = JSON.parse(await call('kx_update'));
  } finally {
    page.running = false;
    releaseWakeLock();
  }
  const gone = host.gone;
  if (gone) dropDevice();
  switch (r.ending) {
    case 'Success':
      // Every block is verified; the last block line would only mislead now.
      $('progress-text').textContent = '';
      $('result').textContent = r.result || T.updatedSuccessful;
      announce($('result').textContent);
      setStatus(T.waitingForRestart);
      setState('restarting');
      // The focus stays on the bar until the adapter is back (then Update) or not
      // (then Reconnect).
      restartTimer = setTimeout(() => {
        if (page.state !== 'restarting') return;
        $('reconnect').hidden = false;
        setStatus(fmt(T.notBack, RESTART_WAIT_S));
        setState('done');
        settleFocus();
      }, RESTART_WAIT_S * 1000);
      break;
    case 'Cancelled':
      setStatus(r.causeText);
      setState(host.usable() ? 'ready' : 'idle');
      settleFocus();
      break;
    case 'NotRun':
      render();
      break;
    default:
      $('result').textContent = r.result || T.updatedFailed;
      $('result-cause').textContent = r.causeText;
      announce(`${$('result').textContent} ${r.causeText}`);
      if (gone) setStatus(T.adapterUnplugged);
      setState('failed');
      settleFocus();
      // The adapter may be back already (a quick replug during the run).
      if (!host.device) grantedAdapter().then((d) => d && openDevice(d));
  }
}

function downloadLog() {
  if (!logBytes) return;
  const url = URL.createObjectURL(new Blob([logBytes], { type: 'application/octet-stream' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = '1.txt';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// --- start ----------------------------------------------------------------------

function wire() {
  $('connect').addEventListener('click', chooseDevice);
  $('reconnect').addEventListener('click', chooseDevice);
  $('update').addEventListener('click', startUpdate);
  $('file').addEventListener('change', (e) => takeFiles(e.target.files));
  // A drop anywhere on the page is a drop on the zone: one the page let through would
  // make the browser open the file in this tab, leaving the page (mid-update, too).
  const drop = $('drop');
  for (const type of ['dragenter', 'dragover']) {
    document.addEventListener(type, (e) => {
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = page.running ? 'none' : 'copy';
      drop.classList.toggle('over', !page.running);
    });
  }
  document.addEventListener('dragleave', (e) => {
    if (!e.relatedTarget) drop.classList.remove('over');
  });
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    if (e.dataTransfer) takeFiles(e.dataTransfer.files);
  });
  $('log-download').addEventListener('click', downloadLog);
  // Leaving mid-update leaves a partly written adapter: ask first (text index 2).
  window.addEventListener('beforeunload', (e) => {
    if (!page.running) return;
    e.preventDefault();
    e.returnValue = T.table2;
  });
}

async function start() {
  M = await KorbexEngine({ kxHost: host });
  loadTexts(M);
  page.maxFileSize = M.ccall('kx_max_file_size', 'number', [], []);
  page.title = T.table6;
  setCaption(page.title);
  applyTexts();
  wire();
  if (!('hid' in navigator) || !window.isSecureContext) {
    const notice = $('unsupported');
    notice.textContent = T.unsupported;
    notice.hidden = false;
    setState('unsupported');
    return;
  }
  navigator.hid.addEventListener('connect', onConnect);
  navigator.hid.addEventListener('disconnect', onDisconnect);
  document.addEventListener('visibilitychange', () => {
    if (page.running && document.visibilityState === 'visible') holdWakeLock();
  });
  setStatus(T.noAdapterOpen);
  setState('idle');
  loadManifest({ refuseFile, judge });
  const granted = await grantedAdapter();
  if (granted) await openDevice(granted);
}

// A page whose engine did not load (a host that serves .wasm wrongly, an old
// browser) must say so rather than sit there with dead buttons.
start().catch((e) => {
  $('status').textContent = `Korbex Update: ${reason(e)}`;
  document.documentElement.dataset.state = 'unsupported';
});
