#!/usr/bin/env node
// What one 3 s refresh costs the page's main thread in all, at 1,000 sessions: every task of the
// renderer's main thread from the timer to the last rendering update, from a Chromium trace, not one
// function's time. The page is the daemon's own (its bundle, its stylesheet) through the real gateway
// against the stand-in; the connection-status poller is left out (its script answered empty), so that
// the main-thread work after each firing of the refresh timer is that refresh's. Two cases: unchanged (the service answers
// the same listing every time) and changed (every tenth session gains or loses a page between two
// refreshes).
//
//   taskset -c 9-11 node bench/browser/refresh-trace.mjs [--sessions 1000] [--seconds 31]
//
// A refresh is every outermost main-thread task that starts within 1.5 s of the refresh timer's firing
// (the service answers in a few milliseconds, so the refresh is long over by then).
import { startStack } from '../../dev/stack.mjs';
import { StandInControl, launchBrowser } from '../../e2e/support.mjs';
import { loadAverage } from './cpu.mjs';
import { cpuTimes, fmt, mainThreadTasks, options, sleep, stealText, summary } from '../live/measure.mjs';

const option = options(process.argv.slice(2));
const SESSIONS = option.number('--sessions', 1000);
const SECONDS = option.number('--seconds', 31);
const WINDOW_US = 1_500_000;

// The refresh timer's firings (the page's one 3 s interval), and for each the main thread's outermost
// tasks that start within WINDOW_US after it: the timer task, the three calls' answers and the
// renderings they cause. Nothing else runs in the page meanwhile (no poller, no live view, no wall).
function refreshes(buffer) {
  const { events, key, tasks } = mainThreadTasks(buffer);
  const fires = new Map(); // timerId -> [ts]
  for (const e of events) {
    if (e.name !== 'TimerFire' || `${e.pid}:${e.tid}` !== key) continue;
    const id = e.args && e.args.data && e.args.data.timerId;
    if (!fires.has(id)) fires.set(id, []);
    fires.get(id).push(e.ts);
  }
  // the timer that fires about every 3 s
  let starts = [];
  for (const list of fires.values()) {
    const gaps = list.slice(1).map((ts, i) => ts - list[i]);
    if (gaps.length >= 2 && gaps.every((g) => Math.abs(g - 3_000_000) < 300_000) && list.length > starts.length) starts = list;
  }
  const last = tasks.length > 0 ? tasks.at(-1).ts : 0;
  return starts.filter((ts) => ts + WINDOW_US <= last).map((start) => {
    const mine = tasks.filter((t) => t.ts >= start - 1000 && t.ts < start + WINDOW_US);
    return {
      tasks: mine.length,
      wall: mine.reduce((sum, t) => sum + t.dur / 1000, 0),
      thread: mine.reduce((sum, t) => sum + (t.tdur || 0) / 1000, 0),
    };
  });
}

async function main() {
  const stack = await startStack({ name: 'bench-refresh-trace', demo: false });
  const control = new StandInControl(stack.standinUrl);
  const browser = await launchBrowser();
  let flipper = null;
  try {
    await control.reset({ demo: false, sessions: SESSIONS });
    // the generated listing, and the same with every tenth session's pages changed
    const listing = await fetch(stack.standinUrl + '/rpc', {
      method: 'POST',
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'browser_list_sessions', params: {} }),
    }).then((r) => r.json());
    const same = listing.result.sessions;
    const changed = same.map((s, i) => (i % 10 === 0
      ? { ...s, pages: s.pages.length > 1 ? s.pages.slice(1) : [...s.pages, { page_id: s.browser_id + '-extra' }] }
      : s));
    console.log(`${SESSIONS} sessions; main thread per refresh, ms, median / p95 / mean over the refreshes of a ${SECONDS} s trace`);
    console.log('| case | refreshes | tasks per refresh (median) | thread CPU | wall time | steal % all / ours | load |');
    console.log('|---|---|---|---|---|---|---|');
    for (const kind of ['unchanged', 'changed']) {
      await control.setState({ sessions: same });
      const context = await browser.newContext({ viewport: { width: 1366, height: 860 } });
      const page = await context.newPage();
      await page.route('**/js/connection-status.js', (route) => route.fulfill({ contentType: 'text/javascript', body: '' }));
      await page.goto(stack.url);
      await page.waitForFunction((n) => document.querySelectorAll('#sessions-list .session-item').length === n, SESSIONS, { timeout: 60_000 });
      await sleep(4000);
      if (kind === 'changed') {
        // 2 s per listing: refreshes 3 s apart see them in turn
        let flip = false;
        flipper = setInterval(() => {
          flip = !flip;
          control.setState({ sessions: flip ? changed : same }).catch(() => {});
        }, 1000);
      }
      const before = cpuTimes();
      await browser.startTracing(page, { categories: ['toplevel', 'devtools.timeline'] });
      await sleep(SECONDS * 1000);
      const trace = await browser.stopTracing();
      const steal = stealText(before, cpuTimes());
      clearInterval(flipper);
      flipper = null;
      const found = refreshes(trace);
      const thread = summary(found.map((b) => b.thread));
      const wall = summary(found.map((b) => b.wall));
      const tasks = summary(found.map((b) => b.tasks));
      console.log(`| ${kind} | ${found.length} | ${fmt(tasks.median, 0)} | ${fmt(thread.median)} / ${fmt(thread.p95)} / ${fmt(thread.mean)} | ${fmt(wall.median)} / ${fmt(wall.p95)} / ${fmt(wall.mean)} | ${steal} | ${loadAverage()} |`);
      await context.close();
    }
  } finally {
    clearInterval(flipper);
    await browser.close();
    await stack.stop();
  }
}

main().catch((err) => {
  console.error('refresh-trace bench:', err);
  process.exit(1);
});
