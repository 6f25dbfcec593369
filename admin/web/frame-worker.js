// The frame worker: the live view's stream and the wall's one-frame grabs, read and decoded away from the
// page's main thread. It owns the event streams it is asked to open, the decoding and the bytes of the
// live frame on screen (for Save frame); the page owns everything it shows and every decision about when
// a stream runs. Bundled as text into the page's script and started from a Blob URL (frame-client.js
// speaks its protocol).
//
// Newest frame only, at two places: a frame that arrives while one decodes replaces the one waiting, and
// a decoded bitmap waits here, not in the page's message queue, until the page says it has shown the
// previous one; a bitmap that is overtaken is closed. So however slow the page, it holds at most one
// frame in flight besides the one on screen. A page that hands its canvas over ('attach') gets no bitmaps:
// the worker shows each frame there itself and only tells the page ('shown').
import { FRAME_EVENTS, frameBytes, parseFrame } from './frames.js';

const DEFAULT_GRAB_TIMEOUT_MS = 5000;

const scope = self;
const post = (message, transfer) => scope.postMessage(message, transfer || []);

let nextSeq = 1;
let live = null; // {id, source, fit, received, unreadable, pending, decoding}
let ready = null; // a decoded live frame waiting for the page to take the one before: {id, seq, bitmap, blob, mime}
let inFlight = null; // sent to the page, not yet acknowledged: {seq, blob, mime}
let shown = null; // the live frame the page last said it shows: {seq, blob, mime}
let surface = null; // the page's canvas, handed over (an OffscreenCanvas's bitmaprenderer context), or null
// While the page records what the handed-over canvas shows, each frame shown there is also sent to the
// page as a copy ('tap'): the page cannot read the canvas's pixels in step with the worker.
let tapping = false;
const grabs = new Map(); // id -> {source, timer, done}
const stats = {
  received: 0, decoded: 0, delivered: 0, skipped: 0, dropped: 0, unreadable: 0,
  grabs: 0, grabbed: 0, grabFailures: 0, streamsOpened: 0,
};

// The frame decoded, shrunk to fit `fit` ({width, height?}, device pixels) with its aspect kept; never
// enlarged. Decoding first tells the size, whatever the format.
async function decode(blob, fit) {
  const full = await createImageBitmap(blob);
  if (!fit) return full;
  const scale = Math.min(1, fit.width > 0 ? fit.width / full.width : 1, fit.height > 0 ? fit.height / full.height : 1);
  if (scale >= 1) return full;
  try {
    return await createImageBitmap(full, {
      resizeWidth: Math.max(1, Math.round(full.width * scale)),
      resizeHeight: Math.max(1, Math.round(full.height * scale)),
      resizeQuality: 'medium',
    });
  } finally {
    full.close();
  }
}

function validFit(fit) {
  if (fit === undefined || fit === null) return null;
  if (typeof fit !== 'object' || !(fit.width > 0 || fit.height > 0)) throw new Error('fit needs a positive width or height');
  return { width: Number(fit.width) || 0, height: Number(fit.height) || 0 };
}

function openSource(url) {
  stats.streamsOpened += 1;
  return new EventSource(url);
}

// ---- The live stream ----

function openLive({ id, url, fit }) {
  closeLive();
  const stream = { id, source: null, fit: validFit(fit), received: 0, unreadable: 0, pending: null, decoding: false };
  live = stream;
  const source = openSource(url);
  stream.source = source;
  const onFrameMessage = (event) => {
    if (live !== stream) return;
    const frame = parseFrame(event.data);
    if (!frame) {
      unreadableLive(stream);
      return;
    }
    stream.received += 1;
    stats.received += 1;
    if (stream.pending) stats.skipped += 1;
    stream.pending = frame;
    if (!stream.decoding) decodeLive(stream);
  };
  for (const type of FRAME_EVENTS) source.addEventListener(type, onFrameMessage);
  source.addEventListener('open', () => {
    if (live === stream) post({ type: 'open', id });
  });
  source.addEventListener('error', () => {
    if (live !== stream) return;
    // CLOSED: the browser gave up on the stream (an answer that is not an event stream); else it retries
    post({ type: 'error', id, readyState: source.readyState, received: stream.received });
    if (source.readyState === EventSource.CLOSED) stream.source = null;
  });
}

function unreadableLive(stream) {
  stream.unreadable += 1;
  stats.unreadable += 1;
  post({ type: 'unreadable', id: stream.id, count: stream.unreadable });
}

async function decodeLive(stream) {
  stream.decoding = true;
  while (live === stream && stream.pending) {
    const frame = stream.pending;
    stream.pending = null;
    let blob;
    let bitmap;
    try {
      blob = new Blob([frameBytes(frame)], { type: frame.mime });
      bitmap = await decode(blob, stream.fit);
    } catch (err) {
      if (live === stream) unreadableLive(stream);
      continue;
    }
    stats.decoded += 1;
    let copy = null;
    if (tapping && surface && live === stream) {
      try {
        copy = await createImageBitmap(bitmap);
      } catch (err) {
        copy = null; // the frame still shows; the recording misses it
      }
    }
    if (live !== stream) {
      bitmap.close();
      if (copy) copy.close();
      stats.dropped += 1;
      break;
    }
    offer({ id: stream.id, seq: nextSeq++, bitmap, blob, mime: frame.mime, copy });
  }
  stream.decoding = false;
}

