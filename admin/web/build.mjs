// Builds the two scripts the page loads from the modules here, as classic scripts (an IIFE each):
//   node admin/web/build.mjs OUTDIR VERSION   →   OUTDIR/dashboard.js, OUTDIR/connection-status.js
// VERSION is the program's (CMake passes PROJECT_VERSION): the scripts read it as VORN_VERSION.
// Not minified: the proxy compresses them, and a user debugging in the browser reads them.
import { build } from 'esbuild';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const [outdir, version] = process.argv.slice(2);
if (!outdir || !version) {
  console.error('usage: node build.mjs OUTDIR VERSION');
  process.exit(2);
}

const common = {
  bundle: true,
  format: 'iife',
  charset: 'utf8',
  legalComments: 'none',
  target: 'es2020',
  logLevel: 'warning',
  define: { VORN_VERSION: JSON.stringify(version) },
};

await Promise.all(['dashboard.js', 'connection-status.js'].map((entry) => build({
  ...common,
  entryPoints: [path.join(here, entry)],
  outfile: path.join(outdir, entry),
  banner: { js: '// Built from admin/web/' + entry + ' and the modules it imports; do not edit.\n\'use strict\';' },
})));
