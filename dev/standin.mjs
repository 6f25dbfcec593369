#!/usr/bin/env node
// Stand-in for the vorn_browser service: just enough of its JSON-RPC interface for the dashboard,
// with demo data that moves and a control interface that lets tests script its answers.
//
//   node dev/standin.mjs [--port N] [--host 127.0.0.1] [--static]
//   VORN_STANDIN_SESSIONS=1000 node dev/standin.mjs    many sessions (see manySessions below)
//
// Service:  POST /rpc (JSON-RPC 2.0), GET /rpc/openrpc.json, and the REST side: GET /api/sessions,
//           /api/activity, /api/activity/{browser_id} and /api/sessions/{browser_id}/pages/{page_id}/stream
//           (Server-Sent Events, one PNG screenshot per 1/fps s), and /mcp (Model Context Protocol,
//           dev/standin-mcp.mjs)
// Control:  POST /_control/<action> with a JSON body, GET /_control/log and /_control/streams
//           (see handleControl below)
import http from 'node:http';
import { fileURLToPath } from 'node:url';
import { markFrame, renderFrame } from './frames.mjs';
import { StandInMcp } from './standin-mcp.mjs';

const ACTIVITY_CAP = 100;
const DEFAULT_MAX = 50;
const DEMO_TICK_MS = 2000;
const STREAM_IDLE_COMMENT_MS = 15_000;
const STREAM_DEFAULTS = {
  form: 'dataurl', event: '', paused: false, die: null, retry: null, images: null, status: null,
  idleMs: STREAM_IDLE_COMMENT_MS,
};

const OPENRPC_DOCUMENT = {
  openrpc: '1.2.6',
  info: { title: 'Vorn Browser (stand-in)', version: '0.0.0-dev' },
  methods: [
    {
      name: 'browser_list_sessions',
      summary: 'List active browser sessions.',
      description: 'One entry per browser, each with its open pages, plus the current count and the session limit.',
      params: [],
      result: { name: 'sessions', schema: { type: 'object' } },
    },
    {
      name: 'browser_get_activity',
      summary: 'Get all recent activity log entries.',
      description: 'Oldest first, capped at 100 entries.',
      params: [],
      result: { name: 'entries', schema: { type: 'array' } },
    },
    {
      name: 'browser_get_session_activity',
      summary: 'Get the activity entries of one session.',
      params: [
        {
          name: 'browser_id',
          required: true,
          schema: { type: 'string' },
          description: 'Session whose entries are returned.',
        },
      ],
      result: { name: 'entries', schema: { type: 'array' } },
    },
    {
      name: 'browser_list',
      summary: 'List browser ids only.',
      description: 'Used by the connection-status widget.',
      params: [],
      result: { name: 'browsers', schema: { type: 'object' } },
    },
    {
      name: 'rpc.health',
      summary: 'Liveness check.',
      params: [],
      result: { name: 'health', schema: { type: 'object' } },
    },
  ],
};

const DEMO_COMMANDS = [
  ['navigate', (p) => 'url=' + p.url],
  ['screenshot', () => 'full_page=false format=png'],
  ['click', () => 'selector="button[type=submit]"'],
  ['type', () => 'selector="#search" text="release notes 2024"'],
  ['wait_for', () => 'selector=".results li" timeout_ms=5000'],
  ['evaluate', () => 'expression="document.querySelectorAll(\'a[href]\').length"'],
  ['get_content', () => 'format=markdown max_chars=20000 include_links=true include_images=false'],
  ['hover', () => 'selector="nav .menu-item:nth-child(3)"'],
];

const DEMO_URLS = [
  'https://example.com/docs/getting-started',
  'https://example.org/search?q=headless+automation',
  'https://news.example.net/',
  'https://shop.example.com/cart',
  'https://intranet.example.com/reports/weekly',
];

function clone(value) {
  return JSON.parse(JSON.stringify(value));
}

