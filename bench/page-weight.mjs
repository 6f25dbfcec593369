// What one dashboard view costs through the local gateway: bytes on the wire and the time to the
// page's load event, for a first view (empty cache) and a repeated view (same browser profile,
// the page opened again). Starts its own stack (dev/stack.mjs) and Debian's chromium.
//   node bench/page-weight.mjs [VIEWS]      (default 5 of each; the medians are printed)
import { chromium } from 'playwright-core';
import { startStack } from '../dev/stack.mjs';
import fs from 'node:fs';
import path from 'node:path';

const views = Number(process.argv[2] || 5);
const chromiumPath =
  process.env.CHROMIUM_PATH ||
  (process.env.PATH || '')
    .split(':')
    .map((dir) => path.join(dir, 'chromium'))
    .find((p) => fs.existsSync(p));

// Bytes as received (headers and bodies, compressed where the gateway compressed), from the
// network layer; a response served from the browser's cache moves none.
async function view(context, url) {
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  let bytes = 0;
  let requests = 0;
  cdp.on('Network.loadingFinished', (e) => (bytes += e.encodedDataLength));
  cdp.on('Network.requestWillBeSent', () => requests++);
  await page.goto(url, { waitUntil: 'load' });
  const loadMs = await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventStart);
  await page.close();
  return { bytes, loadMs, requests };
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const stack = await startStack({ name: 'page-weight', demo: false });
const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--headless', '--disable-gpu'] });
try {
  const first = [];
  const repeated = [];
  for (let i = 0; i < views; i++) {
    const context = await browser.newContext();
    first.push(await view(context, stack.url));
    repeated.push(await view(context, stack.url));
    await context.close();
  }
  for (const [name, runs] of [
    ['first view', first],
    ['repeated view', repeated],
  ]) {
    console.log(
      `${name.padEnd(14)} bytes ${median(runs.map((r) => r.bytes))}  load ${median(runs.map((r) => r.loadMs)).toFixed(1)} ms` +
        `  requests ${median(runs.map((r) => r.requests))}` +
        `  (load ms of each: ${runs.map((r) => r.loadMs.toFixed(0)).join(' ')})`,
    );
  }
} finally {
  await browser.close();
  await stack.stop();
}
