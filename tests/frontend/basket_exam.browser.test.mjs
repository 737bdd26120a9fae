// The basket and exam pages in a real browser: adding questions from the
// list, scores per question and per type adding up, reordering, snapshots,
// composing a paper that LibreOffice reads with the scores that were set,
// the automatic selection, and the statistics, change log and settings pages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, rmSync } from 'node:fs';
import path from 'node:path';
import { startServer, openBrowser, createBank, importFixture, api, shot, goTo, toastAfter, brokenImages, docxText, tempDir } from './harness.mjs';

let server, browser, page, bank, outDir;

before(async () => {
  server = await startServer();
  bank = await createBank(server, '物理');
  await importFixture(server, bank);
  outDir = tempDir('lp_fe_papers_');
  browser = await openBrowser();
  page = await browser.page(server.base + '/wps-addin/');
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

let typeOrder = [];  // the basket's types in order, once moved
const basketPage = () => page.locator('section.page[data-page="question-basket"]');
const totalText = () => page.locator('#basket-total').innerText();

// The folder setting once it is the expected one (or after 10 s): the page
// remembers the folder only after it has shown the paper.
async function rememberedFolder(expected) {
  let remembered;
  for (let i = 0; i < 100; i++) {
    remembered = (await api(server, 'GET', '/api/settings')).data.exam_output_dir;
    if (remembered === expected) break;
    await page.waitForTimeout(100);
  }
  return remembered;
}

test('questions added from the list arrive in the basket grouped by type', async () => {
  await page.waitForFunction(() => document.querySelectorAll('#question-list .question-card').length === 3);
  await page.getByRole('button', { name: '全选本页' }).click();
  const message = await toastAfter(page, () => page.getByRole('button', { name: '选中加入试题篮' }).click(), 'success');
  assert.equal(message, '已加入试题篮 3 题');
  assert.equal(await page.locator('#mini-basket-count').innerText(), '3');
  const items = (await api(server, 'GET', '/api/basket')).data;
  assert.equal(items.length, 3);
  // The copies carry the questions' content, so the paper can be written.
  for (const it of items) assert.ok(it.content_opc && it.content_opc.includes('<w:p'), JSON.stringify(it).slice(0, 200));

  await goTo(page, 'question-basket');
  await page.waitForFunction(() => document.querySelectorAll('#basket-list .basket-item').length === 3);
  const groups = await page.$$eval('#basket-list .basket-group', (gs) => gs.map((g) => [g.dataset.type, g.querySelectorAll('.basket-item').length]));
  assert.deepEqual(groups.map((g) => g[1]).sort(), [1, 2]);
  assert.equal(new Set(groups.map((g) => g[0])).size, 2);
  // Numbers run through the groups in order.
  assert.deepEqual(await page.$$eval('#basket-list .basket-item .num', (ns) => ns.map((n) => n.textContent)), ['1.', '2.', '3.']);
  assert.ok(await page.locator('#basket-list math').count() >= 1);
  assert.deepEqual(await brokenImages(page), []);
});

test('scores per question and per type add up to the total', async () => {
  const choice = basketPage().locator('.basket-group[data-type="选择题"]');
  const fill = basketPage().locator('.basket-group[data-type="填空题"]');
  // One score for the whole choice group, then one question changed.
  await choice.locator('input[aria-label="选择题每题分值"]').fill('4');
  await choice.getByRole('button', { name: '统一设分' }).click();
  await page.waitForFunction(() => document.getElementById('basket-total').textContent.includes('总分 8 分'));
  const fillScore = fill.locator('input[aria-label="分值"]');
  await fillScore.fill('2.5');
  await fillScore.press('Tab');
  await page.waitForFunction(() => document.getElementById('basket-total').textContent.includes('总分 10.5 分'));
  assert.equal(await totalText(), '共 3 题，总分 10.5 分');
  assert.equal(await choice.locator('[data-type-total]').innerText(), '2 题，小计 8 分');
  assert.equal(await fill.locator('[data-type-total]').innerText(), '1 题，小计 2.5 分');
  const stored = (await api(server, 'GET', '/api/basket')).data.map((it) => it.score).sort();
  assert.deepEqual(stored, [2.5, 4, 4]);

  // A score the server refuses leaves the stored one and the total alone.
  await fillScore.fill('-1');
  await fillScore.press('Tab');
  await page.waitForSelector('#toast-root .toast-warning');
  assert.equal(await totalText(), '共 3 题，总分 10.5 分');
});

test('reordering, removing and restoring a snapshot change the basket', async () => {
  const choice = basketPage().locator('.basket-group[data-type="选择题"]');
  const before = await choice.locator('.basket-item').evaluateAll((ns) => ns.map((n) => n.dataset.item));
  await choice.locator('.basket-item').nth(1).getByRole('button', { name: '上移' }).click();
  await page.waitForFunction((first) => document.querySelector('.basket-group[data-type="选择题"] .basket-item').dataset.item === first, before[1]);
  const order = (await api(server, 'GET', '/api/basket')).data.filter((it) => it.question_type === '选择题')
    .sort((a, b) => a.sort_order - b.sort_order).map((it) => it.id);
  assert.deepEqual(order, [before[1], before[0]]);

  await page.getByRole('button', { name: '保存快照' }).click();
  await page.locator('.modal input').fill('三题版');
  await toastAfter(page, () => page.locator('.modal').getByRole('button', { name: '确定' }).click(), 'success');
  await page.waitForSelector('#snapshot-list [data-snapshot]');

  await choice.locator('.basket-item').first().getByRole('button', { name: '移除' }).click();
  await page.waitForFunction(() => document.querySelectorAll('#basket-list .basket-item').length === 2);
  assert.equal(await totalText(), '共 2 题，总分 6.5 分');

  const snap = page.locator('#snapshot-list [data-snapshot]', { hasText: '三题版' });
  await snap.getByRole('button', { name: '恢复' }).click();
  await toastAfter(page, () => page.locator('.modal').getByRole('button', { name: '恢复' }).click(), 'success');
  await page.waitForFunction(() => document.querySelectorAll('#basket-list .basket-item').length === 3);
  assert.equal(await totalText(), '共 3 题，总分 10.5 分');
  await shot(page, 'question-basket');
});

test('a whole question type moves up or down, and the paper follows', async () => {
  const order = () => page.$$eval('#basket-list .basket-group', (gs) => gs.map((g) => g.dataset.type));
  const first = await order();
  assert.equal(first.length, 2);
  await basketPage().locator('.basket-group').first().getByRole('button', { name: '题型下移' }).click();
  await page.waitForFunction((was) => document.querySelector('#basket-list .basket-group').dataset.type !== was, first[0]);
  assert.deepEqual(await order(), [first[1], first[0]]);
  // The stored order moved the whole type: its items come first now.
  const items = (await api(server, 'GET', '/api/basket')).data.sort((a, b) => a.sort_order - b.sort_order);
  const firstType = items[0].question_type_display || items[0].question_type;
  assert.equal(firstType, first[1]);
  typeOrder = [first[1], first[0]];
  // Numbers still run through the groups in order.
  assert.deepEqual(await page.$$eval('#basket-list .basket-item .num', (ns) => ns.map((n) => n.textContent)), ['1.', '2.', '3.']);
  // The first type has no way further up, the last none further down.
  await basketPage().locator('.basket-group').first().getByRole('button', { name: '题型上移' }).click();
  await page.waitForTimeout(300);
  assert.deepEqual(await order(), [first[1], first[0]]);
});

test('composing writes a paper that LibreOffice opens, with the scores set here', async () => {
  const root = basketPage();
  await root.locator('input[name="title"]').fill('期中测试卷');
  // With no folder set, the page shows the documents folder it would use.
  const documents = (await api(server, 'GET', '/api/config')).data.paths.documents;
  assert.ok(documents, 'no documents folder');
  assert.equal(await root.locator('input[name="output_dir"]').inputValue(), documents);
  await root.locator('input[name="output_dir"]').fill(outDir);
  await page.evaluate(() => {
    window.__progress = [];
    const box = document.querySelector('section.page[data-page="question-basket"] [data-role="progress"] .progress-text');
    new MutationObserver(() => window.__progress.push(box.textContent)).observe(box, { childList: true, characterData: true, subtree: true });
  });
  await root.getByRole('button', { name: '生成试卷' }).click();
  await page.waitForSelector('[data-role="paper-path"]', { timeout: 120000 });
  const paper = await page.locator('[data-role="paper-path"]').innerText();
  assert.equal(path.dirname(paper), outDir);
  assert.ok(existsSync(paper), paper);
  assert.equal(await rememberedFolder(outDir), outDir);
  const progress = await page.evaluate(() => window.__progress);
  assert.ok(progress.includes('试卷生成完成（100%）'), progress.join(' | '));
  await shot(page, 'question-basket-composed', true);

  const text = await docxText(paper);
  assert.ok(text.includes('期中测试卷'), text);
  for (const part of ['下列各数中最大的是', '红色方块的边数是', '计算']) assert.ok(text.includes(part), part + '\n' + text);
  // The sections state the scores that were set in the basket.
  assert.match(text, /每题\s*4\s*分|共\s*8\s*分|4\s*分/, text);
  assert.match(text, /2\.5\s*分/, text);
  // Sections in the basket's order, as the type move left it.
  const at = typeOrder.map((t) => text.indexOf('．' + t));
  assert.ok(at[0] >= 0 && at[0] < at[1], typeOrder.join(',') + '\n' + text);
  const settings = (await api(server, 'GET', '/api/basket/settings')).data;
  assert.equal(settings.title, '期中测试卷');
});

test('the automatic selection asks before replacing the basket and scores what it draws', async () => {
  const before = (await api(server, 'GET', '/api/basket')).data;
  assert.ok(before.length > 0);
  await goTo(page, 'auto-exam');
  const rule = page.locator('[data-role="rule"]').first();
  await rule.locator('select[name="rule_bank"]').selectOption(bank);
  await page.waitForFunction(() => [...document.querySelectorAll('select[name="rule_type"] option')].some((o) => o.value === '选择题'));
  await rule.locator('select[name="rule_type"]').selectOption('选择题');
  await rule.locator('input[name="rule_count"]').fill('2');
  await rule.locator('input[name="rule_score"]').fill('5');
  // A second rule that asks for more than the bank has.
  await page.getByRole('button', { name: '添加规则' }).click();
  const second = page.locator('[data-role="rule"]').nth(1);
  await page.waitForFunction(() => document.querySelectorAll('[data-role="rule"]')[1].querySelector('select[name="rule_type"]').options.length > 1);
  await second.locator('select[name="rule_type"]').selectOption('填空题');
  await second.locator('input[name="rule_count"]').fill('3');
  await second.locator('input[name="rule_score"]').fill('10');

  // The basket is not empty: the page asks first, and a no leaves it alone.
  await page.getByRole('button', { name: '抽题到试题篮' }).click();
  const dialog = page.locator('.modal');
  await dialog.waitFor();
  const question = await dialog.innerText();
  assert.ok(question.includes('试题篮中已有 ' + before.length + ' 道题'), question);
  assert.ok(question.includes('快照'), question);
  await shot(page, 'auto-exam-confirm');
  await dialog.getByRole('button', { name: '取消' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual((await api(server, 'GET', '/api/basket')).data.map((it) => it.id), before.map((it) => it.id));

  await page.getByRole('button', { name: '抽题到试题篮' }).click();
  await page.locator('.modal').getByRole('button', { name: '清空并抽题' }).click();
  await page.waitForSelector('[data-role="selected-count"]', { timeout: 120000 });
  assert.equal(await page.locator('[data-role="selected-count"]').innerText(), '本次抽取 3 题，试题篮现有 3 题');
  // The shortage is a sentence, not a record.
  assert.equal(await page.locator('[data-role="shortage"]').innerText(), '填空题只有 1 道，少 2 道');
  // Every drawn question carries its rule's score.
  const items = (await api(server, 'GET', '/api/basket')).data;
  assert.deepEqual(items.map((it) => [it.question_type, Number(it.score)]).sort(), [['填空题', 10], ['选择题', 5], ['选择题', 5]]);
  assert.deepEqual(await page.$$eval('#auto-result [data-role="drawn-score"]', (ns) => ns.map((n) => n.textContent).sort()), ['10 分', '5 分', '5 分']);
  // The old basket is kept in a snapshot.
  const snaps = (await api(server, 'GET', '/api/basket/snapshots')).data;
  assert.ok(snaps.some((sn) => sn.question_count === before.length), JSON.stringify(snaps));
  await shot(page, 'auto-exam');
  assert.deepEqual(await brokenImages(page), []);

  // The same rules composed at once, into the folder the page shows.
  await page.locator('.modal').waitFor({ state: 'detached' });
  const autoPage = page.locator('section.page[data-page="auto-exam"]');
  const folder = autoPage.locator('input[name="output_dir"]');
  // The folder chosen for the last paper is remembered.
  assert.equal(await folder.inputValue(), outDir);
  await folder.fill(path.join(outDir, '自动'));
  await page.fill('input[placeholder="直接组卷时的试卷标题"]', '自动组卷测验');
  await page.getByRole('button', { name: '直接生成试卷' }).click();
  // The rule the bank cannot fill is told before the paper is made.
  const short = page.locator('.modal', { hasText: '题目不足' });
  await short.waitFor();
  assert.deepEqual(await short.locator('[data-role="shortage-before"]').allInnerTexts(), ['填空题只有 1 道，少 2 道']);
  await short.getByRole('button', { name: '仍然生成' }).click();
  await page.locator('.modal').getByRole('button', { name: '清空并抽题' }).click();
  await page.waitForSelector('#auto-result [data-role="paper-path"]', { timeout: 120000 });
  assert.deepEqual(await page.locator('#auto-result [data-role="shortage"]').allInnerTexts(), ['填空题只有 1 道，少 2 道']);
  const paper = await page.locator('#auto-result [data-role="paper-path"]').innerText();
  assert.equal(path.dirname(paper), path.join(outDir, '自动'));
  assert.equal(await rememberedFolder(path.join(outDir, '自动')), path.join(outDir, '自动'));
  const text = await docxText(paper);
  assert.ok(text.includes('自动组卷测验'), text);
  assert.ok(text.includes('红色方块的边数是') || text.includes('下列各数中最大的是'), text);
});

test('statistics, change log and settings show what their routes answer', async () => {
  await goTo(page, 'usage-stats');
  await page.waitForSelector('#usage-figures [data-figure="total_usage"]');
  // The two papers above recorded one use for each of their questions (3 + 3).
  const used = Number(await page.locator('#usage-figures [data-figure="total_usage"] .value').innerText());
  assert.equal(used, 6);
  assert.match(await page.locator('#usage-table').innerText(), /红色方块的边数/);
  await page.locator('.tab[data-section="recent_usage"]').click();
  await page.waitForFunction(() => document.getElementById('usage-table').textContent.includes('期中测试卷'));
  await shot(page, 'usage-stats');

  await goTo(page, 'change-log');
  await page.waitForFunction(() => document.querySelectorAll('#change-log-table tr').length > 1);
  assert.match(await page.locator('#change-log-table').innerText(), /新增\t题目/);
  // New questions show their stems drawn, formulas not flattened to text.
  await page.waitForFunction(() => document.querySelectorAll('#change-log-table .log-stem math').length >= 1);
  assert.equal(await page.locator('#change-log-table [data-role="field"]', { hasText: '整条记录' }).count(), 3);
  await shot(page, 'change-log');

  await goTo(page, 'settings');
  const field = page.locator('#user-settings input[name="exam_output_dir"]');
  await field.waitFor();
  await field.fill(outDir);
  assert.equal(await toastAfter(page, () => page.getByRole('button', { name: '保存设置' }).click(), 'success'), '设置已更新');
  assert.equal((await api(server, 'GET', '/api/settings')).data.exam_output_dir, outDir);
  await page.getByRole('button', { name: '检查更新' }).click();
  await page.waitForFunction(() => document.getElementById('update-result').textContent !== '');
  assert.match(await page.locator('#backend-info').innerText(), /运行中/);
  await shot(page, 'settings');
  assert.deepEqual(await brokenImages(page), []);
  assert.deepEqual(browser.errors, []);
});

test('a paper that lost pictures says so, and why, instead of a plain success', async () => {
  // A question whose source bank is gone and whose picture the basket has no copy of.
  const gone = path.join(outDir, '已删除的题库.lqbx');
  const content = '<w:p><w:r><w:t>看图作答</w:t></w:r><w:r><w:drawing><a:blip r:embed="rId77"/></w:drawing></w:r></w:p>';
  const added = await api(server, 'POST', '/api/basket/add',
    { question_id: 'lost-picture', source_db: gone, question_type: '选择题', content_opc: content });
  assert.equal(added.success, true, JSON.stringify(added));
  const count = (await api(server, 'GET', '/api/basket')).data.length;

  await goTo(page, 'question-basket');
  await page.waitForFunction((n) => document.querySelectorAll('#basket-list .basket-item').length === n, count);
  const root = basketPage();
  await root.locator('input[name="title"]').fill('缺图的试卷');
  await root.locator('input[name="output_dir"]').fill(path.join(outDir, '缺图'));
  const toast = await toastAfter(page, async () => {
    await root.getByRole('button', { name: '生成试卷' }).click();
    await root.locator('[data-role="paper-warnings"]').waitFor({ timeout: 120000 });
  }, 'warning');
  assert.equal(toast, '试卷已生成，但有 1 张图片未能放入试卷');
  assert.equal(await root.locator('[data-role="paper-path"]').count(), 1);
  assert.ok((await root.locator('#paper-result').innerText()).includes('试卷已生成（' + count + ' 题，缺 1 张图片）'));
  assert.equal(await root.locator('[data-role="dropped-pictures"]').innerText(),
    '1 张图片的源题库已不在，试题篮里也没有这些图片的副本，已从试卷中移除');
  // The detail names the question, the picture and why, in a teacher's words.
  assert.equal(await root.locator('[data-role="picture-warning"]').textContent(),
    '题目“看图作答”（选择题）的题干中第 1 张图片未能放入试卷：源题库“已删除的题库.lqbx”已不在（已删除或移到了别处），' +
    '试题篮中也没有这张图片的副本，已从试卷中移除（图片编号 rId77）');
  assert.equal(await page.locator('#toast-root .toast-success:not([data-seen])').count(), 0);
  await shot(page, 'question-basket-dropped-pictures', true);
  assert.deepEqual(browser.errors, []);
});
