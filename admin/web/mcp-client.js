// The client of the browser service's Model Context Protocol endpoint: the Streamable HTTP transport of
// protocol revision 2025-06-18. No DOM: fetch, AbortController and the clock come from the caller, so the
// page and node's test runner run the same code. Its JSON-RPC ids are its own (MCP is a channel of its own
// beside the page's rpc calls, whose counter it leaves alone).

export const PROTOCOL_VERSION = '2025-06-18';
export const CLIENT_NAME = 'vorn_browser_admin';
const ACCEPT = 'application/json, text/event-stream';
// what the client says to every request the server sends it, but ping, which it must answer
const NOT_SUPPORTED = { code: -32601, message: 'not supported by this client' };

/**
 * A failed exchange. `kind`: 'unavailable' (no answer, or none that MCP speaks: an error page, a broken
 * stream), 'rpc' (a JSON-RPC error; `code` and `data` set), 'protocol' (an answer that breaks the protocol),
 * 'cancelled'. `message` is the text to show; `detail` says what was seen, for a log or a tooltip.
 */
export class McpError extends Error {
  constructor(kind, message, { code, data, detail } = {}) {
    super(message);
    this.name = 'McpError';
    this.kind = kind;
    if (code !== undefined) this.code = code;
    if (data !== undefined) this.data = data;
    if (detail !== undefined) this.detail = detail;
  }
}

/** The text for an endpoint that did not answer; `url` is the resolved URL of `mcp`. */
export function unavailableText(url) {
  const resolved = new URL(url);
  return "Tools unavailable: the browser service's MCP endpoint did not answer at " + resolved.href
    + '; the proxy must route ' + resolved.pathname + ' to the browser service';
}

function rpcError(error) {
  const code = error && error.code;
  const message = error && error.message;
  return new McpError('rpc', '[' + code + '] ' + message, { code, data: error && error.data });
}

const cancelled = () => new McpError('cancelled', 'Cancelled');

