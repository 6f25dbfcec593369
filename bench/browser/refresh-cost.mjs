#!/usr/bin/env node
// What the 3 s refresh costs the renderer's main thread in all: every task from the refresh timer's to the
// last rendering update it causes (the three calls' answers, the list's rendering, the refresh button's
// flips and every style, layout, intersection and paint step they bring), from a Chromium trace of the
// dashboard page through the real gateway against the stand-in. Also the page's main-thread time per
// 100 ms slot over the whole window (refresh and connection check running, no live view).
//
//   node bench/browser/refresh-cost.mjs [--seconds 30] [--runs 1] [--counts 1,1000] [--modes unchanged,changed]
//                                        [--css old] [--trace-out PREFIX]
//
// unchanged: the service answers the same sessions each time; changed: between two refreshes a tenth of
// the sessions gain or lose a page. --css old puts the list items' former rule back (every item
// `content-visibility: auto`), to compare with the stylesheet of the day in the same run.
// A refresh's tasks: the timer task (found by a performance mark an init script adds to the 3 s interval's
// callback) and every main-thread task in the 600 ms from there (all three calls answer well within it); a
// refresh with a connection check starting in its window is left out (the check's timer is marked too).
// Beside it, "idle": the same 600 ms window one second before each refresh, where nothing of the page's
// own runs; the refresh's own cost is the difference. Steal: /proc/stat over the same window.
import fs from 'node:fs';
import { startStack } from '../../dev/stack.mjs';
import { StandInControl, launchBrowser } from '../../e2e/support.mjs';
import { cpuTimes, fmt, mainThreadTasks, options, sleep, slotsFromTrace, stealText, summary } from '../live/measure.mjs';

const option = options(process.argv.slice(2));
const SECONDS = option.number('--seconds', 30);
const RUNS = option.number('--runs', 1);
const COUNTS = option.list('--counts', '1,1000').map(Number);
const MODES = option.list('--modes', 'unchanged,changed');
const OLD_CSS = option.list('--css', 'new').includes('old');
const WINDOW_US = 600_000;
// --trace-out PREFIX: each row's trace, with the detailed categories (which cost time of their own), to PREFIX-<sessions>-<mode>.json
const TRACE_OUT = option.list('--trace-out', '')[0];

// Marks each call of the page's refresh and connection-check intervals, so the trace shows where they start.
function markTimers() {
  const original = window.setInterval;
  window.setInterval = function (fn, ms, ...rest) {
    if (typeof fn !== 'function') return original.call(this, fn, ms, ...rest);
    const name = ms === 3000 ? 'bench-refresh' : 'bench-timer-' + ms;
    return original.call(this, function (...args) {
      performance.mark(name);
      return fn.apply(this, args);
    }, ms, ...rest);
  };
}

function refreshCosts(buffer) {
  const { events, key, tasks } = mainThreadTasks(buffer);
  const marks = (name) => events.filter((e) => e.name === name && `${e.pid}:${e.tid}` === key && e.ph !== 'M').map((e) => e.ts);
  const refreshes = marks('bench-refresh');
  const others = marks('bench-timer-5000');
  const last = tasks.length > 0 ? tasks.at(-1).ts : 0;
  // main-thread time of the tasks starting in [from, from + WINDOW_US), or null where a check starts in it
  const windowCost = (from) => {
    if (others.some((m) => m >= from - 1000 && m < from + WINDOW_US)) return null;
    let wall = 0;
    let thread = 0;
    let count = 0;
    for (const t of tasks) {
      if (t.ts + t.dur < from || t.ts >= from + WINDOW_US) continue;
      wall += t.dur / 1000;
      thread += (t.tdur || 0) / 1000;
      count += 1;
    }
    return { wall, thread, count };
  };
  const costs = [];
  const idle = [];
  for (const ts of refreshes) {
    // the trace's end cuts the last refresh short
    if (ts + WINDOW_US > last) continue;
    const cost = windowCost(ts - 1000);
    if (cost) costs.push(cost);
    const quiet = windowCost(ts - 1_000_000);
    if (quiet && ts - 1_000_000 > tasks[0].ts) idle.push(quiet);
  }
  return { costs, idle };
}

