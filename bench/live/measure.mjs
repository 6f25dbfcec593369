// What the browser benchmarks measure with: hypervisor steal from /proc/stat, Chromium's process CPU
// and memory, and main-thread task time from a Chromium trace.
import fs from 'node:fs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const fmt = (v, d = 2) => (Number.isFinite(v) ? v.toFixed(d) : '-');

export function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Processors this process may run on (taskset), from /proc/self/status.
export function allowedCpus() {
  const line = fs.readFileSync('/proc/self/status', 'utf8').split('\n').find((l) => l.startsWith('Cpus_allowed_list:'));
  const cpus = [];
  for (const part of line.split(':')[1].trim().split(',')) {
    const [a, b = a] = part.split('-').map(Number);
    for (let c = a; c <= b; c += 1) cpus.push(c);
  }
  return cpus;
}

export function cpuTimes() {
  const rows = {};
  for (const line of fs.readFileSync('/proc/stat', 'utf8').split('\n')) {
    const m = /^(cpu\d*)\s+(.*)$/.exec(line);
    if (!m) continue;
    const v = m[2].split(/\s+/).map(Number);
    rows[m[1]] = { total: v.slice(0, 8).reduce((a, b) => a + b, 0), steal: v[7] };
  }
  return rows;
}

export function stealShare(before, after, names) {
  let total = 0;
  let steal = 0;
  for (const name of names) {
    total += after[name].total - before[name].total;
    steal += after[name].steal - before[name].steal;
  }
  return total > 0 ? (100 * steal) / total : 0;
}

/** Steal between two readings, "all processors / the ones this process may run on", in %. */
export function stealText(before, after) {
  const all = Object.keys(after).filter((k) => k !== 'cpu');
  const ours = allowedCpus().map((c) => 'cpu' + c);
  return `${fmt(stealShare(before, after, all), 1)} / ${fmt(stealShare(before, after, ours), 1)}`;
}

/** Command-line options "--name value": numbers, and comma-separated lists. */
export function options(args) {
  const value = (name) => {
    const i = args.indexOf(name);
    return i >= 0 && i + 1 < args.length ? args[i + 1] : undefined;
  };
  return {
    number: (name, fallback) => (value(name) === undefined ? fallback : Number(value(name))),
    list: (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback).split(','),
    flag: (name) => args.includes(name),
  };
}

/** A trace's events and the outermost tasks of the page's renderer main thread ({key: "pid:tid", tasks}). */
export function mainThreadTasks(buffer) {
  const trace = JSON.parse(buffer.toString('utf8'));
  const events = trace.traceEvents || trace;
  const mains = new Set();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain') mains.add(`${e.pid}:${e.tid}`);
  }
  const byThread = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || !e.dur || !mains.has(`${e.pid}:${e.tid}`)) continue;
    if (e.name !== 'ThreadControllerImpl::RunTask' && e.name !== 'RunTask') continue;
    const key = `${e.pid}:${e.tid}`;
    if (!byThread.has(key)) byThread.set(key, []);
    byThread.get(key).push(e);
  }
  // the page's renderer is the busiest one
  let key = null;
  let tasks = [];
  for (const [k, list] of byThread) {
    if (list.reduce((s, e) => s + e.dur, 0) > tasks.reduce((s, e) => s + e.dur, 0)) [key, tasks] = [k, list];
  }
  // nested RunTask events (a task running tasks) must not count twice: keep the outermost
  tasks.sort((a, b) => a.ts - b.ts);
  const outer = [];
  let end = -Infinity;
  for (const t of tasks) {
    if (t.ts >= end) {
      outer.push(t);
      end = t.ts + t.dur;
    }
  }
  return { events, key, tasks: outer };
}

/** Main-thread task time (wall and thread CPU, ms) per slot of `slotUs` of the page's renderer. */
export function slotsFromTrace(buffer, slotUs) {
  const { tasks: outer } = mainThreadTasks(buffer);
  if (outer.length === 0) return { wall: [], thread: [] };
  // each task counts in the slot it starts in; they are short against a slot
  const start = outer[0].ts;
  const count = Math.floor((outer.at(-1).ts - start) / slotUs) + 1;
  const wall = new Array(count).fill(0);
  const thread = new Array(count).fill(0);
  for (const t of outer) {
    const slot = Math.floor((t.ts - start) / slotUs);
    wall[slot] += t.dur / 1000;
    thread[slot] += (t.tdur || 0) / 1000;
  }
  // the first and last slots are cut by the trace's edges
  return { wall: wall.slice(1, -1), thread: thread.slice(1, -1) };
}

export function summary(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  return {
    median: percentile(sorted, 50),
    p95: percentile(sorted, 95),
    mean: sorted.reduce((a, b) => a + b, 0) / sorted.length,
  };
}

export async function processCpu(cdp) {
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  const byType = {};
  for (const p of processInfo) byType[p.type] = (byType[p.type] || 0) + p.cpuTime;
  return byType;
}

// Resident memory of Chromium's renderer processes (the page's, its worker's threads and their bitmaps).
export async function rendererRssKiB(cdp) {
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  let kib = 0;
  for (const p of processInfo) {
    if (p.type !== 'renderer') continue;
    try {
      const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${p.id}/status`, 'utf8'));
      if (m) kib += Number(m[1]);
    } catch {
      // gone meanwhile
    }
  }
  return kib;
}

/** {longest, total} ms of the busiest renderer main thread's tasks while `action` runs. */
export async function rendererTasksDuring(cdp, categories, action) {
  await cdp.send('Tracing.start', { categories, transferMode: 'ReturnAsStream' });
  await action();
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.end');
  const { stream } = await complete;
  let text = '';
  for (;;) {
    const chunk = await cdp.send('IO.read', { handle: stream });
    text += chunk.base64Encoded ? Buffer.from(chunk.data, 'base64').toString() : chunk.data;
    if (chunk.eof) break;
  }
  await cdp.send('IO.close', { handle: stream });
  const parsed = JSON.parse(text);
  const events = Array.isArray(parsed) ? parsed : parsed.traceEvents;
  const mains = new Set(events.filter((e) => e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain').map((e) => e.pid + ':' + e.tid));
  // the page's renderer: the main thread that ran the most
  const byThread = new Map();
  for (const e of events) {
    if (e.name !== 'RunTask' || e.ph !== 'X' || !mains.has(e.pid + ':' + e.tid)) continue;
    const key = e.pid + ':' + e.tid;
    if (!byThread.has(key)) byThread.set(key, []);
    byThread.get(key).push(e.dur / 1000);
  }
  const tasks = [...byThread.values()].sort((a, b) => b.reduce((x, y) => x + y, 0) - a.reduce((x, y) => x + y, 0))[0] || [0];
  return { longest: Math.max(...tasks), total: tasks.reduce((a, b) => a + b, 0) };
}
