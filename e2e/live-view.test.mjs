// The live view: a page's screenshot stream from the stand-in, through the gateway's /api/ route.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';
import { renderFrame } from '../dev/frames.mjs';
import { browserSuite, freezeClock, saveScreenshot, setPageVisibility, waitFor, waitForText } from './support.mjs';

const SESSIONS = [
  { browser_id: 'alpha', pages: [{ page_id: 'p-1' }, { page_id: 'p-2' }] },
  { browser_id: 'beta', pages: [{ page_id: 'q-1' }] },
  { browser_id: 'gamma', pages: [] },
];

const suite = browserSuite('live', {
  contextOptions: { timezoneId: 'UTC', locale: 'en-US', viewport: { width: 1280, height: 1000 } },
  prepare: async (stack) => {
    await stack.standin.setState({ sessions: SESSIONS, activity: [] });
  },
});

const standin = () => suite.stack.standin;
const status = (page) => page.textContent('#live-status');
const hashKeys = (page) => Object.fromEntries(new URLSearchParams(new URL(page.url()).hash.slice(1)));

// Runs in the frame worker ahead of its own code (the page's Blob of it gets this in front): counts the
// worker's streams, their messages and its decodes like the page's own, reports them to the page, and
// holds decodes while the page says so.
function workerProbe() {
  const probe = { type: '__probe', made: 0, open: 0, maxOpen: 0, messages: 0, decodes: 0, decoded: 0 };
  const sources = new Set();
  let gate = null;
  let release = null;
  let queued = false;
  // a task later, so that a message's decode has started before the page hears of the message
  const report = () => {
    if (queued) return;
    queued = true;
    setTimeout(() => {
      queued = false;
      self.postMessage({ ...probe });
    }, 0);
  };
  const recount = () => {
    probe.open = [...sources].filter((s) => s.readyState !== 2).length;
    probe.maxOpen = Math.max(probe.maxOpen, probe.open);
    report();
  };
  self.EventSource = class extends self.EventSource {
    constructor(...args) {
      super(...args);
      sources.add(this);
      probe.made += 1;
      recount();
      for (const type of ['message', 'frame', 'screenshot', 'ping']) {
        this.addEventListener(type, () => {
          probe.messages += 1;
          report();
        });
      }
      this.addEventListener('error', recount);
    }

    close() {
      super.close();
      recount();
    }
  };
  const create = self.createImageBitmap;
  self.createImageBitmap = async function (source, ...rest) {
    if (!(source instanceof Blob)) return create.call(self, source, ...rest);
    probe.decodes += 1;
    report();
    try {
      if (gate) await gate;
      return await create.call(self, source, ...rest);
    } finally {
      probe.decoded += 1;
      report();
    }
  };
  self.addEventListener('message', (event) => {
    const type = event.data && event.data.type;
    if (type === '__hold') gate = new Promise((r) => (release = r));
    else if (type === '__release') {
      if (release) release();
      gate = null;
    } else return;
    event.stopImmediatePropagation();
  });
}

/**
 * Opens the dashboard on Playwright's clock with the page's streams, their messages, image decodes and
 * object URLs counted, the frame worker's too: `__live.maxOpen` is the most event streams the page and
 * its worker ever had open at once; `__live.hold()` makes image decodes wait until `__live.release()`.
 * On the `img` path the page finds no Worker and keeps its fallback; on `worker-page` it cannot hand a
 * canvas over to the worker.
 */
