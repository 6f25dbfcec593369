#!/usr/bin/env node
// The wall's cost: with 50 stand-in sessions, the time until every tile in view has a thumbnail, the
// streams opened per minute and the main-thread time per thumbnail; with 500, the most streams open at
// once and the JS heap (and the renderer's memory) over a long run while the wall is scrolled.
// Chromium through the real gateway against the stand-in, as the e2e tests run, on the dashboard's own wall
// (#sessions-view-wall).
//
//   node bench/live/wall.mjs [--seconds 60] [--heap-minutes 5] [--sessions 50] [--many 500] [--first-frame-ms 150]
//                            [--scroll-seconds 10] [--parts fifty,many]
//
// The stand-in sends a stream's first frame after --first-frame-ms (a real service needs about that for a
// screenshot; the stand-in's own default is one frame interval, 1 s at fps=1).
// Per thumbnail: the renderer main thread's task that put the thumbnail on its tile (found by a performance
// mark the benchmark adds to the bitmap's transfer), from a Chromium trace. Steal: /proc/stat over the same
// window.
import os from 'node:os';
import { startStack } from '../../dev/stack.mjs';
import { launchBrowser, StandInControl } from '../../e2e/support.mjs';
import {
  allowedCpus, cpuTimes, fmt, mainThreadTasks, options, percentile, rendererRssKiB, sleep, slotsFromTrace, stealText, summary,
} from './measure.mjs';

const option = options(process.argv.slice(2));
const SECONDS = option.number('--seconds', 60);
const HEAP_MINUTES = option.number('--heap-minutes', 5);
const SESSIONS = option.number('--sessions', 50);
const MANY = option.number('--many', 500);
const FIRST_FRAME_MS = option.number('--first-frame-ms', 150);
const SCROLL_SECONDS = option.number('--scroll-seconds', 10);
const PARTS = option.list('--parts', 'fifty,many');
const MARK = 'wall-thumbnail';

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

// Counters over the page's wall, read from its tiles: thumbnails shown, tiles in the wall's box, those
// of them still without one.
const WALL_PROBES = () => {
  const tiles = () => Array.from(document.querySelectorAll('#sessions-wall .wall-tile'));
  const inBox = () => {
    const box = document.getElementById('sessions-wall').getBoundingClientRect();
    return tiles().filter((el) => {
      const r = el.getBoundingClientRect();
      return r.bottom > box.top && r.top < box.bottom;
    });
  };
  window.__wall = {
    thumbnails: () => tiles().reduce((n, el) => n + Number(el.dataset.thumbnails || 0), 0),
    inView: () => inBox().length,
    inViewWithout: () => inBox().filter((el) => el.dataset.thumbnails === '0').length,
  };
};

/** The dashboard in the list view; `marked` marks every bitmap a canvas takes in, for the trace. */
async function openPage(browser, stack, { marked = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 1100 } });
  const page = await context.newPage();
  await page.addInitScript(WALL_PROBES);
  if (marked) {
    await page.addInitScript((name) => {
      const transfer = ImageBitmapRenderingContext.prototype.transferFromImageBitmap;
      ImageBitmapRenderingContext.prototype.transferFromImageBitmap = function (bitmap) {
        performance.mark(name);
        performance.clearMarks(name); // the trace has it; the page's timeline need not keep it
        return transfer.call(this, bitmap);
      };
    }, MARK);
  }
  await page.goto(stack.url);
  await page.locator('#sessions-list .session-item').first().waitFor();
  const cdp = await context.newCDPSession(page);
  return { context, page, cdp };
}

function showWall(page) {
  return page.evaluate(() => {
    window.__started = performance.now();
    document.getElementById('sessions-view-wall').click();
    return document.querySelectorAll('#sessions-wall .wall-tile').length;
  });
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
    steal: stealText(stat, cpuTimes()),
  };
}

