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

// Writing the same text again would still replace the text node and make the browser lay the page out anew.
function setText(id, value) {
  const el = document.getElementById(id);
  const text = String(value);
  if (el && el.textContent !== text) el.textContent = text;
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

// ---- Keyed rendering ----
// A refresh reuses the element of every row it rendered before (keyed by browser_id for sessions, by the
// entry's content for activity): unchanged rows are not touched, so focus, scroll position and a text
// selection survive, and a refresh that brings nothing new changes nothing in the document.

const htmlTemplate = document.createElement('template');

function elementFromHtml(html) {
  htmlTemplate.innerHTML = html;
  return htmlTemplate.content.firstElementChild;
}

/** Shows a placeholder (empty state, no selection) unless exactly that is shown already. */
function showPlaceholder(container, html) {
  if (container.innerHTML !== html) container.innerHTML = html;
}

/**
 * Makes the element children of `container` the rows' elements, in order. `rows` are
 * { key, sig, html() }; `cache` maps key to { el, sig } from the last call and the new map is returned.
 * A row whose key is cached keeps its element (`update(el, row)` runs when its sig changed); other rows
 * get a new element from html(). Elements in `keep` stay where they are after the rows.
 */
function reconcile(container, rows, cache, update, keep = []) {
  const next = new Map();
  for (const row of rows) {
    const old = cache.get(row.key);
    if (old && old.el.parentNode === container) {
      if (old.sig !== row.sig) update(old.el, row);
      next.set(row.key, { el: old.el, sig: row.sig });
    } else {
      next.set(row.key, { el: elementFromHtml(row.html()), sig: row.sig });
    }
  }
  const kept = new Set(keep);
  for (const entry of next.values()) kept.add(entry.el);
  // the gone ones first, so that the ones that stay need no moves
  for (let node = container.firstChild; node !== null;) {
    const following = node.nextSibling;
    if (!kept.has(node)) node.remove();
    node = following;
  }
  let cursor = container.firstChild;
  for (const row of rows) {
    const el = next.get(row.key).el;
    if (el === cursor) cursor = cursor.nextSibling;
    else container.insertBefore(el, cursor);
  }
  return next;
}

/** Keys that stay unique when a value repeats: the n-th repeat gets a NUL and n, which no id holds. */
function uniqueKeys(values) {
  const seen = new Map();
  return values.map((value) => {
    const n = seen.get(value) || 0;
    seen.set(value, n + 1);
    return n === 0 ? value : value + '\u0000' + n;
  });
}

function setAttr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

function setHidden(el, hidden) {
  if (el.hidden !== hidden) el.hidden = hidden;
}

/** The needle of a filter box: trimmed and lower-cased, '' when no filter is active. */
function filterNeedle(box) {
  return box ? box.value.trim().toLowerCase() : '';
}

// ---- Sessions ----

let sessionRows = [];       // [{ key, sig, id, el, haystack() }] in the order received
let sessionCache = new Map();
let sessionsNoMatch = null; // the "No sessions match" empty state while it is shown

const pagesOf = (session) => (session && Array.isArray(session.pages) ? session.pages : []);

function sessionInnerHtml(session) {
  const pages = pagesOf(session);
  let html = '<div class="session-id">' + escapeHtml(session.browser_id) + '</div>'
    + '<div class="session-pages"><i class="bi bi-window"></i> ' + pages.length + ' page(s)';
  if (pages.length > 0) {
    html += '<div style="margin-top: 0.25rem; font-size: 0.7rem; opacity: 0.7;">'
      + pages.map((page) => escapeHtml(page && page.page_id)).join(', ') + '</div>';
  }
  return html + '</div>';
}

function isSelected(id) {
  return selectedBrowserId !== null && String(id) === String(selectedBrowserId);
}

function sessionItemHtml(session) {
  const selected = isSelected(session.browser_id);
  return '<div class="session-item' + (selected ? ' active' : '') + '" data-browser-id="' + escapeHtml(session.browser_id)
    + '" role="option" aria-selected="' + selected + '" tabindex="-1">' + sessionInnerHtml(session) + '</div>';
}

function renderSessions(data) {
  const result = data || {};
  const sessions = Array.isArray(result.sessions) ? result.sessions.filter((s) => s && typeof s === 'object') : [];
  liveSessionsListed(sessions);

  setText('stat-sessions', result.count ?? 0);
  setText('stat-max', result.max ?? 50);
  setText('stat-pages', sessions.reduce((sum, session) => sum + pagesOf(session).length, 0));

  const list = document.getElementById('sessions-list');
  if (sessions.length === 0) {
    sessionRows = [];
    sessionCache = new Map();
    sessionsNoMatch = null;
    showPlaceholder(list, emptyState('No active sessions'));
    selectedBrowserId = null;
    writeViewState({ session: null });
    setText('selected-session-display', '(select a session)');
    showActivity(null, null);
    updateSessionFilterCount();
    liveFollowSelection();
    return;
  }

  const hadFocus = list.contains(document.activeElement);
  const keys = uniqueKeys(sessions.map((session) => String(session.browser_id)));
  const sigs = sessions.map((session) => pagesOf(session).map((page) => String(page && page.page_id)).join('\n'));
  // An item shows its id and its page ids only: the same keys and sigs in the same order render the same list,
  // so the common refresh that brings nothing new skips the reconciliation and keeps the rows as they are.
  const unchanged = keys.length === sessionRows.length
    && sessionRows.every((row, i) => row.key === keys[i] && row.sig === sigs[i] && row.el.parentNode === list);
  if (!unchanged) {
    const rows = sessions.map((session, i) => ({
      key: keys[i],
      sig: sigs[i],
      html: () => sessionItemHtml(session),
      session,
    }));
    sessionCache = reconcile(list, rows, sessionCache, (el, row) => {
      el.innerHTML = sessionInnerHtml(row.session);
    }, sessionsNoMatch ? [sessionsNoMatch] : []);
    sessionRows = rows.map((row) => ({
      key: row.key,
      sig: row.sig,
      id: row.session.browser_id,
      el: sessionCache.get(row.key).el,
      haystack: () => [String(row.session.browser_id)].concat(pagesOf(row.session).map((page) => String(page && page.page_id)))
        .map((text) => text.toLowerCase()),
    }));
  }

  applySessionFilter();
  // the focused item went away: keep the keyboard in the list
  if (hadFocus && !list.contains(document.activeElement)) focusSessionList();

  if (selectedBrowserId === null) selectSession(sessions[0].browser_id);
  else liveFollowSelection();
}

/** Active class, aria-selected and the roving tabindex: on the selected item if shown, else the first shown. */
function syncSessionMarks() {
  let roving = null;
  for (const row of sessionRows) {
    if (!row.el.hidden && isSelected(row.id)) roving = row.el;
  }
  if (roving === null) roving = (sessionRows.find((row) => !row.el.hidden) || {}).el || null;
  for (const row of sessionRows) {
    const selected = isSelected(row.id);
    const tabStop = row.el === roving;
    // what was last set, kept on the element: reading it back from the document costs more at thousands of items
    if (row.el.marks === (selected ? 2 : 0) + (tabStop ? 1 : 0)) continue;
    row.el.marks = (selected ? 2 : 0) + (tabStop ? 1 : 0);
    if (row.el.classList.contains('active') !== selected) row.el.classList.toggle('active', selected);
    setAttr(row.el, 'aria-selected', String(selected));
    setAttr(row.el, 'tabindex', tabStop ? '0' : '-1');
  }
}

/**
 * Hides the rows whose haystacks do not contain the box's text and keeps the "No <what> match" state
 * after them while every row is hidden. Returns the number shown (null without a filter) and that state.
 */
function filterRows(container, rows, box, noMatch, what) {
  const needle = filterNeedle(box);
  let shown = 0;
  for (const row of rows) {
    if (needle !== '' && !row.hay) row.hay = row.haystack();
    const match = needle === '' || row.hay.some((text) => text.includes(needle));
    setHidden(row.el, !match);
    if (match) shown += 1;
  }
  const message = rows.length > 0 && shown === 0 ? emptyState('No ' + what + ' match "' + box.value.trim() + '"') : null;
  if (message === null) {
    if (noMatch) noMatch.remove();
    return { shown: needle === '' ? null : shown, noMatch: null };
  }
  if (noMatch && noMatch.filterMessage === message) return { shown, noMatch };
  const el = elementFromHtml(message);
  el.filterMessage = message;
  if (noMatch) noMatch.replaceWith(el);
  else container.appendChild(el);
  return { shown, noMatch: el };
}

function applySessionFilter() {
  const list = document.getElementById('sessions-list');
  const { shown, noMatch } = filterRows(list, sessionRows, document.getElementById('session-search'), sessionsNoMatch, 'sessions');
  sessionsNoMatch = noMatch;
  updateSessionFilterCount(shown);
  syncSessionMarks();
}

function updateSessionFilterCount(shown = null) {
  setText('session-filter-count', shown === null ? '' : shown + ' of ' + sessionRows.length + ' sessions');
}

function selectSession(browserId) {
  selectedBrowserId = browserId;
  writeViewState({ session: browserId });
  syncSessionMarks();
  renderActivityForSession(browserId);
  setText('selected-session-display', '(' + browserId + ')');
  updateExportButtons();
  liveFollowSelection();
}

// ---- Activity ----

let activityRequests = 0;   // numbers the activity requests, so a late answer cannot win over a newer one
let activityApplied = 0;    // number of the request whose answer is shown
let shownActivity = null;   // { browserId, entries } as last received for the selected session
let activityRows = [];      // [{ el, haystack() }] newest first
let activityCache = new Map();
let activityWrapper = null;
let activityNoMatch = null;

function activityItemHtml(entry) {
  const item = entry || {};
  const args = item.args_summary === undefined || item.args_summary === null ? '' : String(item.args_summary);
  return '<div class="activity-item">'
    + '<span class="activity-time">' + escapeHtml(formatTime(item.timestamp)) + '</span>'
    + '<span class="activity-cmd">' + escapeHtml(item.command) + '</span>'
    + '<span class="activity-args" title="' + escapeHtml(args) + '">' + escapeHtml(truncate(args, ARGS_MAX)) + '</span>'
    + '</div>';
}

async function renderActivityForSession(browserId) {
  activityRequests += 1;
  const request = activityRequests;
  const entries = await fetchActivityForSession(browserId);
  // Answers may come back in any order: one for a session that is no longer selected, or one older than
  // the answer already shown, would put stale entries under the selected session's name.
  if (!isSelected(browserId) || request < activityApplied) return;
  activityApplied = request;
  showActivity(browserId, Array.isArray(entries) ? entries : []);
}

/** Shows a session's entries (oldest first, as received), or the no-selection state for a null id. */
function showActivity(browserId, entries) {
  const list = document.getElementById('activity-list');
  shownActivity = browserId === null ? null : { browserId, entries };
  updateExportButtons();
  if (browserId === null || entries.length === 0) {
    activityRows = [];
    activityCache = new Map();
    activityWrapper = null;
    activityNoMatch = null;
    showPlaceholder(list, browserId === null ? noSessionSelected() : emptyState('No activity for this session'));
    updateActivityFilterCount();
    return;
  }
  if (activityWrapper === null || activityWrapper.parentNode !== list) {
    activityWrapper = document.createElement('div');
    activityCache = new Map();
    activityNoMatch = null;
    list.replaceChildren(activityWrapper);
  }
  const newestFirst = entries.slice().reverse();
  const keys = uniqueKeys(newestFirst.map((entry) => {
    const item = entry || {};
    return JSON.stringify([item.timestamp, item.command, item.args_summary]);
  }));
  const rows = newestFirst.map((entry, i) => ({ key: keys[i], sig: '', html: () => activityItemHtml(entry) }));
  activityCache = reconcile(activityWrapper, rows, activityCache, () => {});
  activityRows = newestFirst.map((entry, i) => {
    const item = entry || {};
    return {
      el: activityCache.get(keys[i]).el,
      haystack: () => [item.command, item.args_summary].map((text) => (text === undefined || text === null ? '' : String(text).toLowerCase())),
    };
  });
  applyActivityFilter();
}

function applyActivityFilter() {
  const list = document.getElementById('activity-list');
  const { shown, noMatch } = filterRows(list, activityRows, document.getElementById('activity-search'), activityNoMatch, 'entries');
  activityNoMatch = noMatch;
  updateActivityFilterCount(shown);
}

function updateActivityFilterCount(shown = null) {
  setText('activity-filter-count', shown === null ? '' : shown + ' of ' + activityRows.length + ' entries');
}

// Refreshes overlap when the service is slow (the timer does not wait for the one before), so their answers
// may come back in any order: an answer older than the one already shown is dropped.
let sessionsRequests = 0;
let sessionsApplied = 0;
let activityCountRequests = 0;
let activityCountApplied = 0;

async function refresh() {
  const button = document.getElementById('refreshBtn');
  if (button) button.disabled = true;
  try {
    const sessionsRequest = ++sessionsRequests;
    const sessions = await fetchSessions();
    if (sessionsRequest > sessionsApplied) {
      sessionsApplied = sessionsRequest;
      renderSessions(sessions);
    }
    if (selectedBrowserId !== null) await renderActivityForSession(selectedBrowserId);
    const countRequest = ++activityCountRequests;
    const all = await fetchActivity();
    if (countRequest > activityCountApplied) {
      activityCountApplied = countRequest;
      setText('stat-activity', Array.isArray(all) ? all.length : 0);
    }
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

// ---- Search ----

function sessionSearchText() {
  const box = document.getElementById('session-search');
  return box ? box.value : '';
}

function setSessionSearch(text) {
  const box = document.getElementById('session-search');
  if (!box || box.value === text) return;
  box.value = text;
  applySessionFilter();
}

function setupSearch() {
  const box = document.getElementById('session-search');
  box.addEventListener('input', () => {
    applySessionFilter();
    writeViewState({ q: box.value.trim() === '' ? null : box.value });
  });
  box.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    box.value = '';
    applySessionFilter();
    writeViewState({ q: null });
    focusSessionList();
  });
  const activityBox = document.getElementById('activity-search');
  activityBox.addEventListener('input', applyActivityFilter);
}

// ---- Keyboard ----

function shownSessionItems() {
  return sessionRows.filter((row) => !row.el.hidden).map((row) => row.el);
}

/** Focuses the list's tab stop (the selected item, else the first one shown). */
function focusSessionList() {
  const item = document.querySelector('#sessions-list .session-item[tabindex="0"]:not([hidden])');
  if (item) item.focus();
}

function selectItem(item) {
  // dataset gives the id back unescaped, whatever markup characters it holds
  if (item && item.dataset.browserId) selectSession(item.dataset.browserId);
}

function isTextField(el) {
  return !!el && (el.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName));
}

