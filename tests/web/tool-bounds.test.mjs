// Holding structured content against an output schema, the depth bounds of JSON shown, and the bound of the results the history keeps.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { approxBytes, jsonEqual, jsonText, tooDeep } from '../../admin/web/json-bounds.js';
import { resultsToKeep } from '../../admin/web/tool-history.js';
import { megabytes } from '../../admin/web/tool-result.js';
import { schemaProblems } from '../../admin/web/json-check.js';

const REPORT = {
  type: 'object',
  $defs: { tab: { type: 'object', properties: { id: { type: 'string' }, title: { type: ['string', 'null'] } }, required: ['id'] } },
  properties: {
    count: { type: 'integer', minimum: 0 },
    status: { enum: ['ok', 'degraded'] },
    tabs: { type: 'array', items: { $ref: '#/$defs/tab' }, maxItems: 3 },
    point: { type: 'array', prefixItems: [{ type: 'number' }, { type: 'string' }] },
    kind: { oneOf: [{ const: 'a' }, { const: 'b' }] },
    label: { type: 'string', minLength: 2, pattern: '^[a-z]+$' },
  },
  required: ['count', 'status'],
  additionalProperties: false,
};

test('a value that matches has no problems; each break is named at its place', () => {
  const good = { count: 2, status: 'ok', tabs: [{ id: 't1', title: null }], point: [1.5, 'x'], kind: 'b', label: 'ab' };
  assert.deepEqual(schemaProblems(REPORT, good), []);
  const cases = [
    [{ status: 'ok' }, ['count: is required']],
    [{ count: 1.5, status: 'ok' }, ['count: must be an integer, not number']],
    [{ count: -1, status: 'ok' }, ['count: must be at least 0']],
    [{ count: 1, status: 'down' }, ['status: must be one of the listed values']],
    [{ count: 1, status: 'ok', tabs: [{ title: 'x' }] }, ['tabs[0].id: is required']],
    [{ count: 1, status: 'ok', tabs: [{ id: 1 }] }, ['tabs[0].id: must be a string, not integer']],
    [{ count: 1, status: 'ok', tabs: [{ id: 'a' }, { id: 'b' }, { id: 'c' }, { id: 'd' }] }, ['tabs: must hold at most 3 items']],
    [{ count: 1, status: 'ok', point: [1, 2] }, ['point[1]: must be a string, not integer']],
    [{ count: 1, status: 'ok', kind: 'c' }, ['kind: matches none of the allowed forms']],
    [{ count: 1, status: 'ok', label: 'A' }, ['label: must be at least 2 characters long', 'label: must match "^[a-z]+$"']],
    [{ count: 1, status: 'ok', extra: true }, ['extra: is not an allowed member']],
    [{ count: 1, status: 'ok', 'odd key': 1 }, ['["odd key"]: is not an allowed member']],
    [[1], ['the structured content: must be an object, not array']],
  ];
  for (const [value, want] of cases) assert.deepEqual(schemaProblems(REPORT, value), want, JSON.stringify(value));
});

test('names are data, unknown keywords and references are no mismatch, and problems are capped', () => {
  const names = JSON.parse('{"properties": {"__proto__": {"type": "string"}, "constructor": {"type": "number"}}, "required": ["__proto__", "toString"]}');
  assert.deepEqual(schemaProblems(names, JSON.parse('{"__proto__": 1, "constructor": 2}')), [
    'toString: is required',
    '__proto__: must be a string, not integer',
  ]);
  assert.deepEqual(schemaProblems({ type: 'object', 'x-vendor': 1, format: 'weird', $ref: 'https://elsewhere/s' }, {}), []);
  assert.deepEqual(schemaProblems({ $ref: '#/$defs/a', $defs: { a: { $ref: '#/$defs/a' } } }, 1), []);
  assert.deepEqual(schemaProblems({ pattern: '(?<' }, 'x'), []);
  const many = { type: 'array', items: { type: 'string' } };
  assert.equal(schemaProblems(many, Array.from({ length: 1000 }, (_, i) => i)).length, 5);
});

test('deep values are walked without the stack and refused past the limit', () => {
  let deep = [];
  for (let i = 0; i < 200_000; i += 1) deep = [deep];
  assert.equal(tooDeep(deep), true);
  assert.equal(jsonText(deep), null);
  assert.equal(tooDeep({ a: [{ b: 1 }] }, 3), false);
  assert.equal(tooDeep({ a: [{ b: {} }] }, 3), true);
  assert.equal(jsonText({ a: 1 }, 0), '{"a":1}');
  let schema = { type: 'string' };
  for (let i = 0; i < 200_000; i += 1) schema = { items: schema, type: 'array' };
  assert.doesNotThrow(() => schemaProblems(schema, deep));
  assert.equal(jsonEqual({ a: [1, { b: null }] }, { a: [1, { b: null }] }), true);
  assert.equal(jsonEqual({ a: 1 }, { a: 1, b: 2 }), false);
  let other = [];
  for (let i = 0; i < 200_000; i += 1) other = [other];
  assert.equal(jsonEqual(deep, other), false); // too deep to tell: not equal
});

test('the history keeps the newest results within its bound and says what it let go', () => {
  const MB = 1024 * 1024;
  const cases = [
    [[10 * MB, 10 * MB, 10 * MB], [true, true, true]],
    [[20 * MB, 10 * MB, 5 * MB], [true, true, false]],
    [[40 * MB, 1 * MB], [false, true]], // larger than all of it: never kept, the older one stays
    [[0, 31 * MB, 2 * MB, 1 * MB], [false, true, false, true]],
  ];
  for (const [sizes, want] of cases) assert.deepEqual(resultsToKeep(sizes, 32 * MB), want, sizes.join());
  assert.equal(megabytes(40 * MB), '40 MB');
  assert.equal(megabytes(MB / 2), '0.5 MB');
  const image = { content: [{ type: 'image', mimeType: 'image/png', data: 'A'.repeat(3 * MB) }] };
  assert.ok(Math.abs(approxBytes(image) - 3 * MB) < 200);
  assert.ok(approxBytes(image, 1000) < 3 * MB + 100); // stops counting early, past the cap
});
