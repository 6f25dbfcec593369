// The sessions' wall: a tile per shown session with its first page's thumbnail, grabbed one frame at a
// time from the stand-in's streams through the gateway, on Playwright's clock.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserSuite, countAnswers, freezeClock, saveScreenshot, setPageVisibility, waitFor, waitForText } from './support.mjs';

const ids = (n) => Array.from({ length: n }, (_, i) => 's-' + String(i).padStart(2, '0'));
const MANY = ids(40).map((id) => ({ browser_id: id, pages: [{ page_id: id + '-p1' }, { page_id: id + '-p2' }] }));
const FEW = [
  { browser_id: 'alpha', pages: [{ page_id: 'a-1' }] },
  { browser_id: 'beta', pages: [{ page_id: 'b-1' }, { page_id: 'b-2' }] },
  { browser_id: 'gamma', pages: [{ page_id: 'g-1' }] },
];

const suite = browserSuite('wall', {
  contextOptions: { timezoneId: 'UTC', locale: 'en-US', viewport: { width: 1280, height: 1000 } },
  prepare: async (stack) => {
    await stack.standin.setState({ sessions: FEW, activity: [] });
    // a screenshot's time, shorter than the stand-in's one frame interval at fps=1
    await stack.standin.firstFrame({ delayMs: 150 });
  },
});
const standin = () => suite.stack.standin;

async function openDashboard(hash = '#view=wall', { init } = {}) {
  const page = await suite.context.newPage();
  if (init) await page.addInitScript(init);
  const answers = await countAnswers(page);
  await freezeClock(page);
  await page.goto(suite.stack.url + hash);
  await page.locator('#sessions-list .session-item.active').waitFor({ state: 'attached' });
  return { page, answers };
}

/** Per tile in order: [id, thumbnails shown so far, the text under it]. */
const tiles = (page) =>
  page.locator('#sessions-wall .wall-tile').evaluateAll((els) =>
    els.map((el) => [el.dataset.browserId, Number(el.dataset.thumbnails), el.querySelector('.wall-tile-age').textContent]));

const thumbnails = async (page, id) => Number(await page.getAttribute(`.wall-tile[data-browser-id="${id}"]`, 'data-thumbnails'));
const requestsOf = async (id) => (await standin().streams()).requests.filter((r) => r.browser_id === id && r.fps === 1).length;

/** Ids of the tiles the wall's scroll box shows, and of those it does not. */
const inView = (page) =>
  page.evaluate(() => {
    const box = document.getElementById('sessions-wall').getBoundingClientRect();
    const shown = [];
    const hidden = [];
    for (const el of document.querySelectorAll('#sessions-wall .wall-tile')) {
      const r = el.getBoundingClientRect();
      (r.bottom > box.top && r.top < box.bottom ? shown : hidden).push(el.dataset.browserId);
    }
    return { shown, hidden };
  });

/** Lets page time pass and waits until the page has run its timers of that time (a refresh answered). */
async function runFor(page, answers, ms) {
  const before = await answers('browser_list_sessions');
  await page.clock.runFor(ms);
  if (ms >= 3000) await waitFor(async () => (await answers('browser_list_sessions')) > before, { message: 'a refresh' });
}

