// The one JSON-RPC helper of the page and its one id counter, for the browser service that the proxy
// serves beside the dashboard. Owns the ids, the wire form and what a failure is told as; callers own
// their fallbacks.

import { messageOf } from './text.js';

let lastId = 100;

// What a failed call was, for the text that tells the user (serviceFailureText):
//   'network'   no HTTP answer (refused, reset, offline)
//   'redirect'  an HTTP redirect, refused: the page never follows the service elsewhere
//   'gateway'   502/503/504 without a JSON body: the proxy answered, the service behind it did not
//   'routing'   404, or a JSON document that is no JSON-RPC answer: the proxy sends `rpc` elsewhere
//   'not-json'  any other answer whose body is not JSON
//   'rpc'       a JSON-RPC error object
export const FAILURE_KINDS = Object.freeze(['network', 'redirect', 'gateway', 'routing', 'not-json', 'rpc']);

const GATEWAY_STATUSES = [502, 503, 504];

function failure(message, kind, fields = {}) {
  return Object.assign(new Error(message), { kind, rpcError: kind === 'rpc' }, fields);
}

/**
 * Turns one HTTP answer (`status`, `type` as fetch gives it, the body as text) into the call's
 * result, or throws the failure with its kind. Pure: the unit tests call it without a network.
 */
export function readAnswer({ status, type, text }) {
  let body;
  let json = true;
  try {
    body = JSON.parse(text);
  } catch (err) {
    json = false;
  }
  return classifyAnswer({ status, type, json, body });
}

/**
 * The kind of an HTTP answer that cannot be what was asked for, by its status and whether its body was
 * JSON: 'redirect', 'gateway', 'routing' or 'not-json'; null when the body has to be read to tell.
 */
export function answerFailureKind({ status, type, json }) {
  if (type === 'opaqueredirect' || (status >= 300 && status <= 399)) return 'redirect';
  if (json) return null;
  if (GATEWAY_STATUSES.includes(status)) return 'gateway';
  if (status === 404) return 'routing';
  return 'not-json';
}

/** readAnswer() for a body already read: `json` says whether it was JSON, `body` is its value. */
export function classifyAnswer({ status, type, json, body }) {
  const kind = answerFailureKind({ status, type, json });
  if (kind === 'redirect') throw failure('redirect not followed', 'redirect', { status });
  // never a parser's message: it would quote the proxy's error page at the user
  if (kind === 'not-json') throw failure('HTTP ' + status + ', not a JSON document', 'not-json', { status });
  if (kind) throw failure('HTTP ' + status, kind, { status });
  if (body && typeof body === 'object' && body.error) {
    const { code, message } = body.error;
    throw failure('[' + code + '] ' + message, 'rpc', { status });
  }
  // JSON, but not from a JSON-RPC service: what the proxy routes `rpc` to is something else
  if (!body || typeof body !== 'object' || Array.isArray(body) || (!('result' in body) && body.jsonrpc === undefined)) {
    throw failure('HTTP ' + status + ', not a JSON-RPC answer', 'routing', { status });
  }
  return body.result;
}

/**
 * Calls `method`; resolves to its result, rejects with "[code] message" for an error answer. A failure
 * also says where it happened and what it was: `url` (resolved), `kind` (FAILURE_KINDS), and `status`
 * once an HTTP answer came (`rpcError` when that answer was a JSON-RPC error).
 */
// An answer whose body is not JSON is a failure to report, not an exception: `json` says which it was.
export async function readJsonBody(response) {
  try {
    return { json: true, body: await response.json() };
  } catch (err) {
    return { json: false, body: undefined };
  }
}

export async function rpc(method, params = {}) {
  lastId += 1;
  // Relative on purpose: the base element puts it under the gateway's mount point.
  const url = new URL('rpc', document.baseURI).href;
  let status = null;
  try {
    let response;
    try {
      response = await fetch('rpc', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ jsonrpc: '2.0', id: lastId, method, params }),
        // a redirect would take the call, and the operator's power over every session, elsewhere
        redirect: 'manual',
      });
    } catch (err) {
      throw Object.assign(err && typeof err === 'object' ? err : new Error(String(err)), { kind: 'network' });
    }
    status = response.status;
    const { json, body } = await readJsonBody(response);
    return classifyAnswer({ status, type: response.type, json, body });
  } catch (err) {
    if (err && typeof err === 'object') Object.assign(err, { url, status: err.status ?? status });
    throw err;
  }
}

// Who a failure text is about: the browser service (`rpc`, the default), or the dashboard's own server
// (its `health`), which the proxy serves from the same origin.
export const BROWSER_SERVICE = Object.freeze({ name: 'The browser service', routeTo: 'the browser service', path: 'rpc' });
export const DASHBOARD = Object.freeze({ name: 'The dashboard', routeTo: 'the dashboard', path: 'health' });

/**
 * What a failed call means for the user: who did not answer, or what came instead of an answer.
 * `err` carries `kind` (FAILURE_KINDS), `url` and `status` as rpc() sets them.
 */
export function serviceFailureText(err, who = BROWSER_SERVICE) {
  const url = (err && err.url) || new URL(who.path, document.baseURI).href;
  const status = err && err.status;
  switch (err && err.kind) {
    case 'rpc':
      return who.name + ' at ' + url + ' answered with an error: ' + err.message;
    case 'redirect':
      return who.name + ' at ' + url + ' answered with a redirect; not followed';
    case 'gateway':
      return who.name + ' did not answer behind the proxy at ' + url + ' (HTTP ' + status + ')';
    case 'routing':
      return who.name + ' did not answer at ' + url + ' (HTTP ' + status + '); the proxy must route '
        + new URL(url).pathname + ' to ' + who.routeTo;
    case 'not-json':
      return 'HTTP ' + status + ' from ' + url + ', not a JSON document';
    default:
      return who.name + ' did not answer at ' + url + ' (' + messageOf(err) + ')';
  }
}

/**
 * `rpc`, with `fallback` in place of a failure, which goes to the console after `consoleText`;
 * `onFailure(err)` hears of it, `onSuccess()` of an answer.
 */
export async function rpcOr(method, params, fallback, consoleText, { onFailure, onSuccess } = {}) {
  try {
    const result = await rpc(method, params);
    if (onSuccess) onSuccess();
    return result;
  } catch (err) {
    console.error(consoleText, err);
    if (onFailure) onFailure(err);
    return fallback;
  }
}
