// The page API, injected at document start into every page the shell shows.
(function () {
  'use strict';
  if (window.__QUENLOW_INTERNALS__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const bridge = handlers && handlers.quenlow;
  const post = bridge ? bridge.postMessage.bind(bridge) : null;

  function errorText(e) {
    if (e === undefined || e === null) return 'unknown error';
    if (typeof e === 'string') return e;
    if (typeof e.message === 'string') return e.message;
    return String(e);
  }

  function invoke(cmd, args) {
    if (!post) return Promise.reject('page API unavailable');
    let text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return post(text).then(
      (reply) => (typeof reply === 'string' && reply.length ? JSON.parse(reply) : null),
      (e) => { throw errorText(e); });
  }

  const listeners = new Map();
  let nextId = 1;
  function listen(name, handler) {
    if (typeof handler !== 'function') throw new TypeError('listen needs a function');
    const id = nextId++;
    if (!listeners.has(name)) {
      listeners.set(name, new Map());
      // The program keeps some events for a page until it listens to them: now it does.
      if (post) post(JSON.stringify({ cmd: '__event:listen', args: { event: String(name) } })).catch(() => {});
    }
    listeners.get(name).set(id, handler);
    return function unlisten() {
      const set = listeners.get(name);
      if (set) set.delete(id);
    };
  }
  function dispatch(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const [id, handler] of Array.from(set)) {
      try {
        handler({ event: name, id: id, payload: payload });
      } catch (e) {
        console.error('listener of ' + name + ' failed:', e);
      }
    }
  }

  function convertFileSrc(path, protocol) {
    return (protocol || 'asset') + '://localhost/' + encodeURIComponent(String(path));
  }

  const win = (op, args) => invoke('__window:' + op, args || {});
  const currentWindow = Object.freeze({
    show: () => win('show'),
    hide: () => win('hide'),
    close: () => win('close'),
    setFocus: () => win('set_focus'),
    center: () => win('center'),
    startDragging: () => win('start_dragging'),
    setAlwaysOnTop: (on) => win('set_always_on_top', { alwaysOnTop: !!on }),
    setSize: (size) => win('set_size', { width: Math.round(size.width), height: Math.round(size.height) }),
    setPosition: (pos) => win('set_position', { x: Math.round(pos.x), y: Math.round(pos.y) }),
    innerSize: () => win('inner_size'),
    outerSize: () => win('outer_size'),
    outerPosition: () => win('outer_position'),
    scaleFactor: () => win('scale_factor'),
    isVisible: () => win('is_visible'),
    isFocused: () => win('is_focused'),
    currentMonitor: () => win('current_monitor'),
  });

  Object.defineProperty(window, '__QUENLOW_INTERNALS__', {
    value: Object.freeze({ invoke, convertFileSrc, dispatch }),
  });
  Object.defineProperty(window, '__QUENLOW__', {
    value: Object.freeze({
      core: Object.freeze({ invoke, convertFileSrc }),
      event: Object.freeze({ listen }),
      window: Object.freeze({ getCurrentWindow: () => currentWindow }),
    }),
  });
})();
