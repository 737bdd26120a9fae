// Pages first opened while the back end is away: the window's pages are up,
// the server has stopped, the teacher opens 设置, 试题篮 and 自动组卷 (each
// says it cannot reach the back end) and then starts the back end from the
// settings page. Every page then loads what it needs from what was saved:
// the settings fields, the basket's paper form (title, folder, 包含答案),
// and the automatic exam's folder, placement and rule choices.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { spawn } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { openBrowser, api, createBank, importFixture, shot, goTo, toastAfter, tempDir, BIN_DIR } from './harness.mjs';

let pageServer, browser, work, dataDir, port, pwPort, server = null;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const p = srv.address().port;
      srv.close(() => resolve(p));
    });
  });
}

// The server on the window's port with the kept data folder; resolves once
// it serves. stop() ends it and waits for its exit.
function runServer() {
  const child = spawn(path.join(BIN_DIR, 'larkspan-server'),
    ['--port', String(port), '--data-dir', dataDir, '--plugin-worker-port', String(pwPort)], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, LARKSPAN_UPDATE_URL: '' },
    });
  let output = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('server did not start:\n' + output)), 30000);
    child.stderr.on('data', (d) => { output += d; });
    child.stdout.on('data', (d) => {
      output += d;
      if (/Server starting on http:\/\/127\.0\.0\.1:\d+/.test(output) && timer) {
        clearTimeout(timer);
        resolve({
          base: 'http://127.0.0.1:' + port,
          async stop() {
            if (child.exitCode !== null) return;
            const done = new Promise((r) => child.once('exit', r));
            child.kill('SIGTERM');
            await Promise.race([done, new Promise((r) => setTimeout(r, 10000))]);
            if (child.exitCode === null) { child.kill('SIGKILL'); await done; }
          },
        });
      }
    });
    child.once('exit', (code) => reject(new Error('server exited with ' + code + ':\n' + output)));
  });
}

async function healthy() {
  try {
    return (await fetch('http://127.0.0.1:' + port + '/health')).status === 200;
  } catch (e) {
    return false;
  }
}

