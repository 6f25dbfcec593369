// The client of the browser service's Model Context Protocol endpoint, over Streamable HTTP, on both eras
// of the protocol: the per-request era (2026-07-28: every request carries its version, capabilities and
// client info; no session) and the session era (initialize; 2025-11-25, 2025-06-18, 2025-03-26). The era is
// found once per endpoint by trying a per-request `server/discover` first. No DOM: fetch, AbortController
// and the clock come from the caller, so the page and node's test runner run the same code. Its JSON-RPC
// ids are its own (MCP is a channel of its own beside the page's rpc calls, whose counter it leaves alone).
//
// Nothing the service sends is trusted to be well formed or small: no redirect is followed, every answer
// is read under a byte bound, a listing under a page bound, and a request under an idle timeout.

export const MODERN_VERSION = '2026-07-28';
// the session-era versions initialize accepts, the one it offers first
export const LEGACY_VERSIONS = ['2025-11-25', '2025-06-18', '2025-03-26'];
export const PROTOCOL_VERSION = LEGACY_VERSIONS[0];
export const SPOKEN_VERSIONS = [MODERN_VERSION, ...LEGACY_VERSIONS];
export const CLIENT_NAME = 'vorn_browser_admin';
export const TASKS_EXTENSION = 'io.modelcontextprotocol/tasks';

const ACCEPT = 'application/json, text/event-stream';
const META = {
  version: 'io.modelcontextprotocol/protocolVersion',
  capabilities: 'io.modelcontextprotocol/clientCapabilities',
  clientInfo: 'io.modelcontextprotocol/clientInfo',
  serverInfo: 'io.modelcontextprotocol/serverInfo',
  logLevel: 'io.modelcontextprotocol/logLevel',
  subscription: 'io.modelcontextprotocol/subscriptionId',
  relatedTask: 'io.modelcontextprotocol/related-task',
};
// errors only a per-request-era server sends: header mismatch, missing capability, unsupported version
const MODERN_ERRORS = new Set([-32020, -32021, -32022]);
const METHOD_NOT_FOUND = -32601;
// the answer to a request of the server's that the client does not implement (sampling, roots ...)
const NOT_SUPPORTED = { code: METHOD_NOT_FOUND, message: 'not supported by this client' };
export const URL_ELICITATION_REQUIRED = -32042;
// An answer to a question carries no field for why the page declined it (a full queue, a call that
// ended): the why goes in the answer's _meta under this key, for a service that wants to tell its user.
export const DECLINE_REASON_META = 'vorn.admin/reason';

// Bounds on what one service may make the page do.
export const LIMITS = Object.freeze({
  listPages: 100,
  listTools: 10_000,
  timeoutMs: 30_000,
  answerBytes: 16 * 1024 * 1024,
  serverRequests: 32,
  resumptions: 5,
  // the Actions for selected run three calls at once; the page keeps the rest of the browser's six
  // connections per host for its own requests and streams
  connections: 3,
  logsPerCall: 100,
});

/**
 * A failed exchange. `kind`:
 *   'unavailable'  no answer (network error, connection dropped, the proxy's 502/503/504)
 *   'timeout'      no answer within the timeout
 *   'http'         an HTTP status without a JSON-RPC error (`status` set)
 *   'not-mcp'      an answer that is neither JSON nor an event stream
 *   'protocol'     an answer that breaks the protocol (wrong id, no result, wrong type ...)
 *   'redirect'     a redirect, not followed
 *   'version'      a protocol version this client does not speak
 *   'bounds'       the service sent more than the client reads
 *   'rpc'          a JSON-RPC error (`code`, `data` set)
 *   'task'         a task that failed
 *   'cancelled'    cancelled here, or a task cancelled by the service
 * `message` is the text to show; `detail` says what was seen, for a log or a tooltip.
 */
export class McpError extends Error {
  constructor(kind, message, { code, data, detail, status } = {}) {
    super(message);
    this.name = 'McpError';
    this.kind = kind;
    if (code !== undefined) this.code = code;
    if (data !== undefined) this.data = data;
    if (detail !== undefined) this.detail = detail;
    if (status !== undefined) this.status = status;
  }
}

/** The text for an endpoint that did not answer; `url` is the resolved URL of `mcp`. */
export function unavailableText(url) {
  const resolved = new URL(url);
  return "Tools unavailable: the browser service's MCP endpoint did not answer at " + resolved.href
    + '; the proxy must route ' + resolved.pathname + ' to the browser service';
}

/** What a 502, 503 or 504 of the proxy means: the route is there, the service behind it did not answer. */
export const proxyUnansweredText = (url, status) => 'The browser service did not answer behind the proxy at ' + url + ' (HTTP ' + status + ')';
export const redirectText = (url) => 'The browser service at ' + url + ' answered with a redirect; not followed';
export const versionText = (version) => 'The browser service speaks MCP ' + version + '; this page speaks ' + SPOKEN_VERSIONS.join(', ');
export const listingText = (count) => 'Listing stopped after ' + count.toLocaleString('en-US') + ' tools: the service kept sending more';
export const TOO_LARGE_TEXT = 'an answer larger than 16 MiB was not read';

const cut = (text, length = 200) => {
  const value = String(text);
  return value.length > length ? value.slice(0, length) + '…' : value;
};
const shown = (value) => {
  if (value === undefined) return 'nothing';
  try {
    return cut(JSON.stringify(value));
  } catch {
    return cut(String(value));
  }
};
const broken = (what, sent) => new McpError('protocol', 'The browser service broke the protocol: ' + what + (sent === undefined ? '' : ': ' + shown(sent)));

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function rpcError(error) {
  if (!isObject(error) || typeof error.code !== 'number' || !Number.isInteger(error.code) || typeof error.message !== 'string') {
    return broken('an error without a code and a message', error);
  }
  const result = new McpError('rpc', '[' + error.code + '] ' + error.message, { code: error.code, data: error.data });
  if (error.code === URL_ELICITATION_REQUIRED && isObject(error.data) && Array.isArray(error.data.elicitations)) {
    result.elicitations = error.data.elicitations.filter(isObject).slice(0, LIMITS.serverRequests);
  }
  return result;
}

const cancelled = (text = 'Cancelled') => new McpError('cancelled', text);

function mediaType(header) {
  return String(header || '').split(';')[0].trim().toLowerCase();
}

/** How a tool may be run as a task: 'required', 'optional' or 'forbidden'. */
export function toolTaskSupport(tool) {
  const support = isObject(tool) && isObject(tool.execution) ? tool.execution.taskSupport : undefined;
  return support === 'required' || support === 'optional' ? support : 'forbidden';
}

