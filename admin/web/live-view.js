// The live view: a page of the selected session as the browser service's stream of screenshots.
//
// The stream (Server-Sent Events) costs the service a screenshot per frame, so it is opened only on
// Start or when the URL asks for it, closed whenever nobody can see it, and never more than one at a
// time. Only the newest frame is decoded and only the one on screen is kept, so memory stays flat
// however long the view runs.
//
// Where the browser can, the stream is read and its frames decoded in the frame worker: receiving,
// parsing and decoding frames cost the main thread most of a 10 fps stream's time otherwise. The frame
// canvas is handed over to the worker, which shows each frame itself, so the main thread does not even
// paint it (2.3-2.9 ms per frame with the bitmaps put into the canvas on the page, 0.6-0.8 handed over:
// bench/README.md); a browser that cannot hand a canvas over gets the bitmaps transferred to the page.
// Elsewhere an img shows the frames, decoded by the image loader. Either way the page decides when the
// stream runs; the worker only does what it is asked.
//
// One frame path, whichever reads the stream: the rules of opening, reconnecting, stalls and giving up
// are stream-controller.js's; the page's one frame worker is frame-service.js's (the wall shares it);
// every frame carries the time it arrived, and what else takes the frames shown (a recording) is a
// frame sink (addFrameSink).
//
// Owns the Live View card, its stream, the `page` and `live` keys of the view state and `livePage` in
// the store; follows `selected`, `sessions`, `tab` and `visible` there. It does not touch the sessions
// list.
import { clickDownload } from './dom.js';
import { revealIfOffscreen } from './focus.js';
import { frameService } from './frame-service.js';
import { initRecorder, setRecordTarget } from './live-record.js';
import { FRAME_EVENTS, FRAME_EXTENSIONS, frameBytes, parseFrame } from './frames.js';
import { EVENTS } from './events.js';
import { pageIdsOf } from './session-model.js';
import { store } from './store.js';
import { createStreamController, streamWanted } from './stream-controller.js';
import { fileNamePart, utcStamp } from './text.js';
import { registerViewState, writeViewState } from './view-state.js';

const DEFAULT_FPS = 2;
const STATUS_MS = 500;

// the stream's rules (status, reconnects, giving up): stream-controller.js, on the page's clock
const stream = createStreamController({ clock: { now: () => Date.now() }, fps: DEFAULT_FPS });
// What else takes the frames the view shows (a recording): each gets frame({source, at, seq, width,
// height}) once a frame is on screen (`source` anything drawImage takes, valid during the call only)
// and end(cause) when the stream closes.
const sinks = new Set();

const live = {
  wanted: false, // Start was pressed (or the link said live=1); the stream runs while the view can be seen
  sessions: [], // the last listed sessions
  listed: false, // a refresh has listed them at least once
  browserId: null, // the session the card shows, or null
  pageIds: [],
  pageId: null, // the page the card shows
  pageChosen: false, // the user chose it (or started the view): it goes into the URL and stays after Stop
  fps: DEFAULT_FPS,
  message: 'Stopped', // the status while no stream is open
  source: null, // the EventSource, or on the worker path {id} of the stream the worker holds for us
  mode: null, // 'worker' or 'img' once known; null while the worker says whether it can stream
  frames: null, // the FrameClient on the worker path
  renderer: null, // the canvas's bitmaprenderer context on the worker path, where the page shows the bitmaps
  canvas: null, // the frame canvas handed over to the worker, which shows frames there itself
  seq: 0, // frames shown since the last Start
  url: '', // the stream's resolved URL, for the unavailable text
  generation: 0, // grows whenever a stream closes, so that late decodes of an old one are dropped
  pending: null, // the newest frame not yet decoded
  decoding: false,
  shown: null, // {url (a data URL; img path) or seq (worker path), mime, at} of the frame on screen
  statusTimer: null,
  link: null, // {page, live} from the URL, applied when its session is first listed
  paused: false, // the last listing failed: the service did not answer, nothing is known of the session
  verifying: false, // a working stream gave up: a refresh tells whether the service went away
};

