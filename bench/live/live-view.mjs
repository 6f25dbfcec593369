#!/usr/bin/env node
// The live view's cost in the web browser: main-thread time per frame at 10 fps with 1280x800 frames
// (JPEG-sized and PNG-sized), the page's CPU share while live against the same page stopped, and the
// JS heap over a long run. Chromium through the real gateway against the stand-in, as the e2e tests run.
// The paths, measured in one run: `img`, the frame element as an img (the page's own fallback, forced by
// hiding Worker before the page loads); `worker`, the page's own view, frames decoded in the frame worker
// and shown by it in the canvas the page handed over; `worker-page`, the page's own view where it cannot
// hand a canvas over (hidden before the page loads), the bitmaps transferred to the page and put into
// its bitmaprenderer canvas there; and, on request, variants through bench/live/harness.mjs
// in the dashboard page: `worker-fit`, decoded no larger than the stage shows them; `offscreen`, the
// canvas handed over to the worker, which shows the frames itself. The heap is followed on --heap-paths.
//
//   node bench/live/live-view.mjs [--seconds 20] [--heap-minutes 5] [--runs 1] [--paths img,worker,worker-page]
//                                 [--heap-paths worker] [--record] [--record-minutes 0]
//
// --record: each of the page's own paths is measured live, then live while "Record" records it.
// --record-minutes N: N minutes recording PNG frames at 10 fps on the worker path: the JS heap and the
// renderer's memory every 30 s, the file's size and bytes per minute, and the memory once the file is
// released.
//
// Per frame: the renderer main thread's task time in each 100 ms slot (one frame's worth at 10 fps),
// from a Chromium trace; the same slots of the stopped page are the baseline. CPU: the processes'
// own CPU time (Chromium's process info) over wall time. Steal: /proc/stat over the same window,
// for all processors and for the ones this process may run on.
import os from 'node:os';
import path from 'node:path';
import { bundle } from '../../admin/web/build.mjs';
import { repoRoot, startStack } from '../../dev/stack.mjs';
import { launchBrowser, StandInControl } from '../../e2e/support.mjs';
import {
  allowedCpus, cpuTimes, fmt, options, processCpu, rendererRssKiB, sleep, slotsFromTrace, stealText, summary,
} from './measure.mjs';

const option = options(process.argv.slice(2));
const SECONDS = option.number('--seconds', 20);
const HEAP_MINUTES = option.number('--heap-minutes', 5);
const RUNS = option.number('--runs', 1);
const PATHS = option.list('--paths', 'img,worker,worker-page');
const HEAP_PATHS = option.list('--heap-paths', 'worker');
const RECORD = option.flag('--record');
const RECORD_MINUTES = option.number('--record-minutes', 0);
const FPS = 10;
const FRAMES_PER_KIND = 8;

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

async function measureWindow(browser, page, cdp, seconds) {
  const cpuBefore = await processCpu(cdp);
  const statBefore = cpuTimes();
  const shownBefore = await page.evaluate(() => window.__shownCount());
  const t0 = performance.now();
  await browser.startTracing(page, { categories: ['toplevel'] });
  await sleep(seconds * 1000);
  const trace = await browser.stopTracing();
  const wall = (performance.now() - t0) / 1000;
  const statAfter = cpuTimes();
  const cpuAfter = await processCpu(cdp);
  const shown = (await page.evaluate(() => window.__shownCount())) - shownBefore;
  const slots = slotsFromTrace(trace, 1_000_000 / FPS);
  const share = (type) => (100 * ((cpuAfter[type] || 0) - (cpuBefore[type] || 0))) / wall;
  const allCpu = Object.keys(cpuAfter).reduce((s, k) => s + cpuAfter[k] - (cpuBefore[k] || 0), 0);
  return {
    slots: slots.wall.length,
    wall: summary(slots.wall),
    thread: summary(slots.thread),
    fps: shown / wall,
    renderer: share('renderer'),
    allChromium: (100 * allCpu) / wall,
    steal: stealText(statBefore, statAfter),
  };
}

// `forceImg`: the page finds no Worker, so it keeps the img path; `keepCanvas`: it cannot hand its canvas
// over to the worker.
async function openDashboard(browser, stack, { forceImg = false, keepCanvas = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 1100 } });
  const page = await context.newPage();
  if (forceImg) await page.addInitScript(() => delete window.Worker);
  if (keepCanvas) await page.addInitScript(() => delete HTMLCanvasElement.prototype.transferControlToOffscreen);
  await page.goto(stack.url);
  await page.locator('#sessions-list .session-item.active').waitFor();
  // counts frames put on screen: data-frame-seq where the frame element has it, else the img path's
  // elements, each of which takes the place of the one before
  await page.evaluate(() => {
    window.__shown = 0;
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) if (n.id === 'live-frame') window.__shown += 1;
    }).observe(document.getElementById('live-stage'), { childList: true });
    window.__shownCount = () => {
      const frame = document.getElementById('bench-live-frame') || document.getElementById('live-frame');
      return frame && frame.dataset.frameSeq !== undefined ? Number(frame.dataset.frameSeq) : window.__shown;
    };
  });
  const cdp = await page.context().newCDPSession(page);
  return { context, page, cdp };
}

