// The view state in the location hash: deep links restore it, every change rewrites it in place.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserSuite, waitFor, waitForText } from './support.mjs';

const SESSIONS = [
  { browser_id: 'alpha', pages: [{ page_id: 'p-1' }] },
  { browser_id: 'beta&co', pages: [{ page_id: 'checkout-7' }] },
  { browser_id: 'gamma', pages: [] },
];

const ACTIVITY = [
  { browser_id: 'alpha', timestamp: Date.UTC(2024, 0, 2, 9, 0, 0), command: 'navigate', args_summary: 'url=a' },
  { browser_id: 'beta&co', timestamp: Date.UTC(2024, 0, 2, 9, 1, 0), command: 'click', args_summary: 'sel=b' },
];

const suite = browserSuite('view-state', {
  contextOptions: { timezoneId: 'UTC', locale: 'en-US' },
  prepare: (stack) => stack.standin.setState({ sessions: SESSIONS, activity: ACTIVITY }),
});

async function open(hash = '', query = '') {
  const page = await suite.context.newPage();
  await page.goto(suite.stack.url + query + hash);
  return page;
}

const hashOf = (page) => page.evaluate(() => window.location.hash);
const activeTab = (page) =>
  page.evaluate(() => document.querySelector('.nav-tabs .nav-link.active').getAttribute('data-bs-target'));
const activeSession = (page) =>
  page.evaluate(() => [...document.querySelectorAll('#sessions-list .session-item.active')].map((e) => e.dataset.browserId));

describe('ViewStateInHash', () => {
  test('DeepLinkRestoresStateAndChangesRewriteTheHashInPlace', async () => {
    const page = await open('#session=beta%26co&q=checkout&tab=api&other=kept%20too', '?embed=1');
    await waitForText(page, '#activity-list .activity-cmd', 'click');
    assert.equal(await page.textContent('#selected-session-display'), '(beta&co)');
    assert.deepEqual(await activeSession(page), ['beta&co']);
    assert.equal(await page.inputValue('#session-search'), 'checkout');
    await waitFor(async () => (await activeTab(page)) === '#tab-api', { message: 'API tab shown' });
    // the restored session is asked for, the first one never is
    const asked = (await suite.stack.standin.log()).requests.filter((r) => r.method === 'browser_get_session_activity');
    assert.ok(asked.length > 0 && asked.every((r) => r.params.browser_id === 'beta&co'), JSON.stringify(asked));

    const historyLength = await page.evaluate(() => history.length);
    await page.getByRole('tab', { name: 'Sessions' }).click();
    await waitFor(async () => (await hashOf(page)).includes('tab=sessions'), { message: 'tab in hash' });
    await page.fill('#session-search', 'ALP');
    await page.locator('#sessions-list .session-item[data-browser-id="alpha"]').click();
    await page.fill('#session-search', 'a b&c');
    assert.equal(await hashOf(page), '#session=alpha&q=a%20b%26c&tab=sessions&other=kept%20too');
    await page.fill('#session-search', '  ');
    assert.equal(await hashOf(page), '#session=alpha&tab=sessions&other=kept%20too');

    // replaced, not pushed; the query and the path stay
    assert.equal(await page.evaluate(() => history.length), historyLength);
    const url = new URL(page.url());
    assert.equal(url.pathname + url.search, '/admin/?embed=1');
  });

  test('DeepLinkToASessionNotListedKeepsItSelected', async () => {
    const page = await open('#session=gone');
    await waitForText(page, '#activity-list', 'No activity for this session');
    assert.equal(await page.textContent('#selected-session-display'), '(gone)');
    assert.deepEqual(await activeSession(page), []);
    const asked = (await suite.stack.standin.log()).requests.filter((r) => r.method === 'browser_get_session_activity');
    assert.deepEqual([...new Set(asked.map((r) => r.params.browser_id))], ['gone']);
    assert.equal(await hashOf(page), '#session=gone');
    // the first item is the list's tab stop while the selected one is not listed
    assert.equal(await page.getAttribute('#sessions-list .session-item >> nth=0', 'tabindex'), '0');
  });

  test('FirstSessionPickedAutomaticallyIsWritten', async () => {
    const page = await open();
    await waitFor(async () => (await hashOf(page)) === '#session=alpha', { message: 'session in hash' });
  });

  // which hashes are malformed is the unit tests' (tests/web); here, that the page ignores one whole
  for (const [name, hash] of [['BrokenEscape', '#session=beta%26co&tab=api&q=%E0%A4%A']]) {
    test(`MalformedHashIsIgnoredAsAWhole${name}`, async () => {
      const errors = [];
      const page = await suite.context.newPage();
      page.on('pageerror', (err) => errors.push(err.message));
      await page.goto(suite.stack.url + hash);
      await waitForText(page, '#selected-session-display', '(alpha)');
      assert.equal(await activeTab(page), '#tab-sessions');
      assert.equal(await page.inputValue('#session-search'), '');
      assert.deepEqual(errors, []);
    });
  }

  test('HashChangeAppliesOnlyTheKeysItHolds', async () => {
    const page = await open('#q=a');
    await waitForText(page, '#selected-session-display', '(alpha)');

    await page.evaluate(() => {
      window.location.hash = '#session=gamma';
    });
    await waitForText(page, '#selected-session-display', '(gamma)');
    assert.deepEqual(await activeSession(page), ['gamma']);
    assert.equal(await page.inputValue('#session-search'), 'a');
    assert.equal(await activeTab(page), '#tab-sessions');

    await page.evaluate(() => {
      window.location.hash = '#tab=guide&q=';
    });
    await waitFor(async () => (await activeTab(page)) === '#tab-guide', { message: 'guide tab shown' });
    assert.equal(await page.inputValue('#session-search'), '');
    assert.equal(await page.textContent('#selected-session-display'), '(gamma)');

    // a malformed one changes nothing
    await page.evaluate(() => {
      window.location.hash = '#tab=api&%zz';
    });
    // hash changes apply in order: once the next one has, the malformed one has been dealt with
    await page.evaluate(() => {
      window.location.hash = '#q=zz';
    });
    await waitFor(async () => (await page.inputValue('#session-search')) === 'zz', { message: 'the next hash applied' });
    assert.equal(await activeTab(page), '#tab-guide');
  });
});
