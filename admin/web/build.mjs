#!/usr/bin/env node
// Bundles the page's modules into the one classic script the page loads (an IIFE: the page never sees
// the module graph), with the frame worker's code inside it as text.
//
//   node admin/web/build.mjs ENTRY OUT [--depfile FILE] [--minify]
//
// An import whose path ends in "?source" (`import workerSource from './frame-worker.js?source'`) is
// that module bundled on its own as an IIFE and handed over as a string: the page starts it from a Blob
// URL, so the worker needs no file of its own among the embedded assets. --depfile writes every input,
// the workers' included, as a Makefile rule for Ninja (CMake's DEPFILE).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const SOURCE_SUFFIX = '?source';

function sourceTextPlugin(options, inputs) {
  return {
    name: 'source-text',
    setup(build) {
      build.onResolve({ filter: /\?source$/ }, (args) => ({
        path: path.resolve(args.resolveDir, args.path.slice(0, -SOURCE_SUFFIX.length)),
        namespace: 'source-text',
      }));
      build.onLoad({ filter: /.*/, namespace: 'source-text' }, async (args) => {
        const result = await esbuild.build({
          entryPoints: [args.path],
          bundle: true,
          format: 'iife',
          write: false,
          metafile: true,
          minify: options.minify,
          logLevel: 'silent',
        });
        const files = Object.keys(result.metafile.inputs).map((file) => path.resolve(file));
        for (const file of files) inputs.add(file);
        return { contents: 'export default ' + JSON.stringify(result.outputFiles[0].text) + ';', loader: 'js', watchFiles: files };
      });
    },
  };
}

/**
 * Bundles `entry` (a file) or `contents` (module text, its imports resolved from `resolveDir`) into an
 * IIFE; `globalName` names what it exports. Writes `outfile` when given; resolves with {code, inputs}.
 */
export async function bundle({ entry, contents, resolveDir = process.cwd(), outfile, minify = false, globalName, depfile }) {
  const inputs = new Set();
  const result = await esbuild.build({
    ...(entry ? { entryPoints: [entry] } : { stdin: { contents, resolveDir, sourcefile: 'stdin.js', loader: 'js' } }),
    bundle: true,
    format: 'iife',
    globalName,
    write: false,
    metafile: true,
    minify,
    legalComments: 'none',
    logLevel: 'silent',
    plugins: [sourceTextPlugin({ minify }, inputs)],
  });
  for (const file of Object.keys(result.metafile.inputs)) {
    if (!file.startsWith('source-text:') && file !== '<stdin>') inputs.add(path.resolve(file));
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

async function main(argv) {
  const positional = [];
  let depfile;
  let minify = false;
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] === '--depfile' && i + 1 < argv.length) depfile = argv[++i];
    else if (argv[i] === '--minify') minify = true;
    else if (argv[i].startsWith('--')) throw new Error('unknown option: ' + argv[i]);
    else positional.push(argv[i]);
  }
  if (positional.length !== 2) throw new Error('usage: build.mjs ENTRY OUT [--depfile FILE] [--minify]');
  await bundle({ entry: positional[0], outfile: positional[1], depfile, minify });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2)).catch((err) => {
    // esbuild's errors carry the file and line of each problem
    for (const e of err.errors || []) console.error(`${e.location ? `${e.location.file}:${e.location.line}: ` : ''}${e.text}`);
    if (!err.errors) console.error('build.mjs:', err.message);
    process.exit(1);
  });
}
