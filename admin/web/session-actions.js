// "Actions" in the Activity Log card header: the tools that act on one session (a string browser_id),
// one click from the selected session. Owns the dropdown's button and menu; choosing an entry asks the
// Tools tab (the store's OPEN_TOOL act) to show that tool with the session filled in, and the call is made
// there. The tool list is asked for when the menu is first opened, not before.
import { identifierHtml, serviceTextHtml } from './dom.js';
import { EVENTS } from './events.js';
import { selectionActionable } from './session-presence.js';
import { store } from './store.js';
import { escapeHtml } from './text.js';
import { catalog } from './tool-catalog.js';
import { isDestructive, sessionScope, toolTitle } from './tool-schema.js';

const byId = (id) => document.getElementById(id);

function entryHtml(tool, itemClass) {
  return '<li><button type="button" class="dropdown-item session-action' + itemClass + '" data-tool-name="' + escapeHtml(tool.name) + '">'
    + '<span class="session-action-title">' + serviceTextHtml(toolTitle(tool)) + '</span>'
    + '<code class="session-action-name">' + identifierHtml(tool.name) + '</code>'
    + (isDestructive(tool) ? '<span class="badge tool-badge tool-badge-destructive">destructive</span>' : '')
    + '</button></li>';
}

const noteHtml = (text, className = '') => '<li><span class="dropdown-item-text session-actions-note ' + className + '">' + escapeHtml(text) + '</span></li>';

// a tool whose schema cannot be read acts on no session here; it does not keep the others out
const actsOnSession = (tool) => {
  try {
    return sessionScope(tool) !== null;
  } catch {
    return false;
  }
};

/**
 * A menu of the tools that act on one session, drawn from the catalog's state into the element menuId;
 * its items carry itemClass beside `session-action`, its Retry retryClass. Also the bulk menu's.
 */
export function sessionToolMenu({ menuId, itemClass = '', retryClass }) {
  // Rebuilt only when what it shows changed: a menu open under the keyboard keeps its focus otherwise.
  let shownHtml = null;
  const extra = itemClass ? ' ' + itemClass : '';
  return function renderMenu(state) {
    let html;
    if (state.status === 'idle' || (state.status === 'loading' && state.tools.length === 0)) {
      // busy, not disabled: it holds the focus of a Retry it replaced until the tools come
      html = '<li><button type="button" class="dropdown-item" aria-disabled="true">Loading…</button></li>';
    } else if (state.status === 'failed') {
      html = noteHtml(state.error, 'text-danger')
        + '<li><button type="button" class="dropdown-item ' + retryClass + '"><i class="bi bi-arrow-repeat me-1" aria-hidden="true"></i>Retry</button></li>';
    } else {
      const tools = state.tools.filter(actsOnSession);
      html = tools.length ? tools.map((tool) => entryHtml(tool, extra)).join('') : noteHtml('No tool of the browser service acts on a session', 'text-muted');
    }
    if (html === shownHtml) return;
    shownHtml = html;
    const menu = byId(menuId);
    const hadFocus = menu.contains(document.activeElement);
    menu.innerHTML = html;
    // the item that had the focus is gone: the keyboard goes on from the menu's first item
    if (hadFocus) menu.querySelector('.dropdown-item')?.focus();
  };
}

const renderMenu = sessionToolMenu({ menuId: 'session-actions-menu', retryClass: 'session-actions-retry' });

// The page of the session to fill in: the live view's, when it shows one of this session, else the first.
function pageOf(browserId) {
  const { livePage, sessions } = store.get();
  const session = (sessions || []).find((s) => s && String(s.browser_id) === String(browserId));
  const pages = session && Array.isArray(session.pages) ? session.pages.filter((p) => p && p.page_id !== undefined) : [];
  if (livePage !== null && (session === undefined || pages.some((p) => String(p.page_id) === String(livePage)))) return livePage;
  return pages.length ? pages[0].page_id : null;
}

function choose(name) {
  const { selected } = store.get();
  const tool = catalog.get().tools.find((t) => t.name === name);
  if (selected === null || !tool) return;
  const args = { browser_id: selected };
  if (sessionScope(tool).pageId) {
    const page = pageOf(selected);
    if (page !== null) args.page_id = page;
  }
  store.emit(EVENTS.OPEN_TOOL, name, args);
}

export function initSessionActions() {
  const button = byId('session-actions');
  const menu = byId('session-actions-menu');
  const sync = () => {
    const disabled = !selectionActionable(store.get());
    if (button.disabled !== disabled) button.disabled = disabled;
  };
  sync();
  store.subscribe((state, changed) => {
    if (changed.has('selected') || changed.has('presence')) sync();
  });
  wireToolMenu({ button, menu, render: renderMenu, choose, retryClass: 'session-actions-retry', itemClass: 'session-action' });
}

// Opening a tools dropdown (for one session or for many) loads the catalogue, keeps it current while
// open, retries in place, and hands the chosen tool on.
export function wireToolMenu({ button, menu, render, choose, retryClass, itemClass }) {
  button.addEventListener('show.bs.dropdown', () => {
    render(catalog.get());
    catalog.ensureLoaded();
  });
  // a closed menu is brought up to date when it opens
  catalog.subscribe((state) => {
    if (menu.classList.contains('show')) render(state);
  });
  menu.addEventListener('click', (event) => {
    if (event.target.closest(`.${retryClass}`)) {
      // keeps the menu open for the answer
      event.stopPropagation();
      catalog.load({ restart: true });
      return;
    }
    const item = event.target.closest(`.${itemClass}`);
    if (item) choose(item.dataset.toolName);
  });
}
