// The one JSON-RPC helper of the page and its one id counter, for the browser service that the proxy
// serves beside the dashboard. Owns the ids and the wire form; callers own their fallbacks.

import { messageOf } from './text.js';

let lastId = 100;

/**
 * Calls `method`; resolves to its result, rejects with "[code] message" for an error answer. A failure
 * also says where it happened: `url` (resolved), and `status` once an HTTP answer came (`rpcError` when
 * that answer was a JSON-RPC error), for the text that tells a user what went wrong.
 */
export async function rpc(method, params = {}) {
  lastId += 1;
  // Relative on purpose: the base element puts it under the gateway's mount point.
  const url = new URL('rpc', document.baseURI).href;
  let status = null;
  try {
    const response = await fetch('rpc', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', id: lastId, method, params }),
    });
    status = response.status;
    const body = await response.json();
    if (body && body.error) {
      throw Object.assign(new Error('[' + body.error.code + '] ' + body.error.message), { rpcError: true });
    }
    return body.result;
  } catch (err) {
    if (err && typeof err === 'object') Object.assign(err, { url, status });
    throw err;
  }
}

/** What a failed call means for the user: the service did not answer, or answered with an error. */
export function serviceFailureText(err) {
  const url = (err && err.url) || new URL('rpc', document.baseURI).href;
  if (err && err.rpcError) return 'The browser service at ' + url + ' answered with an error: ' + err.message;
  if (err && err.status !== null && err.status !== undefined) {
    const ok = err.status >= 200 && err.status <= 299;
    return 'The browser service did not answer at ' + url + ' (HTTP ' + err.status + (ok ? ', not a JSON answer' : '') + ')';
  }
  return 'The browser service did not answer at ' + url + ' (' + messageOf(err) + ')';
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
