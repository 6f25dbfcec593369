// What the Tools tab makes of a result's content items and of the catalog's state, without a browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { catalogStatusText } from '../../admin/web/tool-catalog.js';
import { base64Bytes, contentView, linkHref, outcomeLabel, resultJson } from '../../admin/web/tool-result.js';

const b64 = (text) => Buffer.from(text).toString('base64');
const PNG = b64('\x89PNG fake');

test('each content item shows as text, a raster image from a data: URL, a link a click may follow, or a note', () => {
  const cases = [
    [{ type: 'text', text: '<b>bold</b>\n  kept' }, { kind: 'text', text: '<b>bold</b>\n  kept' }],
    [{ type: 'text' }, { kind: 'text', text: '' }],
    [{ type: 'image', mimeType: 'image/png', data: PNG }, { kind: 'image', src: 'data:image/png;base64,' + PNG, mimeType: 'image/png', ext: 'png' }],
    [{ type: 'image', mimeType: ' IMAGE/JPEG ', data: 'AAEC\nAwQ=' }, { kind: 'image', src: 'data:image/jpeg;base64,AAECAwQ=', mimeType: 'image/jpeg', ext: 'jpg' }],
    [{ type: 'image', mimeType: 'image/webp', data: 'AAAA' }, { kind: 'image', src: 'data:image/webp;base64,AAAA', mimeType: 'image/webp', ext: 'webp' }],
    [{ type: 'image', mimeType: 'image/gif', data: 'R0lG' }, { kind: 'image', src: 'data:image/gif;base64,R0lG', mimeType: 'image/gif', ext: 'gif' }],
    // a type that can carry script, or data that would break out of the URL, is not shown
    [{ type: 'image', mimeType: 'image/svg+xml', data: b64('<svg onload=x>') }, { kind: 'note', text: '(image of type image/svg+xml not shown)' }],
    [{ type: 'image', mimeType: 'text/html', data: PNG }, { kind: 'note', text: '(image of type text/html not shown)' }],
    [{ type: 'image', mimeType: 'image/png;charset=x', data: PNG }, { kind: 'note', text: '(image of type image/png;charset=x not shown)' }],
    [{ type: 'image', mimeType: 'image/png', data: 'AA"><script>' }, { kind: 'note', text: '(image of type image/png not shown: its data is not base64)' }],
    [{ type: 'image', data: PNG }, { kind: 'note', text: '(image of type unknown not shown)' }],
    [{ type: 'audio', mimeType: 'audio/wav', data: b64('12345678') }, { kind: 'note', text: '(audio, 8 bytes)' }],
    [{ type: 'resource_link', uri: 'https://example.com/a b', name: 'a' },
      { kind: 'link', name: 'a', uri: 'https://example.com/a b', href: 'https://example.com/a%20b', description: '' }],
    [{ type: 'resource_link', uri: 'HTTP://Example.com', description: 'd' }, { kind: 'link', name: 'HTTP://Example.com', uri: 'HTTP://Example.com', href: 'http://example.com/', description: 'd' }],
    ...['javascript:alert(1)', ' javascript:alert(1)', 'data:text/html,<script>x</script>', 'file:///etc/passwd', '/relative', '//host/x', 'vbscript:x']
      .map((uri) => [{ type: 'resource_link', uri, name: 'n' }, { kind: 'link', name: 'n', uri, href: null, description: '' }]),
    [{ type: 'resource', resource: { uri: 'memo://a', text: '<i>t</i>' } }, { kind: 'resource', uri: 'memo://a', text: '<i>t</i>' }],
    [{ type: 'resource', resource: { uri: 'memo://b', blob: b64('abcde') } }, { kind: 'note', text: '(binary, 5 bytes)' }],
    [{ type: 'resource', resource: {} }, { kind: 'note', text: '(embedded resource without content)' }],
    [{ type: '<video>' }, { kind: 'note', text: '(content of type <video> not shown)' }],
    ['text', { kind: 'note', text: '(content not shown: not an object)' }],
  ];
  for (const [item, view] of cases) assert.deepEqual(contentView(item), view, JSON.stringify(item));
});

test('sizes from base64: padding counted, anything else refused', () => {
  const cases = [['', 0], ['QQ==', 1], ['QUI=', 2], ['QUJD', 3], ['QUJDRA', 4], ['QU JD\n', 3], ['QUJD!', null], ['Q', null], [undefined, null]];
  for (const [data, bytes] of cases) assert.equal(base64Bytes(data), bytes, JSON.stringify(data));
  assert.equal(linkHref(42), null);
});

test('a call reads OK, Error or Cancelled, and copies as its result or its error', () => {
  const result = { content: [{ type: 'text', text: 'x' }], isError: true };
  assert.equal(outcomeLabel({ ok: true, result: {}, error: null }), 'OK');
  assert.equal(outcomeLabel({ ok: false, result, error: null }), 'Error');
  assert.equal(outcomeLabel({ ok: false, result: null, error: { kind: 'rpc' } }), 'Error');
  assert.equal(outcomeLabel({ ok: false, result: null, error: { kind: 'cancelled' } }), 'Cancelled');
  assert.deepEqual(JSON.parse(resultJson({ ok: false, result, error: null })), result);
  assert.deepEqual(JSON.parse(resultJson({ ok: false, result: null, error: { kind: 'rpc', message: '[-32602] bad', code: -32602, data: { at: 'x' } } })),
    { error: { kind: 'rpc', message: '[-32602] bad', code: -32602, data: { at: 'x' } } });
});

test('the status line names the server, its version and the number of tools', () => {
  const tools = (n) => Array.from({ length: n }, (_, i) => ({ name: 't' + i }));
  const cases = [
    [{ status: 'idle', tools: [] }, ''],
    [{ status: 'loading', tools: [], connected: false }, 'Connecting…'],
    [{ status: 'loading', tools: tools(2), connected: true }, 'Listing tools…'],
    [{ status: 'failed', tools: [], error: '[-32603] boom' }, '[-32603] boom'],
    [{ status: 'ready', tools: tools(8), server: { name: 'svc', title: 'Service', version: '1.2' } }, 'Service 1.2 · 8 tools'],
    [{ status: 'ready', tools: tools(1), server: { name: 'svc', title: ' ' } }, 'svc · 1 tool'],
    [{ status: 'ready', tools: [], server: {} }, 'MCP server · 0 tools'],
  ];
  for (const [state, text] of cases) assert.equal(catalogStatusText(state), text, JSON.stringify(state));
});
