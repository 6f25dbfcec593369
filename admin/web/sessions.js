// The sessions list: rendering a listing, the selection, the filter box and the list's keyboard.
// Owns `selected` and `sessions` in the store, the `session` and `q` keys of the view state and the
// sessions card's elements. It does not touch the activity log or the live view: they follow the store.
import { elementFromHtml, emptyStateHtml, identifierHtml, isTextField, setAttr, setHidden, setText, showPlaceholder } from './dom.js';
import { filterRows, reconcile, uniqueKeys } from './keyed-list.js';
import { listboxKey } from './listbox.js';
import { store } from './store.js';
import { showTab } from './tabs.js';
import { escapeHtml } from './text.js';
import { registerViewState, writeViewState } from './view-state.js';

let rows = []; // [{ key, sig, id, session, el, haystack() }] in the order received
let cache = new Map();
let noMatch = null; // the "No sessions match" empty state while it is shown

export const pagesOf = (session) => (session && Array.isArray(session.pages) ? session.pages : []);

const isSelected = (id) => {
  const { selected } = store.get();
  return selected !== null && String(id) === String(selected);
};

/** An item's content; exported for the refresh benchmark's rebuild-from-scratch baseline. */
export function sessionInnerHtml(session) {
  const pages = pagesOf(session);
  let html = '<div class="session-id">' + identifierHtml(session.browser_id) + '</div>'
    + '<div class="session-pages"><i class="bi bi-window"></i> ' + pages.length + ' page(s)';
  if (pages.length > 0) {
    html += '<div style="margin-top: 0.25rem; font-size: 0.7rem; opacity: 0.7;">'
      + pages.map((page) => identifierHtml(page && page.page_id)).join(', ') + '</div>';
  }
  return html + '</div>';
}

function sessionItemHtml(session) {
  const selected = isSelected(session.browser_id);
  return '<div class="session-item' + (selected ? ' active' : '') + '" data-browser-id="' + escapeHtml(session.browser_id)
    + '" role="option" aria-selected="' + selected + '" tabindex="-1">' + sessionInnerHtml(session) + '</div>';
}

const listElement = () => document.getElementById('sessions-list');
const searchBox = () => document.getElementById('session-search');

/** Shows a `browser_list_sessions` result (or its fallback) and keeps or makes the selection. */
export function renderSessions(data) {
  const result = data || {};
  const sessions = Array.isArray(result.sessions) ? result.sessions.filter((s) => s && typeof s === 'object') : [];

  setText('stat-sessions', result.count ?? 0);
  setText('stat-max', result.max ?? 50);
  setText('stat-pages', sessions.reduce((sum, session) => sum + pagesOf(session).length, 0));

  const list = listElement();
  if (sessions.length === 0) {
    rows = [];
    cache = new Map();
    noMatch = null;
    showPlaceholder(list, emptyStateHtml('No active sessions'));
    writeViewState({ session: null });
    store.set({ sessions, selected: null });
    store.emit('selected', null);
    updateFilterCount();
    store.emit('filtered');
    return;
  }

  const hadFocus = list.contains(document.activeElement);
  const keys = uniqueKeys(sessions.map((session) => String(session.browser_id)));
  const sigs = sessions.map((session) => pagesOf(session).map((page) => String(page && page.page_id)).join('\n'));
  // An item shows its id and its page ids only: the same keys and sigs in the same order render the same list,
  // so the common refresh that brings nothing new skips the reconciliation and keeps the rows as they are.
  const unchanged = keys.length === rows.length
    && rows.every((row, i) => row.key === keys[i] && row.sig === sigs[i] && row.el.parentNode === list);
  if (!unchanged) {
    const next = sessions.map((session, i) => ({
      key: keys[i],
      sig: sigs[i],
      create: () => elementFromHtml(sessionItemHtml(session)),
      session,
    }));
    cache = reconcile(list, next, cache, (el, row) => {
      el.innerHTML = sessionInnerHtml(row.session);
    }, noMatch ? [noMatch] : []);
    rows = next.map((row) => ({
      key: row.key,
      sig: row.sig,
      id: row.session.browser_id,
      session: row.session,
      el: cache.get(row.key).el,
      haystack: () => [String(row.session.browser_id)].concat(pagesOf(row.session).map((page) => String(page && page.page_id)))
        .map((text) => text.toLowerCase()),
    }));
  }

  applyFilter();
  // the focused item went away: keep the keyboard in the list
  if (hadFocus && !list.contains(document.activeElement)) focusList();

  // one change of the store per listing, so that its followers act on it once
  if (store.get().selected === null) selectSession(sessions[0].browser_id, { sessions });
  else store.set({ sessions });
}

/** The alert above the list: why the list shows the fallback, or nothing once an answer came. */
export function showServiceFailure(text) {
  const alert = document.getElementById('sessions-error');
  if (!alert) return;
  setText('sessions-error', text || '');
  setHidden(alert, !text);
}

