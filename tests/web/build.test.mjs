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

// Two checkouts in different places give byte-identical page scripts, minified or not: nothing in them names the
// folder they were built in (a "?source" module was once named by its absolute path).
test('ThePageScriptsDoNotDependOnWhereTheCheckoutLies', async () => {
  const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'web-checkouts-'));
  try {
    const checkouts = [path.join(scratch, 'one'), path.join(scratch, 'two', 'deeper', 'checkout')];
    const built = [];
    for (const root of checkouts) {
      fs.mkdirSync(path.join(root, 'admin'), { recursive: true });
      fs.cpSync(path.join(repo, 'admin', 'web'), path.join(root, 'admin', 'web'), { recursive: true });
      fs.symlinkSync(path.join(repo, 'node_modules'), path.join(root, 'node_modules'));
      const out = path.join(root, 'out');
      const { buildPageScripts, bundle: bundleThere } = await import(path.join(root, 'admin', 'web', 'build.mjs'));
      await buildPageScripts(out, '0.1.0');
      const plain = await bundleThere({
        entry: path.join(root, 'admin', 'web', 'dashboard.js'),
        absWorkingDir: path.join(root, 'admin', 'web'),
      });
      const texts = ['dashboard.js', 'connection-status.js'].map((f) => fs.readFileSync(path.join(out, f), 'utf8'));
      for (const text of [...texts, plain.code]) assert.ok(!text.includes(scratch), 'a checkout path in the output');
      built.push([...texts, plain.code]);
    }
    assert.ok(built[0][0].length > 1000);
    assert.deepEqual(built[1], built[0]);
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});
