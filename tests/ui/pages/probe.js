// Runs steps the test sends and reports each outcome back through the page API.
window.probe = {
  events: {},
  run(key, fn) {
    Promise.resolve().then(fn).then(
      (value) => window.__QUENLOW__.core.invoke('report', { key, ok: true, value: value === undefined ? null : value }),
      (error) => window.__QUENLOW__.core.invoke('report', { key, ok: false, value: String(error) }));
  },
  collect(name) {
    const got = (window.probe.events[name] = []);
    return window.__QUENLOW__.event.listen(name, (e) => got.push(e.payload));
  },
};
