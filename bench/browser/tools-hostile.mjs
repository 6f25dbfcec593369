#!/usr/bin/env node
// Main-thread tasks of the Tools tab in Chromium with what a hostile service may send, through the real
// gateway: the longest task and the sum of all tasks of the renderer's main thread (CDP Tracing, RunTask)
// while the page takes in and shows
//   - a listing of 20,000 tools (the stand-in's generated tools, 1,000 per page; the client stops at
//     10,000 and says so), from showing the tab until tools-status says how it ended;
//   - the form of a tool whose enum has 50,000 values (selecting it);
//   - a result with one 40 MB image, one text of a 5 MB line, 100,000 content items (Run until the call
//     is in the history and two frames are drawn).
// The stand-in answers as JSON (its `json` setting); the extra tool and the results are added to its real
// answers on their way to the page (page.route), since the stand-in has no tools that big. Each figure
// is the median and p95 of SAMPLES samples; hypervisor steal (/proc/stat) and the load are printed beside.
//
//   cmake --build --preset release --target vorn_browser_admin
//   taskset -c 12-14 node bench/browser/tools-hostile.mjs [runs]
import { startStack } from '../../dev/stack.mjs';
import { StandInControl, launchBrowser, setPageVisibility } from '../../e2e/support.mjs';
import { cpuTimes, fmt, loadAverage, stealText } from './cpu.mjs';
import { rendererTasksDuring } from '../live/measure.mjs';

const SAMPLES = 5;
const RUNS = Number(process.argv[2] || 1);
const CATEGORIES = 'devtools.timeline,disabled-by-default-devtools.timeline';
const MB = 1024 * 1024;

const ENUM_TOOL = JSON.stringify({
  name: 'bench_enum',
  annotations: { readOnlyHint: true },
  inputSchema: { type: 'object', properties: { choice: { type: 'string', enum: Array.from({ length: 50_000 }, (_, i) => 'value_' + i) } } },
});
const PAYLOAD_TOOL = JSON.stringify({ name: 'bench_payload', annotations: { readOnlyHint: true }, inputSchema: { type: 'object', properties: {} } });

const RESULTS = {
  'a 40 MB image': () => ({ content: [{ type: 'image', mimeType: 'image/png', data: 'A'.repeat(40 * MB) }] }),
  'a 5 MB line': () => ({ content: [{ type: 'text', text: 'x'.repeat(5 * MB) }] }),
  '100,000 items': () => ({ content: Array.from({ length: 100_000 }, (_, i) => ({ type: 'text', text: 'item ' + i })) }),
};

const twoFrames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

const traced = (cdp, action) => rendererTasksDuring(cdp, CATEGORIES, action);

// The stand-in's tools/list with the bench's tools in it, and bench_payload's answer made here.
async function routeMcp(page, result) {
  await page.route('**/mcp', async (route) => {
    let message = null;
    try {
      message = JSON.parse(route.request().postData() || 'null');
    } catch {
      message = null;
    }
    if (message && message.method === 'tools/call' && message.params && message.params.name === 'bench_payload') {
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ jsonrpc: '2.0', id: message.id, result: result() }) });
    }
    if (!message || message.method !== 'tools/list' || (message.params && message.params.cursor)) return route.continue();
    const response = await route.fetch();
    const body = (await response.text()).replace(/"tools":\[/, () => '"tools":[' + ENUM_TOOL + ',' + PAYLOAD_TOOL + ',');
    return route.fulfill({ response, body, headers: { ...response.headers(), 'content-length': String(Buffer.byteLength(body)) } });
  });
}

async function openQuiet(browser, url, result) {
  const context = await browser.newContext({ viewport: { width: 1366, height: 900 } });
  const page = await context.newPage();
  await routeMcp(page, result);
  await page.goto(url);
  await setPageVisibility(page, false);
  return { context, page, cdp: await context.newCDPSession(page) };
}

