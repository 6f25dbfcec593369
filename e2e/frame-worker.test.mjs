// The frame worker and its client in Chromium, on the dashboard's own origin through the gateway,
// against the stand-in's streams: the live stream's frames, newest only, their bytes for saving, its
// errors, and the wall's one-frame grabs.
import assert from 'node:assert/strict';
import path from 'node:path';
import { before, describe, test } from 'node:test';
import { bundle } from '../admin/web/build.mjs';
import { renderFrame } from '../dev/frames.mjs';
import { repoRoot } from '../dev/stack.mjs';
import { browserSuite, waitFor } from './support.mjs';

const SESSIONS = [
  { browser_id: 'alpha', pages: [{ page_id: 'p-1' }] },
  { browser_id: 'beta', pages: [{ page_id: 'q-1' }] },
];

const suite = browserSuite('frame-worker', {
  prepare: async (stack) => {
    await stack.standin.setState({ sessions: SESSIONS, activity: [] });
  },
});
const standin = () => suite.stack.standin;

let harness;
before(async () => {
  ({ code: harness } = await bundle({
    resolveDir: repoRoot,
    globalName: '__frames',
    contents: [
      "export { FrameClient, frameWorkerSupported, startFrameWorker } from './admin/web/frame-client.js';",
      "export { default as source } from './admin/web/frame-worker.js?source';",
    ].join('\n'),
  }));
});

/**
 * The dashboard with a frame client in `window.__client`; `window.__shown` lists the live frames shown
 * ({seq, width, height}) in a bitmaprenderer canvas. A frame of width `blockWidth` keeps the page busy
 * for `blockMs` before it is taken, as a slow page would.
 */
async function openPage() {
  const page = await suite.context.newPage();
  await page.goto(suite.stack.url);
  await page.locator('#sessions-list .session-item.active').waitFor();
  await page.addScriptTag({ content: harness });
  const ready = await page.evaluate(async () => {
    const { FrameClient, startFrameWorker, source } = window.__frames;
    window.__client = new FrameClient(startFrameWorker(source));
    const canvas = document.createElement('canvas');
    canvas.id = 'test-frame';
    document.body.appendChild(canvas);
    window.__renderer = canvas.getContext('bitmaprenderer');
    window.__shown = [];
    window.__events = [];
    return window.__client.ready;
  });
  assert.equal(ready, true, 'the worker can stream and decode');
  return page;
}

const streamUrl = (page, session, pageId, fps) =>
  page.evaluate(([s, p, f]) => new URL(`api/sessions/${s}/pages/${p}/stream?fps=${f}`, document.baseURI).href, [session, pageId, fps]);

async function openLive(page, { fps = 10, fit, blockWidth = -1, blockMs = 0 } = {}) {
  const url = await streamUrl(page, 'alpha', 'p-1', fps);
  await page.evaluate(([u, f, bw, bms]) => {
    window.__client.openLive(u, {
      onOpen: () => window.__events.push('open'),
      onError: (e) => window.__events.push(`error ${e.readyState} ${e.received}`),
      onUnreadable: (n) => window.__events.push(`unreadable ${n}`),
      onFrame: ({ bitmap, seq, width, height }) => {
        if (width === bw) {
          const until = performance.now() + bms;
          while (performance.now() < until) {
            // a page busy with something else
          }
        }
        window.__shown.push({ seq, width, height });
        window.__renderer.transferFromImageBitmap(bitmap);
        return true;
      },
    }, f ? { fit: f } : {});
  }, [url, fit || null, blockWidth, blockMs]);
}

const shown = (page) => page.evaluate(() => window.__shown);
const events = (page) => page.evaluate(() => window.__events);
const stats = (page) => page.evaluate(() => window.__client.stats());

async function streamsOpen(count) {
  await waitFor(async () => (await standin().streams()).open === count, { message: `${count} stream(s) open at the stand-in` });
}