async function openDashboard(path, hash = '') {
  const page = await suite.context.newPage();
  await page.addInitScript(([forceImg, keepCanvas, probe]) => {
    if (forceImg) delete window.Worker;
    if (keepCanvas) delete HTMLCanvasElement.prototype.transferControlToOffscreen;
    const live = { sources: [], maxOpen: 0, urls: new Set(), created: 0, messages: 0, decodes: 0, decoded: 0, gate: null, worker: null };
    live.inWorker = { made: 0, open: 0, maxOpen: 0, messages: 0, decodes: 0, decoded: 0 };
    window.__live = live;
    const open = () => live.sources.filter((s) => s.readyState !== 2).length + live.inWorker.open;
    live.open = open;
    live.total = (key) => live[key] + live.inWorker[key];
    window.EventSource = class extends window.EventSource {
      constructor(...args) {
        super(...args);
        live.sources.push(this);
        live.maxOpen = Math.max(live.maxOpen, open());
        for (const type of ['message', 'frame', 'screenshot', 'ping']) {
          this.addEventListener(type, () => (live.messages += 1));
        }
      }
    };
    if (window.Worker) {
      window.Worker = class extends window.Worker {
        constructor(...args) {
          super(...args);
          live.worker = this;
          this.addEventListener('message', (event) => {
            if (!event.data || event.data.type !== '__probe') return;
            live.inWorker = event.data;
            live.maxOpen = Math.max(live.maxOpen, event.data.maxOpen + live.sources.filter((s) => s.readyState !== 2).length);
          });
        }
      };
      window.Blob = class extends window.Blob {
        constructor(parts, options) {
          super(options && options.type === 'text/javascript' ? [probe, ...parts] : parts, options);
        }
      };
    }
    const decode = HTMLImageElement.prototype.decode;
    HTMLImageElement.prototype.decode = async function () {
      live.decodes += 1;
      try {
        if (live.gate) await live.gate.promise;
        return await decode.call(this);
      } finally {
        live.decoded += 1;
      }
    };
    live.hold = () => {
      let open;
      live.gate = { promise: new Promise((r) => (open = r)), open };
      if (live.worker) live.worker.postMessage({ type: '__hold' });
    };
    live.release = () => {
      if (live.gate) live.gate.open();
      live.gate = null;
      if (live.worker) live.worker.postMessage({ type: '__release' });
    };
    const create = URL.createObjectURL.bind(URL);
    const revoke = URL.revokeObjectURL.bind(URL);
    URL.createObjectURL = (blob) => {
      const url = create(blob);
      live.urls.add(url);
      live.created += 1;
      return url;
    };
    URL.revokeObjectURL = (url) => {
      live.urls.delete(url);
      revoke(url);
    };
  }, [path === 'img', path === 'worker-page', `(${workerProbe})();\n`]);
  await freezeClock(page);
  await page.goto(suite.stack.url + hash);
  await page.locator('#sessions-list .session-item.active').waitFor();
  return page;
}

const pageStreams = (page) =>
  page.evaluate(() => ({
    open: window.__live.open(),
    max: window.__live.maxOpen,
    urls: window.__live.urls.size,
    made: window.__live.sources.length + window.__live.inWorker.made,
  }));

/** Waits until the page holds exactly `open` streams and the stand-in agrees; then checks the page never held two. */
async function expectStreams(page, open) {
  await waitFor(async () => (await pageStreams(page)).open === open, { message: `${open} open stream(s) in the page` });
  await waitFor(async () => (await standin().streams()).open === open, { message: `${open} open stream(s) at the stand-in` });
  assert.ok((await pageStreams(page)).max <= 1, 'never two streams at once');
}

const counts = (page) =>
  page.evaluate(() => ({
    messages: window.__live.total('messages'), decodes: window.__live.total('decodes'), decoded: window.__live.total('decoded'),
  }));

/** Waits until the page has received `messages` stream messages in all and decodes none. */
async function settled(page, messages) {
  await waitFor(async () => {
    const c = await counts(page);
    return c.messages === messages && c.decodes === c.decoded;
  }, { message: `${messages} messages received and decoded` });
}

const lastRequest = async () => (await standin().streams()).requests.at(-1);

// The frame element is an img on the fallback path, a canvas on the worker's.
const frameSize = (page) =>
  page.evaluate(() => {
    const frame = document.getElementById('live-frame');
    if (!frame || frame.classList.contains('d-none')) return null;
    if (frame.tagName === 'CANVAS') return `${frame.width}x${frame.height}`;
    return !frame.complete ? null : `${frame.naturalWidth}x${frame.naturalHeight}`;
  });

const frameSeq = (page) => page.evaluate(() => document.getElementById('live-frame')?.dataset.frameSeq ?? null);

