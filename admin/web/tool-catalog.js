// The page's one connection to the browser service's MCP endpoint, and the tool list it gives; the Tools
// tab and the session actions share both. Owns the MCP client, made on the first load and not before (a
// page whose Tools tab is never shown and whose actions are never opened asks nothing there), and the
// list's state. No DOM; nothing here retries by itself: a load starts only when a part asks for one.
import { createMcpClient } from './mcp-client.js';

// the build defines VORN_VERSION as the program's version (admin/web/build.mjs)
const VERSION = typeof VORN_VERSION === 'string' ? VORN_VERSION : 'unbundled';

let client = null;
let elicitHandler = null;
// status: 'idle' (never asked), 'loading', 'ready' or 'failed'. `tools` holds the last complete list (also
// while a new one loads); `error` the failure's text, `errorKind` its McpError kind, `failure` the McpError
// itself (its `status`, `behindProxy` ...); `server` the
// serverInfo; `warning` a text beside a usable list (a listing stopped at its bound); `revision` the protocol revision in use ('2026-07-28', '2025-11-25' ...) and `era`
// ('modern' or 'legacy'); `log` the service's log lines outside calls (the last LOG_KEPT);
// `listening` the notification stream's state (null when not listening).
const LOG_KEPT = 100;
let state = Object.freeze({
  status: 'idle', tools: [], error: null, errorKind: null, failure: null, warning: null, server: null, connected: false, revision: null, era: null, log: [], listening: null,
});
let listener = null;
let relisting = null; // the re-list a list_changed started; a burst while it runs asks for one more
let relistAgain = false;
let loading = null; // the AbortController of the load in flight
let generation = 0;
const listeners = [];

function set(changes) {
  state = Object.freeze({ ...state, ...changes });
  for (const listener of listeners.slice()) listener(state);
}

// A 502, 503 or 504 of the proxy is the service not answering behind it, not a route that is missing:
// the operator is told that (the client keeps the routing text as the message for its own callers).
function told(err) {
  if (err && typeof err === 'object' && typeof err.behindProxy === 'string') err.message = err.behindProxy;
  return err;
}
const toldOutcome = (outcome) => {
  if (outcome && outcome.error) told(outcome.error);
  return outcome;
};

function ensureClient() {
  if (client !== null) return client;
  client = createMcpClient({
    url: new URL('mcp', document.baseURI).href,
    version: VERSION,
    onElicit: (request, context) => (elicitHandler ? elicitHandler(request, context) : Promise.resolve({ action: 'decline' })),
  });
  // best effort: the service may keep a session for a while after its client went away
  window.addEventListener('pagehide', () => client.close());
  return client;
}

export const catalog = {
  get: () => state,
  subscribe(listener) {
    listeners.push(listener);
  },

  /** Lists the tools once, on the first call; later calls keep what there is. */
  ensureLoaded() {
    if (state.status === 'idle') catalog.load();
  },

  /**
   * Lists the tools again. `restart`: end the session first and start over with initialize (Retry); else
   * the session goes on (Refresh). Of overlapping loads, the last one started decides.
   */
  async load({ restart = false } = {}) {
    const mcp = ensureClient();
    // the load before this one is given up: a service that never answers must not keep its connection
    loading?.abort();
    const controller = new AbortController();
    loading = controller;
    if (restart) await mcp.close();
    const ticket = ++generation;
    set({ status: 'loading', error: null, connected: mcp.serverInfo !== null });
    try {
      const tools = await mcp.listTools({ signal: controller.signal });
      if (ticket === generation) {
        set({ status: 'ready', tools, server: mcp.serverInfo, connected: true, revision: mcp.protocolVersion, era: mcp.era, errorKind: null, failure: null, warning: null });
      }
    } catch (err) {
      if (ticket === generation && err && err.kind === 'bounds' && Array.isArray(err.tools)) {
        // a service that keeps sending more: what came is usable, and the operator is told where it stopped
        set({
          status: 'ready', tools: err.tools, server: mcp.serverInfo, connected: true, revision: mcp.protocolVersion, era: mcp.era,
          errorKind: null, failure: null, warning: err.message,
        });
      } else if (ticket === generation) {
        told(err);
        set({
          status: 'failed', error: err && err.message ? String(err.message) : String(err), errorKind: (err && err.kind) || null, failure: err || null, connected: false,
        });
      }
    }
  },

  /** Runs a tool: mcp-client's callTool ({id, taskId, done, cancel}); options as there (task, onTask, onLog ...). */
  callTool(name, args, options) {
    const call = ensureClient().callTool(name, args, options);
    return Object.defineProperties({}, {
      ...Object.getOwnPropertyDescriptors(call),
      done: { value: call.done.then(toldOutcome), enumerable: true },
    });
  },

  /** The operator's answer to the service's questions: fn(request, {signal, server, toolName}) → {action, content?}. */
  setElicitHandler(fn) {
    elicitHandler = typeof fn === 'function' ? fn : null;
  },

  /** A task known by id (a history entry after a reload): its state, its cancellation, its end. */
  taskStatus: (taskId) => ensureClient().taskStatus(taskId),
  cancelTask: (taskId) => ensureClient().cancelTask(taskId),
  resumeTask: (taskId, options) => ensureClient().resumeTask(taskId, options).then(toldOutcome),
  canLookUpTasks: () => client !== null && client.canLookUpTasks,

  /**
   * Listens for the service's notifications until stopListening() (the Tools tab while it shows): a
   * list change lists the tools again, once for a burst; log lines go to state.log.
   */
  listen() {
    if (listener) return;
    const mcp = ensureClient();
    listener = mcp.listen({
      onToolsChanged: () => catalog.relist(),
      onLog: (line) => set({ log: [...state.log, { ...line, at: Date.now() }].slice(-LOG_KEPT) }),
      onState: (listening) => set({ listening }),
    });
  },
  stopListening() {
    if (!listener) return;
    listener.stop();
    listener = null;
    set({ listening: null });
  },

  /** Lists again after a change notice; notices while that runs make one more listing, not one each. */
  relist() {
    if (relisting) {
      relistAgain = true;
      return relisting;
    }
    relisting = (async () => {
      do {
        relistAgain = false;
        await catalog.load();
      } while (relistAgain);
    })().finally(() => {
      relisting = null;
    });
    return relisting;
  },
};

/**
 * The text of tools-status for a state of the catalog; `withRevision` adds the protocol revision in use
 * ("… · 8 tools · MCP 2025-11-25").
 */
export function catalogStatusText(s, { withRevision = false } = {}) {
  switch (s.status) {
    case 'loading':
      return s.connected ? 'Listing tools…' : 'Connecting…';
    case 'failed':
      return s.error;
    case 'ready': {
      const info = s.server || {};
      const name = [info.title, info.name].find((text) => typeof text === 'string' && text.trim() !== '') || 'MCP server';
      const version = typeof info.version === 'string' && info.version !== '' ? ' ' + info.version : '';
      const revision = withRevision && s.revision ? ' · MCP ' + s.revision : '';
      return name + version + ' · ' + s.tools.length + (s.tools.length === 1 ? ' tool' : ' tools') + revision;
    }
    default:
      return '';
  }
}