const PAUSED = 'Paused: the browser service did not answer';

function streamPath() {
  return 'api/sessions/' + encodeURIComponent(live.browserId) + '/pages/' + encodeURIComponent(live.pageId)
    + '/stream?fps=' + live.fps;
}

function unavailableText() {
  return 'Live view unavailable: the browser service\'s stream did not answer at ' + live.url
    + '; the proxy must route ' + new URL('api/', document.baseURI).pathname + ' to the browser service';
}

// The stream may run only while its card can be seen.
function visible() {
  const { tab, visible: seen } = store.get();
  return seen && tab === 'sessions';
}

// The status is a polite live region: its state is announced when it changes, while the part that moves
// every 500 ms (the age of the last frame, the count of unreadable frames) sits in a part that is not.
function writeStatus(state, moving) {
  const box = document.getElementById('live-status');
  if (!box || box.textContent === state + moving) return;
  let [head, tail] = box.children;
  if (!tail) {
    head = document.createElement('span');
    tail = document.createElement('span');
    tail.setAttribute('aria-live', 'off');
    box.replaceChildren(head, tail);
  }
  if (head.textContent !== state) head.textContent = state;
  if (tail.textContent !== moving) tail.textContent = moving;
}

function renderStatus() {
  const text = (live.source && stream.status()) || live.message;
  const moving = text.search(/ · (last frame|\d+ unreadable)/);
  writeStatus(moving < 0 ? text : text.slice(0, moving), moving < 0 ? '' : text.slice(moving));
}

/** Adds a frame sink (see `sinks`); returns the function that removes it. */
export function addFrameSink(sink) {
  sinks.add(sink);
  if (live.frames) live.frames.tapLive(true);
  return () => {
    sinks.delete(sink);
    if (sinks.size === 0 && live.frames) live.frames.tapLive(false);
  };
}

function frameAlt() {
  return live.pageId === null ? '' : 'Live view of page ' + live.pageId;
}

function renderControls() {
  const select = document.getElementById('live-page-select');
  const current = Array.from(select.options).map((o) => o.value);
  if (current.join('\n') !== live.pageIds.join('\n') || current.length !== live.pageIds.length) {
    select.replaceChildren(...live.pageIds.map((id) => new Option(id, id)));
  }
  if (live.pageId !== null) select.value = live.pageId;
  select.disabled = live.pageIds.length === 0;

  const toggle = document.getElementById('live-toggle');
  toggle.disabled = !live.wanted && live.pageId === null;
  // only on a change: every refresh comes through here, and new nodes would make the page lay out again
  if (toggle.wanted !== live.wanted) {
    toggle.wanted = live.wanted;
    toggle.innerHTML = live.wanted
      ? '<i class="bi bi-stop-fill me-1" aria-hidden="true"></i>Stop'
      : '<i class="bi bi-play-fill me-1" aria-hidden="true"></i>Start';
  }
  toggle.classList.toggle('btn-primary', !live.wanted);
  toggle.classList.toggle('btn-danger', live.wanted);
  document.getElementById('live-save').disabled = !live.shown;
  document.getElementById('live-fullscreen').disabled = !live.shown && !live.wanted;
  const frame = document.getElementById('live-frame');
  if (frame && frame.tagName === 'IMG') frame.alt = frameAlt();
  else if (frame) frame.setAttribute('aria-label', frameAlt());
}