function untilStatus(pattern) {
  const status = document.getElementById('tools-status');
  const re = new RegExp(pattern);
  return new Promise((resolve) => {
    const check = () => {
      if (!re.test(status.textContent)) return false;
      requestAnimationFrame(() => requestAnimationFrame(resolve));
      return true;
    };
    if (check()) return;
    const observer = new MutationObserver(() => {
      if (check()) observer.disconnect();
    });
    observer.observe(status, { childList: true, characterData: true, subtree: true });
  });
}

function untilCall() {
  const history = document.getElementById('tool-history');
  const before = history.querySelector('.tool-history-item');
  return new Promise((resolve) => {
    const observer = new MutationObserver(() => {
      const newest = history.querySelector('.tool-history-item');
      if (!newest || newest === before) return;
      observer.disconnect();
      requestAnimationFrame(() => requestAnimationFrame(resolve));
    });
    observer.observe(history, { childList: true });
    document.getElementById('tool-run').click();
  });
}

async function main() {
  const stack = await startStack({ name: 'bench-tools-hostile', demo: false });
  const control = new StandInControl(stack.standinUrl);
  const browser = await launchBrowser();
  const ENDED = '(tools · MCP|Listing stopped after)';
  try {
    console.log(`ms, median / p95 of ${SAMPLES} samples, longest task / all tasks of the main thread; steal % all CPUs / this process's CPUs`);
    for (let run = 1; run <= RUNS; run += 1) {
      const before = cpuTimes();
      await control.reset({ demo: false });
      const rows = [];

      await control.mcp({ json: true, extraTools: 20_000, pageSize: 1000 });
      const listing = [];
      for (let i = 0; i < SAMPLES; i += 1) {
        const { context, page, cdp } = await openQuiet(browser, stack.url, RESULTS['a 5 MB line']);
        listing.push(await traced(cdp, async () => {
          await page.click('#tab-tools');
          await page.evaluate(untilStatus, ENDED);
        }));
        if (i === 0) rows.push(['status after 20,000 tools', await page.textContent('#tools-status')]);
        await context.close();
      }
      rows.push(['20,000 tools listed', listing]);

      await control.mcp({ json: true, extraTools: 0, pageSize: 50 });
      const enumForm = [];
      const results = Object.fromEntries(Object.keys(RESULTS).map((name) => [name, []]));
      for (let i = 0; i < SAMPLES; i += 1) {
        for (const [name, result] of Object.entries(RESULTS)) {
          const { context, page, cdp } = await openQuiet(browser, stack.url, result);
          await page.goto(stack.url + '#tab=tools');
          await page.evaluate(untilStatus, ENDED);
          if (name === 'a 40 MB image') {
            enumForm.push(await traced(cdp, async () => {
              await page.locator('#tools-list .tool-item[data-tool-name="bench_enum"]').click();
              await page.locator('#tool-form .tool-form-name:text-is("bench_enum")').waitFor();
              await page.evaluate(twoFrames);
            }));
          }
          await page.evaluate(() => (window.location.hash = '#tab=tools&tool=bench_payload'));
          await page.locator('#tool-form .tool-form-name:text-is("bench_payload")').waitFor();
          results[name].push(await traced(cdp, () => page.evaluate(untilCall)));
          await context.close();
        }
      }
      rows.push(['a form with 50,000 enum values', enumForm]);
      for (const [name, costs] of Object.entries(results)) rows.push(['a result of ' + name, costs]);

      const after = cpuTimes();
      console.log(`run ${run}: steal ${stealText(before, after)} %, load ${loadAverage()}`);
      console.log('| input | longest task | all tasks |');
      console.log('|---|---|---|');
      for (const [name, costs] of rows) {
        if (typeof costs === 'string') console.log(`| ${name} | ${costs} | |`);
        else console.log(`| ${name} | ${fmt(costs.map((c) => c.longest))} | ${fmt(costs.map((c) => c.total))} |`);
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
