// "Record" in the Live View card: records what the live view shows (a frame sink of live-view.js) into
// a video file, shows "REC", the elapsed time and the size while it runs, and lists the recordings of
// the page's life for download (the newest few; older ones are released). Owns `live-record`,
// `live-record-status`, `live-record-stamp` and `live-recordings`.
import { startRecording } from './recorder.js';
import {
  formatBytes, formatElapsed, keepNewest, RECORDING_CAP_BYTES, recordingStatusText, recordingUnsupportedReason, stopText,
} from './recording.js';

const STATUS_MS = 500;

const state = {
  target: null, // {browserId, pageId} while the live view streams, else null
  recording: null, // the running recording
  removeSink: null,
  timer: null,
  kept: [], // [{name, url, bytes, durationMs, frames, mimeType}] oldest first
  reason: null, // why recording cannot work here, or null
};

const byId = (id) => document.getElementById(id);

// A test hook: a smaller cap shows the cap's stop without recording 512 MiB.
const capBytes = () => {
  const given = Number(window.__vornRecordingCapBytes);
  return Number.isFinite(given) && given > 0 ? given : RECORDING_CAP_BYTES;
};

function renderButton() {
  const button = byId('live-record');
  if (!button) return;
  const on = state.recording !== null;
  button.disabled = state.reason !== null || (!on && state.target === null);
  button.setAttribute('aria-pressed', String(on));
  button.title = state.reason || (on ? 'Stop recording' : state.target === null ? 'Start the live view to record it' : 'Record the live view');
  button.classList.toggle('active', on);
}

function renderStatus(text) {
  const status = byId('live-record-status');
  if (!status) return;
  const on = state.recording !== null;
  const value = on ? recordingStatusText(Date.now() - state.recording.startedAt.getTime(), state.recording.bytes, state.recording.estimated) : text;
  if (value !== undefined && status.textContent !== value) status.textContent = value;
  status.classList.toggle('live-record-on', on);
}

function renderList() {
  const list = byId('live-recordings');
  if (!list) return;
  list.replaceChildren(...state.kept.map((rec) => {
    const item = document.createElement('li');
    const link = document.createElement('a');
    link.href = rec.url;
    link.download = rec.name;
    link.textContent = rec.name;
    link.className = 'live-recording';
    item.append(link, document.createTextNode(' · ' + formatElapsed(rec.durationMs) + ' · ' + formatBytes(rec.bytes)));
    return item;
  }));
}

function onEnd(file, cause) {
  clearInterval(state.timer);
  state.timer = null;
  if (state.removeSink) state.removeSink();
  state.removeSink = null;
  state.recording = null;
  if (file.blob) {
    const { keep, release } = keepNewest([...state.kept, { ...file, url: URL.createObjectURL(file.blob), blob: undefined }]);
    for (const old of release) URL.revokeObjectURL(old.url);
    state.kept = keep;
    renderList();
  }
  renderButton();
  renderStatus(stopText(cause, capBytes()));
}

function start() {
  if (state.recording || state.target === null || state.reason !== null) return;
  const { browserId, pageId } = state.target;
  let recording;
  try {
    recording = startRecording({ browserId, pageId, stamp: !byId('live-record-stamp') || byId('live-record-stamp').checked, capBytes: capBytes(), onEnd });
  } catch (err) {
    renderStatus(stopText('error'));
    return;
  }
  state.recording = recording;
  state.removeSink = state.addFrameSink({
    frame: (frame) => recording.frame(frame),
    // the stream closed: stopped, another page or rate, not seen, an outage. The file so far is kept.
    end: (cause) => recording.stop(cause),
  });
  state.timer = setInterval(() => renderStatus(), STATUS_MS);
  renderButton();
  renderStatus();
}

function stop(cause) {
  if (state.recording) state.recording.stop(cause);
}

/**
 * Follows the live view: `target` is {browserId, pageId} while its stream runs (Record is offered
 * then), null when it does not.
 */
export function setRecordTarget(target) {
  const same = (a, b) => (a === null ? b === null : b !== null && a.browserId === b.browserId && a.pageId === b.pageId);
  if (same(state.target, target)) return;
  state.target = target;
  renderButton();
}

/** `addFrameSink` is the live view's (live-view.js): a recording takes its frames from there. */
export function initRecorder({ addFrameSink }) {
  state.addFrameSink = addFrameSink;
  state.reason = recordingUnsupportedReason();
  const button = byId('live-record');
  if (!button) return;
  button.addEventListener('click', () => {
    if (state.recording) stop('record');
    else start();
  });
  renderButton();
}
