// The console's MCP client against the stand-in's /mcp, which is the official SDK's server.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { createMcpClient, PROTOCOL_VERSION, createEventParser, unavailableText } from '../../admin/web/mcp-client.js';
import { StandIn } from '../../dev/standin.mjs';

describe('events from a text/event-stream', () => {
  const parse = (...pieces) => {
    const parser = createEventParser();
    return pieces.flatMap((piece) => parser.push(piece));
  };

  test('fields, comments and line ends', () => {
    const cases = [
      [['data: a\n\n'], [{ event: 'message', data: 'a', id: '' }]],
      [['data: a\ndata: b\n\n'], [{ event: 'message', data: 'a\nb', id: '' }]],
      [['event: message\nid: 7\ndata:{"x":1}\n\n'], [{ event: 'message', data: '{"x":1}', id: '7' }]],
      [['data:  two spaces\n\n'], [{ event: 'message', data: ' two spaces', id: '' }]],
      [['data\n\n'], [{ event: 'message', data: '', id: '' }]],
      [[': keepalive\n\n', 'retry: 10\n\n'], []],
      [['data: x\r\n\r\n'], [{ event: 'message', data: 'x', id: '' }]],
      [['data: x\r', '\n\r\n'], [{ event: 'message', data: 'x', id: '' }]],
      [['data: x\r\r'], [{ event: 'message', data: 'x', id: '' }]],
      [['event: other\ndata: y\n\ndata: z\n\n'], [{ event: 'other', data: 'y', id: '' }, { event: 'message', data: 'z', id: '' }]],
      // an event the stream ends in the middle of never happened
      [['data: cut'], []],
    ];
    for (const [pieces, events] of cases) assert.deepEqual(parse(...pieces), events, JSON.stringify(pieces));
  });

  test('a stream gives the same events wherever it is cut into pieces', () => {
    const stream = ': open\r\n\r\nevent: message\r\ndata: {"a":\r\ndata: 1}\r\n\r\ndata: é✓\n\nid: 3\rdata: last\r\r';
    const whole = parse(stream);
    assert.equal(whole.length, 3);
    for (let i = 0; i <= stream.length; i += 1) {
      for (let j = i; j <= stream.length; j += 7) {
        assert.deepEqual(parse(stream.slice(0, i), stream.slice(i, j), stream.slice(j)), whole, `cut at ${i} and ${j}`);
      }
    }
  });
});