// Hands a decoded frame to the page, or keeps it until the page has taken the one before. With the
// page's canvas here, shows it at once and tells the page.
function offer(frame) {
  if (surface) {
    const { id, seq, bitmap, blob, mime, copy } = frame;
    const { width, height } = bitmap;
    // the canvas takes the frame's size, and the page's element with it (a change of size clears it)
    if (surface.canvas.width !== width) surface.canvas.width = width;
    if (surface.canvas.height !== height) surface.canvas.height = height;
    surface.transferFromImageBitmap(bitmap);
    shown = { seq, blob, mime };
    stats.delivered += 1;
    post({ type: 'shown', id, seq, mime, width, height });
    if (copy) post({ type: 'tap', id, seq, bitmap: copy, width, height }, [copy]);
    return;
  }
  if (frame.copy) frame.copy.close();
  if (inFlight) {
    if (ready) drop(ready);
    ready = frame;
    return;
  }
  const { id, seq, bitmap, blob, mime } = frame;
  inFlight = { seq, blob, mime };
  stats.delivered += 1;
  post({ type: 'frame', id, seq, bitmap, mime, width: bitmap.width, height: bitmap.height }, [bitmap]);
}

function drop(frame) {
  frame.bitmap.close();
  stats.dropped += 1;
}

function acknowledge({ seq, shown: onScreen }) {
  if (!inFlight || inFlight.seq !== seq) return;
  if (onScreen) shown = inFlight;
  inFlight = null;
  if (ready) {
    const next = ready;
    ready = null;
    if (live && live.id === next.id) offer(next);
    else drop(next);
  }
}

// Closes the stream and drops what is still on its way; the frame on screen (and its bytes) stays.
function closeLive() {
  if (!live) return;
  if (live.source) live.source.close();
  live.pending = null;
  live = null;
  if (ready) {
    drop(ready);
    ready = null;
  }
}

function save({ requestId, seq }) {
  const kept = [shown, inFlight].find((frame) => frame && frame.seq === seq);
  post({ type: 'saved', requestId, seq, blob: kept ? kept.blob : null, mime: kept ? kept.mime : null });
}

// ---- Grabs: one frame of a stream, then the stream closes ----

function grab({ id, url, fit, timeoutMs = DEFAULT_GRAB_TIMEOUT_MS }) {
  if (grabs.has(id)) throw new Error('a grab with this id runs already: ' + id);
  const bounds = validFit(fit);
  const entry = { source: null, timer: null, done: false };
  grabs.set(id, entry);
  stats.grabs += 1;
  const finish = () => {
    entry.done = true;
    clearTimeout(entry.timer);
    if (entry.source) entry.source.close();
  };
  const fail = (reason) => {
    if (grabs.get(id) !== entry) return;
    finish();
    grabs.delete(id);
    stats.grabFailures += 1;
    post({ type: 'grab', id, ok: false, reason });
  };
  // none for null or Infinity (a caller with a clock of its own): setTimeout would take Infinity as 0
  if (Number.isFinite(timeoutMs) && timeoutMs > 0) entry.timer = setTimeout(() => fail('timeout'), timeoutMs);
  const source = openSource(url);
  entry.source = source;
  const onFrameMessage = async (event) => {
    if (entry.done) return;
    const frame = parseFrame(event.data);
    if (!frame) return; // a message without a picture: the next one may have one, until the timeout
    // the service makes a screenshot per frame: stop it before decoding
    finish();
    let bitmap;
    try {
      bitmap = await decode(new Blob([frameBytes(frame)], { type: frame.mime }), bounds);
    } catch (err) {
      fail('unreadable');
      return;
    }
    if (grabs.get(id) !== entry) {
      bitmap.close(); // cancelled meanwhile
      return;
    }
    grabs.delete(id);
    stats.grabbed += 1;
    post({ type: 'grab', id, ok: true, bitmap, mime: frame.mime, width: bitmap.width, height: bitmap.height }, [bitmap]);
  };
  for (const type of FRAME_EVENTS) source.addEventListener(type, onFrameMessage);
  // an error before the first frame fails the grab, whatever EventSource would retry: 404, refused, ended
  source.addEventListener('error', () => {
    if (!entry.done) fail('error');
  });
}

function cancelGrab({ id }) {
  const entry = grabs.get(id);
  if (!entry) return;
  clearTimeout(entry.timer);
  if (entry.source) entry.source.close();
  entry.done = true;
  grabs.delete(id);
  post({ type: 'grab', id, ok: false, reason: 'cancelled' });
}

function report({ requestId }) {
  post({
    type: 'stats',
    requestId,
    ...stats,
    open: (live && live.source ? 1 : 0) + [...grabs.values()].filter((g) => !g.done).length,
    held: (ready ? 1 : 0) + (inFlight ? 1 : 0),
  });
}

function attach({ canvas }) {
  surface = canvas.getContext('bitmaprenderer');
}

const HANDLERS = {
  attach,
  tap: ({ on }) => {
    tapping = !!on;
  },
  open: openLive,
  close: closeLive,
  clear: () => {
    shown = null;
    if (surface) surface.transferFromImageBitmap(null);
  },
  ack: acknowledge,
  save,
  grab,
  'cancel-grab': cancelGrab,
  stats: report,
};

scope.addEventListener('message', (event) => {
  const request = event.data;
  const handler = request && HANDLERS[request.type];
  try {
    if (!handler) throw new Error('unknown request: ' + JSON.stringify(request && request.type));
    handler(request);
  } catch (err) {
    post({ type: 'refused', request: request && request.type, id: request && request.id, message: String(err.message || err) });
  }
});

post({
  type: 'ready',
  eventSource: typeof scope.EventSource === 'function',
  createImageBitmap: typeof scope.createImageBitmap === 'function',
});
