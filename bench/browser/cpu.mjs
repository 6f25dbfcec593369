// What the browser benchmarks print beside their figures: hypervisor steal and load from /proc, and
// the median and p95 of a set of samples.
import fs from 'node:fs';
import { allowedCpus, cpuTimes, stealShare } from '../live/measure.mjs';

export { cpuTimes };

export function loadAverage() {
  return fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
}

/** "all CPUs / this process's CPUs", in % of their time between the two readings. */
export function stealText(before, after) {
  // an allowed CPU that /proc/stat does not list (possible but not online) has no time to count
  const mine = allowedCpus().map((c) => 'cpu' + c).filter((name) => name in after);
  return `${stealShare(before, after, ['cpu']).toFixed(2)} / ${stealShare(before, after, mine).toFixed(2)}`;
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
