// The live view's stream rules, without the page: when a stream should run, what its status reads,
// and whether an error is retried or ends the view. Pure: the time comes from an injected clock
// ({now()}), the stream from the caller, which tells it what happened (opened, a frame received or
// shown, an unreadable message, an error) and reads back what to do and say. The same rules hold on
// every path a frame takes (the frame worker, the page's own EventSource).

export const STREAM_DEFAULTS = Object.freeze({
  stallMs: 5000, // no frame for this long reads as a stall
  maxFailures: 3, // errors in a row without a frame between them end the view
});

/** Whether the stream should be open: Start pressed, a page to show, the card seen, the path known. */
export function streamWanted({ wanted, pageId, visible, pathKnown }) {
  return !!wanted && pageId !== null && pageId !== undefined && !!visible && !!pathKnown;
}

export function createStreamController({ clock, fps = 2, ...options } = {}) {
  const { stallMs, maxFailures } = { ...STREAM_DEFAULTS, ...options };
  let open = false;
  let openedAt = 0;
  let lastFrameAt = 0;
  let reconnecting = false;
  let failures = 0;
  let receivedAtError = 0;
  let received = 0;
  let unreadable = 0;
  let rate = fps;

  return {
    get open() {
      return open;
    },
    /** A new stream at `fps`: its status and its failures start afresh. */
    opened(at = clock.now(), streamFps = rate) {
      open = true;
      rate = streamFps;
      openedAt = at;
      lastFrameAt = 0;
      reconnecting = false;
      failures = 0;
      receivedAtError = 0;
      received = 0;
      unreadable = 0;
    },
    /** The stream (re)connected. */
    connected() {
      reconnecting = false;
    },
    /** A message with a frame arrived (before it is decoded): the stream works. */
    frameReceived() {
      received += 1;
      failures = 0;
      reconnecting = false;
    },
    /** A frame is on screen, `at` the time it arrived. */
    shown(at = clock.now()) {
      lastFrameAt = at;
      failures = 0;
      reconnecting = false;
    },
    /** A message without a frame we can read; `count` the total where the stream's reader keeps it. */
    unreadable(count) {
      unreadable = count === undefined ? unreadable + 1 : count;
    },
    /**
     * An error of the stream: `closed` when the browser gave up on it (an answer that is not an event
     * stream), else it retries; `receivedSoFar` the frames taken from it so far (the worker's count;
     * the page's own when absent). Returns 'retry' (it reconnects by itself) or 'stop'.
     */
    error({ closed, receivedSoFar = received }) {
      if (closed) return 'stop';
      const frameSinceError = receivedSoFar > receivedAtError;
      receivedAtError = receivedSoFar;
      failures = frameSinceError ? 1 : failures + 1;
      if (failures >= maxFailures) return 'stop';
      reconnecting = true;
      return 'retry';
    },
    closed() {
      open = false;
      reconnecting = false;
    },
    /** The status line while open, or null (the caller's own message shows then). */
    status(now = clock.now()) {
      if (!open) return null;
      const since = now - (lastFrameAt || openedAt);
      let text;
      if (reconnecting) text = 'Reconnecting…';
      else if (since >= stallMs) text = 'No frame for ' + Math.round(stallMs / 1000) + ' s';
      else if (!lastFrameAt) text = 'Connecting…';
      else text = 'Live · ' + rate + ' fps · last frame ' + (since / 1000).toFixed(1) + ' s ago';
      if (unreadable > 0) text += ' · ' + unreadable + ' unreadable frames';
      return text;
    },
  };
}
