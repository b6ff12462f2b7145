// The page's state machine: what it knows between events, the state shown in
// <html data-state>, and which controls that state leaves usable.
//
//   loading      until the engine has loaded; unsupported when WebHID or the engine is missing
//   idle         no adapter open; ready: one is
//   updating     a run in the engine, confirm while it asks the user
//   restarting   written and verified, the adapter not back yet; done once it is (or not in time)
//   failed       the run ended without success; a cancelled run goes back to ready or idle
import { host } from './hid.js';
import { T, fmt } from './texts.js';

export const $ = (id) => document.getElementById(id);

export const page = {
  state: 'idle',
  running: false, // the engine is in an update
  title: '', // the caption without an adapter's version
  maxFileSize: 0, // the engine's bound on a firmware file
  // Each file taken (chosen, dropped, downloaded) gets the next number; a file still
  // being read when a later one is taken is dropped.
  fileGeneration: 0,
  fileAccepted: false,
  fileFirmware: null, // the accepted file's confirmation texts, by written set
  // A TwoStage adapter's version as read ("v1.2"), and whether it takes section 3 alone.
  adapterVersion: '',
  adapterSingle: false,
};

export function setState(s) {
  page.state = s;
  document.documentElement.dataset.state = s;
  render();
}
export function setStatus(text) {
  $('status').textContent = text;
}
export function setCaption(text) {
  $('caption').textContent = text;
  document.title = text;
}
export function render() {
  const { state, running, fileAccepted, fileFirmware, adapterVersion } = page;
  const busy = running || state === 'confirm' || state === 'updating';
  $('update').disabled = !(host.usable() && fileAccepted && !busy && state !== 'restarting');
  $('connect').disabled = busy || state === 'unsupported';
  $('file').disabled = busy;
  $('plan').textContent =
    fileAccepted && fileFirmware && adapterVersion
      ? fmt(T.versionPlan, adapterVersion, page.adapterSingle ? fileFirmware.single : fileFirmware.sections1And2)
      : '';
}
// Said once to a screen reader (a polite live region): milestones of a run, its result.
export function announce(text) {
  $('announce').textContent = text;
}
// The control to go on with after a run or the confirmation, unless the user has put
// the focus somewhere else meanwhile.
export function settleFocus() {
  const at = document.activeElement;
  // Lost: on nothing, on a control just disabled or hidden (the closed confirmation's).
  const lost = !at || at === document.body || at === $('progress') || at.disabled || !at.getClientRects().length;
  if (!lost) return;
  const next = ['reconnect', 'update', 'connect'].map($).find((b) => !b.hidden && !b.disabled);
  if (next) next.focus();
}
