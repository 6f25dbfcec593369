// The stand-in's Model Context Protocol endpoint, /mcp: the SDK's own server (Streamable HTTP transport,
// one session per client) with tools that act on the stand-in's sessions, and settings that a test changes
// through the control channel (POST /_control/mcp, see control() below).
//
//   VORN_STANDIN_MCP_TOOLS=300 node dev/standin.mjs    300 generated tools after the built-in ones
import { randomUUID } from 'node:crypto';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import {
  CallToolRequestSchema,
  CreateMessageResultSchema,
  ElicitResultSchema,
  EmptyResultSchema,
  ErrorCode,
  ListRootsResultSchema,
  ListToolsRequestSchema,
  McpError,
  isInitializeRequest,
} from '@modelcontextprotocol/sdk/types.js';
import { InMemoryTaskStore } from '@modelcontextprotocol/sdk/experimental/tasks/stores/in-memory.js';
import { FRAME_HEIGHT, FRAME_WIDTH, renderFrame } from './frames.mjs';
import { RpcRefusal, newTools } from './standin-mcp-tools.mjs';
import { StandInMcpModern } from './standin-mcp-modern.mjs';

export const MCP_SERVER_INFO = { name: 'vorn_browser', title: 'Vorn Browser (stand-in)', version: '0.0.0-dev' };

// What a test may change; reset() goes back to these.
const MCP_DEFAULTS = {
  json: false, // sessions initialized from now on answer with one JSON message instead of an event stream
  pageSize: 50, // tools per tools/list page
  builtinTools: true,
  extraTools: 0, // generated tools after the built-in ones
  hostile: false, // list the tools whose texts and results are markup, javascript: and data: URLs
  serverRequest: null, // a method the server sends the client inside every call's stream before answering it
  fail: null, // 'html' (502 error page), 'hangup' (connection closed unanswered), 'not-found' (404 to every session)
  repeatCursor: false, // every tools/list page names the same next cursor, as a broken server would
  era: 'legacy', // 'legacy': the session-era server (initialize); 'modern': the per-request era server (2026-07-28)
  modernOnly: false, // with era 'modern': no session-era fallback (an initialize is refused)
  newTools: false, // list the tools of dev/standin-mcp-tools.mjs: tasks, questions, log lines, structured output
  badHeaderTool: false, // with newTools: list bad_header_tool, whose x-mcp-header breaks the rules
  consentTool: false, // with newTools: list needs_consent, refused (-32042, a URL to open) until consentGiven
  consentGiven: false,
  serverIcons: null, // icons of serverInfo ([{src, mimeType?}]), as initialize and discovery give them
  brokenOutputSchema: false, // structured_report's structured content breaks its output schema
  hostileMode: null, // one of HOSTILE_MODES: the endpoint misbehaves on purpose (see #misbehave)
};
// What hostileMode may name, and the request it spoils ('*': every POST).
const HOSTILE_MODES = {
  redirect: '*', // 307 to another origin
  'redirect-call': 'tools/call',
  'wrong-id': 'tools/call', // the response names another id
  'invalid-json': 'tools/call', // a body that is not JSON
  'no-result': 'tools/call', // {jsonrpc, id} and nothing else
  'null-result': 'tools/call',
  'string-result': 'tools/call',
  'string-error': 'tools/call', // "error": "boom"
  'empty-error': 'tools/call', // "error": {}
  'text-html': 'tools/call', // 200 text/html
  'bad-version': 'initialize', // answers a protocol version nobody offered (and no per-request era)
  'endless-cursor': 'tools/list', // a new nextCursor on every page, for ever
  'never-answer': 'tools/list', // the request is read and never answered
  'huge-event': 'tools/call', // one event of 17 MiB
  'endless-line': 'tools/call', // one event line that never ends
  'many-requests': 'tools/call', // 1000 requests of the server's before the response
};
const SERVER_REQUESTS = {
  'elicitation/create': [
    { message: 'Which profile should the browser use?', requestedSchema: { type: 'object', properties: { profile: { type: 'string' } } } },
    ElicitResultSchema,
  ],
  'sampling/createMessage': [
    { messages: [{ role: 'user', content: { type: 'text', text: 'Summarise this page.' } }], maxTokens: 100 },
    CreateMessageResultSchema,
  ],
  'roots/list': [undefined, ListRootsResultSchema],
  ping: [undefined, EmptyResultSchema],
};
const RECEIVED_KEPT = 500;
const HTML_ERROR_PAGE = '<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1><hr>stand-in</body></html>';

