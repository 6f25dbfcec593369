// The bundler: a "?source" import becomes that module's own bundle as text, and the depfile names the
// inputs of both, so that a change in a worker's module rebuilds the page's script.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import { test } from 'node:test';
import { bundle } from '../../admin/web/build.mjs';

function fixture(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'web-build-'));
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
  return dir;
}

test('AWorkerImportedAsSourceIsItsOwnBundleInsideThePageScript', async () => {
  const dir = fixture({
    'page.js': "import workerSource from './worker.js?source';\nglobalThis.result = workerSource;\n",
    'worker.js': "import { twice } from './shared.js';\nglobalThis.out = twice(21);\n",
    'shared.js': 'export const twice = (n) => n * 2;\n',
  });
  const out = path.join(dir, 'out', 'dashboard.js');
  const depfile = out + '.d';
  await bundle({ entry: path.join(dir, 'page.js'), outfile: out, depfile });

  // the page's script is one classic script; the text it holds runs on its own as the worker would
  const page = {};
  vm.runInNewContext(fs.readFileSync(out, 'utf8'), page);
  assert.equal(typeof page.result, 'string');
  const worker = {};
  vm.runInNewContext(page.result, worker);
  assert.equal(worker.out, 42);

  const [target, deps] = fs.readFileSync(depfile, 'utf8').split(': ');
  assert.equal(target, out);
  assert.deepEqual(deps.split(/\s*\\\n\s*|\s+/).filter(Boolean).sort(), ['page.js', 'shared.js', 'worker.js'].map((f) => path.join(dir, f)));
});

test('AnUnchangedBundleKeepsItsTimeStamp', async () => {
  const dir = fixture({ 'page.js': 'globalThis.x = 1;\n' });
  const out = path.join(dir, 'dashboard.js');
  await bundle({ entry: path.join(dir, 'page.js'), outfile: out });
  const past = new Date(Math.floor(Date.now() / 1000) * 1000 - 60_000);
  fs.utimesSync(out, past, past);
  await bundle({ entry: path.join(dir, 'page.js'), outfile: out });
  // whole milliseconds: the file system keeps nanoseconds, which mtimeMs rounds as a float
  assert.equal(Math.round(fs.statSync(out).mtimeMs), past.getTime());
  fs.writeFileSync(path.join(dir, 'page.js'), 'globalThis.x = 2;\n');
  await bundle({ entry: path.join(dir, 'page.js'), outfile: out });
  assert.notEqual(Math.round(fs.statSync(out).mtimeMs), past.getTime());
});

test('AMissingModuleFailsTheBuildAndLeavesTheOldBundle', async () => {
  const dir = fixture({ 'page.js': "import './nowhere.js';\n" });
  const out = path.join(dir, 'dashboard.js');
  fs.writeFileSync(out, 'old');
  await assert.rejects(bundle({ entry: path.join(dir, 'page.js'), outfile: out }), /nowhere\.js/);
  assert.equal(fs.readFileSync(out, 'utf8'), 'old');
});
