// Starts and stops the local stack: the daemon on its Unix socket, the stand-in browser service
// (unless a real one is given) and nginx as the gateway in front of both. Used by dev/run.mjs
// and by the browser tests, so both exercise the same wiring.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const devDir = path.join(repoRoot, 'build', 'dev');

const STARTUP_TIMEOUT_MS = 15_000;
const STOP_TIMEOUT_MS = 5_000;
// A run directory keeps the logs of this many earlier runs beside its own, as logs.1 (newest) ...
const KEPT_RUN_LOGS = 3;
const isLogDir = (entry) => /^logs(\.\d+)?$/.test(entry);

function removeAllButLogs(runDir) {
  for (const entry of fs.readdirSync(runDir)) {
    if (!isLogDir(entry)) fs.rmSync(path.join(runDir, entry), { recursive: true, force: true });
  }
}

// Empties a run directory for a new run: the previous runs' logs move down one place (the oldest
// goes), everything else goes.
function clearRunDir(runDir) {
  fs.mkdirSync(runDir, { recursive: true });
  removeAllButLogs(runDir);
  fs.rmSync(path.join(runDir, `logs.${KEPT_RUN_LOGS}`), { recursive: true, force: true });
  for (let i = KEPT_RUN_LOGS - 1; i >= 0; i--) {
    const from = path.join(runDir, i ? `logs.${i}` : 'logs');
    if (fs.existsSync(from)) fs.renameSync(from, path.join(runDir, `logs.${i + 1}`));
  }
}

function httpGet(options) {
  return new Promise((resolve, reject) => {
    const req = http.get({ timeout: 2000, ...options }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (body += chunk));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', reject);
  });
}

// Something else may hold the port (nginx then retries its bind for a while and gives up): only
// the daemon's own /health body through the gateway shows that the gateway is ours.
async function checkGateway({ port, prefix, socketPath, nginx, errorLog }) {
  const own = await httpGet({ socketPath, path: '/health' });
  let seen;
  try {
    const got = await httpGet({ host: '127.0.0.1', port, path: `${prefix}/health` });
    if (got.status === 200 && got.body === own.body) return;
    seen = `answered ${got.status}`;
  } catch (err) {
    seen = err.message;
  }
  // nginx writes why it cannot serve before it gives up; wait a moment for that line.
  const deadline = Date.now() + 3000;
  let why = '';
  while (!why && Date.now() < deadline) {
    const log = fs.existsSync(errorLog) ? fs.readFileSync(errorLog, 'utf8') : '';
    why = log.split('\n').find((line) => /\[(emerg|alert|crit)\]/.test(line)) || '';
    if (!why) await new Promise((r) => setTimeout(r, 100));
  }
  await nginx.stop();
  throw new Error(
    `the gateway on 127.0.0.1:${port} is not ours (${prefix}/health ${seen})` +
      (why ? `; nginx: ${why.replace(/^\S+ \S+ /, '')}` : ''),
  );
}

export function daemonPath() {
  return process.env.VORN_ADMIN_BIN || path.join(repoRoot, 'build', 'release', 'admin', 'vorn_browser_admin');
}

function nginxPath() {
  if (process.env.NGINX_PATH) return process.env.NGINX_PATH;
  for (const dir of (process.env.PATH || '').split(':').concat(['/usr/sbin', '/sbin'])) {
    const candidate = path.join(dir, 'nginx');
    if (fs.existsSync(candidate)) return candidate;
  }
  throw new Error('nginx not found (install it with `make deps`, or set NGINX_PATH)');
}

