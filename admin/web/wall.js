// The wall: a tile per session the list shows, each with a small, recent picture of its first page.
// Owns the Sessions card's view switch (List / Wall), `sessions-wall` and its tiles, the `view` key of
// the view state, and the scheduler that fetches the thumbnails. It must not touch the list's items,
// the selection's state or the live view: it shows the store's `shown` sessions, a tile asks for its
// session with the SELECT act like the list's click, and for the live view with LIVE_START.
//
// A thumbnail costs the browser service a screenshot and takes one of the page's six connections per
// host for a moment, so grabs go through the wall's scheduler (a few at once, only tiles in view, each
// tile at most every 2 s, failing ones backed off) and stop whenever nobody can see the wall.
import { frameService } from './frame-service.js';
import { EVENTS } from './events.js';
import { pagesOf } from './session-model.js';
import { reconcile, uniqueKeys } from './keyed-list.js';
import { checkboxHtml, isCheckClick } from './session-checks.js';
import { store } from './store.js';
import { escapeHtml } from './text.js';
import { elementFromHtml, fillIdentifier, setAttr, setHidden } from './dom.js';
import { registerViewState, writeViewState } from './view-state.js';
import { createWallScheduler } from './wall-scheduler.js';

const THUMB_WIDTH = 320;
const TILE_SIZES = ['small', 'medium', 'large'];
const DEFAULT_TILE_SIZE = 'medium';
const AGE_MS = 1000;

const clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle),
};

const wall = {
  view: 'list',
  tileSize: DEFAULT_TILE_SIZE,
  cache: new Map(), // key -> {el, sig}
  tiles: new Map(), // key -> {el, id, target, renderer, age, at, failed, shown, inView}
  frames: null, // the page's shared FrameClient, once the wall was first shown
  scheduler: null,
  observer: null,
  farObserver: null, // tells the tiles far out of view, whose thumbnails are released
  supported: null, // null until the worker said whether it can grab
  ageTimer: null,
};

const wallElement = () => document.getElementById('sessions-wall');

function streamPath(session) {
  const first = pagesOf(session)[0];
  if (!first || first.page_id === undefined || first.page_id === null) return null;
  return 'api/sessions/' + encodeURIComponent(session.browser_id) + '/pages/' + encodeURIComponent(first.page_id)
    + '/stream?fps=1';
}

function ageText(tile) {
  if (tile.failed) return 'no frame';
  if (tile.at === null) return tile.target === null ? 'no pages' : 'no frame yet';
  return Math.max(0, Math.floor((Date.now() - tile.at) / 1000)) + ' s ago';
}

function setAge(tile) {
  const text = ageText(tile);
  if (tile.age.textContent !== text) tile.age.textContent = text;
}

function tileHtml(session) {
  return '<button type="button" class="wall-tile" data-browser-id="' + escapeHtml(session.browser_id)
    + '" aria-pressed="false" tabindex="-1" data-thumbnails="0">' + checkboxHtml(session.browser_id)
    + '<span class="wall-thumb"><canvas></canvas></span>'
    + '<span class="wall-tile-id"></span><span class="wall-tile-meta"><span class="wall-tile-pages"></span>'
    + '<span class="wall-tile-age" aria-live="off"></span></span></button>';
}

function fillTile(el, session) {
  fillIdentifier(el.querySelector('.wall-tile-id'), session.browser_id);
  const count = pagesOf(session).length;
  el.querySelector('.wall-tile-pages').textContent = count + (count === 1 ? ' page' : ' pages');
}

function createTile(key, session) {
  const el = elementFromHtml(tileHtml(session));
  el.dataset.key = key;
  fillTile(el, session);
  const tile = {
    el,
    id: String(session.browser_id),
    target: streamPath(session),
    renderer: null,
    age: el.querySelector('.wall-tile-age'),
    at: null,
    failed: false,
    shown: 0,
    inView: false,
  };
  setAge(tile);
  wall.tiles.set(key, tile);
  if (wall.observer) wall.observer.observe(el);
  if (wall.farObserver) wall.farObserver.observe(el);
  return el;
}

/** The tiles of the sessions the search shows, in list order; the scheduler learns them too. */
function renderTiles() {
  const container = wallElement();
  const sessions = store.get().shown;
  const keys = uniqueKeys(sessions.map((s) => String(s.browser_id)));
  const rows = sessions.map((session, i) => ({
    key: keys[i],
    sig: pagesOf(session).length + '\n' + streamPath(session),
    session,
    create: () => createTile(keys[i], session),
  }));
  wall.cache = reconcile(container, rows, wall.cache, (el, row) => {
    fillTile(el, row.session);
    const tile = wall.tiles.get(row.key);
    tile.target = streamPath(row.session);
    setAge(tile);
  }, [document.getElementById('sessions-wall-empty')]);
  for (const [key, tile] of wall.tiles) {
    if (wall.cache.has(key)) continue;
    if (wall.observer) wall.observer.unobserve(tile.el);
    if (wall.farObserver) wall.farObserver.unobserve(tile.el);
    wall.tiles.delete(key);
  }
  const empty = document.getElementById('sessions-wall-empty');
  setHidden(empty, rows.length > 0);
  if (wall.scheduler) wall.scheduler.setTiles(rows.map((row) => ({ id: row.key, target: wall.tiles.get(row.key).target })));
  markSelected();
}

