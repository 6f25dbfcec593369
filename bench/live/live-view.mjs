#!/usr/bin/env node
// The live view's cost in the web browser: main-thread time per frame at 10 fps with 1280x800 frames
// (JPEG-sized and PNG-sized), the page's CPU share while live against the same page stopped, and the
// JS heap over a long run. Chromium through the real gateway against the stand-in, as the e2e tests run.
//
//   node bench/live/live-view.mjs [--seconds 20] [--heap-minutes 5] [--runs 1]
//
// Per frame: the renderer main thread's task time in each 100 ms slot (one frame's worth at 10 fps),
// from a Chromium trace; the same slots of the stopped page are the baseline. CPU: the processes'
// own CPU time (Chromium's process info) over wall time. Steal: /proc/stat over the same window,
// for all processors and for the ones this process may run on.
import fs from 'node:fs';
import os from 'node:os';
import { startStack } from '../../dev/stack.mjs';
import { launchBrowser, StandInControl } from '../../e2e/support.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? Number(args[i + 1]) : fallback;
};
const SECONDS = option('--seconds', 20);
const HEAP_MINUTES = option('--heap-minutes', 5);
const RUNS = option('--runs', 1);
const FPS = 10;
const SLOT_US = 1_000_000 / FPS;
const FRAMES_PER_KIND = 8;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Processors this process may run on (taskset), from /proc/self/status.
function allowedCpus() {
  const line = fs.readFileSync('/proc/self/status', 'utf8').split('\n').find((l) => l.startsWith('Cpus_allowed_list:'));
  const cpus = [];
  for (const part of line.split(':')[1].trim().split(',')) {
    const [a, b = a] = part.split('-').map(Number);
    for (let c = a; c <= b; c += 1) cpus.push(c);
  }
  return cpus;
}

function cpuTimes() {
  const rows = {};
  for (const line of fs.readFileSync('/proc/stat', 'utf8').split('\n')) {
    const m = /^(cpu\d*)\s+(.*)$/.exec(line);
    if (!m) continue;
    const v = m[2].split(/\s+/).map(Number);
    rows[m[1]] = { total: v.slice(0, 8).reduce((a, b) => a + b, 0), steal: v[7] };
  }
  return rows;
}

function stealShare(before, after, names) {
  let total = 0;
  let steal = 0;
  for (const name of names) {
    total += after[name].total - before[name].total;
    steal += after[name].steal - before[name].steal;
  }
  return total > 0 ? (100 * steal) / total : 0;
}

/** Frames that look like screenshots of busy pages: text, blocks and a photo-like area. */
async function makeFrames(browser) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const frames = await page.evaluate((count) => {
    const out = { jpeg: [], png: [] };
    for (let n = 0; n < count; n += 1) {
      const canvas = document.createElement('canvas');
      canvas.width = 1280;
      canvas.height = 800;
      const ctx = canvas.getContext('2d');
      ctx.fillStyle = '#fff';
      ctx.fillRect(0, 0, 1280, 800);
      ctx.fillStyle = '#1f2937';
      ctx.fillRect(0, 0, 1280, 64);
      ctx.fillStyle = '#fff';
      ctx.font = '28px sans-serif';
      ctx.fillText('Example page ' + n, 24, 42);
      ctx.fillStyle = '#111';
      ctx.font = '15px serif';
      for (let line = 0; line < 34; line += 1) {
        ctx.fillText('Lorem ipsum dolor sit amet, consectetur adipiscing elit ' + (line * 7 + n), 24, 100 + line * 20);
      }
      // the photo: a gradient with grain, which is what makes screenshots big as PNG
      const img = ctx.createImageData(560, 420);
      let seed = 1234 + n;
      for (let i = 0; i < img.data.length; i += 4) {
        seed = (seed * 1103515245 + 12345) >>> 0;
        const x = (i / 4) % 560;
        const y = Math.floor(i / 4 / 560);
        const grain = (seed >>> 24) & 31;
        img.data[i] = (x / 3 + grain + n * 9) & 255;
        img.data[i + 1] = (y / 2 + grain) & 255;
        img.data[i + 2] = ((x + y) / 5 + grain) & 255;
        img.data[i + 3] = 255;
      }
      ctx.putImageData(img, 680, 120);
      ctx.fillStyle = '#0d6efd';
      ctx.fillRect(24 + ((n * 97) % 500), 760, 180, 28);
      out.jpeg.push(canvas.toDataURL('image/jpeg', 0.8));
      out.png.push(canvas.toDataURL('image/png'));
    }
    return out;
  }, FRAMES_PER_KIND);
  await context.close();
  return frames;
}