// A quoted nginx string; nginx would expand "$" as a variable, so refuse it rather than mangle it.
function nginxQuote(value) {
  if (value.includes('$')) throw new Error('a "$" cannot be written into the nginx configuration: ' + value);
  return '"' + value.replace(/\\/g, '\\\\').replace(/"/g, '\\"') + '"';
}

export function renderNginxConfig(fields) {
  const template = fs.readFileSync(path.join(repoRoot, 'dev', 'nginx.conf.template'), 'utf8');
  return template.replace(/@([A-Z_]+)@/g, (whole, name) => {
    if (!(name in fields)) throw new Error('nginx template field without a value: ' + name);
    return fields[name];
  });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function connectOnce(target) {
  return new Promise((resolve) => {
    const socket = net.connect(target);
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Start-up readiness: retried until the service accepts a connection or its process ends.
async function waitUntilAccepting(target, child, what) {
  const deadline = Date.now() + STARTUP_TIMEOUT_MS;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`${what} exited during start-up (${child.exitCode ?? child.signalCode})`);
    }
    if (await connectOnce(target)) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`${what} did not start accepting connections within ${STARTUP_TIMEOUT_MS} ms`);
}

class Child {
  constructor(name, command, args, options) {
    this.name = name;
    // Own process group: a Ctrl-C in the terminal reaches only the supervisor, which stops us in order.
    this.proc = spawn(command, args, { detached: true, ...options });
    this.exited = new Promise((resolve) => this.proc.once('exit', (code, signal) => resolve({ code, signal })));
    this.proc.once('error', () => {});
  }

  get pid() {
    return this.proc.pid;
  }

  get running() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }

  async stop(signal = 'SIGTERM') {
    if (this.running) {
      try {
        process.kill(this.proc.pid, signal);
      } catch {
        // already gone
      }
    }
    const timer = setTimeout(() => this.killNow(), STOP_TIMEOUT_MS);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }

  // The whole group: a killed nginx master would otherwise leave its worker behind.
  killNow() {
    if (!this.running) return;
    try {
      process.kill(-this.proc.pid, 'SIGKILL');
    } catch {
      this.proc.kill('SIGKILL');
    }
  }
}

async function startStandIn(runDir, { demo }) {
  const log = fs.openSync(path.join(runDir, 'logs', 'standin.log'), 'a');
  const args = [path.join(repoRoot, 'dev', 'standin.mjs'), '--port', '0'];
  if (!demo) args.push('--static');
  const child = new Child('stand-in', process.execPath, args, { stdio: ['ignore', 'pipe', log] });
  fs.closeSync(log);
  const lines = readline.createInterface({ input: child.proc.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('stand-in did not report its port')), STARTUP_TIMEOUT_MS);
    lines.once('line', (line) => {
      clearTimeout(timer);
      const match = /listening on (http:\/\/\S+)/.exec(line);
      if (match) resolve(match[1]);
      else reject(new Error('unexpected stand-in output: ' + line));
    });
    child.exited.then(() => reject(new Error('stand-in exited during start-up')));
  });
  lines.close();
  child.proc.stdout.resume();
  return { child, url };
}

/**
 * Starts daemon, stand-in (unless `browserService` is given) and nginx.
 *
 * Options:
 *   name            run directory under build/dev/ (stop() leaves only its logs/, and the
 *                   logs.1 ... of earlier runs)
 *   prefix          mount point at the gateway, e.g. "/admin" (no trailing slash)
 *   forwardedPrefix X-Forwarded-Prefix value sent to the daemon (defaults to prefix)
 *   browserService  base URL of a real browser service (its /rpc and /rpc/openrpc.json are used)
 *   home            HOME for the daemon (its logs go to $HOME/vorn/var/logs); default <run dir>/logs/home
 *   port            gateway port; 0 picks a free one
 *   demo            stand-in demo motion (default true)
 *   bridge          serve dev/vorn-bootstrap-bridge.css as the platform's proxy would (default
 *                   false: the browser tests check that the page does without it)
 */
