// `make run`: the daemon, the stand-in browser service and the nginx gateway together, one URL,
// and everything stopped again on Ctrl-C.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { devDir, repoRoot, startStack } from './stack.mjs';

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

// A daemon stopped on purpose, to start its rebuilt binary, is not a failure.
const replaced = new Set();
function watchChild(child) {
  child.exited.then(({ code, signal }) => {
    if (stopping || replaced.has(child)) return;
    console.error(`make run: ${child.name} stopped unexpectedly (${code ?? signal}); see ${rel(path.join(stack.runDir, 'logs'))}`);
    shutdown(1);
  });
}
stack.children.forEach(watchChild);

const backend = browserService ? `browser service at ${browserService}` : 'stand-in browser service';
console.log(stack.url);
console.log(`  daemon socket: ${rel(stack.socketPath)}`);
console.log(`  daemon logs:   ${rel(path.join(home, 'vorn', 'var', 'logs'))}/`);
console.log(`  gateway logs:  ${rel(path.join(stack.runDir, 'logs'))}/ (earlier runs: logs.1 to logs.3)`);
if (stack.standinUrl) {
  console.log(`  stand-in:      ${stack.standinUrl} (its controls under /_control/)`);
  // the service's outage without taking the stack down: the stand-in drops every request until restarted
  const down = (flag) => `curl -X POST -d '{"down":${flag}}' ${stack.standinUrl}/_control/down`;
  console.log(`  outage:        ${down(true)}   (restart: ${down(false)})`);
}
console.log(`(daemon + nginx gateway + ${backend}; Ctrl-C stops all)`);

// `make dev`: every change under admin/ rebuilds the daemon (its embedded client included) and, when the build
// succeeds, starts the new binary behind the same gateway, port and URL. A failed build leaves the running one.
//   VORN_DEV_WATCH=1                  watch (make dev sets it)
//   VORN_DEV_WATCH_DIR, VORN_DEV_BUILD  what is watched and the build command (the tests of this script set them)
if (process.env.VORN_DEV_WATCH === '1') {
  const watched = process.env.VORN_DEV_WATCH_DIR || path.join(repoRoot, 'admin');
  const build = process.env.VORN_DEV_BUILD || 'cmake --build --preset release --target vorn_browser_admin';
  let building = false;
  let again = false;
  let timer = null;
  const rebuild = async () => {
    if (building) {
      again = true;
      return;
    }
    building = true;
    do {
      again = false;
      console.log(`make dev: a change under ${rel(watched)}; building...`);
      const code = await new Promise((resolve) => {
        const child = spawn(build, { cwd: repoRoot, shell: true, stdio: ['ignore', 'inherit', 'inherit'] });
        child.once('exit', (c) => resolve(c ?? 1));
        child.once('error', () => resolve(1));
      });
      if (stopping) return;
      if (code !== 0) {
        console.error(`make dev: the build failed (status ${code}); the daemon serves the previous build`);
        continue;
      }
      const old = stack.children.find((c) => c.name === 'daemon');
      replaced.add(old);
      try {
        await stack.restartDaemon();
      } catch (err) {
        console.error('make dev: ' + err.message);
        shutdown(1);
        return;
      }
      watchChild(stack.children.find((c) => c.name === 'daemon'));
      console.log(`make dev: daemon restarted with the new build; reload ${stack.url}`);
    } while (again && !stopping);
    building = false;
  };
  // Editors write a file in several steps: one build for the lot.
  fs.watch(watched, { recursive: true }, () => {
    clearTimeout(timer);
    timer = setTimeout(rebuild, 200);
  });
  console.log(`make dev: watching ${rel(watched)}/ for changes`);
}
