// Dashboard: sessions with their pages, the selected session's activity, statistics and the theme.
// Everything comes from the browser service's JSON-RPC endpoint, which the gateway serves beside us.
'use strict';

const REFRESH_MS = 3000;
const ARGS_MAX = 50;
const THEME_KEY = 'vorn_browser_theme';

let _rpcId = 100;
let selectedBrowserId = null;
let refreshInterval = null;

// ---- View state in the location hash ----
// The hash holds URL-encoded key=value pairs joined by "&". Each part of the page owns some keys and
// registers with onViewState() to apply them; writeViewState() changes only the keys it is given, so keys
// owned by others (or by a newer page version) survive every write. The hash never reaches the server.

const TABS = ['sessions', 'guide', 'api'];
const viewStateListeners = [];

/** The hash as a plain object, or null when it is malformed (then it is ignored as a whole). */
function parseViewState(hash = window.location.hash) {
  const text = hash.startsWith('#') ? hash.slice(1) : hash;
  const state = {};
  if (text === '') return state;
  try {
    for (const pair of text.split('&')) {
      if (pair === '') continue;
      const eq = pair.indexOf('=');
      if (eq <= 0) return null;
      state[decodeURIComponent(pair.slice(0, eq))] = decodeURIComponent(pair.slice(eq + 1));
    }
  } catch (err) {
    return null;  // a broken %-escape
  }
  return state;
}

function formatViewState(state) {
  return Object.keys(state)
    .filter((key) => state[key] !== undefined && state[key] !== null && state[key] !== '')
    .map((key) => encodeURIComponent(key) + '=' + encodeURIComponent(state[key]))
    .join('&');
}

/** Sets the given keys (null, undefined or '' removes one) and keeps every other key of the hash. */
function writeViewState(changes) {
  const state = Object.assign(parseViewState() || {}, changes);
  const hash = formatViewState(state);
  // The whole URL: a bare '#...' would resolve against the base element and drop the query.
  const url = window.location.pathname + window.location.search + (hash ? '#' + hash : '');
  if (url !== window.location.pathname + window.location.search + window.location.hash) {
    history.replaceState(history.state, '', url);
  }
}

/** `apply(state, initial)` runs once at start-up and on every hashchange with a well-formed hash. */
function onViewState(apply) {
  viewStateListeners.push(apply);
}

function applyViewState(initial) {
  const state = parseViewState();
  if (state === null) return;
  for (const apply of viewStateListeners) {
    try {
      apply(state, initial);
    } catch (err) {
      console.error('Failed to apply view state:', err);
    }
  }
}

function tabButton(tab) {
  return document.querySelector('[data-bs-toggle="tab"][data-bs-target="#tab-' + tab + '"]');
}

function showTab(tab) {
  const button = tabButton(tab);
  if (!button || button.classList.contains('active')) return;
  if (window.bootstrap && window.bootstrap.Tab) window.bootstrap.Tab.getOrCreateInstance(button).show();
}

function ownViewState() {
  const active = document.querySelector('.nav-tabs .nav-link.active');
  const target = active ? active.getAttribute('data-bs-target') || '' : '';
  const tab = target.startsWith('#tab-') ? target.slice(5) : null;
  const q = sessionSearchText();
  return { session: selectedBrowserId, q: q.trim() === '' ? null : q, tab: TABS.includes(tab) ? tab : null };
}

function setupViewState() {
  onViewState((state, initial) => {
    if (state.q !== undefined) setSessionSearch(state.q);
    if (state.tab !== undefined && TABS.includes(state.tab)) showTab(state.tab);
    if (state.session !== undefined && state.session !== '') {
      if (initial) {
        // the first refresh then shows it instead of picking the first session
        selectedBrowserId = state.session;
        setText('selected-session-display', '(' + state.session + ')');
      } else if (String(state.session) !== String(selectedBrowserId)) {
        selectSession(state.session);
      }
    }
  });
  for (const tab of TABS) {
    const button = tabButton(tab);
    if (button) button.addEventListener('show.bs.tab', () => writeViewState({ tab }));
  }
  window.addEventListener('hashchange', () => {
    applyViewState(false);
    // keys the new hash lacked kept their value: show them again
    writeViewState(ownViewState());
  });
  applyViewState(true);
}

