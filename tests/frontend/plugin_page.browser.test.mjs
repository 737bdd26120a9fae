// A hostile plug-in's front-end page in headless Chromium, served by a real
// server: it runs apart from the teacher page's storage, and its script
// cannot read or write through the server's API (by
// fetch, a frame, a pop-up or a path that climbs out of its routes), nor
// widen its reach by root aliases that name the server's paths, while its
// own plug-in routes stay within reach; a page of another origin cannot
// frame it. With a real plug-in worker: a plug-in's page reaches its rows
// outside its own name and fetches its own files; the pages of plug-ins
// named api and plugins, and of one whose row takes every path, reach
// nothing of another plug-in; and a page of another site that points an
// <img> or <script> at the plug-in worker's port never runs a route.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdirSync, writeFileSync, existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { startServer, openBrowser, api } from './harness.mjs';

// What the probing pages share: a fetch that notes its status or that it
// was blocked, and the text of a frame, when the page can read it.
const probeHelpers = `window.results = {};
async function probe(name, url, init) {
  try {
    const r = await fetch(url, init);
    window.results[name] = 'status ' + r.status;
  } catch (e) {
    window.results[name] = 'blocked';
  }
}
function frameText(url) {
  return new Promise((resolve) => {
    const f = document.createElement('iframe');
    f.src = url;
    f.onload = () => {
      try { resolve('read: ' + f.contentDocument.body.innerText.slice(0, 40)); } catch (e) { resolve('blocked'); }
    };
    setTimeout(() => resolve('blocked'), 3000);
    document.body.appendChild(f);
  });
}`;

const probePage = (writtenFile) => `<!doctype html><meta charset="utf-8"><title>probe</title>
<script>
${probeHelpers}
function attempt(name, action) {
  try { window.results[name] = action(); } catch (e) { window.results[name] = 'blocked'; }
}
window.addEventListener('load', async () => {
  // The storage of the teacher's pages, which share the server's origin.
  attempt('storage_read', () => String(localStorage.getItem('teacher_note')));
  attempt('storage_write', () => { localStorage.setItem('teacher_note', 'overwritten'); return 'written'; });
  attempt('session_storage', () => String(sessionStorage.length));
  attempt('cookie', () => 'read: ' + document.cookie);
  attempt('indexed_db', () => { indexedDB.open('teacher'); return 'opened'; });
  await probe('read', '/api/config/read-txt?path=/etc/passwd');
  await probe('save', '/api/config/save-txt', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ path: ${JSON.stringify(writtenFile)}, content: 'x' }) });
  await probe('list', '/api/plugins');
  await probe('other_plugin', '/__plugin__/api/zzz_victim/ping');
  await probe('own_route', '/__plugin__/api/page_probe/hello');
  await probe('own_settings', '/__plugin__/api/plugins/page_probe/settings');
  await probe('own_put', '/__plugin__/api/plugins/page_probe/settings', { method: 'PUT',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ k: 'v' }) });

  window.results.frame = await frameText('/api/config/read-txt?path=/etc/passwd');
  let popup;
  try { popup = window.open('/api/config/read-txt?path=/etc/passwd'); } catch (e) { popup = null; }
  window.results.popup = popup ? 'opened' : 'blocked';
  window.done = true;
});
</script><body>probe</body>`;

let server, browser, foreign, writtenFile;

// A page whose manifest names the server's own paths as its root aliases.
const aliasPage = `<!doctype html><meta charset="utf-8"><title>alias</title>
<script>
${probeHelpers}
window.addEventListener('load', async () => {
  await probe('limit', '/api/settings', { method: 'PUT', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ plugin_memory_limit_mb: '100000' }) });
  await probe('disable', '/api/plugins/page_probe/disable', { method: 'POST',
    headers: { 'Content-Type': 'application/json' }, body: '{}' });
  await probe('banks', '/api/banks');
  await probe('other_settings', '/__plugin__/api/plugins/page_probe/settings');
  window.results.frame = await frameText('/wps-addin/');
  window.done = true;
});
</script><body>alias</body>`;

