// The API Docs tab: the OpenRPC document from the stand-in (through the gateway) as an accordion
// of method groups, loaded once, retried after a failure.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserSuite, countFetches, waitFor } from './support.mjs';

const MARKUP_NAME = '<img src=x onerror="window.__injected=1">';

const DOCUMENT = {
  openrpc: '1.2.6',
  methods: [
    { name: 'browser_list_sessions', summary: 'List sessions.', description: 'With <b>pages</b>.', params: [] },
    {
      name: 'browser_get_session_activity',
      summary: 'One session.',
      description: '',
      params: [
        { name: 'browser_id', required: true, schema: { type: 'string' }, description: 'Which <session>' },
        { name: 'limit', required: false, schema: {} },
        { name: 'since' },
      ],
    },
    { name: 'rpc.health', summary: '', params: [] },
    { name: 'Capital_case', summary: 'Upper case start.' },
    { name: 'plain' },
    { name: 'x-y_z' },
    { name: MARKUP_NAME, summary: '<script>window.__injected=2</script>' },
    { name: 'browser_list', params: [{ name: 'verbose', schema: { type: 'boolean' }, required: true }] },
  ],
};

const suite = browserSuite('api-docs', {
  prepare: async (stack) => {
    await stack.standin.openrpc({ doc: DOCUMENT });
  },
});

async function openDashboard() {
  const page = await suite.context.newPage();
  page.openrpcFetches = await countFetches(page);
  // bubbles up after the page's own listener on the tab button has started its fetch
  await page.addInitScript(() => {
    window.__apiShown = 0;
    document.addEventListener('shown.bs.tab', (e) => {
      if (e.target.getAttribute('data-bs-target') === '#tab-api') window.__apiShown += 1;
    });
  });
  await page.goto(suite.stack.url);
  await page.waitForFunction(() => window.bootstrap && window.bootstrap.Tab);
  return page;
}

const PANES = { Sessions: '#tab-sessions', 'Integration Guide': '#tab-guide', 'API Docs': '#tab-api' };

async function showTab(page, name) {
  const shown = await page.evaluate(() => window.__apiShown);
  await page.getByRole('tab', { name }).click();
  await page.locator(`${PANES[name]}.active.show`).waitFor({ state: 'attached' });
  if (name === 'API Docs') await waitFor(() => page.evaluate((n) => window.__apiShown > n, shown));
}

const containerText = (page) => page.locator('#apiDocsContainer').textContent();

async function openrpcRequests() {
  return (await suite.stack.standin.log()).requests.filter((r) => r.kind === 'openrpc').length;
}

function waitForDocs(page) {
  return waitFor(async () => !(await containerText(page)).includes('Loading API documentation...'), {
    message: 'API docs rendered',
  });
}

