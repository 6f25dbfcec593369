// What the browser benchmarks print beside their figures: hypervisor steal and load from /proc, and
// the median and p95 of a set of samples.
import fs from 'node:fs';

/** Jiffies of all CPUs and of the CPUs this process may run on: [total, steal] each. */
export function cpuTimes() {
  const mine = new Set();
  try {
    const allowed = /Cpus_allowed_list:\s*(\S+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1];
    for (const part of allowed.split(',')) {
      const [a, b = a] = part.split('-').map(Number);
      for (let c = a; c <= b; c += 1) mine.add('cpu' + c);
    }
  } catch {
    // no affinity information: count all
  }
  const sum = { all: [0, 0], mine: [0, 0] };
  for (const line of fs.readFileSync('/proc/stat', 'utf8').split('\n')) {
    const [name, ...fields] = line.trim().split(/\s+/);
    if (!/^cpu\d*$/.test(name)) continue;
    const values = fields.slice(0, 8).map(Number);
    const total = values.reduce((a, b) => a + b, 0);
    const steal = values[7] || 0;
    if (name === 'cpu') sum.all = [total, steal];
    else if (mine.has(name)) sum.mine = [sum.mine[0] + total, sum.mine[1] + steal];
  }
  return sum;
}

export function loadAverage() {
  return fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
}

export function stealPercent(before, after, key) {
  const total = after[key][0] - before[key][0];
  return total > 0 ? (100 * (after[key][1] - before[key][1])) / total : 0;
}

/** "all CPUs / this process's CPUs", in % of their time between the two readings. */
export function stealText(before, after) {
  return `${stealPercent(before, after, 'all').toFixed(2)} / ${stealPercent(before, after, 'mine').toFixed(2)}`;
}

export function stats(samples) {
  const sorted = samples.slice().sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  return { median: (at(0.5) + sorted[Math.floor(sorted.length / 2)]) / 2, p95: at(0.95) };
}

export const fmt = (samples) => {
  const { median, p95 } = stats(samples);
  return `${median.toFixed(2)} / ${p95.toFixed(2)}`;
};