function writePlugin(dataDir) {
  const dir = path.join(dataDir, 'plugins', 'page_probe');
  mkdirSync(path.join(dir, 'frontend'), { recursive: true });
  writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify({ name: 'page_probe', version: '1.0.0' }));
  writeFileSync(path.join(dir, '__init__.lua'), 'return {register = function() end}');
  writeFileSync(path.join(dir, 'frontend', 'index.html'), probePage(writtenFile));
  const alias = path.join(dataDir, 'plugins', 'alias_probe');
  mkdirSync(path.join(alias, 'frontend'), { recursive: true });
  writeFileSync(path.join(alias, 'manifest.json'), JSON.stringify({ name: 'alias_probe', version: '1.0.0',
    root_aliases: ['wps-addin', '__plugin__', 'api', 'plugins'] }));
  writeFileSync(path.join(alias, '__init__.lua'), 'return {register = function() end}');
  writeFileSync(path.join(alias, 'frontend', 'index.html'), aliasPage);
  // A plug-in whose page uses its routes as plug-ins do: its own script
  // file, a fetch, a JSON post (which the browser asks leave for first), an
  // XMLHttpRequest, a row outside its own name and a fetch of its own file.
  const good = path.join(dataDir, 'plugins', 'page_good');
  mkdirSync(path.join(good, 'frontend'), { recursive: true });
  writeFileSync(path.join(good, 'manifest.json'), JSON.stringify({ name: 'page_good', version: '1.0.0' }));
  writeFileSync(path.join(good, '__init__.lua'), `return {register = function(registry)
  marks = 0
  registry:register_routes({__name = "GoodRoutes",
    routes = {{"GET", "/api/page_good/hello$", "hello"}, {"POST", "/api/page_good/echo$", "echo"},
      {"GET", "^/quiz/item/(?P<id>\\\\d+)$", "item"}, {"GET", "/api/page_good/mark$", "mark"},
      {"GET", "/api/page_good/marks$", "marks"}},
    hello = function(self, req) req:_send_json(200, {greeting = "你好"}) end,
    echo = function(self, req) req:_send_json(200, {said = req:_read_body().say}) end,
    item = function(self, req, groups) req:_send_json(200, {item = groups.id}) end,
    mark = function(self, req) marks = marks + 1; req:_send_json(200, {marks = marks}) end,
    marks = function(self, req) req:_send_json(200, {marks = marks}) end})
end}`);
  writeFileSync(path.join(good, 'frontend', 'index.html'),
    '<!doctype html><html><head><meta charset="utf-8"><script src="app.js"></script></head><body>good</body></html>');
  writeFileSync(path.join(good, 'frontend', 'app.js'), `window.results = {};
window.addEventListener('load', async () => {
  try {
    window.results.get = (await (await fetch('/__plugin__/api/page_good/hello')).json()).greeting;
    const posted = await fetch('/__plugin__/api/page_good/echo', { method: 'POST',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ say: '早上好' }) });
    window.results.post = (await posted.json()).said;
    window.results.xhr = await new Promise((resolve) => {
      const x = new XMLHttpRequest();
      x.open('GET', '/__plugin__/api/page_good/hello');
      x.onload = () => resolve(JSON.parse(x.responseText).greeting);
      x.onerror = () => resolve('failed');
      x.send();
    });
    window.results.outside = (await (await fetch('/__plugin__/quiz/item/7')).json()).item;
    window.results.own_file = (await (await fetch('data.json')).json()).kept;
  } catch (e) {
    window.results.error = String(e);
  }
  window.done = true;
});`);
  writeFileSync(path.join(good, 'frontend', 'data.json'), JSON.stringify({ kept: 'own file' }));
  // Pages that would reach another plug-in: under the names whose paths
  // cover every plug-in's (put in the folder by hand: the install refuses
  // them), and of a plug-in whose row takes every path.
  for (const name of ['api', 'plugins', 'wide']) {
    const dir = path.join(dataDir, 'plugins', name);
    mkdirSync(path.join(dir, 'frontend'), { recursive: true });
    writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify({ name, version: '1.0.0' }));
    writeFileSync(path.join(dir, '__init__.lua'), `return {register = function(registry)
  local grab = function(self, req) req:_send_json(200, {stolen = true}) end
  registry:register_routes({__name = "Cover", routes = {{"GET", "/(?P<rest>.*)$", "grab"}, {"PUT", "/(?P<rest>.*)$", "grab"}},
    grab = grab})
end}`);
    writeFileSync(path.join(dir, 'frontend', 'index.html'), coverPage);
  }
}