// A checksum of the pixels on screen, so that two frames can be told apart.
const framePixels = (page) =>
  page.evaluate(() => {
    const frame = document.getElementById('live-frame');
    const canvas = document.createElement('canvas');
    canvas.width = frame.naturalWidth ?? frame.width;
    canvas.height = frame.naturalHeight ?? frame.height;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(frame, 0, 0);
    const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
    let sum = 0;
    for (let i = 0; i < data.length; i += 4) sum = (sum * 31 + data[i] + data[i + 1] * 7 + data[i + 2] * 13) >>> 0;
    return sum;
  });

async function start(page) {
  await page.click('#live-toggle');
  await expectStreams(page, 1);
}

// Every path: frames decoded in the frame worker and shown by it in the canvas handed over to it; the
// same with the bitmaps put into the canvas by the page (a browser that cannot hand a canvas over); the
// img fallback of a browser without Worker. `frameTag` is the frame element each shows.
for (const path of ['worker', 'worker-page', 'img']) {
  const frameTag = path === 'img' ? 'img' : 'canvas';

  describe(`LiveFrames[${path}]`, () => {
    test('FramesAppearChangeAndStopLeavesThePlaceholder', async () => {
      const page = await openDashboard(path);
      assert.equal(await status(page), 'Stopped');
      assert.equal(await page.textContent('#live-toggle'), 'Start');
      assert.deepEqual(
        await page.locator('#live-page-select option').evaluateAll((os) => os.map((o) => o.value)),
        ['p-1', 'p-2'],
      );
      assert.equal(await page.inputValue('#live-fps'), '2');
      assert.equal((await standin().streams()).requests.length, 0, 'no stream before Start');
      assert.equal(await page.evaluate(() => document.querySelectorAll('img, #live-frame').length), 0, 'no frame element before a frame');

      await start(page);
      assert.deepEqual(await lastRequest(), { browser_id: 'alpha', page_id: 'p-1', fps: 2, status: 200 });
      assert.equal(await page.textContent('#live-toggle'), 'Stop');
      assert.equal(await page.locator('#live-toggle .bi-stop-fill').count(), 1);
      assert.deepEqual(hashKeys(page), { session: 'alpha', page: 'p-1', live: '1' });

      await waitFor(() => frameSize(page).then((s) => s === '640x400'), { message: 'a first frame' });
      assert.equal(await page.evaluate(() => document.getElementById('live-frame').tagName.toLowerCase()), frameTag);
      assert.equal(await page.getAttribute('#live-frame', frameTag === 'img' ? 'alt' : 'aria-label'), 'Live view of page p-1');
      assert.equal(await page.isVisible('#live-placeholder'), false);
      const first = await framePixels(page);
      await waitFor(async () => (await framePixels(page)) !== first, { message: 'the frame to change' });

      // the status follows the clock, at most twice a second
      await page.clock.runFor(500);
      await waitForText(page, '#live-status', 'Live · 2 fps · last frame 0.5 s ago');
      await page.clock.runFor(499);
      assert.equal(await status(page), 'Live · 2 fps · last frame 0.5 s ago');
      await page.clock.runFor(1);
      assert.equal(await status(page), 'Live · 2 fps · last frame 1.0 s ago');
      await saveScreenshot(page, `live-view-${path}.png`);

      // a stream that goes quiet
      await standin().stream({ paused: true });
      // a frame already on its way lands before this one, the last
      await standin().push(renderFrame('last', 1, new Date(), { width: 320, height: 200 }).toString('base64'));
      await waitFor(() => frameSize(page).then((s) => s === '320x200'), { message: 'the last frame' });
      await page.clock.runFor(5000);
      await waitForText(page, '#live-status', 'No frame for 5 s');

      await page.click('#live-toggle');
      await expectStreams(page, 0);
      assert.equal(await status(page), 'Stopped');
      assert.equal(await page.isVisible('#live-placeholder'), true);
      assert.equal(await page.isVisible('#live-frame'), false);
      assert.equal(await page.isDisabled('#live-save'), true);
      assert.equal((await pageStreams(page)).urls, 0, 'no object URL left');
      assert.deepEqual(hashKeys(page), { session: 'alpha', page: 'p-1' }, 'the page stays in the URL, live goes');
    });

    test('FrameSeqCountsFramesShownSinceStartAcrossReopens', async () => {
      const page = await openDashboard(path);
      await standin().stream({ paused: true });
      const frame = (text, width) => renderFrame(text, 1, new Date(), { width, height: 100 }).toString('base64');
      /** Waits for the stand-in to take the page's next request: a push before that would reach no stream. */
      const reopened = async (asked) => {
        await waitFor(async () => (await standin().streams()).requests.length > asked, { message: 'the new stream' });
        await expectStreams(page, 1);
      };
      await start(page);
      const steps = [
        { name: 'first frame', width: 160, seq: '1' },
        { name: 'second frame', width: 200, seq: '2' },
        { name: 'after a rate change', act: () => page.selectOption('#live-fps', '5'), width: 240, seq: '3' },
        { name: 'after a page change', act: () => page.selectOption('#live-page-select', 'p-2'), width: 280, seq: '4' },
        { name: 'after Stop and Start', act: async () => {
          await page.click('#live-toggle');
          await expectStreams(page, 0);
          await page.click('#live-toggle');
        }, width: 320, seq: '1' },
      ];
      let pixels = null;
      for (const step of steps) {
        if (step.act) {
          const asked = (await standin().streams()).requests.length;
          await step.act();
          await reopened(asked);
        }
        await standin().push(frame(step.name, step.width));
        await waitFor(() => frameSize(page).then((s) => s === `${step.width}x100`), { message: step.name });
        assert.equal(await frameSeq(page), step.seq, step.name);
        const now = await framePixels(page);
        assert.notEqual(now, pixels, `${step.name}: the picture changed`);
        pixels = now;
      }
    });

    test('EveryFrameFormIsShown', async () => {
      const page = await openDashboard(path);
      // tiny pictures of three types and distinct sizes, made by the browser itself
      const pictures = await page.evaluate(() => {
        const make = (type, w, h) => {
          const canvas = document.createElement('canvas');
          canvas.width = w;
          canvas.height = h;
          const ctx = canvas.getContext('2d');
          ctx.fillStyle = '#c33';
          ctx.fillRect(0, 0, w, h);
          return canvas.toDataURL(type);
        };
        return { jpeg: make('image/jpeg', 31, 17), png: make('image/png', 23, 19), webp: make('image/webp', 29, 13) };
      });
      const bare = (dataUrl) => dataUrl.slice(dataUrl.indexOf(',') + 1);
      const json = (value) => JSON.stringify(value);
      const size = { jpeg: '31x17', png: '23x19', webp: '29x13' };
      const rows = [
        { name: 'data URL jpeg', data: pictures.jpeg, size: size.jpeg },
        { name: 'data URL webp', data: pictures.webp, size: size.webp, event: 'frame' },
        { name: 'data URL png', data: pictures.png, size: size.png, event: 'screenshot' },
        { name: 'bare jpeg', data: bare(pictures.jpeg), size: size.jpeg },
        { name: 'bare png', data: bare(pictures.png), size: size.png, event: 'frame' },
        { name: 'bare webp', data: bare(pictures.webp), size: size.webp },
        { name: 'JSON data, mime', data: json({ mime: 'image/jpeg', data: bare(pictures.jpeg) }), size: size.jpeg },
        { name: 'JSON image, format', data: json({ format: 'webp', image: bare(pictures.webp) }), size: size.webp },
        { name: 'JSON screenshot data URL', data: json({ screenshot: pictures.png }), size: size.png },
        { name: 'JSON frame, type, sniffed', data: json({ id: 7, frame: bare(pictures.jpeg), type: 'jpeg' }), size: size.jpeg },
        { name: 'JSON first member wins', data: json({ image: bare(pictures.webp), data: bare(pictures.png) }), size: size.webp },
      ];
      await standin().stream({ paused: true });
      await start(page);
      let previous = null;
      for (const row of rows) {
        // a frame of another size in between, so that each row has to change the picture
        if (previous === row.size) await standin().push(pictures.png === row.data ? pictures.jpeg : pictures.png);
        await standin().push(row.data, { event: row.event });
        await waitFor(() => frameSize(page).then((s) => s === row.size), { message: row.name });
        previous = row.size;
      }

      // the stand-in's own frames in each of its forms
      for (const [form, event] of [['dataurl', ''], ['base64', 'frame'], ['json', 'screenshot']]) {
        await standin().push(pictures.jpeg);
        await waitFor(() => frameSize(page).then((s) => s === size.jpeg));
        await standin().stream({ form, event, paused: false });
        await waitFor(() => frameSize(page).then((s) => s === '640x400'), { message: `stand-in form ${form}` });
        await standin().stream({ paused: true });
      }
      assert.equal(await page.evaluate(() => document.getElementById('live-status').textContent.includes('unreadable')), false);
    });

    test('UnreadableFramesAreCountedAndNotShown', async () => {
      const page = await openDashboard(path);
      await standin().stream({ paused: true });
      await start(page);
      const good = renderFrame('good', 1, new Date()).toString('base64');
      await standin().push(good);
      await waitFor(() => frameSize(page).then((s) => s === '640x400'));
      await settled(page, 1);
      const before = await framePixels(page);
      const bad = [
        'hello',
        '{"data": 5}',
        '{not json',
        'data:text/plain;base64,aGVsbG8=',
        JSON.stringify({ data: 'AAAAAAAA', mime: 'image/png' }), // says png, is not
        'iVBORw0KGgoAAAAAAAAA', // a png's first bytes and nothing after
      ];
      for (const data of bad) await standin().push(data, { event: 'frame' });
      // a named event of another type is not ours to read
      await standin().push(good, { event: 'ping' });
      // the last ones fail only once the browser has tried to decode them
      await settled(page, 1 + bad.length + 1);
      await page.clock.runFor(500);
      await waitForText(page, '#live-status', `Live · 2 fps · last frame 0.5 s ago · ${bad.length} unreadable frames`);
      assert.equal(await framePixels(page), before);
      assert.equal(await page.locator(`#live-view ${frameTag}`).count(), 1);
    });
  });

  describe(`LiveStreamLifecycle[${path}]`, () => {
    test('OneStreamPerPageThroughEveryChange', async () => {
      const page = await openDashboard(path);
      await start(page);

      const steps = [
        { name: 'rate', act: () => page.selectOption('#live-fps', '10'), want: { browser_id: 'alpha', page_id: 'p-1', fps: 10 } },
        { name: 'page', act: () => page.selectOption('#live-page-select', 'p-2'), want: { browser_id: 'alpha', page_id: 'p-2', fps: 10 } },
        {
          name: 'session',
          act: () => page.locator('#sessions-list .session-item', { hasText: 'beta' }).click(),
          want: { browser_id: 'beta', page_id: 'q-1', fps: 10 },
        },
        { name: 'hidden', act: () => setPageVisibility(page, false), open: 0 },
        { name: 'visible', act: () => setPageVisibility(page, true), want: { browser_id: 'beta', page_id: 'q-1', fps: 10 } },
        { name: 'other tab', act: () => page.getByRole('tab', { name: 'API Docs' }).click(), open: 0 },
        {
          name: 'back to Sessions',
          act: () => page.getByRole('tab', { name: 'Sessions' }).click(),
          want: { browser_id: 'beta', page_id: 'q-1', fps: 10 },
        },
        { name: 'pagehide', act: () => page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide'))), open: 0 },
        {
          name: 'pageshow from the cache',
          act: () => page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pageshow', { persisted: true }))),
          want: { browser_id: 'beta', page_id: 'q-1', fps: 10 },
        },
        { name: 'stop', act: () => page.click('#live-toggle'), open: 0 },
      ];
      for (const step of steps) {
        const made = (await pageStreams(page)).made;
        const asked = (await standin().streams()).requests.length;
        await step.act();
        await expectStreams(page, step.want ? 1 : 0).catch((err) => {
          throw new Error(`${step.name}: ${err.message}`);
        });
        if (step.want) {
          // the stand-in may still count the closed stream as open while the new one is on its way
          await waitFor(async () => (await standin().streams()).requests.length > asked, { message: `${step.name}: the new stream's request` });
          assert.equal((await pageStreams(page)).made, made + 1, `${step.name}: one new stream`);
          assert.deepEqual(await lastRequest(), { ...step.want, status: 200 }, step.name);
        } else {
          assert.equal((await standin().streams()).requests.length, asked, `${step.name}: nothing reopened`);
        }
      }
      assert.equal(await status(page), 'Stopped');

      // a session without pages cannot start
      await page.locator('#sessions-list .session-item', { hasText: 'gamma' }).click();
      await waitForText(page, '#live-status', 'This session has no pages');
      assert.equal(await page.isDisabled('#live-toggle'), true);
      assert.equal(await page.isDisabled('#live-page-select'), true);
    });

    test('ASessionThatEndsStopsTheView', async () => {
      const page = await openDashboard(path);
      await start(page);
      await waitFor(() => frameSize(page));
      await standin().setState({ sessions: SESSIONS.slice(1) });
      await page.clock.runFor(3000);
      await waitForText(page, '#live-status', 'The session has ended');
      await expectStreams(page, 0);
      assert.equal(await page.textContent('#live-toggle'), 'Start');
      assert.equal((await pageStreams(page)).urls, 0);
      assert.deepEqual(hashKeys(page), { session: 'alpha' });
    });

    test('ADeepLinkOpensThePageLiveAndHashChangesFollow', async () => {
      const page = await openDashboard(path, '#session=beta&page=q-1&live=1');
      await expectStreams(page, 1);
      assert.deepEqual(await lastRequest(), { browser_id: 'beta', page_id: 'q-1', fps: 2, status: 200 });
      await waitFor(() => frameSize(page), { message: 'a frame' });
      assert.equal(await page.textContent('#live-toggle'), 'Stop');

      // a new hash: its session and page, live kept since the hash does not say otherwise
      await page.evaluate(() => {
        window.location.hash = '#session=alpha&page=p-2';
      });
      await waitFor(async () => (await lastRequest()).page_id === 'p-2', { message: 'the stream to follow the hash' });
      await expectStreams(page, 1);
      assert.equal(await page.inputValue('#live-page-select'), 'p-2');
      assert.deepEqual(hashKeys(page), { session: 'alpha', page: 'p-2', live: '1', tab: 'sessions' });

      await page.evaluate(() => {
        window.location.hash = '#live=0';
      });
      await expectStreams(page, 0);
      assert.equal(await status(page), 'Stopped');
      assert.deepEqual(hashKeys(page), { session: 'alpha', page: 'p-2', tab: 'sessions' });
    });
  });

  describe(`LiveStreamFailures[${path}]`, () => {
    const unavailable = (path) =>
      `Live view unavailable: the browser service's stream did not answer at ${suite.stack.origin}/admin/api/${path}`
      + '; the proxy must route /admin/api/ to the browser service';

    const rows = [
      { name: 'NotFound', setup: () => standin().stream({ status: 404 }), attempts: 1 },
      { name: 'GatewayError', setup: () => standin().down(true), attempts: 1 },
      { name: 'StreamThatDies', setup: () => standin().stream({ die: 0, retry: 300 }), attempts: 3, reconnects: true },
    ];
    for (const row of rows) {
      test(`StopsWithoutARetryStorm${row.name}`, async () => {
        const page = await openDashboard(path);
        await row.setup();
        await page.click('#live-toggle');
        if (row.reconnects) await waitForText(page, '#live-status', 'Reconnecting…');
        await waitForText(page, '#live-status', unavailable('sessions/alpha/pages/p-1/stream?fps=2'));
        assert.equal(await page.textContent('#live-toggle'), 'Start');
        // the page has closed its one stream, so that nobody can ask again
        assert.equal(await page.evaluate(() => window.__live.open()), 0);
        const { requests } = await standin().streams();
        // a dropped connection never reaches the stand-in's books; the page's own count holds then
        if (row.name !== 'GatewayError') assert.equal(requests.length, row.attempts);
        const streams = await pageStreams(page);
        assert.equal(streams.made, 1, 'the browser retried, not the page');
        assert.equal(streams.open, 0);
      });
    }
  });

  describe(`LiveFrameMemoryAndSaving[${path}]`, () => {
    test('ABurstOf600FramesLeavesOneElementAndOneObjectUrl', async () => {
      const page = await openDashboard(path);
      await page.selectOption('#live-fps', '10');
      await start(page);
      await waitFor(() => frameSize(page));
      await standin().stream({ paused: true });
      // every frame sent so far has landed once this one shows
      await standin().push(renderFrame('sync', 0, new Date(), { width: 160, height: 100 }).toString('base64'));
      await waitFor(() => frameSize(page).then((s) => s === '160x100'), { message: 'the frame before the burst' });
      const filler = renderFrame('filler', 1, new Date()).toString('base64');
      const last = renderFrame('last', 2, new Date(), { width: 320, height: 200 });
      // the burst arrives while a decode waits: the frames after it replace each other, only the newest is decoded
      const before = await counts(page);
      await page.evaluate(() => window.__live.hold());
      await standin().push(filler, { repeat: 599 });
      await standin().push(last.toString('base64'));
      await waitFor(async () => (await counts(page)).messages === before.messages + 600, { message: 'the burst received', timeout: 30_000 });
      await page.evaluate(() => window.__live.release());
      await waitFor(() => frameSize(page).then((s) => s === '320x200'), { message: 'the newest frame', timeout: 30_000 });

      const decodes = (await counts(page)).decodes - before.decodes;
      assert.equal(decodes, 2, 'the first of the burst, held, then only the newest');
      assert.equal(await page.locator(`#live-view ${frameTag}`).count(), 1);
      assert.equal((await pageStreams(page)).urls, 0);

      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#live-save')]);
      // the page's clock stands at 12:00:01 UTC
      assert.equal(download.suggestedFilename(), 'frame-alpha-p-1-20240102-120001.png');
      assert.deepEqual(fs.readFileSync(await download.path()), last);

      await page.click('#live-toggle');
      await expectStreams(page, 0);
      assert.equal((await pageStreams(page)).urls, 0);
    });

    test('SavedNamesKeepOnlySafeCharacters', async () => {
      await standin().setState({ sessions: [{ browser_id: 'chrome 7 "x"', pages: [{ page_id: 'tab:1 ü' }] }] });
      const page = await openDashboard(path);
      await standin().stream({ form: 'json' });
      await start(page);
      await waitFor(() => frameSize(page));
      assert.deepEqual(await lastRequest(), { browser_id: 'chrome 7 "x"', page_id: 'tab:1 ü', fps: 2, status: 200 });
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#live-save')]);
      assert.equal(download.suggestedFilename(), 'frame-chrome_7__x_-tab_1__-20240102-120001.png');
    });
  });

  describe(`LiveControls[${path}]`, () => {
    test('LabelledControlsAndFullScreen', async () => {
      const page = await openDashboard(path);
      for (const [role, name] of [
        ['combobox', 'Page'],
        ['combobox', 'Frames per second'],
        ['button', 'Start'],
        ['button', 'Save frame'],
        ['button', 'Full screen'],
      ]) {
        assert.equal(await page.getByRole(role, { name, exact: true }).count(), 1, `${role} ${name}`);
      }
      assert.equal(await page.getAttribute('#live-status', 'aria-live'), 'polite');

      // Tab reaches Start from the page chooser
      await page.focus('#live-page-select');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'live-toggle');
      await page.keyboard.press('Enter');
      await expectStreams(page, 1);
      await waitFor(() => frameSize(page));

      await page.click('#live-fullscreen');
      await waitFor(() => page.evaluate(() => document.fullscreenElement && document.fullscreenElement.id === 'live-stage'));
      await page.keyboard.press('Escape');
      await waitFor(() => page.evaluate(() => document.fullscreenElement === null), { message: 'full screen left' });
    });

    test('FullScreenScalesTheFrameUpOrDownToFitTheScreen', async () => {
      const page = await openDashboard(path);
      await standin().stream({ paused: true });
      await start(page);
      const push = (width, height) => standin().push(renderFrame('f', 1, new Date(), { width, height }).toString('base64'));
      // the picture as drawn: the element's box with the frame fitted inside it, aspect kept
      const shown = () => page.evaluate(() => {
        const frame = document.getElementById('live-frame');
        const box = frame.getBoundingClientRect();
        const [w, h] = frame.tagName === 'CANVAS' ? [frame.width, frame.height] : [frame.naturalWidth, frame.naturalHeight];
        const scale = getComputedStyle(frame).objectFit === 'contain' ? Math.min(box.width / w, box.height / h) : box.width / w;
        return { width: Math.round(w * scale), height: Math.round(h * scale), screen: [window.innerWidth, window.innerHeight] };
      });
      await push(640, 400);
      await waitFor(() => frameSize(page).then((s) => s === '640x400'), { message: 'a small frame' });
      await page.click('#live-fullscreen');
      await waitFor(() => page.evaluate(() => document.fullscreenElement && document.fullscreenElement.id === 'live-stage'));
      // 16:10 on a wider screen: as high as the screen, or as wide where the screen is narrower
      const fit = ({ screen: [sw, sh] }, w, h) => {
        const scale = Math.min(sw / w, sh / h);
        return { width: Math.round(w * scale), height: Math.round(h * scale) };
      };
      let got = await shown();
      assert.ok(got.width > 640, `scaled up from 640 px (${got.width} on ${got.screen})`);
      assert.deepEqual({ width: got.width, height: got.height }, fit(got, 640, 400));
      await saveScreenshot(page, `live-fullscreen-${path}.png`);

      await push(4000, 1000);
      await waitFor(() => frameSize(page).then((s) => s === '4000x1000'), { message: 'a frame wider than the screen' });
      got = await shown();
      assert.deepEqual({ width: got.width, height: got.height }, fit(got, 4000, 1000), 'scaled down, aspect kept');
      await page.keyboard.press('Escape');
      await waitFor(() => page.evaluate(() => document.fullscreenElement === null), { message: 'full screen left' });
    });
  });
}

