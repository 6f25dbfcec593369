// The page's side of the frame worker (frame-worker.js): starts it from its bundled source and turns its
// messages into calls and promises. Owns the worker and the protocol, nothing that is shown: the live
// view and the wall decide what a bitmap becomes, and a bitmap the page does not take is closed here.

/** Whether this page can start the worker at all; frameClient.ready then tells whether it can stream in it. */
export function frameWorkerSupported(scope = globalThis) {
  return typeof scope.Worker === 'function' && typeof scope.createImageBitmap === 'function'
    && typeof scope.Blob === 'function' && !!scope.URL && typeof scope.URL.createObjectURL === 'function';
}

/** A dedicated worker running `source` (the worker's bundled text); its Blob URL is revoked at once. */
export function startFrameWorker(source, scope = globalThis) {
  const url = scope.URL.createObjectURL(new scope.Blob([source], { type: 'text/javascript' }));
  try {
    return new scope.Worker(url, { name: 'frames' });
  } finally {
    scope.URL.revokeObjectURL(url);
  }
}

// A worker started from a Blob URL has no base to resolve a relative URL against: resolve it here.
function absolute(url) {
  return new URL(String(url), globalThis.document ? globalThis.document.baseURI : undefined).href;
}

class GrabError extends Error {
  constructor(reason) {
    super('no frame: ' + reason);
    this.reason = reason; // 'error' | 'timeout' | 'unreadable' | 'cancelled' | 'refused' | 'ended'
  }
}

export class FrameClient {
  #worker;
  #live = null; // {id, handlers}
  #nextId = 1;
  #requests = new Map(); // requestId -> resolve
  #grabs = new Map(); // id -> {resolve, reject}
  #readyResolve;

