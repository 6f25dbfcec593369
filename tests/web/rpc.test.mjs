// What a JSON-RPC answer becomes, and how each kind of failure is told to the user.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { readAnswer, serviceFailureText } from '../../admin/web/rpc.js';

const URL_ = 'http://host/admin/rpc';
const NGINX_502 = '<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>';

test('answers and failures by what came back', () => {
  // [answer, result or null, failure kind, text shown]
  const rows = [
    [{ status: 200, text: '{"jsonrpc":"2.0","id":101,"result":{"count":2}}' }, { count: 2 }, null, null],
    [{ status: 200, text: '{"jsonrpc":"2.0","id":101,"result":null}' }, null, null, null],
    // a JSON-RPC error is told by its code and message, whatever the status
    [{ status: 500, text: '{"jsonrpc":"2.0","id":101,"error":{"code":-32000,"message":"no <b>browsers</b>"}}' }, null, 'rpc',
      'The browser service at ' + URL_ + ' answered with an error: [-32000] no <b>browsers</b>'],
    ...[502, 503, 504].map((status) => [{ status, text: NGINX_502 }, null, 'gateway',
      'The browser service did not answer behind the proxy at ' + URL_ + ' (HTTP ' + status + ')']),
    [{ status: 404, text: '<html>Not Found</html>' }, null, 'routing',
      'The browser service did not answer at ' + URL_ + ' (HTTP 404); the proxy must route /admin/rpc to the browser service'],
    // JSON, but from something that is not a JSON-RPC service
    [{ status: 200, text: '{"service":"vorn_browser_admin","status":"ok"}' }, null, 'routing',
      'The browser service did not answer at ' + URL_ + ' (HTTP 200); the proxy must route /admin/rpc to the browser service'],
    [{ status: 200, text: '[1,2]' }, null, 'routing', null],
    [{ status: 200, text: 'this is not JSON' }, null, 'not-json', 'HTTP 200 from ' + URL_ + ', not a JSON document'],
    [{ status: 500, text: '' }, null, 'not-json', 'HTTP 500 from ' + URL_ + ', not a JSON document'],
    [{ status: 0, type: 'opaqueredirect', text: '' }, null, 'redirect',
      'The browser service at ' + URL_ + ' answered with a redirect; not followed'],
    [{ status: 307, text: '' }, null, 'redirect', null],
  ];
  for (const [answer, result, kind, text] of rows) {
    const label = answer.status + ' ' + answer.text.slice(0, 30);
    if (kind === null) {
      assert.deepEqual(readAnswer(answer), result, label);
      continue;
    }
    let failure = null;
    try {
      readAnswer(answer);
    } catch (err) {
      failure = err;
    }
    assert.ok(failure, label + ': a failure');
    assert.equal(failure.kind, kind, label);
    assert.equal(failure.rpcError, kind === 'rpc', label);
    failure.url = URL_;
    if (text !== null) assert.equal(serviceFailureText(failure), text, label);
    // never a parser's message
    assert.doesNotMatch(serviceFailureText(failure), /Unexpected token|JSON\.parse|position/, label);
  }
});

test('a network error is told by its own text', () => {
  const err = Object.assign(new TypeError('Failed to fetch'), { kind: 'network', url: URL_, status: null });
  assert.equal(serviceFailureText(err), 'The browser service did not answer at ' + URL_ + ' (Failed to fetch)');
});
