// The dashboard page's script: sessions with their pages, the selected session's activity, the
// statistics, the live view and the theme, all from the browser service's JSON-RPC endpoint that the
// gateway serves beside the dashboard; the Tools tab and the session actions from its MCP endpoint.
// This file only starts the parts, in an order that matters: each part registers its view-state keys
// and store listeners before the hash is read.
import { initActivity } from './activity.js';
import { initSkipLink } from './focus.js';
import { initLiveView } from './live-view.js';
import { startRefresh } from './refresh.js';
import { rpc } from './rpc.js';
import { initSessionActions } from './session-actions.js';
import { initSessions, registerSessionKey } from './sessions.js';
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

function init() {
  initTheme();
  initSessions();
  initTabs();
  registerSessionKey();
  initActivity();
  initLiveView();
  initWall();
  initTools();
  initSessionActions();
  // every part has registered: the hash a link opened with applies before the first refresh
  startViewState();
  startRefresh();
  initSkipLink();
  initRoles();

  if (typeof window.startConnectionStatusPoller === 'function') {
    window.startConnectionStatusPoller({
      healthUrl: 'health',
      pingFn: () => rpc('rpc.health'),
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