function toggleKeyboardHelp(show) {
  const help = document.getElementById('keyboard-help');
  const button = document.getElementById('keyboard-help-toggle');
  const open = show === undefined ? help.hidden : show;
  help.hidden = !open;
  button.setAttribute('aria-expanded', String(open));
}

function setupSessionEventListeners() {
  const list = document.getElementById('sessions-list');
  list.addEventListener('click', (event) => selectItem(event.target.closest('.session-item')));

  list.addEventListener('keydown', (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const items = shownSessionItems();
    const current = event.target.closest('.session-item');
    const at = items.indexOf(current);
    let target;
    switch (event.key) {
      case 'ArrowDown':
      case 'j':
        target = items[at < 0 ? 0 : Math.min(at + 1, items.length - 1)];
        break;
      case 'ArrowUp':
      case 'k':
        target = items[at < 0 ? 0 : Math.max(at - 1, 0)];
        break;
      case 'Home':
        target = items[0];
        break;
      case 'End':
        target = items[items.length - 1];
        break;
      case 'Enter':
      case ' ':
        event.preventDefault();
        selectItem(current);
        return;
      default:
        return;
    }
    event.preventDefault();
    if (!target) return;
    selectItem(target);
    target.focus();
  });

  document.addEventListener('keydown', (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey || isTextField(event.target)) return;
    if (event.key === '/') {
      event.preventDefault();
      showTab('sessions');
      document.getElementById('session-search').focus();
    } else if (event.key === '?') {
      event.preventDefault();
      toggleKeyboardHelp();
    }
  });
  document.getElementById('keyboard-help-toggle').addEventListener('click', () => toggleKeyboardHelp());
}

