// 界面主题 and 字号 in a real browser: saved on the settings page they change
// the pages at once, stay after a reload and in a fresh browser (read from
// the stored settings), and in the window the bridge's settings apply them
// before the back end answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { startServer, openBrowser, createBank, api, shot, goTo, toastAfter, BIN_DIR } from './harness.mjs';

let server, browser, page;

before(async () => {
  server = await startServer();
  await createBank(server, '语文');
  browser = await openBrowser();
  page = await browser.page(server.base + '/wps-addin/');
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

// What the reader sees: the root's attributes, the page's colours and sizes.
const looks = (p) => p.evaluate(() => {
  const css = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
  return {
    theme: document.documentElement.dataset.theme,
    fontSize: document.documentElement.dataset.fontSize,
    background: css('body', 'backgroundColor'),
    text: css('body', 'color'),
    size: css('body', 'fontSize'),
    heading: css('section.page:not(.hidden) h2', 'fontSize'),
  };
});

test('the stored theme and font size are applied to the pages, at once and after a reload', async () => {
  await goTo(page, 'question-list');
  assert.deepEqual(await looks(page), {
    theme: 'light', fontSize: 'normal', background: 'rgb(245, 247, 250)', text: 'rgb(31, 41, 51)', size: '14px', heading: '20px',
  });

  await goTo(page, 'settings');
  const fields = page.locator('#user-settings');
  await fields.locator('select[name="theme"]').selectOption('dark');
  await fields.locator('select[name="font_size"]').selectOption('large');
  assert.equal(await toastAfter(page, () => page.getByRole('button', { name: '保存设置' }).click(), 'success'), '设置已更新');
  const dark = { theme: 'dark', fontSize: 'large', background: 'rgb(21, 27, 36)', text: 'rgb(228, 233, 240)', size: '16px', heading: '23px' };
  assert.deepEqual(await looks(page), dark);
  const stored = (await api(server, 'GET', '/api/settings')).data;
  assert.deepEqual([stored.theme, stored.font_size], ['dark', 'large']);
  await shot(page, 'appearance-dark-settings');
  await goTo(page, 'question-list');
  await shot(page, 'appearance-dark-list');

  await page.reload();
  await page.waitForSelector('.nav-item.active');
  await goTo(page, 'question-list');
  assert.deepEqual(await looks(page), dark);

  // A browser that never saw the page takes them from the stored settings.
  const fresh = await browser.browser.newPage({ viewport: { width: 1280, height: 800 } });
  fresh.on('pageerror', (e) => browser.errors.push(e.message));
  await fresh.goto(server.base + '/wps-addin/#question-input');
  await fresh.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  await fresh.waitForSelector('section.page[data-page="question-input"]');
  assert.deepEqual(await looks(fresh), dark);
  await shot(fresh, 'appearance-dark-input');
  await fresh.close();

  // Set back elsewhere (another page of the add-in, say): a reload follows.
  await api(server, 'PUT', '/api/settings', { theme: 'light', font_size: 'small' });
  await page.reload();
  await page.waitForSelector('.nav-item.active');
  await page.waitForFunction(() => document.documentElement.dataset.fontSize === 'small');
  const small = await looks(page);
  assert.deepEqual([small.theme, small.background, small.size], ['light', 'rgb(245, 247, 250)', '13px']);
});

test('in the window the bridge\'s settings apply before the back end answers', async () => {
  // The window's page from a loopback origin of its own, with a bridge whose
  // back end is not up yet.
  const html = readFileSync(path.join(BIN_DIR, 'wps_addin', 'index.html'));
  const srv = http.createServer((req, res) => {
    res.writeHead(req.url === '/index.html' ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(req.url === '/index.html' ? html : '');
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const ctx = await browser.browser.newContext({ viewport: { width: 1024, height: 700 } });
  await ctx.addInitScript(() => {
    const settings = { theme: 'dark', font_size: 'large' };
    window.larkspan = {
      api: {
        get_info: async () => ({ version: '0.5.13', port: 9, data_dir: '/数据目录', server_exe: '', running: false }),
        check_health: async () => false,
        get_user_setting: async (key) => (key in settings ? settings[key] : null),
      },
    };
  });
  const win = await ctx.newPage();
  win.on('pageerror', (e) => browser.errors.push(e.message));
  try {
    await win.goto('http://127.0.0.1:' + srv.address().port + '/index.html');
    await win.waitForSelector('[data-role="backend-wait"]');
    await win.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    assert.equal(await win.evaluate(() => document.documentElement.dataset.fontSize), 'large');
    assert.equal(await win.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(21, 27, 36)');
    await shot(win, 'appearance-window-waiting');
  } finally {
    await ctx.close();
    srv.close();
  }
  assert.deepEqual(browser.errors, []);
});