function servePage() {
  const html = readFileSync(path.join(BIN_DIR, 'wps_addin', 'index.html'));
  const srv = http.createServer((req, res) => {
    if (req.url === '/index.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(html);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(srv)));
}

before(async () => {
  work = tempDir('lp_fe_late_');
  dataDir = path.join(work, 'data');
  port = await freePort();
  pwPort = await freePort();
  pageServer = await servePage();
  server = await runServer();
  // The window's page server, as the desktop program records it.
  writeFileSync(path.join(dataDir, 'gui_page_origin'), 'http://127.0.0.1:' + pageServer.address().port);
  browser = await openBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (pageServer) pageServer.close();
  if (server) await server.stop();
  if (work) rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

test('pages first opened while the back end is away are filled once it is started', async () => {
  const bank = await createBank(server, '物理');
  await importFixture(server, bank);
  const folder = path.join(work, '试卷');
  await api(server, 'PUT', '/api/settings', { exam_output_dir: folder, theme: 'dark', font_size: 'large', remember_settings: '1' });
  await api(server, 'PUT', '/api/basket/settings', {
    title: '期中测验', include_answer: true, include_analysis: true, answer_position: 'end', numbering_mode: 'continuous',
  });
  const types = (await api(server, 'GET', '/api/questions/types?db_path=' + encodeURIComponent(bank))).data.map((t) => t.value);
  assert.ok(types.length > 0);

  const ctx = await browser.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const starts = [];
  await ctx.exposeBinding('lpBackend', async (_source, op) => {
    if (op === 'health') return healthy();
    if (op === 'start') {
      starts.push(Date.now());
      if (!(await healthy())) server = await runServer();
      return true;
    }
    return null;
  });
  await ctx.addInitScript(({ port }) => {
    const info = async () => ({
      version: '0.5.13', port, data_dir: '/数据目录', server_exe: '/bin/larkspan-server', running: await window.lpBackend('health'),
    });
    window.larkspan = {
      api: {
        get_info: info,
        check_health: () => window.lpBackend('health'),
        check_update: async () => ({ has_update: false }),
        start: () => window.lpBackend('start'),
        stop: async () => null,
        restart: async () => null,
      },
    };
  }, { port });
  const p = await ctx.newPage();
  const errors = [];
  p.on('pageerror', (e) => errors.push(e.message));
  await p.goto('http://127.0.0.1:' + pageServer.address().port + '/index.html');
  await p.waitForFunction((b) => {
    const s = document.querySelector('section.page[data-page="question-list"] select[data-role="bank-select"]');
    return s && s.value === b;
  }, bank);

  // The back end goes away; the page learns it at its next look.
  await server.stop();
  await p.evaluate(() => window.App.updateStatus());
  assert.equal(await p.locator('#backend-text').innerText(), '后端未连接');
  await goTo(p, 'auto-exam');
  for (const name of ['question-basket', 'settings']) {
    const said = await toastAfter(p, () => goTo(p, name), 'error');
    assert.match(said, /无法连接后端服务/, name);
  }
  // As the teacher meets it: no fields, an empty paper form.
  assert.equal(await p.locator('#user-settings .field').count(), 0);
  const basket = p.locator('section.page[data-page="question-basket"]');
  assert.equal(await basket.locator('input[name="title"]').inputValue(), '');
  await shot(p, 'late-backend-settings-away');

  // 设置 → 启动后端: the settings page fills in.
  await p.locator('#backend-info').getByRole('button', { name: '启动后端' }).click();
  await p.waitForFunction(() => document.querySelectorAll('#user-settings .field').length === 4);
  assert.equal(starts.length, 1);
  const settings = p.locator('#user-settings');
  assert.equal(await settings.locator('input[name="exam_output_dir"]').inputValue(), folder);
  assert.equal(await settings.locator('select[name="theme"]').inputValue(), 'dark');
  assert.equal(await settings.locator('select[name="font_size"]').inputValue(), 'large');
  assert.equal(await settings.locator('select[name="remember_settings"]').inputValue(), '1');
  await p.waitForFunction(() => document.getElementById('backend-text').textContent === '后端运行中');
  await shot(p, 'late-backend-settings-filled');

  // The basket's paper form, from the basket's saved settings and folder.
  await goTo(p, 'question-basket');
  await p.waitForFunction(() => document.querySelector('section.page[data-page="question-basket"] input[name="title"]').value === '期中测验');
  assert.equal(await basket.locator('input[name="output_dir"]').inputValue(), folder);
  assert.equal(await basket.locator('input[name="include_answer"]').isChecked(), true);
  assert.equal(await basket.locator('input[name="include_analysis"]').isChecked(), true);
  assert.equal(await basket.locator('select[name="answer_position"]').inputValue(), 'end');
  assert.equal(await basket.locator('select[name="numbering_mode"]').inputValue(), 'continuous');
  await shot(p, 'late-backend-basket-filled');

  // The automatic exam: folder, placement and the rule's choices of its bank.
  await goTo(p, 'auto-exam');
  const auto = p.locator('section.page[data-page="auto-exam"]');
  await p.waitForFunction((f) => document.querySelector('section.page[data-page="auto-exam"] input[name="output_dir"]').value === f, folder);
  assert.equal(await auto.locator('[data-role="placement"] input[name="include_answer"]').isChecked(), true);
  assert.equal(await auto.locator('[data-role="placement"] input[name="include_analysis"]').isChecked(), true);
  assert.equal(await auto.locator('[data-role="placement"] select[name="answer_position"]').inputValue(), 'end');
  const rule = auto.locator('[data-role="rule"]');
  assert.equal(await rule.count(), 1);
  assert.equal(await rule.locator('select[name="rule_bank"]').inputValue(), bank);
  await p.waitForFunction((want) => {
    const got = [...document.querySelectorAll('section.page[data-page="auto-exam"] select[name="rule_type"] option')].map((o) => o.value);
    return want.every((t) => got.includes(t));
  }, types);

  // Input typed after the fill survives a visit to another page.
  await goTo(p, 'question-basket');
  await basket.locator('input[name="title"]').fill('不会丢的标题');
  await goTo(p, 'settings');
  await goTo(p, 'question-basket');
  assert.equal(await basket.locator('input[name="title"]').inputValue(), '不会丢的标题');
  assert.deepEqual(errors, []);
  await ctx.close();
});
