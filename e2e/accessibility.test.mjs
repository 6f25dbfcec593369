// The page as axe-core sees it in Chromium, in every state a user reaches, in both themes, wide and narrow:
// no critical or serious finding, and no moderate one but those listed below with the reason they are wrong.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { AxeBuilder } from '@axe-core/playwright';
import { browserSuite, waitFor, waitForText } from './support.mjs';

const SESSIONS = [
  { browser_id: 'alpha', pages: [{ page_id: 'p-1' }, { page_id: 'p-2' }] },
  { browser_id: 'beta', pages: [{ page_id: 'q-1' }] },
];
const ACTIVITY = [
  { browser_id: 'alpha', timestamp: Date.UTC(2024, 0, 2, 9, 0, 0), command: 'navigate', args_summary: 'url=https://example.com/a/long/path?with=query&and=more' },
  { browser_id: 'alpha', timestamp: Date.UTC(2024, 0, 2, 9, 0, 5), command: 'click', args_summary: 'selector=#submit' },
];

const suite = browserSuite('accessibility', {
  prepare: (stack) => stack.standin.setState({ sessions: SESSIONS, activity: ACTIVITY }),
});

// Colours the page's own design fixes and that fall short of the contrast criteria: their text may show
// up in the colour-contrast rule, nothing else may. Each is measured in bench/README.md.
const FIXED_COLOURS = [
  '.activity-cmd', // "#0d6efd"
  '.session-item.active', // white on "#0d6efd"
  '.session-pages', // its opacities, 0.8 and the page line's 0.7 (0.9 in the selected item)
  '.status-popover-heading', // "#3fb950", "#f0a500", "#f85149"
  '.status-popover-error', // "#f85149"
].join(', ');

/** The contrast findings that are not one of the fixed colours. */
async function contrastFindings(page, nodes) {
  const fixed = await page.evaluate(([targets, selector]) =>
    targets.map((target) => !!document.querySelector(target)?.closest(selector)), [nodes.map((n) => n.target[0]), FIXED_COLOURS]);
  return nodes.filter((_, i) => !fixed[i]);
}

// Chromium's own names for the controls (axe takes a title for a name where Chromium's tree has the glyph).
// An item that content-visibility skips (scrolled out of its list) is named once it is rendered again.
async function unnamedControls(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  const ROLES = new Set(['button', 'link', 'tab', 'option', 'checkbox', 'combobox', 'textbox', 'searchbox', 'menuitem', 'switch']);
  const unnamed = [];
  for (const n of nodes) {
    if (n.ignored || !ROLES.has(n.role?.value) || String(n.name?.value ?? '').trim()) continue;
    const { object } = await cdp.send('DOM.resolveNode', { backendNodeId: n.backendDOMNodeId });
    const { result } = await cdp.send('Runtime.callFunctionOn', {
      objectId: object.objectId,
      returnByValue: true,
      functionDeclaration: 'function () { const inner = this.firstElementChild || this; return [inner.checkVisibility({ contentVisibilityAuto: true }), this.outerHTML.slice(0, 120)]; }',
    });
    const [rendered, html] = result.value;
    if (rendered) unnamed.push(n.role.value + ' ' + html);
  }
  await cdp.detach();
  return unnamed;
}

async function openPage(hash = '') {
  const page = await suite.context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  await page.goto(suite.stack.url + hash);
  await page.locator('#sessions-list .session-item.active').waitFor();
  await waitFor(() => page.evaluate(() => window._connectionStatusState === 'connected'), { message: 'connected' });
  return page;
}

const waitTools = (page) => waitFor(async () => (await page.locator('#tools-list .tool-item').count()) > 0, { message: 'the tools' });
async function showTool(page, name) {
  await page.goto(suite.stack.url + '#tab=tools&tool=' + name);
  await waitTools(page);
  await page.locator(`#tool-form .tool-form-name:text-is("${name}")`).waitFor();
  // the tab fades in: contrast read mid-fade is the fade's, not the page's
  await settled(page, '#tools-pane');
}
// Start brings the card into view (smoothly): the scroll has ended once its place holds for two frames.
const inView = (page, selector) =>
  waitFor(() => page.evaluate((s) => new Promise((resolve) => {
    const top = () => document.querySelector(s).getBoundingClientRect().top;
    const before = top();
    requestAnimationFrame(() => requestAnimationFrame(() => {
      const rect = document.querySelector(s).getBoundingClientRect();
      resolve(rect.top === before && rect.top >= 0 && rect.top < window.innerHeight);
    }));
  }), selector), { message: selector + ' in view' });
const settled = (page, selector) =>
  waitFor(() => page.evaluate((s) => {
    const node = document.querySelector(s);
    return !!node && getComputedStyle(node).opacity === '1';
  }, selector), { message: selector + ' shown' });