// ---- Copy link ----

const COPIED_MS = 2000;
let copiedTimer = null;

async function copySessionLink() {
  const url = window.location.href;
  const field = document.getElementById('copy-session-link-field');
  const label = document.querySelector('#copy-session-link .copy-label');
  try {
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') {
      throw new Error('no clipboard here');
    }
    await navigator.clipboard.writeText(url);
    field.hidden = true;
    label.textContent = 'Copied';
    clearTimeout(copiedTimer);
    copiedTimer = setTimeout(() => {
      label.textContent = '';
    }, COPIED_MS);
  } catch (err) {
    // refused or missing: let the user copy it by hand
    field.value = url;
    field.hidden = false;
    field.focus();
    field.select();
  }
}

// ---- Export ----

function updateExportButtons() {
  const usable = shownActivity !== null && isSelected(shownActivity.browserId) && shownActivity.entries.length > 0;
  for (const id of ['export-activity-json', 'export-activity-csv']) {
    const button = document.getElementById(id);
    if (button && button.disabled === usable) button.disabled = !usable;
  }
}

// Downloaded files are named from ids and the UTC time: an id keeps only characters safe in a file name.
const fileNamePart = (value) => String(value).replace(/[^A-Za-z0-9._-]/g, '_');

function utcStamp(date) {
  const two = (n) => String(n).padStart(2, '0');
  return date.getUTCFullYear() + two(date.getUTCMonth() + 1) + two(date.getUTCDate())
    + '-' + two(date.getUTCHours()) + two(date.getUTCMinutes()) + two(date.getUTCSeconds());
}

