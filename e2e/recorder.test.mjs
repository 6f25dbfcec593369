// Recording the live view: the file Chromium makes, played back by Chromium; why a recording stops;
// the size cap; a browser that cannot record. Frames from the stand-in's stream through the gateway,
// on real time (the recorder's timestamps are the browser's own).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserSuite, setPageVisibility, waitFor, waitForText } from './support.mjs';

const SESSIONS = [
  { browser_id: 'alpha', pages: [{ page_id: 'p-1' }, { page_id: 'p-2' }] },
  { browser_id: 'beta', pages: [{ page_id: 'q-1' }] },
];

const suite = browserSuite('recorder', {
  contextOptions: { timezoneId: 'UTC', locale: 'en-US', viewport: { width: 1280, height: 1000 } },
  prepare: async (stack) => {
    await stack.standin.setState({ sessions: SESSIONS, activity: [] });
  },
});
const standin = () => suite.stack.standin;

// Notes the time each frame the live view shows arrives (its element's sequence number changes).
function frameClock() {
  window.__shownAt = [];
  new MutationObserver(() => {
    const frame = document.getElementById('live-frame');
    const seq = frame && Number(frame.dataset.frameSeq);
    if (seq && window.__shownAt.at(-1)?.seq !== seq) window.__shownAt.push({ seq, at: Date.now() });
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-frame-seq'], childList: true });
}

async function openLive(hash, init = []) {
  const page = await suite.context.newPage();
  for (const script of [frameClock, ...init]) await page.addInitScript(script);
  await page.goto(suite.stack.url + hash);
  await waitFor(() => page.evaluate(() => window.__shownAt.length >= 1), { message: 'a first frame' });
  await waitFor(async () => !(await page.isDisabled('#live-record')), { message: 'Record offered' });
  return page;
}

const shown = (page) => page.evaluate(() => window.__shownAt.length);
const recordings = (page) => page.locator('#live-recordings a').evaluateAll((links) => links.map((a) => ({ name: a.download, url: a.href })));

/** Plays a recording in the page: its duration, and how many frames Chromium decoded playing it. */
const play = (page, url) => page.evaluate(async (src) => {
  const video = document.createElement('video');
  video.muted = true;
  video.src = src;
  document.body.append(video);
  await new Promise((resolve, reject) => {
    video.onloadedmetadata = resolve;
    video.onerror = () => reject(new Error('not playable: ' + (video.error && video.error.message)));
  });
  const duration = video.duration;
  let frames = 0;
  const count = () => {
    frames += 1;
    video.requestVideoFrameCallback(count);
  };
  video.requestVideoFrameCallback(count);
  await video.play();
  await new Promise((resolve) => (video.onended = resolve));
  const quality = video.getVideoPlaybackQuality();
  // seekable over its whole length: a seek to the middle lands there
  const seekableEnd = video.seekable.length === 1 ? video.seekable.end(0) : null;
  video.currentTime = duration / 2;
  await new Promise((resolve) => (video.onseeked = resolve));
  const seekedTo = video.currentTime;
  video.remove();
  return { duration, seekableEnd, seekedTo, frames, decoded: quality.totalVideoFrames, dropped: quality.droppedVideoFrames };
}, url);

describe('Recorder', () => {
  // [path, scripts before the page's, file extension]
  const paths = [
    ['worker', [], 'mp4'],
    ['img', [() => delete window.Worker], 'mp4'],
    // the worker's bitmaps put into the page's own canvas, where it cannot hand one over
    ['worker-page', [() => delete HTMLCanvasElement.prototype.transferControlToOffscreen], 'mp4'],
    ['webm', [() => {
      const supported = MediaRecorder.isTypeSupported.bind(MediaRecorder);
      MediaRecorder.isTypeSupported = (type) => !String(type).startsWith('video/mp4') && supported(type);
    }], 'webm'],
  ];
  for (const [name, init, extension] of paths) {
    test(`TheFilePlaysWithTheRecordedDurationAndFrames[${name}]`, async () => {
      const page = await openLive('#session=alpha&page=p-2&live=1', init);
      await page.selectOption('#live-fps', '10');
      await waitFor(async () => (await standin().streams()).openStreams.some((s) => s.fps === 10), { message: 'the 10 fps stream' });
      // frames stop while the recording starts and stops, so that the frames recorded are known exactly
      await standin().stream({ paused: true });
      const before = await shown(page);
      await page.click('#live-record');
      assert.equal(await page.getAttribute('#live-record', 'aria-pressed'), 'true');
      await waitFor(async () => /^REC 0:0\d · (up to )?\d/.test(await page.textContent('#live-record-status')), { message: 'REC' });
      await standin().stream({ paused: false });
      await waitFor(async () => (await shown(page)) >= before + 25, { message: '25 frames', timeout: 20_000 });
      await standin().stream({ paused: true });
      const times = await page.evaluate(() => window.__shownAt.map((f) => f.at));
      const recorded = times.slice(before);
      await page.click('#live-record');
      await waitForText(page, '#live-record-status', 'Recording stopped');
      assert.equal(await page.getAttribute('#live-record', 'aria-pressed'), 'false');
      assert.equal(await shown(page), times.length, 'no frame came meanwhile');

      const [file] = await recordings(page);
      assert.match(file.name, new RegExp(`^alpha-p-2-\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d\\.${extension}$`));
      const played = await play(page, file.url);
      const span = (recorded.at(-1) - recorded[0]) / 1000;
      // within one frame interval (0.1 s at 10 fps) of the time from the first frame to the last
      assert.ok(Math.abs(played.duration - span) <= 0.1 + 0.02, `duration ${played.duration} s against ${span} s`);
      assert.equal(played.decoded, recorded.length, `frames in the file (${JSON.stringify(played)})`);
      assert.ok(Math.abs(played.seekableEnd - played.duration) < 0.05, `seekable to its end (${JSON.stringify(played)})`);
      assert.ok(Math.abs(played.seekedTo - played.duration / 2) <= 0.1, `a seek lands where asked (${JSON.stringify(played)})`);
    });
  }

  test('ARecordingStopsOnEachCauseKeepsItsFileAndTheNewestFiveStay', async () => {
    const page = await openLive('#session=alpha&page=p-1&live=1');
    const steps = [
      ['Record again', () => page.click('#live-record'), 'Recording stopped'],
      ['another rate', () => page.selectOption('#live-fps', '5'), 'Recording stopped: another session, page or rate'],
      ['another page', () => page.selectOption('#live-page-select', 'p-2'), 'Recording stopped: another session, page or rate'],
      ['another session', () => page.click('#sessions-list .session-item[data-browser-id="beta"]'), 'Recording stopped: another session, page or rate'],
      ['another tab', () => page.getByRole('tab', { name: 'API' }).click(), 'Recording stopped: the live view is not shown'],
      ['a hidden page', () => setPageVisibility(page, false), 'Recording stopped: the live view is not shown'],
      ['Stop', () => page.click('#live-toggle'), 'Recording stopped with the live view'],
    ];
    const resume = async () => {
      if (await page.locator('#tab-sessions.active').count() === 0) await page.getByRole('tab', { name: 'Sessions' }).click();
      await setPageVisibility(page, true);
      if ((await page.textContent('#live-toggle')).trim() === 'Start') await page.click('#live-toggle');
      await waitFor(async () => !(await page.isDisabled('#live-record')), { message: 'Record offered again' });
    };
    const made = [];
    for (const [cause, act, text] of steps) {
      await resume();
      const at = await shown(page);
      await page.click('#live-record');
      await waitFor(async () => (await shown(page)) >= at + 2, { message: `${cause}: frames recorded` });
      await act();
      await waitForText(page, '#live-record-status', text);
      assert.equal(await page.getAttribute('#live-record', 'aria-pressed'), 'false', cause);
      await waitFor(async () => (await recordings(page)).length === Math.min(made.length + 1, 5), { message: `${cause}: its file listed` });
      made.push((await recordings(page)).at(-1));
    }
    // the two oldest were released: their URLs no longer read
    const listed = await recordings(page);
    assert.deepEqual(listed.map((r) => r.url), made.slice(2).map((r) => r.url));
    const reads = (url) => page.evaluate((u) => fetch(u).then(() => true, () => false), url);
    assert.equal(await reads(made[0].url), false);
    assert.equal(await reads(made.at(-1).url), true);
    // each named for the page it recorded: p-1 until the page changed, beta's page after the session did
    const pages = ['alpha-p-1', 'alpha-p-2', 'beta-q-1', 'beta-q-1', 'beta-q-1'];
    listed.forEach((r, i) => assert.ok(r.name.startsWith(pages[i] + '-20'), r.name));
  });

  test('TheSizeCapStopsTheRecordingAndKeepsTheFile', async () => {
    const page = await openLive('#session=alpha&page=p-1&live=1', [() => {
      window.__vornRecordingCapBytes = 16 * 1024;
    }]);
    await page.selectOption('#live-fps', '10');
    await page.click('#live-record');
    await waitForText(page, '#live-record-status', 'Recording stopped at 16 KiB', 20_000);
    const [file] = await recordings(page);
    // the file so far is kept and plays
    assert.ok((await play(page, file.url)).duration > 0);
  });

  test('WithoutMediaRecorderRecordIsDisabledAndSaysWhy', async () => {
    const page = await suite.context.newPage();
    await page.addInitScript(() => delete window.MediaRecorder);
    await page.goto(suite.stack.url + '#session=alpha&page=p-1&live=1');
    await page.locator('#live-frame').waitFor({ state: 'attached' });
    assert.equal(await page.isDisabled('#live-record'), true);
    assert.equal(await page.getAttribute('#live-record', 'title'), 'Recording needs MediaRecorder, which this browser lacks');
  });
});