function demoData(now = Date.now()) {
  const sessions = [
    { browser_id: 'chrome-7f3a9c', pages: [{ page_id: 'page-1', url: DEMO_URLS[0] }, { page_id: 'page-2', url: DEMO_URLS[1] }] },
    { browser_id: 'chrome-b41e07', pages: [{ page_id: 'page-1', url: DEMO_URLS[2] }] },
    { browser_id: 'chrome-d92c55', pages: [] },
  ];
  const activity = [];
  let t = now - 90_000;
  const script = [
    [0, 0, 0], [0, 1, 0], [1, 0, 0], [0, 4, 0], [0, 2, 1], [1, 1, 0], [0, 6, 1], [1, 7, 0], [0, 3, 1], [1, 5, 0],
  ];
  for (const [s, c, p] of script) {
    const session = sessions[s];
    const page = session.pages[p] || session.pages[0];
    const [command, args] = DEMO_COMMANDS[c];
    t += 7_000 + c * 900;
    activity.push({ browser_id: session.browser_id, timestamp: t, command, args_summary: args(page) });
  }
  return { sessions, activity, max: DEFAULT_MAX };
}

// ---- Many sessions ----
// For trying the dashboard (and measuring it) with far more sessions than the demo has: every session gets
// one to three pages and ACTIVITY_CAP entries of its own, and the activity cap grows with the count.

const MANY_START = Date.UTC(2024, 0, 2, 12, 0, 0);

function envSessionCount() {
  const count = Number(process.env.VORN_STANDIN_SESSIONS || 0);
  return Number.isInteger(count) && count > 0 ? count : 0;
}

function manySessions(count) {
  const sessions = [];
  const activity = [];
  for (let i = 0; i < count; i += 1) {
    const id = 'chrome-' + (0x100000 + i * 7919).toString(16);
    const pages = [];
    for (let p = 0; p <= i % 3; p += 1) pages.push({ page_id: 'page-' + (i * 3 + p), url: DEMO_URLS[(i + p) % DEMO_URLS.length] });
    sessions.push({ browser_id: id, pages });
  }
  // interleaved by time, as a real service would log them
  for (let n = 0; n < ACTIVITY_CAP; n += 1) {
    for (let i = 0; i < count; i += 1) {
      const session = sessions[i];
      const [command, args] = DEMO_COMMANDS[(i + n) % DEMO_COMMANDS.length];
      const page = session.pages[n % session.pages.length];
      activity.push({ browser_id: session.browser_id, timestamp: MANY_START + n * 1000 + i, command, args_summary: args(page) });
    }
  }
  return { sessions, activity, activityCap: ACTIVITY_CAP * count, max: Math.max(DEFAULT_MAX, count) };
}

