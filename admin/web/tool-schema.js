// What the tool console makes of an MCP tool: its title and badges, whether it acts on a session, the
// form fields of its inputSchema, the check of what was entered and the arguments built from it, and the
// way to and from the arguments as one JSON text. No DOM. Everything in a tool is the server's text:
// nothing here turns it into markup.
//
// A form's values are raw, as the inputs hold them: a string per field, a boolean per checkbox.

/** Field kinds, one input each. */
export const FIELD_KINDS = ['text', 'textarea', 'select', 'number', 'integer', 'checkbox', 'lines', 'json', 'multi'];

// Formats that name long text; any other format (uri, email, date-time, ...) is one line.
const LONG_TEXT_FORMATS = ['textarea', 'multiline', 'markdown', 'html', 'code', 'javascript'];
const LONG_TEXT_LENGTH = 200;
const NUMBER = /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/;

import { hasOwn, jsonPointer, MAX_DEPTH, own, put, tooDeep } from './json-bounds.js';

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
// $ref hops followed for one schema: a chain longer than that (or a loop) is left as JSON to edit
const MAX_REF_HOPS = 16;
const nonEmpty = (value) => (typeof value === 'string' && value.trim() !== '' ? value : '');

/** The name a person reads: title, else the annotations' title, else the name. */
export function toolTitle(tool) {
  return nonEmpty(tool.title) || nonEmpty(isObject(tool.annotations) ? tool.annotations.title : '') || tool.name;
}

/** The first line of a description ('' without one). */
export function firstLine(description) {
  return typeof description === 'string' ? description.trim().split(/\r?\n|\r/)[0] : '';
}

function annotations(tool) {
  return isObject(tool.annotations) ? tool.annotations : {};
}

/** MCP's defaults: a tool not marked read-only may destroy, unless it says it does not. */
export function isDestructive(tool) {
  const hints = annotations(tool);
  return hints.readOnlyHint !== true && hints.destructiveHint !== false;
}

/** The badges of a tool, in order: 'read-only', 'destructive', 'idempotent', 'open world'. */
export function toolBadges(tool) {
  const hints = annotations(tool);
  const badges = [];
  if (hints.readOnlyHint === true) badges.push('read-only');
  if (isDestructive(tool)) badges.push('destructive');
  if (hints.idempotentHint === true) badges.push('idempotent');
  if (hints.openWorldHint === true) badges.push('open world');
  return badges;
}

function properties(tool) {
  const schema = isObject(tool.inputSchema) ? tool.inputSchema : {};
  return isObject(schema.properties) ? schema.properties : {};
}

/**
 * Whether a tool acts on one session (a string property browser_id): null if not, else {pageId}, true when
 * it also takes a page_id.
 */
export function sessionScope(tool) {
  const props = properties(tool);
  if (!hasOwn(props, 'browser_id') || plain(props.browser_id, tool.inputSchema).type !== 'string') return null;
  return { pageId: hasOwn(props, 'page_id') };
}

const searchTexts = new WeakMap();

/** What a filter looks in: the name, the titles and the description, lower-cased, one text per tool. */
export function toolSearchText(tool) {
  let haystack = searchTexts.get(tool);
  if (haystack === undefined) {
    haystack = [tool.name, tool.title, annotations(tool).title, tool.description]
      .filter((part) => typeof part === 'string').join('\n').toLowerCase();
    searchTexts.set(tool, haystack);
  }
  return haystack;
}

/** The tools whose name, title or description hold `query` (case-insensitive); all of them for ''. */
export function filterTools(tools, query) {
  const needle = String(query || '').trim().toLowerCase();
  if (needle === '') return tools.slice();
  return tools.filter((tool) => toolSearchText(tool).includes(needle));
}

// A schema with its $ref followed into the root's $defs (or definitions): the keywords beside the $ref
// apply too. A reference that points nowhere, loops or chains too far stays unresolved (a JSON field).
function deref(schema, root) {
  let s = schema;
  const seen = new Set();
  for (let hops = 0; isObject(s) && typeof s.$ref === 'string'; hops += 1) {
    if (hops >= MAX_REF_HOPS || seen.has(s.$ref) || !isObject(root)) return { ...s, $ref: undefined, unresolved: true };
    seen.add(s.$ref);
    const target = jsonPointer(root, s.$ref);
    if (!isObject(target)) return { ...s, $ref: undefined, unresolved: true };
    const { $ref, ...beside } = s;
    s = { ...target, ...beside };
  }
  return s;
}

