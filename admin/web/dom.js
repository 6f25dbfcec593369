// Small DOM helpers the parts share. Each writes only when the value differs: writing the same text or
// attribute again would still make the browser lay the page out anew on every refresh.
import { escapeHtml } from './text.js';

let htmlTemplate = null;

export function elementFromHtml(html) {
  if (htmlTemplate === null) htmlTemplate = document.createElement('template');
  htmlTemplate.innerHTML = html;
  return htmlTemplate.content.firstElementChild;
}

/** A new element with a class and a text (as text, never markup), each left out when not given. */
export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function setText(id, value) {
  const el = document.getElementById(id);
  const text = String(value);
  if (el && el.textContent !== text) el.textContent = text;
}

export function setAttr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

export function setHidden(el, hidden) {
  if (el.hidden !== hidden) el.hidden = hidden;
}

/** Shows a placeholder (empty state, no selection) unless exactly that is shown already. */
export function showPlaceholder(container, html) {
  if (container.innerHTML !== html) container.innerHTML = html;
}

export function emptyStateHtml(text, icon = 'bi-inbox') {
  return '<div class="empty-state"><i class="bi ' + icon + ' d-block" aria-hidden="true"></i><p class="mb-0">' + escapeHtml(text) + '</p></div>';
}

export function isTextField(el) {
  return !!el && (el.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName));
}

export function clickDownload(href, name) {
  const link = document.createElement('a');
  link.href = href;
  link.download = name;
  link.hidden = true;
  document.body.appendChild(link);
  link.click();
  link.remove();
}

export function downloadText(name, type, text) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  clickDownload(url, name);
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}
