import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  buildArguments, fillValues, filterTools, firstLine, formToJson, initialValues, isDestructive, jsonArguments,
  jsonToForm, schemaTooDeep, sessionScope, toolBadges, toolFields, toolTitle,
} from '../../admin/web/tool-schema.js';

const fieldOf = (schema, required = false) => toolFields({ properties: { x: schema }, required: required ? ['x'] : [] })[0];

describe('fields from an inputSchema', () => {
  test('each property schema gets the input that fits it', () => {
    const cases = [
      [{ type: 'string' }, { kind: 'text' }],
      [{ type: 'string', format: 'uri', maxLength: 2048 }, { kind: 'text' }],
      [{ type: 'string', maxLength: 4000 }, { kind: 'textarea' }],
      [{ type: 'string', format: 'markdown' }, { kind: 'textarea' }],
      [{ type: 'string', default: 'two\nlines' }, { kind: 'textarea' }],
      [{ type: 'string', enum: ['a', 'b'] }, { kind: 'select', options: [{ value: 'a', label: 'a', enumValue: 'a' }, { value: 'b', label: 'b', enumValue: 'b' }] }],
      [{ enum: [1, 2] }, { kind: 'select', options: [{ value: '1', label: '1', enumValue: 1 }, { value: '2', label: '2', enumValue: 2 }] }],
      [{ oneOf: [{ const: 'x', title: 'Ex' }, { const: 'y' }] }, { kind: 'select', options: [{ value: 'x', label: 'Ex', enumValue: 'x' }, { value: 'y', label: 'y', enumValue: 'y' }] }],
      [{ type: 'number' }, { kind: 'number', step: 'any' }],
      [{ type: 'integer', minimum: 1, maximum: 9 }, { kind: 'integer', step: 1, minimum: 1, maximum: 9 }],
      [{ type: 'boolean' }, { kind: 'checkbox' }],
      [{ type: 'array', items: { type: 'string' } }, { kind: 'lines', itemType: 'string', itemOptions: null }],
      [{ type: 'array', items: { type: 'integer', enum: [1, 2] } }, { kind: 'lines', itemType: 'integer' }],
      [{ type: 'array', items: { type: 'object' } }, { kind: 'json', jsonType: 'array' }],
      [{ type: 'object', properties: { a: { type: 'string' } } }, { kind: 'json', jsonType: 'object' }],
      [{}, { kind: 'json', jsonType: null }],
      [true, { kind: 'json', jsonType: null }],
      [{ type: ['string', 'null'] }, { kind: 'text' }],
      [{ anyOf: [{ type: 'integer' }, { type: 'null' }], title: 'N' }, { kind: 'integer', label: 'N' }],
      [{ type: ['string', 'number'] }, { kind: 'json' }],
    ];
    for (const [schema, expected] of cases) {
      const field = fieldOf(schema);
      for (const [key, value] of Object.entries(expected)) {
        assert.deepEqual(field[key], value, `${JSON.stringify(schema)}: ${key}`);
      }
    }
  });

  test('fields follow the properties in order, with label, help text, default and required', () => {
    const fields = toolFields({
      type: 'object',
      properties: {
        url: { type: 'string', title: 'Address', description: 'Where to go.' },
        wait: { type: 'integer', default: 5 },
      },
      required: ['url'],
    });
    assert.deepEqual(
      fields.map(({ name, label, description, required, default: d }) => ({ name, label, description, required, default: d })),
      [
        { name: 'url', label: 'Address', description: 'Where to go.', required: true, default: undefined },
        { name: 'wait', label: 'wait', description: '', required: false, default: 5 },
      ],
    );
    assert.deepEqual(toolFields(undefined), []);
    assert.deepEqual(toolFields({ properties: 'nonsense' }), []);
  });
});

// One field of every kind; `must` and `label` are required.
const FIELDS = toolFields({
  type: 'object',
  properties: {
    label: { type: 'string' },
    mode: { type: 'string', enum: ['quick', 'slow'], default: 'quick' },
    verbose: { type: 'boolean' },
    strict: { type: 'boolean', default: true },
    must: { type: 'boolean' },
    ratio: { type: 'number' },
    count: { type: 'integer', default: 3 },
    tags: { type: 'array', items: { type: 'string' } },
    weights: { type: 'array', items: { type: 'number' } },
    options: { type: 'object' },
    level: { enum: [1, 2, 3] },
    notes: { type: 'string', maxLength: 1000 },
  },
  required: ['label', 'must'],
});
const filled = (changes) => ({ ...initialValues(FIELDS), ...changes });

