// The stand-in's /mcp in the per-request era (protocol revision 2026-07-28): the official SDK's v2 server
// behind its createMcpHandler, which also serves a session-era client statelessly. The tools are the
// same as the session-era server's (dev/standin-mcp.mjs owns them and the settings); what differs is how
// a tool asks the operator (an input_required result, answered by the client's retry), how a task is
// made (the tasks extension) and how a list change travels (subscriptions/listen).
import { Readable } from 'node:stream';
import { McpServer, createMcpHandler, inputRequired, ProtocolError } from '@modelcontextprotocol/server';
import { InMemoryTaskStore, TasksExtension, declaresTasksExtension } from '@modelcontextprotocol/server/ext/tasks';
import { RpcRefusal } from './standin-mcp-tools.mjs';

const INFO = { name: 'vorn_browser', title: 'Vorn Browser (stand-in)', version: '0.0.0-dev' };

// Thrown by io.ask when the operator's answer is not in the request yet: the call answers input_required.
class NeedInput {
  constructor(key, params) {
    this.key = key;
    this.params = params;
  }
}

export class StandInMcpModern {
  /** `owner` is the StandInMcp: its settings, tools and counts. */
  constructor(owner) {
    this.owner = owner;
    this.store = new InMemoryTaskStore();
    this.tasks = new TasksExtension(this.store, { defaultPollIntervalMs: 200 });
    // legacy: 'stateless' serves a session-era client too, as a dual-era server does; the stand-in's
    // modernOnly setting makes a server of this era alone
    const options = { keepAliveMs: 0, logger: quietLogger() };
    this.handler = createMcpHandler(() => this.#server(), { ...options, legacy: 'stateless' });
    this.strict = createMcpHandler(() => this.#server(), { ...options, legacy: 'reject' });
  }

  close() {
    this.handler.close().catch(() => {});
    this.strict.close().catch(() => {});
    this.store.close();
  }

  listChanged() {
    this.handler.notify.toolsChanged();
    this.strict.notify.toolsChanged();
  }

  #server() {
    const icons = this.owner.settings.serverIcons;
    const mcp = new McpServer(Array.isArray(icons) ? { ...INFO, icons } : INFO, {
      capabilities: { tools: { listChanged: true }, logging: {} },
      extensions: [this.tasks],
      logger: quietLogger(),
    });
    // the tool list is the stand-in's own (paged, changing), so the low-level handlers serve it
    const server = mcp.server;
    server.setRequestHandler('tools/list', (request) => this.owner.listPage(request));
    server.setRequestHandler('tools/call', (request, ctx) => this.#call(request, ctx));
    return mcp;
  }

  async #call(request, ctx) {
    const { name, arguments: args = {} } = request.params;
    const owner = this.owner;
    const mcpReq = ctx.mcpReq;
    const token = mcpReq._meta && mcpReq._meta.progressToken;
    const extra = {
      _meta: mcpReq._meta,
      signal: mcpReq.signal,
      sendNotification: (notification) => mcpReq.notify(notification),
    };
    const added = owner.settings.newTools && owner.newTools().find((tool) => tool.name === name);
    if (!added) {
      const known = owner.runKnown(name, args, extra);
      if (known === undefined) throw new ProtocolError(-32602, 'Unknown tool: ' + name);
      return known;
    }
    const responses = mcpReq.inputResponses || {};
    const io = {
      signal: mcpReq.signal,
      progress: async (progress, total, message) => {
        if (token !== undefined) await mcpReq.notify({ method: 'notifications/progress', params: { progressToken: token, progress, total, message } });
      },
      status: async () => {},
      log: (level, data) => mcpReq.log(level, data, 'standin'),
      ask: async (key, params) => {
        if (responses[key] !== undefined) return responses[key];
        const { elicitationId, ...asked } = params;
        throw new NeedInput(key, asked);
      },
    };
    const support = added.execution?.taskSupport;
    if (support && declaresTasksExtension(ctx)) {
      const created = await this.tasks.create(ctx, { ttlMs: 10 * 60_000, pollIntervalMs: 200 });
      const handle = this.store.handle(created.taskId);
      io.signal = handle.signal;
      io.progress = async () => {};
      io.status = (message) => handle.status(message).catch(() => {});
      (async () => {
        try {
          const result = await added.run(args, io);
          if (handle.signal.aborted) return;
          if (result.isError) await handle.fail({ code: -32603, message: result.content?.[0]?.text || 'failed' });
          else await handle.complete(result);
        } catch (err) {
          await handle.fail({ code: -32603, message: String(err && err.message) }).catch(() => {});
        }
      })();
      return created;
    }
    if (support === 'required') throw new ProtocolError(-32601, `${name} must be called as a task`);
    try {
      return await added.run(args, io);
    } catch (err) {
      if (err instanceof RpcRefusal) throw new ProtocolError(err.code, err.message, err.data);
      if (!(err instanceof NeedInput)) throw err;
      return inputRequired({ inputRequests: { [err.key]: { method: 'elicitation/create', params: err.params } } });
    }
  }

  /** One HTTP request to /mcp; `raw` is its body, already read. */
  async handle(req, res, raw) {
    const controller = new AbortController();
    res.on('close', () => controller.abort());
    const headers = new Headers();
    for (const [key, value] of Object.entries(req.headers)) {
      if (value !== undefined) headers.set(key, Array.isArray(value) ? value.join(', ') : value);
    }
    const init = { method: req.method, headers, signal: controller.signal };
    if (req.method !== 'GET' && req.method !== 'HEAD' && raw !== undefined) init.body = raw;
    let response;
    try {
      const handler = this.owner.settings.modernOnly ? this.strict : this.handler;
      response = await handler.fetch(new Request('http://standin' + req.url, init));
    } catch (err) {
      if (!res.headersSent) res.writeHead(500, { 'Content-Type': 'text/plain' });
      return res.end(String(err && err.message));
    }
    const out = {};
    response.headers.forEach((value, key) => {
      out[key] = value;
    });
    res.writeHead(response.status, out);
    if (!response.body) return res.end();
    Readable.fromWeb(response.body).on('error', () => res.destroy()).pipe(res);
  }
}

function quietLogger() {
  const nothing = () => {};
  return { debug: nothing, info: nothing, warn: nothing, error: nothing, log: nothing };
}
