// The sessions list: rendering a listing, the selection, the filter box and the list's keyboard, and
// the statistics. Follows `listing` and `activityCount` in the store (the refresh writes them) and
// answers the SELECT act (a tile, a hash); owns `sessions`, `selected` and `shown` in the store, the
// `session` and `q` keys of the view state and the sessions card's elements. It does not touch the
// activity log, the wall or the live view: they follow the store.
import { elementFromHtml, emptyStateHtml, identifierHtml, isTextField, setHidden, setText, showPlaceholder } from './dom.js';
import { filterRows, markFar, reconcile, uniqueKeys } from './keyed-list.js';
import { createListbox } from './listbox.js';
import { EVENTS } from './events.js';
import { pagesOf } from './session-model.js';
import { checkboxHtml, isCheckClick } from './session-checks.js';
import { store } from './store.js';
import { showTab } from './tabs.js';
import { escapeHtml } from './text.js';
import { registerViewState, writeViewState } from './view-state.js';

let rows = []; // [{ key, sig, id, session, el, haystack() }] in the order received
let cache = new Map();
let noMatch = null; // the "No sessions match" empty state while it is shown
// The selection an outage cleared: the list shows the fallback meanwhile, and the first good answer
// selects it again (also in the hash, which keeps it throughout), so nothing of the view is lost.
let held = null;

const isSelected = (id) => {
  const { selected } = store.get();
  return selected !== null && String(id) === String(selected);
};

/** An item's content; exported for the refresh benchmark's rebuild-from-scratch baseline. */
export function sessionInnerHtml(session) {
  const pages = pagesOf(session);
  let html = checkboxHtml(session.browser_id) + '<div class="session-id">' + identifierHtml(session.browser_id) + '</div>'
    + '<div class="session-pages"><i class="bi bi-window" aria-hidden="true"></i> ' + pages.length + ' page(s)';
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

/**
 * Shows a `browser_list_sessions` result (or its fallback) and keeps or makes the selection; exported
 * for the refresh benchmark, the page itself renders what the store's `listing` holds.
 */
export function renderSessions(data, { failed = false } = {}) {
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
    if (failed) {
      const { selected } = store.get();
      if (selected !== null) held = selected;
    } else {
      held = null;
      writeViewState({ session: null });
    }
    updateFilterCount();
    store.set({ sessions, selected: null, shown: [] });
    store.emit(EVENTS.SELECTED, null);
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

  const shown = applyFilter({ publish: false });
  // the focused item went away: keep the keyboard in the list
  if (hadFocus && !list.contains(document.activeElement)) focusList();

  // one change of the store per listing, so that its followers act on it once
  const again = held;
  held = null;
  if (store.get().selected === null) selectSession(again !== null ? again : sessions[0].browser_id, { sessions, shown });
  else store.set({ sessions, shown });
}

/** The alert above the list: why the list shows the fallback, or nothing once an answer came. */
function showServiceFailure(text) {
  const alert = document.getElementById('sessions-error');
  if (!alert) return;
  setText('sessions-error', text || '');
  setHidden(alert, !text);
}

let listbox = null;

/** Active class, aria-selected and the roving tabindex: on the selected item if shown, else the first shown. */
function syncMarks() {
  listbox.mark(rows, (row) => isSelected(row.id));
}

/** Shows the rows the search matches; publishes them as `shown` unless the caller does. */
function applyFilter({ publish = true } = {}) {
  const result = filterRows(listElement(), rows, searchBox(), noMatch, 'sessions');
  noMatch = result.noMatch;
  updateFilterCount(result.shown);
  syncMarks();
  const shownRows = rows.filter((row) => !row.el.hidden);
  remarkFar();
  // a new array each time: the wall follows what the list shows, also a listing that changed none of it
  const shown = shownRows.map((row) => row.session);
  if (publish) store.set({ shown });
  return shown;
}

/** Marks again which items lie far out of the list's view, once per frame while it scrolls or resizes. */
let farPending = false;
function remarkFar() {
  if (farPending) return;
  farPending = true;
  requestAnimationFrame(() => {
    farPending = false;
    markFar(listElement(), rows.filter((row) => !row.el.hidden).map((row) => row.el));
  });
}

function updateFilterCount(shown = null) {
  setText('session-filter-count', shown === null ? '' : shown + ' of ' + rows.length + ' sessions');
}

/** Selects a session (also the one selected already: its activity is fetched again). */
export function selectSession(browserId, listing = {}) {
  writeViewState({ session: browserId });
  store.set({ selected: browserId, ...listing });
  syncMarks();
  store.emit(EVENTS.SELECTED, browserId);
}

function setSearch(text) {
  const box = searchBox();
  if (!box || box.value === text) return;
  box.value = text;
  applyFilter();
}

/** Focuses the list's tab stop (the selected item, else the first one shown). */
function focusList() {
  listbox.focus();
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
  listbox.key(event);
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
  return store.get().tab === 'sessions' && !target.closest('#sessions-list, #sessions-wall, [role="tablist"], .dropdown-menu, .modal');
}

function renderStats(count) {
  setText('stat-activity', count);
}

export function initSessions() {
  listbox = createListbox({ element: listElement(), itemSelector: '.session-item', select: selectItem });
  const follow = (state, changed) => {
    if (changed.has('listing') && state.listing !== null) {
      showServiceFailure(state.listing.failure);
      renderSessions(state.listing.result, { failed: state.listing.failure !== null });
    }
    if (changed.has('activityCount') && state.activityCount !== null) renderStats(state.activityCount);
  };
  store.subscribe(follow);
  store.on(EVENTS.SELECT, (browserId) => selectSession(browserId));

  const list = listElement();
  list.addEventListener('click', (event) => {
    // a checkbox or a Shift-click is the selection of many's, not a selection
    if (!isCheckClick(event)) selectItem(event.target.closest('.session-item'));
  });
  list.addEventListener('keydown', onListKey);
  list.addEventListener('scroll', remarkFar, { passive: true });
  // shown again (another tab, the wall) or resized: what lies near its view may have changed
  if (typeof ResizeObserver === 'function') new ResizeObserver(remarkFar).observe(list);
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
  registerViewState({
    apply: (state, initial) => {
      if (state.session === undefined || state.session === '') return;
      // before the first listing it waits for it instead of the first session being picked
      if (initial && store.get().sessions === null) store.set({ selected: state.session });
      else if (String(state.session) !== String(store.get().selected)) selectSession(state.session);
    },
  });
  // a listing published before this part started
  follow(store.get(), new Set(['listing', 'activityCount']));
}
