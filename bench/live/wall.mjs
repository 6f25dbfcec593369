#!/usr/bin/env node
// The wall's cost: with 50 stand-in sessions, the time until every tile in view has a thumbnail, the
// streams opened per minute and the main-thread time per thumbnail; with 500, the most streams open at
// once and the JS heap (and the renderer's memory) over a long run while the wall is scrolled.
// Chromium through the real gateway against the stand-in, as the e2e tests run. Until the page has a
// wall of its own, bench/live/harness.mjs builds one in the dashboard page from the same modules (the
// frame worker, its client, the wall's scheduler).
//
//   node bench/live/wall.mjs [--seconds 60] [--heap-minutes 5] [--sessions 50] [--many 500] [--first-frame-ms 150]
//                            [--scroll-seconds 10] [--parts fifty,many]
//
// The stand-in sends a stream's first frame after --first-frame-ms (a real service needs about that for a
// screenshot; the stand-in's own default is one frame interval, 1 s at fps=1).
// Per thumbnail: the renderer main thread's task that took the thumbnail in (found by a performance mark
// in it), from a Chromium trace. Steal: /proc/stat over the same window.
import os from 'node:os';
import path from 'node:path';
import { bundle } from '../../admin/web/build.mjs';
import { repoRoot, startStack } from '../../dev/stack.mjs';
import { launchBrowser, StandInControl } from '../../e2e/support.mjs';
import {
  allowedCpus, cpuTimes, fmt, mainThreadTasks, percentile, rendererRssKiB, sleep, slotsFromTrace, stealShare, summary,
} from './measure.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? Number(args[i + 1]) : fallback;
};
const SECONDS = option('--seconds', 60);
const HEAP_MINUTES = option('--heap-minutes', 5);
const SESSIONS = option('--sessions', 50);
const MANY = option('--many', 500);
const FIRST_FRAME_MS = option('--first-frame-ms', 150);
const SCROLL_SECONDS = option('--scroll-seconds', 10);
const partsArg = args.indexOf('--parts');
const PARTS = (partsArg >= 0 ? args[partsArg + 1] : 'fifty,many').split(',');
const MARK = 'wall-thumbnail';

const steal = (before, after) =>
  `${fmt(stealShare(before, after, Object.keys(after).filter((k) => k !== 'cpu')), 1)} / ${fmt(stealShare(before, after, allowedCpus().map((c) => 'cpu' + c)), 1)}`;

// Per mark of the trace, its share of the main-thread task around it (thread CPU ms, wall ms): a task
// that took in several thumbnails counts for each a part.
function markedTasks(buffer, name) {
  const { events, key, tasks } = mainThreadTasks(buffer);
  const marks = events.filter((e) => e.name === name && `${e.pid}:${e.tid}` === key && e.ph !== 'M').map((e) => e.ts);
  const byTask = new Map();
  for (const ts of marks) {
    const task = tasks.find((t) => t.ts <= ts && ts <= t.ts + t.dur);
    if (task) byTask.set(task, (byTask.get(task) || 0) + 1);
  }
  const found = [];
  for (const [task, n] of byTask) {
    for (let i = 0; i < n; i += 1) found.push({ thread: (task.tdur || 0) / 1000 / n, wall: task.dur / 1000 / n });
  }
  return found;
}

const sum = (list) => list.reduce((a, b) => a + b, 0);

/** The dashboard with a wall of every listed session: the page's own where it has one, else the harness's. */
async function openWall(browser, stack, harness) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 1100 } });
  const page = await context.newPage();
  await page.goto(stack.url);
  await page.locator('#sessions-list .session-item').first().waitFor();
  if (await page.locator('#sessions-view-wall').count()) {
    throw new Error("the page has a wall of its own now: measure it here (click #sessions-view-wall, count tiles' thumbnails)");
  }
  await page.addScriptTag({ content: harness });
  const cdp = await context.newCDPSession(page);
  return { context, page, cdp };
}

