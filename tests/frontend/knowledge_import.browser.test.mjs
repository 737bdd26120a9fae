// A teacher's unit test document through the input page (drawn preview,
// repeats, knowledge points the bank lacks offered in the preview and made
// and bound by the import),
// the knowledge-point tree managed from its buttons and right-click menu,
// the edit dialog keeping formulas and saving knowledge points, and every
// page's labels in Chinese.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startServer, openBrowser, createBank, listQuestions, api, shot, goTo, toastAfter, SOURCE_DIR } from './harness.mjs';

const UNIT = path.join(SOURCE_DIR, 'tests', 'fixtures', 'docx', 'pandoc_unit.docx');
let server, browser, page, bank;

before(async () => {
  server = await startServer();
  bank = await createBank(server, '初二数学');
  // The bank knows one of the document's knowledge points already.
  await api(server, 'POST', '/api/metadata/knowledge-points', { db_path: bank, name: '二次函数' });
  browser = await openBrowser();
  page = await browser.page(server.base + '/wps-addin/');
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const inputPage = () => page.locator('section.page[data-page="question-input"]');
const kpNames = async () => (await api(server, 'GET', '/api/metadata/knowledge-points?db_path=' + encodeURIComponent(bank))).data;
function flat(nodes, out = []) {
  for (const k of nodes) { out.push(k); flat(k.children || [], out); }
  return out;
}

test('the preview draws formulas and tables and offers the missing knowledge points, which the import binds', async () => {
  await goTo(page, 'question-input');
  const root = inputPage();
  await root.locator('select[data-role="bank-select"]').selectOption(bank);
  await root.locator('input[name="docx_path"]').fill(UNIT);
  await root.getByRole('button', { name: '解析预览' }).click();
  await page.waitForSelector('[data-role="preview-count"]');
  assert.equal(await page.locator('[data-role="preview-count"]').innerText(), '解析到 4 道题目');
  // Formulas as MathML with a box of their own, the table as a table.
  await page.waitForFunction(() => document.querySelectorAll('#import-preview math').length >= 6 &&
    !document.getElementById('import-preview').innerText.includes('[TABLE'));
  for (const [w, h] of await page.$$eval('#import-preview math', (ms) => ms.map((m) => { const r = m.getBoundingClientRect(); return [r.width, r.height]; })))
    assert.ok(w > 0 && h > 0, 'empty formula ' + w + 'x' + h);
  assert.ok(await page.locator('#import-preview .question-content table').count() >= 1);
  const shown = await page.locator('#import-preview').innerText();
  assert.ok(!shown.includes('[TABLE'), shown);
  assert.ok(!/已知函数\s*，则\s*的值为/.test(shown), shown);
  // Repeats, once the preview reports them.
  const dup = page.locator('[data-role="preview-duplicates"]');
  if (await dup.count()) assert.match(await dup.innerText(), /文档内重复 1 题/);
  // 二次函数 is in the bank; the other names are offered before the import.
  const offer = page.locator('[data-role="kp-offer"]');
  await offer.waitFor();
  assert.equal(await offer.locator('[data-role="kp-missing-names"]').innerText(), '统计表、数据整理、一元一次方程');
  assert.match(await offer.innerText(), /2 道题目用到/);
  await shot(page, 'import-unit-preview');

  await root.getByRole('button', { name: '导入到题库' }).click();
  await page.waitForFunction(() => document.getElementById('import-result').textContent.startsWith('导入完成'));
  assert.equal(await page.locator('#import-result').innerText(), '导入完成：新增 3 题，跳过重复 1 题');
  assert.equal(await page.locator('[data-role="kp-created"]').innerText(), '已新建知识点 3 个：统计表、数据整理、一元一次方程，并绑定到用到它们的题目');
  await shot(page, 'import-unit-kp-created');
  const points = flat(await kpNames());
  const idOf = (n) => String(points.find((k) => k.name === n).id);
  const stored = (await listQuestions(server, bank)).items;
  const byStem = (part) => stored.find((q) => q.preview_text.includes(part));
  const links = async (q) => {
    const d = (await api(server, 'GET', '/api/questions/' + q.id + '?db_path=' + encodeURIComponent(bank))).data;
    return (d.knowledge_points || []).map((k) => String(k.id)).sort();
  };
  assert.deepEqual(await links(byStem('两数之和')), [idOf('统计表'), idOf('数据整理')].sort());
  assert.deepEqual(await links(byStem('解方程')), [idOf('一元一次方程')]);
  assert.deepEqual(await links(byStem('已知函数')), [idOf('二次函数')]);
});

test('the knowledge-point tree is managed from its buttons and its right-click menu', async () => {
  await goTo(page, 'question-list');
  const tree = page.locator('.kp-tree');
  await tree.locator('.kp-node', { hasText: '一元一次方程' }).waitFor();

  // A top-level point from the button.
  await tree.getByRole('button', { name: '新建知识点' }).click();
  await page.locator('.modal input').fill('方程');
  await toastAfter(page, () => page.locator('.modal').getByRole('button', { name: '确定' }).click(), 'success');
  await tree.locator('.kp-node', { hasText: '方程' }).first().waitFor();

  // A child from the menu, then a move of an existing point under it.
  const node = (n) => tree.locator('.kp-node').filter({ hasText: new RegExp('^' + n + '(（\\d+）)?$') });
  await node('方程').click({ button: 'right' });
  await page.locator('.context-menu-item', { hasText: '新建子知识点' }).click();
  await page.locator('.modal input').fill('二元一次方程组');
  await toastAfter(page, () => page.locator('.modal').getByRole('button', { name: '确定' }).click(), 'success');
  await node('一元一次方程').click({ button: 'right' });
  await shot(page, 'kp-context-menu');
  await page.locator('.context-menu-item', { hasText: '移动到' }).click();
  const points = () => kpNames().then((t) => flat(t));
  const fangcheng = (await points()).find((k) => k.name === '方程');
  await page.locator('.modal select[name="new_parent"]').selectOption(String(fangcheng.id));
  await toastAfter(page, () => page.locator('.modal').getByRole('button', { name: '移动' }).click(), 'success');
  let tr = await kpNames();
  const parent = tr.find((k) => k.name === '方程');
  assert.deepEqual(parent.children.map((k) => k.name).sort(), ['一元一次方程', '二元一次方程组'].sort());

  // Reorder the two children, rename one, delete the parent: its children
  // move up instead of being lost.
  const firstChild = parent.children[0].name;
  await node(firstChild).click({ button: 'right' });
  await page.locator('.context-menu-item', { hasText: '下移' }).click();
  await page.waitForFunction(async () => true);
  for (let i = 0; i < 50; i++) {
    tr = await kpNames();
    if (tr.find((k) => k.name === '方程').children[1].name === firstChild) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(tr.find((k) => k.name === '方程').children[1].name, firstChild);

  await node('二元一次方程组').click({ button: 'right' });
  await page.locator('.context-menu-item', { hasText: '重命名' }).click();
  await page.locator('.modal input').fill('二元一次方程');
  await toastAfter(page, () => page.locator('.modal').getByRole('button', { name: '确定' }).click(), 'success');

  await node('方程').click();
  await tree.getByRole('button', { name: '删除' }).click();
  assert.match(await page.locator('.modal').innerText(), /2 个子知识点将移到上一级/);
  await toastAfter(page, () => page.locator('.modal').getByRole('button', { name: '删除' }).click(), 'success');
  const roots = (await kpNames()).map((k) => k.name);
  assert.ok(!roots.includes('方程'), roots.join(','));
  for (const n of ['一元一次方程', '二元一次方程']) assert.ok(roots.includes(n), roots.join(','));
  // The question bound to the moved point is still bound to it.
  await node('一元一次方程').click();
  await page.waitForFunction(() => document.querySelectorAll('#question-list .question-card').length === 1);
  await shot(page, 'kp-tree-managed');
});

test('the edit dialog keeps formulas, shows the question drawn and saves its knowledge points', async () => {
  await page.locator('.kp-tree .kp-node', { hasText: '全部知识点' }).click();
  const stored = (await listQuestions(server, bank)).items;
  const fn = stored.find((q) => q.preview_text.includes('已知函数'));
  const before = (await api(server, 'GET', '/api/questions/' + fn.id + '?db_path=' + encodeURIComponent(bank))).data;
  await page.locator('.question-card[data-id="' + fn.id + '"]').getByRole('button', { name: '编辑' }).click();
  const dialog = page.locator('.modal');
  await dialog.waitFor();
  // The stem has formulas: shown drawn, not offered as plain text.
  assert.ok(await dialog.locator('[data-role="edit-rendered"] math').count() >= 1);
  assert.equal(await dialog.locator('textarea[name="stem"]').count(), 0);
  const kp = dialog.locator('input[name="knowledge_text"]');
  assert.equal(await kp.inputValue(), '二次函数');
  await kp.fill('二次函数，函数的值');
  await dialog.locator('input[name="difficulty"]').fill('容易');
  await dialog.getByRole('button', { name: '保存' }).click();
  // A name the bank lacks is created after asking.
  const ask = page.locator('.modal', { hasText: '函数的值' }).last();
  await ask.getByRole('button', { name: '新建并绑定' }).click();
  await page.waitForFunction(() => document.querySelectorAll('.modal').length === 0);
  const after = (await api(server, 'GET', '/api/questions/' + fn.id + '?db_path=' + encodeURIComponent(bank))).data;
  assert.deepEqual(after.knowledge_points.map((k) => k.name).sort(), ['二次函数', '函数的值'].sort());
  assert.equal(after.difficulty, '容易');
  assert.equal(after.content_opc, before.content_opc);
  assert.ok(after.content_mathml.includes('<math'), after.content_mathml);

  // The change log names the fields in Chinese.
  await goTo(page, 'change-log');
  await page.waitForFunction(() => document.querySelectorAll('#change-log-table [data-role="field"]').length > 0);
  const fields = await page.$$eval('#change-log-table [data-role="field"]', (ns) => ns.map((n) => n.textContent));
  assert.ok(fields.includes('难度'), fields.join(','));
  for (const f of fields) assert.ok(!/[a-z_]{3,}/.test(f), f);
});

test('a bank made from the bank picker becomes the open one', async () => {
  await goTo(page, 'question-list');
  const picker = page.locator('section.page[data-page="question-list"] select[data-role="bank-select"]');
  await picker.selectOption('__new__');
  await page.locator('.modal input').fill('初二物理');
  await toastAfter(page, () => page.locator('.modal').getByRole('button', { name: '确定' }).click(), 'success');
  const banks = (await api(server, 'GET', '/api/banks')).data;
  const made = banks.find((b) => b.name === '初二物理');
  assert.ok(made, JSON.stringify(banks));
  await page.waitForFunction((p) => document.querySelector('section.page[data-page="question-list"] select[data-role="bank-select"]').value === p, made.path);
  assert.equal((await api(server, 'GET', '/api/settings')).data.last_opened_db, made.path);
  await page.waitForFunction(() => document.getElementById('page-info').textContent.includes('共 0 题'));
  await picker.selectOption(bank);
  await page.waitForFunction(() => document.getElementById('page-info').textContent.includes('共 3 题'));
});

test('no page shows an English label', async () => {
  const english = /[A-Za-z]{3,}/;
  const allowed = /^(Word|MathML|docx|PDF|CSV)$/;  // names of file formats
  for (const name of ['question-list', 'question-input', 'question-basket', 'auto-exam', 'usage-stats', 'change-log', 'settings']) {
    await goTo(page, name);
    await page.waitForTimeout(400);
    const labels = await page.evaluate(() => {
      const root = document.querySelector('section.page:not(.hidden)');
      const seen = [];
      for (const n of root.querySelectorAll('button, label, th, h2, h3, option, .field > span, .badge, p, input[type=file]')) {
        if (n.matches('input[type=file]')) { if (n.offsetParent !== null) seen.push('(visible file input)'); continue; }
        if (n.offsetParent === null && n.tagName !== 'OPTION') continue;
        seen.push(n.innerText || n.textContent || '');
      }
      return seen;
    });
    for (const l of labels) {
      const words = (l.match(/[A-Za-z]{3,}/g) || []).filter((w) => !allowed.test(w));
      assert.ok(!english.test(words.join(' ')) && l !== '(visible file input)', name + ': ' + l);
    }
  }
  await shot(page, 'settings-chinese');
  assert.deepEqual(browser.errors, []);
});
