// When the wall refreshes which tile: one frame per grab, a few grabs at once, in turn over the tiles in
// view. Owns the timing only; it knows nothing of the page, streams or pictures: `grab(target, signal)`
// fetches a thumbnail and `onResult` hands it to whoever shows it. The clock is injected, so tests run
// it on a fake one.
//
// Limits, because every grab costs the browser service a screenshot and takes one of the six
// connections the page has per host: at most `concurrency` grabs at once, each tile at most once per
// `intervalMs`, and a tile that failed `failuresBeforeBackoff` times in a row at most once per
// `backoffMs`. A slot is free again only when its grab has settled (after an abort too), so the
// streams open at once never exceed `concurrency`.

export const WALL_DEFAULTS = Object.freeze({
  concurrency: 3,
  intervalMs: 2000,
  timeoutMs: 5000,
  failuresBeforeBackoff: 3,
  backoffMs: 30_000,
});

/**
 * `grab(target, signal)` returns a promise of a result and must settle once `signal` aborts.
 * `onResult(id, outcome)`: {ok: true, result, at} or {ok: false, reason, failures, at}; the receiver owns
 * `result`. `discard(result)` takes results nobody wants any more (the tile went, the wall paused).
 * `clock`: {now(), setTimeout(fn, ms), clearTimeout(handle)}.
 */
export function createWallScheduler({ grab, onResult = () => {}, discard = () => {}, clock, ...options }) {
  const config = { ...WALL_DEFAULTS, ...options };
  const tiles = new Map(); // id -> tile, in list order
  let paused = false;
  let disposed = false;
  let timer = null;
  let running = 0;
  let maxRunning = 0;
  let started = 0;

  const nextAt = (t) => t.lastStart + (t.failures >= config.failuresBeforeBackoff ? config.backoffMs : config.intervalMs);
  const waiting = (t) => t.inView && t.target !== null && t.target !== undefined && !t.run;

  function newTile(id, target) {
    return { id, target, inView: false, run: null, lastStart: -Infinity, lastFrameAt: null, failures: 0 };
  }

  function start(t) {
    const controller = new AbortController();
    const run = { controller, deadline: null, outcomeGiven: false };
    t.run = run;
    t.lastStart = clock.now();
    running += 1;
    started += 1;
    maxRunning = Math.max(maxRunning, running);
    run.deadline = clock.setTimeout(() => {
      run.deadline = null;
      fail(t, run, 'timeout');
      controller.abort();
    }, config.timeoutMs);
    let promise;
    try {
      promise = Promise.resolve(grab(t.target, controller.signal));
    } catch (err) {
      promise = Promise.reject(err);
    }
    promise.then(
      (result) => settle(t, run, true, result),
      (err) => settle(t, run, false, err),
    );
  }

  function fail(t, run, reason) {
    if (run.outcomeGiven) return;
    run.outcomeGiven = true;
    t.failures += 1;
    onResult(t.id, { ok: false, reason, failures: t.failures, at: clock.now() });
  }

  function settle(t, run, ok, value) {
    if (run.deadline !== null) clock.clearTimeout(run.deadline);
    running -= 1;
    if (t.run === run) t.run = null;
    const current = !disposed && tiles.get(t.id) === t && !run.controller.signal.aborted;
    if (ok && current && !run.outcomeGiven) {
      run.outcomeGiven = true;
      t.failures = 0;
      t.lastFrameAt = clock.now();
      onResult(t.id, { ok: true, result: value, at: t.lastFrameAt });
    } else if (ok) {
      discard(value);
    } else if (current) {
      fail(t, run, (value && value.reason) || 'error');
    }
    pump();
  }

  function abort(t) {
    if (!t.run) return;
    const { run } = t;
    if (run.deadline !== null) clock.clearTimeout(run.deadline);
    run.deadline = null;
    run.outcomeGiven = true;
    run.controller.abort();
  }

  // The tile in view that has waited longest, among those whose interval has passed; the list's order
  // breaks ties, so a new wall fills from the top.
  function pick(now) {
    let best = null;
    for (const t of tiles.values()) {
      if (waiting(t) && nextAt(t) <= now && (best === null || t.lastStart < best.lastStart)) best = t;
    }
    return best;
  }

  function pump() {
    if (timer !== null) clock.clearTimeout(timer);
    timer = null;
    if (paused || disposed) return;
    const now = clock.now();
    while (running < config.concurrency) {
      const t = pick(now);
      if (!t) break;
      start(t);
    }
    if (running >= config.concurrency) return;
    let soonest = Infinity;
    for (const t of tiles.values()) if (waiting(t)) soonest = Math.min(soonest, nextAt(t));
    if (soonest < Infinity) timer = clock.setTimeout(pump, Math.max(0, soonest - now));
  }

  return {
    /** The tiles as the list shows them: [{id, target}], target null for one with nothing to grab. */
    setTiles(list) {
      const next = new Map();
      for (const { id, target } of list) {
        let t = tiles.get(id);
        if (!t) {
          t = newTile(id, target ?? null);
        } else if (t.target !== (target ?? null)) {
          // another page to show: its failures are not this one's
          abort(t);
          t.target = target ?? null;
          t.failures = 0;
        }
        next.set(id, t);
      }
      for (const [id, t] of tiles) if (!next.has(id)) abort(t);
      tiles.clear();
      for (const [id, t] of next) tiles.set(id, t);
      pump();
    },
    setInView(id, inView) {
      const t = tiles.get(id);
      if (!t || t.inView === !!inView) return;
      t.inView = !!inView;
      pump();
    },
    /** No new grabs; those running are cancelled (not counted as failures). */
    pause() {
      if (paused) return;
      paused = true;
      for (const t of tiles.values()) abort(t);
      pump();
    },
    resume() {
      if (!paused) return;
      paused = false;
      pump();
    },
    get paused() {
      return paused;
    },
    /** {lastFrameAt, failures, running, inView} of a tile, or null. */
    tile(id) {
      const t = tiles.get(id);
      return t ? { lastFrameAt: t.lastFrameAt, failures: t.failures, running: !!t.run, inView: t.inView } : null;
    },
    stats() {
      return { running, maxRunning, started };
    },
    dispose() {
      disposed = true;
      for (const t of tiles.values()) abort(t);
      pump();
    },
  };
}