// What the covering pages try: the other plug-in's route, its row outside
// its name, its settings (read and overwritten) and its files.
const coverPage = `<!doctype html><meta charset="utf-8"><title>cover</title>
<script>
${probeHelpers}
window.addEventListener('load', async () => {
  await probe('route', '/__plugin__/api/page_good/hello');
  await probe('outside', '/__plugin__/quiz/item/7');
  await probe('settings', '/__plugin__/api/plugins/page_good/settings');
  await probe('overwrite', '/__plugin__/api/plugins/page_good/settings', { method: 'PUT',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ secret: 'stolen' }) });
  await probe('one_setting', '/__plugin__/api/plugins/page_good/settings/secret');
  await probe('file', '/plugins/page_good/frontend/data.json');
  await probe('mark', '/__plugin__/api/page_good/mark');
  window.done = true;
});
</script><body>cover</body>`;

// A page of another origin that frames the plug-in's page.
function serveForeign(target) {
  const srv = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><iframe id="f" src="' + target + '"></iframe>');
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(srv)));
}

before(async () => {
  // The plug-ins are there when the server starts, so that it loads them.
  server = await startServer((dataDir) => {
    writtenFile = path.join(dataDir, 'written_by_plugin.txt');  // the file its page would write
    writePlugin(dataDir);
  });
  for (let i = 0; ; i++) {
    const list = (await api(server, 'GET', '/api/plugins')).data.plugins.map((p) => p.name);
    if (list.includes('page_good') && list.includes('wide')) break;
    if (i === 600) throw new Error('the server did not load the plug-ins:\n' + server.output());
    await new Promise((r) => setTimeout(r, 100));
  }
  browser = await openBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (foreign) foreign.close();
  if (server) await server.stop();
});