describe('Wall', () => {
  test('TilesInViewGetThumbnailsAtMostThreeStreamsAtOnce', async () => {
    await standin().setState({ sessions: MANY, activity: [] });
    const { page, answers } = await openDashboard();
    await waitFor(async () => (await tiles(page)).length === 40, { message: 'a tile per session' });
    const first = await tiles(page);
    assert.deepEqual(first.map((t) => t[0]), ids(40), 'in list order');
    assert.equal(await page.textContent('.wall-tile[data-browser-id="s-00"] .wall-tile-pages'), '2 pages');

    const { shown, hidden } = await inView(page);
    assert.ok(shown.length >= 4 && hidden.length > 0, `some tiles out of view (${shown.length} in view)`);
    await waitFor(async () => {
      const now = await tiles(page);
      return shown.every((id) => now.find((t) => t[0] === id)[1] >= 1);
    }, { message: 'a thumbnail on every tile in view' });
    await waitForText(page, `.wall-tile[data-browser-id="${shown[0]}"] .wall-tile-age`, '0 s ago');
    // decoded at most 320 px wide, the frame's aspect kept (the stand-in's frames are 320 x 200 or larger)
    const size = await page.evaluate((id) => {
      const c = document.querySelector(`.wall-tile[data-browser-id="${id}"] canvas`);
      return [c.width, c.height];
    }, shown[0]);
    assert.ok(size[0] > 0 && size[0] <= 320, `thumbnail ${size}`);

    await page.clock.runFor(1000);
    await waitForText(page, `.wall-tile[data-browser-id="${shown[0]}"] .wall-tile-age`, '1 s ago');

    // every tile in view again after 2 s, none out of view ever
    await runFor(page, answers, 3000);
    await waitFor(async () => (await thumbnails(page, shown[0])) >= 2, { message: 'a refresh of a tile in view' });
    const { requests, maxOpen } = await standin().streams();
    assert.equal(maxOpen, 3, 'three grabs at once, never more');
    const grabbed = new Set(requests.map((r) => r.browser_id));
    assert.deepEqual(hidden.filter((id) => grabbed.has(id)), [], 'no grab of a tile out of view');
    assert.ok(requests.every((r) => r.fps === 1 && r.page_id === r.browser_id + '-p1'), 'first page at fps=1');

    // scrolled into view, a tile gets its thumbnail
    const last = hidden.at(-1);
    await page.locator(`.wall-tile[data-browser-id="${last}"]`).scrollIntoViewIfNeeded();
    await waitFor(async () => (await thumbnails(page, last)) >= 1, { message: 'a thumbnail once in view' });
    assert.ok((await standin().streams()).maxOpen <= 3);
  });

  // Grabs that never get a frame hold their streams open: a pause shows as the open streams going to none.
  for (const [name, pause, resume] of [
    ['PageHidden', (page) => setPageVisibility(page, false), (page) => setPageVisibility(page, true)],
    ['OtherTab', (page) => page.click('[data-bs-target="#tab-guide"]'), (page) => page.click('[data-bs-target="#tab-sessions"]')],
    ['ListView', (page) => page.click('#sessions-view-list'), (page) => page.click('#sessions-view-wall')],
  ]) {
    test(`PausesWhile${name}`, async () => {
      await standin().firstFrame({ fail: 'silent' });
      const { page } = await openDashboard();
      await waitFor(async () => (await standin().streams()).open === 3, { message: 'three grabs open' });
      await pause(page);
      await waitFor(async () => (await standin().streams()).open === 0, { message: 'the grabs closed' });
      await standin().clearStreams();
      await page.clock.runFor(12_000);
      await resume(page);
      await waitFor(async () => (await standin().streams()).open === 3, { message: 'grabs again' });
      // the three open now are all there were since the pause
      assert.equal((await standin().streams()).requests.length, 3, 'no grab while paused');
    });
  }

  test('FailingTileBacksOffToThirtySeconds', async () => {
    await standin().firstFrame({ browser_ids: ['alpha'], fail: 404 });
    const { page } = await openDashboard();
    await waitForText(page, '.wall-tile[data-browser-id="alpha"] .wall-tile-age', 'no frame');
    await waitFor(async () => (await thumbnails(page, 'beta')) >= 1, { message: 'beta has a thumbnail' });
    // two more tries, 2 s apart, then one per 30 s; the healthy tile keeps its pace meanwhile
    for (let n = 2; n <= 3; n += 1) {
      await page.clock.runFor(2000);
      await waitFor(async () => (await requestsOf('alpha')) === n, { message: `try ${n}` });
    }
    // in steps the healthy tile's grabs keep up with: page time must not outrun a grab past its 5 s
    for (let t = 0; t < 28_000; t += 2000) {
      const beta = await thumbnails(page, 'beta');
      await page.clock.runFor(2000);
      await waitFor(async () => (await thumbnails(page, 'beta')) > beta, { message: 'beta refreshed' });
    }
    assert.equal(await requestsOf('alpha'), 3, 'no try within 30 s of the third failure');
    await page.clock.runFor(2000);
    await waitFor(async () => (await requestsOf('alpha')) === 4, { message: 'a try after 30 s' });
    await page.locator('.wall-tile[data-browser-id="alpha"][data-failures="4"]').waitFor();
  });

  test('FollowsSearchAndListing', async () => {
    const { page, answers } = await openDashboard();
    await waitFor(async () => (await tiles(page)).length === 3, { message: 'three tiles' });
    await page.fill('#session-search', 'b-2');
    await waitFor(async () => (await tiles(page)).map((t) => t[0]).join() === 'beta', { message: 'only beta' });
    await page.fill('#session-search', '');
    await waitFor(async () => (await tiles(page)).length === 3, { message: 'all again' });

    await standin().setState({ sessions: [FEW[0], { browser_id: 'delta', pages: [] }, FEW[2]], activity: [] });
    await runFor(page, answers, 3000);
    await waitFor(async () => (await tiles(page)).map((t) => t[0]).join() === 'alpha,delta,gamma', { message: 'delta in beta\'s place' });
    assert.equal(await page.textContent('.wall-tile[data-browser-id="delta"] .wall-tile-age'), 'no pages');

    await standin().setState({ sessions: [], activity: [] });
    await runFor(page, answers, 3000);
    await waitFor(async () => (await tiles(page)).length === 0 && page.isVisible('#sessions-wall-empty'), { message: 'no tiles once the listing emptied' });
  });

  test('TileClickSelectsAndStartsLiveView', async () => {
    const { page } = await openDashboard();
    await page.locator('.wall-tile[data-browser-id="alpha"][aria-pressed="true"]').waitFor();
    await page.click('.wall-tile[data-browser-id="gamma"]');
    await page.locator('#sessions-list .session-item.active[data-browser-id="gamma"]').waitFor({ state: 'attached' });
    assert.equal(await page.getAttribute('.wall-tile[data-browser-id="gamma"]', 'aria-pressed'), 'true');
    assert.ok(await page.locator('.wall-tile[data-browser-id="gamma"]').evaluate((el) => el.classList.contains('active')));
    assert.equal(await page.getAttribute('.wall-tile[data-browser-id="alpha"]', 'aria-pressed'), 'false');
    await waitFor(async () => (await standin().streams()).openStreams.some((s) => s.browser_id === 'gamma' && s.fps !== 1),
      { message: 'the live view of gamma streams' });
    const keys = new URLSearchParams(new URL(page.url()).hash.slice(1));
    assert.equal(keys.get('session'), 'gamma');
    assert.equal(keys.get('live'), '1');

    // arrows move the focus only; Enter selects
    await page.focus('.wall-tile[data-browser-id="gamma"]');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.browserId), 'beta');
    assert.equal(await page.getAttribute('#sessions-list .session-item.active', 'data-browser-id'), 'gamma');
    await page.keyboard.press('Enter');
    await page.locator('#sessions-list .session-item.active[data-browser-id="beta"]').waitFor({ state: 'attached' });
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press(' ');
    await page.locator('#sessions-list .session-item.active[data-browser-id="gamma"]').waitFor({ state: 'attached' });
  });

  test('TheWallFillsTheTabAndItsTileSizeIsInTheHash', async () => {
    await standin().setState({ sessions: MANY, activity: [] });
    const { page } = await openDashboard();
    await waitFor(async () => (await tiles(page)).length === 40, { message: 'a tile per session' });
    // tiles per row: those at the first tile's height
    const columns = () => page.locator('#sessions-wall .wall-tile').evaluateAll((els) => els.filter((el) => el.offsetTop === els[0].offsetTop).length);
    const widths = await page.evaluate(() => ({
      pane: document.getElementById('tab-sessions').getBoundingClientRect().width,
      wall: document.getElementById('sessions-wall').getBoundingClientRect().width,
      activity: document.getElementById('activity-list').getBoundingClientRect().width,
    }));
    assert.ok(widths.wall > widths.pane * 0.9, `the wall spans the tab (${widths.wall} of ${widths.pane} px)`);
    assert.ok(widths.activity > widths.pane * 0.8, 'the activity below it, as wide');
    const medium = await columns();
    assert.ok(medium >= 4, `${medium} tiles per row at 1280 px`);
    await saveScreenshot(page, 'wall-wide.png');

    await page.click('#wall-size-small');
    await waitFor(async () => (await columns()) > medium, { message: 'more, smaller tiles' });
    assert.equal(new URLSearchParams(new URL(page.url()).hash.slice(1)).get('tile'), 'small');
    assert.equal(await page.getAttribute('#wall-size-small', 'aria-pressed'), 'true');
    await page.click('#wall-size-medium');
    await waitFor(async () => (await columns()) === medium, { message: 'medium again' });
    assert.equal(new URLSearchParams(new URL(page.url()).hash.slice(1)).get('tile'), null, 'the default leaves the hash');

    // a link opens with its size; an unknown size is medium; the list view is back to its column
    const { page: linked } = await openDashboard('#view=wall&tile=large');
    await waitFor(async () => (await linked.locator('#sessions-wall .wall-tile').count()) === 40);
    const large = await linked.locator('#sessions-wall .wall-tile').evaluateAll((els) => els.filter((el) => el.offsetTop === els[0].offsetTop).length);
    assert.ok(large < medium && large >= 2, `${large} large tiles per row`);
    await linked.evaluate(() => (window.location.hash = 'view=wall&tile=huge'));
    await linked.locator('#wall-size-medium[aria-pressed="true"]').waitFor();
    await linked.click('#sessions-view-list');
    const list = await linked.evaluate(() => document.getElementById('sessions-list').getBoundingClientRect().width
      / document.getElementById('tab-sessions').getBoundingClientRect().width);
    assert.ok(list < 0.5, 'the list keeps its column beside the activity');
  });

  test('ATileClickBringsTheLiveViewIntoSight', async () => {
    await standin().setState({ sessions: MANY, activity: [] });
    const { page } = await openDashboard();
    const liveInSight = () => page.evaluate(() => {
      const r = document.getElementById('live-view').getBoundingClientRect();
      return r.top >= 0 && r.top < window.innerHeight && r.bottom > 0;
    });
    await page.locator('.wall-tile[data-browser-id="s-05"]').waitFor();
    assert.equal(await liveInSight(), false, 'below the wall at first');
    await page.click('.wall-tile[data-browser-id="s-05"]');
    await waitFor(liveInSight, { message: 'the live view in sight' });
    await waitFor(async () => (await standin().streams()).openStreams.some((s) => s.browser_id === 's-05' && s.fps !== 1),
      { message: 'the live view of s-05 streams' });
  });

  test('ViewKeyInTheHash', async () => {
    const { page } = await openDashboard('');
    assert.equal(await page.isVisible('#sessions-wall'), false, 'the list at load without the key');
    await page.click('#sessions-view-wall');
    await page.locator('#sessions-wall .wall-tile[data-browser-id="gamma"]:not([data-thumbnails="0"])').waitFor();
    assert.equal(new URLSearchParams(new URL(page.url()).hash.slice(1)).get('view'), 'wall');
    assert.equal(await page.getAttribute('#sessions-view-wall', 'aria-pressed'), 'true');
    // a later hash without the key leaves the view, and gets the key back
    await page.evaluate(() => (window.location.hash = 'session=beta'));
    await page.locator('.wall-tile[data-browser-id="beta"][aria-pressed="true"]').waitFor();
    assert.equal(await page.isVisible('#sessions-wall'), true);
    assert.equal(new URLSearchParams(new URL(page.url()).hash.slice(1)).get('view'), 'wall');
    await page.click('#sessions-view-list');
    assert.equal(await page.isVisible('#sessions-list'), true);
    assert.equal(new URLSearchParams(new URL(page.url()).hash.slice(1)).get('view'), null);
  });

  test('WithoutWorkerTheWallShowsIdsAndSaysWhy', async () => {
    const { page } = await openDashboard('#view=wall', { init: () => delete window.Worker });
    await page.locator('#sessions-wall-note').waitFor();
    assert.deepEqual(await tiles(page), [['alpha', 0, 'no frame yet'], ['beta', 0, 'no frame yet'], ['gamma', 0, 'no frame yet']]);
  });
});

