// The first script of every plug-in page the server serves. The page runs
// sandboxed in an origin of its own, so its requests reach the server as
// any site's would ("Origin: null"); what tells them apart is the page's
// token, which the server writes into this script element's
// data-larkspan-page-token when it serves the page. This script sends it in
// X-Larkspan-Page-Token with every fetch and XMLHttpRequest the page makes
// to the server it came from, and with no request to any other address.
(function () {
  'use strict';
  var script = document.currentScript;
  var token = script && script.getAttribute('data-larkspan-page-token');
  if (!token) return;
  var name = 'X-Larkspan-Page-Token';
  var server = new URL(location.href).origin;

  function ours(url) {
    try {
      return new URL(url, location.href).origin === server;
    } catch (e) {
      return false;
    }
  }

  var fetch0 = window.fetch;
  if (fetch0) {
    window.fetch = function (input, init) {
      var isRequest = typeof Request !== 'undefined' && input instanceof Request;
      if (!ours(isRequest ? input.url : String(input))) return fetch0.call(window, input, init);
      init = Object.assign({}, init);
      var headers = new Headers(init.headers || (isRequest ? input.headers : undefined));
      headers.set(name, token);
      init.headers = headers;
      return fetch0.call(window, input, init);
    };
  }

  var proto = window.XMLHttpRequest && window.XMLHttpRequest.prototype;
  if (proto) {
    var open0 = proto.open, send0 = proto.send, mine = new WeakSet();
    proto.open = function (method, url) {
      if (ours(url)) mine.add(this);
      else mine.delete(this);
      return open0.apply(this, arguments);
    };
    proto.send = function () {
      if (mine.has(this)) this.setRequestHeader(name, token);
      return send0.apply(this, arguments);
    };
  }
})();