function startHarnessWall(page, batchMs = 0) {
  return page.evaluate(async (batch) => {
    const { sessions } = await (await fetch('api/sessions')).json();
    const container = document.createElement('div');
    container.id = 'bench-wall';
    container.style.cssText = 'position:fixed;inset:0 0 auto 0;height:800px;overflow-y:auto;display:flex;flex-wrap:wrap;align-content:flex-start;z-index:2000;background:var(--bs-body-bg)';
    document.body.appendChild(container);
    const streamUrl = (s) => {
      const first = (s.pages || [])[0];
      return first ? new URL(`api/sessions/${encodeURIComponent(s.browser_id)}/pages/${encodeURIComponent(first.page_id)}/stream?fps=1`, document.baseURI).href : null;
    };
    window.__started = performance.now();
    window.__wall = window.__bench.startWall({ container, sessions, streamUrl, batchMs: batch });
    return sessions.length;
  }, batchMs);
}

// One window of SECONDS: main-thread time from a trace, streams and thumbnails counted.
async function measureWindow(browser, page, standin) {
  await standin.clearStreams();
  const thumbs0 = await page.evaluate(() => window.__wall.thumbnails());
  const stat = cpuTimes();
  await browser.startTracing(page, { categories: ['toplevel', 'blink.user_timing'] });
  const t0 = Date.now();
  let maxOpen = 0;
  while (Date.now() - t0 < SECONDS * 1000) {
    await sleep(1000);
    maxOpen = Math.max(maxOpen, (await standin.streams()).maxOpen);
  }
  const trace = await browser.stopTracing();
  const seconds = (Date.now() - t0) / 1000;
  const { requests } = await standin.streams();
  const slots = slotsFromTrace(trace, 100_000);
  return {
    seconds,
    streams: requests.length,
    thumbnails: (await page.evaluate(() => window.__wall.thumbnails())) - thumbs0,
    maxOpen,
    per: markedTasks(trace, MARK),
    slots,
    mainMsPerS: sum(slots.thread) / (slots.thread.length / 10),
    steal: steal(stat, cpuTimes()),
  };
}

async function fifty(browser, stack, standin, harness) {
  console.log('');
  console.log('| sessions, thumbnails put on | all in view have one after s | streams opened per minute | thumbnails per minute | most streams open at once | main thread per thumbnail, its own task, CPU ms: median / p95 | same, wall ms | main thread per thumbnail with rendering, CPU ms (mean, less the paused wall) | main thread per 100 ms slot, CPU ms: median / p95 / mean | steal % all / ours |');
  console.log('|---|---|---|---|---|---|---|---|---|---|');
  for (const batchMs of [0, 250]) {
    await standin.reset({ demo: false, sessions: SESSIONS });
    await standin.firstFrame({ delayMs: FIRST_FRAME_MS });
    const { context, page } = await openWall(browser, stack, harness);
    const count = await startHarnessWall(page, batchMs);
    await page.waitForFunction(() => window.__wall.inView() > 0 && window.__wall.inViewWithout() === 0, null, { polling: 20, timeout: 120_000 });
    const fill = await page.evaluate(() => ({ ms: performance.now() - window.__started, inView: window.__wall.inView() }));
    const live = await measureWindow(browser, page, standin);
    await page.evaluate(() => window.__wall.pause());
    await sleep(1000);
    const paused = await measureWindow(browser, page, standin);
    const thread = live.per.map((p) => p.thread).sort((a, b) => a - b);
    const wall = live.per.map((p) => p.wall).sort((a, b) => a - b);
    const s = summary(live.slots.thread);
    const p = summary(paused.slots.thread);
    const inclusive = ((live.mainMsPerS - paused.mainMsPerS) * live.seconds) / live.thumbnails;
    const label = `${count} (${fill.inView} in view), ${batchMs ? `together every ${batchMs} ms` : 'each at once'}`;
    console.log(`| ${label} | ${fmt(fill.ms / 1000)} | ${fmt((live.streams * 60) / live.seconds, 0)} | ${fmt((live.thumbnails * 60) / live.seconds, 0)} | ${live.maxOpen} | ${fmt(percentile(thread, 50))} / ${fmt(percentile(thread, 95))} | ${fmt(percentile(wall, 50))} / ${fmt(percentile(wall, 95))} | ${fmt(inclusive)} | ${fmt(s.median)} / ${fmt(s.p95)} / ${fmt(s.mean)} | ${live.steal} |`);
    console.log(`| the same wall paused | - | ${fmt((paused.streams * 60) / paused.seconds, 0)} | ${fmt((paused.thumbnails * 60) / paused.seconds, 0)} | ${paused.maxOpen} | - | - | - | ${fmt(p.median)} / ${fmt(p.p95)} / ${fmt(p.mean)} | ${paused.steal} |`);
    await context.close();
  }
}

