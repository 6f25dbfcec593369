// `make run`: the daemon, the stand-in browser service and the nginx gateway together, one URL,
// and everything stopped again on Ctrl-C.
import path from 'node:path';
import { devDir, startStack } from './stack.mjs';

const browserService = process.env.VORN_BROWSER_SERVICE || '';
const port = Number(process.env.VORN_DEV_PORT || 0);

let stack;
let stopping = false;

async function shutdown(code) {
  if (stopping) return;
  stopping = true;
  if (stack) await stack.stop();
  process.exit(code);
}

process.on('SIGINT', () => shutdown(0));
process.on('SIGTERM', () => shutdown(0));
process.on('SIGHUP', () => shutdown(0));
// last resort if we die on an exception: take the children with us
process.on('exit', () => stack && !stopping && stack.killNow());

try {
  stack = await startStack({
    name: 'run',
    prefix: '/admin',
    browserService,
    port,
    home: path.join(devDir, 'home'),
  });
} catch (err) {
  console.error('make run: ' + err.message);
  process.exit(1);
}

for (const child of stack.children) {
  child.exited.then(({ code, signal }) => {
    if (stopping) return;
    console.error(`make run: ${child.name} stopped unexpectedly (${code ?? signal}); see ${path.join(stack.runDir, 'logs')}`);
    shutdown(1);
  });
}

const backend = browserService ? `browser service at ${browserService}` : 'stand-in browser service';
console.log(stack.url);
console.log(`(daemon + nginx gateway + ${backend}; logs in ${path.relative(process.cwd(), devDir)}/; Ctrl-C stops all)`);
