// A page of another site, and one of this site on another port, embed
// images and scripts whose addresses are requests to the server (read
// routes naming the configuration database, a bank path not made yet,
// another program's database): the browser sends them, the server refuses
// every one before any route runs, and nothing on disk changes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { lstatSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startServer, createBank, tempDir, CHROMIUM } from './harness.mjs';
import { chromium } from 'playwright-core';

let server, pages, browser, outside, bank;

// Every entry below the folders: kind, size, time and content of a file;
// the server's log and the shared-memory index of an open database left out.
function diskState(roots) {
  const out = {};
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = path.join(dir, name);
      if (name === 'logs' || name.endsWith('-shm')) continue;
      const st = lstatSync(p);
      if (st.isDirectory()) {
        out[p] = 'dir';
        walk(p);
      } else if (st.isFile()) {
        out[p] = st.size + ' ' + st.mtimeMs + ' ' + createHash('sha256').update(readFileSync(p)).digest('hex');
      } else {
        out[p] = 'other';
      }
    }
  };
  for (const r of roots) walk(r);
  return out;
}

// The addresses a hostile page would embed.
function targets() {
  const api = server.base;
  const config = path.join(server.dataDir, 'data', 'user_config.db');
  const q = (p) => encodeURIComponent(p);
  return [
    api + '/api/knowledge/chapters?db_path=' + q(path.join(server.dataDir, 'data', 'banks') + '/../user_config.db'),
    api + '/api/banks/' + q(config) + '/stats',
    api + '/api/knowledge/chapters?db_path=' + q(path.join(outside, 'new', 'sub', 'x.lqbx')),
    api + '/api/knowledge-points/export?db_path=' + q(path.join(outside, 'foreign.lqbx')),
    api + '/api/questions?db_path=' + q(bank),
    api + '/api/settings',
  ];
}

function pageHtml(noReferrer) {
  const tags = targets().map((t, i) => (i % 2
    ? '<script src="' + t + '" onload="done()" onerror="done()"></script>'
    : '<img src="' + t + '" onload="done()" onerror="done()">')).join('\n');
  return '<!DOCTYPE html><html><head>' + (noReferrer ? '<meta name="referrer" content="no-referrer">' : '') +
    '<script>window.finished = 0; function done() { window.finished += 1; }</script></head><body>' + tags + '</body></html>';
}

before(async () => {
  server = await startServer();
  bank = await createBank(server, '外站测试');
  outside = tempDir('lp_fe_foreign_');
  execFileSync('sqlite3', [path.join(outside, 'foreign.lqbx'), 'CREATE TABLE notes (x TEXT); INSERT INTO notes VALUES (1);']);
  writeFileSync(path.join(outside, 'notes.txt'), '教师的私人笔记');
  pages = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(pageHtml(req.url.includes('no-referrer')));
  });
  await new Promise((r) => pages.listen(0, '127.0.0.1', r));
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu'] });
});

after(async () => {
  if (browser) await browser.close();
  if (pages) pages.close();
  if (server) await server.stop();
  if (outside) rmSync(outside, { recursive: true, force: true });
});

async function visit(url) {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForFunction((n) => window.finished >= n, targets().length, { timeout: 30000 });
  await page.close();
}

test('the images and scripts of foreign pages are refused and change nothing', async () => {
  const roots = [server.dataDir, outside];
  const beforeState = diskState(roots);
  const port = pages.address().port;
  // Another site (localhost is not the site of 127.0.0.1), then a page of
  // this site on another port that sends no referrer.
  await visit('http://localhost:' + port + '/page.html');
  await visit('http://127.0.0.1:' + port + '/page.html?no-referrer');
  // Every one of them was refused: two visits, each request answered 403.
  const log = server.output();
  for (const t of targets()) {
    const target = t.slice(server.base.length);
    const line = new RegExp('"GET ' + target.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + ' HTTP/1\\.1" (\\d+)', 'g');
    const statuses = [...log.matchAll(line)].map((m) => m[1]);
    assert.deepEqual(statuses, ['403', '403'], target);
  }
  assert.deepEqual(diskState(roots), beforeState);
  // The server and its configuration are as they were.
  const settings = await (await fetch(server.base + '/api/settings')).json();
  assert.equal(settings.data.last_opened_db, bank);
});
