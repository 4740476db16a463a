// Records every page event it receives through the page API, then says it is ready.
(function () {
  const names = ['analytics-measurements-response', 'analytics-measurement-update', 'show-alert',
                 'events-response', 'delete-incidents-response', 'exemption-response',
                 'agent-feature-info'];
  const api = window.__QUENLOW__;
  for (const name of names) {
    api.event.listen(name, (e) => {
      api.core.invoke('record', { name: e.event, payload: JSON.stringify(e.payload) });
    });
  }
  api.core.invoke('ready', {});
})();
