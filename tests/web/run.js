// The web page in Debian's chromium (headless, puppeteer-core) against the simulated
// adapter behind a fake navigator.hid. Each scenario checks what the user sees and
// what the adapter's flash holds. Usage: node run.js --group update|faults|ui|access|hosting|bench
// [--only NAME]. Environment from tests/web/CMakeLists.txt.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import {axeSource, Checks, env, fakeScript, launch, makeFile, serve, siteHeaders, simModule, tempDir} from './harness.js';

const TITLE = 'Korbex Update v2.16';
const RESULT_OK = 'Updated successful!';
const RESULT_FAILED = 'Updated failed!';
const INSTRUCTIONS_ZH = '1. 将接收器连接到 PC。\n\n' +
    '2. 将手柄的模式开关移动到 2.4G 位置，按下 HOME 键开启手柄。\n\n' +
    '3. 按住手柄的 LB+RB+L3+R3+P1+P2 键 5 秒使接收器进入升级模式。\n\n' +
    '4. 点击 Update 按钮选择固件开始更新。';
const INSTRUCTIONS_EN_START = '1. Connect the adapter to the PC.';
const KEEP_PLUGGED = 'Keep the adapter plugged in and this page open until the update has ended.';
const MEANS = '文件不匹配 (the file does not match): ';

// Records, from before the page's own scripts run, the page's data-state changes
// with their times and the highest position the progress bar showed (the engine puts
// it back to 0 when a run succeeds).
const stateRecorder = `(() => {
  window.korbexStates = [];
  window.korbexMaxProgress = 0;
  const seen = () => {
    const s = document.documentElement.getAttribute('data-state');
    const last = window.korbexStates[window.korbexStates.length - 1];
    if (s !== null && (!last || last[0] !== s)) window.korbexStates.push([s, performance.now()]);
    const bar = document.getElementById('progress');
    if (bar) window.korbexMaxProgress = Math.max(window.korbexMaxProgress, bar.value);
  };
  new MutationObserver(seen).observe(document, {attributes: true, subtree: true, attributeFilter: ['data-state', 'value']});
  document.addEventListener('DOMContentLoaded', seen);
})();`;

// What a screen reader would be told, what the page asks of the system, and what a
// strict host would refuse, from before the page's own scripts run:
//   korbexSaid       each new text of a live region: [text, data-state, region id]
//   korbexWakeLocks  each screen wake lock asked for: {type, state, released}
//                    (navigator.wakeLock replaced: headless Chromium has no screen to keep on)
//   korbexViolations each Content-Security-Policy violation
const pageRecorder = `(() => {
  window.korbexSaid = [];
  const live = '[aria-live], [role=status], [role=alert]';
  new MutationObserver((records) => {
    const regions = new Set();
    for (const r of records) {
      const node = r.target.nodeType === 1 ? r.target : r.target.parentElement;
      const region = node && node.closest(live);
      if (region) regions.add(region);
    }
    for (const region of regions) {
      const text = region.textContent.trim();
      if (text) window.korbexSaid.push([text, document.documentElement.dataset.state, region.id]);
    }
  }).observe(document, {childList: true, characterData: true, subtree: true});

  window.korbexWakeLocks = [];
  const wakeLock = {
    async request(type) {
      const record = {type, state: document.documentElement.dataset.state, released: false};
      window.korbexWakeLocks.push(record);
      const lock = new EventTarget();
      lock.type = type;
      lock.release = async () => {
        if (record.released) return;
        record.released = true;
        lock.dispatchEvent(new Event('release'));
      };
      return lock;
    },
  };
  Object.defineProperty(Navigator.prototype, 'wakeLock', {configurable: true, get: () => wakeLock});

  window.korbexViolations = [];
  document.addEventListener('securitypolicyviolation',
      (e) => window.korbexViolations.push(e.violatedDirective + ' ' + e.blockedURI));
})();`;