// `frame.at` is the time it arrived (a Date): the status's age and a saved frame's name both read it.
function showFrame(frame, element) {
  const first = !live.shown;
  live.verifying = false;
  stream.shown(frame.at.getTime());
  // the previous frame's data URL and element go with their references: nothing else holds them
  live.shown = frame;
  live.seq += 1;
  element.dataset.frameSeq = String(live.seq);
  const current = document.getElementById('live-frame');
  if (current !== element) {
    element.id = 'live-frame';
    element.className = 'live-frame';
    if (current) current.replaceWith(element);
    else document.getElementById('live-stage').appendChild(element);
  }
  if (first) {
    element.classList.remove('d-none');
    document.getElementById('live-placeholder').classList.add('d-none');
    renderControls();
  }
  // the canvas handed to the worker cannot be read in step with it: its frames reach the sinks as taps
  if (element !== live.canvas) feedSinks(element, frame.at, element.naturalWidth || element.width, element.naturalHeight || element.height);
}

function feedSinks(source, at, width, height) {
  for (const sink of sinks) sink.frame({ source, at, seq: live.seq, width, height });
}

function clearFrame() {
  live.generation += 1;
  live.pending = null;
  if (!live.shown) return;
  const frame = document.getElementById('live-frame');
  if (frame) frame.remove();
  live.renderer = null;
  live.canvas = null;
  if (live.frames) live.frames.clearLive();
  document.getElementById('live-placeholder').classList.remove('d-none');
  live.shown = null;
}

// Decodes the newest frame; one that arrives meanwhile replaces the waiting one, frames never queue.
// The image loader reads the frame from a Blob URL that is revoked as soon as the picture is decoded:
// a data URL would stay in the browser's image cache under its own (unique) URL with its decoded
// picture, so the renderer grew by about 1 GiB a minute at 10 fps; a revoked Blob URL leaves nothing
// behind once its element goes. The decoded element itself then takes the old one's place, so that
// each frame is loaded once. The data URL text stays with the frame on screen for Save frame.
async function decodeFrames() {
  live.decoding = true;
  while (live.pending) {
    const frame = live.pending;
    live.pending = null;
    const generation = live.generation;
    let url = null;
    try {
      url = URL.createObjectURL(new Blob([frameBytes(frame)], { type: frame.mime }));
      const img = new Image();
      img.src = url;
      await img.decode();
      if (generation !== live.generation) continue;
      img.alt = frameAlt();
      showFrame({ url: frame.url, mime: frame.mime, at: frame.at }, img);
    } catch (err) {
      if (generation === live.generation) stream.unreadable();
    } finally {
      if (url !== null) URL.revokeObjectURL(url);
    }
  }
  live.decoding = false;
}

function onMessage(event) {
  if (event.target !== live.source) return;
  const frame = parseFrame(event.data);
  if (!frame) {
    stream.unreadable();
    return;
  }
  stream.frameReceived();
  live.pending = { ...frame, at: new Date() };
  if (!live.decoding) decodeFrames();
}

function onError(event) {
  const source = event.target;
  if (source !== live.source) return;
  // CLOSED: the browser gave up (an answer that is not an event stream); else it is retrying
  onStreamError({ closed: source.readyState === EventSource.CLOSED });
}

function onStreamError(error) {
  if (stream.error(error) === 'retry') {
    renderStatus();
    return;
  }
  // A stream that showed frames and gives up may mean the whole service went away: ask the service
  // at once instead of declaring the view unavailable. A failing listing then pauses the view; a good
  // one reopens the stream, once, until a frame comes again.
  if (live.shown && !live.verifying) {
    live.verifying = true;
    closeStream('stop');
    live.message = 'Reconnecting…';
    renderStatus();
    store.emit(EVENTS.REFRESH);
    return;
  }
  stopLive(unavailableText());
}

// A decoded frame from the worker: into the canvas, which then holds it (the bitmap is detached, the one
// before released). Returns whether the page took it; the client closes it otherwise.
function onWorkerFrame(source, { bitmap, seq, mime, width, height }) {
  if (source !== live.source) return false;
  const at = new Date();
  let canvas = document.getElementById('live-frame');
  if (!canvas || !live.renderer) {
    canvas = document.createElement('canvas');
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', frameAlt());
    live.renderer = canvas.getContext('bitmaprenderer');
  }
  // the canvas's size is the frame's, so that its shape on screen is; a change of size clears it
  if (canvas.width !== width) canvas.width = width;
  if (canvas.height !== height) canvas.height = height;
  live.renderer.transferFromImageBitmap(bitmap);
  showFrame({ seq, mime, at }, canvas);
  return true;
}