describe('checking the form and building the arguments', () => {
  test('a new form holds the defaults', () => {
    assert.deepEqual(initialValues(FIELDS), {
      label: '', mode: 'quick', verbose: false, strict: true, must: false, ratio: '', count: '3', tags: '', weights: '',
      options: '', level: '', notes: '',
    });
  });

  test('values become arguments: empty optional fields left out, numbers as numbers, lists per line', () => {
    const cases = [
      [{ label: 'x' }, { label: 'x', mode: 'quick', strict: true, must: false, count: 3 }],
      [
        { label: 'x', verbose: true, ratio: ' 0.5 ', count: '', tags: 'a\n\n b \n', weights: '1\r\n2.5', options: '{"a":1}', level: '2', notes: 'n\nm' },
        { label: 'x', mode: 'quick', verbose: true, strict: true, must: false, ratio: 0.5, tags: ['a', 'b'], weights: [1, 2.5], options: { a: 1 }, level: 2, notes: 'n\nm' },
      ],
      // unchecking a default-true box is a choice; an unchecked box without a default is not
      [{ label: 'x', strict: false, verbose: false, mode: '' }, { label: 'x', strict: false, must: false, count: 3 }],
      [{ label: ' ', ratio: '1e3', count: '-7' }, { label: ' ', mode: 'quick', strict: true, must: false, ratio: 1000, count: -7 }],
    ];
    for (const [changes, args] of cases) {
      assert.deepEqual(buildArguments(FIELDS, filled(changes)), { args, problems: {} }, JSON.stringify(changes));
    }
  });

  test('each problem is named at its field', () => {
    const { problems } = buildArguments(FIELDS, filled({
      label: '', ratio: 'abc', count: '2.5', weights: '1\nx', options: '{bad', level: '9', mode: 'nope',
    }));
    assert.deepEqual(Object.keys(problems).sort(), ['count', 'label', 'level', 'mode', 'options', 'ratio', 'weights']);
    assert.equal(problems.label, 'Required');
    assert.equal(problems.ratio, 'Enter a number');
    assert.equal(problems.count, 'Enter a whole number');
    assert.equal(problems.weights, 'Line 2: enter a number');
    assert.match(problems.options, /^Not valid JSON: /);
    assert.equal(problems.level, 'Choose one of the listed values');
    assert.equal(problems.mode, 'Choose one of the listed values');

    const cases = [
      [{ ratio: '0x10' }, 'ratio', 'Enter a number'],
      [{ ratio: 'Infinity' }, 'ratio', 'Enter a number'],
      [{ ratio: '1e999' }, 'ratio', 'Enter a number'],
      [{ options: '[1]' }, 'options', 'Enter a JSON object'],
      [{ options: 'null' }, 'options', 'Enter a JSON object'],
    ];
    for (const [changes, name, message] of cases) {
      assert.equal(buildArguments(FIELDS, filled({ label: 'x', ...changes })).problems[name], message, JSON.stringify(changes));
    }
  });

  test('a list of allowed values is checked line by line', () => {
    const [field] = toolFields({ properties: { ids: { type: 'array', items: { type: 'integer', enum: [1, 2] } } } });
    assert.deepEqual(buildArguments([field], { ids: '1\n2' }).args, { ids: [1, 2] });
    assert.equal(buildArguments([field], { ids: '1\n3' }).problems.ids, 'Line 2: choose one of the listed values');
    assert.equal(buildArguments([field], { ids: '1.5' }).problems.ids, 'Line 1: enter a whole number');
  });
});