/**
 * Splits a text/event-stream into events as its text arrives in pieces of any size. `push(text)` returns
 * the events completed by that piece, each {event, data, id}; `lastEventId` and `retry` are the stream's
 * last id and reconnection delay seen (null before any). An event the stream ends in the
 * middle of is dropped, as a browser's EventSource would. Each character is looked at once: an unfinished
 * line is kept as pieces, never rescanned. An event (its lines so far) longer than `maxBytes` characters
 * throws a 'bounds' McpError.
 */
export function createEventParser({ maxBytes = LIMITS.answerBytes } = {}) {
  let pending = []; // pieces of the unfinished line
  let pendingLength = 0;
  let data = [];
  let size = 0; // characters in the event so far
  let event = '';
  let id = '';
  let retry = null;
  let afterCR = false; // the last piece ended in a CR: a LF at the start of the next one ends nothing
  const line = (text, out) => {
    if (text === '') {
      if (data.length) out.push({ event: event || 'message', data: data.join('\n'), id });
      data = [];
      size = 0;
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
    else if (field === 'retry' && /^\d+$/.test(value)) retry = Number(value);
  };
  const grow = (length) => {
    size += length;
    if (size > maxBytes) throw new McpError('bounds', TOO_LARGE_TEXT);
  };
  return {
    get lastEventId() {
      return id === '' ? null : id;
    },
    get retry() {
      return retry;
    },
    push(text) {
      const out = [];
      let start = 0;
      if (afterCR && text[0] === '\n') start = 1;
      if (text !== '') afterCR = false;
      for (let i = start; i < text.length; i += 1) {
        const c = text.charCodeAt(i);
        if (c !== 10 && c !== 13) continue;
        grow(i - start);
        let whole = text.slice(start, i);
        if (pending.length) {
          pending.push(whole);
          whole = pending.join('');
          pending = [];
          pendingLength = 0;
        }
        line(whole, out);
        if (c === 13) {
          if (i + 1 < text.length) {
            if (text.charCodeAt(i + 1) === 10) i += 1;
          } else {
            afterCR = true;
          }
        }
        start = i + 1;
      }
      if (start < text.length) {
        const rest = text.slice(start);
        grow(rest.length);
        pending.push(rest);
        pendingLength += rest.length;
      }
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

// A header value the way the per-request era carries names: plain visible ASCII, else base64 of the UTF-8.
export function headerValue(value) {
  const text = String(value);
  if (/^[\x21-\x7e]([\x20-\x7e]*[\x21-\x7e])?$/.test(text) && !(text.startsWith('=?base64?') && text.endsWith('?='))) return text;
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return '=?base64?' + btoa(binary) + '?=';
}

// Fills the defaults of the requested schema into an accepted form's content: a field the operator left
// alone is sent with the value the service proposed.
export function withDefaults(content, schema) {
  const result = Object.create(null);
  const properties = isObject(schema) && isObject(schema.properties) ? schema.properties : {};
  for (const name of Object.keys(properties)) {
    const property = properties[name];
    if (isObject(property) && 'default' in property) result[name] = property.default;
  }
  if (isObject(content)) for (const name of Object.keys(content)) result[name] = content[name];
  return { ...result };
}

const TOKEN = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
const SCAN_NODES = 100_000;
const SCAN_DEPTH = 64;
const SCHEMA_MAPS = new Set(['$defs', 'definitions', 'patternProperties', 'dependentSchemas']);

/**
 * The `x-mcp-header` annotations of a tool's input schema: {headers: [{name, path}]} or {error} when one
 * breaks the rules (not a token, not unique, not on a string, integer or boolean, or not reached from the
 * root through `properties` alone). The walk is iterative and bounded: a schema too large or too deep to
 * scan is taken as it is, without headers past the bound.
 */
export function paramHeadersOf(schema) {
  const headers = [];
  const seen = new Set();
  const stack = [{ node: schema, path: [], reached: true, depth: 0 }];
  let visited = 0;
  while (stack.length) {
    const { node, path, reached, depth } = stack.pop();
    visited += 1;
    if (visited > SCAN_NODES || depth > SCAN_DEPTH) break;
    if (Array.isArray(node)) {
      for (const item of node) if (item !== null && typeof item === 'object') stack.push({ node: item, path, reached: false, depth: depth + 1 });
      continue;
    }
    if (!isObject(node)) continue;
    if (Object.prototype.hasOwnProperty.call(node, 'x-mcp-header')) {
      const name = node['x-mcp-header'];
      if (!reached || path.length === 0) return { error: 'x-mcp-header on a property not reached through properties alone' };
      if (typeof name !== 'string' || !TOKEN.test(name)) return { error: 'x-mcp-header ' + shown(name) + ' is not a header name' };
      if (seen.has(name.toLowerCase())) return { error: 'x-mcp-header ' + name + ' named twice' };
      if (!['string', 'integer', 'boolean'].includes(node.type)) return { error: 'x-mcp-header ' + name + ' on a property that is not a string, integer or boolean' };
      seen.add(name.toLowerCase());
      headers.push({ name, path });
    }
    for (const key of Object.keys(node)) {
      const value = node[key];
      if (value === null || typeof value !== 'object') continue;
      if (key === 'properties' && isObject(value)) {
        for (const property of Object.keys(value)) {
          stack.push({ node: value[property], path: [...path, property], reached, depth: depth + 2 });
        }
      } else if (SCHEMA_MAPS.has(key) && isObject(value)) {
        // maps of names to schemas: a name there is data, not an annotation
        for (const name of Object.keys(value)) stack.push({ node: value[name], path, reached: false, depth: depth + 2 });
      } else {
        stack.push({ node: value, path, reached: false, depth: depth + 1 });
      }
    }
  }
  return { headers };
}

// The header value of one annotated argument, or undefined when the call does not carry it.
function paramHeaderValue(args, path) {
  let value = args;
  for (const key of path) {
    if (!isObject(value) || !Object.prototype.hasOwnProperty.call(value, key)) return undefined;
    value = value[key];
  }
  if (typeof value === 'string') return headerValue(value);
  if (typeof value === 'boolean') return value ? 'true' : 'false';
  if (typeof value === 'number' && Number.isSafeInteger(value)) return String(value);
  return undefined;
}

/** The server dropped the session (404 to a request that carried its id), or its era changed. */
class EraLost extends Error {
  constructor(error) {
    super('era lost');
    this.error = error;
  }
}

// A counting lock: at most `size` holders; the rest wait in order. A holder that may give way (a
// notification stream, which can be opened again) is asked to when someone waits.
function createLimiter(size) {
  let used = 0;
  const waiting = [];
  const yielding = new Set(); // onYield callbacks of the holders that may give way
  return {
    async acquire(signal, onYield) {
      if (used < size) {
        used += 1;
      } else {
        await new Promise((resolve, reject) => {
          const entry = { resolve, reject };
          waiting.push(entry);
          signal?.addEventListener('abort', () => {
            const index = waiting.indexOf(entry);
            if (index >= 0) {
              waiting.splice(index, 1);
              reject(cancelled());
            }
          }, { once: true });
          if (!onYield) for (const give of yielding) give();
        });
      }
      if (onYield) yielding.add(onYield);
      if (onYield && waiting.length) onYield();
      return () => {
        if (onYield) yielding.delete(onYield);
        const next = waiting.shift();
        if (next) next.resolve();
        else used -= 1;
      };
    },
  };
}

/**
 * A client of one endpoint.
 *   url      the resolved URL of the endpoint (in the page: new URL('mcp', document.baseURI).href)
 *   version  the program's version, sent as clientInfo.version
 *   onElicit(request, {signal, server, toolName}) → Promise<{action, content?}>: the operator's answer to
 *            a service's question (form or URL mode); without it every question is declined
 *   fetch, AbortController, setTimeout, clearTimeout  the platform's; now(): milliseconds
 *   limits   overrides of LIMITS (tests)
 */
export function createMcpClient({
  url, version, onElicit = null, fetch = globalThis.fetch, AbortController = globalThis.AbortController,
  now = () => Date.now(), setTimeout = globalThis.setTimeout, clearTimeout = globalThis.clearTimeout, limits = {},
}) {
  const endpoint = new URL(url).href;
  const bounds = { ...LIMITS, ...limits };
  const clientInfo = { name: CLIENT_NAME, version: String(version) };
  const limiter = createLimiter(bounds.connections);
  // The short POSTs whose answer is only a status (an answer to a question of the service's, a
  // notification) have a connection of their own: calls whose streams hold every other one may each be
  // waiting for just such an answer, and would wait for ever.
  const replies = createLimiter(1);
  let nextId = 0;
  let current = null; // {era, id, protocolVersion, serverInfo, capabilities, instructions}
  let connecting = null;
  let elicit = onElicit;
  // per-request era: the Mcp-Param headers each listed tool asks for, and the tools left out for breaking
  // their rules
  const paramHeaders = new Map();
  let rejectedTools = [];
  // session era: a response the service sent on the notification stream instead of the request's own
  // (after that stream ended early), kept for the request that waits to resume; a few at most
  const strayResponses = new Map();
  const strayWaiters = new Map();
  const STRAYS_KEPT = 32;
  function strayResponse(message) {
    const waiter = strayWaiters.get(message.id);
    if (waiter) {
      strayWaiters.delete(message.id);
      waiter(message);
      return;
    }
    strayResponses.set(message.id, message);
    if (strayResponses.size > STRAYS_KEPT) strayResponses.delete(strayResponses.keys().next().value);
  }
  function takeStray(id) {
    const message = strayResponses.get(id);
    strayResponses.delete(id);
    return message || null;
  }

  const unavailable = (detail) => new McpError('unavailable', unavailableText(endpoint), { detail });
  const timedOut = () => new McpError('timeout', 'The browser service did not answer within ' + Math.round(bounds.timeoutMs / 1000) + ' s at ' + endpoint);

  const capabilities = () => ({ elicitation: { form: {}, url: {} } });
  // the tasks extension is declared where the client takes a task: on the tasks requests, and on a tool
  // call the operator runs as a task (a server may make a task of any call that declares it)
  const modernCapabilities = (tasks) => (tasks ? { ...capabilities(), extensions: { [TASKS_EXTENSION]: {} } } : capabilities());

  function headers(session, message) {
    const result = { 'Content-Type': 'application/json', Accept: ACCEPT };
    if (session && session.era === 'modern') {
      result['MCP-Protocol-Version'] = session.protocolVersion;
      if (message && typeof message.method === 'string') {
        result['Mcp-Method'] = message.method;
        const params = message.params;
        if (isObject(params) && ['tools/call', 'prompts/get'].includes(message.method) && typeof params.name === 'string') result['Mcp-Name'] = headerValue(params.name);
        if (isObject(params) && message.method === 'tools/call' && paramHeaders.has(params.name)) {
          for (const { name, path } of paramHeaders.get(params.name)) {
            const value = paramHeaderValue(params.arguments, path);
            if (value !== undefined) result['Mcp-Param-' + name] = value;
          }
        }
        if (isObject(params) && message.method === 'resources/read' && typeof params.uri === 'string') result['Mcp-Name'] = headerValue(params.uri);
        // the tasks extension names the task its requests are about
        if (isObject(params) && message.method.startsWith('tasks/') && typeof params.taskId === 'string') result['Mcp-Name'] = headerValue(params.taskId);
      }
    } else if (session) {
      if (session.id !== null) result['Mcp-Session-Id'] = session.id;
      if (session.protocolVersion) result['MCP-Protocol-Version'] = session.protocolVersion;
    }
    return result;
  }

  // The envelope of a per-request-era request: its version, capabilities and who asks, in _meta.
  function modernParams(params, extraMeta = {}, tasks = false) {
    const meta = isObject(params._meta) ? params._meta : {};
    return {
      ...params,
      _meta: { ...meta, ...extraMeta, [META.version]: MODERN_VERSION, [META.capabilities]: modernCapabilities(tasks), [META.clientInfo]: clientInfo },
    };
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

  function isRedirect(response) {
    return response.type === 'opaqueredirect' || (response.status >= 300 && response.status < 400);
  }

  // One HTTP exchange under the connection bound and the idle timeout; `use(response, touch)` reads it and
  // calls touch() whenever bytes arrive. The connection is held until `use` is done.
  async function exchangeHttp(init, signal, use, { idle = true, yields = false, lane = limiter } = {}) {
    const controller = new AbortController();
    let timer = null;
    let timeoutHit = false;
    const touch = () => {
      if (!idle) return;
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timeoutHit = true;
        controller.abort();
      }, bounds.timeoutMs);
    };
    const abort = () => controller.abort();
    if (signal?.aborted) throw cancelled();
    signal?.addEventListener('abort', abort, { once: true });
    const onYield = yields ? () => {
      if (typeof yields === 'function') yields();
      controller.abort();
    } : null;
    const release = await lane.acquire(controller.signal, onYield).catch(() => {
      throw cancelled();
    });
    const failed = (err) => {
      if (timeoutHit) return timedOut();
      if (signal?.aborted) return cancelled();
      if (err instanceof McpError || err instanceof EraLost) return err;
      return null;
    };
    try {
      touch();
      let response;
      try {
        response = await fetch(endpoint, { ...init, redirect: 'manual', signal: controller.signal });
      } catch (err) {
        throw failed(err) || unavailable(String(err && err.message));
      }
      if (isRedirect(response)) {
        response.body?.cancel().catch(() => {});
        throw new McpError('redirect', redirectText(endpoint), { status: response.status });
      }
      let result;
      try {
        result = await use(response, touch, controller.signal);
      } catch (err) {
        throw failed(err) || unavailable(String(err && err.message));
      }
      // a stream read that the timeout broke off reads as an early end to `use`: it was silence
      if (timeoutHit) throw timedOut();
      return result;
    } finally {
      if (timer !== null) clearTimeout(timer);
      signal?.removeEventListener('abort', abort);
      controller.abort();
      release();
    }
  }

  // A body as it arrives, {text, bytes} a piece, each after `touch()`; null for a read that broke off
  // (the reader is let go however the loop over it ends).
  async function* bodyText(response, touch) {
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    try {
      for (;;) {
        let chunk;
        try {
          chunk = await reader.read();
        } catch {
          yield null;
          return;
        }
        if (chunk.done) break;
        touch();
        yield { text: decoder.decode(chunk.value, { stream: true }), bytes: chunk.value.byteLength };
      }
      yield { text: decoder.decode(), bytes: 0 };
    } finally {
      reader.cancel().catch(() => {});
    }
  }

  // The body as text, at most `answerBytes` of it.
  async function readText(response, touch) {
    if (!response.body) return '';
    const parts = [];
    let length = 0;
    for await (const piece of bodyText(response, touch)) {
      if (piece === null) throw unavailable('the answer broke off');
      length += piece.bytes;
      if (length > bounds.answerBytes) throw new McpError('bounds', TOO_LARGE_TEXT);
      parts.push(piece.text);
    }
    return parts.join('');
  }

  // What a failed HTTP answer says: a JSON-RPC error when its body holds one, else what the status says.
  async function failure(response, touch) {
    let body = '';
    try {
      body = await readText(response, touch);
    } catch {
      // the body broke off or is too large: the status is all there is
    }
    const type = mediaType(response.headers.get('content-type'));
    let error = null;
    if (type === 'application/json') {
      const [message] = messagesOf(body);
      if (message && isObject(message.error)) error = rpcError(message.error);
    }
    const status = response.status;
    if (error) {
      error.status = status;
      return error;
    }
    if (status === 502 || status === 503 || status === 504) {
      const error = unavailable('HTTP ' + status + ' ' + (type || 'without a type'));
      error.status = status;
      error.behindProxy = proxyUnansweredText(endpoint, status);
      return error;
    }
    if (status === 404) return new McpError('http', unavailableText(endpoint), { status, detail: 'HTTP 404 ' + (type || 'without a type') });
    return new McpError('http', 'HTTP ' + status + ' from ' + endpoint, { status, detail: type + ' ' + cut(body, 100) });
  }

  async function notMcp(response, touch) {
    let body = '';
    try {
      body = await readText(response, touch);
    } catch {
      // the first bytes are only for the text
    }
    const type = mediaType(response.headers.get('content-type')) || 'no content type';
    return new McpError('not-mcp', 'HTTP ' + response.status + ' from ' + endpoint + ', not a JSON document: ' + type + ', "' + cut(body, 80) + '"', { status: response.status });
  }

  // A POST whose answer the client does not wait for beyond its status: notifications, answers.
  async function post(session, message) {
    await exchangeHttp({ method: 'POST', headers: headers(session, message), body: JSON.stringify(message) }, null, async (response, touch) => {
      if (!response.ok) throw await failure(response, touch);
      await response.body?.cancel();
    }, { lane: replies });
  }

  function notify(session, method, params) {
    const message = { jsonrpc: '2.0', method };
    if (params !== undefined) message.params = params;
    return post(session, message);
  }

  // The answer to one request of the server's (session era): ping; elicitation through the operator;
  // everything else refused as not implemented.
  async function answerServerRequest(message, session, call) {
    let answer;
    if (message.method === 'ping') {
      answer = { result: {} };
    } else if (message.method === 'elicitation/create' && isObject(message.params)) {
      answer = { result: await askOperator(message.params, call) };
    } else {
      answer = { error: NOT_SUPPORTED };
    }
    await post(session, { jsonrpc: '2.0', id: message.id, ...answer });
  }

  // The operator's answer to an elicitation; declined without a handler, or when the call is gone.
  async function askOperator(params, call) {
    const mode = params.mode === 'url' ? 'url' : 'form';
    const request = { ...params, mode };
    const handler = call?.onElicit || elicit;
    if (!handler || call?.signal?.aborted) return { action: call?.signal?.aborted ? 'cancel' : 'decline' };
    let reply;
    try {
      reply = await handler(request, { signal: call?.signal, server: current ? current.serverInfo : null, toolName: call?.toolName });
    } catch {
      return { action: 'cancel' };
    }
    const action = isObject(reply) && ['accept', 'decline', 'cancel'].includes(reply.action) ? reply.action : 'cancel';
    if (action !== 'accept') {
      return isObject(reply) && typeof reply.reason === 'string' && reply.reason !== '' ? { action, _meta: { [DECLINE_REASON_META]: reply.reason.slice(0, 500) } } : { action };
    }
    if (mode === 'url') return { action };
    return { action, content: withDefaults(reply.content, params.requestedSchema) };
  }

  // Server requests inside one call are answered one at a time, and only so many of them.
  function serverRequestQueue(session, call) {
    let chain = Promise.resolve();
    let count = 0;
    return (message) => {
      count += 1;
      if (count > bounds.serverRequests) {
        if (call) call.unanswered = (call.unanswered || 0) + 1;
        return;
      }
      chain = chain.then(() => answerServerRequest(message, session, call)).catch(() => {});
    };
  }

  // A notification or a request of the server's inside the stream of request `id`.
  function serverMessage(message, id, session, call, answer) {
    if (message.id !== undefined && message.id !== null) {
      if (session.era === 'legacy') answer(message);
      return;
    }
    const params = message.params;
    if (!call) return;
    if (message.method === 'notifications/progress' && call.onProgress && isObject(params) && params.progressToken === call.progressToken) {
      const progress = { progress: params.progress };
      if (params.total !== undefined) progress.total = params.total;
      if (params.message !== undefined) progress.message = params.message;
      try {
        call.onProgress(progress);
      } catch {
        // the page's handler is not the call's business
      }
    } else if (message.method === 'notifications/message' && isObject(params)) {
      const line = { level: String(params.level ?? 'info'), logger: params.logger === undefined ? undefined : String(params.logger), data: params.data };
      call.logs.push(line);
      if (call.logs.length > bounds.logsPerCall) call.logs.shift();
      try {
        call.onLog?.(line);
      } catch {
        // as above
      }
    } else if (message.method === 'notifications/tasks/status' && isObject(params) && call.onTask) {
      try {
        call.onTask(taskState(params));
      } catch {
        // as above
      }
    }
  }

  // Reads an event stream until the response to `id`; resolves {message} or {ended, lastEventId, retry}.
  async function fromStream(response, id, session, call, touch, state) {
    const parser = createEventParser({ maxBytes: bounds.answerBytes });
    const answer = state.answer;
    for await (const piece of bodyText(response, touch)) {
      if (piece === null) return { ended: true };
      const events = parser.push(piece.text);
      if (parser.lastEventId !== null) state.lastEventId = parser.lastEventId;
      if (parser.retry !== null) state.retry = parser.retry;
      for (const event of events) {
        if (event.event !== 'message') continue;
        for (const message of messagesOf(event.data)) {
          if (typeof message.method === 'string') {
            serverMessage(message, id, session, call, answer);
          } else if (message.id === id) {
            return { message };
          }
        }
      }
    }
    return { ended: true };
  }

  function waitMs(ms, signal) {
    return new Promise((resolve, reject) => {
      if (signal?.aborted) return reject(cancelled());
      const timer = setTimeout(() => {
        signal?.removeEventListener('abort', abort);
        resolve();
      }, ms);
      const abort = () => {
        clearTimeout(timer);
        reject(cancelled());
      };
      signal?.addEventListener('abort', abort, { once: true });
    });
  }

  // The response message from one HTTP answer: a JSON body, or an event stream; a session-era stream that
  // ends before it is resumed with GET and Last-Event-ID after its retry delay, a few times.
  async function responseOf(response, touch, message, session, call, signal, state) {
    const type = mediaType(response.headers.get('content-type'));
    if (type === 'text/event-stream') {
      const got = await fromStream(response, message.id, session, call, touch, state);
      if (got.message) return got.message;
      return null; // ended: the caller resumes or fails
    }
    if (type === 'application/json') {
      const body = await readText(response, touch);
      let parsed;
      try {
        parsed = JSON.parse(body);
      } catch {
        throw broken('an answer that is not JSON', body);
      }
      const messages = (Array.isArray(parsed) ? parsed : [parsed]).filter(isObject);
      for (const m of messages) if (typeof m.method === 'string') serverMessage(m, message.id, session, call, state.answer);
      const answer = messages.find((m) => !('method' in m) && m.id === message.id);
      if (!answer) {
        const other = messages.find((m) => !('method' in m));
        throw broken(other ? 'an answer with the wrong id (' + shown(other.id) + ' for ' + message.id + ')' : 'an answer without a response', parsed);
      }
      return answer;
    }
    throw await notMcp(response, touch);
  }

  function checkResponse(answer) {
    if ('error' in answer) throw rpcError(answer.error);
    if (!('result' in answer)) throw broken('a response with neither result nor error', answer);
    if (!isObject(answer.result)) throw broken('a result that is not an object', answer.result);
    return answer.result;
  }

  // Sends one request in `session` and waits for its response.
  async function exchange(session, message, { signal, call, onResponse } = {}) {
    const state = { lastEventId: null, retry: null, answer: serverRequestQueue(session, call) };
    const first = await exchangeHttp(
      { method: 'POST', headers: headers(session, message), body: JSON.stringify(message) },
      signal,
      async (response, touch) => {
        if (!response.ok) {
          const error = await failure(response, touch);
          if (eraChanged(session, response.status, error)) throw new EraLost(error);
          throw error;
        }
        onResponse?.(response);
        return responseOf(response, touch, message, session, call, signal, state);
      },
    );
    if (first) return checkResponse(first);
    if (signal?.aborted) throw cancelled();
    // the stream ended before the response
    if (session.era !== 'legacy' || state.lastEventId === null) throw unavailable('the event stream ended before the response');
    for (let attempt = 0; attempt < bounds.resumptions; attempt += 1) {
      // the response may come on the notification stream meanwhile: whatever comes first
      const resume = new AbortController();
      const abortResume = () => resume.abort();
      signal?.addEventListener('abort', abortResume, { once: true });
      let strayed = takeStray(message.id);
      if (!strayed) {
        strayWaiters.set(message.id, (m) => {
          strayed = m;
          resume.abort();
        });
      }
      const resumed = strayed ? null : await waitMs(state.retry ?? 1000, resume.signal).then(() => exchangeHttp(
        { method: 'GET', headers: { ...headers(session), Accept: 'text/event-stream', 'Last-Event-ID': state.lastEventId } },
        resume.signal,
        async (response, touch) => {
          if (!response.ok) throw await failure(response, touch);
          if (mediaType(response.headers.get('content-type')) !== 'text/event-stream') throw await notMcp(response, touch);
          const got = await fromStream(response, message.id, session, call, touch, state);
          return got.message || null;
        },
      )).catch((err) => {
        if (strayed) return null;
        if (signal?.aborted) throw cancelled();
        if (err.kind === 'cancelled' || err.kind === 'redirect' || attempt === bounds.resumptions - 1) throw err;
        return null;
      }).finally(() => {
        strayWaiters.delete(message.id);
        signal?.removeEventListener('abort', abortResume);
      });
      if (strayed) return checkResponse(strayed);
      if (resumed) return checkResponse(resumed);
    }
    throw new McpError('unavailable', 'The browser service ended the answer to ' + message.method + ' ' + bounds.resumptions + ' times without sending it', { detail: 'resumed with Last-Event-ID ' + state.lastEventId });
  }

  // Whether a failed answer says the service no longer speaks the era this client found.
  function eraChanged(session, status, error) {
    if (session.era === 'legacy') {
      if (status === 404 && session.id !== null) return true;
      return status === 400 && error.kind === 'rpc' && MODERN_ERRORS.has(error.code);
    }
    if (status === 400) return !(error.kind === 'rpc' && MODERN_ERRORS.has(error.code));
    if (status === 404) return !(error.kind === 'rpc' && error.code === METHOD_NOT_FOUND);
    return false;
  }

  // Tries the per-request era with server/discover; null when the service speaks the session era.
  async function discover() {
    const session = { era: 'modern', protocolVersion: MODERN_VERSION };
    const message = { jsonrpc: '2.0', id: ++nextId, method: 'server/discover', params: modernParams({}) };
    let result;
    try {
      result = await exchange(session, message);
    } catch (err) {
      if (err instanceof EraLost) {
        if (err.error.kind === 'redirect') throw err.error;
        return null;
      }
      if (err.kind === 'rpc' && err.code === -32022) {
        const supported = isObject(err.data) && Array.isArray(err.data.supported) ? err.data.supported.map(String) : [];
        if (supported.some((v) => LEGACY_VERSIONS.includes(v))) return null;
        throw new McpError('version', versionText(supported.join(', ') || 'of another version'));
      }
      if (err.kind === 'rpc' && MODERN_ERRORS.has(err.code)) throw err;
      // a session-era service may answer anything to a method it does not know
      if (['rpc', 'http', 'protocol', 'not-mcp'].includes(err.kind)) return null;
      throw err;
    }
    if (!Array.isArray(result.supportedVersions)) return null; // not a discovery answer: a session-era server
    const supported = result.supportedVersions.map(String);
    if (!supported.includes(MODERN_VERSION)) {
      if (supported.some((v) => LEGACY_VERSIONS.includes(v))) return null;
      throw new McpError('version', versionText(supported.join(', ')));
    }
    const meta = isObject(result._meta) ? result._meta : {};
    return {
      era: 'modern',
      id: null,
      protocolVersion: MODERN_VERSION,
      serverInfo: isObject(meta[META.serverInfo]) ? meta[META.serverInfo] : isObject(result.serverInfo) ? result.serverInfo : {},
      capabilities: isObject(result.capabilities) ? result.capabilities : {},
      instructions: typeof result.instructions === 'string' ? result.instructions : '',
    };
  }

  async function initialize() {
    const message = {
      jsonrpc: '2.0',
      id: ++nextId,
      method: 'initialize',
      params: { protocolVersion: PROTOCOL_VERSION, capabilities: capabilities(), clientInfo },
    };
    let sessionId = null;
    const result = await exchange({ era: 'legacy', id: null, protocolVersion: null }, message, {
      onResponse: (response) => {
        sessionId = response.headers.get('mcp-session-id');
      },
    }).catch((err) => {
      throw err instanceof EraLost ? err.error : err;
    });
    if (typeof result.protocolVersion !== 'string') {
      throw broken('initialize answered without a protocol version', result);
    }
    if (!LEGACY_VERSIONS.includes(result.protocolVersion)) throw new McpError('version', versionText(cut(result.protocolVersion, 40)));
    const session = {
      era: 'legacy',
      id: sessionId,
      protocolVersion: result.protocolVersion,
      serverInfo: isObject(result.serverInfo) ? result.serverInfo : {},
      capabilities: isObject(result.capabilities) ? result.capabilities : {},
      instructions: typeof result.instructions === 'string' ? result.instructions : '',
    };
    await notify(session, 'notifications/initialized');
    return session;
  }

  // The era is found once: later connects of the same client go straight to it.
  let knownEra = null;

  async function open() {
    let session = null;
    if (knownEra !== 'legacy') session = await discover();
    if (!session) session = await initialize();
    knownEra = session.era;
    current = session;
    return session;
  }

  /** Finds the era (and, in the session era, opens the session), once; later calls get the same. */
  function connect() {
    if (current) return Promise.resolve(current);
    if (!connecting) {
      connecting = open().finally(() => {
        connecting = null;
      });
    }
    return connecting;
  }

  /**
   * One request (connecting first when needed); resolves to its result, rejects with an McpError. When
   * the answer says the session is gone or the era changed, the era is found again once and the request
   * sent again. `call` (internal): progress, logs and questions of a tool call.
   */
  async function request(method, params = {}, { signal, onSent, call } = {}) {
    let renewed = false;
    for (;;) {
      const session = await whileNotAborted(connect(), signal);
      const id = ++nextId;
      let sent = params;
      if (call) {
        call.progressToken = id;
        sent = { ...params, _meta: { ...(isObject(params._meta) ? params._meta : {}), progressToken: id } };
      }
      const extraMeta = call && method === 'tools/call' ? { [META.logLevel]: 'info' } : {};
      const tasks = method.startsWith('tasks/') || (method === 'tools/call' && call?.asTask === true);
      const message = { jsonrpc: '2.0', id, method, params: session.era === 'modern' ? modernParams(sent, extraMeta, tasks) : sent };
      onSent?.(id, session);
      try {
        return await exchange(session, message, { signal, call });
      } catch (err) {
        if (!(err instanceof EraLost)) throw err;
        if (renewed) throw err.error;
        renewed = true;
        if (current === session) current = null;
        knownEra = null;
      }
    }
  }

  // The listing's bound: the error keeps the tools listed so far (`tools`), for a page that shows them.
  function stopped(tools) {
    const kept = tools.slice(0, bounds.listTools);
    const error = new McpError('bounds', listingText(kept.length));
    error.tools = kept;
    return error;
  }

  /**
   * Every tool, following nextCursor (at most 100 pages and 10,000 tools). Rejects with an McpError; past
   * the bound, a 'bounds' one whose `tools` holds what was listed.
   */
  async function listTools({ signal } = {}) {
    const tools = [];
    const seen = new Set();
    let cursor;
    let pages = 0;
    do {
      const result = await request('tools/list', cursor === undefined ? {} : { cursor }, { signal });
      pages += 1;
      if (!Array.isArray(result.tools)) throw broken('a tool list without tools', result);
      for (const tool of result.tools) {
        if (isObject(tool) && typeof tool.name === 'string') tools.push(tool);
      }
      cursor = typeof result.nextCursor === 'string' && result.nextCursor !== '' ? result.nextCursor : undefined;
      if (cursor !== undefined) {
        // a server that names a page twice would keep us asking for ever
        if (seen.has(cursor)) {
          throw new McpError('protocol', 'The browser service sent the same tool list cursor twice: ' + cut(cursor, 80));
        }
        seen.add(cursor);
        if (pages >= bounds.listPages || tools.length >= bounds.listTools) throw stopped(tools);
      }
    } while (cursor !== undefined);
    if (tools.length > bounds.listTools) throw stopped(tools);
    if (current && current.era === 'modern') {
      // a tool whose header annotations break the rules is left out; the others stay usable
      paramHeaders.clear();
      rejectedTools = [];
      const kept = [];
      for (const tool of tools) {
        const scan = paramHeadersOf(tool.inputSchema);
        if (scan.error) {
          rejectedTools.push({ name: tool.name, reason: scan.error });
          continue;
        }
        if (scan.headers.length) paramHeaders.set(tool.name, scan.headers);
        kept.push(tool);
      }
      return kept;
    }
    return tools;
  }

  // ---- tasks ----

  function taskState(raw) {
    const task = isObject(raw) ? raw : {};
    const interval = Number(task.pollIntervalMs ?? task.pollInterval);
    return {
      taskId: typeof task.taskId === 'string' ? task.taskId : null,
      status: typeof task.status === 'string' ? task.status : 'working',
      statusMessage: typeof task.statusMessage === 'string' ? task.statusMessage : '',
      pollInterval: Number.isFinite(interval) && interval > 0 ? interval : null,
    };
  }

  // A task handle in a tools/call result, in either era's form; null for an ordinary result.
  function taskOf(result, session) {
    if (session.era === 'modern') return result.resultType === 'task' && typeof result.taskId === 'string' ? taskState(result) : null;
    return isObject(result.task) && typeof result.task.taskId === 'string' ? taskState(result.task) : null;
  }

  const POLL_MIN = 100;
  const POLL_DEFAULT = 1000;
  const POLL_MAX = 30_000;
  const pollDelay = (task) => Math.min(POLL_MAX, Math.max(POLL_MIN, task.pollInterval ?? POLL_DEFAULT));

  /** The current state of a task: {taskId, status, statusMessage, pollInterval, raw}. */
  async function taskStatus(taskId, { signal } = {}) {
    const result = await request('tasks/get', { taskId: String(taskId) }, { signal });
    const state = taskState(result);
    if (state.taskId !== null && state.taskId !== String(taskId)) throw broken('a task with another id', result);
    return { ...state, taskId: String(taskId), raw: result };
  }

  /** Cancels a task (tasks/cancel in either era). */
  async function cancelTask(taskId) {
    return request('tasks/cancel', { taskId: String(taskId) });
  }

  // Polls a task until it ends; resolves to the tool's result, rejects with an McpError.
  async function followTask(task, call) {
    let state = task;
    const report = (s) => {
      call.task = { taskId: s.taskId, status: s.status, statusMessage: s.statusMessage };
      try {
        call.onTask?.(call.task);
      } catch {
        // the page's handler is not the call's business
      }
    };
    report(state);
    let rounds = 0;
    for (;;) {
      if (['completed', 'failed', 'cancelled'].includes(state.status)) break;
      if (state.status === 'input_required') {
        const session = await connect();
        if (session.era === 'legacy') {
          // the session era delivers the questions on the stream of tasks/result, which waits for the end
          const result = await request('tasks/result', { taskId: state.taskId }, { signal: call.signal, call });
          const final = await taskStatus(state.taskId).catch(() => ({ ...state, status: 'completed' }));
          report(final);
          return result;
        }
        rounds += 1;
        if (rounds > bounds.serverRequests) throw new McpError('bounds', 'The service kept asking during this task; the rest was not answered');
        const responses = await answerInputRequests(state.raw?.inputRequests, call);
        await request('tasks/update', { taskId: state.taskId, inputResponses: responses }, { signal: call.signal });
      } else {
        await waitMs(pollDelay(state), call.signal);
      }
      state = await taskStatus(state.taskId, { signal: call.signal });
      report(state);
    }
    if (state.status === 'cancelled') throw cancelled('The task was cancelled' + (state.statusMessage ? ': ' + state.statusMessage : ''));
    const session = await connect();
    if (session.era === 'modern') {
      const raw = state.raw || {};
      if (state.status === 'failed') {
        const error = isObject(raw.error) ? rpcError(raw.error) : null;
        throw new McpError('task', 'The task failed' + (error && error.kind === 'rpc' ? ': ' + error.message : state.statusMessage ? ': ' + state.statusMessage : ''), { code: error?.code });
      }
      if (!isObject(raw.result)) throw broken('a completed task without a result', raw);
      return raw.result;
    }
    // session era: the result (or the error) of the call, from tasks/result
    try {
      return await request('tasks/result', { taskId: state.taskId }, { signal: call.signal, call });
    } catch (err) {
      if (state.status === 'failed' && err.kind === 'rpc') throw new McpError('task', 'The task failed: ' + err.message, { code: err.code });
      throw err;
    }
  }

  // Answers a per-request-era inputRequests map, one question at a time; at most so many of them.
  async function answerInputRequests(inputRequests, call) {
    const responses = {};
    if (!isObject(inputRequests)) return responses;
    for (const key of Object.keys(inputRequests)) {
      call.asked = (call.asked || 0) + 1;
      if (call.asked > bounds.serverRequests) {
        call.unanswered = (call.unanswered || 0) + 1;
        continue;
      }
      const asked = inputRequests[key];
      if (!isObject(asked) || asked.method !== 'elicitation/create' || !isObject(asked.params)) {
        throw broken('a request for ' + shown(isObject(asked) ? asked.method : asked) + ', which this page did not offer');
      }
      responses[key] = await askOperator(asked.params, call);
    }
    return responses;
  }

  /**
   * Runs a tool. Returns {id, taskId, done, cancel(reason)}: `id` is the request's id once it is sent (null
   * before); `done` resolves (never rejects) to {ok, result, error, durationMs, task, logs, unanswered}:
   * `ok` false for an isError result (`result` set) and for a failure (`error`, an McpError; kind
   * 'cancelled' after cancel()). Options: onProgress({progress, total?, message?}); task: run as a task;
   * onTask({taskId, status, statusMessage}); onLog({level, logger, data}); onElicit (this call's own).
   */
  function callTool(name, args = {}, { onProgress, task = false, onTask, onLog, onElicit: callElicit } = {}) {
    const started = now();
    const controller = new AbortController();
    const call = {
      toolName: name, signal: controller.signal, onProgress: onProgress || (() => {}), onTask, onLog, asTask: task === true,
      onElicit: callElicit, logs: [], unanswered: 0, task: null, progressToken: null,
    };
    let sent = null; // {id, session} of the request on its way
    let settled = false;

    async function run() {
      const session = await whileNotAborted(connect(), controller.signal);
      let params = { name, arguments: args };
      // the session era asks for a task in the call; the per-request era by declaring the extension
      if (task && session.era === 'legacy') params = { ...params, task: {} };
      for (let round = 0; ; round += 1) {
        const result = await request('tools/call', params, {
          signal: controller.signal,
          call,
          onSent: (id, s) => {
            sent = { id, session: s };
          },
        });
        const handle = taskOf(result, sent.session);
        if (handle) return followTask({ ...handle, raw: result }, call);
        if (sent.session.era === 'modern' && result.resultType === 'input_required') {
          if (round >= bounds.serverRequests) throw new McpError('bounds', 'The service kept asking during this call; the rest was not answered');
          const inputResponses = await answerInputRequests(result.inputRequests, call);
          params = { name, arguments: args, inputResponses };
          if (typeof result.requestState === 'string') params.requestState = result.requestState;
          continue;
        }
        return result;
      }
    }

    const done = run().then(
      (result) => ({ ok: !(isObject(result) && result.isError === true), result, error: null }),
      (error) => ({ ok: false, result: null, error: error instanceof McpError ? error : unavailable(String(error && error.message)) }),
    ).then((outcome) => {
      settled = true;
      return { ...outcome, durationMs: now() - started, task: call.task, logs: call.logs, unanswered: call.unanswered };
    });
    return {
      get id() {
        return sent ? sent.id : null;
      },
      get taskId() {
        return call.task ? call.task.taskId : null;
      },
      done,
      cancel(reason) {
        if (settled || controller.signal.aborted) return false;
        if (call.task && call.task.taskId) {
          cancelTask(call.task.taskId).catch(() => {});
        } else if (sent && sent.session.era === 'legacy') {
          const params = { requestId: sent.id };
          if (reason !== undefined) params.reason = String(reason);
          notify(sent.session, 'notifications/cancelled', params).catch(() => {});
        }
        // per-request era: closing the stream is the cancellation
        controller.abort();
        return true;
      },
    };
  }

  /**
   * Follows a task known by id (after a reload) to its end: the same outcome as callTool's done.
   * Options: onTask, onElicit, signal.
   */
  function resumeTask(taskId, { onTask, onElicit: callElicit, signal } = {}) {
    const started = now();
    const call = { toolName: null, signal, onProgress: null, onTask, onElicit: callElicit, logs: [], unanswered: 0, task: null };
    return (async () => {
      const state = await taskStatus(taskId, { signal });
      return followTask(state, call);
    })().then(
      (result) => ({ ok: !(isObject(result) && result.isError === true), result, error: null }),
      (error) => ({ ok: false, result: null, error: error instanceof McpError ? error : unavailable(String(error && error.message)) }),
    ).then((outcome) => ({ ...outcome, durationMs: now() - started, task: call.task, logs: call.logs, unanswered: call.unanswered }));
  }

  // ---- notifications ----

  /**
   * Listens for the service's notifications until stop(): the session era's GET stream (where the
   * service offers one), the per-request era's subscriptions/listen. onToolsChanged() for
   * notifications/tools/list_changed, onLog({level, logger, data}) for log lines outside calls.
   * Returns {stop(), get state} ('opening', 'open', 'unsupported', 'failed', 'stopped').
   */
  function listen({ onToolsChanged, onLog, onState } = {}) {
    const controller = new AbortController();
    let state = 'opening';
    const setState = (next) => {
      if (state === next) return;
      state = next;
      try {
        onState?.(next);
      } catch {
        // the page's handler
      }
    };
    const deliver = (message) => {
      try {
        if (message.method === 'notifications/tools/list_changed') onToolsChanged?.();
        else if (message.method === 'notifications/message' && isObject(message.params)) {
          onLog?.({ level: String(message.params.level ?? 'info'), logger: message.params.logger, data: message.params.data });
        }
      } catch {
        // the page's handler
      }
    };
    const once = async (session, lastEventId, keep) => {
      let message = null;
      let init;
      if (session.era === 'modern') {
        message = { jsonrpc: '2.0', id: ++nextId, method: 'subscriptions/listen', params: modernParams({ notifications: { toolsListChanged: true } }) };
        init = { method: 'POST', headers: headers(session, message), body: JSON.stringify(message) };
      } else {
        const h = { ...headers(session), Accept: 'text/event-stream' };
        delete h['Content-Type'];
        if (lastEventId) h['Last-Event-ID'] = lastEventId;
        init = { method: 'GET', headers: h };
      }
      return exchangeHttp(init, controller.signal, async (response, touch) => {
        if (response.status === 405) return 'unsupported';
        if (!response.ok) {
          const error = await failure(response, touch);
          // the session or the era is gone: the next round finds them again
          if (eraChanged(session, response.status, error) && current === session) {
            current = null;
            knownEra = null;
          }
          throw error;
        }
        if (mediaType(response.headers.get('content-type')) !== 'text/event-stream') throw await notMcp(response, touch);
        setState('open');
        const reader = response.body.getReader();
        const decoder = new TextDecoder();
        const parser = createEventParser({ maxBytes: bounds.answerBytes });
        try {
          for (;;) {
            let chunk;
            try {
              chunk = await reader.read();
            } catch {
              return 'ended';
            }
            if (chunk.done) return 'ended';
            const events = parser.push(decoder.decode(chunk.value, { stream: true }));
            if (parser.lastEventId !== null) keep.lastEventId = parser.lastEventId;
            if (parser.retry !== null) keep.retry = parser.retry;
            for (const event of events) {
              if (event.event !== 'message') continue;
              for (const m of messagesOf(event.data)) {
                if (typeof m.method === 'string' && (m.id === undefined || m.id === null)) deliver(m);
                else if (typeof m.method === 'string' && session.era === 'legacy') keep.answer(m);
                else if (message && m.id === message.id) return 'ended';
                else if (session.era === 'legacy' && ('result' in m || 'error' in m)) strayResponse(m);
              }
            }
          }
        } finally {
          reader.cancel().catch(() => {});
        }
      }, { idle: false, yields: () => { keep.yielded = true; } });
    };
    const keep = { lastEventId: null, retry: null, answer: null, session: null };
    (async () => {
      let failures = 0;
      while (!controller.signal.aborted) {
        let outcome;
        try {
          const session = await whileNotAborted(connect(), controller.signal);
          if (keep.session !== session) {
            keep.session = session;
            keep.lastEventId = null;
            keep.answer = serverRequestQueue(session, null);
          }
          keep.yielded = false;
          outcome = await once(session, keep.lastEventId, keep);
          if (outcome === 'unsupported') {
            setState('unsupported');
            return;
          }
          failures = 0;
          await waitMs(keep.retry ?? 1000, controller.signal);
        } catch (err) {
          if (controller.signal.aborted) break;
          if (keep.yielded) {
            // it gave way to another request: not a failure, open it again once that one is under way
            keep.yielded = false;
            await waitMs(keep.retry ?? 1000, controller.signal).catch(() => {});
            continue;
          }
          failures += 1;
          if (failures >= bounds.resumptions) {
            setState('failed');
            return;
          }
          await waitMs(Math.min(30_000, 1000 * 2 ** failures), controller.signal).catch(() => {});
        }
      }
    })().catch(() => {}).finally(() => {
      if (controller.signal.aborted) setState('stopped');
    });
    return {
      stop() {
        controller.abort();
        setState('stopped');
      },
      get state() {
        return state;
      },
    };
  }

  /** Ends the session with DELETE (keepalive, so that it may outlive the page); failures are ignored. */
  async function close() {
    const session = current;
    current = null;
    if (!session || session.era !== 'legacy' || session.id === null) return;
    try {
      const response = await fetch(endpoint, { method: 'DELETE', headers: headers(session), keepalive: true, redirect: 'manual' });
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
    get serverCapabilities() {
      return current ? current.capabilities : null;
    },
    /** The revision in use, e.g. '2026-07-28' or '2025-11-25', once connected. */
    get protocolVersion() {
      return current ? current.protocolVersion : null;
    },
    /** 'modern' (per-request era) or 'legacy' (session era), once connected. */
    get era() {
      return current ? current.era : null;
    },
    get sessionId() {
      return current ? current.id : null;
    },
    /** The tools the last listing left out, each {name, reason} (header annotations that break the rules). */
    get rejectedTools() {
      return rejectedTools;
    },
    /** Whether a task can be looked up by id in the era in use. */
    get canLookUpTasks() {
      if (!current) return false;
      if (current.era === 'modern') return isObject(current.capabilities.extensions) && TASKS_EXTENSION in current.capabilities.extensions;
      return isObject(current.capabilities.tasks);
    },
    get onElicit() {
      return elicit;
    },
    set onElicit(handler) {
      elicit = typeof handler === 'function' ? handler : null;
    },
    connect,
    request,
    listTools,
    callTool,
    taskStatus,
    cancelTask,
    resumeTask,
    listen,
    close,
  };
}
