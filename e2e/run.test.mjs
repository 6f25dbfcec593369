// `make run`'s script (dev/run.mjs) as a user meets it: one run per checkout, a gateway port that
// is taken, what it prints, what the gateway adds to the daemon's answers, and what it keeps.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { devDir, repoRoot } from '../dev/stack.mjs';
import { waitFor } from './support.mjs';

const NAME = 'run-test';

function startRun(env = {}) {
  const child = spawn(process.execPath, [path.join(repoRoot, 'dev', 'run.mjs')], {
    cwd: repoRoot,
    env: { ...process.env, VORN_RUN_NAME: NAME, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const run = { child, out: '', err: '' };
  child.stdout.on('data', (d) => (run.out += d));
  child.stderr.on('data', (d) => (run.err += d));
  run.exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  return run;
}

// Waits for the whole start-up text: its lines are written one by one and may arrive apart.
async function started(run) {
  await waitFor(() => /Ctrl-C stops all\)$/m.test(run.out) || run.child.exitCode !== null, {
    timeout: 20_000,
    message: 'the start-up text',
  });
  assert.equal(run.child.exitCode, null, run.err);
  return run.out.match(/^(http:\/\/\S+\/admin\/)$/m)[1];
}

async function stop(run) {
  run.child.kill('SIGINT');
  return run.exited;
}

function get(url, headers = {}) {
  return new Promise((resolve, reject) => {
    http
      .get(url, { headers }, (res) => {
        res.resume();
        res.on('end', () => resolve(res));
      })
      .on('error', reject);
  });
}

describe('make run', () => {
  test('OneRunPerCheckoutGatewayExtrasAndKeptLogs', async () => {
    const runDir = path.join(devDir, NAME);
    fs.rmSync(runDir, { recursive: true, force: true });
    const first = startRun();
    let firstStopped = false;
    try {
      const url = await started(first);
      for (const line of ['daemon socket: ', 'daemon logs: ', 'gateway logs: ']) assert.match(first.out, new RegExp(line));
      assert.ok(fs.existsSync(path.join(runDir, 'sock', 'vorn_browser', 'admin.sock')));

      // A second one in the same checkout refuses, names the first, and leaves it serving.
      const second = startRun();
      assert.equal(await second.exited, 1);
      assert.ok(second.err.includes(url) && second.err.includes(`pid ${first.child.pid}`), second.err);
      assert.ok(!/^http:/m.test(second.out), second.out);
      assert.equal((await get(url + 'health')).statusCode, 200);

      // What the gateway adds, as the platform's proxy would: the bridge stylesheet and compression;
      // and, unlike it, "no-cache" on the embedded files, so that a reload shows a rebuilt client;
      // neither header for the page itself.
      const bridge = await get(url + 'vorn-bootstrap-bridge.css');
      assert.equal(bridge.statusCode, 200);
      assert.match(bridge.headers['content-type'], /^text\/css/);
      const css = await get(url + 'css/bootstrap.min.css', { 'accept-encoding': 'gzip' });
      assert.equal(css.headers['content-encoding'], 'gzip');
      assert.equal(css.headers['cache-control'], 'no-cache');
      assert.equal((await get(url + 'js/dashboard.js')).headers['cache-control'], 'no-cache');
      const page = await get(url, { 'accept-encoding': 'gzip' });
      assert.equal(page.headers['content-encoding'], 'gzip');
      assert.equal(page.headers['cache-control'], undefined);
      assert.equal((await get(url + 'css/missing.css')).headers['cache-control'], undefined);

      assert.equal(await stop(first), 0);
      firstStopped = true;
      const said = first.out.trim().split('\n').at(-1);
      assert.match(said, /^make run: interrupted; stopped daemon, stand-in, nginx; logs kept in \S+\/logs$/);
      assert.ok(!fs.existsSync(path.join(devDir, `${NAME}.lock`)));
      assert.deepEqual(fs.readdirSync(runDir), ['logs']);

      // The next runs keep this run's logs as logs.1, then logs.2 ...; four runs later they are gone.
      fs.writeFileSync(path.join(runDir, 'logs', 'first-run'), '');
      for (const kept of ['logs.1', 'logs.2', 'logs.3', null]) {
        const again = startRun();
        await started(again);
        assert.equal(await stop(again), 0);
        const holder = fs.readdirSync(runDir).filter((d) => fs.existsSync(path.join(runDir, d, 'first-run')));
        assert.deepEqual(holder, kept ? [kept] : []);
        assert.ok(fs.existsSync(path.join(runDir, 'logs', 'nginx-error.log')));
      }
      assert.deepEqual(fs.readdirSync(runDir).sort(), ['logs', 'logs.1', 'logs.2', 'logs.3']);
    } finally {
      if (!firstStopped) await stop(first);
    }
  });

  test('TakenGatewayPortIsReportedNotServed', async () => {
    const squatter = net.createServer((s) => {
      s.on('error', () => {});
      s.end('HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nno');
    });
    await new Promise((r) => squatter.listen(0, '127.0.0.1', r));
    try {
      const run = startRun({ VORN_DEV_PORT: String(squatter.address().port) });
      assert.equal(await run.exited, 1);
      assert.ok(!/^http:/m.test(run.out), run.out);
      assert.match(run.err, /make run: the gateway on 127\.0\.0\.1:\d+ is not ours/);
      assert.match(run.err, /nginx: \[emerg\].*Address already in use/);
      assert.ok(!fs.existsSync(path.join(devDir, `${NAME}.lock`)));
    } finally {
      squatter.close();
    }
  });

  // `make dev`: a change under the watched directory rebuilds and, if the build succeeds, restarts the daemon
  // behind the same URL; a failed build leaves the running daemon serving. The build here is a stand-in command
  // that fails while a file named "broken" exists.
  test('DevRebuildsAndRestartsTheDaemonOnAChange', async () => {
    const watched = fs.mkdtempSync(path.join(devDir, 'watched-'));
    const logs = path.join(devDir, `${NAME}-home`, 'vorn', 'var', 'logs', 'vorn_browser_admin');
    fs.rmSync(logs, { recursive: true, force: true });
    const starts = () =>
      fs.existsSync(logs)
        ? fs.readdirSync(logs).reduce((n, f) => n + (fs.readFileSync(path.join(logs, f), 'utf8').match(/\tStarting Vorn/g) || []).length, 0)
        : 0;
    const run = startRun({
      VORN_DEV_WATCH: '1',
      VORN_DEV_WATCH_DIR: watched,
      VORN_DEV_BUILD: `test ! -e '${path.join(watched, 'broken')}'`,
    });
    try {
      const url = await started(run);
      await waitFor(() => run.out.includes('make dev: watching'), { message: 'the watch' });
      await waitFor(() => starts() === 1, { message: 'the first start in the log' });

      fs.writeFileSync(path.join(watched, 'broken'), '');
      fs.writeFileSync(path.join(watched, 'module.js'), 'one');
      await waitFor(() => run.err.includes('make dev: the build failed'), { message: 'the failed build' });
      assert.equal((await get(url + 'health')).statusCode, 200);

      fs.rmSync(path.join(watched, 'broken'));
      fs.writeFileSync(path.join(watched, 'module.js'), 'two');
      await waitFor(() => run.out.includes('make dev: daemon restarted with the new build'), { message: 'the restart' });
      assert.equal((await get(url + 'health')).statusCode, 200);
      await waitFor(() => starts() === 2, { message: 'the second start in the log' });
      assert.equal(run.child.exitCode, null, run.err);
      assert.equal(await stop(run), 0);
      assert.match(run.out.trim().split('\n').at(-1), /^make run: interrupted; stopped daemon, stand-in, nginx;/);
    } finally {
      if (run.child.exitCode === null) await stop(run);
      fs.rmSync(watched, { recursive: true, force: true });
    }
  });
});
