#!/usr/bin/env node
// Main-thread cost of one dashboard refresh in Chromium, through the real gateway against the stand-in
// with many generated sessions. For 50, 1,000 and 5,000 sessions it times, with the Performance API, the
// rendering of one sessions answer plus the style and layout it forces:
//   - keyed:   the page's own rendering, for an unchanged answer and for one where 10 % of the sessions changed
//   - rebuild: the whole list replaced through innerHTML (how the page rendered before keyed rendering),
//              with today's stylesheet and with content-visibility switched off as the stylesheet had it
//   - key:     one keystroke in the session search box (filtering every item)
// Each figure is the median and p95 of 20 samples; hypervisor steal (/proc/stat) is printed beside each run.
//
//   cmake --build --preset release --target vorn_browser_admin
//   taskset -c 12-14 node bench/browser/dashboard.mjs [runs]      # default 3 runs
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { bundle } from '../../admin/web/build.mjs';
import { startStack } from '../../dev/stack.mjs';
import { StandInControl, launchBrowser } from '../../e2e/support.mjs';
import { cpuTimes, fmt, loadAverage, stealText } from './cpu.mjs';

// The page's own bundle, with the few functions timed here reachable from the page as window.__bench.
async function benchBundle() {
  const here = path.dirname(fileURLToPath(import.meta.url));
  return (await bundle({ entry: path.join(here, 'expose.mjs'), define: { VORN_VERSION: '"bench"' } })).code;
}

const COUNTS = [50, 1000, 5000];
const SAMPLES = 20;
const RUNS = Number(process.argv[2] || 3);

// Runs in the page; the dashboard's functions come from window.__bench.
async function measure(samples) {
  const { renderSessions, sessionInnerHtml, pagesOf, escapeHtml, selected } = window.__bench;
  const setText = (id, value) => {
    const el = document.getElementById(id);
    if (el.textContent !== String(value)) el.textContent = String(value);
  };
  const isSelected = (id) => String(id) === String(selected());
  const layout = () => document.body.offsetHeight;
  const time = (fn) => {
    const t0 = performance.now();
    fn();
    layout();
    return performance.now() - t0;
  };
  const answer = await fetch('rpc', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'browser_list_sessions', params: {} }),
  });
  const data = (await answer.json()).result;
  // From here on everything runs in one task, so no refresh or poll can come between the samples.
  // (Not on Playwright's clock: that would stop performance.now() as well.) A hidden page stops its timers.
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
  document.dispatchEvent(new Event('visibilitychange'));
  const changed = structuredClone(data);
  changed.sessions.forEach((session, i) => {
    if (i % 10 === 0) session.pages = session.pages.concat([{ page_id: 'extra-' + i }]);
  });
  const copies = (source) => Array.from({ length: samples }, () => structuredClone(source));

  const result = {};
  renderSessions(structuredClone(data));
  result.keyedUnchanged = copies(data).map((copy) => time(() => renderSessions(copy)));
  // every sample differs from what is shown in every tenth session
  const alternating = copies(data).map((copy, i) => (i % 2 === 0 ? structuredClone(changed) : copy));
  result.keyedChanged = alternating.map((copy) => time(() => renderSessions(copy)));

  const box = document.getElementById('session-search');
  const typed = 'chrome-1a';
  const values = [];
  while (values.length < samples) {
    for (let n = 1; n <= typed.length && values.length < samples; n += 1) values.push(typed.slice(0, n));
    for (let n = typed.length - 1; n >= 0 && values.length < samples; n -= 1) values.push(typed.slice(0, n));
  }
  result.keystroke = values.map((value) =>
    time(() => {
      box.value = value;
      box.dispatchEvent(new Event('input', { bubbles: true }));
    }),
  );
  box.value = '';
  box.dispatchEvent(new Event('input', { bubbles: true }));

  // the same answers, rendered by replacing the whole list
  const list = document.getElementById('sessions-list');
  const rebuild = (answer) => {
    const sessions = answer.sessions;
    setText('stat-sessions', answer.count ?? 0);
    setText('stat-max', answer.max ?? 50);
    setText('stat-pages', sessions.reduce((sum, session) => sum + pagesOf(session).length, 0));
    list.innerHTML = sessions
      .map((session) => '<div class="session-item' + (isSelected(session.browser_id) ? ' active' : '')
        + '" data-browser-id="' + escapeHtml(session.browser_id) + '">' + sessionInnerHtml(session) + '</div>')
      .join('');
  };
  result.rebuildUnchanged = copies(data).map((copy) => time(() => rebuild(copy)));
  result.rebuildChanged = alternating.map((copy) => time(() => rebuild(copy)));
  // and as it was before the stylesheet let items out of view skip layout
  const old = document.createElement('style');
  old.textContent = '.session-item { content-visibility: visible; contain-intrinsic-size: none; }';
  document.head.appendChild(old);
  layout();
  result.rebuildOldStyle = copies(data).map((copy) => time(() => rebuild(copy)));
  old.remove();
  return result;
}

async function main() {
  const stack = await startStack({ name: 'bench-browser', demo: false });
  const control = new StandInControl(stack.standinUrl);
  const browser = await launchBrowser();
  const bundle = await benchBundle();
  try {
    console.log('ms, median / p95 of ' + SAMPLES + ' samples each; steal % from loading the page to the last sample: all CPUs / this process\'s CPUs');
    console.log('| run | sessions | keyed unchanged | keyed 10 % changed | rebuild unchanged | rebuild 10 % changed | rebuild, old stylesheet | keystroke | steal % | load |');
    console.log('|---|---|---|---|---|---|---|---|---|---|');
    for (let run = 1; run <= RUNS; run += 1) {
      for (const count of COUNTS) {
        const before = cpuTimes();
        await control.reset({ demo: false, sessions: count });
        const context = await browser.newContext({ viewport: { width: 1366, height: 860 } });
        const page = await context.newPage();
        await page.route('**/js/dashboard.js', (route) => route.fulfill({ contentType: 'text/javascript', body: bundle }));
        await page.goto(stack.url);
        await page.waitForFunction((n) => document.querySelectorAll('#sessions-list .session-item').length === n, count, {
          timeout: 60_000,
        });
        await page.locator('#activity-list .activity-item').first().waitFor();
        const r = await page.evaluate(measure, SAMPLES);
        const after = cpuTimes();
        const steal = stealText(before, after);
        console.log(
          `| ${run} | ${count} | ${fmt(r.keyedUnchanged)} | ${fmt(r.keyedChanged)} | ${fmt(r.rebuildUnchanged)} | ${fmt(r.rebuildChanged)} | ${fmt(r.rebuildOldStyle)} | ${fmt(r.keystroke)} | ${steal} | ${loadAverage()} |`,
        );
        await context.close();
      }
    }
  } finally {
    await browser.close();
    await stack.stop();
  }
}

main().catch((err) => {
  console.error('bench:', err);
  process.exit(1);
});