function exportFileName(browserId, extension, now = new Date()) {
  return 'activity-' + fileNamePart(browserId) + '-' + utcStamp(now) + '.' + extension;
}

function csvField(value) {
  let text = value === undefined || value === null ? '' : String(value);
  // a spreadsheet would run these as formulas
  if (/^[=+\-@\t\r]/.test(text)) text = "'" + text;
  return /[",\r\n]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
}

function isoTime(timestamp) {
  if (timestamp === undefined || timestamp === null || timestamp === '') return '';
  const date = new Date(timestamp);
  return Number.isNaN(date.getTime()) ? '' : date.toISOString();
}

function activityCsv(entries) {
  const lines = [['timestamp', 'time_utc', 'command', 'args_summary']];
  for (const entry of entries) {
    const item = entry || {};
    lines.push([item.timestamp, isoTime(item.timestamp), item.command, item.args_summary]);
  }
  return lines.map((fields) => fields.map(csvField).join(',') + '\r\n').join('');
}

function clickDownload(href, name) {
  const link = document.createElement('a');
  link.href = href;
  link.download = name;
  link.hidden = true;
  document.body.appendChild(link);
  link.click();
  link.remove();
}

function download(name, type, text) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  clickDownload(url, name);
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

function exportActivity(format) {
  if (shownActivity === null || !isSelected(shownActivity.browserId)) return;
  const { browserId, entries } = shownActivity;
  if (format === 'json') {
    download(exportFileName(browserId, 'json'), 'application/json', JSON.stringify(entries, null, 2));
  } else {
    download(exportFileName(browserId, 'csv'), 'text/csv', activityCsv(entries));
  }
}

function setupActivityTools() {
  document.getElementById('copy-session-link').addEventListener('click', copySessionLink);
  document.getElementById('copy-session-link-field').addEventListener('blur', (event) => {
    event.target.hidden = true;
  });
  document.getElementById('export-activity-json').addEventListener('click', () => exportActivity('json'));
  document.getElementById('export-activity-csv').addEventListener('click', () => exportActivity('csv'));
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

// ============================================================================================
// Live view: the selected session's page as the browser service's stream of screenshots.
//
// The stream (Server-Sent Events) costs the service a screenshot per frame, so it is opened only
// on Start or when the URL asks for it, closed whenever nobody can see it, and never more than one
// at a time. Only the newest frame is decoded and only the one on screen is kept, so memory stays
// flat however long the view runs.
// ============================================================================================

const LIVE_DEFAULT_FPS = 2;
const LIVE_STATUS_MS = 500;
const LIVE_STALL_MS = 5000;
const LIVE_MAX_FAILURES = 3;
const LIVE_FRAME_EVENTS = ['message', 'frame', 'screenshot'];
const LIVE_DATA_MEMBERS = ['data', 'image', 'screenshot', 'frame'];
const LIVE_TYPE_MEMBERS = ['mime', 'format', 'type'];
// the first bytes of each format, as they read in base64
const LIVE_SIGNATURES = [['/9j/', 'image/jpeg'], ['iVBORw0KGgo', 'image/png'], ['UklGR', 'image/webp']];
const LIVE_TYPES = {
  jpeg: 'image/jpeg', jpg: 'image/jpeg', png: 'image/png', webp: 'image/webp',
};
const LIVE_EXTENSIONS = { 'image/jpeg': 'jpg', 'image/png': 'png', 'image/webp': 'webp' };

const live = {
  wanted: false, // Start was pressed (or the link said live=1); the stream runs while the view can be seen
  sessions: [], // the last listed sessions
  listed: false, // a refresh has listed them at least once
  browserId: null, // the session the card shows, or null
  pageIds: [],
  pageId: null, // the page the card shows
  pageChosen: false, // the user chose it (or started the view): it goes into the URL and stays after Stop
  fps: LIVE_DEFAULT_FPS,
  message: 'Stopped', // the status while no stream is open
  source: null,
  url: '', // the stream's resolved URL, for the unavailable text
  generation: 0, // grows whenever a stream closes, so that late decodes of an old one are dropped
  pending: null, // the newest frame not yet decoded
  decoding: false,
  shown: null, // {url (a data URL), mime, at} of the frame on screen
  openedAt: 0,
  lastFrameAt: 0,
  reconnecting: false,
  failures: 0, // failed attempts in a row without a frame
  frameSinceError: false,
  unreadable: 0,
  statusTimer: null,
  link: null, // {page, live} from the URL, applied when its session is first listed
};

function liveType(name) {
  if (typeof name !== 'string') return null;
  return LIVE_TYPES[name.trim().toLowerCase().replace(/^image\//, '')] || null;
}

// A frame given as a data URL or as bare base64, `hint` naming the type of the latter.
function liveFrameFromText(text, hint) {
  if (typeof text !== 'string') return null;
  const value = text.trim();
  const dataUrl = /^data:(image\/[a-z]+)[^,]*;base64,/i.exec(value.slice(0, 100));
  if (dataUrl) {
    const mime = liveType(dataUrl[1]);
    return mime ? { mime, url: value } : null;
  }
  const signature = LIVE_SIGNATURES.find(([head]) => value.startsWith(head));
  const mime = liveType(hint) || (signature && signature[1]);
  if (!mime || !/^[A-Za-z0-9+/]/.test(value)) return null;
  return { mime, url: 'data:' + mime + ';base64,' + value };
}

/** One message's data as {mime, url} (a data URL), or null when it holds no frame we can read. */
function parseLiveFrame(data) {
  if (typeof data !== 'string') return null;
  if (!data.trimStart().startsWith('{')) return liveFrameFromText(data, null);
  let object;
  try {
    object = JSON.parse(data);
  } catch (err) {
    return null;
  }
  if (!object || typeof object !== 'object') return null;
  const member = Object.keys(object).find((k) => LIVE_DATA_MEMBERS.includes(k) && typeof object[k] === 'string');
  const typeMember = LIVE_TYPE_MEMBERS.find((k) => typeof object[k] === 'string');
  return member ? liveFrameFromText(object[member], typeMember && object[typeMember]) : null;
}

function liveStreamPath() {
  return 'api/sessions/' + encodeURIComponent(live.browserId) + '/pages/' + encodeURIComponent(live.pageId)
    + '/stream?fps=' + live.fps;
}

function liveUnavailableText() {
  return 'Live view unavailable: the browser service\'s stream did not answer at ' + live.url
    + '; the proxy must route ' + new URL('api/', document.baseURI).pathname + ' to the browser service';
}

// The stream may run only while its card can be seen.
function liveVisible() {
  const pane = document.getElementById('tab-sessions');
  return !document.hidden && !!pane && pane.classList.contains('active');
}

function renderLiveStatus() {
  let text = live.message;
  if (live.source) {
    const since = Date.now() - (live.lastFrameAt || live.openedAt);
    if (live.reconnecting) text = 'Reconnecting…';
    else if (since >= LIVE_STALL_MS) text = 'No frame for 5 s';
    else if (!live.lastFrameAt) text = 'Connecting…';
    else text = 'Live · ' + live.fps + ' fps · last frame ' + (since / 1000).toFixed(1) + ' s ago';
    if (live.unreadable > 0) text += ' · ' + live.unreadable + ' unreadable frames';
  }
  setText('live-status', text);
}

function renderLiveControls() {
  const select = document.getElementById('live-page-select');
  const current = Array.from(select.options).map((o) => o.value);
  if (current.join('\n') !== live.pageIds.join('\n') || current.length !== live.pageIds.length) {
    select.replaceChildren(...live.pageIds.map((id) => new Option(id, id)));
  }
  if (live.pageId !== null) select.value = live.pageId;
  select.disabled = live.pageIds.length === 0;

  const toggle = document.getElementById('live-toggle');
  toggle.disabled = !live.wanted && live.pageId === null;
  // only on a change: every refresh comes through here, and new nodes would make the page lay out again
  if (toggle.wanted !== live.wanted) {
    toggle.wanted = live.wanted;
    toggle.innerHTML = live.wanted
      ? '<i class="bi bi-stop-fill me-1" aria-hidden="true"></i>Stop'
      : '<i class="bi bi-play-fill me-1" aria-hidden="true"></i>Start';
  }
  toggle.classList.toggle('btn-primary', !live.wanted);
  toggle.classList.toggle('btn-danger', live.wanted);
  document.getElementById('live-save').disabled = !live.shown;
  document.getElementById('live-fullscreen').disabled = !live.shown && !live.wanted;
  const img = document.getElementById('live-frame');
  if (img) img.alt = liveFrameAlt();
}

function liveFrameAlt() {
  return live.pageId === null ? '' : 'Live view of page ' + live.pageId;
}

function showLiveFrame(frame, img) {
  const first = !live.shown;
  // the previous frame's data URL and element go with their references: nothing else holds them
  live.shown = frame;
  img.id = 'live-frame';
  img.className = 'live-frame';
  img.alt = liveFrameAlt();
  const current = document.getElementById('live-frame');
  if (current) current.replaceWith(img);
  else document.getElementById('live-stage').appendChild(img);
  if (first) {
    document.getElementById('live-placeholder').classList.add('d-none');
    renderLiveControls();
  }
}

function clearLiveFrame() {
  live.generation += 1;
  live.pending = null;
  if (!live.shown) return;
  const img = document.getElementById('live-frame');
  if (img) img.remove();
  document.getElementById('live-placeholder').classList.remove('d-none');
  live.shown = null;
}

// Decodes the newest frame; one that arrives meanwhile replaces the waiting one, frames never queue.
// The frame stays a data URL: the image loader reads it and decodes the picture away from the main
// thread, which costs the main thread less than a blob and an object URL made first. The decoded
// element itself then takes the old one's place, so that each frame is loaded once.
async function decodeLiveFrames() {
  live.decoding = true;
  while (live.pending) {
    const frame = live.pending;
    live.pending = null;
    const generation = live.generation;
    try {
      const img = new Image();
      img.src = frame.url;
      await img.decode();
      if (generation !== live.generation) continue;
      live.lastFrameAt = Date.now();
      showLiveFrame({ url: frame.url, mime: frame.mime, at: new Date(live.lastFrameAt) }, img);
    } catch (err) {
      if (generation === live.generation) live.unreadable += 1;
    }
  }
  live.decoding = false;
}

function onLiveMessage(event) {
  if (event.target !== live.source) return;
  const frame = parseLiveFrame(event.data);
  if (!frame) {
    live.unreadable += 1;
    return;
  }
  live.frameSinceError = true;
  live.failures = 0;
  live.reconnecting = false;
  live.pending = frame;
  if (!live.decoding) decodeLiveFrames();
}

function onLiveError(event) {
  const source = event.target;
  if (source !== live.source) return;
  // CLOSED: the browser gave up (an answer that is not an event stream); else it is retrying
  if (source.readyState !== EventSource.CLOSED) {
    live.failures = live.frameSinceError ? 1 : live.failures + 1;
    live.frameSinceError = false;
    if (live.failures < LIVE_MAX_FAILURES) {
      live.reconnecting = true;
      renderLiveStatus();
      return;
    }
  }
  stopLive(liveUnavailableText());
}

function openLiveStream() {
  closeLiveStream();
  if (typeof EventSource !== 'function') {
    stopLive('Live view unavailable: this browser cannot receive event streams');
    return;
  }
  const path = liveStreamPath();
  live.url = new URL(path, document.baseURI).href;
  live.openedAt = Date.now();
  live.lastFrameAt = 0;
  live.reconnecting = false;
  live.failures = 0;
  live.frameSinceError = false;
  live.unreadable = 0;
  const source = new EventSource(path);
  live.source = source;
  for (const type of LIVE_FRAME_EVENTS) source.addEventListener(type, onLiveMessage);
  source.addEventListener('open', () => {
    if (source === live.source) live.reconnecting = false;
  });
  source.addEventListener('error', onLiveError);
  live.statusTimer = setInterval(renderLiveStatus, LIVE_STATUS_MS);
  renderLiveStatus();
}

// Closes the stream and drops frames still on their way; the frame on screen stays.
function closeLiveStream() {
  if (live.source) {
    live.source.close();
    live.source = null;
  }
  if (live.statusTimer !== null) {
    clearInterval(live.statusTimer);
    live.statusTimer = null;
  }
  live.generation += 1;
  live.pending = null;
  live.reconnecting = false;
}

// Opens the stream when the view should run and can be seen; closes it when it cannot.
function syncLiveStream() {
  if (live.wanted && live.pageId !== null && liveVisible()) {
    if (!live.source) openLiveStream();
  } else if (live.source) {
    closeLiveStream();
  }
}

function restartLiveStream({ keepFrame = false } = {}) {
  closeLiveStream();
  if (!keepFrame) clearLiveFrame();
  syncLiveStream();
}

function startLive() {
  if (live.pageId === null) return;
  live.wanted = true;
  live.pageChosen = true;
  live.message = 'Stopped';
  syncLiveStream();
  renderLiveControls();
  writeLiveHash();
}

function stopLive(message) {
  live.wanted = false;
  live.message = message;
  closeLiveStream();
  clearLiveFrame();
  renderLiveControls();
  renderLiveStatus();
  writeLiveHash();
}

/** Follows the dashboard's selection: the selected session's pages, a vanished session, a new one. */
function liveFollowSelection() {
  if (!live.listed) return;
  // a link's page and live keys apply to the first listing only
  const link = live.link;
  live.link = null;
  const id = selectedBrowserId === null ? null : String(selectedBrowserId);
  const listed = (key) => live.sessions.find((s) => s && String(s.browser_id) === key);
  const session = id === null ? null : listed(id);

  if (!session) {
    if (live.browserId === id && live.pageIds.length === 0 && !live.wanted) return;
    const ended = live.browserId !== null && !listed(live.browserId);
    live.browserId = id;
    live.pageIds = [];
    live.pageId = null;
    live.pageChosen = false;
    stopLive(ended ? 'The session has ended' : 'Stopped');
    return;
  }

  live.pageIds = (Array.isArray(session.pages) ? session.pages : [])
    .map((p) => p && p.page_id)
    .filter((p) => p !== undefined && p !== null)
    .map(String);
  const switched = live.browserId !== id;
  live.browserId = id;
  if (!switched && live.pageIds.includes(live.pageId)) {
    renderLiveControls();
    return;
  }

  // another session, or the page on show has closed: its first page, or the one the link names;
  // a running view follows there
  const run = live.wanted || (link !== null && link.live);
  live.pageId = live.pageIds.length > 0 ? live.pageIds[0] : null;
  live.pageChosen = false;
  if (link !== null && link.page !== null && live.pageIds.includes(link.page)) {
    live.pageId = link.page;
    live.pageChosen = true;
  }
  if (live.pageId === null) {
    stopLive('This session has no pages');
  } else if (run) {
    closeLiveStream();
    clearLiveFrame();
    startLive();
  } else {
    stopLive('Stopped');
  }
}

/** Remembers the sessions of a refresh; liveFollowSelection() acts on them. */
function liveSessionsListed(sessions) {
  live.sessions = sessions;
  live.listed = true;
}

function saveLiveFrame() {
  const frame = live.shown;
  if (!frame) return;
  // the frame on screen's data URL: the download holds its bytes as they came
  clickDownload(frame.url, 'frame-' + fileNamePart(live.browserId) + '-' + fileNamePart(live.pageId) + '-'
    + utcStamp(frame.at) + '.' + LIVE_EXTENSIONS[frame.mime]);
}

function toggleLiveFullscreen() {
  const stage = document.getElementById('live-stage');
  if (document.fullscreenElement) {
    document.exitFullscreen().catch(() => {});
  } else if (stage.requestFullscreen) {
    // refused without a user gesture or where the browser allows none; the card stays as it is
    stage.requestFullscreen().catch(() => {});
  }
}

function initLiveView() {
  onViewState(applyLiveHash);

  document.getElementById('live-fps').value = String(live.fps);
  document.getElementById('live-toggle').addEventListener('click', () => {
    if (live.wanted) stopLive('Stopped');
    else startLive();
  });
  document.getElementById('live-page-select').addEventListener('change', (event) => {
    live.pageId = event.target.value;
    live.pageChosen = true;
    restartLiveStream();
    renderLiveControls();
    writeLiveHash();
  });
  document.getElementById('live-fps').addEventListener('change', (event) => {
    live.fps = Number(event.target.value) || LIVE_DEFAULT_FPS;
    if (live.source) restartLiveStream({ keepFrame: true });
  });
  document.getElementById('live-save').addEventListener('click', saveLiveFrame);
  document.getElementById('live-fullscreen').addEventListener('click', toggleLiveFullscreen);
  document.getElementById('live-stage').addEventListener('dblclick', toggleLiveFullscreen);
  // browsers leave full screen on Escape themselves; where one hands the key to the page instead, so do we
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && document.fullscreenElement === document.getElementById('live-stage')) {
      document.exitFullscreen().catch(() => {});
    }
  });

  document.addEventListener('visibilitychange', syncLiveStream);
  document.querySelectorAll('[data-bs-toggle="tab"]').forEach((tab) => {
    tab.addEventListener('shown.bs.tab', syncLiveStream);
  });
  // leaving the page (or going into the back-forward cache) must not leave the service streaming
  window.addEventListener('pagehide', closeLiveStream);
  window.addEventListener('pageshow', (event) => {
    if (event.persisted) syncLiveStream();
  });
  renderLiveControls();
}

// The page and live keys of the view state: a shared link opens the same page live. The page is
// written once the user has chosen one (or started the view) and stays after Stop; live=1 only while
// the view runs.
function writeLiveHash() {
  writeViewState({ page: live.pageChosen ? live.pageId : null, live: live.wanted ? '1' : null });
}

// The page and live keys of a link apply to the first listing (liveFollowSelection); of a hash that
// changes while the page is open, at once, where it has them.
function applyLiveHash(state, initial) {
  if (initial) {
    if (state.page !== undefined || state.live === '1') live.link = { page: state.page ?? null, live: state.live === '1' };
    return;
  }
  if (state.page !== undefined && state.page !== live.pageId && live.pageIds.includes(state.page)) {
    live.pageId = state.page;
    live.pageChosen = true;
    restartLiveStream();
  }
  if (state.live === '1' && !live.wanted) startLive();
  else if (state.live !== undefined && state.live !== '1' && live.wanted) stopLive('Stopped');
  renderLiveControls();
  writeLiveHash();
}

// ============================================================================================
// End of the live view.
// ============================================================================================

function init() {
  initTheme();
  setupSessionEventListeners();
  setupSearch();
  setupActivityTools();
  setupViewState();
  initLiveView();
  // every part has registered its keys: the hash a link opened with applies before the first refresh
  applyViewState(true);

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