describe('ApiDocs', () => {
  test('GroupsMethodsWithCountsTypesAndRequiredMarks', async () => {
    const page = await openDashboard();
    assert.equal((await containerText(page)).trim(), 'Loading API documentation...');
    await showTab(page, 'API Docs');
    await waitForDocs(page);

    const groups = await page.locator('#apiDocsAccordion > .accordion-item').evaluateAll((items) =>
      items.map((item) => {
        const button = item.querySelector('h2.accordion-header > button.accordion-button.collapsed');
        const body = item.querySelector('.accordion-collapse.collapse');
        return {
          name: button.querySelector('strong').textContent,
          count: button.querySelector('span').textContent,
          target: button.getAttribute('data-bs-target'),
          id: body.id,
          parent: body.getAttribute('data-bs-parent'),
          open: body.classList.contains('show'),
          methods: [...body.querySelectorAll('.accordion-body > div')].map((m) => ({
            name: m.querySelector('h6 code').textContent,
            texts: [...m.querySelectorAll('p')].map((p) => p.textContent),
            params: [...m.querySelectorAll('li')].map((li) => li.textContent),
            heading: m.querySelector('.fw-bold') ? m.querySelector('.fw-bold').textContent : null,
          })),
        };
      }),
    );

    assert.deepEqual(groups.map((g) => [g.name, g.count]), [
      ['browser', '(3 methods)'],
      ['rpc', '(1 methods)'],
      ['Capital_case', '(1 methods)'],
      ['plain', '(1 methods)'],
      ['x-y_z', '(1 methods)'],
      [MARKUP_NAME, '(1 methods)'],
    ]);
    groups.forEach((g, i) => {
      assert.equal(g.target, `#apiGroup${i}`);
      assert.equal(g.id, `apiGroup${i}`);
      assert.equal(g.parent, '#apiDocsAccordion');
      assert.equal(g.open, false);
    });

    assert.deepEqual(groups[0].methods, [
      { name: 'browser_list_sessions', texts: ['List sessions.', 'With <b>pages</b>.'], params: [], heading: null },
      {
        name: 'browser_get_session_activity',
        texts: ['One session.'],
        params: ['browser_id (string) * — Which <session>', 'limit (any)', 'since (any)'],
        heading: 'Parameters:',
      },
      { name: 'browser_list', texts: [], params: ['verbose (boolean) *'], heading: 'Parameters:' },
    ]);
    assert.deepEqual(groups[1].methods, [{ name: 'rpc.health', texts: [], params: [], heading: null }]);
    assert.deepEqual(groups[5].methods[0].texts, ['<script>window.__injected=2</script>']);
    assert.equal(
      await page.locator('#apiGroup0 li').first().locator('.text-danger').textContent(),
      ' *',
      'the required mark is in the danger colour',
    );

    // markup from the document stays text
    assert.equal(await page.locator('#apiDocsContainer img, #apiDocsContainer b, #apiDocsContainer script').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);

    // one group open at a time
    await page.locator('#apiDocsAccordion .accordion-button').nth(0).click();
    await page.locator('#apiGroup0.show').waitFor();
    await page.locator('#apiDocsAccordion .accordion-button').nth(1).click();
    await page.locator('#apiGroup1.show').waitFor();
    await waitFor(async () => (await page.locator('#apiDocsAccordion .collapse.show, #apiDocsAccordion .collapsing').count()) === 1);
  });

  test('LoadsOnceAfterASuccess', async () => {
    const page = await openDashboard();
    await showTab(page, 'API Docs');
    await waitForDocs(page);
    await showTab(page, 'Sessions');
    await showTab(page, 'API Docs');
    await showTab(page, 'Integration Guide');
    await showTab(page, 'API Docs');
    assert.equal(await page.openrpcFetches('/rpc/openrpc.json'), 1);
    assert.equal(await openrpcRequests(), 1);
    assert.equal(await page.evaluate(() => apiDocsLoaded), true);
  });

  test('DocumentWithoutMethodsIsAnEmptyAccordionAndCountsAsLoaded', async () => {
    await suite.stack.standin.openrpc({ doc: { openrpc: '1.2.6' } });
    const page = await openDashboard();
    await showTab(page, 'API Docs');
    await waitForDocs(page);
    assert.equal(await page.locator('#apiDocsContainer > #apiDocsAccordion.accordion').count(), 1);
    assert.equal(await page.locator('#apiDocsAccordion > *').count(), 0);
    await showTab(page, 'Sessions');
    await showTab(page, 'API Docs');
    assert.equal(await page.openrpcFetches('/rpc/openrpc.json'), 1);
  });

  const failures = [
    { name: 'BodyNotJson', setting: { nonJson: true }, message: /^Failed to load API docs: .*JSON/, exact: 'HTTP 200 from {url}, not a JSON document' },
    { name: 'MethodWithoutName', setting: { doc: { methods: [{ summary: 'nameless' }] } }, message: /^Failed to load API docs: .+/ },
    { name: 'ServiceDown', down: true, message: /^Failed to load API docs: .+/, exact: 'HTTP 502 from {url}, not a JSON document' },
  ];
  for (const row of failures) {
    test(`FailureIsShownAndRetriedOnTheNextShowing${row.name}`, async () => {
      if (row.setting) await suite.stack.standin.openrpc(row.setting);
      if (row.down) await suite.stack.standin.down(true);
      const page = await openDashboard();
      await showTab(page, 'API Docs');
      await waitForDocs(page);
      const error = page.locator('#apiDocsContainer > p.text-danger');
      assert.match(await error.textContent(), row.message);
      // an answer that is not JSON is named by its status and URL, not by the parser's complaint
      if (row.exact) {
        const url = `${suite.stack.origin}/admin/rpc/openrpc.json`;
        assert.equal(await error.textContent(), 'Failed to load API docs: ' + row.exact.replace('{url}', url));
      }
      assert.equal(await page.evaluate(() => apiDocsLoaded), false);

      await suite.stack.standin.down(false);
      await suite.stack.standin.openrpc({ doc: DOCUMENT });
      await showTab(page, 'Sessions');
      await showTab(page, 'API Docs');
      await page.locator('#apiDocsAccordion').waitFor();
      assert.equal(await page.locator('#apiDocsAccordion > .accordion-item').count(), 6);
    });
  }
});
