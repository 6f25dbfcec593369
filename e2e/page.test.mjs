// The rendered page as the browser gets it from the gateway: every URL under the mount point,
// and a prefix full of markup characters that must stay text everywhere, scripts included.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, projectVersion, startTestStack, waitFor } from './support.mjs';

// No "$": nginx would read it as a variable.
const EVIL_PREFIX = `/x"'><script>window.__pwned=1</script><img src=x onerror=window.__pwned=2>&amp;`;

// The daemon's escaping: five characters as decimal references, nothing else touched.
const serverEscape = (text) => text.replace(/["&'<>]/g, (c) => `&#${c.charCodeAt(0)};`);

let stack;
let evil;
let browser;

before(async () => {
  stack = await startTestStack('page');
  evil = await startTestStack('page-evil', { forwardedPrefix: EVIL_PREFIX });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await evil?.stop();
  await stack?.stop();
});

const urls = (page) =>
  page.evaluate(() => ({
    base: document.querySelector('base').getAttribute('href'),
    icon: document.querySelector('link[rel=icon]').getAttribute('href'),
    styles: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => l.getAttribute('href')),
    brand: document.querySelector('.navbar-brand').getAttribute('href'),
    openrpc: document.querySelector('a[target=_blank]').getAttribute('href'),
    scripts: [...document.querySelectorAll('script[src]')].map((s) => s.getAttribute('src')),
  }));

const expectedUrls = (prefix) => ({
  base: `${prefix}/`,
  icon: `${prefix}/favicon.svg`,
  styles: ['/css/bootstrap.min.css', '/vorn-bootstrap-bridge.css', '/css/bootstrap-icons.min.css', '/css/dashboard.css'].map(
    (p) => prefix + p,
  ),
  brand: `${prefix}/`,
  openrpc: `${prefix}/rpc/openrpc.json`,
  scripts: ['/js/bootstrap.bundle.min.js', '/js/connection-status.js', '/js/dashboard.js'].map((p) => prefix + p),
});

describe('RenderedPage', () => {
  test('EveryUrlIsUnderTheMountPointAndLoads', async () => {
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      const statuses = new Map();
      page.on('response', (res) => statuses.set(new URL(res.url()).pathname, res.status()));
      await page.goto(stack.url);
      await page.waitForLoadState('load');

      assert.equal(await page.title(), 'Vorn Browser — MCP Server');
      assert.deepEqual(await urls(page), expectedUrls('/admin'));
      assert.equal(
        await page.locator('.stat-row', { hasText: 'Version' }).locator('.stat-value').textContent(),
        projectVersion,
      );
      for (const path of [
        '/admin/css/bootstrap.min.css',
        '/admin/css/bootstrap-icons.min.css',
        '/admin/css/dashboard.css',
        '/admin/js/bootstrap.bundle.min.js',
        '/admin/js/connection-status.js',
        '/admin/js/dashboard.js',
      ]) {
        assert.equal(statuses.get(path), 200, path);
      }
      // the daemon has no bridge stylesheet; the page must not care
      assert.equal(statuses.get('/admin/vorn-bootstrap-bridge.css'), 404);
      await waitFor(() => page.evaluate(() => window._connectionStatusState === 'connected'));

      // the icon font arrives through the icon stylesheet's relative URL
      await waitFor(() => page.evaluate(() => document.fonts.check('16px bootstrap-icons')), { message: 'icon font' });
      assert.equal(statuses.get('/admin/fonts/bootstrap-icons.woff2'), 200);

      const icon = await page.request.get(`${stack.origin}/admin/favicon.svg`);
      assert.equal(icon.headers()['content-type'], 'image/svg+xml');
      assert.match(await icon.text(), /viewBox="0 0 64 64"/);
    } finally {
      await context.close();
    }
  });

  test('PrefixWithMarkupCharactersStaysText', async () => {
    const raw = await (await fetch(evil.url)).text();
    // six scripts of our own and not one more
    assert.equal(raw.match(/<script/g).length, 6);
    assert.ok(!raw.includes('<img'), 'no element made from the prefix');

    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(evil.url);
      await page.waitForLoadState('load');
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.evaluate(() => document.scripts.length), 6);
      assert.equal(await page.evaluate(() => document.images.length), 0);
      assert.equal(await page.title(), 'Vorn Browser — MCP Server');
      // attributes hold the prefix exactly as the gateway sent it
      assert.deepEqual(await urls(page), expectedUrls(EVIL_PREFIX));

      // the API-docs script holds the prefix in a string literal: it still parses and runs,
      // and the escaped text is just part of the URL
      assert.equal(await page.evaluate(() => typeof loadApiDocs), 'function');
      assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-bs-theme')), true);
      const fetched = await page.evaluate(async () => {
        const seen = [];
        const original = window.fetch;
        window.fetch = (input, init) => {
          seen.push(String(input));
          return original(input, init);
        };
        await loadApiDocs();
        window.fetch = original;
        return seen;
      });
      assert.deepEqual(fetched, [`${serverEscape(EVIL_PREFIX)}/rpc/openrpc.json`]);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    } finally {
      await context.close();
    }
  });
});
