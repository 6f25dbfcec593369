// The address a service asks the operator to open, as the question shows it: the host apart, and only
// for http: and https:.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { urlParts } from '../../admin/web/elicitation.js';

test('a URL question shows its host apart, user names too, and only for http and https', () => {
  const cases = [
    ['https://example.com/consent?state=42', { href: 'https://example.com/consent?state=42', before: 'https://', host: 'example.com', after: '/consent?state=42' }],
    // what stands before an @ is not the host
    ['https://bank.example@evil.example/login', { href: 'https://bank.example@evil.example/login', before: 'https://bank.example@', host: 'evil.example', after: '/login' }],
    ['http://user:pw@host.example:8080/a#b', { href: 'http://user:pw@host.example:8080/a#b', before: 'http://user:pw@', host: 'host.example:8080', after: '/a#b' }],
    // a look-alike host shows as the name the browser would go to
    ['https://exаmple.com/', { href: 'https://xn--exmple-4nf.com/', before: 'https://', host: 'xn--exmple-4nf.com', after: '/' }],
    ['HTTPS://EXAMPLE.COM', { href: 'https://example.com/', before: 'https://', host: 'example.com', after: '/' }],
    ['javascript:alert(1)', null],
    ['data:text/html,<script>x</script>', null],
    ['file:///etc/passwd', null],
    ['/relative', null],
    ['', null],
    [undefined, null],
  ];
  for (const [text, want] of cases) assert.deepEqual(urlParts(text), want, String(text));
});
