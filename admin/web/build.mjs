#!/usr/bin/env node
// Bundles the page's modules into the classic scripts the page loads (an IIFE each: the page never sees
// the module graph), minified: the modules in admin/web/ are the text to read, and the page is a fifth lighter
// on the wire even after compression (bench/README.md). The output depends only on the sources, never on
// where the checkout lies: two checkouts give byte-identical scripts, and so identical packages.
//
//   node admin/web/build.mjs OUTDIR VERSION  →  OUTDIR/dashboard.js, OUTDIR/connection-status.js
//
// VERSION is the program's (CMake passes PROJECT_VERSION); the scripts read it as VORN_VERSION.
// An import whose path ends in "?source" (`import workerSource from './frame-worker.js?source'`) is
// that module bundled on its own as an IIFE and handed over as a string: the page starts it from a Blob
// URL, so a worker needs no file of its own among the embedded assets.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const SOURCE_SUFFIX = '?source';
const PAGE_SCRIPTS = ['dashboard.js', 'connection-status.js'];

const common = (define, absWorkingDir) => ({
  bundle: true,
  // Paths in the output (comments, names of modules) are relative to it.
  absWorkingDir,
  format: 'iife',
  charset: 'utf8',
  target: 'es2020',
  legalComments: 'none',
  logLevel: 'silent',
  write: false,
  metafile: true,
  define,
});

function sourceTextPlugin(options, inputs) {
  return {
    name: 'source-text',
    setup(build) {
      // A module in another namespace is named in the output by its path as given here: a relative one, so that
      // the checkout's own path never lands in the bundle.
      build.onResolve({ filter: /\?source$/ }, (args) => {
        const file = path.resolve(args.resolveDir, args.path.slice(0, -SOURCE_SUFFIX.length));
        return { path: path.relative(options.absWorkingDir, file), namespace: 'source-text', pluginData: { file } };
      });
      build.onLoad({ filter: /.*/, namespace: 'source-text' }, async (args) => {
        const result = await esbuild.build({
          ...common(options.define, options.absWorkingDir),
          entryPoints: [args.pluginData.file],
          minify: options.minify,
        });
        const files = Object.keys(result.metafile.inputs).map((file) => path.resolve(options.absWorkingDir, file));
        for (const file of files) inputs.add(file);
        return { contents: 'export default ' + JSON.stringify(result.outputFiles[0].text) + ';', loader: 'js', watchFiles: files };
      });
    },
  };
}

/**
 * Bundles `entry` (a file) or `contents` (module text, its imports resolved from `resolveDir`) into an
 * IIFE; `globalName` names what it exports, `banner` goes first. Writes `outfile` when given (only when
 * its text changed); resolves with {code, inputs}. Paths in the output are relative to `absWorkingDir`.
 */
export async function bundle({
  entry, contents, resolveDir = process.cwd(), outfile, minify = false, globalName, depfile, banner, define = {},
  absWorkingDir = process.cwd(),
}) {
  const inputs = new Set();
  const result = await esbuild.build({
    ...common(define, absWorkingDir),
    ...(entry ? { entryPoints: [entry] } : { stdin: { contents, resolveDir, sourcefile: 'stdin.js', loader: 'js' } }),
    globalName,
    minify,
    banner: banner ? { js: banner } : undefined,
    plugins: [sourceTextPlugin({ minify, define, absWorkingDir }, inputs)],
  });
  for (const file of Object.keys(result.metafile.inputs)) {
    if (!file.startsWith('source-text:') && file !== '<stdin>') inputs.add(path.resolve(absWorkingDir, file));
  }
  const code = result.outputFiles[0].text;
  if (outfile) {
    fs.mkdirSync(path.dirname(outfile), { recursive: true });
    // only a changed bundle gets a new time stamp: what embeds it is not rebuilt for nothing
    const old = fs.existsSync(outfile) ? fs.readFileSync(outfile, 'utf8') : null;
    if (old !== code) fs.writeFileSync(outfile, code);
  }
  if (depfile && outfile) {
    const escape = (file) => file.replace(/([ #$\\])/g, '\\$1');
    fs.writeFileSync(depfile, escape(path.resolve(outfile)) + ': ' + [...inputs].sort().map(escape).join(' \\\n  ') + '\n');
  }
  return { code, inputs: [...inputs].sort() };
}

export async function buildPageScripts(outdir, version) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  await Promise.all(PAGE_SCRIPTS.map((name) => bundle({
    entry: path.join(here, name),
    outfile: path.join(outdir, name),
    minify: true,
    absWorkingDir: here,
    define: { VORN_VERSION: JSON.stringify(version) },
    banner: '// Built from admin/web/' + name + ' and the modules it imports; do not edit.\n\'use strict\';',
  })));
}

async function main(argv) {
  const [outdir, version, ...rest] = argv;
  if (!outdir || !version || rest.length > 0) throw new Error('usage: build.mjs OUTDIR VERSION');
  await buildPageScripts(outdir, version);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2)).catch((err) => {
    // esbuild's errors carry the file and line of each problem
    for (const e of err.errors || []) console.error(`${e.location ? `${e.location.file}:${e.location.line}: ` : ''}${e.text}`);
    if (!err.errors) console.error('build.mjs:', err.message);
    process.exit(1);
  });
}
