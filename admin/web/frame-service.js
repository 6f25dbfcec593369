// The page's one frame worker, shared by the live view and the wall: one worker per page whatever
// shows frames, each stream's failures kept to that stream (the worker keeps the live stream and every
// grab apart, so a grab that fails never touches the live view). Started by the first part that asks.
import { FrameClient, frameWorkerSupported, startFrameWorker } from './frame-client.js';
import workerSource from './frame-worker.js?source';

let shared = null;

/**
 * The shared worker's client: {client, ready}. `ready` resolves with the client when the worker can
 * open event streams and decode in its scope, or with null where it cannot (then each part uses its
 * own fallback); `client` is null where no worker can start at all.
 */
export function frameService() {
  if (shared !== null) return shared;
  let client = null;
  if (frameWorkerSupported()) {
    try {
      client = new FrameClient(startFrameWorker(workerSource));
    } catch (err) {
      client = null;
    }
  }
  const ready = client === null ? Promise.resolve(null) : client.ready.then((ok) => {
    if (ok) return client;
    client.terminate();
    return null;
  });
  shared = { client, ready };
  return shared;
}