describe('WallThumbnailMemory', () => {
  test('AThumbnailFarOutOfViewIsReleasedAndComesBackWhenScrolledTo', async () => {
    const many = ids(200).map((id) => ({ browser_id: id, pages: [{ page_id: id + '-p1' }] }));
    await standin().setState({ sessions: many, activity: [] });
    const { page, answers } = await openDashboard();
    await waitFor(async () => (await tiles(page)).length === 200, { message: 'a tile per session' });
    await waitFor(async () => (await thumbnails(page, 's-00')) >= 1, { message: 'a thumbnail on the first tile' });
    const tile = '.wall-tile[data-browser-id="s-00"]';
    // stored no wider than the tile shows it
    const [decoded, shown] = await page.evaluate((sel) => {
      const c = document.querySelector(sel + ' canvas');
      return [c.width, Math.ceil(c.parentElement.clientWidth * devicePixelRatio)];
    }, tile);
    assert.ok(decoded > 0 && decoded <= shown, `decoded ${decoded} px for ${shown} px shown`);
    assert.equal(await page.getAttribute(tile, 'data-released'), null);

    // far out of view (the wall scrolled to its end): its pixels are given back
    await page.evaluate(() => {
      const wall = document.getElementById('sessions-wall');
      wall.scrollTop = wall.scrollHeight;
    });
    await waitFor(async () => (await page.getAttribute(tile, 'data-released')) === '1', { message: 'the first tile released' });
    // a tile still near the view keeps its thumbnail
    const { shown: near } = await inView(page);
    await waitFor(async () => (await thumbnails(page, near[0])) >= 1, { message: 'a thumbnail at the end' });
    assert.equal(await page.getAttribute(`.wall-tile[data-browser-id="${near[0]}"]`, 'data-released'), null);

    // back in view, it is grabbed and shown again
    const before = await thumbnails(page, 's-00');
    await page.evaluate(() => {
      document.getElementById('sessions-wall').scrollTop = 0;
    });
    await runFor(page, answers, 3000);
    await waitFor(async () => (await thumbnails(page, 's-00')) > before, { message: 'the first tile grabbed again' });
    assert.equal(await page.getAttribute(tile, 'data-released'), null);
  });
});