// Whether the page itself shows frames through the worker (a canvas as its frame element).
async function pageHasWorker(browser, stack) {
  const { context, page } = await openDashboard(browser, stack);
  await page.click('#live-toggle');
  const tag = await page.locator('#live-frame').evaluate((e) => e.tagName, undefined, { timeout: 10_000 });
  await context.close();
  return tag === 'CANVAS';
}

/** The dashboard live at 10 fps on `path`: the page's own view, or the harness's in its place. */
async function openLive(browser, stack, path, { ownWorker, harness }) {
  const opened = await openDashboard(browser, stack, { forceImg: path === 'img', keepCanvas: path === 'worker-page' });
  const { page } = opened;
  if (path === 'img' || path === 'worker-page' || (path === 'worker' && ownWorker)) {
    await page.selectOption('#live-fps', String(FPS));
    await page.click('#live-toggle');
    if (path === 'img') await page.locator('img#live-frame').waitFor();
  } else {
    await page.addScriptTag({ content: harness });
    await page.evaluate(([fps, variant]) => {
      const url = new URL('api/sessions/bench/pages/page-1/stream?fps=' + fps, document.baseURI).href;
      window.__benchLive = window.__bench.startLive({
        url, stage: document.getElementById('live-stage'), fitStage: variant === 'worker-fit', offscreen: variant === 'offscreen',
      });
    }, [FPS, path]);
  }
  await page.waitForFunction(() => window.__shownCount() > 5);
  return opened;
}

async function startRecording(page) {
  await page.waitForFunction(() => !document.getElementById('live-record').disabled);
  await page.click('#live-record');
  await page.waitForFunction(() => document.getElementById('live-record').getAttribute('aria-pressed') === 'true');
}

async function memory(page, cdp, browserCdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  return { used: metrics.find((m) => m.name === 'JSHeapUsedSize').value / 1024, rss: await rendererRssKiB(browserCdp) };
}

/** Records PNG frames at 10 fps for `minutes` on the page's own path, then releases the file. */
async function recordingRun(browser, stack, browserCdp, minutes) {
  const { context, page, cdp } = await openDashboard(browser, stack);
  await cdp.send('Performance.enable');
  await page.selectOption('#live-fps', String(FPS));
  await page.click('#live-toggle');
  await page.waitForFunction(() => window.__shownCount() > 5);
  await sleep(3000);
  const before = await memory(page, cdp, browserCdp);
  console.log('');
  console.log(`Recording at ${FPS} fps with PNG frames for ${minutes} minutes (the page's own path), after a forced collection:`);
  console.log('| minute | JS heap used KiB | renderer RSS KiB | frames shown | status | steal % all / ours |');
  console.log('|---|---|---|---|---|---|');
  console.log(`| before | ${fmt(before.used, 0)} | ${before.rss} | ${await page.evaluate(() => window.__shownCount())} | - | - |`);
  await startRecording(page);
  const shownAtStart = await page.evaluate(() => window.__shownCount());
  let stat = cpuTimes();
  for (let half = 1; half <= minutes * 2; half += 1) {
    await sleep(30_000);
    const m = await memory(page, cdp, browserCdp);
    const now = cpuTimes();
    console.log(`| ${fmt(half / 2, 1)} | ${fmt(m.used, 0)} | ${m.rss} | ${await page.evaluate(() => window.__shownCount())} | ${await page.textContent('#live-record-status')} | ${stealText(stat, now)} |`);
    stat = now;
  }
  const frames = (await page.evaluate(() => window.__shownCount())) - shownAtStart;
  await page.click('#live-record');
  await page.waitForFunction(() => document.querySelectorAll('#live-recordings a').length === 1, undefined, { timeout: 120_000 });
  const size = await page.evaluate(() => fetch(document.querySelector('#live-recordings a').href).then((r) => r.blob()).then((b) => b.size));
  const kept = await memory(page, cdp, browserCdp);
  // what the page does when the sixth recording comes: the oldest file's URL is revoked
  await page.evaluate(() => document.querySelectorAll('#live-recordings a').forEach((a) => URL.revokeObjectURL(a.href)));
  await sleep(5000);
  const released = await memory(page, cdp, browserCdp);
  console.log(`| stopped, file kept | ${fmt(kept.used, 0)} | ${kept.rss} | - | - | - |`);
  console.log(`| file released | ${fmt(released.used, 0)} | ${released.rss} | - | - | - |`);
  console.log(`file: ${size} bytes for ${frames} frames in ${minutes} min, ${fmt(size / minutes / 1024 / 1024, 2)} MiB per minute; RSS released minus before: ${released.rss - before.rss} KiB`);
  await context.close();
}

