// The page around the engine: WebHID devices in, the engine's listener out. Every text
// comes from the engine's tables (kx_texts); this file holds none.
'use strict';
(() => {
  const VENDOR_ID = 0x35b2;
  const PRODUCT_IDS = [0x6e41, 0x2d93];
  // How long the page waits for the adapter to come back after Finish before it asks
  // for a new grant (an adapter back under another product id never shows up alone).
  const RESTART_WAIT_S = 20;
  // A firmware download that delivers nothing for this long is given up.
  const DOWNLOAD_STALL_S = 30;
  const LANGUAGE = (navigator.language || '').toLowerCase().startsWith('zh') ? 2052 : 1033;

  const $ = (id) => document.getElementById(id);
  let T = {};
  let M = null;
  let state = 'idle';
  let running = false;
  let fileAccepted = false;
  let logBytes = null;
  let restartTimer = null;
  let title = '';
  let maxFileSize = 0;
  // A TwoStage adapter's version as read ("v1.2"), and whether it takes section 3 alone.
  let adapterVersion = '';
  let adapterSingle = false;
  let fileFirmware = null; // the accepted file's confirmation texts, by written set
  // Each file taken (chosen, dropped, downloaded) gets the next number; a file still
  // being read when a later one is taken is dropped.
  let fileGeneration = 0;
  let wakeLock = null;
  let wakeLockAsked = false;

  const fmt = (text, ...args) => {
    let i = 0;
    return (text || '').replace(/\{\}/g, (m) => (i < args.length ? String(args[i++]) : m));
  };
  const hex4 = (v) => v.toString(16).padStart(4, '0');
  const reason = (e) => (e && (e.message || e.name)) || String(e);
  // A text whose "{}" parts come from outside (file names, addresses) as DOM nodes, each
  // part in a <bdi>: no control character in a name can reorder the rest of the line.
  const isolated = (text, ...args) => {
    const nodes = [];
    let i = 0;
    for (const piece of (text || '').split(/(\{\})/)) {
      if (piece === '{}' && i < args.length) {
        const b = document.createElement('bdi');
        b.textContent = String(args[i++]);
        nodes.push(b);
      } else if (piece) {
        nodes.push(piece);
      }
    }
    return nodes;
  };
  const isSupported = (d) => d && d.vendorId === VENDOR_ID && PRODUCT_IDS.includes(d.productId);

  // What the engine's WebHID channel and listener reach (Module.kxHost).
  const host = {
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
  };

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

  function setState(s) {
    state = s;
    document.documentElement.dataset.state = s;
    render();
  }
  function setStatus(text) {
    $('status').textContent = text;
  }
  function setCaption(text) {
    $('caption').textContent = text;
    document.title = text;
  }
  function render() {
    const busy = running || state === 'confirm' || state === 'updating';
    $('update').disabled = !(host.usable() && fileAccepted && !busy && state !== 'restarting');
    $('connect').disabled = busy || state === 'unsupported';
    $('file').disabled = busy;
    $('plan').textContent =
      fileAccepted && fileFirmware && adapterVersion
        ? fmt(T.versionPlan, adapterVersion, adapterSingle ? fileFirmware.single : fileFirmware.sections1And2)
        : '';
  }
  // Said once to a screen reader (a polite live region): milestones of a run, its result.
  function announce(text) {
    $('announce').textContent = text;
  }
  // The control to go on with after a run or the confirmation, unless the user has put
  // the focus somewhere else meanwhile.
  function settleFocus() {
    const at = document.activeElement;
    // Lost: on nothing, on a control just disabled or hidden (the closed confirmation's).
    const lost = !at || at === document.body || at === $('progress') || at.disabled || !at.getClientRects().length;
    if (!lost) return;
    const next = ['reconnect', 'update', 'connect'].map($).find((b) => !b.hidden && !b.disabled);
    if (next) next.focus();
  }

  // A screen kept awake while a run is active: a sleeping laptop may suspend the USB
  // port mid-write. Released by the browser when the tab is hidden, so asked for again
  // when it is shown.
  async function holdWakeLock() {
    if (!navigator.wakeLock || wakeLock || wakeLockAsked) return;
    wakeLockAsked = true;
    try {
      const lock = await navigator.wakeLock.request('screen');
      lock.addEventListener('release', () => {
        if (wakeLock === lock) wakeLock = null;
      });
      wakeLock = lock;
      if (!running) releaseWakeLock();
    } catch (e) {
      /* refused (battery saver, a hidden tab): the warning on the page still stands */
    } finally {
      wakeLockAsked = false;
    }
  }
  function releaseWakeLock() {
    const lock = wakeLock;
    wakeLock = null;
    if (lock) lock.release().catch(() => {});
  }

  // --- adapters -----------------------------------------------------------------

  const listening = new WeakSet();
  function listen(device) {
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

  function dropDevice() {
    host.device = null;
    host.gone = false;
    host.queue = [];
    adapterVersion = '';
    $('adapter').textContent = '';
    setCaption(title);
    render();
  }

  async function openDevice(device) {
    if (!isSupported(device) || running) return;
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
    host.device = device;
    host.gone = false;
    host.queue = [];
    const r = JSON.parse(await call('kx_connect', [device.vendorId, device.productId]));
    if (host.device !== device) return; // unplugged meanwhile
    const ids = `${hex4(device.vendorId)}:${hex4(device.productId)}`;
    const described = `${r.family} ${ids}`;
    $('adapter').textContent = described;
    adapterVersion = r.version || '';
    adapterSingle = !!r.singleNumber;
    setCaption(r.caption || title);
    if (state === 'restarting' || (state === 'done' && !$('reconnect').hidden)) {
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
    if (state === 'idle') setState('ready');
    else render();
  }

  async function chooseDevice() {
    let devices = [];
    try {
      devices = await navigator.hid.requestDevice({
        filters: PRODUCT_IDS.map((productId) => ({ vendorId: VENDOR_ID, productId })),
      });
    } catch (e) {
      return; // chooser dismissed
    }
    if (devices && devices.length) await openDevice(devices[0]);
  }

  function onDisconnect(e) {
    if (!e.device || e.device !== host.device) return;
    host.lose();
    if (running) {
      setStatus(T.adapterUnplugged); // the engine's run fails on its own
      return;
    }
    dropDevice();
    if (state === 'restarting') {
      setStatus(T.waitingForRestart);
    } else {
      setStatus(T.adapterUnplugged);
      if (state === 'ready') setState('idle');
    }
  }

  function onConnect(e) {
    if (!isSupported(e.device) || running || host.usable()) return;
    openDevice(e.device);
  }

  // --- the file -------------------------------------------------------------------

  // The verdict line: the file's name isolated, then what the page or the engine says.
  function showVerdict(name, text, accepted) {
    fileAccepted = accepted;
    $('verdict').replaceChildren(...(name === null ? [] : isolated('{}: ', name)), text);
    $('verdict').dataset.accepted = String(accepted);
    render();
  }

  // A file the page refuses before the engine judges it: the engine forgets the one it
  // held, so nothing of an earlier file can be written in its place.
  async function refuseFile(name, text) {
    fileFirmware = null;
    await engine(() => M.ccall('kx_clear_file', null, [], []));
    showVerdict(name, text, false);
  }

  // The engine's verdict on the bytes, the same for a chosen, dropped or downloaded file.
  async function judge(name, bytes, generation) {
    if (generation !== fileGeneration) return;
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
    fileFirmware = r.accepted ? { sections1And2: r.firmware, single: r.firmwareSingle } : null;
    showVerdict(name, r.verdict + (r.firmware ? ` — ${fmt(T.firmwareLabel, r.firmware)}` : ''), r.accepted);
  }

  async function takeFile(file) {
    if (!file || running) return;
    const generation = ++fileGeneration;
    // The same bound as every program's, said as the command line says it, and before
    // a file of gigabytes is read into the page.
    if (file.size > maxFileSize) return refuseFile(file.name, fmt(T.fileTooLarge, maxFileSize / 1048576));
    let bytes;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch (e) {
      if (generation === fileGeneration) await refuseFile(file.name, T.readingFile);
      return;
    }
    await judge(file.name, bytes, generation);
  }

  function takeFiles(files) {
    if (running || !files || files.length === 0) return;
    if (files.length > 1) {
      ++fileGeneration;
      refuseFile(null, T.oneFileAtATime);
      return;
    }
    takeFile(files[0]);
  }

  // --- a vendor's manifest -------------------------------------------------------------
  // ?manifest=PATH (this page's origin only: a link must never make this page offer
  // another site's firmware), else manifest.json beside the page. The firmware it names
  // may live anywhere; its SHA-256 pins it.

  function showManifest(parts) {
    $('manifest').hidden = false;
    $('manifest-status').replaceChildren(...parts);
  }

  // Why a manifest cannot be used, or '' when it can.
  function manifestProblem(doc) {
    if (!doc || typeof doc !== 'object') return T.manifestNotJson;
    const entry = Array.isArray(doc.firmware) ? doc.firmware[0] : null;
    if (!entry || typeof entry !== 'object') return T.manifestNoEntry;
    if (typeof entry.file !== 'string' || !entry.file) return T.manifestNoFile;
    if (typeof entry.sha256 !== 'string' || !/^[0-9a-fA-F]{64}$/.test(entry.sha256)) return T.manifestBadDigest;
    return '';
  }

  const fileNameOf = (url) => {
    const last = url.pathname.split('/').pop();
    try {
      return decodeURIComponent(last) || url.host;
    } catch (e) {
      return last;
    }
  };
  const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');

  // The bytes at url, at most maxFileSize of them; gives up after DOWNLOAD_STALL_S
  // without data. Throws an Error whose message says why, in words.
  async function download(url) {
    const controller = new AbortController();
    let timer = null;
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => controller.abort(), DOWNLOAD_STALL_S * 1000);
    };
    const tooLarge = fmt(T.fileTooLarge, maxFileSize / 1048576);
    let why = null;
    arm();
    try {
      const response = await fetch(url, { signal: controller.signal, cache: 'no-cache' });
      if (!response.ok) throw new Error((why = fmt(T.httpStatus, response.status)));
      if (Number(response.headers.get('Content-Length')) > maxFileSize) throw new Error((why = tooLarge));
      const reader = response.body.getReader();
      const chunks = [];
      let size = 0;
      for (;;) {
        arm();
        const { done, value } = await reader.read();
        if (done) break;
        size += value.length;
        if (size > maxFileSize) {
          why = tooLarge;
          controller.abort();
          throw new Error(why);
        }
        chunks.push(value);
      }
      const bytes = new Uint8Array(size);
      let at = 0;
      for (const c of chunks) {
        bytes.set(c, at);
        at += c.length;
      }
      return bytes;
    } catch (e) {
      throw new Error(why || (controller.signal.aborted ? fmt(T.stalled, DOWNLOAD_STALL_S) : T.noAnswer));
    } finally {
      clearTimeout(timer);
    }
  }

  async function loadManifest() {
    const asked = new URLSearchParams(location.search).get('manifest');
    const beside = asked === null; // quiet unless one is there
    const shown = beside ? 'manifest.json' : asked;
    let url = null;
    try {
      url = new URL(shown, location.href);
    } catch (e) {
      /* refused below */
    }
    // javascript: and data: have the origin "null"; //host and /\host are other hosts.
    if (!url || url.origin !== location.origin || !/^https?:$/.test(url.protocol)) {
      showManifest(isolated(T.manifestOtherOrigin, shown, location.origin));
      return;
    }
    if (!beside) showManifest(isolated(T.manifestReading, shown));
    let response;
    try {
      // same-origin: a redirect to another site fails here instead of being followed.
      response = await fetch(url, { mode: 'same-origin', cache: 'no-cache' });
    } catch (e) {
      if (!beside) showManifest(isolated(T.manifestUnreadable, shown, T.manifestNoAnswer));
      return;
    }
    if (!response.ok) {
      if (!beside) showManifest(isolated(T.manifestUnreadable, shown, fmt(T.httpStatus, response.status)));
      return;
    }
    let doc;
    try {
      doc = JSON.parse(await response.text());
    } catch (e) {
      doc = undefined;
    }
    // A manifest.json beside the page without "firmware" is another kind (a web app's).
    if (beside && !(doc && typeof doc === 'object' && 'firmware' in doc)) return;
    const problem = manifestProblem(doc);
    if (problem) {
      showManifest(isolated(T.manifestInvalid, shown, problem));
      return;
    }
    await offerManifest(doc, new URL(response.url), shown);
  }

  // The first entry's firmware: downloaded, its digest checked, then judged as a chosen
  // file is. Nothing of a file whose digest differs reaches the engine.
  async function offerManifest(doc, base, shown) {
    const entry = doc.firmware[0];
    const name = typeof doc.name === 'string' && doc.name ? doc.name : shown;
    const version = typeof entry.version === 'string' || typeof entry.version === 'number' ? String(entry.version) : '';
    $('manifest-entry').replaceChildren(...(version ? isolated(T.manifestEntry, name, version) : isolated('{}', name)));
    $('manifest-notes').textContent = typeof entry.notes === 'string' ? entry.notes : '';
    let url = null;
    try {
      url = new URL(entry.file, base);
    } catch (e) {
      /* refused below */
    }
    if (!url || !/^https?:$/.test(url.protocol)) {
      showManifest(isolated(T.manifestBadAddress, entry.file));
      return;
    }
    const fileName = fileNameOf(url);
    const generation = ++fileGeneration;
    showManifest(isolated(T.manifestDownloading, url.href));
    let bytes;
    try {
      bytes = await download(url);
    } catch (e) {
      showManifest(isolated(T.firmwareUnreachable, url.href, e.message));
      return;
    }
    const digest = hex(await crypto.subtle.digest('SHA-256', bytes));
    showManifest(isolated(T.manifestDownloaded, url.href));
    if (generation !== fileGeneration) return; // another file was taken meanwhile
    const expected = entry.sha256.toLowerCase();
    if (digest !== expected) {
      await refuseFile(fileName, fmt(T.refusedVerdict, T.fileMismatch, fmt(T.digestMismatch, digest, expected)));
      return;
    }
    await judge(fileName, bytes, generation);
  }

  // --- the update -----------------------------------------------------------------

  async function startUpdate() {
    if (!host.usable() || !fileAccepted || running) return;
    running = true;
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
      running = false;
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
          if (state !== 'restarting') return;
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
        if (!host.device) navigator.hid.getDevices().then((ds) => ds.filter(isSupported)[0] && openDevice(ds.filter(isSupported)[0]));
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

  function applyTexts() {
    title = T.table6;
    setCaption(title);
    document.documentElement.lang = LANGUAGE === 2052 ? 'zh-CN' : 'en';
    $('connect').textContent = T.connect;
    $('reconnect').textContent = T.reconnect;
    $('instructions').textContent = T.table14;
    $('file-label').textContent = T.chooseFile;
    $('drop-text').textContent = T.dropHere;
    $('verdict').textContent = T.noFile;
    $('update').textContent = T.table1;
    $('progress').setAttribute('aria-label', T.progressLabel);
    $('warning').textContent = T.keepPlugged;
    $('confirm-warning').textContent = T.keepPlugged;
    $('manifest-title').textContent = T.manifestTitle;
    $('confirm-ok').textContent = T.confirmOk;
    $('confirm-cancel').textContent = T.confirmCancel;
    $('log-title').textContent = T.logTitle;
    $('log-download').textContent = T.logDownload;
    $('licence-link').textContent = T.licenceLink;
    $('notices-link').textContent = T.noticesLink;
  }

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
        if (e.dataTransfer) e.dataTransfer.dropEffect = running ? 'none' : 'copy';
        drop.classList.toggle('over', !running);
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
      if (!running) return;
      e.preventDefault();
      e.returnValue = T.table2;
    });
  }

  async function start() {
    M = await KorbexEngine({ kxHost: host });
    M.ccall('kx_set_language', null, ['number'], [LANGUAGE]);
    T = JSON.parse(M.ccall('kx_texts', 'string', [], []));
    maxFileSize = M.ccall('kx_max_file_size', 'number', [], []);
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
      if (running && document.visibilityState === 'visible') holdWakeLock();
    });
    setStatus(T.noAdapterOpen);
    setState('idle');
    loadManifest().catch((e) => showManifest([reason(e)]));
    const granted = (await navigator.hid.getDevices()).filter(isSupported);
    if (granted.length) await openDevice(granted[0]);
  }

  // A page whose engine did not load (a host that serves .wasm wrongly, an old
  // browser) must say so rather than sit there with dead buttons.
  start().catch((e) => {
    $('status').textContent = `Korbex Update: ${reason(e)}`;
    document.documentElement.dataset.state = 'unsupported';
  });
})();
