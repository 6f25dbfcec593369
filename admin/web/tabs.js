// The page's tabs (Bootstrap's tab component), their `tab` key in the view state, and `tab` and
// `visible` in the store. The only module that reads the tab component's state or the page's
// visibility: every other part follows the store. Owns which tab shows; the panes' content belongs to
// their parts.
import { store } from './store.js';
import { registerViewState, writeViewState } from './view-state.js';

// the `tab` value of each tab and the id of its pane
const PANES = { sessions: 'tab-sessions', guide: 'tab-guide', api: 'tab-api', tools: 'tools-pane' };
const TABS = Object.keys(PANES);

function tabButton(tab) {
  return document.querySelector('[data-bs-toggle="tab"][data-bs-target="#' + PANES[tab] + '"]');
}

export function showTab(tab) {
  const button = TABS.includes(tab) ? tabButton(tab) : null;
  if (!button || button.classList.contains('active')) return;
  if (window.bootstrap && window.bootstrap.Tab) window.bootstrap.Tab.getOrCreateInstance(button).show();
}

function activeTab() {
  const active = document.querySelector('.nav-tabs .nav-link.active');
  const target = active ? active.getAttribute('data-bs-target') || '' : '';
  return TABS.find((tab) => '#' + PANES[tab] === target) || null;
}

export function initTabs() {
  for (const tab of TABS) {
    const button = tabButton(tab);
    if (!button) continue;
    // as the tab begins to show: its pane is active within the same task, and the tab it leaves must
    // stop what runs there (a stream, a wall's grabs) at once
    button.addEventListener('show.bs.tab', () => {
      writeViewState({ tab });
      store.set({ tab });
    });
  }
  const publishVisibility = () => store.set({ visible: !document.hidden });
  document.addEventListener('visibilitychange', publishVisibility);
  // leaving the page (or going into the back-forward cache) counts as hidden: nothing may keep streaming
  window.addEventListener('pagehide', () => store.set({ visible: false }));
  window.addEventListener('pageshow', publishVisibility);
  store.set({ tab: activeTab(), visible: !document.hidden });
  registerViewState({
    // an unknown tab is ignored while the other keys still apply
    apply: (state) => {
      if (state.tab !== undefined && TABS.includes(state.tab)) showTab(state.tab);
    },
    own: () => ({ tab: activeTab() }),
  });
}