async function many(browser, stack, standin, harness) {
  await standin.reset({ demo: false, sessions: MANY });
  await standin.firstFrame({ delayMs: FIRST_FRAME_MS });
  const { context, page, cdp } = await openWall(browser, stack, harness);
  await cdp.send('Performance.enable');
  const browserCdp = await browser.newBrowserCDPSession();
  await standin.clearStreams();
  const count = await startHarnessWall(page);
  console.log('');
  console.log(`${count} sessions, the wall scrolled down by one screen every ${SCROLL_SECONDS} s (back to the top at the end), JS heap after a forced collection:`);
  console.log('| minute | JS heap used KiB | renderer RSS KiB | thumbnails | streams opened | most open at once | steal % all / ours |');
  console.log('|---|---|---|---|---|---|---|');
  let stat = cpuTimes();
  let maxOpen = 0;
  const samples = [];
  const t0 = Date.now();
  let scrolledAt = Date.now();
  const scroll = () => page.evaluate(() => {
    const wall = document.getElementById('bench-wall');
    wall.scrollTop = wall.scrollTop + wall.clientHeight >= wall.scrollHeight ? 0 : wall.scrollTop + wall.clientHeight;
  });
  for (let half = 0; half <= HEAP_MINUTES * 2; half += 1) {
    while (Date.now() - t0 < half * 30_000) {
      await sleep(500);
      maxOpen = Math.max(maxOpen, (await standin.streams()).maxOpen);
      if (Date.now() - scrolledAt >= SCROLL_SECONDS * 1000) {
        scrolledAt = Date.now();
        await scroll();
      }
    }
    await cdp.send('HeapProfiler.collectGarbage');
    const { metrics } = await cdp.send('Performance.getMetrics');
    const used = metrics.find((m) => m.name === 'JSHeapUsedSize').value / 1024;
    const rss = await rendererRssKiB(browserCdp);
    const { requests } = await standin.streams();
    const now = cpuTimes();
    samples.push({ used, rss });
    console.log(`| ${fmt(half / 2, 1)} | ${fmt(used, 0)} | ${rss} | ${await page.evaluate(() => window.__wall.thumbnails())} | ${requests.length} | ${maxOpen} | ${steal(stat, now)} |`);
    stat = now;
  }
  const worker = await page.evaluate(() => window.__wall.workerStats());
  console.log(`growth first to last: JS heap ${fmt(samples.at(-1).used - samples[0].used, 0)} KiB, renderer RSS ${samples.at(-1).rss - samples[0].rss} KiB; most streams open at once ${maxOpen}; worker: ${worker.grabs} grabs, ${worker.grabbed} thumbnails, ${worker.grabFailures} failed, ${worker.open} open now`);
  await browserCdp.detach();
  await context.close();
}

async function main() {
  const stack = await startStack({ name: 'bench-wall', demo: false });
  const standin = new StandInControl(stack.standinUrl);
  const browser = await launchBrowser();
  try {
    const harness = (await bundle({ entry: path.join(repoRoot, 'bench/live/harness.mjs'), globalName: '__bench' })).code;
    console.log(`${os.cpus().length} processors, this run on ${allowedCpus().join(',')}; load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}; first frame after ${FIRST_FRAME_MS} ms`);
    if (PARTS.includes('fifty')) await fifty(browser, stack, standin, harness);
    if (PARTS.includes('many') && HEAP_MINUTES > 0) await many(browser, stack, standin, harness);
  } finally {
    await browser.close();
    await stack.stop();
  }
}

main().catch((err) => {
  console.error('wall bench:', err);
  process.exit(1);
});