function escapeHtml(value) {
  if (value === undefined || value === null) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

async function rpc(method, params = {}) {
  _rpcId += 1;
  // Relative on purpose: the base element puts it under the gateway's mount point.
  const response = await fetch('rpc', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: _rpcId, method, params }),
  });
  const body = await response.json();
  if (body && body.error) {
    throw new Error('[' + body.error.code + '] ' + body.error.message);
  }
  return body.result;
}

function formatTime(timestamp) {
  return new Date(timestamp).toLocaleTimeString('en-US', {
    hourCycle: 'h23',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
}

function truncate(str, maxLen) {
  if (str === undefined || str === null || str === '') return '';
  const text = String(str);
  return text.length > maxLen ? text.slice(0, maxLen) + '...' : text;
}

function emptyState(text) {
  return '<div class="empty-state"><i class="bi bi-inbox d-block"></i><p class="mb-0">' + escapeHtml(text) + '</p></div>';
}

function noSessionSelected() {
  return '<div class="no-session-selected"><i class="bi bi-hand-index-thumb d-block"></i>'
    + '<p class="mb-0">Select a session to view its activity logs</p></div>';
}

function setText(id, value) {
  const el = document.getElementById(id);
  if (el) el.textContent = String(value);
}

async function fetchSessions() {
  try {
    return await rpc('browser_list_sessions');
  } catch (err) {
    console.error('Failed to fetch sessions:', err);
    return { sessions: [], count: 0, max: 50 };
  }
}

async function fetchActivityForSession(browserId) {
  try {
    return await rpc('browser_get_session_activity', { browser_id: browserId });
  } catch (err) {
    console.error('Failed to fetch activity:', err);
    return [];
  }
}

async function fetchActivity() {
  try {
    return await rpc('browser_get_activity');
  } catch (err) {
    console.error('Failed to fetch activity:', err);
    return [];
  }
}

function renderSessions(data) {
  const result = data || {};
  const sessions = Array.isArray(result.sessions) ? result.sessions : [];
  const pagesOf = (session) => (session && Array.isArray(session.pages) ? session.pages : []);

  setText('stat-sessions', result.count ?? 0);
  setText('stat-max', result.max ?? 50);
  setText('stat-pages', sessions.reduce((sum, session) => sum + pagesOf(session).length, 0));

  const list = document.getElementById('sessions-list');
  if (sessions.length === 0) {
    list.innerHTML = emptyState('No active sessions');
    selectedBrowserId = null;
    writeViewState({ session: null });
    setText('selected-session-display', '(select a session)');
    document.getElementById('activity-list').innerHTML = noSessionSelected();
    return;
  }

  list.innerHTML = sessions.map((session) => {
    const id = session.browser_id;
    const pages = pagesOf(session);
    const active = selectedBrowserId !== null && String(id) === String(selectedBrowserId) ? ' active' : '';
    let html = '<div class="session-item' + active + '" data-browser-id="' + escapeHtml(id) + '">'
      + '<div class="session-id">' + escapeHtml(id) + '</div>'
      + '<div class="session-pages"><i class="bi bi-window"></i> ' + pages.length + ' page(s)';
    if (pages.length > 0) {
      html += '<div style="margin-top: 0.25rem; font-size: 0.7rem; opacity: 0.7;">'
        + pages.map((page) => escapeHtml(page && page.page_id)).join(', ') + '</div>';
    }
    return html + '</div></div>';
  }).join('');

  if (selectedBrowserId === null) selectSession(sessions[0].browser_id);
}

function selectSession(browserId) {
  selectedBrowserId = browserId;
  writeViewState({ session: browserId });
  document.querySelectorAll('#sessions-list .session-item').forEach((item) => {
    item.classList.toggle('active', item.dataset.browserId === String(browserId));
  });
  renderActivityForSession(browserId);
  setText('selected-session-display', '(' + browserId + ')');
}

async function renderActivityForSession(browserId) {
  const entries = await fetchActivityForSession(browserId);
  const list = document.getElementById('activity-list');
  if (!Array.isArray(entries) || entries.length === 0) {
    list.innerHTML = emptyState('No activity for this session');
    return;
  }
  list.innerHTML = '<div>' + entries.slice().reverse().map((entry) => {
    const item = entry || {};
    const args = item.args_summary === undefined || item.args_summary === null ? '' : String(item.args_summary);
    return '<div class="activity-item">'
      + '<span class="activity-time">' + escapeHtml(formatTime(item.timestamp)) + '</span>'
      + '<span class="activity-cmd">' + escapeHtml(item.command) + '</span>'
      + '<span class="activity-args" title="' + escapeHtml(args) + '">' + escapeHtml(truncate(args, ARGS_MAX)) + '</span>'
      + '</div>';
  }).join('') + '</div>';
}

async function refresh() {
  const button = document.getElementById('refreshBtn');
  if (button) button.disabled = true;
  try {
    renderSessions(await fetchSessions());
    if (selectedBrowserId !== null) await renderActivityForSession(selectedBrowserId);
    const all = await fetchActivity();
    setText('stat-activity', Array.isArray(all) ? all.length : 0);
  } finally {
    if (button) button.disabled = false;
  }
}

function startRefreshTimer() {
  stopRefreshTimer();
  refreshInterval = setInterval(refresh, REFRESH_MS);
}

function stopRefreshTimer() {
  if (refreshInterval !== null) {
    clearInterval(refreshInterval);
    refreshInterval = null;
  }
}

// ---- Session search ----

function sessionSearchText() {
  const box = document.getElementById('session-search');
  return box ? box.value : '';
}

function setSessionSearch(text) {
  const box = document.getElementById('session-search');
  if (box && box.value !== text) box.value = text;
}

function setupSessionSearch() {
  const box = document.getElementById('session-search');
  if (!box) return;
  box.addEventListener('input', () => writeViewState({ q: box.value.trim() === '' ? null : box.value }));
}

function setupSessionEventListeners() {
  document.getElementById('sessions-list').addEventListener('click', (event) => {
    const item = event.target.closest('.session-item');
    // dataset gives the id back unescaped, whatever markup characters it holds
    if (item && item.dataset.browserId) selectSession(item.dataset.browserId);
  });
}

function updateThemeIcon(theme) {
  const icon = document.querySelector('#themeToggle i');
  if (icon) icon.className = theme === 'dark' ? 'bi bi-sun-fill' : 'bi bi-moon-fill';
}

function readStoredTheme() {
  try {
    return localStorage.getItem(THEME_KEY);
  } catch (err) {
    return null;  // storage may be disabled
  }
}

function storeTheme(theme) {
  try {
    localStorage.setItem(THEME_KEY, theme);
  } catch (err) {
    // storage may be disabled: the choice then lasts for this page only
  }
}

function initTheme() {
  const root = document.documentElement;
  const framed = window.parent !== window;

  // Inside a frame the embedding desktop owns the theme.
  if (!framed) {
    const stored = readStoredTheme();
    if (stored) root.setAttribute('data-bs-theme', stored);
    const button = document.getElementById('themeToggle');
    if (button) {
      button.classList.remove('d-none');
      button.addEventListener('click', () => {
        const next = root.getAttribute('data-bs-theme') === 'dark' ? 'light' : 'dark';
        root.setAttribute('data-bs-theme', next);
        storeTheme(next);
        updateThemeIcon(next);
      });
    }
    updateThemeIcon(root.getAttribute('data-bs-theme') || 'dark');
  }

  window.addEventListener('message', (event) => {
    if (!framed || event.source !== window.parent) return;
    const data = event.data;
    if (!data || data.type !== 'vorn:theme') return;
    if (data.vars && typeof data.vars === 'object') {
      for (const name of Object.keys(data.vars)) {
        if (name.startsWith('--')) root.style.setProperty(name, String(data.vars[name]));
      }
    }
    if (typeof data.mode === 'string' && data.mode !== '') {
      root.setAttribute('data-bs-theme', data.mode);
      updateThemeIcon(data.mode);
    }
  });

  if (framed) window.parent.postMessage({ type: 'vorn:theme-ready' }, '*');
}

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
  setupSessionEventListeners();
  setupSessionSearch();
  setupViewState();

  refresh();
  startRefreshTimer();
  document.getElementById('refreshBtn').addEventListener('click', () => refresh());

  document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
      stopRefreshTimer();
    } else {
      refresh();
      startRefreshTimer();
    }
  });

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
