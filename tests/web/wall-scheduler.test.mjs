// The wall's grab timing on a fake clock, against a fake service whose grabs succeed, fail or hang.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { createWallScheduler } from '../../admin/web/wall-scheduler.js';

class FakeClock {
  #now = 0;
  #timers = new Map();
  #next = 1;

  now() {
    return this.#now;
  }
  setTimeout(fn, ms) {
    const handle = this.#next++;
    this.#timers.set(handle, { at: this.#now + Math.max(0, ms), fn });
    return handle;
  }
  clearTimeout(handle) {
    this.#timers.delete(handle);
  }
  /** Lets `ms` pass, running each timer at its time and the promise callbacks it leads to. */
  async runFor(ms) {
    const end = this.#now + ms;
    await settled();
    for (;;) {
      let first = null;
      for (const [handle, timer] of this.#timers) {
        if (timer.at <= end && (first === null || timer.at < first[1].at)) first = [handle, timer];
      }
      if (!first) break;
      this.#timers.delete(first[0]);
      this.#now = first[1].at;
      first[1].fn();
      await settled();
    }
    this.#now = end;
  }
}

const settled = () => new Promise((resolve) => setImmediate(resolve));

/**
 * A service whose grabs behave as `behaviour(target, n)` says for the n-th grab of a target:
 * {ok|fail: ms} settles after ms, 'hang' never settles by itself; every grab settles ('cancelled') on
 * abort unless `stubborn`. Records each start and the most grabs open at once.
 */
function fakeService(clock, behaviour) {
  const service = { starts: [], open: 0, maxOpen: 0, discarded: [], results: [], pending: new Map() };
  service.grab = (target, signal) => {
    const n = service.starts.filter((s) => s.target === target).length;
    service.starts.push({ target, at: clock.now() });
    service.open += 1;
    service.maxOpen = Math.max(service.maxOpen, service.open);
    const how = behaviour(target, n);
    return new Promise((resolve, reject) => {
      const end = (fn, value) => {
        if (!service.pending.has(token)) return;
        service.pending.delete(token);
        service.open -= 1;
        fn(value);
      };
      const token = { resolve: (v) => end(resolve, v) };
      service.pending.set(token, target);
      if (how.ok !== undefined) clock.setTimeout(() => end(resolve, { target, n }), how.ok);
      if (how.fail !== undefined) clock.setTimeout(() => end(reject, Object.assign(new Error('no frame'), { reason: 'error' })), how.fail);
      if (!how.stubborn) signal.addEventListener('abort', () => end(reject, Object.assign(new Error('x'), { reason: 'cancelled' })));
    });
  };
  /** Settles the hanging grabs of `target` with a result. */
  service.release = (target) => {
    for (const [token, t] of service.pending) if (t === target) token.resolve({ target, late: true });
  };
  service.startsOf = (target) => service.starts.filter((s) => s.target === target).map((s) => s.at);
  return service;
}

function wall(behaviour, { ids = [], inView = ids, ...options } = {}) {
  const clock = new FakeClock();
  const service = fakeService(clock, behaviour);
  const scheduler = createWallScheduler({
    clock,
    grab: service.grab,
    onResult: (id, outcome) => service.results.push({ id, ...outcome }),
    discard: (result) => service.discarded.push(result),
    ...options,
  });
  scheduler.setTiles(ids.map((id) => ({ id, target: id })));
  for (const id of inView) scheduler.setInView(id, true);
  return { clock, service, scheduler };
}

const names = (n, prefix = 't') => Array.from({ length: n }, (_, i) => prefix + i);
const gaps = (times) => times.slice(1).map((t, i) => t - times[i]);

