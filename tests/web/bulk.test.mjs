// Acting on many sessions without a page: the selection of many, each session's arguments, the runner's
// limit and Cancel, and the outcome's line.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  callArguments, checkAll, checkRange, formTool, keepListed, pageFor, resultLine, runBulk, toggleChecked,
} from '../../admin/web/bulk.js';

const SHOWN = ['a', 'b', 'c', 'd', 'e'];

test('TogglesRangesAllAndWhatTheListingKeeps', () => {
  const cases = [
    ['toggle on', toggleChecked([], 'a'), ['a']],
    ['toggle off', toggleChecked(['a', 'b'], 'a'), ['b']],
    ['ids as text', toggleChecked(['7'], 7), []],
    ['range down checks all between', checkRange(['a'], SHOWN, 'b', 'd'), ['a', 'b', 'c', 'd']],
    ['range up, same', checkRange([], SHOWN, 'd', 'b'), ['b', 'c', 'd']],
    ['range onto a checked one unchecks it all', checkRange(['b', 'c', 'd', 'e'], SHOWN, 'b', 'd'), ['e']],
    ['no anchor shown: a toggle', checkRange([], SHOWN, 'zz', 'c'), ['c']],
    ['no anchor: a toggle', checkRange(['c'], SHOWN, null, 'c'), []],
    ['target not shown: nothing', checkRange(['a'], SHOWN, 'a', 'zz'), ['a']],
    ['all shown, hidden ones kept', checkAll(['x', 'b'], SHOWN), ['x', 'b', 'a', 'c', 'd', 'e']],
    ['the listing drops the gone', keepListed(['a', 'x', 'c'], [{ browser_id: 'a' }, { browser_id: 'c' }, null]), ['a', 'c']],
    ['an empty listing drops all', keepListed(['a'], []), []],
  ];
  for (const [name, got, want] of cases) assert.deepEqual(got, want, name);
  const same = ['a'];
  assert.equal(keepListed(same, [{ browser_id: 'a' }]), same, 'unchanged when none went, so the store sees no change');
});

test('EachSessionGetsItsOwnBrowserIdAndPage', () => {
  const navigate = {
    name: 'page_navigate',
    inputSchema: { type: 'object', properties: { browser_id: { type: 'string' }, page_id: { type: 'string' }, url: { type: 'string' } }, required: ['browser_id', 'page_id', 'url'] },
  };
  const close = { name: 'browser_close', inputSchema: { type: 'object', properties: { browser_id: { type: 'string' } }, required: ['browser_id'] } };
  const shown = formTool(navigate);
  assert.deepEqual(Object.keys(shown.inputSchema.properties), ['url']);
  assert.deepEqual(shown.inputSchema.required, ['url']);
  assert.deepEqual(Object.keys(navigate.inputSchema.properties), ['browser_id', 'page_id', 'url'], 'the tool itself untouched');

  const two = { browser_id: 's1', pages: [{ page_id: 'p1' }, { page_id: 'p2' }] };
  const cases = [
    [navigate, two, null, { url: 'u', browser_id: 's1', page_id: 'p1' }],
    [navigate, two, 'p2', { url: 'u', browser_id: 's1', page_id: 'p2' }],
    [navigate, two, 'other', { url: 'u', browser_id: 's1', page_id: 'p1' }],
    [navigate, { browser_id: 's2', pages: [] }, null, { url: 'u', browser_id: 's2' }],
    [close, two, 'p2', { url: 'u', browser_id: 's1' }],
    [navigate, { browser_id: 9, pages: [{ page_id: 0 }] }, null, { url: 'u', browser_id: '9', page_id: 0 }],
  ];
  for (const [tool, session, live, want] of cases) {
    assert.deepEqual(callArguments(tool, { url: 'u', browser_id: 'typed' }, session, live), want, `${tool.name} ${session.browser_id} ${live}`);
  }
  assert.equal(pageFor(undefined, null), null);
});