  /**
   * `ready` resolves with true when the worker can open event streams and decode in its own scope
   * (false: use the page's own path), or false when the worker cannot start.
   */
  constructor(worker) {
    this.#worker = worker;
    this.ready = new Promise((resolve) => {
      this.#readyResolve = resolve;
    });
    worker.addEventListener('message', (event) => this.#onMessage(event.data));
    worker.addEventListener('error', (event) => {
      event.preventDefault?.();
      this.#readyResolve(false);
      this.#failAll('ended');
    });
  }

  /**
   * Opens the live stream at `url` (relative to the page's base URL), closing the one
   * before. Handlers: onOpen(), onError({readyState, received}) with `received` the frames taken from the
   * stream so far, onUnreadable(count) with the count since this open, and onFrame({bitmap, seq, mime,
   * width, height}) which returns true when the page keeps the bitmap (to show; it closes it later) and
   * false when not (closed here). `fit` ({width, height}) shrinks frames while decoding.
   */
  openLive(url, handlers, { fit } = {}) {
    const id = this.#nextId++;
    this.#live = { id, handlers };
    this.#worker.postMessage({ type: 'open', id, url: absolute(url), fit });
    return id;
  }

  /**
   * Hands `canvas` over to the worker, which then shows live frames there itself (onShown({seq, mime,
   * width, height}) instead of onFrame); the page's main thread then never touches a frame.
   */
  attachCanvas(canvas) {
    const offscreen = canvas.transferControlToOffscreen();
    this.#worker.postMessage({ type: 'attach', canvas: offscreen }, [offscreen]);
  }

  /**
   * While on, every live frame the worker shows in the handed-over canvas also comes to the page as a
   * copy: onTap({bitmap, seq, width, height}), the bitmap the handler's to close (closed here if it throws).
   */
  tapLive(on) {
    this.#worker.postMessage({ type: 'tap', on: !!on });
  }

  /** Closes the live stream; frames still on their way are dropped. The kept frame stays for saveLive(). */
  closeLive() {
    this.#live = null;
    this.#worker.postMessage({ type: 'close' });
  }

  /** Forgets the kept frame (the page no longer shows one). */
  clearLive() {
    this.#worker.postMessage({ type: 'clear' });
  }

  /** The bytes of frame `seq` as they came ({blob, mime}), or null when the worker no longer has them. */
  saveLive(seq) {
    return this.#request({ type: 'save', seq }).then((m) => (m.blob ? { blob: m.blob, mime: m.mime } : null));
  }

  /**
   * One frame of the stream at `url`: resolves with {bitmap, mime, width, height} (the caller owns the
   * bitmap) or rejects with an error whose `reason` says why. `fit` shrinks it while decoding; `signal`
   * cancels it; `timeoutMs` (5000 when absent; null for none) fails it when no frame came in time.
   */
  grab(url, { fit, timeoutMs, signal } = {}) {
    const id = this.#nextId++;
    return new Promise((resolve, reject) => {
      if (signal && signal.aborted) {
        reject(new GrabError('cancelled'));
        return;
      }
      this.#grabs.set(id, { resolve, reject });
      if (signal) signal.addEventListener('abort', () => this.#worker.postMessage({ type: 'cancel-grab', id }), { once: true });
      this.#worker.postMessage({ type: 'grab', id, url: absolute(url), fit, timeoutMs });
    });
  }

  /** The worker's counters: frames received, decoded, delivered, dropped, open streams, bitmaps held... */
  stats() {
    return this.#request({ type: 'stats' });
  }

  /** Ends the worker and with it every stream it holds, at once. */
  terminate() {
    this.#worker.terminate();
    this.#live = null;
    this.#readyResolve(false);
    this.#failAll('ended');
  }

  #request(message) {
    const requestId = this.#nextId++;
    return new Promise((resolve) => {
      this.#requests.set(requestId, resolve);
      this.#worker.postMessage({ ...message, requestId });
    });
  }

  #failAll(reason) {
    for (const { reject } of this.#grabs.values()) reject(new GrabError(reason));
    this.#grabs.clear();
    for (const resolve of this.#requests.values()) resolve({ blob: null });
    this.#requests.clear();
  }

  #onMessage(message) {
    const live = this.#live && this.#live.id === message.id ? this.#live.handlers : null;
    switch (message.type) {
      case 'ready':
        this.#readyResolve(message.eventSource && message.createImageBitmap);
        break;
      case 'frame': {
        let kept = false;
        try {
          kept = !!(live && live.onFrame && live.onFrame(message));
        } finally {
          if (!kept) message.bitmap.close();
          this.#worker.postMessage({ type: 'ack', seq: message.seq, shown: kept });
        }
        break;
      }
      case 'shown':
        if (live && live.onShown) live.onShown(message);
        break;
      case 'tap':
        try {
          if (live && live.onTap) live.onTap(message);
        } finally {
          message.bitmap.close();
        }
        break;
      case 'open':
        if (live && live.onOpen) live.onOpen();
        break;
      case 'error':
        if (live && live.onError) live.onError({ readyState: message.readyState, received: message.received });
        break;
      case 'unreadable':
        if (live && live.onUnreadable) live.onUnreadable(message.count);
        break;
      case 'grab': {
        const pending = this.#grabs.get(message.id);
        if (!pending) {
          if (message.bitmap) message.bitmap.close();
          break;
        }
        this.#grabs.delete(message.id);
        if (message.ok) pending.resolve({ bitmap: message.bitmap, mime: message.mime, width: message.width, height: message.height });
        else pending.reject(new GrabError(message.reason));
        break;
      }
      case 'saved':
      case 'stats': {
        const resolve = this.#requests.get(message.requestId);
        this.#requests.delete(message.requestId);
        if (resolve) resolve(message);
        break;
      }
      case 'refused': {
        // a request the worker could not take (a bad fit, say): a grab's promise must still settle, and
        // a live stream that never opened reads as one the browser gave up on
        const pending = message.request === 'grab' && this.#grabs.get(message.id);
        if (pending) {
          this.#grabs.delete(message.id);
          pending.reject(new GrabError('refused'));
        }
        if (message.request === 'open' && live && live.onError) live.onError({ readyState: 2, received: 0 });
        console.error('frame worker refused a request:', message.message);
        break;
      }
      default:
        break;
    }
  }
}
