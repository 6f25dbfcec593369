// Whether a value matches a JSON Schema (the 2020-12 dialect and the draft-07 keywords servers still
// send): used to hold a tool's structuredContent against its outputSchema, so that a mismatch shows
// as a warning instead of passing unseen. It checks what a result's consumer relies on (types, required
// and extra members, items, enums and consts, bounds, combinators, references into $defs) and gives up
// quietly on what it does not know: an unknown keyword is never a mismatch. Walks at most MAX_DEPTH
// levels and reports at most a few problems. No DOM.
import { hasOwn, jsonEqual, jsonPointer, MAX_DEPTH, own } from './json-bounds.js';

const MAX_PROBLEMS = 5;
const MAX_REF_HOPS = 16;

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

function typeOf(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  if (typeof value === 'number') return Number.isInteger(value) ? 'integer' : 'number';
  return typeof value;
}

const typeMatches = (type, value) => {
  const actual = typeOf(value);
  return type === actual || (type === 'number' && actual === 'integer');
};


const pathText = (path) => (path === '' ? 'the structured content' : path);
const member = (path, key) => {
  if (!/^[A-Za-z_$][\w$]*$/.test(key)) return path + '[' + JSON.stringify(key) + ']';
  return path === '' ? key : path + '.' + key;
};
const short = (value) => {
  const text = JSON.stringify(value);
  return text === undefined ? String(value) : text.length > 40 ? text.slice(0, 39) + '…' : text;
};

function patternMatches(pattern, text) {
  try {
    return new RegExp(pattern, 'u').test(text);
  } catch {
    return true; // a pattern this browser cannot read is not the result's fault
  }
}

/**
 * The ways `value` breaks `schema`: a list of texts such as 'title: must be a string', empty when it
 * matches (or when the schema is nothing this can read).
 */
export function schemaProblems(schema, value) {
  const problems = [];
  const report = (path, text) => {
    if (problems.length < MAX_PROBLEMS) problems.push(pathText(path) + ': ' + text);
  };

  // `sink` gathers a branch's problems on their own (for anyOf/oneOf/not); returns whether it matched
  function check(s, v, path, depth, sink) {
    if (sink.length >= MAX_PROBLEMS) return false;
    if (s === true || s === undefined) return true;
    if (s === false) return fail(sink, path, 'is not allowed here');
    if (!isObject(s) || depth > MAX_DEPTH) return true;
    let node = s;
    for (let hops = 0; typeof node.$ref === 'string' && hops < MAX_REF_HOPS; hops += 1) {
      const target = jsonPointer(schema, node.$ref);
      if (target === undefined) return true;
      if (target === false || target === true) return check(target, v, path, depth + 1, sink);
      const { $ref, ...beside } = node;
      node = { ...target, ...beside };
      if (!isObject(node)) return true;
    }
    const before = sink.length;

    if (node.type !== undefined) {
      const types = Array.isArray(node.type) ? node.type : [node.type];
      if (types.every((t) => typeof t === 'string') && !types.some((t) => typeMatches(t, v))) {
        return fail(sink, path, 'must be ' + types.map((t) => (/^[aeiou]/.test(t) ? 'an ' : 'a ') + t).join(' or ') + ', not ' + typeOf(v));
      }
    }
    if (hasOwn(node, 'const') && !jsonEqual(node.const, v)) fail(sink, path, 'must be ' + short(node.const));
    if (Array.isArray(node.enum) && !node.enum.some((option) => jsonEqual(option, v))) fail(sink, path, 'must be one of the listed values');

    if (typeof v === 'number') {
      if (typeof node.minimum === 'number' && v < node.minimum) fail(sink, path, 'must be at least ' + node.minimum);
      if (typeof node.maximum === 'number' && v > node.maximum) fail(sink, path, 'must be at most ' + node.maximum);
      if (typeof node.exclusiveMinimum === 'number' && v <= node.exclusiveMinimum) fail(sink, path, 'must be more than ' + node.exclusiveMinimum);
      if (typeof node.exclusiveMaximum === 'number' && v >= node.exclusiveMaximum) fail(sink, path, 'must be less than ' + node.exclusiveMaximum);
    }
    if (typeof v === 'string') {
      const length = [...v].length;
      if (typeof node.minLength === 'number' && length < node.minLength) fail(sink, path, 'must be at least ' + node.minLength + ' characters long');
      if (typeof node.maxLength === 'number' && length > node.maxLength) fail(sink, path, 'must be at most ' + node.maxLength + ' characters long');
      if (typeof node.pattern === 'string' && !patternMatches(node.pattern, v)) fail(sink, path, 'must match ' + short(node.pattern));
    }
    if (Array.isArray(v)) {
      if (typeof node.minItems === 'number' && v.length < node.minItems) fail(sink, path, 'must hold at least ' + node.minItems + ' items');
      if (typeof node.maxItems === 'number' && v.length > node.maxItems) fail(sink, path, 'must hold at most ' + node.maxItems + ' items');
      const prefix = Array.isArray(node.prefixItems) ? node.prefixItems : [];
      prefix.forEach((itemSchema, i) => {
        if (i < v.length) check(itemSchema, v[i], (path || '') + '[' + i + ']', depth + 1, sink);
      });
      const rest = node.items !== undefined && !Array.isArray(node.items) ? node.items : undefined;
      if (rest !== undefined) {
        for (let i = prefix.length; i < v.length && sink.length < MAX_PROBLEMS; i += 1) check(rest, v[i], (path || '') + '[' + i + ']', depth + 1, sink);
      }
    }
    if (isObject(v)) {
      const props = isObject(node.properties) ? node.properties : {};
      if (Array.isArray(node.required)) {
        for (const name of node.required) {
          if (typeof name === 'string' && !hasOwn(v, name)) fail(sink, member(path, name), 'is required');
        }
      }
      for (const key of Object.keys(v)) {
        if (sink.length >= MAX_PROBLEMS) break;
        if (hasOwn(props, key)) {
          check(props[key], v[key], member(path, key), depth + 1, sink);
        } else if (node.additionalProperties === false) {
          fail(sink, member(path, key), 'is not an allowed member');
        } else if (isObject(node.additionalProperties)) {
          check(node.additionalProperties, v[key], member(path, key), depth + 1, sink);
        }
      }
    }

    if (Array.isArray(node.allOf)) for (const branch of node.allOf) check(branch, v, path, depth + 1, sink);
    if (Array.isArray(node.anyOf) && node.anyOf.length > 0 && !node.anyOf.some((b) => check(b, v, path, depth + 1, []))) {
      fail(sink, path, 'matches none of the allowed forms');
    }
    if (Array.isArray(node.oneOf) && node.oneOf.length > 0) {
      const matched = node.oneOf.filter((b) => check(b, v, path, depth + 1, [])).length;
      if (matched !== 1) fail(sink, path, matched === 0 ? 'matches none of the allowed forms' : 'matches more than one of the allowed forms');
    }
    if (node.not !== undefined && check(node.not, v, path, depth + 1, [])) fail(sink, path, 'matches a form that is not allowed');
    return sink.length === before;
  }

  function fail(sink, path, text) {
    if (sink === problems) report(path, text);
    else sink.push(path + ': ' + text);
    return false;
  }

  check(schema, value, '', 0, problems);
  return problems;
}
