// The dashboard page's script: sessions with their pages, the selected session's activity, the
// statistics, the live view and the theme, all from the browser service's JSON-RPC endpoint that the
// gateway serves beside the dashboard; the Tools tab and the session actions from its MCP endpoint.
// This file only starts the parts. Their order does not matter: they meet in the store, a part that
// starts late reads what was published before it, and a view-state key registered after the hash was
// read gets the hash the page opened with.
import { initActivity } from './activity.js';
import { initBulkActions } from './bulk-actions.js';
import { initSkipLink } from './focus.js';
import { initLiveView } from './live-view.js';
import { startRefresh } from './refresh.js';
import { rpc, serviceFailureText } from './rpc.js';
import { initSessionActions } from './session-actions.js';
import { initSessionChecks } from './session-checks.js';
import { initSessionPresence } from './session-presence.js';
import { initSessions } from './sessions.js';
import { initTabs } from './tabs.js';
import { initRoles } from './roles.js';
import { initTheme } from './theme.js';
import { initTools } from './tools.js';
import { startViewState } from './view-state.js';
import { initWall } from './wall.js';

async function browserListInfo() {
  try {
    const result = (await rpc('browser_list')) || {};
    return [
      { label: 'Sessions', value: String(result.count || 0) },
      { label: 'Max', value: String(result.max || 50) },
    ];
  } catch (err) {
    return undefined;
  }
}

// The poller's ping: a JSON-RPC error keeps its "[code] message"; any other failure is told by its
// cause (the proxy's error page, a redirect, no answer), never by a parser's message.
async function ping() {
  try {
    return await rpc('rpc.health');
  } catch (err) {
    if (err && err.rpcError) throw err;
    throw new Error(serviceFailureText(err));
  }
}

function init() {
  initTheme();
  initTabs();
  initSessions();
  initSessionPresence();
  initActivity();
  initLiveView();
  initWall();
  initSessionChecks();
  initTools();
  initSessionActions();
  initBulkActions();
  startViewState();
  startRefresh();
  initSkipLink();
  initRoles();

  if (typeof window.startConnectionStatusPoller === 'function') {
    window.startConnectionStatusPoller({
      healthUrl: 'health',
      pingFn: ping,
      intervalMs: 5000,
      extraInfoFn: browserListInfo,
    });
  }
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', init);
} else {
  init();
}
