window.__QUENLOW__.core.invoke('report', {
  key: 'ready:' + document.title,
  ok: true,
  value: {
    inlineRan: !!window.inlineRan,
    inlineStyle: getComputedStyle(document.getElementById('styled')).color,
    api: typeof window.__QUENLOW__.core.invoke,
  },
});