export class StandIn {
  constructor({ demo = true } = {}) {
    this.server = http.createServer((req, res) => this.#handle(req, res));
    this.demoTimer = null;
    this.tick = 0;
    this.streams = new Set();
    this.mcp = new StandInMcp(this);
    this.reset({ demo });
  }

  reset({ demo = true, sessions = envSessionCount() } = {}) {
    const data = sessions > 0 ? manySessions(sessions) : demoData();
    this.sessions = data.sessions;
    this.activity = data.activity;
    this.activityCap = data.activityCap || ACTIVITY_CAP;
    this.max = data.max;
    this.faults = new Map();
    this.down = false;
    this.openrpc = { doc: clone(OPENRPC_DOCUMENT) };
    this.log = [];
    this.releaseHeld();
    this.endStreams();
    this.streamSettings = { ...STREAM_DEFAULTS };
    this.streamRequests = [];
    this.maxOpenStreams = 0;
    this.firstFrames = new Map(); // browser_id ('*': every session) -> {delayMs, fail}
    this.mcp.reset();
    this.setDemo(demo);
  }

  addActivity(entry) {
    this.activity.push(entry);
    if (this.activity.length > this.activityCap) this.activity.splice(0, this.activity.length - this.activityCap);
  }

  endStreams() {
    for (const stream of this.streams) stream.end();
  }

  setDemo(on) {
    if (this.demoTimer) clearInterval(this.demoTimer);
    this.demoTimer = null;
    if (on) {
      this.demoTimer = setInterval(() => this.#demoStep(), DEMO_TICK_MS);
      this.demoTimer.unref();
    }
  }

  /** Answers held requests: all of them, or those of one method; `which` 'first' or 'last' picks one. */
  releaseHeld(method, which) {
    const matching = (this.held || []).filter((held) => method === undefined || held.method === method);
    const chosen = which === 'first' ? matching.slice(0, 1) : which === 'last' ? matching.slice(-1) : matching;
    this.held = (this.held || []).filter((held) => !chosen.includes(held));
    for (const held of chosen) held.release();
  }

  listen(port = 0, host = '127.0.0.1') {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, host, () => resolve(this.server.address().port));
    });
  }

  close() {
    this.setDemo(false);
    this.releaseHeld();
    this.endStreams();
    this.mcp.close();
    this.server.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  // Keeps the demo alive: activity grows on every tick, and now and then a page opens or closes.
  #demoStep() {
    this.tick += 1;
    if (this.sessions.length === 0) return;
    const session = this.sessions[this.tick % this.sessions.length];
    if (this.tick % 5 === 0) {
      if (session.pages.length < 3) {
        const n = session.pages.reduce((m, p) => Math.max(m, Number(String(p.page_id).split('-')[1]) || 0), 0) + 1;
        session.pages.push({ page_id: 'page-' + n, url: DEMO_URLS[this.tick % DEMO_URLS.length] });
      } else {
        session.pages.shift();
      }
    }
    const page = session.pages[0] || { url: DEMO_URLS[this.tick % DEMO_URLS.length] };
    const [command, args] = DEMO_COMMANDS[(this.tick * 3) % DEMO_COMMANDS.length];
    this.addActivity({ browser_id: session.browser_id, timestamp: Date.now(), command, args_summary: args(page) });
  }

  #call(method, params) {
    switch (method) {
      case 'browser_list_sessions':
        return { sessions: clone(this.sessions), count: this.sessions.length, max: this.max };
      case 'browser_get_activity':
        return clone(this.activity.slice(-ACTIVITY_CAP));
      case 'browser_get_session_activity':
        if (!params || params.browser_id === undefined) {
          throw rpcError(-32602, 'Invalid params: browser_id is required');
        }
        return clone(this.activity.filter((e) => e.browser_id === params.browser_id));
      case 'browser_list':
        return { browsers: this.sessions.map((s) => s.browser_id), count: this.sessions.length, max: this.max };
      case 'rpc.health':
        return { status: 'ok' };
      default:
        throw rpcError(-32601, 'Method not found: ' + method);
    }
  }

  async #handle(req, res) {
    const url = new URL(req.url, 'http://standin');
    const body = await readBody(req);
    try {
      if (url.pathname.startsWith('/_control/')) {
        return sendJson(res, 200, this.#handleControl(url.pathname.slice('/_control/'.length), req.method, body));
      }
      if (this.down) {
        // looks to the gateway like a service that died mid-request
        req.socket.destroy();
        return;
      }
      if (url.pathname === '/rpc/openrpc.json' && (req.method === 'GET' || req.method === 'HEAD')) {
        this.log.push({ kind: 'openrpc' });
        if (this.openrpc.nonJson) return sendText(res, 200, 'this is not JSON');
        return sendJson(res, 200, this.openrpc.doc);
      }
      if (url.pathname === '/rpc' && req.method === 'POST') {
        return await this.#handleRpc(res, body);
      }
      if (url.pathname.startsWith('/api/')) return this.#handleApi(req, res, url);
      if (url.pathname === '/mcp') return await this.mcp.handle(req, res, body);
      sendText(res, 404, 'Not found');
    } catch (err) {
      sendText(res, 400, String(err && err.message));
    }
  }

  async #handleRpc(res, body) {
    let request;
    try {
      request = JSON.parse(body);
    } catch {
      return sendJson(res, 200, { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } });
    }
    if (!request || typeof request !== 'object' || Array.isArray(request) || typeof request.method !== 'string') {
      return sendJson(res, 200, { jsonrpc: '2.0', id: null, error: { code: -32600, message: 'Invalid Request' } });
    }
    const { id = null, method, params } = request;
    this.log.push({ kind: 'rpc', id, method, params });

    const fault = this.faults.get(method);
    if (fault && fault.delayMs) await new Promise((r) => setTimeout(r, fault.delayMs));
    if (fault && fault.hold) {
      await new Promise((release) => this.held.push({ method, params, release }));
    }
    if (fault && fault.nonJson) return sendText(res, 200, '<html><body>upstream says no</body></html>');
    if (fault && fault.error) return sendJson(res, 200, { jsonrpc: '2.0', id, error: fault.error });

    try {
      sendJson(res, 200, { jsonrpc: '2.0', id, result: this.#call(method, params) });
    } catch (err) {
      if (err && err.rpc) return sendJson(res, 200, { jsonrpc: '2.0', id, error: err.rpc });
      throw err;
    }
  }

  #handleApi(req, res, url) {
    if (req.method !== 'GET' && req.method !== 'HEAD') return sendJson(res, 405, { error: 'only GET is allowed here' });
    let parts;
    try {
      parts = url.pathname.slice('/api/'.length).split('/').map(decodeURIComponent);
    } catch {
      return sendJson(res, 400, { error: 'malformed percent-encoding in ' + url.pathname });
    }
    const [what, id, pages, pageId, stream, ...rest] = parts;
    if (what === 'sessions' && parts.length === 1) return sendJson(res, 200, this.#call('browser_list_sessions'));
    if (what === 'activity' && parts.length === 1) return sendJson(res, 200, this.#call('browser_get_activity'));
    if (what === 'activity' && parts.length === 2) {
      return sendJson(res, 200, this.#call('browser_get_session_activity', { browser_id: id }));
    }
    if (what === 'sessions' && pages === 'pages' && stream === 'stream' && rest.length === 0) {
      return this.#openStream(req, res, id, pageId, url.searchParams.get('fps'));
    }
    sendJson(res, 404, { error: 'no such endpoint: ' + url.pathname });
  }

  #openStream(req, res, browserId, pageId, fpsText) {
    const record = { browser_id: browserId, page_id: pageId, fps: null, status: 200 };
    this.streamRequests.push(record);
    const refuse = (status, error) => {
      record.status = status;
      sendJson(res, status, { error });
    };
    let fps = 2;
    if (fpsText !== null) {
      const n = Number(fpsText);
      if (fpsText.trim() === '' || !Number.isFinite(n)) return refuse(400, 'fps must be a number: ' + fpsText);
      fps = Math.min(10, Math.max(1, n));
    }
    record.fps = fps;
    const session = this.sessions.find((s) => String(s.browser_id) === browserId);
    if (!session) return refuse(404, 'no such session: ' + browserId);
    if (!(session.pages || []).some((p) => String(p.page_id) === pageId)) {
      return refuse(404, 'no such page in session ' + browserId + ': ' + pageId);
    }
    if (this.streamSettings.status !== null) return refuse(this.streamSettings.status, 'refused by the test');
    const first = this.firstFrames.get(browserId) || this.firstFrames.get('*') || null;
    if (first && typeof first.fail === 'number') return refuse(first.fail, 'first frame refused by the test');

    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    const settings = this.streamSettings;
    let frames = 0;
    let idle = null;
    const write = (text) => {
      res.write(text);
      clearTimeout(idle);
      // a proxy or a browser may drop a connection that stays silent; a comment keeps it open
      idle = setTimeout(() => write(': idle\n\n'), settings.idleMs);
    };
    const entry = {
      browser_id: browserId, page_id: pageId, fps,
      send: (data, event) => write(sseMessage(data, event)),
      end: () => res.end(),
    };
    const sendFrame = () => {
      if (settings.die !== null && frames >= settings.die) return res.end();
      if (settings.paused) return;
      entry.send(this.#frameData(pageId, frames, settings), settings.event);
      frames += 1;
    };
    let tick = null;
    const run = () => {
      tick = setInterval(sendFrame, 1000 / fps);
    };
    // a first frame the test delays or fails; after it the stream goes on as usual
    let firstTimer = null;
    if (!first) run();
    else if (first.fail !== 'silent') {
      firstTimer = setTimeout(() => {
        if (first.fail === 'end') return res.end();
        if (first.fail === 'unreadable') entry.send('not a frame', settings.event);
        else sendFrame();
        run();
      }, first.delayMs);
    }
    this.streams.add(entry);
    this.maxOpenStreams = Math.max(this.maxOpenStreams, this.streams.size);
    res.on('close', () => {
      clearInterval(tick);
      clearTimeout(firstTimer);
      clearTimeout(idle);
      this.streams.delete(entry);
    });
    // the first bytes go out at once, so that the browser sees the stream open before any frame
    write(settings.retry !== null ? `retry: ${settings.retry}\n\n` : ': open\n\n');
    if (settings.die === 0) res.end();
  }

  #frameData(pageId, n, { form, images }) {
    let mime = 'image/png';
    let base64;
    if (Array.isArray(images) && images.length > 0) {
      const image = decodedImage(images, n % images.length);
      mime = image.mime;
      base64 = markFrame(image.bytes, mime, n).toString('base64');
    } else {
      base64 = renderFrame(pageId, n, new Date()).toString('base64');
    }
    if (form === 'base64') return base64;
    if (form === 'json') return JSON.stringify({ data: base64, mime });
    return `data:${mime};base64,${base64}`;
  }

  // Control actions (bodies are JSON objects):
  //   reset    {demo?: bool, sessions?: N}   demo data (or N generated sessions), no faults, empty log;
  //                                          demo motion on unless demo=false
  //   state    {sessions?, activity?, max?}  replace the data and stop the demo motion
  //   fault    {method, error?: {code, message}, nonJson?, delayMs?, hold?}  or {method, clear: true}
  //   down     {down: bool}                  drop every service request without an answer and end the open
  //                                          page streams (an outage); down: false answers again
  //   openrpc  {doc?} | {nonJson: true} | {reset: true}
  //   release  {method?, which?}             answer requests held by a "hold" fault ('first'/'last': one)
  //   log      GET: {requests, held, heldParams}; POST: clear it
  //   stream   {form?: 'dataurl'|'base64'|'json', event?, paused?, die?: frames then end (0: at once),
  //            retry?: ms sent to the browser, images?: [data URL, ...] sent in turn (each marked with its number) instead of drawn frames,
  //            status?: answer streams with this HTTP status and a JSON error,
  //            idleMs?: silence before a comment line (15 s)}
  //            settings for page streams, open ones included
  //   push     {data, event?, repeat?}       send a message as it is to every open page stream (repeat times)
  //   firstFrame {browser_ids?: [...], delayMs?, fail?}  the first frame of every stream of these sessions
  //            (absent: all sessions) comes after delayMs (default 0) instead of one frame interval;
  //            fail: 'end' ends the stream instead, 'silent' never sends a frame, 'unreadable' sends a
  //            message without a picture first, an HTTP status answers with it; {clear: true} ends all rules
  //   streams  GET: {open, maxOpen, openStreams: [{browser_id, page_id, fps}], requests: [{browser_id, page_id,
  //            fps, status}]}, maxOpen the most open at once since the last clear; POST: clear the requests
  //   mcp      settings and counts of /mcp (dev/standin-mcp.mjs); reset puts it back to its defaults
  #handleControl(action, method, raw) {
    const body = raw ? JSON.parse(raw) : {};
    switch (action) {
      case 'reset':
        this.reset({ demo: body.demo !== false, sessions: Number(body.sessions) || 0 });
        return { ok: true };
      case 'state':
        this.setDemo(false);
        if (body.sessions !== undefined) this.sessions = body.sessions;
        if (body.activity !== undefined) this.activity = body.activity;
        if (body.max !== undefined) this.max = body.max;
        return { ok: true };
      case 'fault':
        if (typeof body.method !== 'string') throw new Error('fault needs a method');
        if (body.clear) this.faults.delete(body.method);
        else this.faults.set(body.method, body);
        return { ok: true };
      case 'down':
        this.down = body.down !== false;
        // a service that stops takes its open page streams with it
        if (this.down) this.endStreams();
        return { ok: true };
      case 'openrpc':
        if (body.reset) this.openrpc = { doc: clone(OPENRPC_DOCUMENT) };
        else if (body.nonJson) this.openrpc = { nonJson: true };
        else this.openrpc = { doc: body.doc };
        return { ok: true };
      case 'release':
        this.releaseHeld(body.method, body.which);
        return { ok: true };
      case 'log':
        if (method === 'GET') {
          return { requests: this.log, held: this.held.map((h) => h.method), heldParams: this.held.map((h) => h.params) };
        }
        this.log = [];
        return { ok: true };
      case 'stream':
        for (const key of Object.keys(STREAM_DEFAULTS)) {
          if (body[key] !== undefined) this.streamSettings[key] = body[key];
        }
        return { ok: true };
      case 'push':
        for (const stream of this.streams) {
          for (let i = 0; i < (body.repeat || 1); i += 1) stream.send(body.data, body.event);
        }
        return { ok: true, sent: this.streams.size };
      case 'firstFrame':
        if (body.clear) this.firstFrames.clear();
        else for (const [id, rule] of firstFrameRules(body)) this.firstFrames.set(id, rule);
        return { ok: true };
      case 'streams':
        if (method === 'GET') {
          const openStreams = [...this.streams].map(({ browser_id, page_id, fps }) => ({ browser_id, page_id, fps }));
          return { open: this.streams.size, maxOpen: this.maxOpenStreams, openStreams, requests: this.streamRequests };
        }
        this.streamRequests = [];
        this.maxOpenStreams = this.streams.size;
        return { ok: true };
      case 'mcp':
        return this.mcp.control(method, body);
      default:
        throw new Error('unknown control action: ' + action);
    }
  }
}

