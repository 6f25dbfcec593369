// What a refresh does to the document: answers that arrive out of order, and refreshes that bring nothing new.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserSuite, countAnswers, freezeClock, trackRequests, waitFor, waitForText } from './support.mjs';

const entry = (browserId, second, command) => ({
  browser_id: browserId,
  timestamp: Date.UTC(2024, 0, 2, 10, 0, second),
  command,
  args_summary: `${command} of ${browserId}`,
});

const SESSIONS = [
  { browser_id: 'A', pages: [{ page_id: 'a-1' }] },
  { browser_id: 'B', pages: [{ page_id: 'b-1' }, { page_id: 'b-2' }] },
  { browser_id: 'C', pages: [] },
];
const ACTIVITY = [entry('A', 1, 'navigate'), entry('B', 2, 'click'), entry('A', 3, 'type'), entry('C', 4, 'hover')];

const suite = browserSuite('refresh-rendering', {
  contextOptions: { timezoneId: 'UTC', locale: 'en-US' },
  prepare: (stack) => stack.standin.setState({ sessions: SESSIONS, activity: ACTIVITY }),
});

async function openDashboard() {
  const page = await suite.context.newPage();
  const requests = trackRequests(page);
  const answers = await countAnswers(page);
  await freezeClock(page);
  await page.goto(suite.stack.url);
  await waitForText(page, '#activity-list .activity-item:first-child .activity-cmd', 'type');
  // the poller's first check makes calls of its own; let it finish
  await waitFor(() => page.evaluate(() => window._connectionStatusState === 'connected'));
  return { page, requests, answers };
}

const commands = (page) => page.locator('#activity-list .activity-cmd').allTextContents();

const held = async (count) =>
  waitFor(async () => {
    const log = await suite.stack.standin.log();
    return log.held.length === count && log.heldParams;
  }, { message: `${count} held requests` });

describe('OutOfOrderActivity', () => {
  test('LateAnswerForAnotherSessionIsDropped', async () => {
    const { page, answers } = await openDashboard();
    await suite.stack.standin.fault('browser_get_session_activity', { hold: true });
    await page.locator('.session-item[data-browser-id="B"]').click();
    await held(1);
    await page.locator('.session-item[data-browser-id="C"]').click();
    assert.deepEqual(await held(2), [{ browser_id: 'B' }, { browser_id: 'C' }]);

    // C's answer comes first, then B's late one: the log must stay C's, as the header says
    await suite.stack.standin.release('browser_get_session_activity', 'last');
    await waitForText(page, '#activity-list .activity-item:first-child .activity-cmd', 'hover');
    const read = await answers('browser_get_session_activity');
    await suite.stack.standin.release('browser_get_session_activity', 'first');
    await waitFor(async () => (await answers('browser_get_session_activity')) === read + 1, { message: 'the late answer read' });
    assert.equal(await page.textContent('#selected-session-display'), '(C)');
    assert.deepEqual(await commands(page), ['hover']);
    assert.equal(await page.isEnabled('#export-activity-json'), true);
  });

  test('OfTwoAnswersForTheSelectedSessionTheLaterRequestWins', async () => {
    const { page, requests, answers } = await openDashboard();
    await suite.stack.standin.fault('browser_get_session_activity', { hold: true });
    await page.click('#refreshBtn');
    await held(1);
    await page.locator('.session-item[data-browser-id="A"]').click();
    assert.deepEqual(await held(2), [{ browser_id: 'A' }, { browser_id: 'A' }]);

    // the later request is answered first with newer data, the earlier one last with older data
    await suite.stack.standin.setState({ activity: ACTIVITY.concat([entry('A', 5, 'screenshot')]) });
    await suite.stack.standin.release('browser_get_session_activity', 'last');
    await waitForText(page, '#activity-list .activity-item:first-child .activity-cmd', 'screenshot');
    await suite.stack.standin.setState({ activity: ACTIVITY });
    const read = await answers('browser_get_session_activity');
    await suite.stack.standin.release('browser_get_session_activity', 'first');
    await waitFor(async () => (await answers('browser_get_session_activity')) === read + 1, { message: 'the late answer read' });
    // the refresh that waited for the earlier answer goes on to its last call
    await waitFor(() => requests.count('browser_get_activity') === 2);
    assert.deepEqual(await commands(page), ['screenshot', 'type', 'navigate']);
  });

  test('OfTwoOverlappingRefreshesTheLaterSessionsAnswerWins', async () => {
    const { page, answers } = await openDashboard();
    await suite.stack.standin.fault('browser_list_sessions', { hold: true });
    await page.click('#refreshBtn');
    await held(1);
    // the timer does not wait for a slow service: the next refresh asks while the first still waits
    await page.clock.runFor(3000);
    await held(2);

    // the later request is answered first with newer data, the earlier one last with older data
    await suite.stack.standin.setState({ sessions: SESSIONS.slice(0, 1) });
    await suite.stack.standin.release('browser_list_sessions', 'last');
    await waitForText(page, '#stat-sessions', '1');
    await suite.stack.standin.setState({ sessions: SESSIONS });
    const read = await answers('browser_list_sessions');
    await suite.stack.standin.release('browser_list_sessions', 'first');
    await waitFor(async () => (await answers('browser_list_sessions')) === read + 1, { message: 'the late answer read' });
    assert.equal(await page.textContent('#stat-sessions'), '1');
    const ids = await page.locator('#sessions-list .session-item').evaluateAll((els) => els.map((el) => el.dataset.browserId));
    assert.deepEqual(ids, ['A']);
  });
});