describe('the MCP client against the SDK server', () => {
  let standin;
  let base;
  let endpoint;

  const control = async (body) => {
    const res = await fetch(`${base}/_control/mcp`, { method: 'POST', body: JSON.stringify(body) });
    assert.equal(res.status, 200, await res.clone().text());
    return res.json();
  };
  const counts = async () => (await fetch(`${base}/_control/mcp`)).json();
  // the real fetch, with what came back noted
  const recordingFetch = () => {
    const seen = [];
    const f = async (url, init) => {
      const response = await fetch(url, init);
      const message = init.body ? JSON.parse(init.body) : null;
      seen.push({ method: init.method, rpc: message && message.method, status: response.status, type: response.headers.get('content-type') });
      return response;
    };
    f.seen = seen;
    return f;
  };
  const client = (options = {}) => createMcpClient({ url: endpoint, version: '9.9.9', ...options });
  const waitFor = async (probe, what) => {
    const deadline = Date.now() + 10_000;
    for (;;) {
      const value = await probe();
      if (value) return value;
      if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
      await new Promise((r) => setTimeout(r, 10));
    }
  };

  before(async () => {
    standin = new StandIn({ demo: false });
    base = `http://127.0.0.1:${await standin.listen(0)}`;
    endpoint = `${base}/mcp`;
  });
  after(() => standin.close());
  beforeEach(() => standin.reset({ demo: false }));

  test('connects once, lists every page of tools, and sends the session and version on every later request', async () => {
    await control({ pageSize: 3 });
    const mcp = client();
    const tools = await mcp.listTools();
    assert.deepEqual(tools.map((t) => t.name), standin.mcp.tools().map((t) => t.name));
    assert.ok(tools.length > 6, 'more than two pages');
    assert.deepEqual(mcp.serverInfo, { name: 'vorn_browser', title: 'Vorn Browser (stand-in)', version: '0.0.0-dev' });
    assert.equal(mcp.protocolVersion, PROTOCOL_VERSION);
    await mcp.listTools();

    const seen = await counts();
    assert.equal(seen.initializes, 1);
    assert.deepEqual(seen.notifications, { 'notifications/initialized': 1 });
    assert.equal(seen.requests['tools/list'], 2 * Math.ceil(tools.length / 3));
    // the per-request era is tried first; this server speaks the session era
    const [probe, init, ...later] = seen.received;
    assert.equal(probe.message.method, 'server/discover');
    assert.deepEqual(init.message.params, {
      protocolVersion: '2025-11-25', capabilities: { elicitation: { form: {}, url: {} } }, clientInfo: { name: 'vorn_browser_admin', version: '9.9.9' },
    });
    assert.equal(init.sessionId, null);
    assert.equal(init.protocolVersion, null);
    assert.equal(later[0].message.method, 'notifications/initialized');
    for (const { sessionId, protocolVersion, accept, contentType } of seen.received) {
      assert.equal(accept, 'application/json, text/event-stream');
      assert.equal(contentType, 'application/json');
      if (sessionId === null) continue;
      assert.equal(sessionId, mcp.sessionId);
      assert.equal(protocolVersion, '2025-11-25');
    }
    assert.equal(later.filter((r) => r.sessionId === null).length, 0);
    const ids = seen.received.map((r) => r.message.id).filter((id) => id !== undefined);
    assert.deepEqual(ids, ids.map((_, i) => i + 1), 'its own counter, from 1');
    assert.deepEqual(seen.received.filter((r) => r.message.method === 'tools/list').map((r) => r.message.params.cursor),
      [undefined, 'after-3', 'after-6', undefined, 'after-3', 'after-6'].slice(0, 2 * Math.ceil(tools.length / 3)));
  });

  test('an answer comes as an event stream or as one JSON message', async () => {
    for (const json of [false, true]) {
      await control({ json });
      const f = recordingFetch();
      const mcp = client({ fetch: f });
      const args = { label: 'x', mode: 'thorough', tags: ['a', 'b'], options: { retries: 2 } };
      const outcome = await mcp.callTool('form_kinds', args).done;
      assert.equal(outcome.ok, true, JSON.stringify(outcome));
      assert.deepEqual(outcome.result.structuredContent, { arguments: args });
      assert.equal(typeof outcome.durationMs, 'number');
      const call = f.seen.find((s) => s.rpc === 'tools/call');
      assert.equal(call.type, json ? 'application/json' : 'text/event-stream');
      await mcp.close();
    }
  });

  test('progress reaches the callback, with its total or with only a message', async () => {
    for (const withTotal of [true, false]) {
      const progress = [];
      const call = client().callTool('slow_task', { steps: 3, step_ms: 5, with_total: withTotal }, { onProgress: (p) => progress.push(p) });
      const outcome = await call.done;
      assert.equal(outcome.ok, true);
      assert.deepEqual(outcome.result.content, [{ type: 'text', text: 'Finished 3 steps' }]);
      assert.deepEqual(progress, [1, 2, 3].map((n) => (withTotal
        ? { progress: n, total: 3, message: `step ${n} of 3` }
        : { progress: n, message: `step ${n} of 3` })));
      const sent = (await counts()).received.find((r) => r.message.method === 'tools/call' && r.message.id === call.id);
      assert.deepEqual(sent.message.params._meta, { progressToken: call.id });
    }
  });

  test('cancel tells the server the request id and stops waiting at once', async () => {
    let call;
    const firstProgress = new Promise((resolve) => {
      call = client().callTool('slow_task', { steps: 10_000, step_ms: 20 }, { onProgress: resolve });
    });
    await firstProgress;
    assert.equal(call.cancel('operator'), true);
    const outcome = await call.done;
    assert.equal(outcome.ok, false);
    assert.equal(outcome.error.kind, 'cancelled');
    assert.equal(call.cancel(), false, 'a finished call cannot be cancelled again');
    const seen = await waitFor(async () => {
      const c = await counts();
      return c.cancelledCalls === 1 && c;
    }, 'the tool to see the cancellation');
    assert.deepEqual(seen.cancelled, [{ requestId: call.id, reason: 'operator' }]);
  });

  test('a request of the server inside the stream is answered with an error, and the call goes on', async () => {
    const cases = [
      // without the page's handler (the Tools tab's modal), a question is declined
      ['elicitation/create', { result: { action: 'decline' } }],
      ['sampling/createMessage', { error: { code: -32601, message: 'not supported by this client' } }],
      ['roots/list', { error: { code: -32601, message: 'not supported by this client' } }],
      ['ping', { result: {} }],
    ];
    for (const [method, answer] of cases) {
      standin.reset({ demo: false });
      await control({ serverRequest: method });
      const mcp = client();
      const outcome = await mcp.callTool('form_kinds', { label: 'x', mode: 'quick' }).done;
      assert.equal(outcome.ok, true, method);
      const seen = await counts();
      assert.equal(seen.serverRequests.length, 1);
      assert.equal(seen.serverRequests[0].method, method);
      assert.equal(seen.clientResponses.length, 1);
      const { jsonrpc, id, ...rest } = seen.clientResponses[0];
      assert.deepEqual(rest, answer, method);
      const posted = seen.received.find((r) => r.message.id === id && r.message.method === undefined);
      assert.equal(posted.sessionId, mcp.sessionId);
      if (answer.error) assert.equal(seen.serverRequests[0].answer.error.code, -32601);
    }
  });

  test('a dropped session is initialized again once and the request repeated', async () => {
    const mcp = client();
    await mcp.listTools();
    const first = mcp.sessionId;
    await control({ drop: true });
    const outcome = await mcp.callTool('form_kinds', { label: 'again', mode: 'quick' }).done;
    assert.equal(outcome.ok, true);
    assert.notEqual(mcp.sessionId, first);
    let seen = await counts();
    assert.equal(seen.initializes, 2);
    assert.deepEqual(seen.calls, { form_kinds: 2 }, 'the call that met the 404, then once more');

    // a server that drops every session: one new session, then the failure
    await control({ fail: 'not-found', clear: true });
    await assert.rejects(mcp.listTools(), { kind: 'rpc', message: '[-32001] Session not found' });
    seen = await counts();
    assert.equal(seen.initializes, 1);
    assert.equal(seen.requests['tools/list'], 1, 'the repeat never got past its initialize');
  });

  test('failures read as the texts the console shows, and a later try starts over', async () => {
    const closedPort = await new Promise((resolve) => {
      const server = net.createServer().listen(0, '127.0.0.1', () => {
        const { port } = server.address();
        server.close(() => resolve(port));
      });
    });
    const nowhere = `http://127.0.0.1:${closedPort}/admin/mcp`;
    assert.equal(unavailableText(nowhere),
      `Tools unavailable: the browser service's MCP endpoint did not answer at ${nowhere}; the proxy must route /admin/mcp to the browser service`);
    await assert.rejects(client({ url: nowhere }).listTools(), { kind: 'unavailable', message: unavailableText(nowhere) });

    for (const fail of ['html', 'hangup']) {
      await control({ fail });
      const mcp = client();
      await assert.rejects(mcp.listTools(), { kind: 'unavailable', message: unavailableText(endpoint) }, fail);
      await control({ fail: null });
      assert.ok((await mcp.listTools()).length > 0, 'the next try connects afresh');
    }

    const mcp = client();
    const unknown = await mcp.callTool('no_such_tool', {}).done;
    assert.equal(unknown.ok, false);
    assert.equal(unknown.error.kind, 'rpc');
    // the SDK's server puts the code into the message too
    assert.equal(unknown.error.message, '[-32602] MCP error -32602: Unknown tool: no_such_tool');
    assert.equal(unknown.error.code, -32602);

    const failed = await mcp.callTool('always_fails', { reason: 'told to' }).done;
    assert.equal(failed.ok, false);
    assert.equal(failed.error, null);
    assert.deepEqual(failed.result, { isError: true, content: [{ type: 'text', text: 'It failed: told to' }] });
  });

  test('close ends the session with DELETE; the next request opens a new one', async () => {
    const mcp = client();
    await mcp.listTools();
    assert.equal(standin.mcp.sessions.size, 1);
    await mcp.close();
    let seen = await counts();
    assert.equal(seen.deletes, 1);
    assert.equal(seen.sessions, 0, 'the server ended it');
    await mcp.close();
    await mcp.listTools();
    seen = await counts();
    assert.equal(seen.deletes, 1, 'no session, nothing to end');
    assert.equal(seen.initializes, 2);
  });

  test('a server that names the same cursor again ends the listing with an error', async () => {
    await control({ pageSize: 2, repeatCursor: true });
    await assert.rejects(client().listTools(), { kind: 'protocol', message: /same tool list cursor twice: after-0/ });
    assert.equal((await counts()).requests['tools/list'], 2);
  });

  test("the stand-in's tools act on its sessions", async () => {
    const mcp = client();
    const call = async (name, args) => {
      const outcome = await mcp.callTool(name, args).done;
      assert.equal(outcome.ok, true, JSON.stringify(outcome));
      return outcome.result;
    };
    const created = await call('browser_create', { url: 'https://example.com/' });
    const { browser_id: id, page_id: page } = created.structuredContent;
    assert.deepEqual(standin.sessions.find((s) => s.browser_id === id).pages, [{ page_id: page, url: 'https://example.com/' }]);

    await call('page_navigate', { browser_id: id, page_id: page, url: 'https://example.org/next' });
    assert.deepEqual(standin.activity.filter((e) => e.browser_id === id).map((e) => [e.command, e.args_summary]),
      [['create', 'url=https://example.com/'], ['navigate', 'url=https://example.org/next']]);

    const shot = await call('page_screenshot', { browser_id: id, page_id: page });
    assert.equal(shot.content[0].mimeType, 'image/png');
    assert.equal(Buffer.from(shot.content[0].data, 'base64').subarray(1, 4).toString('latin1'), 'PNG');

    await call('browser_close', { browser_id: id });
    assert.equal(standin.sessions.some((s) => s.browser_id === id), false);
    const again = await mcp.callTool('browser_close', { browser_id: id }).done;
    assert.equal(again.result.isError, true);
  });
});