async function fifty(browser, stack, standin) {
  console.log('');
  console.log('| sessions | all in view have one after s | streams opened per minute | thumbnails per minute | most streams open at once | main thread per thumbnail, its own task, CPU ms: median / p95 | same, wall ms | main thread per thumbnail with rendering, CPU ms (mean, less the list view) | main thread per 100 ms slot, CPU ms: median / p95 / mean | steal % all / ours |');
  console.log('|---|---|---|---|---|---|---|---|---|---|');
  await standin.reset({ demo: false, sessions: SESSIONS });
  await standin.firstFrame({ delayMs: FIRST_FRAME_MS });
  const { context, page } = await openPage(browser, stack, { marked: true });
  const count = await showWall(page);
  await page.waitForFunction(() => window.__wall.inView() > 0 && window.__wall.inViewWithout() === 0, null, { polling: 20, timeout: 120_000 });
  const fill = await page.evaluate(() => ({ ms: performance.now() - window.__started, inView: window.__wall.inView() }));
  const live = await measureWindow(browser, page, standin);
  // the list view pauses the wall: what the page costs without it
  await page.click('#sessions-view-list');
  await sleep(1000);
  const paused = await measureWindow(browser, page, standin);
  const thread = live.per.map((p) => p.thread).sort((a, b) => a - b);
  const wall = live.per.map((p) => p.wall).sort((a, b) => a - b);
  const s = summary(live.slots.thread);
  const p = summary(paused.slots.thread);
  const inclusive = ((live.mainMsPerS - paused.mainMsPerS) * live.seconds) / live.thumbnails;
  const label = `${count} (${fill.inView} in view)`;
  console.log(`| ${label} | ${fmt(fill.ms / 1000)} | ${fmt((live.streams * 60) / live.seconds, 0)} | ${fmt((live.thumbnails * 60) / live.seconds, 0)} | ${live.maxOpen} | ${fmt(percentile(thread, 50))} / ${fmt(percentile(thread, 95))} (${thread.length} thumbnails) | ${fmt(percentile(wall, 50))} / ${fmt(percentile(wall, 95))} | ${fmt(inclusive)} | ${fmt(s.median)} / ${fmt(s.p95)} / ${fmt(s.mean)} | ${live.steal} |`);
  console.log(`| the list view (wall paused) | - | ${fmt((paused.streams * 60) / paused.seconds, 0)} | ${fmt((paused.thumbnails * 60) / paused.seconds, 0)} | ${paused.maxOpen} | - | - | - | ${fmt(p.median)} / ${fmt(p.p95)} / ${fmt(p.mean)} | ${paused.steal} |`);
  await context.close();
}

async function many(browser, stack, standin) {
  await standin.reset({ demo: false, sessions: MANY });
  await standin.firstFrame({ delayMs: FIRST_FRAME_MS });
  const { context, page, cdp } = await openPage(browser, stack);
  await cdp.send('Performance.enable');
  const browserCdp = await browser.newBrowserCDPSession();
  await standin.clearStreams();
  const count = await showWall(page);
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
    const wall = document.getElementById('sessions-wall');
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
    console.log(`| ${fmt(half / 2, 1)} | ${fmt(used, 0)} | ${rss} | ${await page.evaluate(() => window.__wall.thumbnails())} | ${requests.length} | ${maxOpen} | ${stealText(stat, now)} |`);
    stat = now;
  }
  console.log(`growth first to last: JS heap ${fmt(samples.at(-1).used - samples[0].used, 0)} KiB, renderer RSS ${samples.at(-1).rss - samples[0].rss} KiB; most streams open at once ${maxOpen}`);
  await browserCdp.detach();
  await context.close();
}

async function main() {
  const stack = await startStack({ name: 'bench-wall', demo: false });
  const standin = new StandInControl(stack.standinUrl);
  const browser = await launchBrowser();
  try {
    console.log(`${os.cpus().length} processors, this run on ${allowedCpus().join(',')}; load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}; first frame after ${FIRST_FRAME_MS} ms`);
    if (PARTS.includes('fifty')) await fifty(browser, stack, standin);
    if (PARTS.includes('many') && HEAP_MINUTES > 0) await many(browser, stack, standin);
  } finally {
    await browser.close();
    await stack.stop();
  }
}

main().catch((err) => {
  console.error('wall bench:', err);
  process.exit(1);
});
