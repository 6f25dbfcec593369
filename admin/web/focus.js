// Where the keyboard focus goes when an action removes, hides or disables the control that held it, and
// the skip link. Chromium hands a lost focus to <body>, so a keyboard user would start again from the top
// of the page: every part that takes a focused control away gives the focus back through here.

/** True when nothing useful holds the focus: <body>, nothing, or an element gone from the page or hidden. */
export function focusLost() {
  const active = document.activeElement;
  return !active || active === document.body || active === document.documentElement || !active.isConnected
    || active.getClientRects().length === 0;
}

function focusable(element) {
  return !!element && element.isConnected && !element.disabled && element.getClientRects().length > 0;
}

/** Focuses the first of `candidates` (elements or ids) that can take it, when the focus is lost. */
export function restoreFocus(...candidates) {
  if (!focusLost()) return false;
  for (const candidate of candidates) {
    const element = typeof candidate === 'string' ? document.getElementById(candidate) : candidate;
    if (focusable(element)) {
      element.focus();
      return true;
    }
  }
  return false;
}

/**
 * Disables a control that a Part disables while it works, and gives it the focus back once it is enabled
 * again if it held the focus: returns the function that enables it. A control added later is made busy
 * with aria-disabled instead and never loses the focus.
 */
const refocusWanted = new WeakSet();
export function disableKeepingFocus(button) {
  if (!button) return () => {};
  if (document.activeElement === button) refocusWanted.add(button);
  button.disabled = true;
  return () => {
    button.disabled = false;
    if (refocusWanted.has(button)) {
      refocusWanted.delete(button);
      restoreFocus(button);
    }
  };
}

/** Scrolls an element into view when any of it is outside the window, without moving the focus. */
export function revealIfOffscreen(element) {
  if (!element) return;
  const rect = element.getBoundingClientRect();
  const height = window.innerHeight || document.documentElement.clientHeight;
  if (rect.top < 0 || rect.bottom > height) {
    const reduce = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
    element.scrollIntoView({ block: rect.height > height ? 'start' : 'nearest', behavior: reduce ? 'auto' : 'smooth' });
  }
}

/** The skip link moves the focus to the main column without touching the URL's hash (the view state's). */
export function initSkipLink() {
  const link = document.querySelector('.skip-link');
  if (!link) return;
  link.addEventListener('click', (event) => {
    const target = document.getElementById(link.getAttribute('href').slice(1));
    if (!target) return;
    event.preventDefault();
    target.focus();
    target.scrollIntoView({ block: 'start' });
  });
}
