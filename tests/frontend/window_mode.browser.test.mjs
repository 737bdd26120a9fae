// The pages as the desktop window shows them: served from a loopback origin
// of their own (recorded in the data folder as the window's page server),
// talking to the server on the port the bridge names, with the
// bridge's open and save dialogs and file copy (a stand-in bridge object whose
// file work is done by the test).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { copyFileSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startServer, openBrowser, createBank, api, shot, goTo, toastAfter, brokenImages, tempDir, BIN_DIR, FIXTURE } from './harness.mjs';

let server, pageServer, browser, page, bank, work;
const calls = [];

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
  server = await startServer();
  bank = await createBank(server, '化学');
  work = tempDir('lp_fe_window_');
  pageServer = await servePage();
  // The desktop window records its page server's origin for the server, which
  // trusts no other page.
  writeFileSync(path.join(server.dataDir, 'gui_page_origin'), 'http://127.0.0.1:' + pageServer.address().port);
  browser = await openBrowser();
  const ctx = await browser.browser.newContext({ viewport: { width: 1280, height: 800 } });
  await ctx.exposeBinding('lpBridgeFile', (_source, op, a, b) => {
    calls.push([op, a, b]);
    if (op === 'copy') { copyFileSync(a, b); return true; }
    return null;
  });
  await ctx.addInitScript(({ port, fixture, target }) => {
    const record = (name, args) => window.lpBridgeFile('call', name, JSON.stringify(args));
    window.larkspan = {
      api: {
        get_info: async () => ({ version: '0.5.13', port, data_dir: '/数据目录', server_exe: '/bin/larkspan-server', running: true }),
        check_health: async () => true,
        check_update: async () => ({ has_update: false }),
        open_file_dialog: async (types) => { await record('open_file_dialog', [types]); return fixture; },
        save_file_dialog: async (name, types, folder) => { await record('save_file_dialog', [name, types, folder]); return target; },
        copy_file: (src, dst) => window.lpBridgeFile('copy', src, dst),
        open_folder: async (p) => { await record('open_folder', [p]); return true; },
        restart: async () => { await record('restart', []); return null; },
        start: async () => null,
        stop: async () => null,
      },
    };
  }, { port: server.port, fixture: FIXTURE, target: path.join(work, '保存的试卷.docx') });
  page = await ctx.newPage();
  page.on('pageerror', (e) => browser.errors.push(e.message));
  await page.goto('http://127.0.0.1:' + pageServer.address().port + '/index.html');
  await page.waitForSelector('.nav-item.active');
});