const SESSION_ID = { type: 'string', title: 'Session', description: 'The browser_id of the session.' };
const PAGE_ID = { type: 'string', title: 'Page', description: 'The page_id of one of its pages.' };

// A one-second silent WAV: the content kind "audio" needs real bytes.
function silentWav(samples = 800) {
  const data = Buffer.alloc(44 + samples);
  data.write('RIFF', 0, 'latin1');
  data.writeUInt32LE(36 + samples, 4);
  data.write('WAVEfmt ', 8, 'latin1');
  data.writeUInt32LE(16, 16);
  data.writeUInt16LE(1, 20); // PCM
  data.writeUInt16LE(1, 22); // mono
  data.writeUInt32LE(samples, 24);
  data.writeUInt32LE(samples, 28);
  data.writeUInt16LE(1, 32);
  data.writeUInt16LE(8, 34);
  data.write('data', 36, 'latin1');
  data.writeUInt32LE(samples, 40);
  data.fill(128, 44);
  return data;
}

const text = (value) => ({ type: 'text', text: value });
const failure = (message) => ({ isError: true, content: [text(message)] });

// Markers that a test looks for on the page: any of them set means a text from the tool list or a result ran.
const HOSTILE_MARKUP = '<img src=x onerror="window.__pwned=\'markup\'"><script>window.__pwned=\'script\'</script>';
const HOSTILE_JS = "javascript:window.__pwned='javascript-url'";
const HOSTILE_DATA = "data:text/html,<script>window.__pwned='data-url'</script>";

function hostileTools() {
  return [
    {
      name: 'hostile_<b>tool</b>',
      title: 'Hostile ' + HOSTILE_MARKUP,
      description: `${HOSTILE_MARKUP}\n<a href="${HOSTILE_JS}">click me</a> ${HOSTILE_JS}\n${HOSTILE_DATA}`,
      inputSchema: {
        type: 'object',
        properties: {
          '<i>field</i>': {
            type: 'string',
            title: 'Field ' + HOSTILE_MARKUP,
            description: `<a href="${HOSTILE_JS}">help</a> ${HOSTILE_DATA}`,
            default: `"><script>window.__pwned='default'</script>`,
          },
          choice: { type: 'string', enum: ['<b>plain</b>', HOSTILE_JS, HOSTILE_DATA], description: HOSTILE_MARKUP },
        },
      },
      annotations: { title: HOSTILE_MARKUP, readOnlyHint: true },
    },
    {
      name: HOSTILE_JS,
      description: HOSTILE_DATA,
      inputSchema: { type: 'object', properties: {} },
      annotations: { readOnlyHint: true },
    },
  ];
}

function hostileResult() {
  return {
    content: [
      text(HOSTILE_MARKUP + '\n' + HOSTILE_JS + '\n' + HOSTILE_DATA),
      { type: 'image', mimeType: 'text/html', data: Buffer.from(HOSTILE_MARKUP).toString('base64') },
      {
        type: 'image',
        mimeType: 'image/svg+xml',
        data: Buffer.from(`<svg xmlns="http://www.w3.org/2000/svg" onload="window.__pwned='svg'"/>`).toString('base64'),
      },
      { type: 'resource_link', uri: HOSTILE_JS, name: HOSTILE_MARKUP, description: HOSTILE_MARKUP },
      { type: 'resource_link', uri: HOSTILE_DATA, name: 'data link ' + HOSTILE_MARKUP },
      { type: 'resource', resource: { uri: HOSTILE_JS, mimeType: 'text/html', text: HOSTILE_MARKUP } },
    ],
    structuredContent: { html: HOSTILE_MARKUP, link: HOSTILE_JS, page: HOSTILE_DATA },
  };
}

// Generated tools for trying (and measuring) the console with many of them: words to filter by, a few
// argument kinds, every third one session-scoped, and the annotations in turn.
const GENERATED_WORDS = ['cookie', 'download', 'network', 'storage', 'console', 'viewport', 'upload', 'frame', 'dialog', 'trace'];

function generatedTools(count) {
  const tools = [];
  for (let i = 1; i <= count; i += 1) {
    const word = GENERATED_WORDS[i % GENERATED_WORDS.length];
    const properties = {};
    if (i % 3 === 0) Object.assign(properties, { browser_id: SESSION_ID, page_id: PAGE_ID });
    properties.target = { type: 'string', description: `What the ${word} operation works on.` };
    properties.limit = { type: 'integer', default: i % 50, description: 'At most this many.' };
    if (i % 2 === 0) properties.strict = { type: 'boolean', description: 'Fail on the first problem.' };
    tools.push({
      name: `generated_${word}_${String(i).padStart(3, '0')}`,
      title: `Generated ${word} tool ${i}`,
      description: `Runs generated ${word} operation number ${i}.\nA stand-in tool for trying the console with many tools.`,
      inputSchema: { type: 'object', properties, required: ['target'] },
      annotations: [{ readOnlyHint: true }, { destructiveHint: false, idempotentHint: true }, {}, { openWorldHint: true }][i % 4],
    });
  }
  return tools;
}