// Each state: how to reach it from a page with the sessions listed and the first one selected.
const STATES = [
  ['SessionsTabWithASelectedSession', async (page) => {
    await page.locator('#activity-list .activity-item').first().waitFor();
  }],
  ['IntegrationGuide', async (page) => {
    await page.getByRole('tab', { name: 'Integration Guide' }).click();
    await settled(page, '#tab-guide');
  }],
  ['ApiDocsOpen', async (page) => {
    await page.getByRole('tab', { name: 'API Docs' }).click();
    await page.locator('#apiDocsAccordion .accordion-button').first().click();
    await page.locator('#apiGroup0.show').waitFor();
  }],
  ['ToolsTabWithAForm', async (page) => {
    await showTool(page, 'form_kinds');
  }],
  ['ToolResultWithAnImage', async (page) => {
    await showTool(page, 'content_kinds');
    await page.click('#tool-run');
    await page.locator('#tool-result img').first().waitFor();
  }],
  ['DestructiveConfirmation', async (page) => {
    await showTool(page, 'browser_close');
    await page.fill('#tool-form [name="browser_id"]', 'alpha');
    await page.click('#tool-run');
    await waitFor(() => page.evaluate(() => document.activeElement.id === 'tool-confirm-cancel'), { message: 'the confirmation' });
  }],
  ['Wall', async (page) => {
    await page.click('#sessions-view-wall');
    await page.locator('#sessions-wall .wall-tile').first().waitFor();
  }],
  ['WallWithACheckedTile', async (page) => {
    await page.click('#sessions-view-wall');
    // the selected tile's box, checked and focused from the keyboard
    await page.locator('#sessions-wall .wall-tile.active').focus();
    await page.keyboard.press('Tab');
    await page.keyboard.press(' ');
    await page.locator('#sessions-wall .wall-tile.active + .session-check[aria-checked="true"]:focus').waitFor();
  }],
  ['RunningLiveView', async (page) => {
    await page.click('#live-toggle');
    await waitFor(() => page.evaluate(() => Number(document.getElementById('live-frame')?.dataset.frameSeq) >= 1), { message: 'a frame' });
    await inView(page, '#live-view');
  }],
  ['StatusPopoverOpen', async (page) => {
    await page.click('#status-dot');
    await settled(page, '.popover');
  }],
  ['KeyboardHelpOpen', async (page) => {
    await page.click('#keyboard-help-toggle');
    await page.locator('#keyboard-help').waitFor();
  }],
  ['ActionsMenuOpen', async (page) => {
    await waitFor(() => page.evaluate(() => !document.getElementById('session-actions').disabled), { message: 'Actions enabled' });
    await page.click('#session-actions');
    await page.locator('#session-actions-menu [data-tool-name]').first().waitFor();
  }],
  ['ActionsForSelectedDialog', async (page) => {
    await page.click('#sessions-select-all');
    await waitFor(() => page.evaluate(() => !document.getElementById('sessions-bulk-actions').disabled), { message: 'bulk actions enabled' });
    await page.click('#sessions-bulk-actions');
    await page.click('#sessions-bulk-actions-menu .bulk-action[data-tool-name="page_navigate"]');
    await settled(page, '#bulk-dialog');
  }],
  ['ServiceDown', async (page) => {
    await suite.stack.standin.down(true);
    await waitFor(() => page.evaluate(() => window._connectionStatusState === 'backend-down'), { message: 'backend down' });
    await page.click('#refreshBtn');
    await waitForText(page, '#sessions-list .empty-state p', 'No active sessions');
  }],
];

const LAYOUTS = [
  { name: 'dark, 1280 px', colorScheme: 'dark', viewport: { width: 1280, height: 860 } },
  { name: 'light, 1280 px', colorScheme: 'light', viewport: { width: 1280, height: 860 } },
  { name: 'dark, 390 px', colorScheme: 'dark', viewport: { width: 390, height: 844 } },
  { name: 'light, 390 px', colorScheme: 'light', viewport: { width: 390, height: 844 } },
];

function describeFindings(findings) {
  return findings
    .map((f) => `${f.layout}: ${f.impact} ${f.id}: ${f.help}\n` + f.nodes.map((n) => `    ${n.target.join(' ')} ${n.failureSummary?.split('\n').slice(1, 2).join('') ?? ''}`).join('\n'))
    .join('\n');
}

describe('Axe', () => {
  for (const [name, reach] of STATES) {
    test(name, async () => {
      const findings = [];
      for (const layout of LAYOUTS) {
        await suite.context.close();
        suite.context = await suite.browser.newContext({ colorScheme: layout.colorScheme, viewport: layout.viewport });
        await suite.stack.standin.down(false);
        const page = await openPage();
        await reach(page);
        const result = await new AxeBuilder({ page }).withTags(['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice']).analyze();
        for (const v of result.violations) {
          const nodes = v.id === 'color-contrast' ? await contrastFindings(page, v.nodes) : v.nodes;
          if (nodes.length) findings.push({ layout: layout.name, id: v.id, impact: v.impact, help: v.help, nodes });
        }
        const unnamed = await unnamedControls(page);
        if (unnamed.length) findings.push({ layout: layout.name, id: 'chromium-name', impact: 'serious', help: 'no accessible name', nodes: unnamed.map((t) => ({ target: [t] })) });
        assert.deepEqual(page.errors, [], layout.name);
      }
      await suite.stack.standin.down(false);
      assert.equal(findings.length, 0, '\n' + describeFindings(findings));
    });
  }
});
