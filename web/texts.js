// The page's texts. Every one comes from the engine's tables (kx_texts); no file of the
// page holds one of its own.

export const LANGUAGE = (navigator.language || '').toLowerCase().startsWith('zh') ? 2052 : 1033;

// The engine's texts by name, filled once at start (loadTexts).
export const T = {};

export function loadTexts(M) {
  M.ccall('kx_set_language', null, ['number'], [LANGUAGE]);
  Object.assign(T, JSON.parse(M.ccall('kx_texts', 'string', [], [])));
}

export const fmt = (text, ...args) => {
  let i = 0;
  return (text || '').replace(/\{\}/g, (m) => (i < args.length ? String(args[i++]) : m));
};
export const reason = (e) => (e && (e.message || e.name)) || String(e);
// A text whose "{}" parts come from outside (file names, addresses) as DOM nodes, each
// part in a <bdi>: no control character in a name can reorder the rest of the line.
export const isolated = (text, ...args) => {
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

// The fixed texts of the page's elements, by element id.
const ELEMENT_TEXTS = [
  ['connect', 'connect'],
  ['reconnect', 'reconnect'],
  ['instructions', 'table14'],
  ['file-label', 'chooseFile'],
  ['drop-text', 'dropHere'],
  ['verdict', 'noFile'],
  ['update', 'table1'],
  ['warning', 'keepPlugged'],
  ['confirm-warning', 'keepPlugged'],
  ['manifest-title', 'manifestTitle'],
  ['confirm-ok', 'confirmOk'],
  ['confirm-cancel', 'confirmCancel'],
  ['log-title', 'logTitle'],
  ['log-download', 'logDownload'],
  ['licence-link', 'licenceLink'],
  ['notices-link', 'noticesLink'],
];

export function applyTexts() {
  document.documentElement.lang = LANGUAGE === 2052 ? 'zh-CN' : 'en';
  for (const [id, name] of ELEMENT_TEXTS) document.getElementById(id).textContent = T[name];
  document.getElementById('progress').setAttribute('aria-label', T.progressLabel);
}