/** aria-pressed and the active style on the selected session's tile; the roving tab stop with them. */
function markSelected() {
  const { selected } = store.get();
  let stop = null;
  for (const tile of wall.tiles.values()) {
    const on = selected !== null && tile.id === String(selected);
    if (on && stop === null) stop = tile;
    if (tile.el.classList.contains('active') !== on) tile.el.classList.toggle('active', on);
    setAttr(tile.el, 'aria-pressed', String(on));
  }
  const focused = wallElement().contains(document.activeElement) ? document.activeElement.closest('.wall-tile') : null;
  const roving = focused || (stop && stop.el) || (wallElement().querySelector('.wall-tile') || null);
  for (const tile of wall.tiles.values()) setAttr(tile.el, 'tabindex', tile.el === roving ? '0' : '-1');
}

function showThumbnail(key, outcome) {
  const tile = wall.tiles.get(key);
  if (!tile) {
    if (outcome.ok) outcome.result.bitmap.close();
    return;
  }
  if (outcome.ok) {
    if (!tile.renderer) tile.renderer = tile.el.querySelector('canvas').getContext('bitmaprenderer');
    // the canvas says the size the thumbnail is stored at
    const { bitmap } = outcome.result;
    const canvas = tile.renderer.canvas;
    if (canvas.width !== bitmap.width) canvas.width = bitmap.width;
    if (canvas.height !== bitmap.height) canvas.height = bitmap.height;
    tile.renderer.transferFromImageBitmap(bitmap);
    delete tile.el.dataset.released;
    tile.at = outcome.at;
    tile.failed = false;
    tile.shown += 1;
    tile.el.dataset.thumbnails = String(tile.shown);
    tile.el.classList.remove('wall-tile-failed');
  } else {
    tile.failed = true;
    tile.el.classList.add('wall-tile-failed');
    tile.el.dataset.failures = String(outcome.failures);
  }
  setAge(tile);
}

// Decoded no wider than a tile shows it (in device pixels), and never wider than THUMB_WIDTH: the tiles
// of the grid share one width, so the first one's tells.
function thumbWidth() {
  const thumb = wallElement().querySelector('.wall-thumb');
  const shown = thumb ? Math.ceil(thumb.clientWidth * (window.devicePixelRatio || 1)) : 0;
  return shown > 0 ? Math.min(THUMB_WIDTH, shown) : THUMB_WIDTH;
}

// A tile more than two wall heights out of view gives its thumbnail's pixels back (the canvas is
// emptied); scrolled near again, it is grabbed anew as any tile coming into view is. So the memory the
// thumbnails hold follows what is near the view, not how many tiles ever showed one.
function releaseThumbnail(tile) {
  if (!tile.renderer || tile.shown === 0 || tile.el.dataset.released) return;
  tile.renderer.transferFromImageBitmap(null);
  tile.el.dataset.released = '1';
}

// The scheduler starts with the wall's first showing: a page that never shows it pays nothing for it.
// The frame worker is the page's one (frame-service.js), shared with the live view.
function startGrabbing() {
  if (wall.supported !== null) return;
  const service = frameService();
  if (service.client === null) {
    noThumbnails();
    return;
  }
  wall.supported = true;
  wall.frames = service.client;
  wall.scheduler = createWallScheduler({
    clock,
    grab: (url, signal) => wall.frames.grab(url, { fit: { width: thumbWidth() }, signal }),
    onResult: showThumbnail,
    discard: (result) => result.bitmap.close(),
  });
  wall.scheduler.pause();
  wall.observer = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      const tile = wall.tiles.get(entry.target.dataset.key);
      if (!tile) continue;
      tile.inView = entry.isIntersecting;
      if (tile.inView) setAge(tile);
      wall.scheduler.setInView(entry.target.dataset.key, entry.isIntersecting);
    }
  });
  wall.farObserver = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      const tile = wall.tiles.get(entry.target.dataset.key);
      // a wall not shown is out of view as a whole: its thumbnails stay for when it shows again
      if (tile && !entry.isIntersecting && entry.rootBounds && entry.rootBounds.height > 0) releaseThumbnail(tile);
    }
  }, { root: wallElement(), rootMargin: '200% 0px' });
  for (const tile of wall.tiles.values()) {
    wall.observer.observe(tile.el);
    wall.farObserver.observe(tile.el);
  }
  service.ready.then((frames) => {
    if (!frames) noThumbnails();
  });
}

function noThumbnails() {
  wall.supported = false;
  if (wall.scheduler) wall.scheduler.dispose();
  if (wall.observer) wall.observer.disconnect();
  if (wall.farObserver) wall.farObserver.disconnect();
  wall.farObserver = null;
  // the shared worker is not the wall's to end: frame-service.js ends it where it cannot stream
  wall.scheduler = null;
  wall.observer = null;
  wall.frames = null;
  document.getElementById('sessions-wall-note').hidden = false;
  syncRunning();
}