const pngOf = (width, height, n = 0) => renderFrame('p-1', n, new Date(0), { width, height });

describe('FrameWorkerLive', () => {
  test('FramesDecodedInTheWorkerChangeOnTheCanvas', async () => {
    const page = await openPage();
    await openLive(page, { fps: 10 });
    await streamsOpen(1);
    await waitFor(async () => (await shown(page)).length >= 3, { message: 'three frames' });
    const frames = await shown(page);
    assert.deepEqual([frames[0].width, frames[0].height], [640, 400]);
    assert.ok(frames.every((f, i) => i === 0 || f.seq > frames[i - 1].seq), 'in order');
    assert.equal((await events(page))[0], 'open');

    await page.evaluate(() => window.__client.closeLive());
    await streamsOpen(0);
    const s = await stats(page);
    assert.equal(s.open, 0);
    assert.equal(s.decoded, s.delivered + s.dropped, 'every decoded bitmap was sent or closed');
    assert.equal(s.received, s.decoded + s.skipped, 'every frame received was decoded or overtaken');
    assert.equal((await standin().streams()).maxOpen, 1);
  });

  test('APageThatHasNotTakenAFrameGetsOnlyTheNewestNextAndTheRestAreClosed', async () => {
    // the worker's own protocol, with the page holding back its acknowledgement as a busy page would
    const page = await openPage();
    await standin().stream({ paused: true });
    const url = await streamUrl(page, 'alpha', 'p-1', 10);
    await page.evaluate((u) => {
      const { startFrameWorker, source } = window.__frames;
      const worker = startFrameWorker(source);
      const replies = new Map();
      window.__raw = { worker, frames: [] };
      worker.onmessage = ({ data }) => {
        if (data.type === 'frame') {
          window.__raw.frames.push({ seq: data.seq, width: data.width });
          data.bitmap.close();
        } else if (data.type === 'stats') {
          replies.get(data.requestId)(data);
        }
      };
      let n = 0;
      window.__raw.stats = () => new Promise((resolve) => {
        n += 1;
        replies.set(n, resolve);
        worker.postMessage({ type: 'stats', requestId: n });
      });
      worker.postMessage({ type: 'open', id: 1, url: u });
    }, url);
    await streamsOpen(1);
    const raw = () => page.evaluate(async () => ({ frames: window.__raw.frames, stats: await window.__raw.stats() }));
    for (let n = 0; n <= 10; n += 1) {
      await standin().push('data:image/png;base64,' + pngOf(300 + n, 100, n).toString('base64'));
      await waitFor(async () => (await raw()).stats.decoded === n + 1, { message: `frame ${n} decoded` });
    }
    let { frames, stats: s } = await raw();
    assert.deepEqual(frames.map((f) => f.width), [300], 'one frame in flight until the page takes it');
    assert.deepEqual([s.dropped, s.held], [9, 2], 'each newer frame closed the one waiting before it');

    await page.evaluate((seq) => window.__raw.worker.postMessage({ type: 'ack', seq, shown: true }), frames[0].seq);
    await waitFor(async () => (await raw()).frames.length === 2, { message: 'the next frame' });
    ({ frames, stats: s } = await raw());
    assert.deepEqual(frames.map((f) => f.width), [300, 310], 'the newest comes next');
    assert.deepEqual([s.decoded, s.delivered, s.dropped, s.held], [11, 2, 9, 1]);
  });

  test('ACanvasHandedToTheWorkerShowsTheFramesThere', async () => {
    const page = await openPage();
    await standin().stream({ paused: true });
    const url = await streamUrl(page, 'alpha', 'p-1', 10);
    await page.evaluate((u) => {
      const canvas = document.createElement('canvas');
      canvas.id = 'worker-canvas';
      document.body.appendChild(canvas);
      window.__client.attachCanvas(canvas);
      window.__client.openLive(u, { onShown: (f) => window.__shown.push({ seq: f.seq, width: f.width, height: f.height }) });
    }, url);
    await streamsOpen(1);
    // what the page shows of the canvas: its pixels, summed
    const pixels = () => page.evaluate(() => {
      const canvas = document.getElementById('worker-canvas');
      const copy = document.createElement('canvas');
      copy.width = 200;
      copy.height = 120;
      const ctx = copy.getContext('2d');
      ctx.drawImage(canvas, 0, 0, 200, 120);
      return ctx.getImageData(0, 0, 200, 120).data.reduce((a, b) => (a * 31 + b) >>> 0, 0);
    });
    const first = pngOf(200, 120, 1);
    await standin().push(first.toString('base64'));
    await waitFor(async () => (await shown(page)).length === 1, { message: 'the first frame' });
    const before = await pixels();
    await standin().push(pngOf(200, 120, 2).toString('base64'));
    await waitFor(async () => (await shown(page)).length === 2, { message: 'the second frame' });
    await waitFor(async () => (await pixels()) !== before, { message: 'the canvas to change' });
    const { seq } = (await shown(page))[0];
    const saved = await page.evaluate((n) => window.__client.saveLive(n), seq);
    assert.equal(saved, null, 'only the frame on screen is kept');
    const last = (await shown(page))[1];
    assert.deepEqual([last.width, last.height], [200, 120]);
    assert.equal(await page.evaluate(async (n) => (await window.__client.saveLive(n)).mime, last.seq), 'image/png');
  });

  const FORMS = [
    { name: 'data URL', settings: { form: 'dataurl' } },
    { name: 'bare base64', settings: { form: 'base64' } },
    { name: 'JSON with its type', settings: { form: 'json' } },
    { name: 'a "frame" event', settings: { form: 'dataurl', event: 'frame' } },
    { name: 'a "screenshot" event', settings: { form: 'base64', event: 'screenshot' } },
  ];
  test('EveryFrameFormIsShown', async () => {
    const page = await openPage();
    for (const row of FORMS) {
      await standin().stream({ ...row.settings, paused: false });
      const before = (await shown(page)).length;
      await openLive(page, { fps: 10 });
      await waitFor(async () => (await shown(page)).length > before, { message: `a frame sent as ${row.name}` });
    }
    assert.deepEqual((await events(page)).filter((e) => e.startsWith('unreadable')), []);
  });

  test('SaveGivesTheBytesOfTheFrameOnScreen', async () => {
    const page = await openPage();
    await standin().stream({ paused: true });
    await openLive(page);
    await streamsOpen(1);
    const bytes = pngOf(200, 120, 7);
    await standin().push(bytes.toString('base64'));
    await waitFor(async () => (await shown(page)).length === 1, { message: 'the frame' });
    const { seq } = (await shown(page))[0];
    const saved = () => page.evaluate(async (n) => {
      const frame = await window.__client.saveLive(n);
      if (!frame) return null;
      const data = new Uint8Array(await frame.blob.arrayBuffer());
      return { mime: frame.mime, base64: btoa(String.fromCharCode(...data)) };
    }, seq);
    assert.deepEqual(await saved(), { mime: 'image/png', base64: bytes.toString('base64') });
    // closing keeps the frame on screen, and so its bytes; clearing it does not
    await page.evaluate(() => window.__client.closeLive());
    await streamsOpen(0);
    assert.equal((await saved()).base64, bytes.toString('base64'));
    await page.evaluate(() => window.__client.clearLive());
    assert.equal(await saved(), null);
  });

  test('ErrorsAndUnreadableFramesAreReported', async () => {
    const page = await openPage();
    await standin().stream({ paused: true });
    await openLive(page);
    await streamsOpen(1);
    await standin().push('no picture here');
    await standin().push('data:image/png;base64,' + Buffer.from('not a png').toString('base64'));
    await waitFor(async () => (await events(page)).includes('unreadable 2'), { message: 'two unreadable frames' });

    // a stream that ends: the browser retries (CONNECTING), and counts the frames since the open
    await standin().stream({ paused: false, die: 1, retry: 200 });
    await page.evaluate(() => window.__client.closeLive());
    await openLive(page);
    await waitFor(async () => (await events(page)).includes('error 0 1'), { message: 'a retrying error after one frame' });
    // an answer that is not a stream: the browser gives up (CLOSED)
    await standin().stream({ die: null, status: 404 });
    await page.evaluate(() => window.__client.closeLive());
    await page.evaluate(() => {
      window.__events = [];
    });
    await openLive(page);
    await waitFor(async () => (await events(page)).includes('error 2 0'), { message: 'a closed stream' });
    await page.evaluate(() => window.__client.closeLive());
    await streamsOpen(0);
  });
});

