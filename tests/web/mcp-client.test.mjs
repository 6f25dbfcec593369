// The console's MCP client against the stand-in's /mcp, which is the official SDK's server.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { createMcpClient, PROTOCOL_VERSION, createEventParser, paramHeadersOf, unavailableText } from '../../admin/web/mcp-client.js';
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
      if (fail === 'html') {
        const error = await mcp.listTools().catch((err) => err);
        assert.equal(error.status, 502);
        assert.equal(error.behindProxy, `The browser service did not answer behind the proxy at ${endpoint} (HTTP 502)`);
      }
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

describe('the MCP client on each era of the SDK servers', () => {
  let standin;
  let base;
  let endpoint;
  const control = async (body) => {
    const res = await fetch(`${base}/_control/mcp`, { method: 'POST', body: JSON.stringify(body) });
    assert.equal(res.status, 200, await res.clone().text());
    return res.json();
  };
  const counts = async () => (await fetch(`${base}/_control/mcp`)).json();
  const client = (options = {}) => createMcpClient({ url: endpoint, version: '9.9.9', ...options });

  before(async () => {
    standin = new StandIn({ demo: false });
    base = `http://127.0.0.1:${await standin.listen(0)}`;
    endpoint = `${base}/mcp`;
  });
  after(() => standin.close());

  for (const era of ['legacy', 'modern']) {
    describe(era, () => {
      beforeEach(async () => {
        standin.reset({ demo: false });
        await control({ era, newTools: true });
      });

      test('finds the era, and every request carries what that era asks for', async () => {
        const mcp = client();
        const tools = await mcp.listTools();
        assert.ok(tools.some((t) => t.name === 'task_required'));
        assert.equal(mcp.era, era);
        assert.equal(mcp.protocolVersion, era === 'modern' ? '2026-07-28' : '2025-11-25');
        assert.deepEqual(mcp.serverInfo, { name: 'vorn_browser', title: 'Vorn Browser (stand-in)', version: '0.0.0-dev' });
        assert.equal((await mcp.callTool('form_kinds', { label: 'é ✓', mode: 'quick' }).done).ok, true);
        const seen = await counts();
        const methods = seen.received.map((r) => r.message.method);
        assert.equal(methods[0], 'server/discover');
        if (era === 'legacy') {
          assert.deepEqual(methods.slice(1, 3), ['initialize', 'notifications/initialized']);
          return;
        }
        assert.equal(seen.initializes, 0);
        for (const { message, sessionId, protocolVersion, mcpMethod, mcpName } of seen.received) {
          assert.equal(sessionId, null);
          assert.equal(protocolVersion, '2026-07-28');
          assert.equal(mcpMethod, message.method);
          assert.deepEqual(Object.keys(message.params._meta).filter((k) => k.startsWith('io.')).sort(),
            ['io.modelcontextprotocol/clientCapabilities', 'io.modelcontextprotocol/clientInfo', 'io.modelcontextprotocol/protocolVersion']
              .concat(message.method === 'tools/call' ? ['io.modelcontextprotocol/logLevel'] : []).sort());
          assert.deepEqual(message.params._meta['io.modelcontextprotocol/clientInfo'], { name: 'vorn_browser_admin', version: '9.9.9' });
          assert.equal(message.params._meta['io.modelcontextprotocol/clientCapabilities'].sampling, undefined);
          assert.equal(message.params._meta['io.modelcontextprotocol/clientCapabilities'].roots, undefined);
          // a name that is not plain ASCII travels as base64 of its UTF-8
          if (message.method === 'tools/call') assert.equal(mcpName, 'form_kinds');
        }
      });

      test('tasks: polled to the end with their status, a failure reads as one, cancel cancels the task', async () => {
        const mcp = client();
        const statuses = [];
        const ok = await mcp.callTool('task_required', { steps: 2, step_ms: 30 }, { task: true, onTask: (t) => statuses.push(t.status) }).done;
        assert.equal(ok.ok, true, JSON.stringify(ok.error));
        assert.deepEqual(ok.result.content, [{ type: 'text', text: 'Finished 2 steps' }]);
        assert.equal(statuses[0], 'working');
        assert.equal(statuses.at(-1), 'completed');
        assert.equal(ok.task.status, 'completed');

        const failed = await mcp.callTool('task_optional', { steps: 1, step_ms: 10, fail: true }, { task: true }).done;
        assert.equal(failed.ok, false);
        assert.equal(failed.task.status, 'failed');
        if (era === 'modern') assert.equal(failed.error.kind, 'task');
        else assert.equal(failed.result.isError, true);

        const plain = await mcp.callTool('task_required', { steps: 1 }).done;
        assert.equal(plain.error.code, -32601, 'a tool that requires a task, called without one');

        let started;
        const running = new Promise((resolve) => {
          started = mcp.callTool('task_required', { steps: 1000, step_ms: 20 }, { task: true, onTask: (t) => t.taskId && resolve(t) });
        });
        const { taskId } = await running;
        assert.equal(started.cancel(), true);
        const outcome = await started.done;
        assert.equal(outcome.error.kind, 'cancelled');
        const after = await waitForValue(async () => {
          const state = await client().taskStatus(taskId).catch(() => null) || await mcp.taskStatus(taskId);
          return state.status === 'cancelled' && state;
        });
        assert.equal(after.status, 'cancelled');
      });

      test('the operator answers questions in form and URL mode; defaults fill what was left alone', async () => {
        const asked = [];
        const answers = [{ action: 'accept', content: { email: 'op@example.com' } }, { action: 'decline' }, { action: 'accept' }];
        const mcp = client({ onElicit: async (request, { server }) => {
          asked.push({ mode: request.mode, url: request.url, server: server.name });
          return answers[asked.length - 1];
        } });
        // as in the Tools tab, a notification stream holds one of the connections meanwhile
        const listener = mcp.listen();
        await waitForValue(() => listener.state === 'open');
        const accepted = await mcp.callTool('ask_form', {}).done;
        assert.deepEqual(accepted.result.structuredContent.answer, {
          profile: 'default', email: 'op@example.com', retries: 2, ratio: 0.5, headless: true, mode: 'fast', features: ['cookies'],
        });
        const declined = await mcp.callTool('ask_form', {}).done;
        assert.equal(declined.result.content[0].text, 'The operator chose decline');
        const url = await mcp.callTool('ask_url', {}).done;
        assert.equal(url.result.content[0].text, 'The operator chose accept');
        assert.deepEqual(asked.map((a) => a.mode), ['form', 'form', 'url']);
        assert.equal(asked[2].url, 'https://example.com/consent?state=42');
        assert.equal(asked[0].server, 'vorn_browser');
        listener.stop();
      });

      test('a question the page declines for a reason of its own tells the service why', async () => {
        // each row: what the page's handler answers, what the service then reads
        const cases = [
          [{ action: 'decline', reason: 'The operator has too many questions open; this one was declined' },
            'The operator chose decline (The operator has too many questions open; this one was declined)'],
          [{ action: 'cancel', reason: 'The call was cancelled' }, 'The operator chose cancel (The call was cancelled)'],
          [{ action: 'decline' }, 'The operator chose decline'],
          [{ action: 'decline', reason: { not: 'text' } }, 'The operator chose decline'],
          [null, 'The operator chose cancel'],
        ];
        for (const [reply, reads] of cases) {
          const mcp = client({ onElicit: async () => reply });
          const outcome = await mcp.callTool('ask_form', {}).done;
          assert.equal(outcome.result.content[0].text, reads, JSON.stringify(reply));
          await mcp.close();
        }
      });

      test('log lines come with the call; a list change reaches a listener', async () => {
        await control({ badHeaderTool: true });
        const mcp = client();
        const listed = await mcp.listTools();
        // the per-request era mirrors annotated arguments into headers, and leaves out a tool whose
        // annotation breaks the rules
        assert.equal(listed.some((t) => t.name === 'bad_header_tool'), era === 'legacy');
        const live = [];
        const logged = await mcp.callTool('emit_logs', { count: 3, channel: 'ops ✓' }, { onLog: (line) => live.push(line.level) }).done;
        const [sent] = (await counts()).received.filter((r) => r.message.method === 'tools/call');
        assert.deepEqual(sent.mcpParams, era === 'modern' ? { 'mcp-param-channel': '=?base64?b3BzIOKckw==?=' } : {});
        assert.deepEqual(logged.logs.map((l) => [l.level, l.data]), [['info', 'log line 1 of 3'], ['warning', 'log line 2 of 3'], ['error', 'log line 3 of 3']]);
        assert.deepEqual(live, ['info', 'warning', 'error']);

        let changed;
        const change = new Promise((resolve) => {
          changed = resolve;
        });
        const states = [];
        const listener = mcp.listen({ onToolsChanged: () => changed(), onState: (s) => states.push(s) });
        await waitForValue(() => listener.state === 'open');
        await control({ changeList: true });
        await change;
        assert.ok((await mcp.listTools()).some((t) => t.name === 'ephemeral_tool'));
        listener.stop();
        assert.equal(listener.state, 'stopped');
      });
    });
  }

  test('a listener whose session the service dropped opens a new one and hears the next change', async () => {
    standin.reset({ demo: false });
    await control({ newTools: true });
    const mcp = client();
    let changes = 0;
    const listener = mcp.listen({ onToolsChanged: () => { changes += 1; } });
    await waitForValue(() => listener.state === 'open');
    const first = mcp.sessionId;
    await control({ drop: true });
    await waitForValue(async () => mcp.sessionId !== null && mcp.sessionId !== first && (await counts()).sessions === 1, 'a new session');
    await waitForValue(async () => {
      await control({ changeList: true });
      return changes > 0;
    }, 'the change on the new stream');
    listener.stop();
  });

  test('an era change under an open client is found again once and the request repeated', async () => {
    standin.reset({ demo: false });
    const mcp = client();
    await mcp.listTools();
    assert.equal(mcp.era, 'legacy');
    for (const era of ['modern', 'legacy']) {
      await control({ era, modernOnly: true });
      assert.ok((await mcp.listTools()).length > 0, era);
      assert.equal(mcp.era, era);
    }
  });

  test('a hostile service: each answer read as what it is, never as OK', async () => {
    const cases = [
      // [mode, how it is asked, kind, text]
      ['redirect', 'list', 'redirect', /^The browser service at http:\/\/127\.0\.0\.1:\d+\/mcp answered with a redirect; not followed$/],
      ['redirect-call', 'call', 'redirect', /answered with a redirect; not followed$/],
      ['wrong-id', 'call', 'protocol', /^The browser service broke the protocol: an answer with the wrong id \(\d+ for \d+\): \{"jsonrpc"/],
      ['invalid-json', 'call', 'protocol', /an answer that is not JSON: "\{\\"jsonrpc/],
      ['no-result', 'call', 'protocol', /a response with neither result nor error: \{"jsonrpc":"2.0","id":\d+\}$/],
      ['null-result', 'call', 'protocol', /a result that is not an object: null$/],
      ['string-result', 'call', 'protocol', /a result that is not an object: "OK"$/],
      ['string-error', 'call', 'protocol', /an error without a code and a message: "boom"$/],
      ['empty-error', 'call', 'protocol', /an error without a code and a message: \{\}$/],
      ['text-html', 'call', 'not-mcp', /^HTTP 200 from http:\S+, not a JSON document: text\/html, "<html><body><h1>Welcome/],
      ['bad-version', 'list', 'version', /^The browser service speaks MCP 1999-01-01; this page speaks 2026-07-28, 2025-11-25, 2025-06-18, 2025-03-26$/],
      ['endless-cursor', 'list', 'bounds', /^Listing stopped after 100 tools: the service kept sending more$/],
      ['never-answer', 'list', 'timeout', /^The browser service did not answer within 1 s at /],
      ['huge-event', 'call', 'bounds', /^an answer larger than 16 MiB was not read$/],
      ['endless-line', 'call', 'bounds', /^an answer larger than 16 MiB was not read$/],
    ];
    for (const [mode, how, kind, text] of cases) {
      standin.reset({ demo: false });
      const mcp = client({ limits: { timeoutMs: 1000 } });
      if (how === 'call') await mcp.listTools();
      await control({ hostileMode: mode });
      const error = how === 'list'
        ? await mcp.listTools().then(() => null, (err) => err)
        : (await mcp.callTool('form_kinds', { label: 'x', mode: 'quick' }).done).error;
      assert.ok(error, mode + ' must fail');
      assert.equal(error.kind, kind, mode + ': ' + error.message);
      assert.match(error.message, text, mode);
    }

    // a flood of the server's requests inside one call: 32 answered, the rest counted, the call goes on
    standin.reset({ demo: false });
    const mcp = client();
    await mcp.listTools();
    await control({ hostileMode: 'many-requests', clear: true });
    const flooded = await mcp.callTool('form_kinds', { label: 'x', mode: 'quick' }).done;
    assert.equal(flooded.ok, true);
    assert.equal(flooded.unanswered, 968);
    const answered = await waitForValue(async () => {
      const seen = await counts();
      return seen.clientResponses.length >= 32 && seen.clientResponses;
    });
    assert.equal(answered.length, 32);
  });
});

async function waitForValue(probe, what = 'a condition') {
  const deadline = Date.now() + 10_000;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// A fake endpoint for what a real server cannot be made to do cheaply: `answer(message, init)` returns
// {status, type, body | events, headers} for each POST; GETs go to `resume(init)`.
function fakeFetch({ answer, resume = () => ({ status: 405 }) }) {
  const calls = [];
  let open = 0;
  let most = 0;
  const f = async (url, init) => {
    const message = init.body ? JSON.parse(init.body) : null;
    calls.push({ method: init.method, message, headers: init.headers, redirect: init.redirect });
    open += 1;
    most = Math.max(most, open);
    try {
      const reply = await (init.method === 'GET' ? resume(init) : answer(message, init));
      const body = reply.stream ?? (reply.events
        ? reply.events.map((e) => e + '\n\n').join('')
        : reply.body === undefined ? '' : typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body));
      const type = reply.type ?? (reply.events || reply.stream ? 'text/event-stream' : 'application/json');
      return new Response(reply.status === 202 || reply.status === 405 ? null : body, {
        status: reply.status ?? 200, headers: { 'Content-Type': type, ...(reply.headers || {}) },
      });
    } finally {
      open -= 1;
    }
  };
  f.calls = calls;
  f.most = () => most;
  return f;
}

const legacyInit = (message, extra = {}) => (message.method === 'server/discover'
  ? { status: 400, body: { jsonrpc: '2.0', id: null, error: { code: -32000, message: 'Bad Request: No valid session ID provided' } } }
  : message.method === 'initialize'
    ? { headers: { 'Mcp-Session-Id': 's1' }, body: { jsonrpc: '2.0', id: message.id, result: { protocolVersion: extra.version ?? '2025-11-25', capabilities: {}, serverInfo: { name: 'fake' } } } }
    : message.id === undefined ? { status: 202 } : null);

describe('the MCP client against a fake endpoint', () => {
  const url = 'http://127.0.0.1:9/admin/mcp';

  test('versions: each accepted legacy answer is kept, any other refused by name; a modern refusal too', async () => {
    for (const version of ['2025-11-25', '2025-06-18', '2025-03-26']) {
      const mcp = createMcpClient({ url, version: '1', fetch: fakeFetch({ answer: (m) => legacyInit(m, { version }) }) });
      assert.equal((await mcp.connect()).protocolVersion, version);
    }
    for (const version of ['2024-11-05', '2099-01-01']) {
      const mcp = createMcpClient({ url, version: '1', fetch: fakeFetch({ answer: (m) => legacyInit(m, { version }) }) });
      await assert.rejects(mcp.connect(), { kind: 'version', message: `The browser service speaks MCP ${version}; this page speaks 2026-07-28, 2025-11-25, 2025-06-18, 2025-03-26` });
    }
    const modernOnly = fakeFetch({
      answer: (m) => ({ status: 400, body: { jsonrpc: '2.0', id: m.id, error: { code: -32022, message: 'Unsupported protocol version', data: { supported: ['2027-01-01'], requested: '2026-07-28' } } } }),
    });
    await assert.rejects(createMcpClient({ url, version: '1', fetch: modernOnly }).connect(), { kind: 'version', message: /speaks MCP 2027-01-01; this page speaks/ });
    assert.equal(modernOnly.calls.length, 1, 'a modern refusal is not a reason to try initialize');
  });

  test('a stream that ends early is resumed with GET and Last-Event-ID a few times, then a clear error', async () => {
    const primed = (m) => ({ events: [`id: ev-${m.id}\nretry: 5\ndata: `] });
    let gets = 0;
    const resumeWith = (final) => (init) => {
      gets += 1;
      assert.equal(init.headers['Last-Event-ID'], 'ev-3');
      assert.equal(init.headers['Mcp-Session-Id'], 's1');
      return final(gets);
    };
    const answer = (m) => legacyInit(m) ?? primed(m);
    // the answer comes on the second GET
    const ok = fakeFetch({ answer, resume: resumeWith((n) => (n < 2 ? { events: [': nothing yet'] } : { events: [`data: {"jsonrpc":"2.0","id":3,"result":{"tools":[]}}`] })) });
    assert.deepEqual(await createMcpClient({ url, version: '1', fetch: ok }).listTools(), []);
    assert.equal(gets, 2);

    gets = 0;
    const never = fakeFetch({ answer, resume: resumeWith(() => ({ events: [': nothing'] })) });
    await assert.rejects(createMcpClient({ url, version: '1', fetch: never }).listTools(),
      { kind: 'unavailable', message: 'The browser service ended the answer to tools/list 5 times without sending it' });
    assert.equal(gets, 5);

    // without an event id there is nothing to resume; nor in the per-request era
    const bare = fakeFetch({ answer: (m) => legacyInit(m) ?? { events: [': hello'] } });
    await assert.rejects(createMcpClient({ url, version: '1', fetch: bare }).listTools(), { kind: 'unavailable' });
    assert.equal(bare.calls.filter((c) => c.method === 'GET').length, 0);
  });

  test('a response the service sends on the notification stream instead reaches the request that waits', async () => {
    const quiet = (init) => new ReadableStream({
      start(c) {
        c.enqueue(new TextEncoder().encode(': open\n\n'));
        init.signal.addEventListener('abort', () => c.error(new Error('aborted')));
      },
    });
    let listId = null;
    const f = fakeFetch({
      answer: (m) => {
        if (m.method === 'tools/list') listId = m.id;
        return legacyInit(m) ?? { events: [`id: ev-${m.id}\nretry: 50\ndata: `] };
      },
      // the notification stream: once the listing is out, its response comes here; a resumption hears nothing
      resume: async (init) => {
        if (init.headers['Last-Event-ID']) return { stream: quiet(init) };
        while (listId === null) await new Promise((r) => setTimeout(r, 5));
        return { events: [`data: {"jsonrpc":"2.0","id":${listId},"result":{"tools":[{"name":"late"}]}}`] };
      },
    });
    const mcp = createMcpClient({ url, version: '1', fetch: f });
    await mcp.connect();
    const listener = mcp.listen();
    assert.deepEqual((await mcp.listTools()).map((t) => t.name), ['late']);
    listener.stop();
  });

  test('a stream that falls silent after its first event times out, rather than being resumed', async () => {
    const silent = (m, init) => legacyInit(m) ?? {
      stream: new ReadableStream({
        start(c) {
          c.enqueue(new TextEncoder().encode('id: 1\nretry: 5\ndata: \n\n'));
          init.signal.addEventListener('abort', () => c.error(new Error('aborted')));
        },
      }),
    };
    const f = fakeFetch({ answer: silent });
    await assert.rejects(createMcpClient({ url, version: '1', fetch: f, limits: { timeoutMs: 1000 } }).listTools(),
      { kind: 'timeout', message: 'The browser service did not answer within 1 s at http://127.0.0.1:9/admin/mcp' });
    assert.equal(f.calls.filter((c) => c.method === 'GET').length, 0);
  });

  test('no redirect is followed, and MCP holds at most three connections however many calls run', async () => {
    let release;
    const gate = new Promise((resolve) => {
      release = resolve;
    });
    const f = fakeFetch({
      answer: async (m) => legacyInit(m) ?? (await gate, { body: { jsonrpc: '2.0', id: m.id, result: { content: [] } } }),
    });
    const mcp = createMcpClient({ url, version: '1', fetch: f });
    await mcp.connect();
    const calls = Array.from({ length: 8 }, (_, i) => mcp.callTool('t' + i, {}));
    await new Promise((r) => setTimeout(r, 20));
    release();
    for (const call of calls) assert.equal((await call.done).ok, true);
    assert.equal(f.most(), 3);
    assert.ok(f.calls.every((c) => c.redirect === 'manual'));

    // what a browser's fetch gives for a redirect it was told not to follow
    const opaque = async () => ({ type: 'opaqueredirect', status: 0, headers: new Headers(), body: null });
    await assert.rejects(createMcpClient({ url, version: '1', fetch: opaque }).connect(),
      { kind: 'redirect', message: 'The browser service at http://127.0.0.1:9/admin/mcp answered with a redirect; not followed' });
  });

  test('calls whose streams hold every connection still get their questions answered', async () => {
    // each call's stream asks the operator and answers only once the answer came in
    const waiting = new Map();
    const encoder = new TextEncoder();
    const f = fakeFetch({
      answer: (m) => {
        if (m.method === undefined && m.id !== undefined) {
          waiting.get(m.id)?.(m.result);
          return { status: 202 };
        }
        if (m.method !== 'tools/call') return legacyInit(m);
        const question = 'q' + m.id;
        const stream = new ReadableStream({
          async start(controller) {
            const answered = new Promise((resolve) => waiting.set(question, resolve));
            controller.enqueue(encoder.encode('data: ' + JSON.stringify({ jsonrpc: '2.0', id: question, method: 'elicitation/create', params: { message: 'Which?', requestedSchema: { type: 'object', properties: {} } } }) + '\n\n'));
            const result = await answered;
            controller.enqueue(encoder.encode('data: ' + JSON.stringify({ jsonrpc: '2.0', id: m.id, result: { content: [{ type: 'text', text: result.action }] } }) + '\n\n'));
            controller.close();
          },
        });
        return { stream };
      },
    });
    const mcp = createMcpClient({ url, version: '1', fetch: f, onElicit: async () => ({ action: 'decline' }) });
    await mcp.connect();
    let stuck;
    const outcomes = await Promise.race([
      Promise.all(Array.from({ length: 5 }, (_, i) => mcp.callTool('t' + i, {}).done)),
      new Promise((resolve) => {
        stuck = setTimeout(() => resolve('the answers waited behind the streams that wait for them'), 5000);
      }),
    ]);
    clearTimeout(stuck);
    assert.deepEqual(Array.isArray(outcomes) ? outcomes.map((o) => o.result.content[0].text) : outcomes, Array(5).fill('decline'));
  });

  test('a listing stops at 10,000 tools', async () => {
    const page = Array.from({ length: 2500 }, (_, i) => ({ name: 'tool_' + i, inputSchema: { type: 'object' } }));
    const f = fakeFetch({ answer: (m) => legacyInit(m) ?? { body: { jsonrpc: '2.0', id: m.id, result: { tools: page, nextCursor: 'c' + m.id } } } });
    const error = await createMcpClient({ url, version: '1', fetch: f }).listTools().catch((err) => err);
    assert.equal(error.kind, 'bounds');
    assert.equal(error.message, 'Listing stopped after 10,000 tools: the service kept sending more');
    assert.equal(error.tools.length, 10_000, 'what was listed stays usable');
    assert.equal(error.tools.at(-1).name, 'tool_2499');
  });
});

describe('header annotations of an input schema', () => {
  test('where they may stand, and what breaks a tool', () => {
    const prop = (schema) => ({ type: 'object', properties: schema });
    const cases = [
      [prop({ region: { type: 'string', 'x-mcp-header': 'Region' }, n: prop({ id: { type: 'integer', 'x-mcp-header': 'Id' } }) }),
        { headers: [{ name: 'Id', path: ['n', 'id'] }, { name: 'Region', path: ['region'] }] }],
      // a property that is called so, and names in $defs, are data
      [prop({ 'x-mcp-header': { type: 'string' } }), { headers: [] }],
      [{ ...prop({}), $defs: { 'x-mcp-header': { type: 'string' } } }, { headers: [] }],
      [prop({ a: { type: 'number', 'x-mcp-header': 'A' } }), /not a string, integer or boolean/],
      [prop({ a: { type: 'array', items: { type: 'string', 'x-mcp-header': 'A' } } }), /not reached through properties alone/],
      [{ anyOf: [prop({ a: { type: 'string', 'x-mcp-header': 'A' } })] }, /not reached through properties alone/],
      [prop({ a: { type: 'string', 'x-mcp-header': 'A' }, b: { type: 'boolean', 'x-mcp-header': 'a' } }), /named twice/],
      [prop({ a: { type: 'string', 'x-mcp-header': 'two words' } }), /is not a header name/],
      [prop({ a: { type: 'string', 'x-mcp-header': 'X\r\nInjected' } }), /is not a header name/],
    ];
    for (const [schema, expected] of cases) {
      const scan = paramHeadersOf(schema);
      if (expected instanceof RegExp) assert.match(scan.error, expected, JSON.stringify(schema));
      else assert.deepEqual(scan, expected);
    }
  });
});

describe('the event parser under bounds', () => {
  test('an event larger than the bound ends the parse, whether in one line or many', () => {
    for (const pieces of [['data: ' + 'x'.repeat(300)], Array.from({ length: 40 }, () => 'data: ' + 'y'.repeat(10) + '\n')]) {
      const parser = createEventParser({ maxBytes: 256 });
      assert.throws(() => pieces.forEach((p) => parser.push(p)), { kind: 'bounds', message: 'an answer larger than 16 MiB was not read' });
    }
    const parser = createEventParser({ maxBytes: 256 });
    for (let i = 0; i < 100; i += 1) assert.equal(parser.push('data: ' + 'z'.repeat(100) + '\n\n').length, 1, 'events below the bound, however many');
  });
});
