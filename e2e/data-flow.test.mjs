// How the page's parts share their work, counted where it costs: the activity requests the stand-in
// receives for each kind of selection, and the frame workers a page starts for the live view and the
// wall together.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserSuite, freezeClock, waitFor, waitForText } from './support.mjs';

const SESSIONS = ['alpha', 'beta', 'gamma'].map((id) => ({ browser_id: id, pages: [{ page_id: id + '-1' }] }));
const ACTIVITY = SESSIONS.map((s, i) => ({ browser_id: s.browser_id, timestamp: Date.UTC(2024, 0, 2, 12, 0, i), command: 'cmd-' + s.browser_id }));

const suite = browserSuite('data-flow', {
  contextOptions: { timezoneId: 'UTC', locale: 'en-US', viewport: { width: 1280, height: 1000 } },
  prepare: async (stack) => {
    await stack.standin.setState({ sessions: SESSIONS, activity: ACTIVITY });
  },
});
const standin = () => suite.stack.standin;

/** The activity requests the stand-in received, by session, in order. */
const activityAsked = async () => (await standin().log()).requests
  .filter((r) => r.kind === 'rpc' && r.method === 'browser_get_session_activity')
  .map((r) => r.params.browser_id);
/** A refresh's last call (the Activity statistic's) as the stand-in counted it. */
const activityCounts = async () => (await standin().log()).requests.filter((r) => r.method === 'browser_get_activity').length;
const countOf = (list, id) => list.filter((x) => x === id).length;

async function openDashboard(hash = '') {
  const page = await suite.context.newPage();
  await page.addInitScript(() => {
    window.__workers = 0;
    const Original = window.Worker;
    if (Original) {
      window.Worker = class extends Original {
        constructor(...args) {
          super(...args);
          window.__workers += 1;
        }
      };
    }
  });
  await freezeClock(page);
  await page.goto(suite.stack.url + hash);
  await waitForText(page, '#activity-list .activity-cmd', 'cmd-alpha');
  // The activity shows before the first refresh has made its last call: counts read from here on must
  // not take that call for a later refresh's.
  await waitFor(async () => (await activityCounts()) >= 1, { message: "the first refresh's last call" });
  return page;
}

/**
 * Runs one refresh and waits until the stand-in has its last call: every request the page made
 * before it has arrived by then, so a count read afterwards is complete.
 */
async function settle(page) {
  const before = await activityCounts();
  await page.clock.runFor(3000);
  await waitFor(async () => (await activityCounts()) > before, { message: 'a refresh at the stand-in' });
}

describe('DataFlow', () => {
  test('TheAutomaticFirstSelectionAsksForItsActivityTwiceAndAUserSelectionOnce', async () => {
    const page = await openDashboard();
    await settle(page);
    // the first refresh's two (the selection and the refresh), then the settling refresh's one
    assert.deepEqual(await activityAsked(), ['alpha', 'alpha', 'alpha']);

    // [how the user selects, the session it selects]
    const selections = [
      ['a click on the list', 'beta', () => page.click('#sessions-list .session-item[data-browser-id="beta"]')],
      ['a key in the list', 'gamma', () => page.keyboard.press('ArrowDown')],
      ['a key on the page', 'beta', async () => {
        await page.locator('#refreshBtn').focus();
        await page.keyboard.press('k');
      }],
      ['a tile on the wall', 'alpha', async () => {
        await page.click('#sessions-view-wall');
        await page.click('#sessions-wall .wall-tile[data-browser-id="alpha"]');
      }],
      ['a changed hash', 'gamma', () => page.evaluate(() => {
        window.location.hash = '#session=gamma&view=list';
      })],
      ['the selected session again', 'gamma', async () => {
        await page.locator('#sessions-list .session-item[data-browser-id="gamma"]').waitFor();
        await page.click('#sessions-list .session-item[data-browser-id="gamma"]');
      }],
    ];
    for (const [how, id, select] of selections) {
      const before = await activityAsked();
      await select();
      await waitForText(page, '#selected-session-display', `(${id})`);
      await settle(page);
      const asked = (await activityAsked()).slice(before.length);
      // the selection's one and the settling refresh's one
      assert.deepEqual(asked, [id, id], how);
      assert.equal(await page.textContent('#activity-list .activity-cmd'), 'cmd-' + id, how);
    }
  });

  test('TheLiveViewAndTheWallShareOneFrameWorkerAndEachStreamFailsAlone', async () => {
    // beta's grabs fail; the live view (alpha) and the other tiles go on
    await standin().firstFrame({ browser_ids: ['beta'], fail: 404 });
    const page = await openDashboard('#view=wall&page=alpha-1&live=1');
    const liveSeq = () => page.evaluate(() => Number(document.getElementById('live-frame')?.dataset.frameSeq || 0));
    await waitFor(async () => (await liveSeq()) >= 1, { message: 'a live frame' });
    await waitFor(async () => Number(await page.getAttribute('.wall-tile[data-browser-id="gamma"]', 'data-thumbnails')) >= 1, { message: 'a thumbnail' });
    await waitFor(async () => Number(await page.getAttribute('.wall-tile[data-browser-id="beta"]', 'data-failures')) >= 1, { message: 'beta\'s grab to fail' });
    const seq = await liveSeq();
    await waitFor(async () => (await liveSeq()) > seq, { message: 'the live view to go on after the failure' });
    assert.match(await page.textContent('#live-status'), /^(Live|Connecting)/);
    assert.equal(await page.evaluate(() => window.__workers), 1);
  });
});