describe('the JSON editor', () => {
  const args = (values) => buildArguments(FIELDS, values).args;

  test('form to JSON and back keeps what was entered', () => {
    const cases = [
      filled({ label: 'x' }),
      filled({ label: 'a "quoted" label', verbose: true, strict: false, ratio: '-0.25', count: '', tags: 'one\ntwo', weights: '3', options: '{"deep":{"list":[1,null]}}', level: '3', notes: 'line\nline' }),
    ];
    for (const values of cases) {
      const { text, problems } = formToJson(FIELDS, values);
      assert.deepEqual(problems, {});
      assert.deepEqual(JSON.parse(text), args(values));
      const back = jsonToForm(FIELDS, text);
      assert.deepEqual(back.problems, []);
      assert.deepEqual(args(back.values), args(values));
    }
  });

  test('a missing required field does not keep the form from the editor; a broken value does', () => {
    assert.deepEqual(JSON.parse(formToJson(FIELDS, filled({})).text), { mode: 'quick', strict: true, must: false, count: 3 });
    const broken = formToJson(FIELDS, filled({ options: '{bad' }));
    assert.equal(broken.text, null);
    assert.deepEqual(Object.keys(broken.problems), ['options']);
  });

  test('JSON the form cannot hold stays in the editor, with the reason', () => {
    const cases = [
      ['{bad', /^Not valid JSON: /],
      ['[1]', /^The arguments must be a JSON object$/],
      ['{"zzz": 1}', /^"zzz" has no field in the form/],
      ['{"count": "3"}', /^"count" must be a number$/],
      ['{"label": 5}', /^"label" must be a string$/],
      ['{"verbose": "yes"}', /^"verbose" must be true or false$/],
      ['{"mode": "nope"}', /^"mode" must be one of "quick", "slow"$/],
      ['{"tags": ["a", " b"]}', /^"tags" must be a list of non-empty one-line strings/],
      ['{"tags": ["a\\nb"]}', /^"tags" must be a list of non-empty one-line strings/],
      ['{"weights": [1, "2"]}', /^"weights" must be a list of numbers$/],
    ];
    for (const [text, message] of cases) {
      const { values, problems } = jsonToForm(FIELDS, text);
      assert.equal(values, null, text);
      assert.equal(problems.length, 1, text);
      assert.match(problems[0], message, text);
    }
  });

  test('an argument left out of the JSON empties its field; a checkbox goes to its default', () => {
    const { values } = jsonToForm(FIELDS, '{"label": "x"}');
    assert.deepEqual(values, { ...initialValues(FIELDS), label: 'x', mode: '', count: '' });
  });

  test('a run from the editor sends the object as written, once the required arguments are there', () => {
    assert.deepEqual(jsonArguments(FIELDS, '{"label": "x", "must": true, "extra": [1]}'), {
      args: { label: 'x', must: true, extra: [1] }, problems: [],
    });
    assert.deepEqual(jsonArguments(FIELDS, '{"must": true}').problems, ['"label" is required']);
    assert.deepEqual(jsonArguments(FIELDS, '"x"').problems, ['The arguments must be a JSON object']);
  });
});

test('filling in a session fits each value to its field and passes over the rest', () => {
  const fields = toolFields({ properties: { browser_id: { type: 'string' }, page_id: { type: 'integer' }, other: { type: 'string' } } });
  const values = initialValues(fields);
  assert.deepEqual(fillValues(fields, values, { browser_id: 'chrome-1', page_id: 3, nothere: 'x' }), { browser_id: 'chrome-1', page_id: '3', other: '' });
  const text = toolFields({ properties: { page_id: { type: 'string' } } });
  assert.deepEqual(fillValues(text, { page_id: '' }, { page_id: 7 }), { page_id: '7' });
  assert.deepEqual(fillValues(fields, values, { browser_id: null }), values);
});

test('badges follow MCP\'s defaults for the annotations', () => {
  const cases = [
    [undefined, ['destructive']],
    [{}, ['destructive']],
    [{ readOnlyHint: true }, ['read-only']],
    [{ readOnlyHint: true, destructiveHint: true }, ['read-only']],
    [{ destructiveHint: false }, []],
    [{ destructiveHint: false, idempotentHint: true, openWorldHint: true }, ['idempotent', 'open world']],
    [{ destructiveHint: true, idempotentHint: true }, ['destructive', 'idempotent']],
    [{ openWorldHint: false }, ['destructive']],
    [{ readOnlyHint: 'true', openWorldHint: 'yes' }, ['destructive']],
  ];
  for (const [annotations, badges] of cases) {
    const tool = { name: 't', annotations };
    assert.deepEqual(toolBadges(tool), badges, JSON.stringify(annotations));
    assert.equal(isDestructive(tool), badges.includes('destructive'));
  }
});

