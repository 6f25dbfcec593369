// What the Tools tab makes of a result's content items and of the catalog's state, without a browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { catalogStatusText } from '../../admin/web/tool-catalog.js';
import { chooseIcon, iconSrc } from '../../admin/web/tool-icons.js';
import { base64Bytes, contentView, linkHref, outcomeLabel, outputWarning, resultJson } from '../../admin/web/tool-result.js';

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

test('terminal colour codes leave text results and embedded texts; the copy keeps them', () => {
  const red = '\x1b[31mError:\x1b[0m no such page';
  assert.deepEqual(contentView({ type: 'text', text: red }), { kind: 'text', text: 'Error: no such page' });
  assert.deepEqual(contentView({ type: 'resource', resource: { uri: 'log://x', text: '\x1b[1mok\x1b[22m' } }), { kind: 'resource', uri: 'log://x', text: 'ok' });
  const result = { content: [{ type: 'text', text: red }], isError: true };
  assert.equal(JSON.parse(resultJson({ ok: false, result, error: null })).content[0].text, red);
});

test('structured content is held to the output schema: a mismatch, a missing one and a deep one warn', () => {
  const tool = { name: 'report', outputSchema: { type: 'object', properties: { n: { type: 'integer' } }, required: ['n'] } };
  const ok = (structuredContent) => ({ ok: true, result: { content: [], structuredContent }, error: null });
  let deep = {};
  for (let i = 0; i < 1000; i += 1) deep = { n: deep };
  const cases = [
    [tool, ok({ n: 1 }), null],
    [tool, ok({ n: 'one' }), { title: "The structured content does not match the tool's output schema", problems: ['n: must be an integer, not string'] }],
    [tool, ok(undefined), { title: 'The tool declares an output schema but sent no structured content', problems: [] }],
    [tool, ok(deep), { title: "The structured content could not be checked against the tool's output schema: it is too deep", problems: [] }],
    // an error result need not match; a tool without a schema is not checked
    [tool, { ok: false, result: { content: [], isError: true }, error: null }, null],
    [{ name: 'free' }, ok({ anything: true }), null],
    [undefined, ok({ n: 'x' }), null],
  ];
  for (const [t, outcome, want] of cases) assert.deepEqual(outputWarning(t, outcome, outcome.result), want, JSON.stringify(outcome.result).slice(0, 80));
});

test('icons: data: URLs of raster images and https: URLs of the page origin only, the theme first', () => {
  const origin = 'https://admin.example';
  const png = 'data:image/png;base64,iVBORw0KGgo=';
  const cases = [
    [{ src: png }, png],
    [{ src: 'DATA:IMAGE/WEBP;base64,UklGRg==' }, 'data:image/webp;base64,UklGRg=='],
    [{ src: 'data:image/gif;base64,R0lGO' }, null], // five characters cannot be base64
    [{ src: 'data:image/svg+xml;base64,PHN2Zz4=' }, null],
    [{ src: 'data:text/html;base64,PHNjcmlwdD4=' }, null],
    [{ src: 'data:image/png,rawbytes' }, null],
    [{ src: 'https://admin.example/icons/a.svg' }, 'https://admin.example/icons/a.svg'],
    [{ src: 'https://cdn.elsewhere.example/a.png' }, null],
    [{ src: 'http://admin.example/a.png' }, null],
    [{ src: 'https://user:pw@admin.example/a.png' }, null],
    [{ src: '/relative.png' }, null],
    [{ src: 'javascript:alert(1)' }, null],
    [{ src: 'data:image/png;base64,' + 'A'.repeat(600 * 1024) }, null],
    [{}, null],
    ['data:image/png;base64,AAAA', null],
  ];
  for (const [icon, want] of cases) assert.equal(iconSrc(icon, origin), want, JSON.stringify(icon).slice(0, 80));
  const light = { src: 'data:image/png;base64,TElHSA==', theme: 'light' };
  const dark = { src: 'data:image/png;base64,REFSSw==', theme: 'dark' };
  const plain = { src: png };
  const outside = { src: 'https://tracker.example/pixel.png' };
  assert.equal(chooseIcon([outside, light, dark], { origin, theme: 'dark' }), dark.src);
  assert.equal(chooseIcon([light, plain], { origin, theme: 'dark' }), plain.src);
  assert.equal(chooseIcon([light], { origin, theme: 'dark' }), light.src);
  assert.equal(chooseIcon([outside], { origin, theme: 'dark' }), null);
  assert.equal(chooseIcon('nonsense', { origin, theme: 'dark' }), null);
});
