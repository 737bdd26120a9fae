// The plug-in pages' token script (plugin-page-token.js, written first into
// every plug-in page the server serves) run against stand-ins of the page's
// fetch and XMLHttpRequest: the token goes with every request to the page's
// own server, whatever form the address takes, and with none to any other;
// the page's own headers stay; without a token the script changes nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const SOURCE = path.resolve(here, '..', '..');
const SCRIPT = readFileSync(path.join(SOURCE, 'src', 'larkspan', 'gui', 'frontend', 'js', 'plugin-page-token.js'), 'utf8');
const BIN_DIR = process.env.LARKSPAN_BIN_DIR || path.join(SOURCE, 'build', 'bin');
const PAGE = 'http://127.0.0.1:9274/plugins/demo/frontend/sub/index.html';

// A page with the script run in it: every fetch and XMLHttpRequest it sends
// is recorded with its headers.
function page(token) {
  const sent = [];
  class FakeXhr {
    constructor() { this.headers = {}; }
    open(method, url) { this.url = url; this.headers = {}; }  // as a browser's open() does
    setRequestHeader(k, v) { this.headers[k] = v; }
    send() { sent.push({ kind: 'xhr', url: this.url, headers: { ...this.headers } }); }
  }
  const window = {
    fetch(input, init) {
      const headers = new Headers((init && init.headers) || (input instanceof Request ? input.headers : undefined));
      sent.push({ kind: 'fetch', url: String(input instanceof Request ? input.url : input), headers: Object.fromEntries(headers) });
      return Promise.resolve('answered');
    },
    XMLHttpRequest: FakeXhr,
  };
  const script = { getAttribute: (name) => (name === 'data-larkspan-page-token' ? token : null) };
  const context = vm.createContext({
    window, document: { currentScript: script }, location: { href: PAGE }, URL, Headers, Request, WeakSet, Object,
    XMLHttpRequest: FakeXhr,
  });
  vm.runInContext(SCRIPT, context);
  return { window, sent, Xhr: FakeXhr };
}

const TOKEN = 'demo.' + 'ab'.repeat(32);

test("every fetch to the page's own server carries the token, and none elsewhere", async () => {
  const p = page(TOKEN);
  const own = ['/__plugin__/api/demo/x', 'data.json', '../app.js', 'http://127.0.0.1:9274/__plugin__/quiz/item/7',
    new URL('http://127.0.0.1:9274/plugins/demo/frontend/a.js'), new Request('http://127.0.0.1:9274/__plugin__/y')];
  const foreign = ['http://localhost:9274/__plugin__/api/demo/x', 'http://127.0.0.1:9275/status',
    'https://127.0.0.1:9274/x', 'http://evil.example/steal', new Request('http://evil.example/r')];
  for (const input of [...own, ...foreign]) assert.equal(await p.window.fetch(input), 'answered');
  assert.equal(p.sent.length, own.length + foreign.length);
  p.sent.slice(0, own.length).forEach((r) => assert.equal(r.headers['x-larkspan-page-token'], TOKEN, r.url));
  p.sent.slice(own.length).forEach((r) => assert.equal(r.headers['x-larkspan-page-token'], undefined, r.url));
});

test("the page's own headers stay beside the token", async () => {
  const p = page(TOKEN);
  await p.window.fetch('/__plugin__/api/demo/post', { method: 'POST', headers: { 'Content-Type': 'application/json' } });
  await p.window.fetch(new Request('http://127.0.0.1:9274/x', { headers: { 'X-Mine': '1' } }));
  assert.equal(p.sent[0].headers['content-type'], 'application/json');
  assert.equal(p.sent[0].headers['x-larkspan-page-token'], TOKEN);
  assert.equal(p.sent[1].headers['x-mine'], '1');
  assert.equal(p.sent[1].headers['x-larkspan-page-token'], TOKEN);
});

test('XMLHttpRequest carries it to its own server only, as each request is opened', () => {
  const p = page(TOKEN);
  const x = new p.window.XMLHttpRequest();
  x.open('GET', '/__plugin__/api/demo/hello');
  x.send();
  x.open('GET', 'http://evil.example/');  // the same object, opened again elsewhere
  x.send();
  assert.equal(p.sent[0].headers['X-Larkspan-Page-Token'], TOKEN);
  assert.deepEqual(p.sent[1].headers, {});
});

test('without a token the page is left as it was', async () => {
  const p = page(null);
  await p.window.fetch('/__plugin__/api/demo/x');
  assert.equal(p.sent[0].headers['x-larkspan-page-token'], undefined);
});

test('the server serves the same file beside the add-in pages', () => {
  assert.equal(readFileSync(path.join(BIN_DIR, 'wps_addin', 'plugin-page-token.js'), 'utf8'), SCRIPT);
});
