// The dashboard's bundle as the page loads it, with the Tools tab's rendering of a complete tool list
// timed: the first listener of the catalog is the tab's (it subscribes first, at start-up, which runs
// after this module's body), and each of its runs on a ready list goes into window.__toolRenders, with
// the style and layout it forces.
import { catalog } from '../../admin/web/tool-catalog.js';
import '../../admin/web/dashboard.js';

window.__toolRenders = [];
const subscribe = catalog.subscribe;
let first = true;
catalog.subscribe = (listener) => {
  if (!first) return subscribe(listener);
  first = false;
  return subscribe((state) => {
    if (state.status !== 'ready') return listener(state);
    const t0 = performance.now();
    listener(state);
    void document.body.offsetHeight;
    window.__toolRenders.push(performance.now() - t0);
    return undefined;
  });
};
