// JSON values of the service's are walked without recursion or within a depth limit: a schema or a
// result nested a hundred thousand levels deep must not throw "Maximum call stack size exceeded" in the
// middle of drawing the page. Also the own-property helpers for objects keyed by the service's names
// ("__proto__", "constructor" are names like any other). No DOM.

/** The depth the page draws JSON to (forms, structured content, the JSON it shows). */
export const MAX_DEPTH = 64;

const isContainer = (value) => value !== null && typeof value === 'object';

/** Whether `value` nests deeper than `limit` levels of arrays and objects (iterative, stops early). */
export function tooDeep(value, limit = MAX_DEPTH) {
  if (!isContainer(value)) return false;
  const stack = [[value, 1]];
  while (stack.length > 0) {
    const [node, depth] = stack.pop();
    if (depth > limit) return true;
    for (const child of Array.isArray(node) ? node : Object.values(node)) {
      if (isContainer(child)) stack.push([child, depth + 1]);
    }
  }
  return false;
}

/** JSON.stringify within the depth limit: the text, or null for a value too deep (or one that throws). */
export function jsonText(value, indent = 2, limit = MAX_DEPTH) {
  if (tooDeep(value, limit)) return null;
  try {
    return JSON.stringify(value, null, indent);
  } catch {
    return null;
  }
}

const hasOwnProperty = Object.prototype.hasOwnProperty;
export const hasOwn = (object, key) => object !== null && object !== undefined && hasOwnProperty.call(object, key);

/** object[key] when it is the object's own, else undefined (never an inherited member). */
export const own = (object, key) => (hasOwn(object, key) ? object[key] : undefined);

/** Sets an own data property, whatever the name: `__proto__` too stays a plain member. */
// A JSON pointer into a document ("#/$defs/point"), or undefined when it points nowhere.
export function jsonPointer(root, ref) {
  if (ref === '#') return root;
  if (!ref.startsWith('#/')) return undefined;
  let node = root;
  for (const raw of ref.slice(2).split('/')) {
    let key;
    try {
      key = decodeURIComponent(raw).replace(/~1/g, '/').replace(/~0/g, '~');
    } catch {
      return undefined;
    }
    if (!isContainer(node)) return undefined;
    node = own(node, key);
  }
  return node;
}

export function put(object, key, value) {
  Object.defineProperty(object, key, { value, writable: true, enumerable: true, configurable: true });
  return object;
}

/** Equality of JSON values (object members in any order), within the depth limit. */
export function jsonEqual(a, b, depth = 0) {
  if (a === b) return true;
  if (!isContainer(a) || !isContainer(b) || depth > MAX_DEPTH) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) return a.length === b.length && a.every((item, i) => jsonEqual(item, b[i], depth + 1));
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => hasOwn(b, key) && jsonEqual(a[key], b[key], depth + 1));
}

/**
 * About the bytes a JSON value takes as text (its strings' lengths and a few for every other node),
 * counted without recursion; stops counting past `cap`.
 */
export function approxBytes(value, cap = Infinity) {
  let total = 0;
  const stack = [value];
  while (stack.length > 0 && total <= cap) {
    const node = stack.pop();
    if (typeof node === 'string') total += node.length + 2;
    else if (node === null || typeof node !== 'object') total += 8;
    else {
      const isArray = Array.isArray(node);
      for (const key of isArray ? [] : Object.keys(node)) total += key.length + 4;
      for (const child of isArray ? node : Object.values(node)) stack.push(child);
      total += 2;
    }
  }
  return total;
}
