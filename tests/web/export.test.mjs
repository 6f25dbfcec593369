// The activity export's CSV and file names.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { activityCsv, csvField, exportFileName } from '../../admin/web/export.js';

test('CsvFieldsQuoteAndDefuseFormulas', () => {
  const cases = [
    [undefined, ''],
    [null, ''],
    ['', ''],
    [0, '0'],
    ['plain', 'plain'],
    ['a,b', '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ['two\nlines', '"two\nlines"'],
    ['cr\rhere', '"cr\rhere"'],
    ['=SUM(A1)', "'=SUM(A1)"],
    ['+1', "'+1"],
    ['-1', "'-1"],
    ['@cmd', "'@cmd"],
    ['\tx', "'\tx"],
    ['\rx', '"\'\rx"'],
    ['=a,b', '"\'=a,b"'],
    ['a=b', 'a=b'], // only a leading one runs as a formula
  ];
  for (const [value, want] of cases) assert.equal(csvField(value), want, JSON.stringify(value));
});

test('ActivityCsvHasTheHeaderAndCrlfLines', () => {
  const csv = activityCsv([
    { timestamp: Date.UTC(2024, 0, 2, 10, 0, 1), command: 'navigate', args_summary: 'url=https://x.test/?a=1,b=2' },
    { timestamp: '2024-01-02T10:00:02Z', command: 'type' },
    { timestamp: 'not a date', command: '=HYPERLINK("x")', args_summary: '' },
    null,
  ]);
  assert.equal(csv, [
    'timestamp,time_utc,command,args_summary',
    '1704189601000,2024-01-02T10:00:01.000Z,navigate,"url=https://x.test/?a=1,b=2"',
    '2024-01-02T10:00:02Z,2024-01-02T10:00:02.000Z,type,',
    'not a date,,"\'=HYPERLINK(""x"")",',
    ',,,',
    '',
  ].join('\r\n'));
});

test('FileNamesKeepSafeCharactersAndTheUtcTime', () => {
  const at = new Date(Date.UTC(2024, 0, 2, 3, 4, 5));
  assert.equal(exportFileName('chrome 7 "x"/../ü', 'csv', at), 'activity-chrome_7__x__..__-20240102-030405.csv');
  assert.equal(exportFileName('a.b-c_d', 'json', at), 'activity-a.b-c_d-20240102-030405.json');
});
