// Stand-ins for the dashboard's worker-fed live view and its wall, for measuring the frame worker and
// the wall's scheduler in the real page before the page itself uses them. Bundled by admin/web/build.mjs
// into a script the benchmarks put into the dashboard page (window.__bench). Each does per frame or per
// thumbnail what the page will do: transfer the bitmap to a bitmaprenderer canvas, count it in
// data-frame-seq, and keep a status text current.
import { FrameClient, startFrameWorker } from '../../admin/web/frame-client.js';
import workerSource from '../../admin/web/frame-worker.js?source';
import { createWallScheduler } from '../../admin/web/wall-scheduler.js';

const realClock = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle),
};

let client = null;
function frameClient() {
  if (!client) client = new FrameClient(startFrameWorker(workerSource));
  return client;
}

/**
 * The live view: the stream at `url` shown in a canvas that takes the place of the stage's frame;
 * `fitStage` decodes frames at most as large as the stage shows them.
 */
export function startLive({ url, stage, fitStage = false, offscreen = false }) {
  const frames = frameClient();
  const canvas = document.createElement('canvas');
  canvas.id = 'bench-live-frame';
  canvas.className = 'live-frame';
  canvas.dataset.frameSeq = '0';
  const renderer = offscreen ? null : canvas.getContext('bitmaprenderer');
  if (offscreen) frames.attachCanvas(canvas);
  const status = document.getElementById('live-status');
  let shown = 0;
  let lastAt = 0;
  stage.appendChild(canvas);
  const placeholder = document.getElementById('live-placeholder');
  if (placeholder) placeholder.classList.add('d-none');
  frames.openLive(url, {
    onFrame: ({ bitmap }) => {
      renderer.transferFromImageBitmap(bitmap);
      shown += 1;
      lastAt = Date.now();
      canvas.dataset.frameSeq = String(shown);
      return true;
    },
    onShown: () => {
      shown += 1;
      lastAt = Date.now();
      canvas.dataset.frameSeq = String(shown);
    },
  }, fitStage ? { fit: { width: Math.round(stage.clientWidth * devicePixelRatio), height: Math.round(stage.clientHeight * devicePixelRatio) } } : {});
  const timer = setInterval(() => {
    if (status) status.textContent = 'Live · 10 fps · last frame ' + ((Date.now() - lastAt) / 1000).toFixed(1) + ' s ago';
  }, 500);
  return {
    shown: () => shown,
    stats: () => frames.stats(),
    stop() {
      clearInterval(timer);
      frames.closeLive();
      canvas.remove();
    },
  };
}

const AGE_MS = 1000;

function ageText(at) {
  if (at === null) return 'no frame yet';
  return Math.max(0, Math.round((performance.now() - at) / 1000)) + ' s ago';
}

/**
 * The wall: one tile per session in `container`, thumbnails grabbed by the scheduler through the
 * worker, tiles in view found by an IntersectionObserver. `streamUrl(session)` gives the first page's
 * stream at fps=1, or null. `batchMs` > 0 puts the thumbnails that came meanwhile on the tiles together,
 * so that the page renders once for several.
 */
export function startWall({ container, sessions, streamUrl, fitWidth = 320, batchMs = 0 }) {
  const frames = frameClient();
  const tiles = new Map();
  let thumbnails = 0;
  let batch = [];
  let batchTimer = null;
  const apply = (id, outcome) => {
    const tile = tiles.get(id);
    if (outcome.ok) {
      tile.renderer.transferFromImageBitmap(outcome.result.bitmap);
      tile.at = outcome.at;
      tile.failed = false;
      tile.age.textContent = ageText(tile.at);
      tile.element.dataset.thumbnail = '1';
      thumbnails += 1;
    } else {
      tile.failed = true;
      tile.age.textContent = 'no frame';
    }
  };
  const applyBatch = () => {
    batchTimer = null;
    for (const [id, outcome] of batch) {
      performance.mark('wall-thumbnail');
      apply(id, outcome);
    }
    batch = [];
  };
  const scheduler = createWallScheduler({
    clock: realClock,
    grab: (url, signal) => frames.grab(url, { fit: { width: fitWidth }, signal }),
    onResult: (id, outcome) => {
      if (batchMs <= 0) {
        performance.mark('wall-thumbnail');
        apply(id, outcome);
        return;
      }
      batch.push([id, outcome]);
      if (batchTimer === null) batchTimer = setTimeout(applyBatch, batchMs);
    },
    discard: (result) => result.bitmap.close(),
  });
  const observer = new IntersectionObserver((entries) => {
    for (const entry of entries) scheduler.setInView(entry.target.dataset.browserId, entry.isIntersecting);
  }, { root: container });
  for (const session of sessions) {
    const element = document.createElement('button');
    element.type = 'button';
    element.className = 'wall-tile';
    element.dataset.browserId = session.browser_id;
    element.style.cssText = 'display:flex;flex-direction:column;width:200px;height:170px;padding:4px;margin:4px;overflow:hidden;contain:strict';
    const canvas = document.createElement('canvas');
    canvas.style.cssText = 'width:192px;height:120px;background:#222';
    const label = document.createElement('div');
    label.textContent = session.browser_id + ' · ' + (session.pages || []).length + ' page(s)';
    const age = document.createElement('div');
    age.textContent = ageText(null);
    element.append(canvas, label, age);
    container.appendChild(element);
    tiles.set(session.browser_id, { element, renderer: canvas.getContext('bitmaprenderer'), age, at: null, failed: false });
    observer.observe(element);
  }
  scheduler.setTiles(sessions.map((s) => ({ id: s.browser_id, target: streamUrl(s) })));
  const ageTimer = setInterval(() => {
    for (const tile of tiles.values()) {
      if (tile.failed) continue;
      const text = ageText(tile.at);
      if (tile.age.textContent !== text) tile.age.textContent = text;
    }
  }, AGE_MS);
  return {
    thumbnails: () => thumbnails,
    inViewWithout: () => [...tiles.entries()].filter(([id, t]) => scheduler.tile(id).inView && t.at === null).length,
    inView: () => [...tiles.keys()].filter((id) => scheduler.tile(id).inView).length,
    stats: () => ({ ...scheduler.stats() }),
    workerStats: () => frames.stats(),
    pause: () => scheduler.pause(),
    resume: () => scheduler.resume(),
    stop() {
      clearInterval(ageTimer);
      clearTimeout(batchTimer);
      observer.disconnect();
      scheduler.dispose();
    },
  };
}