function onWorkerError(source, { readyState, received }) {
  if (source !== live.source) return;
  // CLOSED: the worker's EventSource gave up; else it is retrying
  onStreamError({ closed: readyState === 2, receivedSoFar: received });
}

// A frame the worker has put into the canvas handed to it.
function onWorkerShown(source, { seq, mime }) {
  if (source !== live.source || !live.canvas) return;
  showFrame({ seq, mime, at: new Date() }, live.canvas);
}

// The canvas for the worker to show frames in, hidden until the first: once handed over it stays with
// the worker until the frame is cleared.
function handOverCanvas() {
  if (live.canvas || typeof HTMLCanvasElement.prototype.transferControlToOffscreen !== 'function') return;
  const canvas = document.createElement('canvas');
  canvas.id = 'live-frame';
  canvas.className = 'live-frame d-none';
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label', frameAlt());
  document.getElementById('live-stage').appendChild(canvas);
  live.frames.attachCanvas(canvas);
  live.canvas = canvas;
}

function openWorkerStream(path) {
  const source = {};
  live.source = source;
  if (!live.shown) handOverCanvas();
  source.id = live.frames.openLive(path, {
    onOpen: () => {
      if (source === live.source) stream.connected();
    },
    onError: (error) => onWorkerError(source, error),
    onUnreadable: (count) => {
      if (source === live.source) stream.unreadable(count);
    },
    onFrame: (frame) => onWorkerFrame(source, frame),
    onShown: (frame) => onWorkerShown(source, frame),
    onTap: ({ bitmap, width, height }) => {
      if (source === live.source) feedSinks(bitmap, live.shown ? live.shown.at : new Date(), width, height);
    },
  });
}

// A new stream's status starts afresh, on either path.
function beginStream(path) {
  live.url = new URL(path, document.baseURI).href;
  stream.opened(Date.now(), live.fps);
}

function openStream() {
  closeStream('change');
  if (live.mode !== 'worker' && typeof EventSource !== 'function') {
    stopLive('Live view unavailable: this browser cannot receive event streams');
    return;
  }
  const path = streamPath();
  beginStream(path);
  if (live.mode === 'worker') {
    openWorkerStream(path);
  } else {
    const source = new EventSource(path);
    live.source = source;
    for (const type of FRAME_EVENTS) source.addEventListener(type, onMessage);
    source.addEventListener('open', () => {
      if (source === live.source) stream.connected();
    });
    source.addEventListener('error', onError);
  }
  live.statusTimer = setInterval(renderStatus, STATUS_MS);
  renderStatus();
  setRecordTarget({ browserId: live.browserId, pageId: live.pageId });
}

// Closes the stream and drops frames still on their way; the frame on screen stays. `cause` tells the
// frame sinks why (a recording stops with it): 'stop', 'change', 'hidden' or 'outage'.
function closeStream(cause = 'stop') {
  if (live.source) {
    if (live.mode === 'worker') live.frames.closeLive();
    else live.source.close();
    live.source = null;
    for (const sink of sinks) sink.end(cause);
    setRecordTarget(null);
  }
  if (live.statusTimer !== null) {
    clearInterval(live.statusTimer);
    live.statusTimer = null;
  }
  live.generation += 1;
  live.pending = null;
  stream.closed();
}

// Opens the stream when the view should run and can be seen; closes it when it cannot.
function syncStream() {
  // the worker has yet to say whether it can stream: it calls again when it has
  if (live.mode === null) return;
  if (!live.paused && streamWanted({ wanted: live.wanted, pageId: live.pageId, visible: visible(), pathKnown: true })) {
    if (!live.source) openStream();
  } else if (live.source) {
    // not seen (another tab, a hidden page) or paused by an outage
    closeStream(live.paused ? 'outage' : 'hidden');
  }
}