function mediaType(header) {
  return String(header || '').split(';')[0].trim().toLowerCase();
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/**
 * Splits a text/event-stream into events as its text arrives in pieces of any size. `push(text)` returns
 * the events completed by that piece, each {event, data, id}; an event the stream ends in the middle of
 * is dropped, as a browser's EventSource would.
 */
export function createEventParser() {
  let buffer = '';
  let data = [];
  let event = '';
  let id = '';
  // the last piece ended in a CR: a LF at the start of the next one belongs to that line end
  let afterCR = false;
  const line = (text, out) => {
    if (text === '') {
      if (data.length) out.push({ event: event || 'message', data: data.join('\n'), id });
      data = [];
      event = '';
      return;
    }
    if (text[0] === ':') return;
    const colon = text.indexOf(':');
    const field = colon < 0 ? text : text.slice(0, colon);
    let value = colon < 0 ? '' : text.slice(colon + 1);
    if (value[0] === ' ') value = value.slice(1);
    if (field === 'data') data.push(value);
    else if (field === 'event') event = value;
    else if (field === 'id' && !value.includes('\0')) id = value;
  };
  return {
    push(text) {
      if (afterCR && text[0] === '\n') text = text.slice(1);
      if (text !== '') afterCR = false;
      buffer += text;
      const out = [];
      const ends = /\r\n|\r|\n/g;
      let start = 0;
      let end;
      while ((end = ends.exec(buffer)) !== null) {
        line(buffer.slice(start, end.index), out);
        start = ends.lastIndex;
        if (start === buffer.length && end[0] === '\r') afterCR = true;
      }
      buffer = buffer.slice(start);
      return out;
    },
  };
}

// The messages of one event's data: one JSON-RPC message, or several in an array. Anything else is skipped.
function messagesOf(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  return (Array.isArray(value) ? value : [value]).filter(isObject);
}

/** The server dropped the session (404 to a request that carried its id). */
class SessionGone extends Error {
  constructor(error) {
    super('session gone');
    this.error = error;
  }
}

/**
 * A client of one endpoint.
 *   url      the resolved URL of the endpoint (in the page: new URL('mcp', document.baseURI).href)
 *   version  the program's version, sent as clientInfo.version
 *   fetch, AbortController  the platform's; now(): milliseconds, for the durations of calls
 */
export function createMcpClient({
  url, version, fetch = globalThis.fetch, AbortController = globalThis.AbortController, now = () => Date.now(),
}) {
  const endpoint = new URL(url).href;
  let nextId = 0;
  let current = null; // the session: {id, protocolVersion, serverInfo, capabilities, instructions}
  let connecting = null;

  const unavailable = (detail) => new McpError('unavailable', unavailableText(endpoint), { detail });

  function headers(session) {
    const result = { 'Content-Type': 'application/json', Accept: ACCEPT };
    if (session) {
      if (session.id !== null) result['Mcp-Session-Id'] = session.id;
      result['MCP-Protocol-Version'] = session.protocolVersion;
    }
    return result;
  }

  function whileNotAborted(promise, signal) {
    if (!signal) return promise;
    if (signal.aborted) return Promise.reject(cancelled());
    return new Promise((resolve, reject) => {
      const abort = () => reject(cancelled());
      signal.addEventListener('abort', abort, { once: true });
      promise.then(resolve, reject).finally(() => signal.removeEventListener('abort', abort));
    });
  }

  async function post(session, message, signal) {
    try {
      return await fetch(endpoint, { method: 'POST', headers: headers(session), body: JSON.stringify(message), signal });
    } catch (err) {
      if (signal && signal.aborted) throw cancelled();
      throw unavailable(String(err && err.message));
    }
  }

  // What a failed HTTP answer says: a JSON-RPC error when its body holds one, else "unavailable".
  async function failure(response) {
    let body = '';
    try {
      body = await response.text();
    } catch {
      // the body broke off: the status is all there is
    }
    const type = mediaType(response.headers.get('content-type'));
    if (type === 'application/json') {
      const [message] = messagesOf(body);
      if (message && isObject(message.error)) return rpcError(message.error);
    }
    return unavailable('HTTP ' + response.status + ' ' + (type || 'without a type'));
  }

  async function notify(session, method, params) {
    const message = { jsonrpc: '2.0', method };
    if (params !== undefined) message.params = params;
    const response = await post(session, message);
    if (!response.ok) throw await failure(response);
    await response.body?.cancel();
  }

  // A notification or a request of the server's inside the stream of request `id`.
  function serverMessage(message, id, session, onProgress) {
    if (message.id !== undefined && message.id !== null) {
      const answer = message.method === 'ping'
        ? { jsonrpc: '2.0', id: message.id, result: {} }
        : { jsonrpc: '2.0', id: message.id, error: NOT_SUPPORTED };
      // its own POST; the call's stream goes on meanwhile
      post(session, answer).then((response) => response.body?.cancel()).catch(() => {});
      return;
    }
    const params = message.params;
    if (message.method === 'notifications/progress' && onProgress && isObject(params) && params.progressToken === id) {
      const progress = { progress: params.progress };
      if (params.total !== undefined) progress.total = params.total;
      if (params.message !== undefined) progress.message = params.message;
      try {
        onProgress(progress);
      } catch {
        // the page's handler is not the call's business
      }
    }
  }

  async function fromStream(response, id, session, onProgress, signal) {
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    const parser = createEventParser();
    try {
      for (;;) {
        let chunk;
        try {
          chunk = await reader.read();
        } catch {
          throw signal.aborted ? cancelled() : unavailable('the event stream broke off');
        }
        if (chunk.done) throw unavailable('the event stream ended before the response');
        for (const event of parser.push(decoder.decode(chunk.value, { stream: true }))) {
          if (event.event !== 'message') continue;
          for (const message of messagesOf(event.data)) {
            if (typeof message.method === 'string') {
              serverMessage(message, id, session, onProgress);
            } else if (message.id === id && ('result' in message || 'error' in message)) {
              return message;
            }
          }
        }
      }
    } finally {
      reader.cancel().catch(() => {});
    }
  }

  // Sends one request and waits for its response, from a JSON answer or an event stream.
  async function exchange(session, message, { signal, onProgress, onResponse } = {}) {
    const controller = new AbortController();
    const abort = () => controller.abort();
    signal?.addEventListener('abort', abort, { once: true });
    try {
      const response = await post(session, message, controller.signal);
      if (!response.ok) {
        const error = await failure(response);
        if (response.status === 404 && session && session.id !== null) throw new SessionGone(error);
        throw error;
      }
      onResponse?.(response);
      const type = mediaType(response.headers.get('content-type'));
      let answer;
      if (type === 'text/event-stream') {
        answer = await fromStream(response, message.id, session, onProgress, controller.signal);
      } else if (type === 'application/json') {
        let body;
        try {
          body = await response.text();
        } catch {
          throw controller.signal.aborted ? cancelled() : unavailable('the answer broke off');
        }
        answer = messagesOf(body).find((m) => m.id === message.id && !('method' in m));
        if (!answer) throw unavailable('HTTP ' + response.status + ' JSON without the response to ' + message.method);
      } else {
        await response.body?.cancel();
        throw unavailable('HTTP ' + response.status + ' ' + (type || 'without a type'));
      }
      if ('error' in answer) throw rpcError(answer.error);
      return answer.result;
    } finally {
      signal?.removeEventListener('abort', abort);
    }
  }

  async function initialize() {
    const message = {
      jsonrpc: '2.0',
      id: ++nextId,
      method: 'initialize',
      params: { protocolVersion: PROTOCOL_VERSION, capabilities: {}, clientInfo: { name: CLIENT_NAME, version: String(version) } },
    };
    let sessionId = null;
    const result = await exchange(null, message, {
      onResponse: (response) => {
        sessionId = response.headers.get('mcp-session-id');
      },
    });
    if (!isObject(result) || typeof result.protocolVersion !== 'string') {
      throw new McpError('protocol', 'The browser service answered initialize without a protocol version', { detail: JSON.stringify(result) });
    }
    const session = {
      id: sessionId,
      protocolVersion: result.protocolVersion,
      serverInfo: isObject(result.serverInfo) ? result.serverInfo : {},
      capabilities: isObject(result.capabilities) ? result.capabilities : {},
      instructions: typeof result.instructions === 'string' ? result.instructions : '',
    };
    await notify(session, 'notifications/initialized');
    current = session;
    return session;
  }

  /** initialize and notifications/initialized, once; later calls get the same session. */
  function connect() {
    if (current) return Promise.resolve(current);
    if (!connecting) {
      connecting = initialize().finally(() => {
        connecting = null;
      });
    }
    return connecting;
  }

  /**
   * One request in the session (connecting first when there is none); resolves to its result, rejects
   * with an McpError. A 404 to it means the server dropped the session: one new session, and the request
   * again in it. onProgress: ask for progress (the request id as progressToken) and get the notifications;
   * onSent(id): the id of the request on its way (a new one when it goes again).
   */
  async function request(method, params = {}, { signal, onProgress, onSent } = {}) {
    let renewed = false;
    for (;;) {
      const session = await whileNotAborted(connect(), signal);
      const id = ++nextId;
      const message = { jsonrpc: '2.0', id, method, params };
      if (onProgress) message.params = { ...params, _meta: { ...(isObject(params._meta) ? params._meta : {}), progressToken: id } };
      onSent?.(id, session);
      try {
        return await exchange(session, message, { signal, onProgress });
      } catch (err) {
        if (!(err instanceof SessionGone)) throw err;
        if (renewed) throw err.error;
        renewed = true;
        if (current === session) current = null;
      }
    }
  }

  /** Every tool, following nextCursor to the end. Rejects with an McpError. */
  async function listTools({ signal } = {}) {
    const tools = [];
    const seen = new Set();
    let cursor;
    do {
      const result = await request('tools/list', cursor === undefined ? {} : { cursor }, { signal });
      if (!isObject(result) || !Array.isArray(result.tools)) {
        throw new McpError('protocol', 'The browser service sent a tool list without tools', { detail: JSON.stringify(result) });
      }
      for (const tool of result.tools) {
        if (isObject(tool) && typeof tool.name === 'string') tools.push(tool);
      }
      cursor = typeof result.nextCursor === 'string' && result.nextCursor !== '' ? result.nextCursor : undefined;
      if (cursor !== undefined) {
        // a server that names a page twice would keep us asking for ever
        if (seen.has(cursor)) {
          throw new McpError('protocol', 'The browser service sent the same tool list cursor twice: ' + cursor);
        }
        seen.add(cursor);
      }
    } while (cursor !== undefined);
    return tools;
  }

  /**
   * Runs a tool. Returns {id, done, cancel(reason)}: `id` is the request's id once it is sent (null before);
   * `done` resolves (never rejects) to {ok, result, error, durationMs}: `ok` false for an isError result
   * (`result` set) and for a failure (`error`, an McpError; kind 'cancelled' after cancel()). cancel()
   * sends notifications/cancelled when the request is out, stops waiting, and says whether it did anything.
   * onProgress({progress, total?, message?}) gets the call's progress notifications.
   */
  function callTool(name, args = {}, { onProgress } = {}) {
    const started = now();
    const controller = new AbortController();
    let sent = null; // {id, session} of the request on its way
    let settled = false;
    const done = request('tools/call', { name, arguments: args }, {
      signal: controller.signal,
      onProgress: onProgress || (() => {}),
      onSent: (id, session) => {
        sent = { id, session };
      },
    }).then(
      (result) => ({ ok: !(isObject(result) && result.isError === true), result, error: null }),
      (error) => ({ ok: false, result: null, error }),
    ).then((outcome) => {
      settled = true;
      return { ...outcome, durationMs: now() - started };
    });
    return {
      get id() {
        return sent ? sent.id : null;
      },
      done,
      cancel(reason) {
        if (settled || controller.signal.aborted) return false;
        if (sent) {
          const params = { requestId: sent.id };
          if (reason !== undefined) params.reason = String(reason);
          notify(sent.session, 'notifications/cancelled', params).catch(() => {});
        }
        controller.abort();
        return true;
      },
    };
  }

  /** Ends the session with DELETE (keepalive, so that it may outlive the page); failures are ignored. */
  async function close() {
    const session = current;
    current = null;
    if (!session || session.id === null) return;
    try {
      const response = await fetch(endpoint, { method: 'DELETE', headers: headers(session), keepalive: true });
      await response.body?.cancel();
    } catch {
      // best effort: the page may be going away
    }
  }

  return {
    url: endpoint,
    /** The server's serverInfo ({name, title?, version}) once connected, else null. */
    get serverInfo() {
      return current ? current.serverInfo : null;
    },
    get protocolVersion() {
      return current ? current.protocolVersion : null;
    },
    get sessionId() {
      return current ? current.id : null;
    },
    connect,
    request,
    listTools,
    callTool,
    close,
  };
}