// The stored images of a stream setting, decoded once: the benchmark streams them at 10 fps.
const decodedImages = new WeakMap();

function decodedImage(images, i) {
  let decoded = decodedImages.get(images);
  if (!decoded) {
    decoded = images.map((url) => {
      const match = /^data:([^;,]+);base64,(.*)$/s.exec(url);
      return { mime: match ? match[1] : 'application/octet-stream', bytes: Buffer.from(match ? match[2] : '', 'base64') };
    });
    decodedImages.set(images, decoded);
  }
  return decoded[i];
}

// The rules of a firstFrame control body, checked whole before any applies.
function firstFrameRules({ browser_ids: ids, delayMs = 0, fail = null }) {
  if (ids !== undefined && !(Array.isArray(ids) && ids.every((id) => typeof id === 'string'))) {
    throw new Error('firstFrame: browser_ids must be a list of texts');
  }
  if (!Number.isFinite(delayMs) || delayMs < 0) throw new Error('firstFrame: delayMs must be a number >= 0');
  const status = Number.isInteger(fail) && fail >= 200 && fail <= 599;
  if (fail !== null && !status && !['end', 'silent', 'unreadable'].includes(fail)) {
    throw new Error("firstFrame: fail must be 'end', 'silent', 'unreadable' or an HTTP status, not " + JSON.stringify(fail));
  }
  return (ids || ['*']).map((id) => [id, { delayMs, fail }]);
}

function sseMessage(data, event) {
  const lines = String(data).split('\n').map((line) => 'data: ' + line);
  if (event) lines.unshift('event: ' + event);
  return lines.join('\n') + '\n\n';
}

function rpcError(code, message) {
  const err = new Error(message);
  err.rpc = { code, message };
  return err;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

function sendText(res, status, text) {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

async function main() {
  const args = process.argv.slice(2);
  const option = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
  };
  const standin = new StandIn({ demo: !args.includes('--static') });
  const host = option('--host', '127.0.0.1');
  const port = await standin.listen(Number(option('--port', '0')), host);
  // The first line is read by dev/stack.mjs to learn the port.
  console.log(`standin listening on http://${host}:${port}`);
  const stop = () => standin.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  main().catch((err) => {
    console.error('standin:', err.message);
    process.exit(1);
  });
}