after(async () => {
  if (browser) await browser.close();
  if (pageServer) pageServer.close();
  if (server) await server.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test('the open dialog picks the document and its questions show with the server\'s images', async () => {
  await goTo(page, 'question-input');
  const root = page.locator('section.page[data-page="question-input"]');
  await root.locator('select[data-role="bank-select"]').selectOption(bank);
  await root.getByRole('button', { name: '选择文件…' }).click();
  await page.waitForFunction((f) => document.querySelector('input[name="docx_path"]').value === f, FIXTURE);
  assert.deepEqual(JSON.parse(calls.find((c) => c[1] === 'open_file_dialog')[2]), [[['Word 文档', '*.docx']]]);
  await root.getByRole('button', { name: '解析预览' }).click();
  await page.waitForSelector('[data-role="preview-count"]');
  await root.getByRole('button', { name: '导入到题库' }).click();
  await page.waitForFunction(() => document.getElementById('import-result').textContent.includes('新增 3 题'));

  await goTo(page, 'question-list');
  await page.waitForFunction(() => document.querySelectorAll('#question-list .question-card').length === 3);
  // The stem image's link was made absolute: it loads from the server's port.
  const srcs = await page.$$eval('#question-list .question-content img', (imgs) => imgs.map((i) => i.src));
  assert.ok(srcs.length > 0);
  for (const s of srcs) assert.ok(s.startsWith(server.base + '/api/questions/'), s);
  await page.waitForFunction(() => [...document.querySelectorAll('#question-list .question-content img')].every((i) => i.complete && i.naturalWidth > 0));
  assert.deepEqual(await brokenImages(page), []);
  await shot(page, 'window-question-list');
});

test('a composed paper is saved where the save dialog points', async () => {
  await page.getByRole('button', { name: '全选本页' }).click();
  await toastAfter(page, () => page.getByRole('button', { name: '选中加入试题篮' }).click(), 'success');
  await goTo(page, 'question-basket');
  await page.waitForFunction(() => document.querySelectorAll('#basket-list .basket-item').length === 3);
  const root = page.locator('section.page[data-page="question-basket"]');
  // The folder field shows where the paper goes; the save dialog picks another.
  const folder = root.locator('input[name="output_dir"]');
  assert.equal(await folder.inputValue(), (await api(server, 'GET', '/api/config')).data.paths.documents);
  await root.locator('.output-folder').getByRole('button', { name: '选择…' }).click();
  await page.waitForFunction((w) => document.querySelector('section.page[data-page="question-basket"] input[name="output_dir"]').value === w, work);
  await root.locator('input[name="title"]').fill('单元测验');
  await root.getByRole('button', { name: '生成试卷' }).click();
  await page.waitForSelector('[data-role="paper-path"]', { timeout: 120000 });
  const made = await page.locator('[data-role="paper-path"]').innerText();
  assert.equal(path.dirname(made), work);
  assert.ok(!made.startsWith(server.dataDir), made);
  // The finished paper offers its folder.
  await root.locator('#paper-result').getByRole('button', { name: '打开文件夹' }).click();
  for (let i = 0; i < 50 && !calls.some((c) => c[1] === 'open_folder'); i++) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(JSON.parse(calls.find((c) => c[1] === 'open_folder')[2]), [made]);

  const target = path.join(work, '保存的试卷.docx');
  const message = await toastAfter(page, () => root.getByRole('button', { name: '另存为…' }).click(), 'success');
  assert.equal(message, '试卷已保存到 ' + target);
  const [name, types, dialogFolder] = JSON.parse(calls.findLast((c) => c[1] === 'save_file_dialog')[2]);
  assert.equal(name, path.basename(made));
  // The dialog opens in the paper's folder, not the program's working folder.
  assert.equal(dialogFolder, path.dirname(made));
  assert.deepEqual(types, [['Word 文档', '*.docx']]);
  assert.deepEqual(calls.find((c) => c[0] === 'copy').slice(1), [made, target]);
  assert.equal(readFileSync(target).subarray(0, 2).toString(), 'PK');
  assert.ok(readFileSync(target).equals(readFileSync(made)));
});

test('the settings page shows the back end the bridge reports and restarts it', async () => {
  await goTo(page, 'settings');
  await page.waitForFunction(() => document.getElementById('backend-info').textContent.includes('数据目录'));
  const info = await page.locator('#backend-info').innerText();
  assert.match(info, new RegExp('端口\\s+' + server.port));
  assert.match(info, /\/数据目录/);
  await page.getByRole('button', { name: '重启后端' }).click();
  for (let i = 0; i < 100 && !calls.some((c) => c[1] === 'restart'); i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(calls.some((c) => c[1] === 'restart'));
  await shot(page, 'window-settings');
  assert.deepEqual((await api(server, 'GET', '/api/basket')).data.length, 3);
  assert.deepEqual(browser.errors, []);
});

test('on a first start the pages wait for the back end, and load again when it comes back', async () => {
  const ctx = await browser.browser.newContext({ viewport: { width: 1280, height: 800 } });
  // The bridge reports the back end down until the test says otherwise, as
  // when the program is still starting the server.
  await ctx.addInitScript(({ port }) => {
    window.__up = false;
    window.larkspan = {
      api: {
        get_info: async () => ({ version: '0.5.13', port, data_dir: '/数据目录', server_exe: '/bin/larkspan-server', running: window.__up }),
        check_health: async () => window.__up,
        check_update: async () => ({ has_update: false }),
      },
    };
  }, { port: server.port });
  const p = await ctx.newPage();
  const errors = [];
  p.on('pageerror', (e) => errors.push(e.message));
  await p.goto('http://127.0.0.1:' + pageServer.address().port + '/index.html');
  await p.waitForSelector('[data-role="backend-wait"]');
  await p.waitForTimeout(2500);  // a few of its polls
  const waiting = await p.locator('#page-root').innerText();
  assert.match(waiting, /正在等待后端服务启动/);
  assert.ok(!waiting.includes('还没有题库'), waiting);
  assert.equal(await p.locator('#toast-root .toast').count(), 0);
  assert.equal(await p.locator('#backend-text').innerText(), '后端未连接');
  // A click meanwhile only chooses the page to open.
  await p.click('.nav-item[data-page="question-basket"]');
  await shot(p, 'window-waiting-for-backend');

  await p.evaluate(() => { window.__up = true; });
  await p.waitForSelector('section.page[data-page="question-basket"]:not(.hidden)');
  assert.equal(await p.locator('[data-role="backend-wait"]').count(), 0);
  assert.equal(await p.locator('#backend-text').innerText(), '后端运行中');
  await p.click('.nav-item[data-page="question-list"]');
  await p.waitForFunction((b) => document.querySelector('select[data-role="bank-select"]').value === b, bank);

  // Gone, then back after a restart with a bank made meanwhile: the pages
  // load afresh on their own.
  await p.evaluate(() => { window.__up = false; return window.App.updateStatus(); });
  const made = await createBank(server, '重启后新建');
  await api(server, 'PUT', '/api/settings', { last_opened_db: bank });
  await p.evaluate(() => { window.__up = true; return window.App.updateStatus(); });
  await p.waitForFunction((m) => [...document.querySelectorAll('select[data-role="bank-select"] option')].some((o) => o.value === m), made);
  await shot(p, 'window-backend-back');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('when another user\'s program holds the port, the window says so instead of waiting', async () => {
  const ctx = await browser.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const problem = '端口 ' + server.port + ' 已被另一位用户的程序占用，本窗口不使用该端口上的后端，以免读写他人的题库。';
  await ctx.addInitScript(({ port, problem }) => {
    window.larkspan = {
      api: {
        get_info: async () => ({ version: '0.5.13', port, data_dir: '/数据目录', server_exe: '/bin/larkspan-server', running: false, port_problem: problem }),
        check_health: async () => false,
        check_update: async () => ({ has_update: false }),
      },
    };
  }, { port: server.port, problem });
  const p = await ctx.newPage();
  const errors = [];
  p.on('pageerror', (e) => errors.push(e.message));
  await p.goto('http://127.0.0.1:' + pageServer.address().port + '/index.html');
  await p.waitForSelector('[data-role="backend-wait"][role="alert"]');
  const shown = await p.locator('#page-root').innerText();
  assert.ok(shown.includes(problem), shown);
  assert.ok(!shown.includes('正在等待后端服务启动'), shown);
  assert.ok(!shown.includes('化学'), 'no bank of the server on that port is shown');
  assert.equal(await p.locator('#backend-text').innerText(), '端口被占用');
  await shot(p, 'window-port-of-another-user');
  assert.deepEqual(errors, []);
  await ctx.close();
});