function printRow(label, r) {
  console.log(
    `| ${label} | ${fmt(r.thread.median)} / ${fmt(r.thread.p95)} / ${fmt(r.thread.mean)} | ${fmt(r.wall.median)} / ${fmt(r.wall.p95)} / ${fmt(r.wall.mean)} | ${fmt(r.fps, 1)} | ${fmt(r.renderer, 1)} | ${fmt(r.allChromium, 1)} | ${r.steal} |`,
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

    const harness = (await bundle({ entry: path.join(repoRoot, 'bench/live/harness.mjs'), globalName: '__bench' })).code;
    const ownWorker = await pageHasWorker(browser, stack);
    const label = (p) => (p === 'worker' && ownWorker ? 'worker (the page\'s)' : ['img', 'worker-page'].includes(p) ? p : `${p} (harness)`);

    for (let run = 0; run < RUNS; run += 1) {
      for (const kind of ['jpeg', 'png']) {
        await standin.stream({ images: frames[kind], form: 'dataurl', paused: false });
        {
          const { context, page } = await openDashboard(browser, stack);
          await sleep(2000);
          printRow(`stopped (${kind} run)`, await measureWindow(browser, page, browserCdp, SECONDS));
          await context.close();
        }
        for (const p of PATHS) {
          const { context, page, cdp } = await openLive(browser, stack, p, { ownWorker, harness });
          await sleep(3000);
          printRow(`live ${FPS} fps, ${kind.toUpperCase()}, ${label(p)}`, await measureWindow(browser, page, browserCdp, SECONDS));
          if (RECORD && ['img', 'worker-page'].concat(ownWorker ? ['worker'] : []).includes(p)) {
            await startRecording(page);
            await sleep(2000);
            printRow(`live ${FPS} fps, ${kind.toUpperCase()}, ${label(p)}, recording`, await measureWindow(browser, page, browserCdp, SECONDS));
            await page.click('#live-record');
          }
          await cdp.detach();
          await context.close();
        }
      }
    }

    if (RECORD_MINUTES > 0) {
      await standin.stream({ images: frames.png, form: 'dataurl', paused: false });
      await recordingRun(browser, stack, browserCdp, RECORD_MINUTES);
    }

    if (HEAP_MINUTES > 0) {
      await standin.stream({ images: frames.png, form: 'dataurl', paused: false });
      for (const p of HEAP_PATHS) {
        const { context, page, cdp } = await openLive(browser, stack, p, { ownWorker, harness });
        await cdp.send('Performance.enable');
        console.log('');
        console.log(`JS heap while live at ${FPS} fps with PNG frames, ${label(p)}, after a forced collection:`);
        console.log('| minute | JS heap used KiB | renderer RSS KiB | frames shown | steal % all / ours |');
        console.log('|---|---|---|---|---|');
        const samples = [];
        let stat = cpuTimes();
        for (let minute = 0; minute <= HEAP_MINUTES * 2; minute += 1) {
          if (minute > 0) await sleep(30_000);
          await cdp.send('HeapProfiler.collectGarbage');
          const { metrics } = await cdp.send('Performance.getMetrics');
          const used = metrics.find((m) => m.name === 'JSHeapUsedSize').value / 1024;
          const rss = await rendererRssKiB(browserCdp);
          const now = cpuTimes();
          const steal = stealText(stat, now);
          stat = now;
          samples.push({ used, rss });
          console.log(`| ${fmt(minute / 2, 1)} | ${fmt(used, 0)} | ${rss} | ${await page.evaluate(() => window.__shownCount())} | ${steal} |`);
        }
        const elements = await page.evaluate(() => document.querySelectorAll('#live-view img, #live-view canvas').length);
        const held = await page.evaluate(() => (window.__benchLive ? window.__benchLive.stats().then((s) => s.held) : null));
        console.log(`growth first to last: JS heap ${fmt(samples.at(-1).used - samples[0].used, 0)} KiB, renderer RSS ${samples.at(-1).rss - samples[0].rss} KiB; frame elements: ${elements}${held === null ? '' : `; bitmaps held by the worker: ${held}`}`);
        await context.close();
      }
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
