// The gateway's <prefix>/mcp route, with the Tools tab's MCP client (admin/web/mcp-client.js) in Node on the
// near side and the stand-in's SDK server on the far side: what nginx must pass on as it comes, and what
// it must leave uncompressed.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';
import { createMcpClient, unavailableText } from '../admin/web/mcp-client.js';
import { startTestStack, waitFor } from './support.mjs';

let stack;
let endpoint;

const control = (settings) => stack.standin.mcp(settings);
const counts = () => stack.standin.mcpCounts();

// the real fetch, asking for compression and noting what came back
function recordingFetch() {
  const seen = [];
  const f = async (url, init) => {
    const response = await fetch(url, { ...init, headers: { ...init.headers, 'Accept-Encoding': 'gzip' } });
    const rpc = init.body ? JSON.parse(init.body).method : init.method;
    seen.push({ rpc, type: response.headers.get('content-type'), encoding: response.headers.get('content-encoding') });
    return response;
  };
  f.seen = seen;
  return f;
}

before(async () => {
  stack = await startTestStack('mcp-gateway');
  endpoint = new URL('mcp', stack.url).href;
});
after(() => stack?.stop());
beforeEach(() => stack.standin.reset());

test("a call's progress comes through while it runs, and its cancellation reaches the service", async () => {
  const f = recordingFetch();
  const mcp = createMcpClient({ url: endpoint, version: 'test', fetch: f });
  let call;
  // the tool runs for minutes: a gateway that held the stream back would never show the first step
  await new Promise((resolve) => {
    call = mcp.callTool('slow_task', { steps: 10_000, step_ms: 20 }, { onProgress: resolve });
  });
  call.cancel();
  assert.equal((await call.done).error.kind, 'cancelled');
  await waitFor(async () => (await counts()).cancelledCalls === 1, { message: 'the tool to see the cancellation' });
  const answer = f.seen.find((s) => s.rpc === 'tools/call');
  assert.equal(answer.type, 'text/event-stream');
  assert.equal(answer.encoding, null);
});

test('a JSON answer passes uncompressed, while the rpc answers beside it are compressed', async () => {
  await control({ json: true });
  const f = recordingFetch();
  const tools = await createMcpClient({ url: endpoint, version: 'test', fetch: f }).listTools();
  assert.ok(tools.length > 0);
  const answer = f.seen.find((s) => s.rpc === 'tools/list');
  assert.equal(answer.type, 'application/json');
  assert.equal(answer.encoding, null);

  // the gateway does compress JSON: the same request headers on the rpc route come back gzipped
  const rpc = await f(new URL('rpc', stack.url).href, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'browser_list_sessions', params: {} }),
  });
  assert.equal(rpc.status, 200);
  assert.equal(f.seen.at(-1).encoding, 'gzip');
});

test('a dropped session comes back through the gateway; a service that hangs up reads as unavailable there', async () => {
  const mcp = createMcpClient({ url: endpoint, version: 'test' });
  await mcp.listTools();
  await control({ drop: true });
  assert.equal((await mcp.callTool('form_kinds', { label: 'x', mode: 'quick' }).done).ok, true);
  assert.equal((await counts()).initializes, 2);

  await control({ fail: 'hangup' });
  await assert.rejects(mcp.listTools(), { kind: 'unavailable', message: unavailableText(endpoint) });
  assert.match(unavailableText(endpoint), /did not answer at http:\/\/127\.0\.0\.1:\d+\/admin\/mcp; the proxy must route \/admin\/mcp to/);
});

test('the per-request era passes the gateway as it comes: headers, questions, a task, a listen stream', async () => {
  await control({ era: 'modern', newTools: true });
  const asked = [];
  const mcp = createMcpClient({
    url: endpoint,
    version: 'test',
    onElicit: async (request) => {
      asked.push(request.mode);
      return { action: 'accept', content: {} };
    },
  });
  await mcp.listTools();
  assert.equal(mcp.protocolVersion, '2026-07-28');

  // the listen stream's notice of a change comes through at once, not when the stream ends
  let changed;
  const change = new Promise((resolve) => {
    changed = resolve;
  });
  const listener = mcp.listen({ onToolsChanged: () => changed() });
  await waitFor(() => listener.state === 'open', { message: 'the listen stream' });
  await control({ changeList: true });
  await change;

  const answered = await mcp.callTool('ask_form', {}).done;
  assert.match(answered.result.content[0].text, /^Accepted \{"profile":"default"/);
  assert.deepEqual(asked, ['form']);
  const statuses = [];
  const task = await mcp.callTool('task_required', { steps: 2, step_ms: 20 }, { task: true, onTask: (t) => statuses.push(t.status) }).done;
  assert.equal(task.ok, true);
  assert.equal(statuses.at(-1), 'completed');
  const progress = [];
  assert.equal((await mcp.callTool('slow_task', { steps: 2, step_ms: 5 }, { onProgress: (p) => progress.push(p.progress) }).done).ok, true);
  assert.deepEqual(progress, [1, 2]);
  listener.stop();

  // what nginx passed on, as the service saw it
  const calls = (await counts()).received.filter((r) => r.message.method === 'tools/call');
  assert.deepEqual([...new Set(calls.map((r) => [r.mcpMethod, r.protocolVersion].join(' ')))], ['tools/call 2026-07-28']);
  assert.deepEqual(calls.map((r) => r.mcpName), ['ask_form', 'ask_form', 'task_required', 'slow_task']);
});