describe('FrameWorkerGrab', () => {
  // a URL relative to the page, as the page's own code would give it
  const grab = (page, session, options = {}) =>
    Promise.resolve(`api/sessions/${session}/pages/${session === 'alpha' ? 'p-1' : 'q-1'}/stream?fps=1`).then((url) => page.evaluate(async ([u, o]) => {
      const controller = new AbortController();
      if (o.abortAfterMs !== undefined) setTimeout(() => controller.abort(), o.abortAfterMs);
      try {
        const { bitmap, mime, width, height } = await window.__client.grab(u, { fit: o.fit, timeoutMs: o.timeoutMs, signal: controller.signal });
        bitmap.close();
        return { ok: true, mime, width, height };
      } catch (err) {
        return { ok: false, reason: err.reason };
      }
    }, [url, options]));

  test('AGrabTakesOneScaledFrameAndClosesTheStream', async () => {
    const page = await openPage();
    await standin().firstFrame({ delayMs: 0 });
    const fits = [
      [{ width: 320 }, [320, 200]],
      [{ width: 320, height: 100 }, [160, 100]],
      [{ width: 4000 }, [640, 400]], // never enlarged
    ];
    for (const [fit, size] of fits) {
      assert.deepEqual(await grab(page, 'alpha', { fit }), { ok: true, mime: 'image/png', width: size[0], height: size[1] });
    }
    await streamsOpen(0);
    const { requests, maxOpen } = await standin().streams();
    assert.deepEqual(requests.map((r) => [r.browser_id, r.fps]), [['alpha', 1], ['alpha', 1], ['alpha', 1]]);
    assert.equal(maxOpen, 1);
  });

  const FAILURES = [
    { name: 'not found', rule: { fail: 404 }, reason: 'error' },
    { name: 'a stream that ends before its first frame', rule: { fail: 'end' }, reason: 'error' },
    { name: 'no frame in time', rule: { fail: 'silent' }, options: { timeoutMs: 300 }, reason: 'timeout' },
    // without a timeout of its own (the wall's scheduler keeps the time), only the cancel ends it
    { name: 'cancelled', rule: { fail: 'silent' }, options: { timeoutMs: null, abortAfterMs: 300 }, reason: 'cancelled' },
    { name: 'a bad fit', rule: { delayMs: 0 }, options: { fit: { width: -1 } }, reason: 'refused' },
  ];
  test('AFailedGrabSaysWhyAndLeavesNoStream', async () => {
    const page = await openPage();
    for (const row of FAILURES) {
      await standin().firstFrame({ clear: true });
      await standin().firstFrame({ browser_ids: ['beta'], ...row.rule });
      assert.deepEqual(await grab(page, 'beta', row.options), { ok: false, reason: row.reason }, row.name);
      await streamsOpen(0);
    }
    // the rules were for beta only; a message without a picture before the first frame is passed over
    await standin().firstFrame({ browser_ids: ['alpha'], fail: 'unreadable', delayMs: 0 });
    assert.equal((await grab(page, 'alpha', { fit: { width: 64 } })).width, 64);
  });
});
