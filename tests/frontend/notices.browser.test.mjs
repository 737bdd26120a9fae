// What the change log and the plug-in notices say, in a real browser: the
// change log names each question by its stem (drawn when it holds formulas)
// and each actor in Chinese; plug-in notices speak of plug-ins by their
// display names, in Chinese, for installing, enabling, disabling and a
// refused enable; the settings page lists each plug-in once, also when its
// list loads overlap.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { startServer, openBrowser, createBank, listQuestions, api, shot, goTo, toastAfter, tempDir, FIXTURE } from './harness.mjs';

let server, browser, page, bank, work;

// A plug-in archive made with zip(1): a manifest and an entry that
// registers nothing.
function pluginZip(name, display, requires) {
  const dir = path.join(work, name);
  mkdirSync(dir, { recursive: true });
  const manifest = { name, version: '1.0.0', display_name: display };
  if (requires) manifest.requires = { plugins: requires };
  writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify(manifest));
  writeFileSync(path.join(dir, '__init__.lua'), 'return { register = function(registry) end }\n');
  const zip = path.join(work, name + '.zip');
  execFileSync('zip', ['-q', '-r', zip, name], { cwd: work });
  return zip;
}

before(async () => {
  work = tempDir('lp_fe_notices_');
  server = await startServer();
  bank = await createBank(server, '物理');
  browser = await openBrowser();
  page = await browser.page(server.base + '/wps-addin/');
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test('the change log names questions by their stems and actors in Chinese', async () => {
  // Stored by the add-in's batch import, one edited and one deleted by the
  // teacher, one made by hand.
  const preview = (await api(server, 'POST', '/api/questions/parse-docx', { path: FIXTURE })).data;
  await api(server, 'POST', '/api/questions/batch-import', { db_path: bank, questions: preview.questions, source_docx_path: FIXTURE });
  await api(server, 'POST', '/api/questions', {
    db_path: bank, content_opc: '<w:p xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:r><w:t>光在真空中的速度约为多少？</w:t></w:r></w:p>',
  });
  const items = (await listQuestions(server, bank)).items;
  const edited = items.find((q) => q.preview_text.includes('红色方块'));
  await api(server, 'PUT', '/api/questions/' + edited.id + '/edit', { db_path: bank, difficulty: '难' });
  const gone = items.find((q) => q.preview_text.includes('计算'));
  await api(server, 'DELETE', '/api/questions/' + gone.id);

  await goTo(page, 'change-log');
  await page.waitForFunction(() => document.querySelectorAll('#change-log-table [data-role="actor"]').length >= 6);
  const rows = await page.$$eval('#change-log-table tr', (trs) => trs.slice(1).map((tr) => ({
    action: tr.cells[1].innerText, record: tr.querySelector('[data-role="record"]').innerText,
    field: tr.querySelector('[data-role="field"]').innerText, actor: tr.querySelector('[data-role="actor"]').innerText,
  })));
  const actors = [...new Set(rows.map((r) => r.actor))].sort();
  assert.deepEqual(actors, ['批量导入', '用户'].sort());
  // No record is shown as an id; the edited question by its stem.
  for (const r of rows) assert.ok(!/[0-9a-f]{8}-[0-9a-f]{4}-/.test(r.record), r.record);
  const edit = rows.find((r) => r.field === '难度');
  assert.equal(edit.actor, '用户');
  assert.match(edit.record, /红色方块的边数/);
  assert.ok(rows.some((r) => r.action === '删除' && /计算/.test(r.record)), JSON.stringify(rows));
  assert.ok(rows.some((r) => r.action === '新增' && /光在真空中的速度/.test(r.record) && r.actor === '用户'), JSON.stringify(rows));
  // The stem with a formula is drawn in its record cell.
  await page.waitForFunction(() => [...document.querySelectorAll('#change-log-table [data-role="record"]')].some((c) => c.querySelector('math msqrt')));
  await shot(page, 'change-log-records');
});

test('plug-in notices use display names and Chinese', async () => {
  await api(server, 'POST', '/api/plugins/install', { path: pluginZip('score_tool', '成绩分析') });
  await api(server, 'POST', '/api/plugins/install', { path: pluginZip('report_pack', '报告生成', { score_tool: '' }) });
  await goTo(page, 'settings');
  const list = page.locator('#plugin-list');
  await list.locator('[data-plugin="report_pack"]').waitFor();
  const seen = [];
  const notice = async (action, level) => { const t = await toastAfter(page, action, level); seen.push(t); return t; };
  const open = async (name) => {
    await list.locator('[data-plugin="' + name + '"]').getByRole('button', { name: '设置' }).click();
    return page.locator('.modal').last();
  };

  let dialog = await open('score_tool');
  assert.match(await dialog.innerText(), /插件设置：成绩分析/);
  assert.equal(await notice(() => dialog.getByRole('button', { name: '停用' }).click(), 'success'),
    '插件“成绩分析”已停用，依赖它的 1 个插件也随之停用：报告生成，插件服务正在后台更新…');
  await page.waitForFunction(() => document.querySelector('#plugin-list [data-plugin="score_tool"]').innerText.includes('未启用'));

  // Its dependant cannot be enabled while it is off.
  dialog = await open('report_pack');
  const refused = await notice(() => dialog.getByRole('button', { name: '启用' }).click(), 'error');
  assert.equal(refused, '无法启用插件“报告生成”，以下依赖未满足:“成绩分析”（插件已被用户禁用）');
  await dialog.getByRole('button', { name: '关闭' }).click();

  dialog = await open('score_tool');
  assert.equal(await notice(() => dialog.getByRole('button', { name: '启用' }).click(), 'success'),
    '插件“成绩分析”已启用，插件服务正在后台更新…');

  // Installing from the page's own file picker.
  await page.locator('#plugin-list').waitFor();
  await page.locator('input[name="plugin_zip"]').setInputFiles(pluginZip('grade_book', '成绩册'));
  assert.equal(await notice(() => page.getByRole('button', { name: '安装插件' }).click(), 'success'),
    '插件“成绩册” 1.0.0 已安装，插件服务正在后台更新…');
  await list.locator('[data-plugin="grade_book"]').waitFor();
  assert.match(await list.innerText(), /成绩册 1\.0\.0/);
  await shot(page, 'settings-plugins');
  for (const t of seen) assert.ok(!/Plugin Worker|score_tool|report_pack|grade_book/.test(t), t);
  assert.deepEqual(browser.errors, []);
});

test('the plug-in list shows each plug-in once when its loads overlap', async () => {
  // The settings page shown again while its earlier list request is still on
  // its way: that answer, coming last, draws nothing more.
  await goTo(page, 'change-log');
  await page.evaluate(() => {
    window.listsAnswered = 0;
    const list = window.Api.plugins.list;
    window.Api.plugins.list = () => list().finally(() => { window.listsAnswered += 1; });
  });
  let held;
  const holding = new Promise((resolve) => page.route('**/api/plugins', (route) => {
    if (held) return route.continue();
    held = route;
    resolve();
  }));
  await goTo(page, 'settings');
  await holding;
  await goTo(page, 'change-log');
  await goTo(page, 'settings');
  await page.waitForFunction(() => window.listsAnswered === 1);
  await held.continue();
  await page.waitForFunction(() => window.listsAnswered === 2);
  await page.unroute('**/api/plugins');
  const shown = await page.$$eval('#plugin-list [data-plugin]', (rows) => rows.map((r) => r.dataset.plugin));
  const installed = (await api(server, 'GET', '/api/plugins')).data.plugins.map((p) => p.name);
  assert.deepEqual(shown.sort(), installed.sort());
});

test('the knowledge-point log says from what to what, and names a point deleted since', async () => {
  const kp = (body) => api(server, 'POST', '/api/metadata/knowledge-points', { db_path: bank, ...body });
  const top = (await kp({ name: '代数' })).data.id;
  const child = (await kp({ name: '函数', parent_id: top })).data.id;
  await api(server, 'PUT', '/api/metadata/knowledge-points/' + child, { db_path: bank, name: '一次函数' });
  await api(server, 'PUT', '/api/knowledge-points/move', { db_path: bank, kp_id: child, new_parent_id: null });
  await api(server, 'PUT', '/api/knowledge-points/reorder', { db_path: bank, parent_id: null, ordered_ids: [child, top] });
  await api(server, 'DELETE', '/api/metadata/knowledge-points/' + child, { db_path: bank });

  await page.reload();
  await page.waitForSelector('.nav-item.active');
  await goTo(page, 'change-log');
  await page.waitForFunction(() => [...document.querySelectorAll('#change-log-table tr')].some((tr) => tr.cells[2] && tr.cells[2].innerText === '知识点'));
  const rows = await page.$$eval('#change-log-table tr', (trs) => trs.slice(1).filter((tr) => tr.cells[2].innerText === '知识点').map((tr) => ({
    action: tr.cells[1].innerText, record: tr.cells[3].innerText, field: tr.cells[4].innerText, old: tr.cells[5].innerText, now: tr.cells[6].innerText,
  })));
  const of = (field) => rows.find((r) => r.field === field && r.record === '一次函数');
  assert.deepEqual([of('名称').old, of('名称').now], ['函数', '一次函数'], JSON.stringify(rows));
  assert.deepEqual([of('上级知识点').old, of('上级知识点').now], ['代数', '（顶层）'], JSON.stringify(rows));
  // The reorder rows: each point by its name, the deleted one included.
  const order = rows.filter((r) => r.field === '排序').map((r) => r.record).sort();
  assert.deepEqual(order, ['一次函数', '代数'].sort(), JSON.stringify(rows));
  for (const r of rows) assert.ok(!/^[0-9]+$/.test(r.record) && !r.now.includes('None'), JSON.stringify(r));
  await shot(page, 'change-log-knowledge-points');
});

test('a last-opened bank that is gone is named, with the bank shown instead', async () => {
  const gone = await createBank(server, '旧题库');
  for (const suffix of ['', '-wal', '-shm']) rmSync(gone + suffix, { force: true });
  const said = await toastAfter(page, async () => { await page.reload(); }, 'warning');
  assert.equal(said, '上次打开的题库“旧题库”已不存在，现显示题库“物理”');
  // The bank shown is remembered: the next start says nothing more.
  let last;
  for (let i = 0; i < 100 && last !== bank; i++) {
    last = (await api(server, 'GET', '/api/settings')).data.last_opened_db;
    if (last !== bank) await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(last, bank);
});
