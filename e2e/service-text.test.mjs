// The service's texts on the Sessions tab: isolated from the page's own words, and identifiers whose
// invisible or direction characters would make two of them look the same spelled out.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { browserSuite, waitFor } from './support.mjs';

const RLO = '\u202E';
const ZWSP = '\u200B';
// each row: the id the service sends, what the page shows for it, whether it is marked
const IDS = [
  ['browser_close', 'browser_close', false],
  ['browser' + ZWSP + '_close', 'browser⟨U+200B⟩_close', true],
  [RLO + 'evil', '⟨U+202E⟩evil', true],
  ['tab\tid', 'tab⟨U+0009⟩id', true],
];
const SESSIONS = IDS.map(([id], i) => ({ browser_id: id, pages: [{ page_id: 'p' + ZWSP + i }, { page_id: 'q' + i }] }));
const ACTIVITY = [{ browser_id: IDS[0][0], timestamp: Date.UTC(2024, 0, 2, 9, 0, 0), command: RLO + 'navigate', args_summary: RLO + 'url=a' }];

const suite = browserSuite('service-text', {
  contextOptions: { timezoneId: 'UTC', locale: 'en-US', viewport: { width: 1366, height: 900 } },
  prepare: (stack) => stack.standin.setState({ sessions: SESSIONS, activity: ACTIVITY }),
});

test('SessionAndPageIdsShowTheirInvisibleCharactersAndNoServiceTextReordersThePage', async () => {
  const page = await suite.context.newPage();
  await page.goto(suite.stack.url);
  await page.locator('#activity-list .activity-item').first().waitFor();
  const shown = await page.locator('#sessions-list .session-item').evaluateAll((items) => items.map((item) => {
    const id = item.querySelector('.session-id bdi');
    return {
      key: item.dataset.browserId,
      text: id.textContent,
      marked: id.classList.contains('has-invisible'),
      title: id.title,
      isolated: getComputedStyle(id).unicodeBidi,
      pages: [...item.querySelectorAll('.session-pages bdi')].map((b) => b.textContent),
    };
  }));
  assert.deepEqual(shown.map((s) => [s.key, s.text, s.marked]), IDS);
  assert.ok(shown.every((s) => s.isolated === 'isolate'));
  assert.equal(shown[1].title, 'This name holds characters that do not show: U+200B');
  assert.deepEqual(shown[2].pages, ['p⟨U+200B⟩2', 'q2']);

  // the selected id in "(…)" and the activity's command and arguments keep to themselves
  const header = await page.evaluate(() => {
    const display = document.getElementById('selected-session-display');
    const cmd = document.querySelector('#activity-list .activity-cmd');
    const args = document.querySelector('#activity-list .activity-args');
    return {
      text: display.textContent,
      isolated: getComputedStyle(display.querySelector('bdi')).unicodeBidi,
      cmd: [cmd.dir, getComputedStyle(cmd).unicodeBidi],
      args: [args.dir, getComputedStyle(args).unicodeBidi],
    };
  });
  assert.deepEqual(header, { text: '(browser_close)', isolated: 'isolate', cmd: ['auto', 'isolate'], args: ['auto', 'isolate'] });

  // the look-alike selects its own session and says so with its marks
  await page.locator('#sessions-list .session-item').nth(1).click();
  await waitFor(() => page.evaluate(() => document.getElementById('selected-session-display').textContent === '(browser⟨U+200B⟩_close)'),
    { message: 'the look-alike selected' });
  // the live view's page choice spells the ids out too
  const options = await page.locator('#live-page-select option').allTextContents();
  assert.deepEqual(options, ['p⟨U+200B⟩1', 'q1']);
});
