// The recordings' pure parts: file type and name, the status texts, which are kept, and the WebM
// duration fix on a small file of the shape Chromium's recorder writes.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  captureStamp, chooseMimeType, formatBytes, keepNewest, recordingFileName, recordingStatusText, recordingUnsupportedReason,
  stopText, webmHeadWithDuration,
} from '../../admin/web/recording.js';

test('MP4 where the browser records it, else WebM, else nothing; and why Record is disabled', () => {
  assert.equal(chooseMimeType(() => true), 'video/mp4');
  assert.equal(chooseMimeType((t) => t === 'video/webm'), 'video/webm');
  assert.equal(chooseMimeType(() => false), null);
  assert.equal(chooseMimeType((t) => {
    if (t === 'video/mp4') throw new Error('unknown');
    return true;
  }), 'video/webm');

  class Canvas {}
  Canvas.prototype.captureStream = () => {};
  const recorder = Object.assign(function MediaRecorder() {}, { isTypeSupported: () => true });
  const rows = [
    [{ HTMLCanvasElement: Canvas }, 'Recording needs MediaRecorder, which this browser lacks'],
    [{ MediaRecorder: recorder, HTMLCanvasElement: class {} }, 'Recording needs canvas capture (captureStream), which this browser lacks'],
    [{ MediaRecorder: Object.assign(function MediaRecorder() {}, { isTypeSupported: () => false }), HTMLCanvasElement: Canvas },
      'This browser records neither MP4 nor WebM'],
    [{ MediaRecorder: recorder, HTMLCanvasElement: Canvas }, null],
  ];
  for (const [scope, reason] of rows) assert.equal(recordingUnsupportedReason(scope), reason);
});

test('names, stamps and status texts', () => {
  const at = new Date(2024, 0, 2, 9, 3, 4, 56); // local time
  assert.equal(recordingFileName('b-1', 'p/2', at, 'video/mp4;codecs=vp9'), 'b-1-p_2-2024-01-02_09-03-04.mp4');
  assert.equal(recordingFileName('<x>', 'p', at, 'video/webm'), '_x_-p-2024-01-02_09-03-04.webm');
  assert.equal(captureStamp(at), '2024-01-02 09:03:04.056');
  for (const [bytes, text] of [[12, '12 B'], [16 * 1024, '16 KiB'], [1536 * 1024, '1.5 MiB'], [512 * 1024 ** 2, '512 MiB'], [3 * 1024 ** 3, '3 GiB']]) {
    assert.equal(formatBytes(bytes), text);
  }
  assert.equal(recordingStatusText(5400, 1536 * 1024), 'REC 0:05 · 1.5 MiB');
  assert.equal(recordingStatusText(3_725_000, 2048, true), 'REC 1:02:05 · up to 2 KiB');
  assert.equal(stopText('cap'), 'Recording stopped at 512 MiB');
  assert.equal(stopText('cap', 16 * 1024), 'Recording stopped at 16 KiB');
  assert.equal(stopText('record'), 'Recording stopped');
});

test('the newest five are kept; the rest are released oldest first', () => {
  const all = [1, 2, 3, 4, 5, 6, 7];
  assert.deepEqual(keepNewest(all), { keep: [3, 4, 5, 6, 7], release: [1, 2] });
  assert.deepEqual(keepNewest([1, 2]), { keep: [1, 2], release: [] });
});

// EBML: an element is its id, its size as a variable-length number, then its body
const vsize = (n) => [0x80 | n]; // sizes under 127 in one byte
const element = (id, body) => [...id, ...vsize(body.length), ...body];
const UNKNOWN = [0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff];

function webm({ withDuration = false } = {}) {
  const info = [
    ...element([0x2a, 0xd7, 0xb1], [0x0f, 0x42, 0x40]), // TimecodeScale 1,000,000 ns
    ...element([0x4d, 0x80], [...Buffer.from('Chrome')]), // MuxingApp
    ...(withDuration ? element([0x44, 0x89], [0x40, 0x8f, 0x40, 0, 0, 0, 0, 0]) : []),
  ];
  const cluster = [0x1f, 0x43, 0xb6, 0x75, ...UNKNOWN, 0xe7, 0x81, 0x00];
  return Uint8Array.from([
    ...element([0x1a, 0x45, 0xdf, 0xa3], element([0x42, 0x86], [1])), // EBML header, EBMLVersion 1
    0x18, 0x53, 0x80, 0x67, ...UNKNOWN, // Segment of unknown size, as a recording in pieces has
    ...element([0x15, 0x49, 0xa9, 0x66], info),
    ...element([0x16, 0x54, 0xae, 0x6b], [0xae, 0x80]), // Tracks
    ...cluster,
  ]);
}

function durationOf(bytes) {
  // the Info element's body: find Duration and read its float
  for (let i = 0; i + 11 <= bytes.length; i += 1) {
    if (bytes[i] === 0x44 && bytes[i + 1] === 0x89 && bytes[i + 2] === 0x88) {
      return new DataView(bytes.buffer, bytes.byteOffset + i + 3, 8).getFloat64(0);
    }
  }
  return null;
}

test('a WebM head gets its Duration, in the file\'s time scale, and nothing else changes', () => {
  const original = webm();
  const fixed = webmHeadWithDuration(original, 2345.5);
  assert.ok(fixed);
  assert.equal(fixed.length, original.length + 11);
  assert.equal(durationOf(fixed), 2345.5);
  // Info's size grew by the Duration element; what follows Info is byte for byte the same
  const infoAt = 9 + 12; // after the EBML header (9 bytes) and the Segment's id and size (12)
  assert.deepEqual([...fixed.subarray(infoAt, infoAt + 4)], [0x15, 0x49, 0xa9, 0x66]);
  assert.equal(fixed[infoAt + 4], original[infoAt + 4] + 11);
  assert.deepEqual([...fixed.subarray(fixed.length - 17)], [...original.subarray(original.length - 17)]);
  // one that has a Duration, or is no WebM, is left alone
  assert.equal(webmHeadWithDuration(webm({ withDuration: true }), 1), null);
  assert.equal(webmHeadWithDuration(Uint8Array.from([0x00, 0x00, 0x00, 0x20, 0x66, 0x74, 0x79, 0x70]), 1), null);
  assert.equal(webmHeadWithDuration(original.subarray(0, 20), 1), null, 'a head too short to hold Info');
});
