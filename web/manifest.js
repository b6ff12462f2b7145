// A vendor's manifest: ?manifest=PATH (this page's origin only: a link must never make
// this page offer another site's firmware), else manifest.json beside the page. The
// firmware it names may live anywhere; its SHA-256 pins it.
import { $, page } from './state.js';
import { T, fmt, isolated, reason } from './texts.js';

// A firmware download that delivers nothing for this long is given up.
const DOWNLOAD_STALL_S = 30;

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

// The bytes at url, at most page.maxFileSize of them; gives up after DOWNLOAD_STALL_S
// without data. Throws an Error whose message says why, in words.
async function download(url) {
  const controller = new AbortController();
  let timer = null;
  const arm = () => {
    clearTimeout(timer);
    timer = setTimeout(() => controller.abort(), DOWNLOAD_STALL_S * 1000);
  };
  const tooLarge = fmt(T.fileTooLarge, page.maxFileSize / 1048576);
  let why = null;
  arm();
  try {
    const response = await fetch(url, { signal: controller.signal, cache: 'no-cache' });
    if (!response.ok) throw new Error((why = fmt(T.httpStatus, response.status)));
    if (Number(response.headers.get('Content-Length')) > page.maxFileSize) throw new Error((why = tooLarge));
    const reader = response.body.getReader();
    const chunks = [];
    let size = 0;
    for (;;) {
      arm();
      const { done, value } = await reader.read();
      if (done) break;
      size += value.length;
      if (size > page.maxFileSize) {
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

async function readManifest(files) {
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
  await offerManifest(doc, new URL(response.url), shown, files);
}

// The first entry's firmware: downloaded, its digest checked, then judged as a chosen
// file is. Nothing of a file whose digest differs reaches the engine.
async function offerManifest(doc, base, shown, files) {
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
  const generation = ++page.fileGeneration;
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
  if (generation !== page.fileGeneration) return; // another file was taken meanwhile
  const expected = entry.sha256.toLowerCase();
  if (digest !== expected) {
    await files.refuseFile(fileName, fmt(T.refusedVerdict, T.fileMismatch, fmt(T.digestMismatch, digest, expected)));
    return;
  }
  await files.judge(fileName, bytes, generation);
}

// Reads the manifest and offers its firmware through files, the page's own handling of
// a file: refuseFile(name, text) and judge(name, bytes, generation). Whatever goes
// wrong on the way is shown in the manifest's box.
export function loadManifest(files) {
  return readManifest(files).catch((e) => showManifest([reason(e)]));
}
