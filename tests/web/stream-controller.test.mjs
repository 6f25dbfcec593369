// The live view's stream rules on a fake clock: the status line, reconnects and giving up, stalls.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createStreamController, streamWanted } from '../../admin/web/stream-controller.js';

function controller(options = {}) {
  const clock = { t: 10_000, now() { return this.t; } };
  return { clock, stream: createStreamController({ clock, fps: 2, ...options }) };
}

test('the status follows the stream: connecting, live with the last frame\'s age, a stall, unreadable frames', () => {
  const { clock, stream } = controller();
  assert.equal(stream.status(), null, 'closed: the caller\'s message shows');
  stream.opened();
  assert.equal(stream.status(), 'Connecting…');
  clock.t += 4999;
  assert.equal(stream.status(), 'Connecting…');
  clock.t += 1;
  assert.equal(stream.status(), 'No frame for 5 s', 'no first frame within 5 s');
  stream.frameReceived();
  stream.shown(clock.t - 200); // the frame's arrival, not the time it was drawn
  assert.equal(stream.status(), 'Live · 2 fps · last frame 0.2 s ago');
  stream.unreadable();
  stream.unreadable();
  assert.equal(stream.status(), 'Live · 2 fps · last frame 0.2 s ago · 2 unreadable frames');
  stream.unreadable(7); // the worker's own count replaces the page's
  clock.t += 5000;
  assert.equal(stream.status(), 'No frame for 5 s · 7 unreadable frames');
  // a new stream starts afresh, at its own rate
  stream.opened(clock.t, 10);
  assert.equal(stream.status(), 'Connecting…');
  stream.shown();
  assert.equal(stream.status(), 'Live · 10 fps · last frame 0.0 s ago');
  stream.closed();
  assert.equal(stream.status(), null);
});

test('errors are retried until three come in a row without a frame between them', () => {
  // each row: the events of one stream and the answer to its last error
  const rows = [
    [['error'], 'retry'],
    [['error', 'error'], 'retry'],
    [['error', 'error', 'error'], 'stop'],
    // a frame between errors starts the count again
    [['error', 'error', 'frame', 'error', 'error'], 'retry'],
    [['error', 'frame', 'error', 'error', 'error'], 'stop'],
    // a closed stream is not retried by the browser: the view ends at once
    [['closed'], 'stop'],
  ];
  for (const [events, expected] of rows) {
    const { stream } = controller();
    stream.opened();
    let answer = null;
    for (const event of events) {
      if (event === 'frame') stream.frameReceived();
      else answer = stream.error({ closed: event === 'closed' });
    }
    assert.equal(answer, expected, events.join(' '));
  }
});

test('on the worker path the worker\'s count of frames tells whether one came between errors', () => {
  const { stream } = controller();
  stream.opened();
  assert.equal(stream.error({ closed: false, receivedSoFar: 0 }), 'retry');
  assert.equal(stream.status(), 'Reconnecting…');
  assert.equal(stream.error({ closed: false, receivedSoFar: 4 }), 'retry', 'frames came: the count starts again');
  assert.equal(stream.error({ closed: false, receivedSoFar: 4 }), 'retry');
  assert.equal(stream.error({ closed: false, receivedSoFar: 4 }), 'stop');
});

test('a reconnect or a frame ends "Reconnecting…"', () => {
  for (const settle of ['connected', 'frameReceived', 'shown']) {
    const { stream } = controller();
    stream.opened();
    stream.error({ closed: false });
    assert.equal(stream.status(), 'Reconnecting…', settle);
    stream[settle]();
    assert.notEqual(stream.status(), 'Reconnecting…', settle);
  }
});

test('the stream runs only when started, with a page, seen, and on a known path', () => {
  const on = { wanted: true, pageId: 'p-1', visible: true, pathKnown: true };
  assert.equal(streamWanted(on), true);
  for (const [key, value] of [['wanted', false], ['pageId', null], ['visible', false], ['pathKnown', false]]) {
    assert.equal(streamWanted({ ...on, [key]: value }), false, key);
  }
});