/** Starts recording every change below the two lists. */
const observe = (page) =>
  page.evaluate(() => {
    window.__mutations = [];
    const observer = new MutationObserver((records) => {
      for (const r of records) {
        window.__mutations.push({
          type: r.type,
          target: r.target.className || r.target.nodeName,
          added: [...r.addedNodes].map((n) => n.textContent),
          removed: [...r.removedNodes].map((n) => n.textContent),
          attribute: r.attributeName,
        });
      }
    });
    for (const id of ['sessions-list', 'activity-list']) {
      observer.observe(document.getElementById(id), { subtree: true, childList: true, attributes: true, characterData: true });
    }
    // every element now present, to tell later whether it was kept
    window.__before = new Set(document.querySelectorAll('#sessions-list *, #activity-list *'));
  });

const mutations = (page) => page.evaluate(() => window.__mutations);

async function refreshAndSettle(page, requests) {
  const done = requests.count('browser_get_activity') + 1;
  await page.clock.runFor(3000);
  await waitFor(() => requests.count('browser_get_activity') === done, { message: 'refresh finished' });
}

const listsHtml = (page) =>
  page.evaluate(() => [document.getElementById('sessions-list').innerHTML, document.getElementById('activity-list').innerHTML]);

describe('KeyedRefresh', () => {
  test('UnchangedRefreshMutatesNothing', async () => {
    const { page, requests } = await openDashboard();
    await observe(page);
    await refreshAndSettle(page, requests);
    await refreshAndSettle(page, requests);
    assert.deepEqual(await mutations(page), []);

    // the same holds while a filter hides some sessions and while it hides all of them
    for (const q of ['b', 'nothing matches']) {
      await page.fill('#session-search', q);
      await observe(page);
      await refreshAndSettle(page, requests);
      assert.deepEqual(await mutations(page), [], q);
    }
  });

  test('ChangedRefreshTouchesOnlyWhatChanged', async () => {
    const { page, requests } = await openDashboard();
    await observe(page);

    // B gains a page, D comes, C goes; A's activity gains a newer entry and loses the oldest to the cap
    await suite.stack.standin.setState({
      sessions: [SESSIONS[0], { browser_id: 'B', pages: [...SESSIONS[1].pages, { page_id: 'b-3' }] }, { browser_id: 'D', pages: [] }],
      activity: ACTIVITY.slice(1).concat([entry('A', 6, 'wait_for')]),
    });
    await refreshAndSettle(page, requests);
    await waitFor(async () => (await commands(page))[0] === 'wait_for', { message: 'new entry shown' });

    const changes = await mutations(page);
    const list = (target) => changes.filter((m) => m.target === target && m.type === 'childList');
    // the sessions list: C removed and D added; B's item was updated in place
    assert.deepEqual(list('sessions-list').map((m) => [m.added, m.removed]), [[[], ['C 0 page(s)']], [['D 0 page(s)'], []]]);
    assert.deepEqual(list('session-item').map((m) => m.added.join('')), ['B 3 page(s)b-1, b-2, b-3']);
    assert.ok(changes.every((m) => m.type === 'childList'), JSON.stringify(changes));
    assert.equal(
      await page.evaluate(() => ['A', 'B'].every((id) => window.__before.has(document.querySelector(`.session-item[data-browser-id="${id}"]`)))),
      true,
    );
    // the activity wrapper: one entry in at the top, one out at the bottom, nothing else
    const activity = changes.filter((m) => m.target === 'DIV' && m.type === 'childList');
    assert.deepEqual(activity.map((m) => [m.added.length, m.removed.length]).sort(), [[0, 1], [1, 0]]);
    assert.deepEqual(await commands(page), ['wait_for', 'type']);

    // the result is what a page built from scratch shows
    const kept = await listsHtml(page);
    const fresh = await suite.context.newPage();
    await freezeClock(fresh);
    await fresh.goto(suite.stack.url);
    await waitFor(async () => (await commands(fresh))[0] === 'wait_for', { message: 'fresh page' });
    assert.deepEqual(await listsHtml(fresh), kept);
  });
});
