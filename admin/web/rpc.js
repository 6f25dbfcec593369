// The one JSON-RPC helper of the page and its one id counter, for the browser service that the proxy
// serves beside the dashboard. Owns the ids and the wire form; callers own their fallbacks.

let lastId = 100;

/** Calls `method`; resolves to its result, rejects with "[code] message" for an error answer. */
export async function rpc(method, params = {}) {
  lastId += 1;
  // Relative on purpose: the base element puts it under the gateway's mount point.
  const response = await fetch('rpc', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: lastId, method, params }),
  });
  const body = await response.json();
  if (body && body.error) {
    throw new Error('[' + body.error.code + '] ' + body.error.message);
  }
  return body.result;
}

/** `rpc`, with `fallback` in place of a failure, which goes to the console after `consoleText`. */
export async function rpcOr(method, params, fallback, consoleText) {
  try {
    return await rpc(method, params);
  } catch (err) {
    console.error(consoleText, err);
    return fallback;
  }
}
