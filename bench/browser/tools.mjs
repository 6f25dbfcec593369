#!/usr/bin/env node
// Main-thread cost of the Tools tab in Chromium with 300 tools, through the real gateway against the
// stand-in's MCP endpoint (the SDK's server, 50 tools per tools/list page). Per run:
//   - first listing, one fresh page per sample: the click on the tab until the list shows, as the
//     renderer's main-thread task time (CDP Performance.getMetrics, TaskDuration: initialize, six list
//     pages read and parsed, the tab's switch and fade, the list's rendering, style, layout and paint),
//     beside the same for the 8 built-in tools in turn with it (the tab's own cost); and within it the one
//     task that renders the complete list with the style and layout it forces (performance.now() in the
//     page);
//   - listing again (Refresh, the same 300 tools): that render task once more, in one page;
//   - keystroke: one input event in tools-search with the style and layout it forces, typing and deleting
//     "generated_cookie_1".
// Each figure is the median and p95 of 20 samples; hypervisor steal (/proc/stat) is printed beside each run.
// The page's refresh and status timers are stopped (the page is made to look hidden), so nothing else runs
// between the samples.
//
//   cmake --build --preset release --target vorn_browser_admin
//   taskset -c 12-14 node bench/browser/tools.mjs [runs]      # default 3 runs
import { build } from 'esbuild';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStack } from '../../dev/stack.mjs';
import { StandInControl, launchBrowser } from '../../e2e/support.mjs';
import { cpuTimes, fmt, loadAverage, stealText } from './cpu.mjs';

const TOOLS = 300;
const SAMPLES = 20;
const RUNS = Number(process.argv[2] || 3);
const BUILTIN = 8;
const ready = (n) => `Vorn Browser (stand-in) 0.0.0-dev · ${n} tools`;
const READY = ready(TOOLS);

async function benchBundle() {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const result = await build({
    entryPoints: [path.join(here, 'tools-expose.mjs')],
    bundle: true,
    format: 'iife',
    charset: 'utf8',
    target: 'es2020',
    define: { VORN_VERSION: '"bench"' },
    write: false,
  });
  return result.outputFiles[0].text;
}

// Runs in the page: stops its timers (a hidden page stops them) while it still renders.
function quiet() {
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
  document.dispatchEvent(new Event('visibilitychange'));
}

// Runs in the page: clicks `selector` and resolves once tools-status reads `ready` and two frames have
// been drawn after that.
function clickUntilReady([selector, ready]) {
  return new Promise((resolve) => {
    const status = document.getElementById('tools-status');
    const done = () => requestAnimationFrame(() => requestAnimationFrame(() => resolve()));
    const observer = new MutationObserver(() => {
      if (status.textContent === ready) {
        observer.disconnect();
        done();
      }
    });
    // a Refresh reads "Listing tools…" first, so the ready text is always a change
    observer.observe(status, { childList: true, characterData: true, subtree: true });
    document.querySelector(selector).click();
  });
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

async function openQuiet(browser, url, bundle) {
  const context = await browser.newContext({ viewport: { width: 1366, height: 900 } });
  const page = await context.newPage();
  await page.route('**/js/dashboard.js', (route) => route.fulfill({ contentType: 'text/javascript', body: bundle }));
  await page.goto(url);
  await page.locator('#activity-list .activity-item').first().waitFor();
  await page.evaluate(quiet);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  return { context, page, cdp };
}

async function taskMs(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'TaskDuration').value * 1000;
}

async function main() {
  const stack = await startStack({ name: 'bench-tools', demo: false });
  const control = new StandInControl(stack.standinUrl);
  const browser = await launchBrowser();
  const bundle = await benchBundle();
  try {
    console.log(`${TOOLS} tools; ms, median / p95 of ${SAMPLES} samples each; steal % over the run: all CPUs / this process's CPUs`);
    console.log(`| run | first listing: main thread, click to list shown | the same with ${BUILTIN} tools | first listing: render task | listing again: render task | keystroke | steal % | load |`);
    console.log('|---|---|---|---|---|---|---|---|');
    for (let run = 1; run <= RUNS; run += 1) {
      const before = cpuTimes();
      await control.reset({ demo: true });
      const many = { builtinTools: false, extraTools: TOOLS };
      const few = { builtinTools: true, extraTools: 0 };

      const firstTotal = [];
      const fewTotal = [];
      const firstRender = [];
      for (let i = 0; i < SAMPLES; i += 1) {
        for (const [settings, n, totals] of [[many, TOOLS, firstTotal], [few, BUILTIN, fewTotal]]) {
          await control.mcp(settings);
          const { context, page, cdp } = await openQuiet(browser, stack.url, bundle);
          const t0 = await taskMs(cdp);
          await page.evaluate(clickUntilReady, ['#tab-tools', ready(n)]);
          totals.push((await taskMs(cdp)) - t0);
          const renders = await page.evaluate(() => window.__toolRenders);
          if (renders.length !== 1) throw new Error('expected one render of the list, saw ' + renders.length);
          if ((await page.locator('#tools-list .tool-item').count()) !== n) throw new Error('the list is not complete');
          if (n === TOOLS) firstRender.push(renders[0]);
          await context.close();
        }
      }

      await control.mcp(many);
      const { context, page } = await openQuiet(browser, stack.url, bundle);
      await page.evaluate(clickUntilReady, ['#tab-tools', READY]);
      for (let i = 0; i < SAMPLES; i += 1) await page.evaluate(clickUntilReady, ['#tools-refresh', READY]);
      const again = (await page.evaluate(() => window.__toolRenders)).slice(1);
      const keys = await page.evaluate(keystrokes, SAMPLES);
      await context.close();

      const after = cpuTimes();
      console.log(`| ${run} | ${fmt(firstTotal)} | ${fmt(fewTotal)} | ${fmt(firstRender)} | ${fmt(again)} | ${fmt(keys)} | ${stealText(before, after)} | ${loadAverage()} |`);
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