async function measure(browser, stack, control, count, mode) {
  await control.reset({ demo: false, sessions: count });
  const base = (await (await fetch(stack.standinUrl + '/rpc', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'browser_list_sessions', params: {} }),
  })).json()).result.sessions;
  const context = await browser.newContext({ viewport: { width: 1366, height: 860 } });
  const page = await context.newPage();
  await page.addInitScript(markTimers);
  const extra = (OLD_CSS ? '.session-item { content-visibility: auto !important; contain-intrinsic-size: auto 4.5rem !important; }' : '')
    + (process.env.BENCH_CSS || '');
  if (extra) {
    await page.addInitScript((text) => {
      document.addEventListener('DOMContentLoaded', () => {
        const style = document.createElement('style');
        style.textContent = text;
        document.head.appendChild(style);
      });
    }, extra);
  }
  await page.goto(stack.url);
  await page.waitForFunction((n) => document.querySelectorAll('#sessions-list .session-item').length === n, count, { timeout: 60_000 });
  await page.locator('#activity-list .activity-item').first().waitFor();
  await sleep(3500);
  let generation = 0;
  let changer = null;
  if (mode === 'changed') {
    // a new tenth of the sessions differs every second, so every refresh finds something changed
    changer = setInterval(() => {
      generation += 1;
      const sessions = base.map((s, i) => (i % 10 === generation % 10 ? { ...s, pages: s.pages.concat([{ page_id: 'extra-' + generation }]) } : s));
      control.setState({ sessions }).catch(() => {});
    }, 1000);
  }
  const before = cpuTimes();
  const detail = TRACE_OUT ? ['devtools.timeline', 'blink', 'v8'] : [];
  await browser.startTracing(page, { categories: ['toplevel', 'blink.user_timing', ...detail] });
  await sleep(SECONDS * 1000);
  const trace = await browser.stopTracing();
  if (TRACE_OUT) fs.writeFileSync(`${TRACE_OUT}-${count}-${mode}.json`, trace);
  const after = cpuTimes();
  if (changer) clearInterval(changer);
  await context.close();
  const { costs, idle } = refreshCosts(trace);
  const slots = slotsFromTrace(trace, 100_000);
  return {
    n: costs.length,
    wall: summary(costs.map((c) => c.wall)),
    maxWall: Math.max(...costs.map((c) => c.wall)),
    thread: summary(costs.map((c) => c.thread)),
    tasks: summary(costs.map((c) => c.count)),
    idle: summary(idle.map((c) => c.wall)),
    slot: summary(slots.wall),
    steal: stealText(before, after),
  };
}

async function main() {
  const stack = await startStack({ name: 'bench-refresh', demo: false });
  const control = new StandInControl(stack.standinUrl);
  const browser = await launchBrowser();
  try {
    console.log(`${SECONDS} s traced per row${OLD_CSS ? ', former list stylesheet' : ''}; ms of main thread per refresh (wall / thread CPU), steal %: all CPUs / this process's CPUs`);
    console.log('| run | sessions | refresh | refreshes | median wall | p95 wall | max wall | median thread | tasks | idle window median | slot median / p95 | steal % |');
    console.log('|---|---|---|---|---|---|---|---|---|---|---|---|');
    for (let run = 1; run <= RUNS; run += 1) {
      for (const count of COUNTS) {
        for (const mode of MODES) {
          const r = await measure(browser, stack, control, count, mode);
          console.log(`| ${run} | ${count} | ${mode} | ${r.n} | ${fmt(r.wall.median)} | ${fmt(r.wall.p95)} | ${fmt(r.maxWall)} | ${fmt(r.thread.median)} | ${fmt(r.tasks.median, 0)} | ${fmt(r.idle.median)} | ${fmt(r.slot.median)} / ${fmt(r.slot.p95)} | ${r.steal} |`);
        }
      }
    }
  } finally {
    await browser.close();
    await stack.stop();
  }
}

main().catch((err) => {
  console.error('bench:', err);
  process.exit(1);
});
