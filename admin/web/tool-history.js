// The last calls of this page in the Tools tab, newest first: tool, local time, duration and outcome.
// Owns the content of #tool-history and the calls it keeps (nothing is stored beyond the page); what
// choosing one shows is the caller's.
import { durationText, outcomeLabel } from './tool-result.js';
import { formatTime } from './text.js';
import { identifierElement } from './dom.js';

export const HISTORY_KEPT = 20;

/** `onChoose(call)` runs when an entry is chosen. Returns {add(call), mark(call)}. */
export function createHistory(container, { onChoose }) {
  const entries = []; // [{call, el}] newest first

  function mark(call) {
    for (const entry of entries) {
      if (entry.call === call) entry.el.setAttribute('aria-current', 'true');
      else entry.el.removeAttribute('aria-current');
    }
  }

  function add(call) {
    const label = outcomeLabel(call.outcome);
    const item = document.createElement('button');
    item.type = 'button';
    item.className = 'list-group-item list-group-item-action tool-history-item';
    const badge = document.createElement('span');
    badge.className = 'badge tool-outcome tool-outcome-' + label.toLowerCase();
    badge.textContent = label;
    const name = identifierElement('code', 'tool-history-name', call.name);
    const meta = document.createElement('span');
    meta.className = 'tool-history-meta';
    meta.textContent = formatTime(call.startedAt) + ' · ' + durationText(call.durationMs);
    item.append(badge, name, meta);
    item.addEventListener('click', () => {
      mark(call);
      onChoose(call);
    });

    if (entries.length === 0) container.replaceChildren();
    container.prepend(item);
    entries.unshift({ call, el: item });
    while (entries.length > HISTORY_KEPT) entries.pop().el.remove();
  }

  return { add, mark };
}