// A property's schema as the form reads it: references followed, and a nullable type (["string",
// "null"], or anyOf/oneOf with a null branch and one other) counts as that one type.
function plain(schema, root, depth = 0) {
  if (!isObject(schema) || depth > MAX_DEPTH) return {};
  let s = deref(schema, root);
  if (s.unresolved) return {};
  if (Array.isArray(s.type)) {
    const types = s.type.filter((t) => t !== 'null');
    s = { ...s, type: types.length === 1 ? types[0] : types };
  }
  for (const key of ['anyOf', 'oneOf']) {
    if (s.type !== undefined || !Array.isArray(s[key]) || choicesOf(s, root)) continue;
    const branches = s[key].map((b) => deref(b, root)).filter((b) => !(isObject(b) && b.type === 'null'));
    if (branches.length === 1 && isObject(branches[0])) {
      const { [key]: dropped, ...outer } = s;
      s = { ...plain(branches[0], root, depth + 1), ...outer };
    }
  }
  return s;
}

const isPrimitive = (value) => value === null || ['string', 'number', 'boolean'].includes(typeof value);
const optionValue = (value) => (typeof value === 'string' ? value : JSON.stringify(value));

// The allowed values of a schema as select options: its enum, or anyOf/oneOf branches that are all consts.
function choicesOf(schema, root) {
  if (Array.isArray(schema.enum) && schema.enum.length > 0 && schema.enum.every(isPrimitive)) {
    // enumNames: the titles of an enum as older schemas give them
    const names = Array.isArray(schema.enumNames) && schema.enumNames.length === schema.enum.length ? schema.enumNames : null;
    return schema.enum.map((value, i) => ({ value: optionValue(value), label: (names && nonEmpty(names[i])) || optionValue(value), enumValue: value }));
  }
  for (const key of ['oneOf', 'anyOf']) {
    const branches = Array.isArray(schema[key]) ? schema[key].map((b) => deref(b, root)) : null;
    if (Array.isArray(branches) && branches.length > 0 && branches.every((b) => isObject(b) && hasOwn(b, 'const') && isPrimitive(b.const))) {
      return branches.map((b) => ({ value: optionValue(b.const), label: nonEmpty(b.title) || optionValue(b.const), enumValue: b.const }));
    }
  }
  return null;
}

function isLongText(schema) {
  if (typeof schema.format === 'string') return LONG_TEXT_FORMATS.includes(schema.format.toLowerCase());
  if (typeof schema.maxLength === 'number' && schema.maxLength > LONG_TEXT_LENGTH) return true;
  return typeof schema.default === 'string' && (schema.default.includes('\n') || schema.default.length > LONG_TEXT_LENGTH);
}

function fieldOf(name, raw, required, root, multiSelect) {
  const schema = plain(raw, root);
  const field = {
    name,
    kind: 'json',
    label: nonEmpty(schema.title) || name,
    description: typeof schema.description === 'string' ? schema.description : '',
    required,
    default: schema.default,
    schema,
  };
  const choices = choicesOf(schema, root);
  if (choices) return { ...field, kind: 'select', options: choices };
  switch (schema.type) {
    case 'string':
      return { ...field, kind: isLongText(schema) ? 'textarea' : 'text' };
    case 'number':
    case 'integer':
      return {
        ...field,
        kind: schema.type,
        minimum: typeof schema.minimum === 'number' ? schema.minimum : undefined,
        maximum: typeof schema.maximum === 'number' ? schema.maximum : undefined,
        step: schema.type === 'integer' ? 1 : 'any',
      };
    case 'boolean':
      return { ...field, kind: 'checkbox' };
    case 'array': {
      // a tuple (prefixItems) is edited as the JSON array it is
      if (Array.isArray(schema.prefixItems)) break;
      const items = plain(schema.items, root);
      const itemChoices = choicesOf(items, root);
      if (multiSelect && itemChoices) {
        return {
          ...field,
          kind: 'multi',
          options: itemChoices,
          minItems: typeof schema.minItems === 'number' ? schema.minItems : undefined,
          maxItems: typeof schema.maxItems === 'number' ? schema.maxItems : undefined,
        };
      }
      if (['string', 'number', 'integer'].includes(items.type)) {
        return { ...field, kind: 'lines', itemType: items.type, itemOptions: choicesOf(items, root) };
      }
      break;
    }
    default:
  }
  return { ...field, jsonType: schema.type === 'object' || schema.type === 'array' ? schema.type : null };
}

/**
 * The fields of an inputSchema, one per property in its order: {name, kind, label, description, required,
 * default, schema}, and by kind: select `options` [{value, label, enumValue}]; number and integer
 * `minimum`, `maximum`, `step`; lines `itemType` and `itemOptions`; json `jsonType` ('object', 'array', null).
 */
export function toolFields(inputSchema, { multiSelect = false } = {}) {
  const root = isObject(inputSchema) ? inputSchema : {};
  const schema = deref(root, root);
  const props = isObject(schema.properties) ? schema.properties : {};
  const required = Array.isArray(schema.required) ? schema.required : [];
  return Object.keys(props).map((name) => fieldOf(name, props[name], required.includes(name), root, multiSelect));
}

