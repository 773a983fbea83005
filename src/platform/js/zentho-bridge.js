// Page side of the desktop layer, run at document start in every page of the app scheme.
// It defines window.__ZENTHO__: invoke (the command channel), listen/emit (events), and
// turns window.alert / window.confirm into native dialogs and links with target "_blank"
// into the system browser. The ES module api.js wraps it for the front end.
(function () {
  'use strict';
  if (window.__ZENTHO__) return;
  var label = window.__ZENTHO_LABEL__ || '';
  var listeners = new Map(); // event -> Map(id -> handler)
  var nextId = 1;

  function invoke(cmd, args) {
    var body;
    var type;
    if (args instanceof ArrayBuffer) { body = new Uint8Array(args); type = 'application/octet-stream'; }
    else if (args instanceof Uint8Array) { body = args; type = 'application/octet-stream'; }
    else { body = JSON.stringify(args === undefined ? {} : args); type = 'application/json'; }
    return fetch('/__zentho_ipc/' + encodeURIComponent(cmd), {
      method: 'POST',
      headers: { 'Content-Type': type },
      body: body,
      cache: 'no-store'
    }).then(function (res) {
      var kind = res.headers.get('Content-Type') || '';
      if (!res.ok) return res.text().then(function (t) { throw t; });
      if (kind.indexOf('application/octet-stream') === 0)
        return res.arrayBuffer().then(function (b) { return new Uint8Array(b); });
      return res.text().then(function (t) { return t === '' ? null : JSON.parse(t); });
    });
  }

  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Map());
    var id = nextId++;
    listeners.get(event).set(id, handler);
    return function unlisten() {
      var m = listeners.get(event);
      if (m) m.delete(id);
    };
  }

  function dispatch(event, payload) {
    var m = listeners.get(event);
    if (!m) return;
    Array.from(m.values()).forEach(function (h) {
      try { h({ event: event, payload: payload, windowLabel: label }); }
      catch (e) { console.error(e); }
    });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target: target, event: event, payload: payload === undefined ? null : payload });
  }

  window.__ZENTHO__ = Object.freeze({
    label: label,
    invoke: invoke,
    listen: listen,
    emit: emit,
    emitTo: emitTo,
    __dispatch: dispatch
  });

  // Native dialogs instead of the page's own: alert returns at once, confirm gives a promise.
  window.alert = function (message) {
    invoke('plugin:dialog|message', { message: String(message === undefined ? '' : message) })
      .catch(function () {});
  };
  window.confirm = function (message) {
    return invoke('plugin:dialog|confirm', { message: String(message === undefined ? '' : message) });
  };

  // Links with target "_blank" to the web, mail or phone open in the system's handler.
  function onClick(e) {
    var el = e.target;
    while (el && el.nodeType === 1) {
      if (el.tagName === 'A' || el.tagName === 'a') {
        var href = el.href || '';
        if (href !== '' && /^(https?:\/\/|mailto:|tel:)/.test(href) && el.target === '_blank') {
          e.preventDefault();
          invoke('plugin:shell|open', { path: href }).catch(function () {});
        }
        return;
      }
      el = el.parentElement;
    }
  }
  function attach() { document.body && document.body.addEventListener('click', onClick); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', attach);
  else attach();
})();