test('a tool is session-scoped when it takes a string browser_id', () => {
  const cases = [
    [{ properties: { browser_id: { type: 'string' }, page_id: { type: 'string' } } }, { pageId: true }],
    [{ properties: { browser_id: { type: 'string' } } }, { pageId: false }],
    [{ properties: { browser_id: { type: ['string', 'null'] } } }, { pageId: false }],
    [{ properties: { browser_id: { type: 'integer' }, page_id: { type: 'string' } } }, null],
    [{ properties: { page_id: { type: 'string' } } }, null],
    [undefined, null],
  ];
  for (const [inputSchema, scope] of cases) assert.deepEqual(sessionScope({ name: 't', inputSchema }), scope, JSON.stringify(inputSchema));
});

test('names, titles and descriptions: what is shown and what a filter finds', () => {
  const tools = [
    { name: 'page_navigate', title: 'Navigate a page', description: 'Loads a URL.\nSecond line.' },
    { name: 'page_screenshot', description: 'A PNG picture of one page.' },
    { name: 'browser_close', annotations: { title: 'Close the BROWSER' } },
    { name: 'odd', title: '  ', description: 42 },
  ];
  assert.deepEqual(tools.map(toolTitle), ['Navigate a page', 'page_screenshot', 'Close the BROWSER', 'odd']);
  assert.deepEqual(tools.map((t) => firstLine(t.description)), ['Loads a URL.', 'A PNG picture of one page.', '', '']);
  const cases = [
    ['', ['page_navigate', 'page_screenshot', 'browser_close', 'odd']],
    ['PAGE', ['page_navigate', 'page_screenshot']],
    ['  navigate ', ['page_navigate']],
    ['png pic', ['page_screenshot']],
    ['browser', ['browser_close']],
    ['second line', ['page_navigate']],
    ['42', []],
    ['nothing like it', []],
  ];
  for (const [query, names] of cases) assert.deepEqual(filterTools(tools, query).map((t) => t.name), names, query);
});

describe('the 2020-12 dialect', () => {
  test('references into $defs are followed, with the keywords beside them, and bounded', () => {
    const loop = { $defs: { a: { $ref: '#/$defs/b' }, b: { $ref: '#/$defs/a' } }, properties: { x: { $ref: '#/$defs/a' } } };
    const chain = { $defs: {}, properties: { x: { $ref: '#/$defs/d0' } } };
    for (let i = 0; i < 40; i += 1) chain.$defs['d' + i] = { $ref: '#/$defs/d' + (i + 1) };
    chain.$defs.d40 = { type: 'string' };
    const cases = [
      [{ $defs: { mode: { enum: ['a', 'b'] } }, properties: { x: { $ref: '#/$defs/mode', title: 'Mode' } } }, { kind: 'select', label: 'Mode' }],
      [{ definitions: { n: { type: 'integer', minimum: 2 } }, properties: { x: { $ref: '#/definitions/n' } } }, { kind: 'integer', minimum: 2 }],
      [{ $defs: { 'a/b': { type: 'boolean' } }, properties: { x: { $ref: '#/$defs/a~1b' } } }, { kind: 'checkbox' }],
      [{ $defs: { s: { type: 'string' } }, properties: { x: { type: 'array', items: { $ref: '#/$defs/s' } } } }, { kind: 'lines', itemType: 'string' }],
      [{ $defs: { s: { type: 'string' } }, properties: { x: { anyOf: [{ $ref: '#/$defs/s' }, { type: 'null' }] } } }, { kind: 'text' }],
      [{ $defs: { c: { const: 1, title: 'One' } }, properties: { x: { oneOf: [{ $ref: '#/$defs/c' }, { const: 2 }] } } }, { kind: 'select' }],
      [{ properties: { x: { $ref: '#/$defs/missing' } } }, { kind: 'json' }],
      [{ properties: { x: { $ref: 'https://elsewhere.example/schema' } } }, { kind: 'json' }],
      [{ $defs: { proto: { type: 'string' } }, properties: { x: { $ref: '#/$defs/constructor' } } }, { kind: 'json' }],
      [loop, { kind: 'json' }],
      [chain, { kind: 'json' }],
    ];
    for (const [schema, expected] of cases) {
      const [field] = toolFields(schema);
      for (const [key, value] of Object.entries(expected)) assert.deepEqual(field[key], value, `${JSON.stringify(schema).slice(0, 120)}: ${key}`);
    }
    // the root itself may be a reference
    assert.deepEqual(toolFields({ $ref: '#/$defs/args', $defs: { args: { properties: { q: { type: 'string' } } } } }).map((f) => f.kind), ['text']);
  });

  test('tuples are JSON; titled consts are a select; nullable types are the type', () => {
    const fields = toolFields({
      properties: {
        point: { type: 'array', prefixItems: [{ type: 'number' }, { type: 'number' }], items: false },
        size: { anyOf: [{ const: 's', title: 'Small' }, { const: 'l', title: 'Large' }] },
        note: { type: ['null', 'string'] },
      },
    });
    assert.deepEqual(fields.map((f) => [f.kind, f.jsonType]), [['json', 'array'], ['select', undefined], ['text', undefined]]);
    assert.deepEqual(fields[1].options.map((o) => o.label), ['Small', 'Large']);
    assert.deepEqual(buildArguments(fields, { point: '[1, 2]', size: 'l', note: '' }).args, { point: [1, 2], size: 'l' });
  });

  test('a schema nested deeper than the form reads is said so, and reading it does not overflow the stack', () => {
    let deep = { type: 'string' };
    for (let i = 0; i < 100_000; i += 1) deep = { anyOf: [deep, { type: 'null' }] };
    const tool = { name: 'deep', inputSchema: { type: 'object', properties: { browser_id: deep } } };
    assert.equal(schemaTooDeep(tool.inputSchema), true);
    assert.equal(schemaTooDeep({ properties: { a: { type: 'object', properties: { b: { type: 'string' } } } } }), false);
    assert.doesNotThrow(() => toolFields(tool.inputSchema));
    assert.equal(sessionScope(tool), null);
  });
});