// ---- page helpers
// allow404: paths whose 404 the scenario expects (the page's own look-up of a
// manifest.json beside it answers 404 on every host without one); allowConsole: the
// browser's own console errors the scenario causes on purpose.
async function openPage(ctx, {fake = null, width = 1000, url = ctx.origin + '/', noHid = false, scheme = null,
                              allow404 = [], allowConsole = null} = {}) {
  const page = await ctx.browser.newPage();
  await page.setViewport({width, height: 900});
  if (scheme) await page.emulateMediaFeatures([{name: 'prefers-color-scheme', value: scheme}]);
  page.on('pageerror', (e) => ctx.pageErrors.push(String(e)));
  page.on('console', (m) => {
    // A missing file shows as a response below, with its address.
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource') && !(allowConsole && allowConsole.test(m.text()))) {
      ctx.pageErrors.push('console: ' + m.text());
    }
  });
  page.on('response', (r) => {
    const where = new URL(r.url()).pathname;
    const expected = r.status() === 404 && (where.endsWith('/manifest.json') && !where.slice(1).includes('/') ||
                                            allow404.includes(where));
    if (r.status() >= 400 && !where.endsWith('/favicon.ico') && !expected) ctx.pageErrors.push(`${r.status()} ${r.url()}`);
  });
  page.on('dialog', (d) => {
    ctx.pageErrors.push(`a ${d.type()} dialog: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  await page.evaluateOnNewDocument(stateRecorder);
  await page.evaluateOnNewDocument(pageRecorder);
  if (fake) await page.evaluateOnNewDocument(fakeScript(fake));
  // A browser without WebHID: the attribute is not there at all.
  if (noHid) await page.evaluateOnNewDocument('delete Navigator.prototype.hid;');
  await page.goto(url, {waitUntil: 'load'});
  if (fake) await page.evaluate(() => window.korbexFake.ready);
  // The page is usable once its texts are in: the buttons are labelled only after the
  // engine has loaded and the handlers are wired.
  await page.waitForFunction(() => document.querySelector('#connect').textContent.trim() !== '', {timeout: 10000});
  return page;
}

const state = (page) => page.evaluate(() => document.documentElement.dataset.state);
const text = (page, sel) => page.$eval(sel, (e) => e.textContent.replace(/\r\n/g, '\n').trim()).catch(() => null);
const visible = (page, sel) =>
  page.$eval(sel, (e) => !e.hidden && getComputedStyle(e).display !== 'none' && e.getClientRects().length > 0)
      .catch(() => false);
const disabled = (page, sel) => page.$eval(sel, (e) => e.disabled).catch(() => null);
const states = (page) => page.evaluate(() => window.korbexStates.map((s) => s[0]));

async function waitState(page, wanted, timeout = 20000) {
  const list = Array.isArray(wanted) ? wanted : [wanted];
  try {
    await page.waitForFunction((l) => l.includes(document.documentElement.dataset.state), {timeout, polling: 20}, list);
  } catch (e) {
    throw new Error(`page never reached data-state ${list.join('|')} (now ${await state(page)}; ` +
                    `seen ${(await states(page)).join(' > ')}; status "${await text(page, '#status')}"; ` +
                    `result "${await text(page, '#result')}" / "${await text(page, '#result-cause')}")`);
  }
  return state(page);
}

async function connect(page) {
  await page.click('#connect');
  await waitState(page, 'ready');
}

async function chooseFile(page, file) {
  const input = await page.$('#file');
  await input.uploadFile(file);
  await page.waitForFunction(() => document.querySelector('#verdict').textContent.trim() !== '', {timeout: 5000});
}

// Starts the update, and answers the confirmation with OK (after a screenshot when asked).
async function startUpdate(ctx, page, c, {shot = null, warning = KEEP_PLUGGED} = {}) {
  await page.waitForFunction(() => !document.querySelector('#update').disabled, {timeout: 5000});
  await page.click('#update');
  await waitState(page, 'confirm');
  c.ok(await page.$eval('#confirm', (d) => d.open), 'the confirmation dialog is open');
  c.eq(await text(page, '#confirm-text'), 'firmware V2.16', 'confirmation text');
  c.eq(await text(page, '#confirm-warning'), warning, 'the confirmation says what not to do');
  if (shot) await ctx.shot(page, shot);
  await page.click('#confirm-ok');
}

async function flashHolds(page, file) {
  return page.evaluate((b) => window.korbexFake.flashHoldsFile(new Uint8Array(b)), Array.from(file));
}


// Drops files ([name, bytes] each) on the element the way a browser does: dragenter,
// dragover, drop, each a DragEvent whose DataTransfer holds them. Returns which of them
// the page cancelled (a cancelled dragover is what lets a real browser drop there; an
// uncancelled drop opens the file in the tab).
async function dropFileOn(page, selector, files) {
  return page.evaluate((selector, files) => {
    const transfer = new DataTransfer();
    for (const [name, data] of files) transfer.items.add(new File([new Uint8Array(data)], name));
    const target = document.querySelector(selector);
    const cancelled = {};
    for (const type of ['dragenter', 'dragover', 'drop']) {
      const e = new DragEvent(type, {bubbles: true, cancelable: true, composed: true, dataTransfer: transfer});
      cancelled[type] = !target.dispatchEvent(e);
    }
    return cancelled;
  }, selector, files.map(([name, bytes]) => [name, Array.from(bytes)]));
}
const dropFile = (page, name, bytes) => dropFileOn(page, '#drop', [[name, bytes]]);

// What the page made of a file: #verdict cleared first, then the action (a drop or a
// choice), then the verdict the page writes, with #update's state right after it.
async function verdictAfter(page, action) {
  await page.evaluate(() => { document.querySelector('#verdict').textContent = ''; });
  const extra = await action();
  await page.waitForFunction(() => document.querySelector('#verdict').textContent.trim() !== '', {timeout: 5000})
      .catch(() => {});
  return {
    verdict: await text(page, '#verdict'),
    accepted: await page.$eval('#verdict', (e) => e.dataset.accepted),
    updateDisabled: await disabled(page, '#update'),
    extra,
  };
}

// ---- keyboard helpers: page.keyboard only, never the mouse
const focusedId = (page) => page.evaluate(() => (document.activeElement && document.activeElement.id) || '');

// Presses Tab until the element with this id has focus; fails after max presses.
async function tabTo(page, id, max = 12) {
  for (let i = 0; i < max; ++i) {
    await page.keyboard.press('Tab');
    if (await focusedId(page) === id) return;
  }
  throw new Error(`Tab never reached #${id} (focus on "${await focusedId(page)}")`);
}

// Whether the focused element shows that it has focus: an outline or a box-shadow.
const focusShown = (page) => page.evaluate(() => {
  const e = document.activeElement;
  const s = getComputedStyle(e);
  const outline = s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0;
  return {id: e.id, outline: outline ? `${s.outlineStyle} ${s.outlineWidth}` : '', boxShadow: s.boxShadow,
          shown: outline || (s.boxShadow !== 'none' && s.boxShadow !== '')};
});

// Opens the file chooser of the focused file input with a key. Headless chromium now
// and then lets the input's click (trusted, with user activation) go without opening
// a chooser (no Page.fileChooserOpened at all); the key is pressed again then.
async function openChooserByKey(page, key, tries = 3) {
  const opened = page.waitForFileChooser({timeout: tries * 1500});
  for (let i = 0; i < tries; ++i) {
    await page.keyboard.press(key);
    const chooser = await Promise.race([opened, new Promise((r) => setTimeout(() => r(null), 1500))]);
    if (chooser) return chooser;
    if (i + 1 < tries) console.log(`  (no file chooser after ${key} on #${await focusedId(page)}: pressed again)`);
  }
  return opened;
}

function checkFocusShown(c, f, id) {
  c.ok(f.id === id && f.shown, `#${id} shows its keyboard focus (outline or box-shadow)`, f);
}

// ---- accessibility helpers
// axe-core's WCAG 2 A and AA rules on the page as it is now: the violations, each as
// "rule: target, …".
async function axeViolations(page) {
  if (!await page.evaluate(() => typeof window.axe === 'object')) await page.evaluate(axeSource());
  const violations = await page.evaluate(async () => {
    const r = await window.axe.run(document, {runOnly: {type: 'tag', values: ['wcag2a', 'wcag2aa']},
                                              resultTypes: ['violations']});
    return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  return violations;
}
async function checkAxe(c, page, what) {
  const v = await axeViolations(page);
  c.ok(v.length === 0, `${what}: no WCAG 2 A/AA violation (axe-core)`, v);
}

// Relative luminance (WCAG) of a computed colour "rgb(r, g, b)".
function luminance(colour) {
  const [r, g, b] = colour.match(/[\d.]+/g).slice(0, 3).map((v) => {
    const x = Number(v) / 255;
    return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// Waits until the page has done what it does with its manifest: refused it, or judged
// the firmware it names (the status no longer "…reading" or "…downloading").
// Resolves after the page's current task and the microtasks it queued have run.
async function nextTask(page) {
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}

async function manifestSettled(page) {
  await page.waitForFunction(() => {
    const box = document.querySelector('#manifest');
    const status = document.querySelector('#manifest-status');
    if (!box || box.hidden || !status || !status.textContent || status.textContent.endsWith('…')) return false;
    return !status.textContent.startsWith('downloaded from') ||
        document.querySelector('#verdict').textContent !== 'no firmware file chosen';
  }, {timeout: 20000, polling: 20}).catch(() => {});
}

// The name and role the accessibility tree gives an element.
async function accessible(page, selector) {
  const node = await page.accessibility.snapshot({root: await page.$(selector), interestingOnly: false});
  return node ? {role: node.role, name: node.name} : null;
}

// Where the characters of a line lie on the screen: the left edge of the character at
// index and the right edge of the first count characters of the element's text.
const glyphs = (page, selector, count) => page.$eval(selector, (e, count) => {
  const at = [];
  const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) for (let i = 0; i < n.length; ++i) at.push([n, i]);
  const rect = (from, to) => {
    const r = document.createRange();
    r.setStart(...at[from]);
    r.setEnd(at[to - 1][0], at[to - 1][1] + 1);
    return r.getBoundingClientRect();
  };
  let right = -Infinity;
  for (let i = 0; i < count; ++i) right = Math.max(right, rect(i, i + 1).right);
  return {nameRight: right, nextLeft: rect(count, count + 1).left};
}, count);

// ---- scenarios
const FLASHLOADER = 'latency-ms=1';
const TWOSTAGE = 'product=0x6E41,version=1.2,latency-ms=1';

async function wholeUpdate(ctx, c, {settings, family, caption, screenshots}) {
  const page = await openPage(ctx, {fake: {settings}});
  c.eq(await waitState(page, 'idle'), 'idle', 'state before Connect');
  c.eq(await text(page, '#caption'), TITLE, 'caption before Connect');
  c.eq(await page.title(), TITLE, 'document title before Connect');
  c.eq(await text(page, '#adapter'), '', '#adapter before Connect');
  c.ok((await text(page, '#instructions') || '').startsWith(INSTRUCTIONS_EN_START), 'English instructions');
  if (screenshots) await ctx.shot(page, 'idle');
  await connect(page);
  c.eq(await text(page, '#adapter'), family, '#adapter after Connect');
  c.eq(await text(page, '#caption'), caption, 'caption after Connect');
  c.eq(await page.title(), caption, 'document title after Connect');
  c.eq(await disabled(page, '#update'), true, '#update without a file');
  await chooseFile(page, ctx.fixtures.demo);
  await startUpdate(ctx, page, c, {shot: screenshots ? 'confirmation' : null});
  if (screenshots) {
    await page.waitForFunction(() => document.querySelector('#progress').value >= 30, {timeout: 20000, polling: 5});
    await ctx.shot(page, 'progress');
  }
  await waitState(page, 'done', 30000);
  const seen = await states(page);
  const i = seen.indexOf('updating');
  c.ok(i >= 0 && seen.indexOf('restarting', i) > i && seen.indexOf('done', i) > seen.indexOf('restarting', i),
       'updating, then restarting, then done', seen);
  c.eq(await text(page, '#result'), RESULT_OK, 'result');
  c.eq(await page.evaluate(() => window.korbexMaxProgress), 100, 'the progress bar reached 100');
  c.eq(await page.evaluate(() => window.korbexFake.restarts()), 1, 'Finish restarted the adapter once');
  c.eq(await flashHolds(page, ctx.fixtures.demoBytes), 1, "the adapter's flash holds the file");
  c.eq(await text(page, '#adapter'), family, '#adapter once the adapter is back');
  c.eq(await text(page, '#caption'), caption, 'caption once the adapter is back');
  c.ok((await text(page, '#log') || '').length > 0, 'the operation log is shown');
  if (screenshots) await ctx.shot(page, 'success');
  await page.close();
}

const scenarios = {
  update: {
    flashloader_whole_update: (ctx, c) => wholeUpdate(ctx, c, {
      settings: FLASHLOADER, family: 'FlashLoader 35b2:2d93', caption: TITLE, screenshots: true}),
    twostage_whole_update: async (ctx, c) => {
      await wholeUpdate(ctx, c, {settings: TWOSTAGE, family: 'TwoStage 35b2:6e41',
                                 caption: `${TITLE} (Device: v1.2)`, screenshots: false});
    },
    // The adapter comes back under the other product id: Chromium needs a new grant,
    // so only Reconnect (requestDevice) finds it.
    reconnect_after_restart: async (ctx, c) => {
      const page = await openPage(ctx, {fake: {settings: TWOSTAGE + ',product-after-finish=0x2D93'}});
      await connect(page);
      await chooseFile(page, ctx.fixtures.demo);
      await startUpdate(ctx, page, c);
      await waitState(page, 'restarting', 30000);
      await page.waitForFunction(() => {
        const b = document.querySelector('#reconnect');
        return b && !b.hidden && getComputedStyle(b).display !== 'none';
      }, {timeout: 60000, polling: 100});
      c.ok(/Reconnect/.test(await text(page, '#status')), '#status asks for Reconnect', await text(page, '#status'));
      c.eq(await focusedId(page), 'reconnect', 'the focus is on Reconnect once it is shown');
      c.eq(await page.evaluate(() => window.korbexFake.granted()), false, 'not granted before Reconnect');
      await page.click('#reconnect');
      await page.waitForFunction(() => document.querySelector('#adapter').textContent !== '', {timeout: 10000});
      c.eq(await state(page), 'done', 'state after Reconnect');
      // The family is the engine's decision: a 2d93 seen after this TwoStage adapter's
      // 6e41 is that adapter in its loader stage.
      c.ok(/ 35b2:2d93$/.test(await text(page, '#adapter')), '#adapter after Reconnect', await text(page, '#adapter'));
      c.eq(await visible(page, '#reconnect'), false, '#reconnect hidden again');
      c.eq(await text(page, '#result'), RESULT_OK, 'result');
      c.eq(await flashHolds(page, ctx.fixtures.demoBytes), 1, "the adapter's flash holds the file");
      await page.close();
    },
  },

  faults: {
    // A refused file: the verdict says why, Update stays off, nothing reaches the adapter.
    refused_files: async (ctx, c) => {
      const page = await openPage(ctx, {fake: {settings: FLASHLOADER}});
      await connect(page);
      const sentBefore = await page.evaluate(() => window.korbexFake.sent());
      for (const [name, file, reason] of ctx.fixtures.refused) {
        await chooseFile(page, file);
        const verdict = await text(page, '#verdict');
        c.ok(reason.test(verdict), `${name}: the verdict names the reason`, verdict);
        c.ok(verdict.startsWith(`${path.basename(file)}: ${MEANS}`), `${name}: "文件不匹配" said in English too`, verdict);
        c.eq(await disabled(page, '#update'), true, `${name}: #update disabled`);
        await page.click('#update').catch(() => {});
        // A click that started an update would have set the state in its handler; the
        // page's next task runs after that handler.
        await nextTask(page);
        c.eq(await state(page), 'ready', `${name}: still ready`);
      }
      c.eq(await page.evaluate(() => window.korbexFake.sent()), sentBefore, 'no report sent for a refused file');
      // The good file after them is accepted again.
      await chooseFile(page, ctx.fixtures.demo);
      c.eq(await disabled(page, '#update'), false, 'the good file enables #update');
      await page.close();
    },
    // Faults the update recovers from: still a success with the file in flash.
    recoverable_faults: async (ctx, c) => {
      const table = [
        {name: 'no fault', fault: ''},
        {name: 'lost record reply', fault: 'drop:WriteRecord@5', extraRecords: 1},
        {name: "NAK'd record", fault: 'nak:WriteRecord@7', extraRecords: 1, naks: 1},
      ];
      let baseline = null;
      for (const row of table) {
        const settings = FLASHLOADER + (row.fault ? ',fault=' + row.fault : '');
        const page = await openPage(ctx, {fake: {settings}});
        await connect(page);
        await chooseFile(page, ctx.fixtures.demo);
        await startUpdate(ctx, page, c);
        await waitState(page, ['done', 'failed'], 30000);
        c.eq(await text(page, '#result'), RESULT_OK, `${row.name}: result`);
        c.eq(await flashHolds(page, ctx.fixtures.demoBytes), 1, `${row.name}: flash holds the file`);
        const stats = await page.evaluate(() => window.korbexFake.stats());
        if (baseline === null) baseline = stats;
        else c.eq(stats.records, baseline.records + row.extraRecords, `${row.name}: records sent (one resent)`);
        c.eq(stats.naks, row.naks || 0, `${row.name}: NAKs`);
        await page.close();
      }
    },
    // Unplugged mid-write: "Updated failed!" with the cause, the page usable; plugged
    // back in, the next update succeeds.
    unplug_then_retry: async (ctx, c) => {
      const page = await openPage(ctx, {fake: {settings: FLASHLOADER + ',fault=unplug:WriteRecord@100'}});
      await connect(page);
      await chooseFile(page, ctx.fixtures.demo);
      await startUpdate(ctx, page, c);
      await waitState(page, 'failed', 30000);
      c.eq(await text(page, '#result'), RESULT_FAILED, 'result after the unplug');
      const cause = await text(page, '#result-cause');
      c.ok(cause && cause.length > 3 && cause !== RESULT_FAILED, 'a cause in words', cause);
      c.eq(await text(page, '#adapter'), '', '#adapter empty while unplugged');
      c.eq(await focusedId(page), 'connect', 'the focus is on Connect after the failure (no adapter)');
      await ctx.shot(page, 'failure');
      c.eq(await flashHolds(page, ctx.fixtures.demoBytes), 0, 'flash does not hold the file after the unplug');
      c.ok(await page.evaluate(() => window.korbexFake.replug()), 'replugged');
      // The failure stays shown; the page opens the adapter again for a retry.
      await page.waitForFunction(() => document.querySelector('#adapter').textContent !== '', {timeout: 10000});
      c.eq(await text(page, '#adapter'), 'FlashLoader 35b2:2d93', '#adapter after the replug');
      c.ok(['failed', 'ready'].includes(await state(page)), 'state after the replug', await state(page));
      if (await disabled(page, '#update')) await chooseFile(page, ctx.fixtures.demo);
      await startUpdate(ctx, page, c);
      await waitState(page, ['done', 'failed'], 30000);
      c.eq(await text(page, '#result'), RESULT_OK, 'result of the retry');
      c.eq(await flashHolds(page, ctx.fixtures.demoBytes), 1, 'flash holds the file after the retry');
      await page.close();
    },
  },

  ui: {
    chinese: async (ctx, c) => {
      // Headless chromium takes its language from --accept-lang; --lang alone leaves en-US.
      const zh = await launch(['--lang=zh-CN', '--accept-lang=zh-CN']);
      try {
        const page = await openPage({...ctx, browser: zh}, {fake: {settings: 'latency-ms=0'}});
        const lang = await page.evaluate(() => navigator.language);
        c.ok(lang.startsWith('zh'), 'navigator.language reads zh', lang);
        await waitState(page, 'idle');
        c.eq(await text(page, '#instructions'), INSTRUCTIONS_ZH, 'Chinese instructions (text 14)');
        c.eq(await text(page, '#caption'), TITLE, 'caption');
        c.eq(await text(page, '#licence-link'), 'MIT 许可证', 'the licence link in Chinese');
        c.eq(await text(page, '#notices-link'), '第三方声明', 'the notices link in Chinese');
        await ctx.shot(page, 'idle-zh');
        await connect(page);
        // Every reason in Chinese; the system's own "文件不匹配" first, as it is.
        const english = /\b(section|header|bytes?|offset|must|truncated|written|set|model|data|file|the)\b/i;
        for (const [name, file] of ctx.fixtures.refused) {
          await chooseFile(page, file);
          const verdict = await text(page, '#verdict');
          const reason = verdict.slice(`${path.basename(file)}: 文件不匹配：`.length);
          c.ok(verdict.startsWith(`${path.basename(file)}: 文件不匹配：`) && /[\u4e00-\u9fff]/.test(reason) &&
               !english.test(reason), `${name}: the reason in Chinese`, verdict);
        }
        c.eq((await accessible(page, '#progress')).name, '更新进度', 'the progress bar named in Chinese');
        await chooseFile(page, ctx.fixtures.demo);
        await startUpdate(ctx, page, c, {warning: '更新结束前，请保持接收器插入，并保持本页面打开。'});
        await waitState(page, 'done', 30000);
        const said = await page.evaluate(() => window.korbexSaid.filter((s) => s[2] === 'announce').map((s) => s[0]));
        c.ok(said.length > 1 && said.every((t) => t === RESULT_OK || /[\u4e00-\u9fff]/.test(t)),
             'the milestones said in Chinese', said);
        // The result is one of the engine's fixed texts, the same in both languages.
        c.eq(await text(page, '#result'), RESULT_OK, 'result');
        c.eq(await text(page, '#update'), '更新', 'Update button labelled with text 1 in Chinese');
        const status = await text(page, '#status');
        c.ok(/[\u4e00-\u9fff]/.test(status), 'status in Chinese', status);
        await ctx.shot(page, 'success-zh');
        await page.close();
      } finally {
        await zh.close();
      }
    },
    // No WebHID: at an address that is no secure context, and in a browser without it.
    no_webhid: async (ctx, c) => {
      const port = new URL(ctx.origin).port;
      const table = [
        {name: 'insecure context', url: `http://korbex.test:${port}/`, secure: false},
        {name: 'no navigator.hid', url: ctx.origin + '/', secure: true, noHid: true},
      ];
      for (const row of table) {
        const page = await openPage(ctx, {url: row.url, noHid: row.noHid});
        c.eq(await page.evaluate(() => window.isSecureContext), row.secure, `${row.name}: secure context`);
        c.eq(await page.evaluate(() => 'hid' in navigator), false, `${row.name}: no navigator.hid`);
        c.eq(await waitState(page, 'unsupported', 5000), 'unsupported', `${row.name}: state`);
        c.ok(await visible(page, '#unsupported'), `${row.name}: #unsupported shown`);
        const says = await text(page, '#unsupported');
        for (const name of ['Chrome', 'Edge', 'Opera']) c.ok(says.includes(name), `${row.name}: names ${name}`, says);
        if (!row.secure) await ctx.shot(page, 'unsupported');
        await page.close();
      }
    },
    // The whole update by keyboard alone: Tab and Enter/Space, the file chooser
    // opened from the keyboard, the confirmation answered with Escape (nothing
    // reaches the adapter) and then with Enter (OK has focus when the dialog opens).
    keyboard_only: async (ctx, c) => {
      const page = await openPage(ctx, {fake: {settings: FLASHLOADER}});
      await waitState(page, 'idle');
      await tabTo(page, 'connect');
      checkFocusShown(c, await focusShown(page), 'connect');
      await page.keyboard.press('Enter');
      await waitState(page, 'ready');
      c.eq(await text(page, '#adapter'), 'FlashLoader 35b2:2d93', '#adapter after Enter on Connect');

      await tabTo(page, 'file');
      checkFocusShown(c, await focusShown(page), 'file');
      const chooser = await openChooserByKey(page, 'Space');
      await chooser.accept([ctx.fixtures.demo]);
      await page.waitForFunction(() => !document.querySelector('#update').disabled, {timeout: 5000});

      await tabTo(page, 'update');
      checkFocusShown(c, await focusShown(page), 'update');
      const before = await page.evaluate(() => ({sent: window.korbexFake.sent(), stats: window.korbexFake.stats()}));
      await page.keyboard.press('Enter');
      await waitState(page, 'confirm');
      c.eq(await focusedId(page), 'confirm-ok', 'OK has focus when the confirmation opens');
      checkFocusShown(c, await focusShown(page), 'confirm-ok');
      await page.keyboard.press('Escape');
      // 'ready' comes only once the engine's run has returned: nothing can reach the
      // adapter after it; a run that went on shows 'updating' instead.
      await waitState(page, ['ready', 'updating', 'done', 'failed']);
      c.eq(await state(page), 'ready', 'Escape on the confirmation cancels: back to ready');
      c.eq(await focusedId(page), 'update', 'the focus is back on Update after Escape');
      c.eq(await page.$eval('#confirm', (d) => d.open), false, 'the confirmation is closed after Escape');
      const after = await page.evaluate(() => ({sent: window.korbexFake.sent(), stats: window.korbexFake.stats()}));
      c.eq(after.sent, before.sent, 'no report reached the adapter after Escape');
      c.eq(JSON.stringify(after.stats), JSON.stringify(before.stats), "the adapter's counters unchanged after Escape");
      c.eq(await text(page, '#result'), '', 'no result after Escape');

      // Again, and this time OK by Enter.
      if (await focusedId(page) !== 'update') await tabTo(page, 'update');
      await page.keyboard.press('Enter');
      await waitState(page, 'confirm');
      c.eq(await focusedId(page), 'confirm-ok', 'OK has focus when the confirmation opens again');
      await page.keyboard.press('Enter');
      await waitState(page, 'updating');
      c.eq(await focusedId(page), 'progress', 'the focus is on the progress bar after OK');
      await waitState(page, 'done', 30000);
      c.eq(await focusedId(page), 'update', 'the focus is on Update once the adapter is back');
      const seen = await states(page);
      c.ok(seen.lastIndexOf('restarting') > seen.lastIndexOf('updating'), 'updating, then restarting, then done', seen);
      c.eq(await text(page, '#result'), RESULT_OK, 'result');
      c.eq(await page.evaluate(() => window.korbexFake.restarts()), 1, 'Finish restarted the adapter once');
      c.eq(await flashHolds(page, ctx.fixtures.demoBytes), 1, "the adapter's flash holds the file");
      c.eq(await text(page, '#adapter'), 'FlashLoader 35b2:2d93', '#adapter once the adapter is back');

      // The log's download button is reachable and shows its focus too.
      await tabTo(page, 'log-download', 20);
      checkFocusShown(c, await focusShown(page), 'log-download');
      await page.close();
    },
    // The operation log after an update: #log shows the lines 1.txt gets, and
    // #log-download saves them as 1.txt, UTF-16LE with its BOM.
    log_download: async (ctx, c) => {
      const dir = tempDir();
      const cdp = await ctx.browser.target().createCDPSession();
      try {
        const page = await openPage(ctx, {fake: {settings: FLASHLOADER}});
        await connect(page);
        await chooseFile(page, ctx.fixtures.demo);
        c.eq(await disabled(page, '#log-download'), true, '#log-download disabled before any run');
        await startUpdate(ctx, page, c);
        await waitState(page, 'done', 30000);
        const shown = await page.$eval('#log', (e) => e.textContent);
        const lines = shown.split(/\r?\n/);
        for (const line of ['打开文件', '打开文件成功', '读取crc']) c.ok(lines.includes(line), `#log shows the line ${line}`, lines);

        const events = [];
        const completed = new Promise((resolve) => {
          cdp.on('Browser.downloadWillBegin', (e) => events.push(e));
          cdp.on('Browser.downloadProgress', (e) => { if (e.state !== 'inProgress') resolve(e.state); });
        });
        await cdp.send('Browser.setDownloadBehavior', {behavior: 'allow', downloadPath: dir, eventsEnabled: true});
        await page.click('#log-download');
        const outcome = await Promise.race([completed, new Promise((r) => setTimeout(() => r('no download within 10 s'), 10000))]);
        c.eq(outcome, 'completed', 'the download completed');
        c.eq(events.length === 1 ? events[0].suggestedFilename : events.map((e) => e.suggestedFilename), '1.txt',
             'the browser was offered one file, 1.txt');
        c.eq(JSON.stringify(fs.readdirSync(dir)), JSON.stringify(['1.txt']), 'the folder holds 1.txt alone');
        if (fs.existsSync(path.join(dir, '1.txt'))) {
          const saved = fs.readFileSync(path.join(dir, '1.txt'));
          const expected = Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(shown, 'utf16le')]);
          c.ok(saved.length > 2 && saved[0] === 0xff && saved[1] === 0xfe, '1.txt starts with the UTF-16LE BOM',
               Array.from(saved.subarray(0, 4)));
          c.ok(saved.equals(expected), '1.txt holds the lines #log shows, UTF-16LE',
               {saved: saved.length, expected: expected.length, head: saved.subarray(0, 24).toString('hex')});
        }
        await page.close();
      } finally {
        await cdp.send('Browser.setDownloadBehavior', {behavior: 'default'}).catch(() => {});
        await cdp.detach().catch(() => {});
        fs.rmSync(dir, {recursive: true, force: true});
      }
    },
    // A .dat dropped on #drop is judged as the same file chosen with #file: the same
    // verdict, #update on for the demo file, off with the reason for a refused one. A
    // drop while the update runs is ignored: the verdict stays and the flash gets the
    // first file.
    drop_file: async (ctx, c) => {
      const page = await openPage(ctx, {fake: {settings: FLASHLOADER}});
      await connect(page);
      const rows = [
        ...ctx.fixtures.refused.map(([name, file, reason]) => ({name, file, reason, accepted: false})),
        {name: 'demo file', file: ctx.fixtures.demo, reason: /V2\.16/, accepted: true},
      ];
      for (const row of rows) {
        const bytes = fs.readFileSync(row.file);
        const base = path.basename(row.file);
        const dropped = await verdictAfter(page, () => dropFile(page, base, bytes));
        c.eq(dropped.extra.dragover, true, `${row.name}: the drop zone takes the drag (dragover cancelled)`);
        c.eq(dropped.extra.drop, true, `${row.name}: the page handles the drop (drop cancelled)`);
        c.ok(dropped.verdict && dropped.verdict.startsWith(base + ': ') && row.reason.test(dropped.verdict),
             `${row.name}: the verdict of the dropped file`, dropped.verdict);
        c.eq(dropped.accepted, String(row.accepted), `${row.name}: dropped, data-accepted`);
        c.eq(dropped.updateDisabled, !row.accepted, `${row.name}: dropped, #update disabled`);
        const chosen = await verdictAfter(page, () => chooseFile(page, row.file));
        c.eq(dropped.verdict, chosen.verdict, `${row.name}: dropped and chosen, the same verdict`);
        c.eq(dropped.updateDisabled, chosen.updateDisabled, `${row.name}: dropped and chosen, the same #update`);
      }
      // Dropped last: the demo file is the one to write.
      const first = await verdictAfter(page, () => dropFile(page, 'demo.dat', ctx.fixtures.demoBytes));
      c.eq(first.updateDisabled, false, 'the dropped demo file enables #update');
      await startUpdate(ctx, page, c);
      await waitState(page, 'updating');
      await page.waitForFunction(() => document.querySelector('#progress').value > 0, {timeout: 20000, polling: 5});
      const during = await dropFile(page, 'bench.dat', ctx.fixtures.benchBytes);
      // Still cancelled: a drop the page let through would open the file in the tab,
      // leaving the page mid-update.
      c.eq(during.drop, true, 'the drop during the run is cancelled');
      c.eq(await state(page), 'updating', 'the second file was dropped while the update ran');
      c.eq(await text(page, '#verdict'), first.verdict, 'the verdict right after the drop during the run');
      c.eq(await disabled(page, '#update'), true, '#update stays disabled during the run');
      await waitState(page, ['done', 'failed'], 30000);
      // A file taken late would show once the engine is free again, right after the run.
      await new Promise((r) => setTimeout(r, 300));
      c.eq(await text(page, '#result'), RESULT_OK, 'result of the run the drop fell into');
      c.eq(await text(page, '#verdict'), first.verdict, 'the verdict after the run: still the first file');
      c.eq(await flashHolds(page, ctx.fixtures.demoBytes), 1, "the adapter's flash holds the first file");
      c.eq(await flashHolds(page, ctx.fixtures.benchBytes), 0, "the adapter's flash does not hold the dropped one");
      await page.close();
    },
    // An adapter that cannot be opened (on Linux: no udev rule, so Chromium's open()
    // rejects): no adapter, #update off even with an accepted file, #status names the
    // rule, and nothing reaches the adapter. Through Connect and on load when granted.
    cannot_open: async (ctx, c) => {
      const table = [
        {name: 'Connect', granted: false},
        {name: 'granted, on load', granted: true},
      ];
      for (const row of table) {
        const page = await openPage(ctx, {fake: {settings: FLASHLOADER, openFails: true, granted: row.granted}});
        await waitState(page, 'idle');
        await chooseFile(page, ctx.fixtures.demo);
        c.eq(await page.$eval('#verdict', (e) => e.dataset.accepted), 'true', `${row.name}: the demo file accepted`);
        if (!row.granted) await page.click('#connect');
        await page.waitForFunction(() => document.querySelector('#status').textContent.includes('70-korbex-adapter.rules'),
                                   {timeout: 5000, polling: 20}).catch(() => {});
        // Let a page that went on as if the adapter were open get that far.
        await new Promise((r) => setTimeout(r, 300));
        const status = await text(page, '#status');
        c.ok(status.includes('packaging/linux/70-korbex-adapter.rules'), `${row.name}: #status names the udev rule`, status);
        c.ok(status.includes('Failed to open the device'), `${row.name}: #status gives the browser's reason`, status);
        c.eq(await state(page), 'idle', `${row.name}: state`);
        c.eq(await text(page, '#adapter'), '', `${row.name}: #adapter`);
        c.eq(await disabled(page, '#update'), true, `${row.name}: #update disabled`);
        c.eq(await text(page, '#caption'), TITLE, `${row.name}: caption`);
        const fake = await page.evaluate(() => ({
          events: window.korbexFake.events.map((e) => e[1]), sent: window.korbexFake.sent(),
          stats: window.korbexFake.stats(),
        }));
        c.ok(fake.events.some((e) => e.startsWith('open refused')), `${row.name}: the page tried to open it`, fake.events);
        c.eq(fake.sent, 0, `${row.name}: no report reached the adapter`);
        c.eq(fake.stats.exchanges, 0, `${row.name}: the adapter saw no exchange`);
        await page.close();
      }
    },
    // 360 px wide: nothing scrolls sideways, a name of 255 characters included (it wraps).
    narrow_360: async (ctx, c) => {
      const page = await openPage(ctx, {fake: {settings: TWOSTAGE}, width: 360});
      await connect(page);
      for (const file of [ctx.fixtures.demo, ctx.fixtures.longName]) {
        await chooseFile(page, file);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        c.ok(overflow <= 0, `no horizontal scrolling at 360 px, a file name of ${path.basename(file).length} characters`,
             overflow);
        if (file === ctx.fixtures.demo) await ctx.shot(page, 'ready-360');
      }
      await page.close();
    },
    // What a file name can do to the line it is shown in, and where files can come from:
    // a right-to-left override in the name stays inside the name; a drop anywhere on the
    // page is taken (never a navigation); several files are refused with a word; a file
    // over the size bound gets the reason the command line gives.
    file_names_and_drops: async (ctx, c) => {
      const page = await openPage(ctx, {fake: {settings: FLASHLOADER}});
      await connect(page);

      const spoof = ctx.fixtures.spoofName;
      const name = path.basename(spoof);
      await chooseFile(page, spoof);
      c.ok((await text(page, '#verdict')).startsWith(`${name}: accepted`), 'the verdict of the spoofing name',
           await text(page, '#verdict'));
      // Rendered right, the ": " after the name lies to the right of every character of
      // it; an override leaking out of the name puts the rest of the line among them.
      const at = await glyphs(page, '#verdict', name.length);
      c.ok(at.nextLeft >= at.nameRight - 0.5, 'the line after the name is not reordered by its override', at);

      // Dropped on the heading and on the log, the file is taken as if dropped on the zone.
      for (const target of ['#caption', '#log']) {
        const dropped = await verdictAfter(page, () => dropFileOn(page, target, [['demo.dat', ctx.fixtures.demoBytes]]));
        c.ok(dropped.extra.dragover && dropped.extra.drop, `dropped on ${target}: dragover and drop cancelled`,
             dropped.extra);
        c.ok(dropped.verdict && dropped.verdict.startsWith('demo.dat: accepted'), `dropped on ${target}: judged`,
             dropped.verdict);
      }
      // Two at once: neither is taken, and the file before them is no longer offered.
      const two = await verdictAfter(page, () => dropFileOn(page, '#drop',
          [['demo.dat', ctx.fixtures.demoBytes], ['bench.dat', ctx.fixtures.benchBytes]]));
      c.eq(two.extra.drop, true, 'two files dropped: drop cancelled');
      c.eq(two.verdict, 'one file at a time: drop or choose a single .dat file', 'two files dropped: the verdict');
      c.eq(two.updateDisabled, true, 'two files dropped: #update disabled');

      // Over the bound of every program (64 MiB): the reason korbex-update inspect gives
      // ("File too large"), not "cannot read the file".
      const big = await verdictAfter(page, () => chooseFile(page, ctx.fixtures.tooLarge));
      c.eq(big.verdict, `${path.basename(ctx.fixtures.tooLarge)}: File too large (more than 64 MiB)`,
           'a file over the bound: the verdict');
      c.eq(big.updateDisabled, true, 'a file over the bound: #update disabled');
      c.eq(await page.evaluate(() => window.korbexFake.sent()), 0, 'no report reached the adapter');
      await page.close();
    },
  },

  // What a person meets who hears the page, works it from the keyboard or has a dark
  // desktop, and what the page tells everyone not to do while it writes.
  access: {
    // axe-core's WCAG 2 A and AA rules in every state of the page, light and dark; the
    // colours follow the system's scheme.
    axe_every_state: async (ctx, c) => {
      const port = new URL(ctx.origin).port;
      for (const scheme of ['light', 'dark']) {
        const page = await openPage(ctx, {fake: {settings: FLASHLOADER}, scheme});
        const colours = await page.evaluate(() => {
          const s = getComputedStyle(document.documentElement);
          return {text: s.color, page: s.backgroundColor};
        });
        const [ink, paper] = [luminance(colours.text), luminance(colours.page)];
        c.ok(scheme === 'dark' ? paper < 0.05 && ink > 0.6 : paper > 0.9 && ink < 0.05,
             `${scheme}: the page's colours follow prefers-color-scheme`, colours);
        await waitState(page, 'idle');
        await checkAxe(c, page, `${scheme}, idle`);
        await connect(page);
        await checkAxe(c, page, `${scheme}, ready without a file`);
        await chooseFile(page, ctx.fixtures.refused[0][1]);
        await checkAxe(c, page, `${scheme}, a refused file`);
        await chooseFile(page, ctx.fixtures.bench);
        await checkAxe(c, page, `${scheme}, an accepted file`);
        await page.click('#update');
        await waitState(page, 'confirm');
        await checkAxe(c, page, `${scheme}, the confirmation`);
        await page.click('#confirm-ok');
        await page.waitForFunction(() => document.querySelector('#progress').value > 0, {timeout: 20000, polling: 5});
        await checkAxe(c, page, `${scheme}, updating`);
        c.eq(await state(page), 'updating', `${scheme}: axe ran while the update did`);
        if (scheme === 'dark') await ctx.shot(page, 'dark');
        await waitState(page, 'done', 60000);
        await checkAxe(c, page, `${scheme}, done`);
        await page.close();

        const failing = await openPage(ctx, {fake: {settings: FLASHLOADER + ',fault=unplug:WriteRecord@20'}, scheme});
        await connect(failing);
        await chooseFile(failing, ctx.fixtures.demo);
        await startUpdate(ctx, failing, c);
        await waitState(failing, 'failed', 30000);
        await checkAxe(c, failing, `${scheme}, failed`);
        await failing.close();

        const unsupported = await openPage(ctx, {url: `http://korbex.test:${port}/`, scheme});
        await waitState(unsupported, 'unsupported', 5000);
        await checkAxe(c, unsupported, `${scheme}, unsupported`);
        await unsupported.close();

        for (const [what, manifest] of [['offered', 'example/manifest.json'], ['refused', '//elsewhere.example/m.json']]) {
          const vendor = await openPage(ctx, {fake: {settings: TWOSTAGE}, scheme, url: `${ctx.origin}/?manifest=${manifest}`});
          await connect(vendor);
          await manifestSettled(vendor);
          await checkAxe(c, vendor, `${scheme}, a manifest ${what}`);
          await vendor.close();
        }
      }
    },
    // The progress bar has a name; a screen reader hears milestones of the run (each
    // section, every quarter) and its result once, not each of the block lines.
    screen_reader: async (ctx, c) => {
      const table = [['demo file', ctx.fixtures.demo], ['256 KiB image', ctx.fixtures.bench]];
      for (const [name, file] of table) {
        const page = await openPage(ctx, {fake: {settings: FLASHLOADER}});
        c.eq(JSON.stringify(await accessible(page, '#progress')), JSON.stringify({role: 'progressbar', name: 'Update progress'}),
             `${name}: the progress bar in the accessibility tree`);
        await connect(page);
        await chooseFile(page, file);
        await page.evaluate(() => {
          window.korbexSaid.length = 0;
          window.korbexBlockLines = 0;
          new MutationObserver(() => ++window.korbexBlockLines)
              .observe(document.querySelector('#progress-text'), {childList: true, characterData: true, subtree: true});
        });
        await startUpdate(ctx, page, c);
        await waitState(page, 'done', 60000);
        const said = await page.evaluate(() => window.korbexSaid);
        const lines = await page.evaluate(() => window.korbexBlockLines);
        console.log(`  ${name}: the block line changed ${lines} times; the live regions said ${said.length} things`);
        c.ok(said.filter((s) => s[1] === 'updating').length >= 2, `${name}: progress said at least twice while updating`,
             said);
        c.ok(said.length <= 25, `${name}: at most 25 things said from OK to the end`, said);
        c.eq(said.filter((s) => s[0].includes(RESULT_OK)).length, 1, `${name}: the result said once`);
        await page.close();
      }
    },
    // Before and during the run: what not to do said, the screen kept awake, and leaving
    // the page asks first; none of it once the run is over or was cancelled.
    keep_plugged_in: async (ctx, c) => {
      const page = await openPage(ctx, {fake: {settings: FLASHLOADER}});
      await connect(page);
      await chooseFile(page, ctx.fixtures.bench);
      const locks = () => page.evaluate(() => window.korbexWakeLocks.map((l) => ({...l})));
      const leaving = () => page.evaluate(() => {
        const e = new Event('beforeunload', {cancelable: true});
        window.dispatchEvent(e);
        return e.defaultPrevented;
      });

      await page.click('#update');
      await waitState(page, 'confirm');
      c.eq(await visible(page, '#confirm-warning'), true, 'the warning is shown in the confirmation');
      await page.click('#confirm-cancel');
      await waitState(page, 'ready');
      c.ok((await locks()).every((l) => l.released), 'cancelled: no wake lock held', await locks());

      await startUpdate(ctx, page, c);
      await page.waitForFunction(() => document.querySelector('#progress').value > 0, {timeout: 20000, polling: 5});
      c.eq(await state(page), 'updating', 'state while the checks below ran');
      c.eq(await visible(page, '#warning'), true, 'the warning is shown while updating');
      c.eq(await text(page, '#warning'), KEEP_PLUGGED, 'the warning while updating');
      const held = (await locks()).filter((l) => !l.released);
      c.ok(held.length === 1 && held[0].type === 'screen', 'one screen wake lock held while updating', await locks());
      c.eq(await leaving(), true, 'leaving mid-update asks first');
      await waitState(page, 'done', 60000);
      c.ok((await locks()).every((l) => l.released), 'every wake lock released at the end', await locks());
      c.eq(await visible(page, '#warning'), false, 'no warning once the run has ended');
      c.eq(await leaving(), false, 'leaving after the run asks nothing');
      await page.close();
    },
  },

  // What a host serves: the site under its own strict policy, and a vendor's manifest.
  hosting: {
    // The site with the headers its _headers file asks for: a whole update from the
    // example manifest and a refused file chosen, without one policy violation.
    strict_csp: async (ctx, c) => {
      const headers = siteHeaders(ctx.site);
      const policy = headers['Content-Security-Policy'] || '';
      for (const d of ["default-src 'self'", "script-src 'self' 'wasm-unsafe-eval'", "style-src 'self'", "img-src 'self'"]) {
        c.ok(policy.split(/;\s*/).includes(d), `_headers: ${d}`, policy);
      }
      const server = await serve(ctx.site, {headers});
      try {
        const origin = `http://localhost:${server.address().port}`;
        const served = await fetch(`${origin}/?manifest=example/manifest.json`);
        c.eq(served.headers.get('content-security-policy'), policy, 'the page comes with the policy');
        const page = await openPage(ctx, {fake: {settings: TWOSTAGE}, url: `${origin}/?manifest=example/manifest.json`});
        await connect(page);
        await manifestSettled(page);
        await startUpdate(ctx, page, c);
        await waitState(page, 'done', 30000);
        c.eq(await text(page, '#result'), RESULT_OK, 'result');
        await chooseFile(page, ctx.fixtures.refused[0][1]);
        c.eq(JSON.stringify(await page.evaluate(() => window.korbexViolations)), '[]', 'no policy violation');
        await page.close();
      } finally {
        server.close();
      }
    },
    // The example manifest of the site: offered with ?manifest=, never by itself at the
    // top; Update without the chooser, the adapter's version beside the file's. A
    // manifest.json beside a page is found by itself; one of another kind is not ours.
    manifest_update: async (ctx, c) => {
      const top = await openPage(ctx, {fake: {settings: TWOSTAGE}});
      await connect(top);
      await new Promise((r) => setTimeout(r, 300));
      c.eq(await visible(top, '#manifest'), false, 'nothing offered at the top of the site');
      await top.close();

      const page = await openPage(ctx, {fake: {settings: TWOSTAGE}, url: `${ctx.origin}/?manifest=example/manifest.json`});
      await connect(page);
      await manifestSettled(page);
      c.ok(/demo firmware \(not for a real adapter\) — version 2\.16$/.test(await text(page, '#manifest-entry')),
           'the entry, labelled as demo firmware', await text(page, '#manifest-entry'));
      c.ok(/not for a real adapter|no adapter's firmware/.test(await text(page, '#manifest-notes')), 'the notes',
           await text(page, '#manifest-notes'));
      c.eq(await text(page, '#verdict'),
           'demo-firmware-not-for-real-adapters.dat: accepted — firmware in the file: firmware V2.16', 'the verdict');
      c.eq(await text(page, '#plan'), 'adapter v1.2 → firmware V2.16', "the adapter's version beside the file's");
      c.eq(await disabled(page, '#update'), false, 'Update offered without the chooser');
      c.eq(await disabled(page, '#file'), false, 'the chooser stays for another file');
      await ctx.shot(page, 'manifest');
      await startUpdate(ctx, page, c);
      await waitState(page, 'done', 30000);
      c.eq(await text(page, '#result'), RESULT_OK, 'result');
      c.eq(await flashHolds(page, ctx.fixtures.demoBytes), 1, "the adapter's flash holds the manifest's firmware");
      await page.close();
      // An adapter whose version is one number takes section 3 alone: its version is put
      // beside section 3's, as its confirmation will show it (the caption's numbers are
      // hex, "va" for 10; the confirmation's decimal).
      const single = await openPage(ctx, {fake: {settings: 'product=0x6E41,version=10,latency-ms=1'},
                                          url: `${ctx.origin}/?manifest=example/manifest.json`});
      await connect(single);
      await manifestSettled(single);
      c.eq(await text(single, '#plan'), 'adapter va → firmware V33', 'a single-number adapter: the plan');
      await single.close();

      const files = {
        '/vendor/manifest.json': {type: 'application/json', body: JSON.stringify({
          name: 'Vendor', firmware: [{version: '2.16', file: '../example/demo-firmware-not-for-real-adapters.dat',
                                      sha256: sha256(ctx.fixtures.demoBytes)}]})},
        '/app/manifest.json': {type: 'application/json', body: '{"name": "a web app", "icons": []}'},
      };
      const server = await serve(ctx.site, {files, aliases: ['/vendor/', '/app/']});
      try {
        const origin = `http://localhost:${server.address().port}`;
        const beside = await openPage(ctx, {fake: {settings: FLASHLOADER}, url: `${origin}/vendor/`});
        await connect(beside);
        await manifestSettled(beside);
        c.eq(await text(beside, '#manifest-entry'), 'Vendor — version 2.16', 'manifest.json beside the page: offered');
        await startUpdate(ctx, beside, c);
        await waitState(beside, 'done', 30000);
        c.eq(await flashHolds(beside, ctx.fixtures.demoBytes), 1, 'manifest.json beside the page: flash holds it');
        await beside.close();
        const app = await openPage(ctx, {fake: {settings: FLASHLOADER}, url: `${origin}/app/`});
        // Judged once the page has read the manifest.json beside it: its body received,
        // then the tasks that hand the body over and judge it.
        await app.waitForFunction(() => performance.getEntriesByType('resource')
            .some((e) => e.name.endsWith('/app/manifest.json') && e.responseEnd > 0), {timeout: 20000, polling: 20});
        await nextTask(app);
        await nextTask(app);
        c.eq(await visible(app, '#manifest'), false, "a web app's manifest.json beside the page: not offered");
        await app.close();
      } finally {
        server.close();
      }
    },
    // ?manifest= is read only from the page's own origin: another host, scheme-relative
    // and backslash tricks, javascript: and data: URLs, a redirect to another site are
    // refused with a word, and nothing is fetched from the other origin. A manifest that
    // cannot be used says why.
    manifest_refusals: async (ctx, c) => {
      const requests = [];
      const good = JSON.stringify({firmware: [{version: '2.16', file: '/example/demo-firmware-not-for-real-adapters.dat',
                                               sha256: sha256(ctx.fixtures.demoBytes)}]});
      const digest = 'ab'.repeat(32);
      const files = {
        '/elsewhere/manifest.json': {type: 'application/json', body: good, headers: {'Access-Control-Allow-Origin': '*'}},
        '/bad/not-json.json': {body: '{"firmware": ['},
        '/bad/empty.json': {body: '{"firmware": []}'},
        '/bad/no-file.json': {body: `{"firmware": [{"sha256": "${digest}"}]}`},
        '/bad/digest.json': {body: '{"firmware": [{"file": "x.dat", "sha256": "1234"}]}'},
        '/bad/address.json': {body: `{"firmware": [{"file": "javascript:alert(1)", "sha256": "${digest}"}]}`},
      };
      const server = await serve(ctx.site, {files, requests});
      const port = server.address().port;
      const other = `http://127.0.0.1:${port}`;
      files['/go'] = (req, res) => {
        res.writeHead(302, {Location: `${other}/elsewhere/manifest.json`});
        res.end();
      };
      const refused = /^manifest refused: .* is not on this page's site \(http:\/\/localhost:\d+\)/;
      const table = [
        ['//elsewhere.example/manifest.json', refused],
        [`${other}/elsewhere/manifest.json`, refused],
        ['/\\elsewhere.example/manifest.json', refused],
        ['javascript:alert(document.domain)', refused],
        [`data:application/json,${good}`, refused],
        ['/go', /^cannot read the manifest \/go: no answer, or it was sent on to another site$/],
        ['/bad/not-json.json', /is not valid: it is not JSON$/],
        ['/bad/empty.json', /is not valid: "firmware" holds no entry$/],
        ['/bad/no-file.json', /is not valid: the entry has no "file"$/],
        ['/bad/digest.json', /is not valid: "sha256" must be 64 hexadecimal digits$/],
        ['/bad/address.json', /^the firmware address javascript:alert\(1\) is neither http nor https$/],
        ['/missing/manifest.json', /^cannot read the manifest \/missing\/manifest.json: the server answered 404$/],
      ];
      try {
        for (const [value, says] of table) {
          const page = await openPage(ctx, {
            fake: {settings: FLASHLOADER}, url: `http://localhost:${port}/?manifest=${encodeURIComponent(value)}`,
            allow404: ['/missing/manifest.json'],
            // Chromium's own words for the redirect it refused to follow.
            allowConsole: /^Unsafe attempt to load URL http:\/\/127\.0\.0\.1:\d+\/elsewhere\/manifest\.json from frame/});
          await connect(page);
          await manifestSettled(page);
          const status = await text(page, '#manifest-status');
          c.ok(says.test(status), `${value}: what the page says`, status);
          c.eq(await text(page, '#verdict'), 'no firmware file chosen', `${value}: no file taken`);
          c.eq(await disabled(page, '#update'), true, `${value}: #update disabled`);
          await page.close();
        }
        c.eq(JSON.stringify(requests.filter((r) => r.startsWith('127.0.0.1'))), '[]', 'nothing fetched from the other origin');
      } finally {
        server.close();
      }
    },
    // The firmware a manifest names: its digest checked before anything else (a
    // mismatch refused with both digests, nothing sent), then the same verdict as the
    // same file chosen; on another origin when that origin lets the page read it; over
    // the size bound, declared or sent, refused with the command line's reason.
    manifest_firmware: async (ctx, c) => {
      const files = {};
      const server = await serve(ctx.site, {files});
      const other = `http://127.0.0.1:${server.address().port}`;
      const truncated = fs.readFileSync(ctx.fixtures.refused[0][1]);
      const huge = 64 * 1024 * 1024 + 1;
      const manifest = (file, digest) => ({type: 'application/json', body: JSON.stringify({firmware: [{version: '2.16', file,
                                                                                                       sha256: digest}]})});
      Object.assign(files, {
        '/fw/demo.dat': {body: ctx.fixtures.demoBytes},
        '/fw/truncated.dat': {body: truncated},
        '/cors/demo.dat': {body: ctx.fixtures.demoBytes, headers: {'Access-Control-Allow-Origin': '*'}},
        '/nocors/demo.dat': {body: ctx.fixtures.demoBytes},
        // Says it is over the bound, sends a little, then nothing more.
        '/big/declared.dat': (req, res) => {
          res.writeHead(200, {'Content-Length': huge, 'Access-Control-Allow-Origin': '*'});
          res.write(Buffer.alloc(65536));
        },
        // Says nothing of its size and sends more than the bound.
        '/big/sent.dat': (req, res) => {
          res.writeHead(200, {'Content-Type': 'application/octet-stream'});
          let left = huge;
          const chunk = Buffer.alloc(1 << 20);
          const more = () => {
            while (left > 0 && !res.destroyed) {
              const n = Math.min(left, chunk.length);
              left -= n;
              if (!res.write(n === chunk.length ? chunk : chunk.subarray(0, n))) return res.once('drain', more);
            }
            res.end();
          };
          more();
        },
        '/m/mismatch.json': manifest('/fw/demo.dat', 'AB'.repeat(32)),
        '/m/truncated.json': manifest('/fw/truncated.dat', sha256(truncated)),
        '/m/cors.json': manifest(`${other}/cors/demo.dat`, sha256(ctx.fixtures.demoBytes)),
        '/m/nocors.json': manifest(`${other}/nocors/demo.dat`, sha256(ctx.fixtures.demoBytes)),
        '/m/declared.json': manifest('/big/declared.dat', 'ab'.repeat(32)),
        '/m/sent.json': manifest('/big/sent.dat', 'ab'.repeat(32)),
      });
      const chosen = await (async () => {
        const page = await openPage(ctx, {fake: {settings: FLASHLOADER}});
        await chooseFile(page, ctx.fixtures.refused[0][1]);
        const v = await text(page, '#verdict');
        await page.close();
        return v;
      })();
      const tooLarge = /^cannot download http:\/\/localhost:\d+\/big\/\w+\.dat: File too large \(more than 64 MiB\)$/;
      const table = [
        {name: 'digest differs', manifest: '/m/mismatch.json', accepted: false,
         verdict: `demo.dat: ${MEANS}SHA-256 differs: the file has ${sha256(ctx.fixtures.demoBytes)}, the manifest ` +
                  `expects ${'ab'.repeat(32)}`},
        {name: 'a refused file', manifest: '/m/truncated.json', accepted: false, verdict: chosen},
        {name: 'another origin that lets the page read it', manifest: '/m/cors.json', accepted: true,
         verdict: 'demo.dat: accepted — firmware in the file: firmware V2.16'},
        {name: 'another origin that does not', manifest: '/m/nocors.json', accepted: false,
         status: /^cannot download http:\/\/127\.0\.0\.1:\d+\/nocors\/demo\.dat: no answer, or the server does not let this page read it \(CORS\)$/},
        {name: 'declared over the bound', manifest: '/m/declared.json', accepted: false, status: tooLarge},
        {name: 'sent over the bound', manifest: '/m/sent.json', accepted: false, status: tooLarge},
      ];
      try {
        for (const row of table) {
          const page = await openPage(ctx, {fake: {settings: FLASHLOADER},
                                            url: `http://localhost:${server.address().port}/?manifest=${row.manifest}`,
                                            allowConsole: /blocked by CORS policy/});
          await connect(page);
          await manifestSettled(page);
          if (row.verdict) c.eq(await text(page, '#verdict'), row.verdict, `${row.name}: the verdict`);
          if (row.status) c.ok(row.status.test(await text(page, '#manifest-status')), `${row.name}: what the page says`,
                               await text(page, '#manifest-status'));
          c.eq(await disabled(page, '#update'), !row.accepted, `${row.name}: #update disabled`);
          if (!row.accepted) {
            await page.click('#update').catch(() => {});
            await new Promise((r) => setTimeout(r, 200));
            c.eq(await state(page), 'ready', `${row.name}: still ready after a press on Update`);
            c.eq(await page.evaluate(() => window.korbexFake.sent()), 0, `${row.name}: no report reached the adapter`);
          }
          await page.close();
        }
      } finally {
        server.close();
      }
    },
  },

  // The whole update against the bound korbex-bench uses: exchanges × latency + 16 ms +
  // 2000 ms, timed from the first report to the end of the run, the time the
  // confirmation stood open left out.
  bench: {
    update_time_ratio: async (ctx, c) => {
      const latency = 1;
      const page = await openPage(ctx, {fake: {settings: `latency-ms=${latency}`}});
      await connect(page);
      await chooseFile(page, ctx.fixtures.bench);
      const before = await page.evaluate(() => ({stats: window.korbexFake.stats(), sent: window.korbexFake.sent()}));
      await startUpdate(ctx, page, c);
      await waitState(page, 'done', 120000);
      c.eq(await flashHolds(page, ctx.fixtures.benchBytes), 1, 'flash holds the 256 KiB image');
      const t = await page.evaluate((n) => ({
        states: window.korbexStates, stats: window.korbexFake.stats(), first: window.korbexFake.reportTimes[n],
      }), before.sent);
      const at = (s) => (t.states.find((x) => x[0] === s) || [null, NaN])[1];
      const first = t.first;
      const end = at('restarting');
      const confirmFrom = at('confirm');
      const confirmTo = (t.states.find((x) => x[0] === 'updating' && x[1] > confirmFrom) || [null, NaN])[1];
      const overlap = Math.max(0, Math.min(end, confirmTo) - Math.max(first, confirmFrom));
      const wall = end - first - overlap;
      const exchanges = t.stats.exchanges - before.stats.exchanges;
      const bound = exchanges * latency + 16 + 2000;
      const ratio = wall / bound;
      console.log(`browser update: ${exchanges} exchanges, wall ${wall.toFixed(1)} ms ` +
                  `(confirmation ${overlap.toFixed(1)} ms left out), bound ${bound} ms ` +
                  `(${exchanges} x ${latency} ms + 2016 ms)`);
      console.log(`ratio ${ratio.toFixed(4)}`);
      c.ok(ratio < 1.5, 'update time within 1.5 x the bound', ratio);
      c.ok(ratio > 0.9, 'update time not below the bound (the latency model holds)', ratio);
      await page.close();
    },
  },
};

// ---- runner
async function main() {
  const args = process.argv.slice(2);
  const group = args[args.indexOf('--group') + 1];
  const only = args.includes('--only') ? args[args.indexOf('--only') + 1] : null;
  if (!scenarios[group]) throw new Error(`usage: run.js --group ${Object.keys(scenarios).join('|')} [--only NAME]`);
  // A misspelt name must not pass by running nothing.
  if (args.includes('--only') && !Object.hasOwn(scenarios[group], only)) {
    throw new Error(`--only ${only ?? "(no name)"}: no such test in group ${group} (${Object.keys(scenarios[group]).join(', ')})`);
  }
  const site = env('KORBEX_SITE');
  if (!fs.existsSync(path.join(site, 'index.html'))) throw new Error(`no page at ${site}/index.html: build the web preset`);

  // Firmware files of our own: the demo file, files the page must refuse, the bench image.
  const M = await simModule();
  const dir = tempDir();
  const write = (name, bytes) => { const p = path.join(dir, name); fs.writeFileSync(p, bytes); return p; };
  const demoBytes = makeFile(M);
  const benchBytes = makeFile(M, {s1: 256 * 1024, s2: 0, s3: 64});
  const otherModel = Buffer.from(demoBytes);
  otherModel.writeUInt32LE(0x1234, 12);  // section 1's model code
  const tooLarge = write('too-large.dat', Buffer.alloc(0));
  fs.truncateSync(tooLarge, 64 * 1024 * 1024 + 1);  // sparse: nothing of it is written
  const fixtures = {
    demo: write('demo.dat', demoBytes), demoBytes,
    spoofName: write('evil\u202etad.exe', demoBytes),
    longName: write('a'.repeat(251) + '.dat', demoBytes),
    tooLarge,
    bench: write('bench.dat', benchBytes), benchBytes,
    refused: [
      ['truncated download', write('truncated.dat', demoBytes.subarray(0, demoBytes.length - 100)), /section 3/i],
      ['not a firmware file', write('short.dat', Buffer.from('not firmware')), /section 1 header/i],
      ['another model', write('model.dat', otherModel), /section 1 pid/i],
    ],
  };

  const shotsDir = process.env.KORBEX_SCREENSHOTS;
  if (shotsDir) fs.mkdirSync(shotsDir, {recursive: true});
  const server = await serve(path.resolve(site));
  const browser = await launch();
  const ctx = {
    browser, fixtures, site: path.resolve(site), origin: `http://localhost:${server.address().port}`, pageErrors: [],
    async shot(page, name) {
      if (!shotsDir) return;
      await page.screenshot({path: path.join(shotsDir, `${name}.png`), fullPage: true});
    },
  };
  let failed = 0;
  try {
    for (const [name, run] of Object.entries(scenarios[group])) {
      if (only && name !== only) continue;
      const c = new Checks();
      const t0 = Date.now();
      ctx.pageErrors.length = 0;
      try {
        await run(ctx, c);
      } catch (e) {
        c.failures.push(`stopped: ${e.message}`);
      }
      c.ok(ctx.pageErrors.length === 0, 'no script errors on the page', ctx.pageErrors);
      const secs = ((Date.now() - t0) / 1000).toFixed(1);
      if (c.failures.length) {
        ++failed;
        console.log(`FAIL ${group}.${name} (${secs} s)`);
        for (const f of c.failures) console.log(`  - ${f}`);
      } else {
        console.log(`ok   ${group}.${name} (${c.count} checks, ${secs} s)`);
      }
    }
  } finally {
    await browser.close();
    server.close();
    fs.rmSync(dir, {recursive: true, force: true});
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(`web tests: ${e.message}`);
  process.exit(1);
});