function restartStream({ keepFrame = false } = {}) {
  closeStream('change');
  if (!keepFrame) clearFrame();
  syncStream();
}

function publishPage() {
  store.set({ livePage: live.pageId });
}

function startLive() {
  if (live.pageId === null) return;
  if (!live.wanted) {
    live.seq = 0;
    // Start, a tile or a live=1 link: the user wants to watch, so the card comes into view
    revealIfOffscreen(document.getElementById('live-view'));
  }
  live.wanted = true;
  live.pageChosen = true;
  // started while the service does not answer: it runs from the first good answer
  live.message = live.paused ? PAUSED : 'Stopped';
  syncStream();
  renderControls();
  writeHash();
}

function stopLive(message) {
  live.wanted = false;
  live.message = message;
  closeStream('stop');
  clearFrame();
  renderControls();
  renderStatus();
  writeHash();
}

/**
 * Follows the listing's outcome: while the service does not answer, the view pauses (the stream
 * closes, the page and live keys stay in the hash, the last frame stays on screen) instead of
 * taking the fallback's empty list for an ended session; the first good answer resumes it.
 */
function followOutage({ listing }) {
  const paused = listing !== null && listing.failure !== null;
  if (paused === live.paused) return;
  live.paused = paused;
  if (paused) {
    closeStream('outage');
    live.verifying = false;
    if (live.wanted || live.message === 'Reconnecting…') live.message = PAUSED;
    renderControls();
    renderStatus();
  }
}

/** Follows the store's selection: the selected session's pages, a vanished session, a new one. */
function followSelection({ selected, sessions }) {
  // while the service does not answer, its fallback says nothing about this session
  if (sessions === null || live.paused) return;
  live.sessions = sessions;
  // a link's page and live keys apply to the first listing only
  const link = live.link;
  live.link = null;
  const id = selected === null ? null : String(selected);
  const listed = (key) => live.sessions.find((s) => s && String(s.browser_id) === key);
  const session = id === null ? null : listed(id);

  if (!session) {
    if (live.browserId === id && live.pageIds.length === 0 && !live.wanted) return;
    const ended = live.browserId !== null && !listed(live.browserId);
    live.browserId = id;
    live.pageIds = [];
    live.pageId = null;
    live.pageChosen = false;
    stopLive(ended ? 'The session has ended' : 'Stopped');
    publishPage();
    return;
  }

  live.pageIds = pageIdsOf(session);
  const switched = live.browserId !== id;
  live.browserId = id;
  if (!switched && live.pageIds.includes(live.pageId)) {
    // the same page, also after an outage: a paused view resumes here
    if (live.message === PAUSED || (live.message === 'Reconnecting…' && !live.source)) live.message = 'Stopped';
    syncStream();
    renderControls();
    renderStatus();
    return;
  }

  // another session, or the page on show has closed: its first page, or the one the link names;
  // a running view follows there
  const run = live.wanted || (link !== null && link.live);
  live.pageId = live.pageIds.length > 0 ? live.pageIds[0] : null;
  live.pageChosen = false;
  if (link !== null && link.page !== null && live.pageIds.includes(link.page)) {
    live.pageId = link.page;
    live.pageChosen = true;
  }
  if (live.pageId === null) {
    stopLive('This session has no pages');
  } else if (run) {
    closeStream('change');
    clearFrame();
    startLive();
  } else {
    stopLive('Stopped');
  }
  publishPage();
}