/** Whether an inputSchema nests too deep to be read as a form (its arguments are then edited as JSON). */
export function schemaTooDeep(inputSchema) {
  return tooDeep(inputSchema);
}

const emptyValue = (field) => (field.kind === 'checkbox' ? false : field.kind === 'multi' ? [] : '');

/** A JSON value as the field's raw value, or undefined when the field cannot hold it. */
export function rawValue(field, value) {
  switch (field.kind) {
    case 'text':
    case 'textarea':
      return typeof value === 'string' ? value : undefined;
    case 'number':
    case 'integer':
      return typeof value === 'number' && Number.isFinite(value) ? String(value) : undefined;
    case 'checkbox':
      return typeof value === 'boolean' ? value : undefined;
    case 'select': {
      const option = field.options.find((o) => o.enumValue === value);
      return option ? option.value : undefined;
    }
    case 'multi': {
      if (!Array.isArray(value)) return undefined;
      const chosen = value.map((item) => field.options.find((o) => o.enumValue === item));
      return chosen.every(Boolean) ? chosen.map((o) => o.value) : undefined;
    }
    case 'lines': {
      if (!Array.isArray(value)) return undefined;
      const numeric = field.itemType !== 'string';
      // what would not come back the same from the lines is not one line's value
      const fits = (item) => (numeric
        ? typeof item === 'number' && Number.isFinite(item)
        : typeof item === 'string' && item !== '' && item === item.trim() && !/[\r\n]/.test(item));
      return value.every(fits) ? value.map(String).join('\n') : undefined;
    }
    default:
      return value === undefined ? undefined : JSON.stringify(value, null, 2);
  }
}

/** The values of a new form: each field's default, or empty. */
export function initialValues(fields) {
  const values = {};
  for (const field of fields) {
    const raw = field.default === undefined ? undefined : rawValue(field, field.default);
    put(values, field.name, raw === undefined ? emptyValue(field) : raw);
  }
  return values;
}

/**
 * `values` with the given arguments filled in ({browser_id, page_id} from the selected session, say);
 * names without a field, and values a field cannot hold, are passed over (a text field takes a number
 * as its text).
 */
export function fillValues(fields, values, given) {
  const next = { ...values };
  for (const field of fields) {
    const value = own(given, field.name);
    if (value === undefined || value === null) continue;
    let raw = rawValue(field, value);
    if (raw === undefined && (field.kind === 'text' || field.kind === 'textarea')) raw = String(value);
    if (raw !== undefined) put(next, field.name, raw);
  }
  return next;
}

const MESSAGES = {
  required: 'Required',
  number: 'Enter a number',
  integer: 'Enter a whole number',
  choice: 'Choose one of the listed values',
  object: 'Enter a JSON object',
  array: 'Enter a JSON array',
};

function parseNumber(text, integer) {
  if (!NUMBER.test(text)) return { problem: MESSAGES.number };
  const n = Number(text);
  if (!Number.isFinite(n)) return { problem: MESSAGES.number };
  if (integer && !Number.isInteger(n)) return { problem: MESSAGES.integer };
  return { value: n };
}

// One field's value for the arguments: {value}, {empty: true} or {problem}.
function readField(field, raw) {
  switch (field.kind) {
    case 'multi': {
      const chosen = Array.isArray(raw) ? raw : [];
      const values = [];
      for (const value of chosen) {
        const option = field.options.find((o) => o.value === value);
        if (!option) return { problem: MESSAGES.choice };
        values.push(option.enumValue);
      }
      if (field.minItems !== undefined && values.length < field.minItems) return { problem: 'Choose at least ' + field.minItems };
      if (field.maxItems !== undefined && values.length > field.maxItems) return { problem: 'Choose at most ' + field.maxItems };
      return values.length === 0 && field.minItems === undefined ? { empty: true } : { value: values };
    }
    case 'checkbox':
      return { value: raw === true };
    case 'text':
    case 'textarea':
      return raw === '' || raw === undefined ? { empty: true } : { value: String(raw) };
    case 'number':
    case 'integer': {
      const text = String(raw ?? '').trim();
      return text === '' ? { empty: true } : parseNumber(text, field.kind === 'integer');
    }
    case 'select': {
      if (raw === '' || raw === undefined) return { empty: true };
      const option = field.options.find((o) => o.value === raw);
      return option ? { value: option.enumValue } : { problem: MESSAGES.choice };
    }
    case 'lines': {
      const items = [];
      const lines = String(raw ?? '').split(/\r?\n|\r/);
      for (let i = 0; i < lines.length; i += 1) {
        const line = lines[i].trim();
        if (line === '') continue;
        let item = line;
        if (field.itemType !== 'string') {
          const parsed = parseNumber(line, field.itemType === 'integer');
          if (parsed.problem) return { problem: `Line ${i + 1}: ${parsed.problem.toLowerCase()}` };
          item = parsed.value;
        }
        if (field.itemOptions && !field.itemOptions.some((o) => o.enumValue === item)) {
          return { problem: `Line ${i + 1}: ${MESSAGES.choice.toLowerCase()}` };
        }
        items.push(item);
      }
      return items.length ? { value: items } : { empty: true };
    }
    default: {
      const text = String(raw ?? '').trim();
      if (text === '') return { empty: true };
      let value;
      try {
        value = JSON.parse(text);
      } catch (err) {
        return { problem: 'Not valid JSON: ' + err.message };
      }
      if (field.jsonType === 'object' && !isObject(value)) return { problem: MESSAGES.object };
      if (field.jsonType === 'array' && !Array.isArray(value)) return { problem: MESSAGES.array };
      return { value };
    }
  }
}