describe('WallScheduler', () => {
  test('AtMostThreeAtOnceFilledInListOrder', async () => {
    const { clock, service } = wall((target) => (target === 't1' ? { ok: 300 } : 'hang'), { ids: names(10) });
    await clock.runFor(0);
    assert.deepEqual(service.starts.map((s) => s.target), ['t0', 't1', 't2']);
    await clock.runFor(300);
    // t1's slot went to the next tile at once
    assert.deepEqual(service.starts.map((s) => [s.target, s.at]), [['t0', 0], ['t1', 0], ['t2', 0], ['t3', 300]]);
    assert.equal(service.maxOpen, 3);
  });

  const inTurn = [
    { name: 'two tiles, fast grabs: each every 2 s', tiles: 2, grabMs: 100, perTile: [30, 31] },
    { name: 'ten tiles, fast grabs: each every 2 s', tiles: 10, grabMs: 100, perTile: [30, 31] },
    { name: 'fifty tiles, 1 s grabs: limited by the three slots', tiles: 50, grabMs: 1000, perTile: [3, 4] },
  ];
  for (const row of inTurn) {
    test(`InTurnEachTileAtMostOncePerInterval: ${row.name}`, async () => {
      const { clock, service } = wall(() => ({ ok: row.grabMs }), { ids: names(row.tiles) });
      await clock.runFor(60_000);
      assert.ok(service.maxOpen <= 3);
      const counts = names(row.tiles).map((id) => service.startsOf(id).length);
      for (const id of names(row.tiles)) {
        assert.ok(gaps(service.startsOf(id)).every((g) => g >= 2000), `${id} started twice within 2 s`);
      }
      assert.ok(Math.min(...counts) >= row.perTile[0] && Math.max(...counts) <= row.perTile[1], `starts per tile: ${counts}`);
    });
  }

  test('OnlyTilesInViewAreGrabbed', async () => {
    const { clock, service, scheduler } = wall(() => ({ ok: 10 }), { ids: names(6), inView: ['t2', 't3'] });
    await clock.runFor(10_000);
    assert.deepEqual([...new Set(service.starts.map((s) => s.target))].sort(), ['t2', 't3']);
    const before = service.starts.length;
    scheduler.setInView('t2', false);
    scheduler.setInView('t5', true);
    assert.deepEqual(service.starts.slice(before).map((s) => s.target), ['t5'], 'a tile scrolled into view is grabbed at once');
    await clock.runFor(10_000);
    assert.ok(service.starts.slice(before).every((s) => s.target !== 't2'), 'a tile scrolled out is not refreshed');
  });

  // `outcomes`: what each grab of the one tile does; `starts`: when the grabs start
  const backOff = [
    { name: 'failures back off after the third', outcomes: ['fail', 'fail', 'fail', 'fail', 'fail'], starts: [0, 2000, 4000, 34_000, 64_000] },
    { name: 'a frame ends the run of failures', outcomes: ['fail', 'fail', 'ok', 'fail', 'fail', 'fail', 'fail'], starts: [0, 2000, 4000, 6000, 8000, 10_000, 40_000] },
    { name: 'no frame within 5 s counts as a failure', outcomes: ['hang', 'hang', 'hang', 'hang'], starts: [0, 5000, 10_000, 40_000] },
    { name: 'a success after backing off brings the interval back', outcomes: ['fail', 'fail', 'fail', 'ok', 'ok'], starts: [0, 2000, 4000, 34_000, 36_000] },
  ];
  for (const row of backOff) {
    test(`FailuresBackOff: ${row.name}`, async () => {
      const how = { fail: { fail: 50 }, ok: { ok: 50 }, hang: 'hang' };
      const { clock, service } = wall((_, n) => how[row.outcomes[n]] || 'hang', { ids: ['a'] });
      await clock.runFor(row.starts.at(-1) + 100);
      assert.deepEqual(service.startsOf('a'), row.starts);
      const reported = service.results.map((r) => (r.ok ? 'ok' : r.reason === 'timeout' ? 'hang' : 'fail'));
      assert.deepEqual(reported, row.outcomes.slice(0, reported.length));
      // each failure reports how many there were in a row
      let inARow = 0;
      for (const r of service.results) {
        inARow = r.ok ? 0 : inARow + 1;
        if (!r.ok) assert.equal(r.failures, inARow);
      }
    });
  }

  test('ManyFailingTilesRetryNoFaster', async () => {
    const ids = names(500);
    const { clock, service } = wall(() => ({ fail: 5 }), { ids });
    await clock.runFor(5 * 60_000);
    assert.ok(service.maxOpen <= 3);
    for (const id of ids) {
      const g = gaps(service.startsOf(id));
      assert.ok(g.slice(0, 2).every((x) => x >= 2000) && g.slice(2).every((x) => x >= 30_000), `${id}: ${g}`);
    }
    // backed off, all 500 together start at most twice a minute each
    const lastMinute = service.starts.filter((s) => s.at >= 4 * 60_000).length;
    assert.ok(lastMinute <= 2 * ids.length, `${lastMinute} starts in the last minute`);
  });

  test('PauseCancelsRunningGrabsAndResumeKeepsTheInterval', async () => {
    const { clock, service, scheduler } = wall(() => 'hang', { ids: names(5) });
    await clock.runFor(1000);
    scheduler.pause();
    await clock.runFor(0);
    assert.equal(service.open, 0, 'the running grabs were cancelled');
    assert.equal(service.results.length, 0, 'a cancelled grab is no failure');
    await clock.runFor(60_000);
    assert.equal(service.starts.length, 3, 'nothing starts while paused');

    const { clock: c2, service: s2, scheduler: w2 } = wall((_, n) => (n === 0 ? 'hang' : { ok: 10 }), { ids: names(5) });
    await c2.runFor(1000);
    w2.pause();
    w2.resume();
    await c2.runFor(0);
    // the two never grabbed start at once; the three cancelled ones wait for their 2 s
    assert.deepEqual(s2.starts.slice(3).map((s) => [s.target, s.at]), [['t3', 1000], ['t4', 1000]]);
    await c2.runFor(1000);
    assert.deepEqual(s2.starts.slice(5).map((s) => [s.target, s.at]), [['t0', 2000]]);
  });

  test('ASlotIsFreeOnlyWhenItsGrabHasSettled', async () => {
    const { clock, service, scheduler } = wall((target, n) => (n === 0 && target !== 't3' ? { stubborn: true } : { ok: 10 }), { ids: names(6) });
    await clock.runFor(0);
    scheduler.pause();
    scheduler.resume();
    await clock.runFor(10_000);
    assert.equal(service.starts.length, 3, 'grabs that ignore the abort keep their slots');
    service.release('t0');
    await clock.runFor(0);
    assert.deepEqual(service.discarded, [{ target: 't0', late: true }], 'a result that comes after a cancel is given back');
    assert.deepEqual(service.starts.slice(3).map((s) => s.target), ['t3']);
    assert.ok(service.maxOpen <= 3);
  });

  test('TilesFollowTheList', async () => {
    const { clock, service, scheduler } = wall((target) => (target === 'b' ? 'hang' : { ok: 10 }), { ids: ['a', 'b', 'c'] });
    await clock.runFor(500);
    // b goes while its grab runs, d comes in its place and is grabbed first, c's first page changes
    scheduler.setTiles([{ id: 'a', target: 'a' }, { id: 'd', target: 'd' }, { id: 'c', target: 'c2' }]);
    scheduler.setInView('d', true);
    await clock.runFor(0);
    assert.ok(![...service.pending.values()].includes('b'), "the gone tile's grab was cancelled");
    assert.deepEqual(service.starts.map((s) => [s.target, s.at]), [['a', 0], ['b', 0], ['c', 0], ['d', 500]]);
    assert.equal(scheduler.tile('b'), null);
    await clock.runFor(1600);
    assert.deepEqual(service.starts.slice(4).map((s) => s.target), ['a', 'c2'], 'the page that changed keeps its tile\'s interval');
    assert.ok(service.results.every((r) => r.id !== 'b'), 'nothing is reported for a tile that went');
    assert.equal(scheduler.tile('c').lastFrameAt, 2010);

    // a session without pages has a tile but nothing to grab
    scheduler.setTiles([{ id: 'e', target: null }]);
    scheduler.setInView('e', true);
    await clock.runFor(10_000);
    assert.equal(service.startsOf(null).length, 0);
  });

  test('AGrabThatThrowsIsAFailure', async () => {
    const clock = new FakeClock();
    const results = [];
    const scheduler = createWallScheduler({
      clock,
      grab: () => {
        throw new Error('worker gone');
      },
      onResult: (id, outcome) => results.push(outcome),
    });
    scheduler.setTiles([{ id: 'a', target: 'a' }]);
    scheduler.setInView('a', true);
    await clock.runFor(4000);
    assert.deepEqual(results.map((r) => [r.ok, r.reason, r.at]), [[false, 'error', 0], [false, 'error', 2000], [false, 'error', 4000]]);
  });
});