function saveFrame() {
  const frame = live.shown;
  if (!frame) return;
  const name = 'frame-' + fileNamePart(live.browserId) + '-' + fileNamePart(live.pageId) + '-'
    + utcStamp(frame.at) + '.' + FRAME_EXTENSIONS[frame.mime];
  // the frame on screen's data URL: the download holds its bytes as they came
  if (frame.url) {
    clickDownload(frame.url, name);
    return;
  }
  // the worker keeps the shown frame's bytes; a data URL of them needs no object URL to revoke later
  live.frames.saveLive(frame.seq).then((saved) => {
    if (!saved) return;
    const reader = new FileReader();
    reader.onload = () => clickDownload(reader.result, name);
    reader.readAsDataURL(saved.blob);
  });
}

// The worker path where the browser has what it needs; the worker itself tells whether its scope can
// open event streams and decode (a browser may have Worker and createImageBitmap in the page only).
function choosePath() {
  frameService().ready.then((frames) => {
    live.frames = frames;
    live.mode = frames ? 'worker' : 'img';
    syncStream();
    renderControls();
  });
}

function toggleFullscreen() {
  const stage = document.getElementById('live-stage');
  if (document.fullscreenElement) {
    document.exitFullscreen().catch(() => {});
  } else if (stage.requestFullscreen) {
    // refused without a user gesture or where the browser allows none; the card stays as it is
    stage.requestFullscreen().catch(() => {});
  }
}

// The page and live keys of the view state: a shared link opens the same page live. The page is
// written once the user has chosen one (or started the view) and stays after Stop; live=1 only while
// the view runs.
function hashKeys() {
  return { page: live.pageChosen ? live.pageId : null, live: live.wanted ? '1' : null };
}

function writeHash() {
  writeViewState(hashKeys());
}

// The page and live keys of a link apply to the first listing (followSelection); of a hash that
// changes while the page is open, at once, where it has them.
function applyHash(state, initial) {
  if (initial) {
    if (state.page !== undefined || state.live === '1') live.link = { page: state.page ?? null, live: state.live === '1' };
    return;
  }
  if (state.page !== undefined && state.page !== live.pageId && live.pageIds.includes(state.page)) {
    live.pageId = state.page;
    live.pageChosen = true;
    restartStream();
    publishPage();
  }
  if (state.live === '1' && !live.wanted) startLive();
  else if (state.live !== undefined && state.live !== '1' && live.wanted) stopLive('Stopped');
  renderControls();
  writeHash();
}

export function initLiveView() {
  choosePath();
  initRecorder({ addFrameSink });
  registerViewState({ apply: applyHash, own: hashKeys });
  store.on(EVENTS.LIVE_START, startLive);
  store.subscribe((state, changed) => {
    if (changed.has('listing')) followOutage(state);
    if (changed.has('selected') || changed.has('sessions')) followSelection(state);
    // the tab or the page's visibility: the stream runs only where it can be seen (leaving the page, or
    // going into the back-forward cache, counts as hidden)
    if (changed.has('tab') || changed.has('visible')) syncStream();
  });
  // a listing published before this part started
  if (store.get().sessions !== null) followSelection(store.get());

  document.getElementById('live-fps').value = String(live.fps);
  document.getElementById('live-toggle').addEventListener('click', () => {
    if (live.wanted) stopLive('Stopped');
    else startLive();
  });
  document.getElementById('live-page-select').addEventListener('change', (event) => {
    live.pageId = event.target.value;
    live.pageChosen = true;
    restartStream();
    renderControls();
    writeHash();
    publishPage();
  });
  document.getElementById('live-fps').addEventListener('change', (event) => {
    live.fps = Number(event.target.value) || DEFAULT_FPS;
    if (live.source) restartStream({ keepFrame: true });
  });
  document.getElementById('live-save').addEventListener('click', saveFrame);
  document.getElementById('live-fullscreen').addEventListener('click', toggleFullscreen);
  document.getElementById('live-stage').addEventListener('dblclick', toggleFullscreen);
  // browsers leave full screen on Escape themselves; where one hands the key to the page instead, so do we
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && document.fullscreenElement === document.getElementById('live-stage')) {
      document.exitFullscreen().catch(() => {});
    }
  });

  renderControls();
}