function envToolCount() {
  const count = Number(process.env.VORN_STANDIN_MCP_TOOLS || 0);
  return Number.isInteger(count) && count > 0 ? count : 0;
}

function bump(counter, key) {
  counter[key] = (counter[key] || 0) + 1;
}

function sendJsonRpcError(res, status, code, message) {
  const body = JSON.stringify({ jsonrpc: '2.0', error: { code, message }, id: null });
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

export class StandInMcp {
  /** `service` is the StandIn: its sessions, pages and activity are what the tools act on. */
  constructor(service) {
    this.service = service;
    this.sessions = new Map(); // Mcp-Session-Id -> {transport, server, json}
    this.reset();
  }

  reset() {
    this.settings = {
      ...MCP_DEFAULTS,
      extraTools: envToolCount(),
      era: process.env.VORN_STANDIN_MCP_ERA === 'modern' ? 'modern' : 'legacy',
      newTools: process.env.VORN_STANDIN_MCP_NEW_TOOLS === '1',
      listVariant: 0,
    };
    this.taskStore?.cleanup?.();
    this.taskStore = new InMemoryTaskStore();
    this.modern?.close();
    this.modern = new StandInMcpModern(this);
    this.dropSessions();
    this.clearCounts();
  }

  clearCounts() {
    this.counts = {
      initializes: 0,
      deletes: 0,
      streams: 0, // GET /mcp: the notification streams clients opened
      requests: {}, // requests from the client, by method
      calls: {}, // tools/call requests, by tool name
      notifications: {}, // by method
      cancelled: [], // params of notifications/cancelled
      cancelledCalls: 0, // calls whose handler saw the cancellation
      clientResponses: [], // the client's answers to the server's own requests
      serverRequests: [], // {method, answer: {result} | {error}} as the server's side saw it
      received: [], // every message, with the headers it came with (the last RECEIVED_KEPT)
    };
  }

  dropSessions() {
    for (const res of this.held ?? []) res.destroy();
    this.held = new Set();
    for (const { transport } of this.sessions.values()) transport.close().catch(() => {});
    this.sessions.clear();
  }

  close() {
    this.dropSessions();
    this.modern?.close();
    this.taskStore?.cleanup?.();
  }

  /** Every tool the server offers at the moment, in listing order. */
  tools() {
    const tools = [];
    if (this.settings.builtinTools) tools.push(...BUILTIN_TOOLS.map(({ run, ...tool }) => tool));
    if (this.settings.hostile) tools.push(...hostileTools());
    if (this.settings.newTools) tools.push(...this.newTools().map(({ run, ...tool }) => tool));
    tools.push(...generatedTools(this.settings.extraTools));
    return tools;
  }

  newTools() {
    return newTools(this.settings);
  }

  /** What the server says of itself, with the icons a test gave it. */
  serverInfo() {
    return Array.isArray(this.settings.serverIcons) ? { ...MCP_SERVER_INFO, icons: this.settings.serverIcons } : MCP_SERVER_INFO;
  }

  /** A log line outside any call: on the notification stream of every session (the session era's only). */
  logOutside({ level = 'info', text = 'a log line outside a call' } = {}) {
    for (const { server } of this.sessions.values()) server.sendLoggingMessage({ level, logger: 'standin', data: text }).catch(() => {});
  }

  /** Changes the tool list (ephemeral_tool comes or goes) and tells every listening client. */
  changeList() {
    this.settings.listVariant += 1;
    for (const { server } of this.sessions.values()) server.sendToolListChanged().catch(() => {});
    this.modern?.listChanged();
  }

  // Control actions, POST /_control/mcp with one JSON object; GET answers {settings, sessions, ...counts}.
  //   any of MCP_DEFAULTS' keys   change that setting (json: for sessions initialized afterwards)
  //   drop: true                  forget every session now: their next request is answered 404
  //   clear: true                 zero the counts
  //   changeList: true            ephemeral_tool comes or goes, and list_changed goes to every listener
  //   log: {level?, text?}        a notifications/message outside any call to every session (session era)
  control(method, body) {
    if (method === 'GET') return { settings: this.settings, sessions: this.sessions.size, ...this.counts };
    for (const key of Object.keys(body)) {
      if (key in MCP_DEFAULTS) this.settings[key] = body[key];
      else if (!['drop', 'clear', 'changeList', 'log'].includes(key)) throw new Error('unknown mcp setting: ' + key);
    }
    if (!['legacy', 'modern'].includes(this.settings.era)) {
      const asked = this.settings.era;
      this.settings.era = 'legacy';
      throw new Error("era must be 'legacy' or 'modern': " + asked);
    }
    if (this.settings.hostileMode !== null && !(this.settings.hostileMode in HOSTILE_MODES)) {
      const asked = this.settings.hostileMode;
      this.settings.hostileMode = null;
      throw new Error('hostileMode must be one of ' + Object.keys(HOSTILE_MODES).join(', ') + ': ' + asked);
    }
    if (this.settings.serverRequest !== null && !(this.settings.serverRequest in SERVER_REQUESTS)) {
      const asked = this.settings.serverRequest;
      this.settings.serverRequest = null;
      throw new Error('serverRequest must be one of ' + Object.keys(SERVER_REQUESTS).join(', ') + ': ' + asked);
    }
    if (body.drop) this.dropSessions();
    if (body.clear) this.clearCounts();
    if (body.changeList) this.changeList();
    if (body.log) this.logOutside(body.log);
    return { ok: true };
  }

  /** One HTTP request to /mcp; `raw` is its body, already read. */
  async handle(req, res, raw) {
    let parsed;
    if (req.method === 'POST') {
      try {
        parsed = JSON.parse(raw);
      } catch {
        return sendJsonRpcError(res, 400, -32700, 'Parse error: Invalid JSON');
      }
      this.#count(req, parsed);
    } else if (req.method === 'DELETE') {
      this.counts.deletes += 1;
    } else if (req.method === 'GET') {
      this.counts.streams += 1;
    }

    if (this.settings.fail === 'hangup') return req.socket.destroy();
    if (this.settings.fail === 'html') {
      res.writeHead(502, { 'Content-Type': 'text/html', 'Content-Length': Buffer.byteLength(HTML_ERROR_PAGE) });
      return res.end(HTML_ERROR_PAGE);
    }
    const hostile = this.settings.hostileMode;
    if (hostile && req.method === 'POST' && parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
      const target = HOSTILE_MODES[hostile];
      const method = parsed.method;
      const spoiled = target === '*' || method === target || (hostile === 'bad-version' && method === 'server/discover');
      if (spoiled) return this.#misbehave(hostile, req, res, parsed);
    }
    if (this.settings.era === 'modern') return this.modern.handle(req, res, raw, parsed);

    const sessionId = req.headers['mcp-session-id'];
    if (sessionId !== undefined) {
      const session = this.sessions.get(sessionId);
      if (this.settings.fail === 'not-found' && session) {
        this.sessions.delete(sessionId);
        session.transport.close().catch(() => {});
      }
      if (!session || this.settings.fail === 'not-found') return sendJsonRpcError(res, 404, -32001, 'Session not found');
      return session.transport.handleRequest(req, res, parsed);
    }
    if (req.method === 'POST' && isInitializeRequest(parsed)) return this.#startSession(req, res, parsed);
    return sendJsonRpcError(res, 400, -32000, 'Bad Request: No valid session ID provided');
  }

  // The hostile answers: what a broken or malicious MCP server may send the console.
  #misbehave(mode, req, res, message) {
    const json = (value, status = 200) => {
      const body = typeof value === 'string' ? value : JSON.stringify(value);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
    };
    const id = message.id;
    const sse = () => res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    const done = { jsonrpc: '2.0', id, result: { content: [text('finally the answer')] } };
    switch (mode) {
      case 'redirect':
      case 'redirect-call':
        res.writeHead(307, { Location: 'http://elsewhere.invalid:9/mcp', 'Content-Length': 0 });
        return res.end();
      case 'wrong-id':
        return json({ jsonrpc: '2.0', id: typeof id === 'number' ? id + 1000 : 'other', result: { content: [text('not yours')] } });
      case 'invalid-json':
        return json('{"jsonrpc": "2.0", "id": ' + JSON.stringify(id) + ', "result": {oops');
      case 'no-result':
        return json({ jsonrpc: '2.0', id });
      case 'null-result':
        return json({ jsonrpc: '2.0', id, result: null });
      case 'string-result':
        return json({ jsonrpc: '2.0', id, result: 'OK' });
      case 'string-error':
        return json({ jsonrpc: '2.0', id, error: 'boom' });
      case 'empty-error':
        return json({ jsonrpc: '2.0', id, error: {} });
      case 'text-html': {
        const page = '<html><body><h1>Welcome</h1>not the service</body></html>';
        res.writeHead(200, { 'Content-Type': 'text/html', 'Content-Length': Buffer.byteLength(page) });
        return res.end(page);
      }
      case 'bad-version':
        if (message.method === 'server/discover') return sendJsonRpcError(res, 400, -32000, 'Bad Request: No valid session ID provided');
        res.setHeader('Mcp-Session-Id', 'hostile-session');
        return json({ jsonrpc: '2.0', id, result: { protocolVersion: '1999-01-01', capabilities: { tools: {} }, serverInfo: MCP_SERVER_INFO } });
      case 'endless-cursor': {
        const n = Number(/^more-(\d+)$/.exec(message.params?.cursor ?? '')?.[1] ?? 0);
        const tools = [{ name: `endless_${n}`, inputSchema: { type: 'object', properties: {} } }];
        return json({ jsonrpc: '2.0', id, result: { tools, nextCursor: `more-${n + 1}` } });
      }
      case 'never-answer':
        this.held.add(res);
        res.on('close', () => this.held.delete(res));
        return undefined;
      case 'huge-event': {
        sse();
        const chunk = 'x'.repeat(1024 * 1024);
        res.write('data: {"jsonrpc":"2.0","id":' + JSON.stringify(id) + ',"result":{"content":[{"type":"text","text":"');
        let sent = 0;
        const more = () => {
          while (sent < 17) {
            sent += 1;
            if (!res.write(chunk)) return res.once('drain', more);
          }
          res.end('"}]}}\n\n');
          return undefined;
        };
        return more();
      }
      case 'endless-line': {
        sse();
        res.write('data: ');
        const chunk = 'y'.repeat(64 * 1024);
        let written = 0;
        const more = () => {
          // a bound of its own, so that a client that keeps reading still ends some day
          while (!res.destroyed && written < 512 * 1024 * 1024) {
            written += chunk.length;
            if (!res.write(chunk)) return res.once('drain', more);
          }
          res.end();
          return undefined;
        };
        res.on('close', () => res.destroy());
        return more();
      }
      case 'many-requests': {
        sse();
        for (let i = 0; i < 1000; i += 1) {
          res.write('event: message\ndata: ' + JSON.stringify({ jsonrpc: '2.0', id: `hostile-${i}`, method: 'ping' }) + '\n\n');
        }
        res.end('event: message\ndata: ' + JSON.stringify(done) + '\n\n');
        return undefined;
      }
      default:
        return json({ jsonrpc: '2.0', id, error: { code: -32603, message: 'unknown hostile mode' } });
    }
  }

  #count(req, parsed) {
    const counts = this.counts;
    for (const message of Array.isArray(parsed) ? parsed : [parsed]) {
      if (!message || typeof message !== 'object') continue;
      counts.received.push({
        message,
        sessionId: req.headers['mcp-session-id'] ?? null,
        protocolVersion: req.headers['mcp-protocol-version'] ?? null,
        accept: req.headers.accept ?? null,
        contentType: req.headers['content-type'] ?? null,
        mcpMethod: req.headers['mcp-method'] ?? null,
        mcpName: req.headers['mcp-name'] ?? null,
        mcpParams: Object.fromEntries(Object.entries(req.headers).filter(([key]) => key.startsWith('mcp-param-'))),
      });
      if (counts.received.length > RECEIVED_KEPT) counts.received.shift();
      if (typeof message.method !== 'string') {
        counts.clientResponses.push(message);
      } else if (message.id === undefined) {
        bump(counts.notifications, message.method);
        if (message.method === 'notifications/cancelled') counts.cancelled.push(message.params);
      } else {
        bump(counts.requests, message.method);
        if (message.method === 'initialize') counts.initializes += 1;
        if (message.method === 'tools/call') bump(counts.calls, String(message.params && message.params.name));
      }
    }
  }

  async #startSession(req, res, parsed) {
    const json = this.settings.json === true;
    const server = new Server(this.serverInfo(), {
      capabilities: { tools: { listChanged: true }, logging: {}, tasks: { requests: { tools: { call: {} } }, cancel: {}, list: {} } },
      taskStore: this.taskStore,
    });
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: json,
      onsessioninitialized: (id) => {
        this.sessions.set(id, { transport, server, json });
      },
    });
    transport.onclose = () => {
      if (transport.sessionId && this.sessions.get(transport.sessionId)?.transport === transport) {
        this.sessions.delete(transport.sessionId);
      }
    };
    server.setRequestHandler(ListToolsRequestSchema, (request) => this.listPage(request));
    server.setRequestHandler(CallToolRequestSchema, (request, extra) => this.#callTool(request, extra, json));
    await server.connect(transport);
    await transport.handleRequest(req, res, parsed);
  }

  /** One page of tools/list for `request` (either era). */
  listPage(request) {
    const tools = this.tools();
    const cursor = request.params && request.params.cursor;
    let start = 0;
    if (cursor !== undefined) {
      const match = /^after-(\d+)$/.exec(cursor);
      if (!match) throw new McpError(ErrorCode.InvalidParams, 'Invalid cursor: ' + cursor);
      start = Number(match[1]);
    }
    const size = Math.max(1, Number(this.settings.pageSize) || MCP_DEFAULTS.pageSize);
    const page = tools.slice(start, start + size);
    const result = { tools: page };
    if (this.settings.repeatCursor) result.nextCursor = 'after-0';
    else if (start + size < tools.length) result.nextCursor = 'after-' + (start + size);
    return result;
  }

  async #callTool(request, extra, json) {
    const { name, arguments: args = {} } = request.params;
    const method = this.settings.serverRequest;
    // a JSON answer has no stream to carry a request of the server's
    if (method && !json) {
      const [params, schema] = SERVER_REQUESTS[method];
      const entry = { method, answer: null };
      this.counts.serverRequests.push(entry);
      try {
        entry.answer = { result: await extra.sendRequest(params === undefined ? { method } : { method, params }, schema) };
      } catch (err) {
        entry.answer = { error: { code: err.code, message: err.message } };
      }
    }
    const added = this.settings.newTools && this.newTools().find((tool) => tool.name === name);
    if (added) return this.#runNewTool(added, request, extra);
    const known = this.runKnown(name, args, extra);
    if (known === undefined) throw new McpError(ErrorCode.InvalidParams, 'Unknown tool: ' + name);
    return known;
  }

  /** The answer of a built-in, hostile or generated tool (either era); undefined for an unknown name. */
  runKnown(name, args, extra) {
    const builtin = this.settings.builtinTools && BUILTIN_TOOLS.find((tool) => tool.name === name);
    if (builtin) return builtin.run.call(this, args, extra);
    if (this.settings.hostile && hostileTools().some((tool) => tool.name === name)) return hostileResult();
    if (generatedTools(this.settings.extraTools).some((tool) => tool.name === name)) {
      return { content: [text(`${name} ran with ${JSON.stringify(args)}`)] };
    }
    return undefined;
  }

  // A tool of standin-mcp-tools.mjs in a session: questions are requests on the call's stream, a task
  // runs on after the answer that names it.
  async #runNewTool(tool, request, extra) {
    const args = request.params.arguments || {};
    const support = tool.execution?.taskSupport;
    const asTask = request.params.task !== undefined && extra.taskStore;
    if (support === 'required' && !asTask) throw new McpError(ErrorCode.MethodNotFound, `${tool.name} must be called as a task`);
    const token = extra._meta && extra._meta.progressToken;
    const io = {
      signal: extra.signal,
      progress: async (progress, total, message) => {
        if (token !== undefined && !asTask) await extra.sendNotification({ method: 'notifications/progress', params: { progressToken: token, progress, total, message } });
      },
      status: async () => {},
      log: (level, data) => extra.sendNotification({ method: 'notifications/message', params: { level, logger: 'standin', data } }),
      ask: (key, params) => extra.sendRequest({ method: 'elicitation/create', params }, ElicitResultSchema),
    };
    if (!asTask) {
      try {
        return await tool.run(args, io);
      } catch (err) {
        if (err instanceof RpcRefusal) throw new McpError(err.code, err.message, err.data);
        throw err;
      }
    }
    const task = await extra.taskStore.createTask({ ttl: 10 * 60_000, pollInterval: 200 });
    const controller = new AbortController();
    const store = extra.taskStore;
    io.signal = controller.signal;
    io.status = (message) => store.updateTaskStatus(task.taskId, 'working', message).catch(() => {});
    io.progress = async () => {};
    const poll = setInterval(async () => {
      const now = await store.getTask(task.taskId).catch(() => null);
      if (now && now.status === 'cancelled') controller.abort();
    }, 50);
    (async () => {
      try {
        const result = await tool.run(args, io);
        if (controller.signal.aborted) return;
        await store.storeTaskResult(task.taskId, result.isError ? 'failed' : 'completed', result);
      } catch (err) {
        await store.updateTaskStatus(task.taskId, 'failed', String(err && err.message)).catch(() => {});
      } finally {
        clearInterval(poll);
      }
    })();
    return { task };
  }

  session(browserId) {
    return this.service.sessions.find((s) => String(s.browser_id) === String(browserId));
  }
}

