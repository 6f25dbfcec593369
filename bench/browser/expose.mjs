// The dashboard's bundle as the page loads it, plus the functions the refresh benchmark times.
import '../../admin/web/dashboard.js';
import { pagesOf } from '../../admin/web/session-model.js';
import { renderSessions, sessionInnerHtml } from '../../admin/web/sessions.js';
import { store } from '../../admin/web/store.js';
import { escapeHtml } from '../../admin/web/text.js';

window.__bench = { renderSessions, sessionInnerHtml, pagesOf, escapeHtml, selected: () => store.get().selected };