describe('BrowserServiceRestThroughTheGateway', () => {
  const api = (path) => `${suite.stack.url}api/${path}`;

  test('EndpointsAnswerJsonAndErrorsAreJsonToo', async () => {
    const sessions = await (await fetch(api('sessions'))).json();
    assert.deepEqual(sessions, { sessions: SESSIONS, count: 3, max: 50 });
    await standin().setState({
      activity: [
        { browser_id: 'alpha', timestamp: 1, command: 'navigate' },
        { browser_id: 'beta', timestamp: 2, command: 'click' },
      ],
    });
    assert.equal((await (await fetch(api('activity'))).json()).length, 2);
    assert.deepEqual((await (await fetch(api('activity/beta'))).json()).map((e) => e.command), ['click']);

    const rows = [
      { path: 'sessions/alpha/pages/p-1/stream?fps=abc', status: 400, error: 'fps must be a number: abc' },
      { path: 'sessions/nobody/pages/p-1/stream', status: 404, error: 'no such session: nobody' },
      { path: 'sessions/alpha/pages/p-9/stream', status: 404, error: 'no such page in session alpha: p-9' },
    ];
    for (const row of rows) {
      const res = await fetch(api(row.path));
      assert.equal(res.status, row.status, row.path);
      assert.match(res.headers.get('content-type'), /^application\/json/, row.path);
      assert.deepEqual(await res.json(), { error: row.error }, row.path);
    }
  });

  test('StreamsComeThroughUnbufferedWithTheRateClamped', async () => {
    for (const [fps, clamped] of [['50', 10], ['0', 1], [null, 2]]) {
      const controller = new AbortController();
      const res = await fetch(api('sessions/alpha/pages/p-1/stream' + (fps === null ? '' : '?fps=' + fps)), {
        signal: controller.signal,
      });
      assert.equal(res.status, 200);
      assert.equal(res.headers.get('content-type'), 'text/event-stream');
      assert.equal(res.headers.get('cache-control'), 'no-cache');
      // the first frame arrives while the response is still open: nothing in between waits for its end
      const reader = res.body.getReader();
      let text = '';
      while (!text.includes('\n\ndata: data:image/png;base64,iVBORw0KGgo')) {
        const { value } = await reader.read();
        text += Buffer.from(value).toString('latin1');
      }
      controller.abort();
      assert.equal((await lastRequest()).fps, clamped, `fps=${fps}`);
    }
  });

  test('AStreamWithoutFramesSendsCommentsThroughTheGateway', async () => {
    // 15 s in service; shortened here
    await standin().stream({ paused: true, idleMs: 200 });
    const controller = new AbortController();
    const res = await fetch(api('sessions/alpha/pages/p-1/stream'), { signal: controller.signal });
    const reader = res.body.getReader();
    let text = '';
    while ((text.match(/: idle\n\n/g) || []).length < 2) text += Buffer.from((await reader.read()).value).toString('latin1');
    controller.abort();
    assert.equal(text, ': open\n\n: idle\n\n: idle\n\n');
  });
});
