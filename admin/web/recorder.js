// One recording of the live view: a canvas of the frame's size, fed one frame per frame that arrived
// (captureStream(0) and requestFrame(), so frames keep their real spacing and a gap stays a gap), each
// with its capture time burned into a corner when asked, encoded by MediaRecorder. The recorded data is
// held as the recorder's chunks only, never as frames; it stops by itself at the size cap.
import { captureStamp, chooseMimeType, recordingFileName, RECORDING_CAP_BYTES, webmHeadWithDuration } from './recording.js';

// the recorder hands its data over this often: the size so far and the cap need it
const CHUNK_MS = 1000;
// The encoder's target. Where the recorder holds the whole file until it stops (MP4 in Chromium writes
// it at the end), the size so far is not known: this rate times the time gives a bound instead, which
// the encoder keeps under with screenshots (by far: 9 KiB against a bound of 760 KiB for 2 s at 2 fps),
// so the cap stops such a recording early, never late.
const VIDEO_BITS_PER_SECOND = 2_500_000;
// the head of a WebM file that holds its Info element, by a wide margin
const WEBM_HEAD_BYTES = 64 * 1024;

/**
 * Starts a recording for the page `pageId` of `browserId`. `stamp` burns each frame's capture time
 * in; `capBytes` stops it there; `onEnd({blob, name, mimeType, bytes, durationMs, frames, startedAt},
 * cause)` hears of its end, with the file (null when nothing was recorded).
 */
export function startRecording({ browserId, pageId, stamp = true, capBytes = RECORDING_CAP_BYTES, onEnd, now = () => Date.now() }) {
  const mimeType = chooseMimeType((type) => MediaRecorder.isTypeSupported(type));
  const canvas = document.createElement('canvas');
  const context = canvas.getContext('2d');
  const stream = canvas.captureStream(0);
  const track = stream.getVideoTracks()[0];
  const recorder = new MediaRecorder(stream, { mimeType, videoBitsPerSecond: VIDEO_BITS_PER_SECOND });
  // MP4 is written whole at the end; WebM comes in pieces as it is recorded
  const estimated = String(mimeType).startsWith('video/mp4');
  let capTimer = null;
  const chunks = [];
  const startedAt = new Date(now());
  let bytes = 0;
  let frames = 0;
  let firstAt = null;
  let lastAt = null;
  let cause = null;
  let ended = false;

  recorder.addEventListener('dataavailable', (event) => {
    if (!event.data || event.data.size === 0) return;
    chunks.push(event.data);
    bytes += event.data.size;
    if (sizeSoFar() >= capBytes && cause === null) stop('cap');
  });
  recorder.addEventListener('error', () => stop('error'));
  recorder.addEventListener('stop', async () => {
    clearInterval(capTimer);
    track.stop();
    const type = recorder.mimeType || mimeType;
    // one frame's worth after the last one: the last frame shows for as long as the ones before it did
    const durationMs = frames === 0 ? 0 : lastAt - firstAt + (frames > 1 ? (lastAt - firstAt) / (frames - 1) : 0);
    let blob = chunks.length === 0 ? null : new Blob(chunks, { type });
    chunks.length = 0;
    if (blob && type.startsWith('video/webm')) blob = await withWebmDuration(blob, durationMs);
    ended = true;
    onEnd({ blob, name: recordingFileName(browserId, pageId, startedAt, type), mimeType: type, bytes: blob ? blob.size : 0, durationMs, frames, startedAt }, cause);
  });

  function sizeSoFar() {
    if (!estimated) return bytes;
    return Math.max(bytes, Math.round(((now() - startedAt.getTime()) / 1000) * (VIDEO_BITS_PER_SECOND / 8)));
  }

  function stop(why) {
    if (cause !== null) return;
    cause = why;
    if (recorder.state !== 'inactive') recorder.stop();
  }

  recorder.start(CHUNK_MS);
  if (estimated) {
    capTimer = setInterval(() => {
      if (cause === null && sizeSoFar() >= capBytes) stop('cap');
    }, CHUNK_MS);
  }

  return {
    mimeType,
    startedAt,
    /** The size so far: exact, or (`estimated`) the bound from the encoder's rate. */
    get bytes() {
      return sizeSoFar();
    },
    estimated,
    get frames() {
      return frames;
    },
    get recording() {
      return cause === null;
    },
    get ended() {
      return ended;
    },
    /** One frame as it arrived: `source` is anything drawImage takes, `at` its arrival (a Date). */
    frame({ source, at, width, height }) {
      if (cause !== null || !width || !height) return;
      if (canvas.width !== width) canvas.width = width;
      if (canvas.height !== height) canvas.height = height;
      context.drawImage(source, 0, 0, width, height);
      if (stamp) burnIn(context, captureStamp(at), width, height);
      track.requestFrame();
      frames += 1;
      if (firstAt === null) firstAt = at.getTime();
      lastAt = at.getTime();
    },
    stop,
  };
}

// the capture time in the lower right corner, white on a dark box, large enough to read at the
// frame's own size
function burnIn(context, text, width, height) {
  const size = Math.max(12, Math.round(height / 40));
  context.font = size + 'px monospace';
  const textWidth = context.measureText(text).width;
  const pad = Math.round(size / 3);
  const x = width - textWidth - 3 * pad;
  const y = height - size - 3 * pad;
  context.fillStyle = 'rgba(0, 0, 0, 0.7)';
  context.fillRect(x, y, textWidth + 2 * pad, size + 2 * pad);
  context.fillStyle = '#fff';
  context.textBaseline = 'top';
  context.fillText(text, x + pad, y + pad);
}

async function withWebmDuration(blob, durationMs) {
  try {
    const head = new Uint8Array(await blob.slice(0, WEBM_HEAD_BYTES).arrayBuffer());
    const fixed = webmHeadWithDuration(head, durationMs);
    return fixed ? new Blob([fixed, blob.slice(WEBM_HEAD_BYTES)], { type: blob.type }) : blob;
  } catch (err) {
    return blob; // the file as recorded: it plays, only without a length
  }
}
