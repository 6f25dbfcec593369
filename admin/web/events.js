// The acts one part of the page announces and others answer, through the store's emit() and on().
// Named here, once, so that a misspelt act is an import error instead of a call nobody hears.

export const EVENTS = Object.freeze({
  /** (browserId) a session was selected, also the one selected already, or null when the list emptied */
  SELECTED: 'selected',
  /** () refresh the sessions and activity now */
  REFRESH: 'refresh',
  /** () start the live view of the selected session (the wall's tiles ask it) */
  LIVE_START: 'live-start',
  /** (name, args) show that tool in the Tools tab with these arguments filled in */
  OPEN_TOOL: 'open-tool',
  /** (browserId) the user chose this session (a click, a key, a tile, a hash): the list selects it */
  SELECT: 'select',
});

const KNOWN = new Set(Object.values(EVENTS));

/** Whether `name` is one of the page's acts; the store refuses the others. */
export const isEvent = (name) => KNOWN.has(name);
