// The page's one connection to the browser service's MCP endpoint, and the tool list it gives; the Tools
// tab and the session actions share both. Owns the MCP client, made on the first load and not before (a
// page whose Tools tab is never shown and whose actions are never opened asks nothing there), and the
// list's state. No DOM; nothing here retries by itself: a load starts only when a part asks for one.
import { createMcpClient } from './mcp-client.js';

// the build defines VORN_VERSION as the program's version (admin/web/build.mjs)
const VERSION = typeof VORN_VERSION === 'string' ? VORN_VERSION : 'unbundled';

let client = null;
// status: 'idle' (never asked), 'loading', 'ready' or 'failed'. `tools` holds the last complete list (also
// while a new one loads); `error` the failure's text; `server` the serverInfo of the session.
let state = Object.freeze({ status: 'idle', tools: [], error: null, server: null, connected: false });
let generation = 0;
const listeners = [];

function set(changes) {
  state = Object.freeze({ ...state, ...changes });
  for (const listener of listeners.slice()) listener(state);
}

function ensureClient() {
  if (client !== null) return client;
  client = createMcpClient({ url: new URL('mcp', document.baseURI).href, version: VERSION });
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
    if (restart) await mcp.close();
    const ticket = ++generation;
    set({ status: 'loading', error: null, connected: mcp.serverInfo !== null });
    try {
      const tools = await mcp.listTools();
      if (ticket === generation) set({ status: 'ready', tools, server: mcp.serverInfo, connected: true });
    } catch (err) {
      if (ticket === generation) set({ status: 'failed', error: err && err.message ? String(err.message) : String(err), connected: false });
    }
  },

  /** Runs a tool: mcp-client's callTool ({id, done, cancel}). */
  callTool(name, args, options) {
    return ensureClient().callTool(name, args, options);
  },
};

/** The text of tools-status for a state of the catalog. */
export function catalogStatusText(s) {
  switch (s.status) {
    case 'loading':
      return s.connected ? 'Listing tools…' : 'Connecting…';
    case 'failed':
      return s.error;
    case 'ready': {
      const info = s.server || {};
      const name = [info.title, info.name].find((text) => typeof text === 'string' && text.trim() !== '') || 'MCP server';
      const version = typeof info.version === 'string' && info.version !== '' ? ' ' + info.version : '';
      return name + version + ' · ' + s.tools.length + (s.tools.length === 1 ? ' tool' : ' tools');
    }
    default:
      return '';
  }
}
