// Shared set-up for the browser tests: the real stack (daemon + nginx + stand-in) from dev/stack.mjs,
// Debian's chromium through playwright-core, and small helpers for waiting on page state.
import { after, before, beforeEach } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { repoRoot, startStack } from '../dev/stack.mjs';

export const artifactsDir = path.join(repoRoot, 'e2e', 'artifacts');

/** The version the daemon is built with: the one in the top CMakeLists.txt's project(). */
export const projectVersion = (() => {
  const cmake = fs.readFileSync(path.join(repoRoot, 'CMakeLists.txt'), 'utf8');
  const m = /^project\(\s*vorn_browser_admin\s+VERSION\s+([0-9][0-9.]*)/m.exec(cmake);
  if (!m) throw new Error('no project(vorn_browser_admin VERSION …) in CMakeLists.txt');
  return m[1];
})();

const CHROMIUM_ARGS = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function chromiumPath() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH || '').split(':')) {
    const candidate = path.join(dir, 'chromium');
    if (fs.existsSync(candidate)) return candidate;
  }
  throw new Error('chromium not found on PATH (install it with `make deps`, or set CHROMIUM_PATH)');
}

export function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS });
}

/** Talks to the stand-in's control interface (directly, not through the gateway). */
export class StandInControl {
  constructor(baseUrl) {
    this.baseUrl = baseUrl;
  }

