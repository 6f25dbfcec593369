// `make run`: the daemon, the stand-in browser service and the nginx gateway together, one URL,
// and everything stopped again on Ctrl-C.
import fs from 'node:fs';
import path from 'node:path';
import { devDir, startStack } from './stack.mjs';

const browserService = process.env.VORN_BROWSER_SERVICE || '';
// the stand-in's tools for tasks, questions, log lines and list changes, unless asked not to
process.env.VORN_STANDIN_MCP_NEW_TOOLS ??= '1';
const port = Number(process.env.VORN_DEV_PORT || 0);
const rel = (p) => path.relative(process.cwd(), p) || '.';
// Another name gives a run of its own beside `make run`'s (the tests of this script use that).
const name = process.env.VORN_RUN_NAME || 'run';
const home = path.join(devDir, name === 'run' ? 'home' : `${name}-home`);

// One `make run` per checkout: a second one would empty the first one's run directory under it.
// The lock lives outside that directory and names its owner, so a refusal can say where it runs.
const lockPath = path.join(devDir, `${name}.lock`);

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

function takeLock() {
  fs.mkdirSync(devDir, { recursive: true });
  for (;;) {
    try {
      fs.writeFileSync(lockPath, JSON.stringify({ pid: process.pid }), { flag: 'wx' });
      return;
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
    }
    let owner = {};
    try {
      owner = JSON.parse(fs.readFileSync(lockPath, 'utf8'));
    } catch {
      // half-written by an owner that is still starting, or damaged: judged by its pid below
    }
    if (owner.pid && owner.pid !== process.pid && alive(owner.pid)) {
      const where = owner.url ? `at ${owner.url}` : '(still starting)';
      console.error(`make run: already running in this checkout ${where}, pid ${owner.pid}; stop that one first`);
      console.error(`(Ctrl-C in its terminal, or kill ${owner.pid})`);
      process.exit(1);
    }
    // its owner is gone without cleaning up
    fs.rmSync(lockPath, { force: true });
  }
}

function dropLock() {
  try {
    if (JSON.parse(fs.readFileSync(lockPath, 'utf8')).pid === process.pid) fs.rmSync(lockPath, { force: true });
  } catch {
    // not there, or not ours
  }
}

takeLock();

let stack;
let stopping = false;

async function shutdown(code, why) {
  if (stopping) return;
  stopping = true;
  if (stack) {
    await stack.stop();
    if (why) console.log(`make run: ${why}; stopped ${stack.children.map((c) => c.name).join(', ')}; logs kept in ${rel(stack.runDir)}/logs`);
  }
  dropLock();
  process.exit(code);
}

process.on('SIGINT', () => shutdown(0, 'interrupted'));
process.on('SIGTERM', () => shutdown(0, 'terminated'));
process.on('SIGHUP', () => shutdown(0, 'hung up'));
// last resort if we die on an exception: take the children with us
process.on('exit', () => {
  if (stack && !stopping) stack.killNow();
  dropLock();
});

try {
  stack = await startStack({
    name,
    prefix: '/admin',
    browserService,
    port,
    home,
    bridge: true,
  });
} catch (err) {
  console.error('make run: ' + err.message);
  dropLock();
  process.exit(1);
}
fs.writeFileSync(lockPath, JSON.stringify({ pid: process.pid, url: stack.url }));

for (const child of stack.children) {
  child.exited.then(({ code, signal }) => {
    if (stopping) return;
    console.error(`make run: ${child.name} stopped unexpectedly (${code ?? signal}); see ${rel(path.join(stack.runDir, 'logs'))}`);
    shutdown(1);
  });
}

const backend = browserService ? `browser service at ${browserService}` : 'stand-in browser service';
console.log(stack.url);
console.log(`  daemon socket: ${rel(stack.socketPath)}`);
console.log(`  daemon logs:   ${rel(path.join(home, 'vorn', 'var', 'logs'))}/`);
console.log(`  gateway logs:  ${rel(path.join(stack.runDir, 'logs'))}/ (earlier runs: logs.1 to logs.3)`);
if (stack.standinUrl) console.log(`  stand-in:      ${stack.standinUrl} (its controls under /_control/)`);
if (stack.standinUrl) {
  // the service's outage without taking the stack down: the stand-in drops every request until restarted
  const down = (flag) => `curl -X POST -d '{"down":${flag}}' ${stack.standinUrl}/_control/down`;
  console.log(`  outage:        ${down(true)}   (restart: ${down(false)})`);
}
console.log(`(daemon + nginx gateway + ${backend}; Ctrl-C stops all)`);