export async function startStack(options = {}) {
  const {
    name = 'stack',
    prefix = '/admin',
    forwardedPrefix = prefix,
    browserService = '',
    port = 0,
    demo = true,
    bridge = false,
  } = options;
  if (!/^\/[A-Za-z0-9._~\/-]*[A-Za-z0-9._~-]$/.test(prefix)) {
    throw new Error('the gateway prefix must look like /admin (no trailing slash): ' + prefix);
  }
  const daemonBin = daemonPath();
  if (!fs.existsSync(daemonBin)) {
    throw new Error(`daemon not built: ${daemonBin} (run \`make build\`, or set VORN_ADMIN_BIN)`);
  }

  const runDir = path.join(devDir, name);
  clearRunDir(runDir);
  for (const sub of ['logs', 'nginx', 'sock']) fs.mkdirSync(path.join(runDir, sub), { recursive: true });
  const home = options.home || path.join(runDir, 'logs', 'home');
  fs.mkdirSync(home, { recursive: true });
  const socketPath = path.join(runDir, 'sock', 'vorn_browser', 'admin.sock');

  const children = [];
  let daemon = null;
  const stop = async () => {
    // gateway first, so nothing reaches a half-stopped backend
    const results = {};
    for (const child of children.slice().reverse()) results[child.name] = await child.stop();
    // the logs stay for a look afterwards; everything else of the run goes
    removeAllButLogs(runDir);
    return results;
  };

  try {
    const daemonOut = fs.openSync(path.join(runDir, 'logs', 'daemon.out'), 'a');
    daemon = new Child('daemon', daemonBin, [], {
      stdio: ['ignore', daemonOut, daemonOut],
      env: { ...process.env, HOME: home, VORN_SOCKET_DIR: path.join(runDir, 'sock') },
    });
    fs.closeSync(daemonOut);
    children.push(daemon);
    await waitUntilAccepting({ path: socketPath }, daemon.proc, 'the daemon');

    let rpcUpstream = browserService.replace(/\/+$/, '');
    let standin = null;
    if (!rpcUpstream) {
      standin = await startStandIn(runDir, { demo });
      children.push(standin.child);
      rpcUpstream = standin.url;
    }
    if (!/^https?:\/\/[^\s;{}'"]+$/.test(rpcUpstream)) {
      throw new Error('the browser service must be given as http://host:port: ' + rpcUpstream);
    }

    const gatewayPort = port || (await freePort());
    const conf = renderNginxConfig({
      // a root master would hand its workers to "nobody", who cannot reach our socket
      USER_LINE: process.getuid && process.getuid() === 0 ? 'user root;' : '',
      RUN_DIR: runDir,
      LISTEN: `127.0.0.1:${gatewayPort}`,
      PREFIX: prefix,
      FORWARDED_PREFIX: nginxQuote(forwardedPrefix),
      RPC_UPSTREAM: rpcUpstream,
      SOCKET: socketPath,
      BRIDGE: bridge
        ? `    location = ${prefix}/vorn-bootstrap-bridge.css {\n` +
          `      alias ${path.join(repoRoot, 'dev', 'vorn-bootstrap-bridge.css')};\n` +
          '      default_type text/css;\n' +
          '    }\n'
        : '    # (no bridge stylesheet: the page does without it)\n',
    });
    const confPath = path.join(runDir, 'nginx.conf');
    fs.writeFileSync(confPath, conf);
    const nginxOut = fs.openSync(path.join(runDir, 'logs', 'nginx.out'), 'a');
    const nginx = new Child(
      'nginx',
      nginxPath(),
      ['-p', path.join(runDir, 'nginx') + '/', '-c', confPath, '-e', path.join(runDir, 'logs', 'nginx-error.log')],
      { stdio: ['ignore', nginxOut, nginxOut] },
    );
    fs.closeSync(nginxOut);
    children.push(nginx);
    await waitUntilAccepting({ host: '127.0.0.1', port: gatewayPort }, nginx.proc, 'nginx');
    await checkGateway({
      port: gatewayPort,
      prefix,
      socketPath,
      nginx,
      errorLog: path.join(runDir, 'logs', 'nginx-error.log'),
    });

    return {
      url: `http://127.0.0.1:${gatewayPort}${prefix}/`,
      origin: `http://127.0.0.1:${gatewayPort}`,
      standinUrl: standin ? standin.url : null,
      socketPath,
      runDir,
      children,
      stop,
      killNow: () => children.forEach((c) => c.killNow()),
      // Lets a test take the daemon away (and bring it back) behind a running gateway.
      async stopDaemon() {
        return daemon.stop();
      },
      async restartDaemon() {
        if (daemon.running) await daemon.stop();
        const out = fs.openSync(path.join(runDir, 'logs', 'daemon.out'), 'a');
        const next = new Child('daemon', daemonBin, [], {
          stdio: ['ignore', out, out],
          env: { ...process.env, HOME: home, VORN_SOCKET_DIR: path.join(runDir, 'sock') },
        });
        fs.closeSync(out);
        children[children.indexOf(daemon)] = next;
        daemon = next;
        await waitUntilAccepting({ path: socketPath }, next.proc, 'the daemon');
      },
    };
  } catch (err) {
    await stop();
    throw err;
  }
}