describe('property names are data', () => {
  const NAMES = ['__proto__', 'constructor', 'toString', 'hasOwnProperty', 'valueOf', 'isPrototypeOf', '__defineGetter__'];
  const schema = JSON.parse(JSON.stringify({
    type: 'object',
    properties: Object.fromEntries(NAMES.map((name) => [name, { type: 'string', default: 'd-' + name }])),
    required: NAMES,
  }));

  test('every name gets its field, its default, its problem and its argument', () => {
    const fields = toolFields(schema);
    assert.deepEqual(fields.map((f) => f.name), NAMES);
    const values = initialValues(fields);
    assert.deepEqual(Object.keys(values), NAMES);
    for (const name of NAMES) assert.equal(Object.getOwnPropertyDescriptor(values, name).value, 'd-' + name, name);
    const { args, problems } = buildArguments(fields, values);
    assert.deepEqual(problems, {});
    assert.deepEqual(JSON.parse(JSON.stringify(args)), JSON.parse(JSON.stringify(Object.fromEntries(NAMES.map((n) => [n, 'd-' + n])))));
    assert.equal(Object.getPrototypeOf(args), Object.prototype);

    // emptied, each is its own Required (not an inherited member read as a value)
    const empty = fillValues(fields, values, {});
    for (const name of NAMES) Object.defineProperty(empty, name, { value: '', enumerable: true });
    const missing = buildArguments(fields, empty).problems;
    assert.deepEqual(Object.keys(missing), NAMES);
    assert.ok(Object.values(missing).every((p) => p === 'Required'));
  });

  test('filled in, and to JSON and back', () => {
    const fields = toolFields(schema);
    const given = JSON.parse('{"__proto__": "p", "constructor": "c"}');
    const values = fillValues(fields, initialValues(fields), given);
    assert.equal(Object.getOwnPropertyDescriptor(values, '__proto__').value, 'p');
    assert.equal(Object.getOwnPropertyDescriptor(values, 'constructor').value, 'c');
    const { text } = formToJson(fields, values);
    assert.match(text, /"__proto__": "p"/);
    const back = jsonToForm(fields, text);
    assert.deepEqual(back.problems, []);
    assert.equal(Object.getOwnPropertyDescriptor(back.values, '__proto__').value, 'p');
    assert.deepEqual(jsonArguments(fields, text).problems, []);
    // a name the form lacks is still named, never taken for an inherited member
    assert.deepEqual(jsonToForm(toolFields({ properties: { a: { type: 'string' } } }), '{"__proto__": 1}').problems,
      ['"__proto__" has no field in the form: remove it, or run the tool from the JSON editor']);
  });
});