test('TheOutcomeLineIsTheFirstLineOfTextOrOfTheError', () => {
  const cases = [
    [{ ok: true, result: { content: [{ type: 'text', text: 'Closed s1\nmore' }] } }, 'Closed s1'],
    [{ ok: false, result: { isError: true, content: [{ type: 'image', data: '' }, { type: 'text', text: 'no such session: x' }] } }, 'no such session: x'],
    [{ ok: true, result: { content: [{ type: 'image', data: '' }] } }, '(1 item, no text)'],
    [{ ok: true, result: {} }, ''],
    [{ ok: false, result: null, error: { kind: 'cancelled', message: 'Cancelled\nby you' } }, 'Cancelled'],
    [null, ''],
  ];
  for (const [outcome, want] of cases) assert.equal(resultLine(outcome), want, JSON.stringify(outcome));
});

// A call whose end the test decides.
function fakeCalls() {
  const calls = [];
  const call = (target) => {
    let resolve;
    const done = new Promise((r) => {
      resolve = r;
    });
    const entry = { target, cancelled: false, finish: (outcome = { ok: true }) => resolve(outcome) };
    entry.cancel = () => {
      entry.cancelled = true;
      resolve({ ok: false, error: { kind: 'cancelled' } });
    };
    calls.push(entry);
    return { done, cancel: entry.cancel };
  };
  return { calls, call };
}

const tick = () => new Promise((r) => setImmediate(r));

test('AtMostThreeCallsAtOnceInOrderAndFinishedAfterTheLast', async () => {
  const { calls, call } = fakeCalls();
  const seen = [];
  const states = new Map();
  let most = 0;
  const run = runBulk(['a', 'b', 'c', 'd', 'e'], call, {
    onChange: (i, entry) => {
      seen.push(i + ':' + entry.state);
      states.set(i, entry.state);
      most = Math.max(most, [...states.values()].filter((state) => state === 'running').length);
    },
  });
  assert.deepEqual(calls.map((c) => c.target), ['a', 'b', 'c']);
  let finished = false;
  run.finished.then(() => (finished = true));
  calls[1].finish({ ok: false, error: { message: 'x' } });
  await tick();
  assert.deepEqual(calls.map((c) => c.target), ['a', 'b', 'c', 'd'], 'the next one once a slot frees');
  calls[0].finish();
  calls[2].finish();
  await tick();
  calls[3].finish();
  await tick();
  assert.equal(finished, false, 'one still running');
  calls[4].finish();
  await tick();
  assert.equal(finished, true);
  assert.ok(most <= 3, `${most} at once`);
  assert.deepEqual(run.entries.map((e) => [e.state, e.outcome.ok]), [['done', true], ['done', false], ['done', true], ['done', true], ['done', true]]);
  assert.equal(seen.filter((s) => s.endsWith(':running')).length, 5);
});

test('CancelDropsTheUnsentAndCancelsTheRunning', async () => {
  const { calls, call } = fakeCalls();
  const run = runBulk(['a', 'b', 'c', 'd', 'e'], call);
  calls[0].finish();
  await tick();
  assert.equal(calls.length, 4);
  run.cancel();
  await run.finished;
  assert.equal(calls.length, 4, 'nothing sent after Cancel');
  assert.deepEqual(calls.map((c) => c.cancelled), [false, true, true, true]);
  assert.deepEqual(run.entries.map((e) => e.state), ['done', 'done', 'done', 'done', 'cancelled']);
  assert.equal(run.entries[1].outcome.error.kind, 'cancelled');
  run.cancel(); // a second Cancel is harmless

  // a call that throws is an error outcome, the rest go on
  const failing = runBulk(['x', 'y'], (t) => {
    if (t === 'x') throw new Error('no client');
    return { done: Promise.resolve({ ok: true }), cancel() {} };
  });
  const entries = await failing.finished;
  assert.deepEqual(entries.map((e) => [e.state, e.outcome.ok]), [['done', false], ['done', true]]);
  assert.equal(entries[0].outcome.error.message, 'no client');
  assert.deepEqual((await runBulk([], call).finished), [], 'no targets: finished at once');
});
