// Which stream messages hold a frame, and of which type.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { parseFrame } from '../../admin/web/frames.js';

const JPEG = '/9j/4AAQSkZJRg';
const PNG = 'iVBORw0KGgoAAAANSUhEUg';
const WEBP = 'UklGRiQAAABXRUJQ';

test('EveryFrameFormIsRecognised', () => {
  const cases = [
    // data URLs as they are, whatever their base64 holds
    [`data:image/png;base64,${PNG}`, 'image/png', `data:image/png;base64,${PNG}`],
    [`  data:image/JPEG;base64,${JPEG}\n`, 'image/jpeg', `data:image/JPEG;base64,${JPEG}`],
    [`data:image/jpg;charset=x;base64,${JPEG}`, 'image/jpeg', `data:image/jpg;charset=x;base64,${JPEG}`],
    // bare base64, sniffed
    [JPEG, 'image/jpeg', `data:image/jpeg;base64,${JPEG}`],
    [PNG, 'image/png', `data:image/png;base64,${PNG}`],
    [WEBP, 'image/webp', `data:image/webp;base64,${WEBP}`],
    // JSON: the first data member among data/image/screenshot/frame, the type from mime/format/type
    [JSON.stringify({ data: PNG }), 'image/png', `data:image/png;base64,${PNG}`],
    [JSON.stringify({ screenshot: 'AAAA', format: 'jpeg' }), 'image/jpeg', 'data:image/jpeg;base64,AAAA'],
    [JSON.stringify({ frame: 'AAAA', type: 'image/webp' }), 'image/webp', 'data:image/webp;base64,AAAA'],
    [JSON.stringify({ image: `data:image/png;base64,${PNG}`, mime: 'image/jpeg' }), 'image/png', `data:image/png;base64,${PNG}`],
    [JSON.stringify({ data: 5, image: JPEG }), 'image/jpeg', `data:image/jpeg;base64,${JPEG}`],
    [JSON.stringify({ data: 'AAAA', mime: 'PNG ' }), 'image/png', 'data:image/png;base64,AAAA'],
  ];
  for (const [data, mime, url] of cases) assert.deepEqual(parseFrame(data), { mime, url }, data);
});

test('WhatHoldsNoFrameIsRefused', () => {
  const cases = [
    undefined,
    null,
    42,
    '',
    'hello',
    'AAAAAAAA', // base64 of no known type, and no hint
    'data:text/plain;base64,aGVsbG8=',
    'data:image/gif;base64,R0lGODlh', // a type the view does not show
    'data:image/png,rawbytes', // not base64
    '{not json',
    '{"data": 5}',
    '{}',
    'null',
    JSON.stringify({ data: 'AAAA', mime: 'image/gif' }),
    JSON.stringify({ payload: PNG }),
    JSON.stringify({ data: '-AAAA', mime: 'image/png' }), // not base64's first character
  ];
  for (const data of cases) assert.equal(parseFrame(data), null, String(data));
});