const bytesOf = (dataUrl) => Math.round(((dataUrl.length - dataUrl.indexOf(',') - 1) * 3) / 4);

// Main-thread task time per 100 ms slot of the page's renderer, from a trace.
function slotsFromTrace(buffer) {
  const trace = JSON.parse(buffer.toString('utf8'));
  const events = trace.traceEvents || trace;
  const mains = new Set();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain') mains.add(`${e.pid}:${e.tid}`);
  }
  const byThread = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || !e.dur || !mains.has(`${e.pid}:${e.tid}`)) continue;
    if (e.name !== 'ThreadControllerImpl::RunTask' && e.name !== 'RunTask') continue;
    const key = `${e.pid}:${e.tid}`;
    if (!byThread.has(key)) byThread.set(key, []);
    byThread.get(key).push(e);
  }
  // the page's renderer is the busiest one
  let tasks = [];
  for (const list of byThread.values()) {
    if (list.reduce((s, e) => s + e.dur, 0) > tasks.reduce((s, e) => s + e.dur, 0)) tasks = list;
  }
  if (tasks.length === 0) return { wall: [], thread: [] };
  // nested RunTask events (a task running tasks) must not count twice: keep the outermost
  tasks.sort((a, b) => a.ts - b.ts);
  const outer = [];
  let end = -Infinity;
  for (const t of tasks) {
    if (t.ts >= end) {
      outer.push(t);
      end = t.ts + t.dur;
    }
  }
  // each task counts in the slot it starts in; they are short against a slot
  const start = outer[0].ts;
  const count = Math.floor((outer.at(-1).ts - start) / SLOT_US) + 1;
  const wall = new Array(count).fill(0);
  const thread = new Array(count).fill(0);
  for (const t of outer) {
    const slot = Math.floor((t.ts - start) / SLOT_US);
    wall[slot] += t.dur / 1000;
    thread[slot] += (t.tdur || 0) / 1000;
  }
  // the first and last slots are cut by the trace's edges
  return { wall: wall.slice(1, -1), thread: thread.slice(1, -1) };
}

function summary(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  return {
    median: percentile(sorted, 50),
    p95: percentile(sorted, 95),
    mean: sorted.reduce((a, b) => a + b, 0) / sorted.length,
  };
}

async function processCpu(cdp) {
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  const byType = {};
  for (const p of processInfo) byType[p.type] = (byType[p.type] || 0) + p.cpuTime;
  return byType;
}

async function measureWindow(browser, page, cdp, seconds) {
  const cpuBefore = await processCpu(cdp);
  const statBefore = cpuTimes();
  const shownBefore = await page.evaluate(() => window.__shown);
  const t0 = performance.now();
  await browser.startTracing(page, { categories: ['toplevel'] });
  await sleep(seconds * 1000);
  const trace = await browser.stopTracing();
  const wall = (performance.now() - t0) / 1000;
  const statAfter = cpuTimes();
  const cpuAfter = await processCpu(cdp);
  const shown = (await page.evaluate(() => window.__shown)) - shownBefore;
  const slots = slotsFromTrace(trace);
  const share = (type) => (100 * ((cpuAfter[type] || 0) - (cpuBefore[type] || 0))) / wall;
  const allCpu = Object.keys(cpuAfter).reduce((s, k) => s + cpuAfter[k] - (cpuBefore[k] || 0), 0);
  return {
    slots: slots.wall.length,
    wall: summary(slots.wall),
    thread: summary(slots.thread),
    fps: shown / wall,
    renderer: share('renderer'),
    allChromium: (100 * allCpu) / wall,
    stealAll: stealShare(statBefore, statAfter, Object.keys(statAfter).filter((k) => k !== 'cpu')),
    stealOurs: stealShare(statBefore, statAfter, allowedCpus().map((c) => 'cpu' + c)),
  };
}

async function openDashboard(browser, stack) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 1100 } });
  const page = await context.newPage();
  await page.goto(stack.url);
  await page.locator('#sessions-list .session-item.active').waitFor();
  // counts frames put on screen: each one's element takes the place of the one before
  await page.evaluate(() => {
    window.__shown = 0;
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) if (n.id === 'live-frame') window.__shown += 1;
    }).observe(document.getElementById('live-stage'), { childList: true });
  });
  const cdp = await page.context().newCDPSession(page);
  return { context, page, cdp };
}

