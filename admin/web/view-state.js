// The view state in the location hash: URL-encoded key=value pairs joined by "&", never sent to the
// server. Owns the hash's form and its writes; the keys belong to the parts that register for them, and
// a write changes only the keys it is given, so keys of other parts (or of a newer page) survive it.

/** The hash as a plain object, or null when it is malformed (then it is ignored as a whole). */
export function parseViewState(hash) {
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
    return null; // a broken %-escape
  }
  return state;
}

/** The hash text (without "#") of a state; null, undefined and '' values are left out. */
export function formatViewState(state) {
  return Object.keys(state)
    .filter((key) => state[key] !== undefined && state[key] !== null && state[key] !== '')
    .map((key) => encodeURIComponent(key) + '=' + encodeURIComponent(state[key]))
    .join('&');
}

const parts = [];
let started = false;

/** Sets the given keys (null, undefined or '' removes one) and keeps every other key of the hash. */
export function writeViewState(changes) {
  const state = Object.assign(parseViewState(window.location.hash) || {}, changes);
  const hash = formatViewState(state);
  // The whole URL: a bare '#...' would resolve against the base element and drop the query.
  const url = window.location.pathname + window.location.search + (hash ? '#' + hash : '');
  if (url !== window.location.pathname + window.location.search + window.location.hash) {
    history.replaceState(history.state, '', url);
  }
}

/**
 * A part's keys: `apply(state, initial)` runs at start-up and on every hashchange with a well-formed
 * hash (a key the hash lacks leaves that part's state as it is); `own()` gives the part's keys as they
 * are now, written back after a hashchange so that the keys a new hash lacked show again.
 */
export function registerViewState({ apply, own = () => ({}) }) {
  const part = { apply, own };
  parts.push(part);
  // a part that starts after the hash was read gets it as the one the page opened with
  if (started) applyViewState(true, [part]);
}

function applyViewState(initial, to = parts) {
  const state = parseViewState(window.location.hash);
  if (state === null) return;
  for (const part of to) {
    try {
      part.apply(state, initial);
    } catch (err) {
      console.error('Failed to apply view state:', err);
    }
  }
}

/** Applies the hash the page opened with (once every part has registered) and follows its changes. */
export function startViewState() {
  if (started) return;
  started = true;
  applyViewState(true);
  window.addEventListener('hashchange', () => {
    applyViewState(false);
    writeViewState(Object.assign({}, ...parts.map((part) => part.own())));
  });
}
