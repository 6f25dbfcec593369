// What the MCP client's two eras cost, against the stand-in's SDK servers in this process:
//   1. the first listing of a fresh client: the era probe (server/discover) before initialize is one
//      more round trip than the old client's handshake; against a per-request-era server the handshake
//      goes away. The old client is the one of the commit named by MCP_BENCH_OLD (default: the last commit
//      before the dual-era client), taken with `git show` and run in the same process, so the ratios
//      compare like with like.
//   2. a task's polling cost: the same slow tool called plainly and as a task (the client polls at the
//      server's pollInterval): requests sent and time to the result.
//   3. the event-stream parser on one 5 MB event line that arrives in 16 KiB pieces, old and new: the old
//      one scanned the unfinished line again with every piece.
// node bench/mcp/eras.mjs [rounds]      prints the figures and the hypervisor steal over the run
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { StandIn } from '../../dev/standin.mjs';
import { createMcpClient, createEventParser } from '../../admin/web/mcp-client.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const rounds = Number(process.argv[2]) || 200;
const oldRef = process.env.MCP_BENCH_OLD || 'eafe3b8';

function steal() {
  const cpu = readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  return { steal: cpu[7] || 0, total: cpu.reduce((a, b) => a + b, 0) };
}

const dir = mkdtempSync(join(tmpdir(), 'mcp-bench-'));
const oldFile = join(dir, 'old-mcp-client.mjs');
writeFileSync(oldFile, execFileSync('git', ['-C', root, 'show', `${oldRef}:admin/web/mcp-client.js`]));
const { createMcpClient: createOldClient, createEventParser: createOldParser } = await import(pathToFileURL(oldFile).href);

const standin = new StandIn({ demo: false });
const base = `http://127.0.0.1:${await standin.listen(0)}`;
const url = base + '/mcp';
const control = (body) => fetch(base + '/_control/mcp', { method: 'POST', body: JSON.stringify(body) });
let requests = 0;
const counting = (input, init) => {
  requests += 1;
  return fetch(input, init);
};

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function firstListing(make) {
  const times = [];
  requests = 0;
  for (let i = 0; i < rounds; i += 1) {
    const client = make();
    const started = performance.now();
    await client.listTools();
    times.push(performance.now() - started);
    await client.close();
  }
  return { ms: median(times), requests: requests / rounds };
}

const before = steal();
const rows = [];
standin.reset({ demo: false });
// interleaved, so that a noisy moment hits each side alike
const old = [];
const legacy = [];
const modern = [];
for (let pass = 0; pass < 3; pass += 1) {
  await control({ era: 'legacy' });
  old.push(await firstListing(() => createOldClient({ url, version: 'bench', fetch: counting })));
  legacy.push(await firstListing(() => createMcpClient({ url, version: 'bench', fetch: counting })));
  await control({ era: 'modern' });
  modern.push(await firstListing(() => createMcpClient({ url, version: 'bench', fetch: counting })));
}
const pick = (runs) => ({ ms: median(runs.map((r) => r.ms)), requests: runs[0].requests });
const o = pick(old);
const l = pick(legacy);
const m = pick(modern);
rows.push(['first listing, old client (initialize)', o, 1]);
rows.push(['first listing, new client, session-era server', l, l.ms / o.ms]);
rows.push(['first listing, new client, per-request-era server', m, m.ms / o.ms]);

// a task's polling cost
await control({ era: 'legacy', newTools: true });
for (const era of ['legacy', 'modern']) {
  await control({ era });
  const client = createMcpClient({ url, version: 'bench', fetch: counting });
  await client.listTools();
  const args = { steps: 10, step_ms: 100 };
  const measure = async (task) => {
    requests = 0;
    const started = performance.now();
    const outcome = await client.callTool('task_optional', args, { task }).done;
    if (!outcome.ok) throw new Error(JSON.stringify(outcome.error));
    return { ms: performance.now() - started, requests };
  };
  const plain = await measure(false);
  const asTask = await measure(true);
  rows.push([`1 s tool, ${era} era, plain call`, plain, 1]);
  rows.push([`1 s tool, ${era} era, as a task (poll 200 ms)`, asTask, asTask.ms / plain.ms]);
  await client.close();
}
// the parser on a long line
const line = 'data: ' + 'x'.repeat(5 * 1024 * 1024) + '\n\n';
const parse = (make) => {
  const parser = make();
  const started = performance.now();
  let events = 0;
  for (let i = 0; i < line.length; i += 16 * 1024) events += parser.push(line.slice(i, i + 16 * 1024)).length;
  if (events !== 1) throw new Error('the parser lost the event');
  return { ms: performance.now() - started, requests: 0 };
};
const oldParse = parse(() => createOldParser());
const newParse = parse(() => createEventParser());
rows.push(['parser, a 5 MB line in 16 KiB pieces, old', oldParse, 1]);
rows.push(['parser, a 5 MB line in 16 KiB pieces, new', newParse, newParse.ms / oldParse.ms]);

const after = steal();
await standin.close();

for (const [what, { ms, requests: n }, ratio] of rows) {
  console.log(`${what.padEnd(52)} ${ms.toFixed(2).padStart(8)} ms  ${String(n).padStart(4)} requests  ×${ratio.toFixed(2)}`);
}
const stolen = (100 * (after.steal - before.steal)) / Math.max(1, after.total - before.total);
console.log(`rounds ${rounds} × 3 passes; hypervisor steal over the run ${stolen.toFixed(1)} % (${after.steal - before.steal} ticks, /proc/stat)`);