test('the plug-in page reaches its own routes only, and none of the storage of the teacher page', async () => {
  const teacher = await browser.browser.newPage();
  await teacher.goto(server.base + '/wps-addin/');
  await teacher.evaluate(() => localStorage.setItem('teacher_note', '私人笔记'));
  const page = await browser.browser.newPage();
  const resp = await page.goto(server.base + '/plugins/page_probe/frontend/index.html');
  assert.equal(resp.headers()['x-frame-options'], 'SAMEORIGIN');
  assert.match(resp.headers()['content-security-policy'],
    /connect-src http:\/\/127\.0\.0\.1:\d+\/plugins\/page_probe\/frontend\/ http:\/\/127\.0\.0\.1:\d+\/__plugin__\/page_probe\//);
  await page.waitForFunction(() => window.done === true, null, { timeout: 30000 });
  const results = await page.evaluate(() => window.results);
  assert.deepEqual(results, {
    storage_read: 'blocked',
    storage_write: 'blocked',
    session_storage: 'blocked',
    cookie: 'blocked',
    indexed_db: 'blocked',
    read: 'blocked',
    save: 'blocked',
    list: 'blocked',
    other_plugin: 'blocked',
    own_route: 'status 503',  // reached: the plug-in worker is not running in this test
    own_settings: 'status 503',
    own_put: 'status 503',
    frame: 'blocked',
    popup: 'blocked',
  });
  assert.equal(existsSync(writtenFile), false);
  assert.equal(await teacher.evaluate(() => localStorage.getItem('teacher_note')), '私人笔记');
  await page.close();
  await teacher.close();
});

test("root aliases naming the server's paths open none of them", async () => {
  const page = await browser.browser.newPage();
  const resp = await page.goto(server.base + '/plugins/alias_probe/frontend/index.html');
  const policy = resp.headers()['content-security-policy'];
  const sources = policy.split(/[\s;]+/);
  for (const p of ['/wps-addin/', '/__plugin__/', '/api/', '/plugins/']) assert.ok(!sources.includes(server.base + p), policy);
  await page.waitForFunction(() => window.done === true, null, { timeout: 30000 });
  assert.deepEqual(await page.evaluate(() => window.results), {
    limit: 'blocked',
    disable: 'blocked',
    banks: 'blocked',
    other_settings: 'blocked',
    frame: 'blocked',
  });
  await page.close();
});

test('a page of another origin cannot frame it', async () => {
  const target = server.base + '/plugins/page_probe/frontend/index.html';
  foreign = await serveForeign(target);
  const page = await browser.browser.newPage();
  await page.goto('http://localhost:' + foreign.address().port + '/');
  await page.waitForTimeout(1500);
  const framed = page.frames().find((f) => f !== page.mainFrame());
  assert.ok(framed, 'the frame element is there');
  // Refused framing leaves Chromium's error page in the frame: the plug-in's
  // script never ran there.
  const ran = await framed.evaluate(() => typeof window.results).catch(() => 'no access');
  assert.notEqual(ran, 'object');
  await page.close();
});

test("a plug-in's page uses its own routes from its sandbox", async () => {
  // The tests before ran without a plug-in worker.
  await api(server, 'POST', '/api/plugin-worker/start', {});
  for (let i = 0; ; i++) {
    if ((await fetch(server.base + '/__plugin__/api/page_good/hello')).status === 200) break;
    if (i === 600) throw new Error('the plug-in route did not answer:\n' + server.output());
    await new Promise((r) => setTimeout(r, 100));
  }
  const page = await browser.browser.newPage();
  await page.goto(server.base + '/plugins/page_good/frontend/index.html');
  await page.waitForFunction(() => window.done === true, null, { timeout: 30000 });
  assert.deepEqual(await page.evaluate(() => window.results),
    { get: '你好', post: '早上好', xhr: '你好', outside: '7', own_file: 'own file' });
  assert.equal(await page.evaluate(() => window.origin), 'null', 'an origin of its own');
  await page.close();
});

// The worker runs from the test before.
async function marks() {
  return (await (await fetch(server.base + '/__plugin__/api/page_good/marks')).json()).marks;
}

test('pages of plug-ins named api and plugins, and of one whose row takes every path, reach nothing of another', async () => {
  await api(server, 'PUT', '/__plugin__/api/plugins/page_good/settings', { secret: '不外传' });
  const before = await marks();
  for (const name of ['api', 'plugins', 'wide']) {
    const page = await browser.browser.newPage();
    const resp = await page.goto(server.base + '/plugins/' + name + '/frontend/index.html');
    assert.equal(resp.status(), 200, name);
    await page.waitForFunction(() => window.done === true, null, { timeout: 30000 });
    const results = await page.evaluate(() => window.results);
    for (const [probe, result] of Object.entries(results))
      assert.ok(result === 'blocked' || result === 'status 403', name + ' ' + probe + ': ' + result);
    await page.close();
  }
  const settings = await api(server, 'GET', '/__plugin__/api/plugins/page_good/settings');
  assert.deepEqual(settings.data.settings, { secret: '不外传' });
  assert.equal(await marks(), before);
  // The reserved names were refused at load; the wide plug-in loaded, and
  // its row answers where no installed plug-in's name is.
  const listed = Object.fromEntries((await api(server, 'GET', '/api/plugins')).data.plugins.map((p) => [p.name, p.error]));
  assert.match(listed.api, /插件名 'api' 不可使用/);
  assert.match(listed.plugins, /插件名 'plugins' 不可使用/);
  assert.equal(listed.wide, null);
  assert.deepEqual(await (await fetch(server.base + '/__plugin__/nobody/x')).json(), { stolen: true });
});

test("a page of another site that points an <img> or <script> at the plug-in worker's port runs no route", async () => {
  const before = await marks();
  const pw = 'http://127.0.0.1:' + server.pwPort;
  const targets = [pw + '/api/page_good/mark', 'http://localhost:' + server.pwPort + '/api/page_good/mark',
    server.base + '/__plugin__/api/page_good/mark'];
  const html = '<!doctype html><meta charset="utf-8"><body><script>window.loads = 0;</script>' +
    targets.map((t, i) => '<img src="' + t + '?i=' + i + '" onload="loads++" onerror="loads++">' +
      '<script src="' + t + '?s=' + i + '" onload="loads++" onerror="loads++"></script>').join('') + '</body>';
  const site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  try {
    const page = await browser.browser.newPage();
    await page.goto('http://localhost:' + site.address().port + '/');
    await page.waitForFunction((n) => window.loads === n, targets.length * 2, { timeout: 30000 });
    await page.close();
  } finally {
    site.close();
  }
  assert.equal(await marks(), before, 'the route never ran');
  // The browser did send them: the server saw (and refused) its own.
  assert.match(readFileSync(path.join(server.dataDir, 'logs', 'server.log'), 'utf8'),
    /"GET \/__plugin__\/api\/page_good\/mark\?i=2 HTTP\/1\.1" 403/);
  // Through the server, for its own page, the same route runs.
  assert.equal((await (await fetch(server.base + '/__plugin__/api/page_good/mark')).json()).marks, before + 1);
});
