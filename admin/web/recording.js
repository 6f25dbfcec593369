// The live view's recordings without the page: which file type, the file's name, the status line, the
// size cap, the burned-in time, which recordings are kept, and the WebM duration fix. Pure functions;
// recorder.js does the recording itself.

/** Recording stops here: the file so far is kept. */
export const RECORDING_CAP_BYTES = 512 * 1024 * 1024;
/** Recordings kept (listed for download) at once: an older one is released when a new one ends. */
export const RECORDINGS_KEPT = 5;

/** MP4 where the browser records it, else WebM; null when it records neither. */
export function chooseMimeType(isTypeSupported) {
  for (const type of ['video/mp4', 'video/webm']) {
    try {
      if (isTypeSupported(type)) return type;
    } catch (err) {
      // a browser that throws for a type it does not know: try the next
    }
  }
  return null;
}

/** Why "Record" cannot work here, or null when it can. */
export function recordingUnsupportedReason(scope = globalThis) {
  if (typeof scope.MediaRecorder !== 'function') return 'Recording needs MediaRecorder, which this browser lacks';
  const canvas = scope.HTMLCanvasElement && scope.HTMLCanvasElement.prototype;
  if (!canvas || typeof canvas.captureStream !== 'function') return 'Recording needs canvas capture (captureStream), which this browser lacks';
  if (typeof scope.MediaRecorder.isTypeSupported !== 'function' || chooseMimeType((t) => scope.MediaRecorder.isTypeSupported(t)) === null) {
    return 'This browser records neither MP4 nor WebM';
  }
  return null;
}

const two = (n) => String(n).padStart(2, '0');

/** yyyy-MM-dd_HH-mm-ss in local time: the recording's start, in its file name. */
export function localStamp(date) {
  return date.getFullYear() + '-' + two(date.getMonth() + 1) + '-' + two(date.getDate())
    + '_' + two(date.getHours()) + '-' + two(date.getMinutes()) + '-' + two(date.getSeconds());
}

/** The burned-in capture time: local date and time to the millisecond. */
export function captureStamp(date) {
  return date.getFullYear() + '-' + two(date.getMonth() + 1) + '-' + two(date.getDate())
    + ' ' + two(date.getHours()) + ':' + two(date.getMinutes()) + ':' + two(date.getSeconds())
    + '.' + String(date.getMilliseconds()).padStart(3, '0');
}

const safePart = (value) => String(value).replace(/[^A-Za-z0-9._-]/g, '_');

/** <browser_id>-<page_id>-<local date-time>.<mp4|webm>, the ids reduced to what a file name may hold. */
export function recordingFileName(browserId, pageId, startedAt, mimeType) {
  const extension = String(mimeType).startsWith('video/mp4') ? 'mp4' : 'webm';
  return safePart(browserId) + '-' + safePart(pageId) + '-' + localStamp(startedAt) + '.' + extension;
}

/** 512 MiB, 1.5 MiB, 640 KiB, 12 B: the size a person reads. */
export function formatBytes(bytes) {
  const units = [['GiB', 1024 ** 3], ['MiB', 1024 ** 2], ['KiB', 1024]];
  for (const [unit, size] of units) {
    if (bytes >= size) {
      const value = bytes / size;
      return (Number.isInteger(value) ? String(value) : value.toFixed(1)) + ' ' + unit;
    }
  }
  return bytes + ' B';
}

/** m:ss (h:mm:ss from an hour on). */
export function formatElapsed(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? h + ':' + two(m) + ':' + two(s) : m + ':' + two(s);
}

/**
 * The status while recording: "REC 0:05 · 1.2 MiB"; "up to 1.2 MiB" where only a bound is known (a file
 * the recorder writes whole at its end).
 */
export function recordingStatusText(elapsedMs, bytes, bound = false) {
  return 'REC ' + formatElapsed(elapsedMs) + ' · ' + (bound ? 'up to ' : '') + formatBytes(bytes);
}

/** What the status says once a recording stopped, by its cause. */
export function stopText(cause, capBytes = RECORDING_CAP_BYTES) {
  switch (cause) {
    case 'cap':
      return 'Recording stopped at ' + formatBytes(capBytes);
    case 'stop':
      return 'Recording stopped with the live view';
    case 'change':
      return 'Recording stopped: another session, page or rate';
    case 'hidden':
      return 'Recording stopped: the live view is not shown';
    case 'outage':
      return 'Recording stopped: the browser service did not answer';
    case 'error':
      return 'Recording stopped: the browser\'s recorder failed';
    default:
      return 'Recording stopped';
  }
}