const fmt = (v, d = 2) => (Number.isFinite(v) ? v.toFixed(d) : '-');

function printRow(label, r) {
  console.log(
    `| ${label} | ${fmt(r.thread.median)} / ${fmt(r.thread.p95)} / ${fmt(r.thread.mean)} | ${fmt(r.wall.median)} / ${fmt(r.wall.p95)} / ${fmt(r.wall.mean)} | ${fmt(r.fps, 1)} | ${fmt(r.renderer, 1)} | ${fmt(r.allChromium, 1)} | ${fmt(r.stealAll, 1)} / ${fmt(r.stealOurs, 1)} |`,
  );
}

async function main() {
  const stack = await startStack({ name: 'bench-live', demo: false });
  const standin = new StandInControl(stack.standinUrl);
  const browser = await launchBrowser();
  const browserCdp = await browser.newBrowserCDPSession();
  try {
    await standin.reset({ demo: false });
    await standin.setState({ sessions: [{ browser_id: 'bench', pages: [{ page_id: 'page-1' }] }], activity: [] });
    const frames = await makeFrames(browser);
    const avg = (list) => Math.round(list.reduce((s, f) => s + bytesOf(f), 0) / list.length / 1024);
    console.log(`frames 1280x800: JPEG ${avg(frames.jpeg)} KiB, PNG ${avg(frames.png)} KiB on average (${FRAMES_PER_KIND} of each)`);
    console.log(`${os.cpus().length} processors, this run on ${allowedCpus().join(',')}; load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
    console.log('');
    console.log('| page state | main thread CPU ms per 100 ms slot: median / p95 / mean | same, wall time | frames/s shown | renderer CPU % | all Chromium CPU % | steal % all / ours |');
    console.log('|---|---|---|---|---|---|---|');

    for (let run = 0; run < RUNS; run += 1) {
      for (const kind of ['jpeg', 'png']) {
        await standin.stream({ images: frames[kind], form: 'dataurl', paused: false });
        const { context, page, cdp } = await openDashboard(browser, stack);
        await sleep(2000);
        printRow(`stopped (${kind} run)`, await measureWindow(browser, page, browserCdp, SECONDS));
        await page.selectOption('#live-fps', String(FPS));
        await page.click('#live-toggle');
        await page.waitForFunction(() => window.__shown > 5);
        await sleep(3000);
        printRow(`live ${FPS} fps, ${kind.toUpperCase()}`, await measureWindow(browser, page, browserCdp, SECONDS));
        await cdp.detach();
        await context.close();
      }
    }

    if (HEAP_MINUTES > 0) {
      await standin.stream({ images: frames.png, form: 'dataurl', paused: false });
      const { context, page, cdp } = await openDashboard(browser, stack);
      await cdp.send('Performance.enable');
      await page.selectOption('#live-fps', String(FPS));
      await page.click('#live-toggle');
      await page.waitForFunction(() => window.__shown > 5);
      console.log('');
      console.log(`JS heap while live at ${FPS} fps with PNG frames, after a forced collection:`);
      console.log('| minute | JS heap used KiB | frames shown | steal % all / ours |');
      console.log('|---|---|---|---|');
      const samples = [];
      let stat = cpuTimes();
      for (let minute = 0; minute <= HEAP_MINUTES * 2; minute += 1) {
        if (minute > 0) await sleep(30_000);
        await cdp.send('HeapProfiler.collectGarbage');
        const { metrics } = await cdp.send('Performance.getMetrics');
        const used = metrics.find((m) => m.name === 'JSHeapUsedSize').value / 1024;
        const now = cpuTimes();
        const steal = `${fmt(stealShare(stat, now, Object.keys(now).filter((k) => k !== 'cpu')), 1)} / ${fmt(stealShare(stat, now, allowedCpus().map((c) => 'cpu' + c)), 1)}`;
        stat = now;
        samples.push(used);
        console.log(`| ${fmt(minute / 2, 1)} | ${fmt(used, 0)} | ${await page.evaluate(() => window.__shown)} | ${steal} |`);
      }
      const urls = await page.evaluate(() => document.querySelectorAll('#live-view img').length);
      console.log(`heap growth first to last: ${fmt(samples.at(-1) - samples[0], 0)} KiB; frame elements: ${urls}`);
      await context.close();
    }
  } finally {
    await browserCdp.detach().catch(() => {});
    await browser.close();
    await stack.stop();
  }
}

main().catch((err) => {
  console.error('live-view bench:', err);
  process.exit(1);
});