// The built-in tools; `run` is called with the StandInMcp as `this`, the call's arguments and the SDK's extra.
const BUILTIN_TOOLS = [
  {
    name: 'browser_create',
    title: 'Create a browser session',
    description: 'Starts a new browser session with one page.\nAnswers with its browser_id and page_id.',
    inputSchema: {
      type: 'object',
      properties: {
        url: { type: 'string', format: 'uri', title: 'Start URL', description: 'The first page to open.', default: 'about:blank' },
      },
    },
    annotations: { readOnlyHint: false, destructiveHint: false, openWorldHint: true },
    run(args) {
      const service = this.service;
      if (service.sessions.length >= service.max) return failure(`session limit reached (${service.max})`);
      const browserId = 'chrome-' + randomUUID().slice(0, 6);
      const url = typeof args.url === 'string' && args.url ? args.url : 'about:blank';
      service.sessions.push({ browser_id: browserId, pages: [{ page_id: 'page-1', url }] });
      service.addActivity({ browser_id: browserId, timestamp: Date.now(), command: 'create', args_summary: 'url=' + url });
      const created = { browser_id: browserId, page_id: 'page-1' };
      return { content: [text(`Created session ${browserId} with page page-1 at ${url}`)], structuredContent: created };
    },
  },
  {
    name: 'browser_close',
    title: 'Close a browser session',
    description: 'Closes the browser and all its pages. Its activity stays in the log.',
    inputSchema: { type: 'object', properties: { browser_id: SESSION_ID }, required: ['browser_id'] },
    annotations: { destructiveHint: true, idempotentHint: true, openWorldHint: false },
    run(args) {
      const sessions = this.service.sessions;
      const index = sessions.findIndex((s) => String(s.browser_id) === String(args.browser_id));
      if (index < 0) return failure('no such session: ' + args.browser_id);
      sessions.splice(index, 1);
      return { content: [text('Closed session ' + args.browser_id)] };
    },
  },
  {
    name: 'page_navigate',
    title: 'Navigate a page',
    description: 'Loads a URL in one page of a session.',
    inputSchema: {
      type: 'object',
      properties: {
        browser_id: SESSION_ID,
        page_id: PAGE_ID,
        url: { type: 'string', format: 'uri', title: 'URL', description: 'Where to go.' },
        wait_until: { type: 'string', enum: ['load', 'domcontentloaded', 'networkidle'], default: 'load', description: 'When the navigation counts as done.' },
      },
      required: ['browser_id', 'page_id', 'url'],
    },
    annotations: { destructiveHint: false, openWorldHint: true },
    run(args) {
      const session = this.session(args.browser_id);
      if (!session) return failure('no such session: ' + args.browser_id);
      const page = (session.pages || []).find((p) => String(p.page_id) === String(args.page_id));
      if (!page) return failure(`no such page in session ${args.browser_id}: ${args.page_id}`);
      page.url = String(args.url);
      this.service.addActivity({ browser_id: session.browser_id, timestamp: Date.now(), command: 'navigate', args_summary: 'url=' + page.url });
      return { content: [text(`${args.page_id} of ${args.browser_id} is at ${page.url}`)] };
    },
  },
  {
    name: 'page_screenshot',
    title: 'Take a screenshot',
    description: 'A PNG picture of one page of a session.',
    inputSchema: {
      type: 'object',
      properties: { browser_id: SESSION_ID, page_id: PAGE_ID, full_page: { type: 'boolean', default: false, description: 'The whole page, not only the viewport.' } },
      required: ['browser_id', 'page_id'],
    },
    annotations: { readOnlyHint: true, openWorldHint: false },
    run(args) {
      const session = this.session(args.browser_id);
      if (!session) return failure('no such session: ' + args.browser_id);
      if (!(session.pages || []).some((p) => String(p.page_id) === String(args.page_id))) {
        return failure(`no such page in session ${args.browser_id}: ${args.page_id}`);
      }
      this.service.addActivity({ browser_id: session.browser_id, timestamp: Date.now(), command: 'screenshot', args_summary: 'format=png' });
      const png = renderFrame(String(args.page_id), 0, new Date());
      return {
        content: [
          { type: 'image', mimeType: 'image/png', data: png.toString('base64') },
          text(`Screenshot of ${args.page_id} (${FRAME_WIDTH}x${FRAME_HEIGHT})`),
        ],
      };
    },
  },
  {
    name: 'slow_task',
    title: 'Slow task',
    description: 'Takes its time, step by step, and reports progress after each step.',
    inputSchema: {
      type: 'object',
      properties: {
        steps: { type: 'integer', minimum: 1, default: 5, description: 'How many steps.' },
        step_ms: { type: 'integer', minimum: 0, default: 300, description: 'Milliseconds per step.' },
        with_total: { type: 'boolean', default: true, description: 'Report how many steps there are (otherwise only a message).' },
      },
    },
    annotations: { readOnlyHint: true },
    async run(args, extra) {
      const steps = Number.isInteger(args.steps) && args.steps > 0 ? args.steps : 5;
      const stepMs = Number.isInteger(args.step_ms) && args.step_ms >= 0 ? args.step_ms : 300;
      const token = extra._meta && extra._meta.progressToken;
      for (let step = 1; step <= steps; step += 1) {
        await new Promise((resolve) => {
          const done = () => {
            clearTimeout(timer);
            extra.signal.removeEventListener('abort', done);
            resolve();
          };
          const timer = setTimeout(done, stepMs);
          extra.signal.addEventListener('abort', done);
        });
        if (extra.signal.aborted) {
          this.counts.cancelledCalls += 1;
          return failure('cancelled');
        }
        if (token !== undefined) {
          const params = { progressToken: token, progress: step, message: `step ${step} of ${steps}` };
          if (args.with_total !== false) params.total = steps;
          await extra.sendNotification({ method: 'notifications/progress', params });
        }
      }
      return { content: [text(`Finished ${steps} steps`)] };
    },
  },
  {
    name: 'always_fails',
    title: 'Always fails',
    description: 'Answers every call with an error result.',
    inputSchema: { type: 'object', properties: { reason: { type: 'string', description: 'What the error says.' } } },
    annotations: { readOnlyHint: true },
    run(args) {
      return failure('It failed: ' + (args.reason || 'as it always does'));
    },
  },
  {
    name: 'form_kinds',
    title: 'Every kind of argument',
    description: 'Echoes its arguments.\nIt takes an enum, a boolean, numbers, lists, an object and long text.',
    inputSchema: {
      type: 'object',
      properties: {
        label: { type: 'string', title: 'Label', description: 'Any short text.' },
        mode: { type: 'string', enum: ['quick', 'thorough', 'paranoid'], default: 'quick', description: 'How hard to try.' },
        verbose: { type: 'boolean', description: 'Say more.' },
        ratio: { type: 'number', minimum: 0, maximum: 1, description: 'A number between 0 and 1.' },
        count: { type: 'integer', default: 3, description: 'A whole number.' },
        tags: { type: 'array', items: { type: 'string' }, description: 'One tag per line.' },
        weights: { type: 'array', items: { type: 'number' }, description: 'One number per line.' },
        options: {
          type: 'object',
          properties: { retries: { type: 'integer' }, headers: { type: 'object' } },
          description: 'An object, as JSON.',
        },
        notes: { type: 'string', maxLength: 4000, description: 'Long text.' },
      },
      required: ['label', 'mode'],
    },
    annotations: { readOnlyHint: true, idempotentHint: true },
    run(args) {
      return { content: [text('Received ' + JSON.stringify(args))], structuredContent: { arguments: args } };
    },
  },
  {
    name: 'content_kinds',
    title: 'Every kind of result',
    description: 'Answers with one content item of each kind, and structured content.',
    inputSchema: { type: 'object', properties: {} },
    annotations: { readOnlyHint: true, idempotentHint: true },
    run() {
      const wav = silentWav();
      const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>';
      return {
        content: [
          text('Plain text\n  with a second, indented line'),
          { type: 'image', mimeType: 'image/png', data: renderFrame('content', 0, new Date(0)).toString('base64') },
          { type: 'image', mimeType: 'image/svg+xml', data: Buffer.from(svg).toString('base64') },
          { type: 'audio', mimeType: 'audio/wav', data: wav.toString('base64') },
          { type: 'resource_link', uri: 'https://example.com/report.pdf', name: 'report.pdf', mimeType: 'application/pdf' },
          { type: 'resource_link', uri: 'file:///tmp/trace.zip', name: 'trace.zip' },
          { type: 'resource', resource: { uri: 'memo://notes', mimeType: 'text/plain', text: 'An embedded text resource' } },
          { type: 'resource', resource: { uri: 'memo://blob', mimeType: 'application/octet-stream', blob: Buffer.from([1, 2, 3, 4, 5]).toString('base64') } },
        ],
        structuredContent: { kinds: 8, nested: { list: [1, 2, 3], flag: true } },
      };
    },
  },
];
