// Lighthouse's accessibility and best-practices scores of the dashboard served through the packaged nginx
// snippet (packaging/nginx-vorn-admin.conf, its socket and service addresses pointed at a local stack), in
// Debian's chromium, dark and light. Prints each score and every failing audit with the elements it names.
//   node bench/lighthouse/run.mjs        (after a release build)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import * as chromeLauncher from 'chrome-launcher';
import lighthouse from 'lighthouse';
import { repoRoot, startStack } from '../../dev/stack.mjs';

const chromiumPath = process.env.CHROMIUM_PATH
  || (process.env.PATH || '').split(':').map((dir) => path.join(dir, 'chromium')).find((p) => fs.existsSync(p));
const nginxPath = process.env.NGINX_PATH
  || ['/usr/sbin/nginx', ...(process.env.PATH || '').split(':').map((dir) => path.join(dir, 'nginx'))].find((p) => fs.existsSync(p));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

async function waitForHttp(url) {
  for (let i = 0; i < 100; i++) {
    try {
      if ((await fetch(url)).ok) return;
    } catch {
      // not up yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('no answer from ' + url);
}

/** nginx with the packaged snippet inside a server block, in front of the stack's daemon and stand-in. */
async function startPackagedGateway(stack) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-lighthouse-'));
  const service = new URL(stack.standinUrl);
  const snippet = fs.readFileSync(path.join(repoRoot, 'packaging', 'nginx-vorn-admin.conf'), 'utf8')
    .replaceAll('unix:/run/vorn_browser/admin.sock:', 'unix:' + stack.socketPath + ':')
    .replaceAll('http://127.0.0.1:8884', 'http://' + service.host);
  fs.writeFileSync(path.join(dir, 'snippet.conf'), snippet);
  const port = await freePort();
  const user = process.getuid && process.getuid() === 0 ? 'user root;\n' : '';
  fs.writeFileSync(path.join(dir, 'nginx.conf'), `${user}daemon off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path ${dir}/client_body;
    proxy_temp_path ${dir}/proxy;
    fastcgi_temp_path ${dir}/fastcgi;
    uwsgi_temp_path ${dir}/uwsgi;
    scgi_temp_path ${dir}/scgi;
    types { text/html html; }
    server {
        listen 127.0.0.1:${port};
        include ${dir}/snippet.conf;
    }
}
`);
  const nginx = spawn(nginxPath, ['-p', dir + '/', '-c', path.join(dir, 'nginx.conf')], { stdio: 'inherit' });
  const url = `http://127.0.0.1:${port}/admin/`;
  await waitForHttp(url + 'health');
  return {
    url,
    stop: () => new Promise((resolve) => {
      nginx.once('exit', resolve);
      nginx.kill('SIGTERM');
    }).then(() => fs.rmSync(dir, { recursive: true, force: true })),
  };
}

const stack = await startStack({ name: 'lighthouse', demo: true });
let gateway;
let chrome;
try {
  gateway = await startPackagedGateway(stack);
  for (const scheme of ['dark', 'light']) {
    // the page starts in the colour mode the browser prefers: --force-dark-mode makes that dark
    chrome = await chromeLauncher.launch({
      chromePath: chromiumPath,
      chromeFlags: [
        '--headless', '--disable-gpu', '--no-first-run',
        // as root, chromium starts only without its sandbox (Playwright does the same for the browser tests)
        ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
        ...(scheme === 'dark' ? ['--force-dark-mode'] : []),
      ],
    });
    const result = await lighthouse(gateway.url, {
      port: chrome.port,
      output: 'json',
      logLevel: 'error',
      onlyCategories: ['accessibility', 'best-practices'],
      formFactor: 'desktop',
      screenEmulation: { mobile: false, width: 1280, height: 860, deviceScaleFactor: 1, disabled: false },
    }, {
      extends: 'lighthouse:default',
      settings: { emulatedUserAgent: false },
    }, undefined);
    const { lhr } = result;
    console.log(`${scheme}: lighthouse ${lhr.lighthouseVersion}, chromium ${lhr.environment.hostUserAgent.match(/Chrome\/(\S+)/)?.[1]}`);
    for (const id of ['accessibility', 'best-practices']) {
      const category = lhr.categories[id];
      console.log(`  ${category.title}: ${Math.round(category.score * 100)}`);
      for (const ref of category.auditRefs) {
        const audit = lhr.audits[ref.id];
        if (ref.weight === 0 || audit.score === null || audit.score === 1) continue;
        const items = (audit.details && audit.details.items) || [];
        console.log(`    failing: ${ref.id} (${audit.title})`);
        for (const item of items.slice(0, 12)) {
          const node = item.node || {};
          console.log(`      ${node.selector || item.source?.url || item.description || JSON.stringify(item).slice(0, 120)}${node.explanation ? ': ' + node.explanation.split('\n').slice(-1)[0] : ''}`);
        }
      }
    }
    await chrome.kill();
    chrome = null;
  }
} finally {
  if (chrome) await chrome.kill();
  if (gateway) await gateway.stop();
  await stack.stop();
}