  async #post(action, body = {}) {
    const res = await fetch(`${this.baseUrl}/_control/${action}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`stand-in control ${action}: ${res.status} ${await res.text()}`);
    return res.json();
  }

  reset({ demo = false, sessions } = {}) {
    return this.#post('reset', { demo, sessions });
  }
  setState(state) {
    return this.#post('state', state);
  }
  fault(method, fault) {
    return this.#post('fault', { method, ...fault });
  }
  clearFault(method) {
    return this.#post('fault', { method, clear: true });
  }
  down(isDown = true) {
    return this.#post('down', { down: isDown });
  }
  openrpc(setting) {
    return this.#post('openrpc', setting);
  }
  /** `which` 'first' or 'last' answers one held request, the oldest or the newest. */
  release(method, which) {
    return this.#post('release', { method, which });
  }
  clearLog() {
    return this.#post('log');
  }
  /** Page stream settings: form, event, paused, die, retry, images, status (dev/standin.mjs). */
  stream(settings) {
    return this.#post('stream', settings);
  }
  push(data, { event, repeat } = {}) {
    return this.#post('push', { data, event, repeat });
  }
  /**
   * Delays or fails the first frame of every stream of `browser_ids` (absent: all sessions):
   * {browser_ids?, delayMs?, fail?: 'end'|'silent'|'unreadable'|HTTP status}; {clear: true} ends all rules.
   */
  firstFrame(rule) {
    return this.#post('firstFrame', rule);
  }
  /** Clears the requests; maxOpen starts again from the streams open now. */
  clearStreams() {
    return this.#post('streams');
  }
  /** {open, maxOpen, openStreams: [{browser_id, page_id, fps}], requests: [{browser_id, page_id, fps, status}]} */
  async streams() {
    const res = await fetch(`${this.baseUrl}/_control/streams`);
    return res.json();
  }
  async log() {
    const res = await fetch(`${this.baseUrl}/_control/log`);
    return res.json();
  }
  /**
   * Settings of /mcp (dev/standin-mcp.mjs): json, pageSize, builtinTools, extraTools, hostile,
   * serverRequest, fail ('html', 'hangup', 'not-found' or null), repeatCursor; drop, clear.
   */
  mcp(settings) {
    return this.#post('mcp', settings);
  }
  /** {settings, sessions, initializes, deletes, requests, calls, notifications, cancelled, ..., received} */
  async mcpCounts() {
    const res = await fetch(`${this.baseUrl}/_control/mcp`);
    return res.json();
  }
}

/** Starts one stack for a test file; `stop()` ends it. */
export async function startTestStack(name, options = {}) {
  const stack = await startStack({ name: `e2e-${name}`, demo: false, ...options });
  // The stack's processes run in their own process groups; if this file is killed before its
  // after() hook runs, take them down with it.
  process.once('exit', () => stack.killNow());
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.once(signal, () => {
      stack.killNow();
      process.exit(1);
    });
  }
  return { ...stack, standin: stack.standinUrl ? new StandInControl(stack.standinUrl) : null };
}

/**
 * Polls `probe` (run in Node, usually reading page state) until it returns a truthy value.
 * This waits for the page to reach a state, it does not let time pass: timers in the page
 * run on Playwright's clock where a test needs them.
 */
export async function waitFor(probe, { timeout = 10_000, message = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${message} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    }
    await new Promise((r) => setTimeout(r, 20));
  }
}

/** Waits until the element's text equals `expected`. */
/** Does `act` (a click, a key) and waits for the newest tool-history entry to be a new one: the call ended. */
export async function actAndWaitForCall(page, act, { timeout } = {}) {
  await page.evaluate(() => {
    const newest = document.querySelector('#tool-history .tool-history-item');
    if (newest) newest.seen = true;
  });
  await act();
  await waitFor(() => page.evaluate(() => {
    const newest = document.querySelector('#tool-history .tool-history-item');
    return !!newest && !newest.seen;
  }), { message: 'the call to end', timeout });
}

export function waitForText(page, selector, expected, timeout) {
  return waitFor(async () => (await page.locator(selector).textContent()) === expected, {
    timeout,
    message: `${selector} to read ${JSON.stringify(expected)}`,
  }).catch(async (err) => {
    const actual = await page.locator(selector).textContent().catch(() => '<missing>');
    throw new Error(`${err.message}; it reads ${JSON.stringify(actual)}`);
  });
}

/** Records the JSON-RPC calls and other gateway requests a page makes. */
export function trackRequests(page) {
  const calls = [];
  const others = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.pathname.endsWith('/rpc') && req.method() === 'POST') {
      let body = null;
      try {
        body = JSON.parse(req.postData() || 'null');
      } catch {
        // keep null
      }
      calls.push(body);
    } else {
      others.push(url.pathname);
    }
  });
  return {
    calls,
    others,
    methods: () => calls.map((c) => c && c.method),
    count: (method) => calls.filter((c) => c && c.method === method).length,
    countPath: (suffix) => others.filter((p) => p.endsWith(suffix)).length,
  };
}

/**
 * Puts the page's timers and Date on Playwright's clock and stops it, so that page time moves
 * only through page.clock.runFor(). Call before the first navigation.
 */
export async function freezeClock(page, start = Date.UTC(2024, 0, 2, 12, 0, 0)) {
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 1000);
}

/**
 * Counts the page's fetch() calls by URL path as they are made (synchronously, unlike request
 * events), so a test can tell that no call was started. Call before the first navigation.
 */
export async function countFetches(page) {
  await page.addInitScript(() => {
    const original = window.fetch;
    window.__fetches = [];
    window.fetch = function (input, init) {
      window.__fetches.push(new URL(String(input), document.baseURI).pathname);
      return original.call(this, input, init);
    };
  });
  return (suffix) => page.evaluate((s) => window.__fetches.filter((p) => p.endsWith(s)).length, suffix);
}

/**
 * Counts the JSON-RPC answers the page has read, by method: an answer counts once its body has been
 * read and the page's own code has run on it (one task later). Call before the first navigation.
 */
export async function countAnswers(page) {
  await page.addInitScript(() => {
    const original = window.fetch;
    const channel = new MessageChannel();
    const done = [];
    channel.port1.onmessage = () => window.__answers.push(done.shift());
    window.__answers = [];
    window.fetch = async function (input, init) {
      const response = await original.call(this, input, init);
      let method = null;
      try {
        method = JSON.parse((init && init.body) || 'null').method;
      } catch {
        // not a call of ours
      }
      if (!method) return response;
      // the page reads the body as JSON or as text (rpc.js reads text and parses it itself)
      for (const read of ['json', 'text']) {
        const original = response[read].bind(response);
        response[read] = () => original().finally(() => {
          done.push(method);
          channel.port2.postMessage(null);
        });
      }
      return response;
    };
  });
  return (method) => page.evaluate((m) => window.__answers.filter((a) => a === m).length, method);
}

/** Makes the page believe it was hidden or shown again, as a tab switch would. */
export function setPageVisibility(page, visible) {
  return page.evaluate((isVisible) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => !isVisible });
    Object.defineProperty(document, 'visibilityState', {
      configurable: true,
      get: () => (isVisible ? 'visible' : 'hidden'),
    });
    document.dispatchEvent(new Event('visibilitychange'));
  }, visible);
}

export function saveScreenshot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  return page.screenshot({ path: path.join(artifactsDir, name), fullPage: true });
}

/**
 * The hooks every browser suite needs: one stack and one browser for the file, a fresh context and a reset
 * stand-in before each test. `prepare(stack)` then sets the stand-in up for the suite.
 */
export function browserSuite(name, { contextOptions = {}, prepare = async () => {} } = {}) {
  const suite = { stack: undefined, browser: undefined, context: undefined };
  before(async () => {
    suite.stack = await startTestStack(name);
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.stack?.stop();
  });
  beforeEach(async () => {
    await suite.context?.close();
    suite.context = await suite.browser.newContext(contextOptions);
    await suite.stack.standin.reset();
    await prepare(suite.stack);
  });
  return suite;
}
