#!/usr/bin/env node
// Main-thread cost of the Tools tab in Chromium with 300 tools, through the real gateway against the
// stand-in's MCP endpoint (the SDK's server, 50 tools per tools/list page). From a trace of the renderer's
// main thread (CDP Tracing, its RunTask events), per listing: the longest task (what a frame may wait
// for) and the sum of all tasks (the main-thread time it costs):
//   - first listing, one fresh page per sample: from the moment the shown tab's initialize goes out until
//     the list shows (initialize, six tools/list pages read and parsed, the list made and laid out, and
//     its frames drawn); the same for the 8 built-in tools in turn with it;
//   - listing again (Refresh, the same 300 tools, 20 times in one page);
//   - keystroke: one input event in tools-search with the style and layout it forces (performance.now()
//     in the page), typing and deleting "generated_cookie_1".
// The tab's own switch is over before the trace starts (the first request waits for it). Each figure is
// the median and p95 of 20 samples; hypervisor steal (/proc/stat) is printed beside each run. The page's
// refresh and status timers are stopped (the page is made to look hidden), so nothing else runs.
//
//   cmake --build --preset release --target vorn_browser_admin
//   taskset -c 12-14 node bench/browser/tools.mjs [runs]      # default 3 runs, about 40 s each
import { startStack } from '../../dev/stack.mjs';
import { StandInControl, launchBrowser, setPageVisibility } from '../../e2e/support.mjs';
import { cpuTimes, fmt, loadAverage, stealText } from './cpu.mjs';
import { rendererTasksDuring } from '../live/measure.mjs';

const TOOLS = 300;
const BUILTIN = 8;
const SAMPLES = 20;
const RUNS = Number(process.argv[2] || 3);
const ready = (n) => `Vorn Browser (stand-in) 0.0.0-dev · ${n} tools · MCP 2025-11-25`;
const CATEGORIES = 'devtools.timeline,disabled-by-default-devtools.timeline';

const twoFrames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

// Runs in the page: resolves once tools-status reads `text` (after a change) and two frames were drawn;
// clicks `selector` first when given. With `later` it returns at once and leaves that promise in
// window.__listed, for a later evaluate to wait on.
function untilStatus([text, selector, later]) {
  const listed = new Promise((resolve) => {
    const status = document.getElementById('tools-status');
    const observer = new MutationObserver(() => {
      if (status.textContent !== text) return;
      observer.disconnect();
      requestAnimationFrame(() => requestAnimationFrame(resolve));
    });
    observer.observe(status, { childList: true, characterData: true, subtree: true });
    if (selector) document.querySelector(selector).click();
  });
  if (!later) return listed;
  window.__listed = listed;
  return undefined;
}

function keystrokes(samples) {
  const box = document.getElementById('tools-search');
  const typed = 'generated_cookie_1';
  const values = [];
  while (values.length < samples) {
    for (let n = 1; n <= typed.length && values.length < samples; n += 1) values.push(typed.slice(0, n));
    for (let n = typed.length - 1; n >= 0 && values.length < samples; n -= 1) values.push(typed.slice(0, n));
  }
  const times = values.map((value) => {
    const t0 = performance.now();
    box.value = value;
    box.dispatchEvent(new Event('input', { bubbles: true }));
    void document.body.offsetHeight;
    return performance.now() - t0;
  });
  box.value = '';
  box.dispatchEvent(new Event('input', { bubbles: true }));
  return times;
}

const traced = (cdp, action) => rendererTasksDuring(cdp, CATEGORIES, action);

async function openQuiet(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1366, height: 900 } });
  const page = await context.newPage();
  await page.goto(url);
  await page.locator('#activity-list .activity-item').first().waitFor();
  // a page that believes it is hidden stops its timers, and still renders
  await setPageVisibility(page, false);
  return { context, page, cdp: await context.newCDPSession(page) };
}

// One first listing in a fresh page: the tab is shown while the MCP endpoint is held back, then traced.
async function firstListing(browser, url, n) {
  const { context, page, cdp } = await openQuiet(browser, url);
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route('**/mcp', async (route) => {
    await held;
    await route.continue();
  });
  await page.click('#tab-tools');
  await page.locator('#tools-pane.active.show').waitFor();
  await page.evaluate(twoFrames);
  // the page waits for the list before the trace starts, so that only the listing is in it
  await page.evaluate(untilStatus, [ready(n), null, true]);
  const cost = await traced(cdp, async () => {
    release();
    await page.evaluate(() => window.__listed);
  });
  if ((await page.locator('#tools-list .tool-item').count()) !== n) throw new Error('the list is not complete');
  await context.close();
  return cost;
}

async function main() {
  const stack = await startStack({ name: 'bench-tools', demo: false });
  const control = new StandInControl(stack.standinUrl);
  const browser = await launchBrowser();
  const many = { builtinTools: false, extraTools: TOOLS };
  const few = { builtinTools: true, extraTools: 0 };
  const cell = (costs, key) => fmt(costs.map((c) => c[key]));
  try {
    console.log(`ms, median / p95 of ${SAMPLES} samples each, longest task and all tasks of the main thread; steal % over the run: all CPUs / this process's CPUs`);
    console.log(`| run | first listing, ${TOOLS} tools: longest | all | first listing, ${BUILTIN} tools: longest | all | listing again, ${TOOLS}: longest | all | keystroke | steal % | load |`);
    console.log('|---|---|---|---|---|---|---|---|---|---|');
    for (let run = 1; run <= RUNS; run += 1) {
      const before = cpuTimes();
      await control.reset({ demo: true });
      const first = [];
      const firstFew = [];
      for (let i = 0; i < SAMPLES; i += 1) {
        await control.mcp(many);
        first.push(await firstListing(browser, stack.url, TOOLS));
        await control.mcp(few);
        firstFew.push(await firstListing(browser, stack.url, BUILTIN));
      }

      await control.mcp(many);
      const { context, page, cdp } = await openQuiet(browser, stack.url);
      await page.evaluate(untilStatus, [ready(TOOLS), '#tab-tools']);
      const again = [];
      for (let i = 0; i < SAMPLES; i += 1) {
        again.push(await traced(cdp, () => page.evaluate(untilStatus, [ready(TOOLS), '#tools-refresh'])));
      }
      const keys = await page.evaluate(keystrokes, SAMPLES);
      await context.close();

      const after = cpuTimes();
      console.log(`| ${run} | ${cell(first, 'longest')} | ${cell(first, 'total')} | ${cell(firstFew, 'longest')} | ${cell(firstFew, 'total')} | `
        + `${cell(again, 'longest')} | ${cell(again, 'total')} | ${fmt(keys)} | ${stealText(before, after)} | ${loadAverage()} |`);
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