// The wall grabs only while it can be seen: its view chosen, its tab shown, the page not hidden.
function seen() {
  const { tab, visible } = store.get();
  return wall.view === 'wall' && visible && tab === 'sessions';
}

function syncRunning() {
  const run = seen();
  if (wall.scheduler) {
    if (run) wall.scheduler.resume();
    else wall.scheduler.pause();
  }
  if (run && wall.ageTimer === null) {
    wall.ageTimer = setInterval(() => {
      // only what can be seen: a text written out of view still costs a layout
      for (const tile of wall.tiles.values()) if (tile.inView || !wall.observer) setAge(tile);
    }, AGE_MS);
  } else if (!run && wall.ageTimer !== null) {
    clearInterval(wall.ageTimer);
    wall.ageTimer = null;
  }
}

function setView(view) {
  if (view !== 'wall') view = 'list';
  if (wall.view === view) return;
  wall.view = view;
  const isWall = view === 'wall';
  for (const [id, on] of [['sessions-view-list', !isWall], ['sessions-view-wall', isWall]]) {
    const button = document.getElementById(id);
    button.classList.toggle('active', on);
    button.setAttribute('aria-pressed', String(on));
  }
  document.getElementById('sessions-list').hidden = isWall;
  document.getElementById('sessions-wall-box').hidden = !isWall;
  document.getElementById('tab-sessions').classList.toggle('wall-wide', isWall);
  if (isWall) {
    startGrabbing();
    renderTiles();
  }
  syncRunning();
}

function setTileSize(size) {
  if (!TILE_SIZES.includes(size)) size = DEFAULT_TILE_SIZE;
  wall.tileSize = size;
  const container = wallElement();
  for (const name of TILE_SIZES) {
    container.classList.toggle('wall-size-' + name, name === size && name !== DEFAULT_TILE_SIZE);
    const button = document.getElementById('wall-size-' + name);
    button.classList.toggle('active', name === size);
    button.setAttribute('aria-pressed', String(name === size));
  }
}

const tileSizeKey = () => (wall.tileSize === DEFAULT_TILE_SIZE ? null : wall.tileSize);

function chooseView(view) {
  setView(view);
  writeViewState({ view: wall.view === 'wall' ? 'wall' : null });
}

function selectTile(el) {
  if (!el || !el.dataset.browserId) return;
  store.emit(EVENTS.SELECT, el.dataset.browserId);
  store.emit(EVENTS.LIVE_START);
  // the wall fills the tab, so the live view is below it and likely out of sight
  document.getElementById('live-view').scrollIntoView({ block: 'nearest' });
}

// Arrow keys move the focus over the grid as it is laid out (a row is the tiles at one height);
// Enter and Space are the button's own and end in a click.
function onWallKey(event) {
  if (event.altKey || event.ctrlKey || event.metaKey) return;
  const current = event.target.closest('.wall-tile');
  if (!current) return;
  const tiles = Array.from(wallElement().querySelectorAll('.wall-tile'));
  const at = tiles.indexOf(current);
  const top = tiles[0].offsetTop;
  let columns = tiles.findIndex((el) => el.offsetTop !== top);
  if (columns <= 0) columns = tiles.length;
  let to;
  switch (event.key) {
    case 'ArrowLeft': to = at - 1; break;
    case 'ArrowRight': to = at + 1; break;
    case 'ArrowUp': to = at - columns; break;
    case 'ArrowDown': to = at + columns; break;
    case 'Home': to = 0; break;
    case 'End': to = tiles.length - 1; break;
    default: return;
  }
  event.preventDefault();
  // past the grid's edge the focus stays
  if (to < 0 || to >= tiles.length) return;
  const target = tiles[to];
  for (const el of tiles) setAttr(el, 'tabindex', el === target ? '0' : '-1');
  target.focus();
}

export function initWall() {
  document.getElementById('sessions-view-list').addEventListener('click', () => chooseView('list'));
  document.getElementById('sessions-view-wall').addEventListener('click', () => chooseView('wall'));
  for (const size of TILE_SIZES) {
    document.getElementById('wall-size-' + size).addEventListener('click', () => {
      setTileSize(size);
      writeViewState({ tile: tileSizeKey() });
    });
  }
  const container = wallElement();
  container.addEventListener('click', (event) => {
    if (!isCheckClick(event)) selectTile(event.target.closest('.wall-tile'));
  });
  container.addEventListener('keydown', onWallKey);

  // the list's filter and every listing: the wall follows what the list shows. A listing publishes
  // `shown` and `sessions` in one change, so it renders once.
  store.subscribe((state, changed) => {
    if (changed.has('tab') || changed.has('visible')) syncRunning();
    if (wall.view !== 'wall') return;
    if (changed.has('shown')) renderTiles();
    else if (changed.has('selected')) markSelected();
  });

  registerViewState({
    apply: (state) => {
      if (state.view !== undefined) setView(state.view);
      if (state.tile !== undefined) setTileSize(state.tile);
    },
    own: () => ({ view: wall.view === 'wall' ? 'wall' : null, tile: tileSizeKey() }),
  });
}