/** The recordings to keep and those to release, newest last, at most `kept` kept. */
export function keepNewest(recordings, kept = RECORDINGS_KEPT) {
  const cut = Math.max(0, recordings.length - kept);
  return { keep: recordings.slice(cut), release: recordings.slice(0, cut) };
}

// ---- The WebM duration fix ----
// A recording made in pieces has its header written before its end is known: its Segment's Info lacks
// a Duration, and a player shows no length and cannot seek well. The Info element is near the start, so
// only the first bytes change; the rest of the file is kept as the recorder made it.

const ID_SEGMENT = 0x18538067;
const ID_INFO = 0x1549a966;
const ID_TIMECODE_SCALE = 0x2ad7b1;
const ID_DURATION = 0x4489;

function readId(bytes, at) {
  const first = bytes[at];
  const length = first >= 0x80 ? 1 : first >= 0x40 ? 2 : first >= 0x20 ? 3 : first >= 0x10 ? 4 : 0;
  if (length === 0 || at + length > bytes.length) return null;
  let id = 0;
  for (let i = 0; i < length; i += 1) id = id * 256 + bytes[at + i];
  return { id, length };
}

function readSize(bytes, at) {
  const first = bytes[at];
  let length = 1;
  while (length <= 8 && !(first & (0x80 >> (length - 1)))) length += 1;
  if (length > 8 || at + length > bytes.length) return null;
  let value = first & (0xff >> length);
  let unknown = value === (0xff >> length);
  for (let i = 1; i < length; i += 1) {
    value = value * 256 + bytes[at + i];
    if (bytes[at + i] !== 0xff) unknown = false;
  }
  return { value: unknown ? null : value, length };
}

function sizeBytes(value, length) {
  const out = new Uint8Array(length);
  let rest = value;
  for (let i = length - 1; i >= 0; i -= 1) {
    out[i] = rest % 256;
    rest = Math.floor(rest / 256);
  }
  out[0] |= 0x80 >> (length - 1);
  return out;
}

function sizeLength(value) {
  let length = 1;
  while (length < 8 && value >= 2 ** (7 * length) - 1) length += 1;
  return length;
}

/**
 * The WebM file's first bytes (`head`, enough to hold its Info element) with a Duration of
 * `durationMs` added to Info, or null when the head is not such a file or has a Duration already.
 */
export function webmHeadWithDuration(head, durationMs) {
  let at = 0;
  const header = readId(head, at);
  if (!header || header.id !== 0x1a45dfa3) return null;
  const headerSize = readSize(head, at + header.length);
  if (!headerSize || headerSize.value === null) return null;
  at += header.length + headerSize.length + headerSize.value;
  const segment = readId(head, at);
  if (!segment || segment.id !== ID_SEGMENT) return null;
  const segmentSize = readSize(head, at + segment.length);
  if (!segmentSize) return null;
  at += segment.length + segmentSize.length;
  // the Segment's children until Info
  while (at < head.length) {
    const child = readId(head, at);
    const size = child && readSize(head, at + child.length);
    if (!child || !size || size.value === null) return null;
    const body = at + child.length + size.length;
    if (child.id !== ID_INFO) {
      at = body + size.value;
      continue;
    }
    const end = body + size.value;
    if (end > head.length) return null;
    let scale = 1000000;
    for (let p = body; p < end;) {
      const inner = readId(head, p);
      const innerSize = inner && readSize(head, p + inner.length);
      if (!inner || !innerSize || innerSize.value === null) return null;
      const value = p + inner.length + innerSize.length;
      if (inner.id === ID_DURATION) return null;
      if (inner.id === ID_TIMECODE_SCALE) {
        scale = 0;
        for (let i = 0; i < innerSize.value; i += 1) scale = scale * 256 + head[value + i];
      }
      p = value + innerSize.value;
    }
    const duration = new Uint8Array(11);
    duration.set([0x44, 0x89, 0x88]);
    new DataView(duration.buffer).setFloat64(3, (durationMs * 1000000) / scale);
    const newSize = size.value + duration.length;
    const length = Math.max(size.length, sizeLength(newSize));
    const out = new Uint8Array(head.length + duration.length + (length - size.length));
    let o = 0;
    out.set(head.subarray(0, at + child.length), o);
    o += at + child.length;
    out.set(sizeBytes(newSize, length), o);
    o += length;
    out.set(head.subarray(body, end), o);
    o += end - body;
    out.set(duration, o);
    o += duration.length;
    out.set(head.subarray(end), o);
    return out;
  }
  return null;
}