/** Active class, aria-selected and the roving tabindex: on the selected item if shown, else the first shown. */
function syncMarks() {
  let roving = null;
  for (const row of rows) {
    if (!row.el.hidden && isSelected(row.id)) roving = row.el;
  }
  if (roving === null) roving = (rows.find((row) => !row.el.hidden) || {}).el || null;
  for (const row of rows) {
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

function applyFilter() {
  const result = filterRows(listElement(), rows, searchBox(), noMatch, 'sessions');
  noMatch = result.noMatch;
  updateFilterCount(result.shown);
  syncMarks();
  store.emit('filtered');
}

/** The sessions the search shows, in list order (the wall shows the same). */
export function shownSessions() {
  return rows.filter((row) => !row.el.hidden).map((row) => row.session);
}

function updateFilterCount(shown = null) {
  setText('session-filter-count', shown === null ? '' : shown + ' of ' + rows.length + ' sessions');
}

/** Selects a session (also the one selected already: its activity is fetched again). */
export function selectSession(browserId, listing = {}) {
  writeViewState({ session: browserId });
  store.set({ selected: browserId, ...listing });
  syncMarks();
  store.emit('selected', browserId);
}

function setSearch(text) {
  const box = searchBox();
  if (!box || box.value === text) return;
  box.value = text;
  applyFilter();
}

const shownItems = () => rows.filter((row) => !row.el.hidden).map((row) => row.el);

/** Focuses the list's tab stop (the selected item, else the first one shown). */
function focusList() {
  const item = document.querySelector('#sessions-list .session-item[tabindex="0"]:not([hidden])');
  if (item) item.focus();
}

function selectItem(item) {
  // dataset gives the id back unescaped, whatever markup characters it holds
  if (item && item.dataset.browserId) selectSession(item.dataset.browserId);
}

function toggleKeyboardHelp(show) {
  const help = document.getElementById('keyboard-help');
  const button = document.getElementById('keyboard-help-toggle');
  const open = show === undefined ? help.hidden : show;
  help.hidden = !open;
  button.setAttribute('aria-expanded', String(open));
}

function onListKey(event) {
  // from outside the list, a move starts at the list's tab stop (the selected item)
  const current = event.target.closest('.session-item')
    || document.querySelector('#sessions-list .session-item[tabindex="0"]:not([hidden])');
  listboxKey(event, shownItems(), current, selectItem);
}

function onPageKey(event) {
  if (event.altKey || event.ctrlKey || event.metaKey || isTextField(event.target)) return;
  const help = document.getElementById('keyboard-help');
  if (event.key === 'Escape' && !help.hidden) {
    toggleKeyboardHelp(false);
  } else if (['ArrowDown', 'ArrowUp', 'j', 'k'].includes(event.key) && movesFrom(event.target)) {
    onListKey(event);
  } else if (event.key === '/') {
    event.preventDefault();
    showTab('sessions');
    searchBox().focus();
  } else if (event.key === '?') {
    event.preventDefault();
    toggleKeyboardHelp();
  }
}

// Outside the list, j/k and the up and down arrows move the selection too, wherever no control of its own
// reads them (the tab strip moves between tabs with them) and while the sessions show.
function movesFrom(target) {
  const pane = document.getElementById('tab-sessions');
  return !!pane && pane.classList.contains('active') && !target.closest('#sessions-list, #sessions-wall, [role="tablist"], .dropdown-menu, .modal');
}

export function initSessions() {
  const list = listElement();
  list.addEventListener('click', (event) => selectItem(event.target.closest('.session-item')));
  list.addEventListener('keydown', onListKey);
  document.addEventListener('keydown', onPageKey);
  document.getElementById('keyboard-help-toggle').addEventListener('click', () => toggleKeyboardHelp());

  const box = searchBox();
  box.addEventListener('input', () => {
    applyFilter();
    writeViewState({ q: box.value.trim() === '' ? null : box.value });
  });
  box.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    box.value = '';
    applyFilter();
    writeViewState({ q: null });
    focusList();
  });

  registerViewState({
    apply: (state) => {
      if (state.q !== undefined) setSearch(state.q);
    },
    own: () => {
      const q = box.value;
      return { session: store.get().selected, q: q.trim() === '' ? null : q };
    },
  });
}

// The session key applies after the tab key (initTabs registers between the two): a selection that a
// hash makes then starts a live view only where it can be seen.
export function registerSessionKey() {
  registerViewState({
    apply: (state, initial) => {
      if (state.session === undefined || state.session === '') return;
      // at start-up the first refresh shows it instead of picking the first session
      if (initial) store.set({ selected: state.session });
      else if (String(state.session) !== String(store.get().selected)) selectSession(state.session);
    },
  });
}