/**
 * The arguments for a call from the form's values: {args, problems}, problems by field name (the call may
 * go only when there are none). Empty optional fields are left out, and so is an unchecked optional
 * checkbox without a default. `partial`: missing required fields are no problem (for the JSON editor).
 */
export function buildArguments(fields, values, { partial = false } = {}) {
  const args = {};
  const problems = {};
  for (const field of fields) {
    const read = readField(field, own(values, field.name));
    if (read.problem) {
      put(problems, field.name, read.problem);
    } else if (read.empty) {
      if (field.required && !partial) put(problems, field.name, MESSAGES.required);
    } else if (field.kind === 'checkbox' && !read.value && !field.required && field.default === undefined) {
      // unchecked and never asked for: the tool's own behaviour
    } else {
      put(args, field.name, read.value);
    }
  }
  return { args, problems };
}

/** The form as one JSON text for "Edit as JSON": {text, problems}; with problems the text is null. */
export function formToJson(fields, values) {
  const { args, problems } = buildArguments(fields, values, { partial: true });
  return Object.keys(problems).length ? { text: null, problems } : { text: JSON.stringify(args, null, 2), problems };
}

function cannotHold(field) {
  switch (field.kind) {
    case 'text':
    case 'textarea':
      return 'must be a string';
    case 'number':
    case 'integer':
      return 'must be a number';
    case 'checkbox':
      return 'must be true or false';
    case 'select':
      return 'must be one of ' + field.options.map((o) => JSON.stringify(o.enumValue)).join(', ');
    default:
      return field.itemType === 'string'
        ? 'must be a list of non-empty one-line strings without surrounding spaces'
        : 'must be a list of numbers';
  }
}

// The JSON editor's text as an arguments object: {args} or {problem}.
function parseArgumentsObject(text) {
  let args;
  try {
    args = JSON.parse(text);
  } catch (err) {
    return { problem: 'Not valid JSON: ' + err.message };
  }
  return isObject(args) ? { args } : { problem: 'The arguments must be a JSON object' };
}

/**
 * Back from the JSON editor: {values, problems}, problems a list of texts. With problems the values are
 * null and the editor stays: nothing entered is lost. A missing argument leaves its field empty (a
 * checkbox at its default).
 */
export function jsonToForm(fields, text) {
  const { args, problem } = parseArgumentsObject(text);
  if (problem) return { values: null, problems: [problem] };
  const problems = [];
  const names = new Set(fields.map((f) => f.name));
  for (const key of Object.keys(args)) {
    if (!names.has(key)) problems.push(`"${key}" has no field in the form: remove it, or run the tool from the JSON editor`);
  }
  const values = {};
  for (const field of fields) {
    if (!hasOwn(args, field.name)) {
      put(values, field.name, field.kind === 'checkbox' ? field.default === true : emptyValue(field));
      continue;
    }
    const raw = rawValue(field, args[field.name]);
    if (raw === undefined) problems.push(`"${field.name}" ${cannotHold(field)}`);
    else put(values, field.name, raw);
  }
  return problems.length ? { values: null, problems } : { values, problems };
}

/**
 * The arguments of a run from the JSON editor: {args, problems}, problems a list of texts. The object goes
 * as it was written (names the form has no field for too); only that it parses, is an object and holds
 * every required argument is checked here. The server checks the rest.
 */
export function jsonArguments(fields, text) {
  const { args, problem } = parseArgumentsObject(text);
  if (problem) return { args: null, problems: [problem] };
  const missing = fields.filter((f) => f.required && !hasOwn(args, f.name));
  return missing.length
    ? { args: null, problems: missing.map((f) => `"${f.name}" is required`) }
    : { args, problems: [] };
}
