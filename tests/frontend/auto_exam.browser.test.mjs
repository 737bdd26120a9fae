// 自动组卷 → "直接生成试卷" in a real browser: a rule the bank cannot fill is
// told in the selection's own sentences before the paper is made (and a no
// makes nothing) and again with the paper; the paper puts its answers and
// analyses where the page says, read back from the .docx by LibreOffice.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { startServer, openBrowser, createBank, api, shot, goTo, toastAfter, docxText, tempDir } from './harness.mjs';

let server, browser, page, bank, outDir;

const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';
const para = (t) => '<w:p xmlns:w="' + W + '"><w:r><w:t xml:space="preserve">' + t + '</w:t></w:r></w:p>';

before(async () => {
  server = await startServer();
  bank = await createBank(server, '七年级数学');
  outDir = tempDir('lp_fe_auto_');
  const add = (stem, type, answer, analysis) => api(server, 'POST', '/api/questions', {
    db_path: bank, content_opc: para(stem), question_type: type,
    answer, answer_opc: para(answer), analysis, analysis_opc: para(analysis),
  });
  await add('判断：0 是自然数。', '判断题', '正确', '自然数从 0 开始。');
  await add('判断：1 是质数。', '判断题', '错误', '质数大于 1。');
  await add('下列数中最小的是（　　）A. 1 B. 0', '选择题', '甲选项 B', '零比一小。');
  await add('下列数中最大的是（　　）A. 9 B. 8', '选择题', '甲选项 A', '九比八大。');
  browser = await openBrowser();
  page = await browser.page(server.base + '/wps-addin/');
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

const autoPage = () => page.locator('section.page[data-page="auto-exam"]');

async function oneRule(type, count) {
  const rule = page.locator('[data-role="rule"]').first();
  await rule.locator('select[name="rule_bank"]').selectOption(bank);
  await page.waitForFunction((t) => [...document.querySelectorAll('select[name="rule_type"] option')].some((o) => o.value === t), type);
  await rule.locator('select[name="rule_type"]').selectOption(type);
  await rule.locator('input[name="rule_count"]').fill(String(count));
  await rule.locator('input[name="rule_score"]').fill('2');
}

test('a rule the bank cannot fill is told before the paper, a no makes nothing, and the paper tells it again', async () => {
  await goTo(page, 'auto-exam');
  await oneRule('判断题', 10);
  await autoPage().locator('input[name="output_dir"]').fill(outDir);
  await page.fill('input[placeholder="直接组卷时的试卷标题"]', '判断练习');

  await page.getByRole('button', { name: '直接生成试卷' }).click();
  const ask = page.locator('.modal', { hasText: '题目不足' });
  await ask.waitFor();
  assert.deepEqual(await ask.locator('[data-role="shortage-before"]').allInnerTexts(), ['判断题只有 2 道，少 8 道']);
  assert.match(await ask.innerText(), /试卷会比规则少 8 题/);
  await shot(page, 'auto-exam-short-before');
  await ask.getByRole('button', { name: '取消' }).click();
  await ask.waitFor({ state: 'detached' });
  assert.deepEqual(readdirSync(outDir), []);
  assert.deepEqual((await api(server, 'GET', '/api/basket')).data, []);

  const warning = await toastAfter(page, async () => {
    await page.getByRole('button', { name: '直接生成试卷' }).click();
    await page.locator('.modal', { hasText: '题目不足' }).getByRole('button', { name: '仍然生成' }).click();
  }, 'warning');
  assert.equal(warning, '试卷已生成，但比规则少 8 题');
  const result = page.locator('#auto-result');
  await result.locator('[data-role="paper-path"]').waitFor();
  assert.match(await result.innerText(), /试卷已生成（2 题，比规则少 8 题）：/);
  assert.deepEqual(await result.locator('[data-role="shortage"]').allInnerTexts(), ['判断题只有 2 道，少 8 道']);
  const progress = await autoPage().locator('[data-role="progress"] .progress-text').innerText();
  assert.ok(!progress.startsWith('自动组卷完成'), progress);
  assert.match(progress, /1 条规则题目不足/);
  await shot(page, 'auto-exam-short-after');
  const text = await docxText(await result.locator('[data-role="paper-path"]').innerText());
  for (const stem of ['0 是自然数', '1 是质数']) assert.ok(text.includes(stem), text);
});

test('a direct paper puts its answers and analyses where the page says', async () => {
  const bodies = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/exam/auto')) bodies.push(JSON.parse(r.postData())); });
  await oneRule('选择题', 2);
  const f = autoPage();
  // The basket's paper settings are where the page starts: answers after
  // each question, no analyses.
  assert.ok(await f.locator('input[name="include_answer"]').isChecked());
  assert.equal(await f.locator('select[name="answer_position"]').inputValue(), 'after');
  assert.ok(!(await f.locator('input[name="include_analysis"]').isChecked()));
  await f.locator('select[name="answer_position"]').selectOption('end');
  await f.locator('input[name="include_analysis"]').check();
  await f.locator('select[name="analysis_position"]').selectOption('after');
  await page.fill('input[placeholder="直接组卷时的试卷标题"]', '选择练习');

  const done = await toastAfter(page, async () => {
    await page.getByRole('button', { name: '直接生成试卷' }).click();
    // Enough questions: only the basket's replacement is asked about.
    await page.locator('.modal').getByRole('button', { name: '清空并抽题' }).click();
  }, 'success');
  assert.equal(done, '试卷已生成');
  const result = page.locator('#auto-result');
  assert.match(await result.innerText(), /试卷已生成（2 题）：/);
  assert.equal(await result.locator('[data-role="shortage"]').count(), 0);
  assert.equal(await autoPage().locator('[data-role="progress"] .progress-text').innerText(), '自动组卷完成（100%）');
  const last = bodies[bodies.length - 1];
  assert.deepEqual([last.include_answer, last.answer_position, last.include_analysis, last.analysis_position], [true, 'end', true, 'after']);

  // Analyses follow each question; the answers stand together at the end.
  const text = await docxText(await result.locator('[data-role="paper-path"]').innerText());
  const at = (s) => text.indexOf(s);
  assert.ok(at('参考答案') > 0, text);
  for (const s of ['最小的是', '最大的是', '【解析】零比一小', '【解析】九比八大']) assert.ok(at(s) >= 0 && at(s) < at('参考答案'), s + '\n' + text);
  for (const s of ['甲选项 B', '甲选项 A']) assert.ok(at(s) > at('参考答案'), s + '\n' + text);
  assert.deepEqual(browser.errors, []);
});

test('a rule without a type is named by what it asks in its shortage', async () => {
  await api(server, 'POST', '/api/questions', { db_path: bank, content_opc: para('计算：1 + 1 = ？'), question_type: '计算题', difficulty: '难' });
  await page.reload();
  await page.waitForSelector('.nav-item.active');
  await goTo(page, 'auto-exam');
  const rule = page.locator('[data-role="rule"]').first();
  await rule.locator('select[name="rule_bank"]').selectOption(bank);
  await page.waitForFunction(() => [...document.querySelectorAll('select[name="rule_difficulty"] option')].some((o) => o.value === '难'));
  await rule.locator('select[name="rule_type"]').selectOption('');
  await rule.locator('select[name="rule_difficulty"]').selectOption('难');
  await rule.locator('input[name="rule_count"]').fill('3');
  await autoPage().locator('input[name="output_dir"]').fill(outDir);
  await page.fill('input[placeholder="直接组卷时的试卷标题"]', '难题练习');
  await page.getByRole('button', { name: '直接生成试卷' }).click();
  const ask = page.locator('.modal', { hasText: '题目不足' });
  await ask.waitFor();
  assert.deepEqual(await ask.locator('[data-role="shortage-before"]').allInnerTexts(), ['规则 1（难度 难）只有 1 道，少 2 道']);
  await ask.getByRole('button', { name: '取消' }).click();
  await ask.waitFor({ state: 'detached' });
});

// Rules whose filters overlap: a rule's shortage before the paper counts only
// what the earlier rules left it, and says how many they took, in the same
// sentence the selection's own report gives after the paper.
test('overlapping rules are told short by what the earlier rules took, before and after the paper', async () => {
  const eight = await createBank(server, '八题练习');
  for (let i = 1; i <= 8; i++) {
    await api(server, 'POST', '/api/questions', {
      db_path: eight, content_opc: para('第 ' + i + ' 道：' + (i <= 3 ? '选择' : '填空') + '练习题'), question_type: i <= 3 ? '选择题' : '填空题',
    });
  }
  await page.reload();
  await page.waitForSelector('.nav-item.active');
  await goTo(page, 'auto-exam');
  await autoPage().getByRole('button', { name: '添加规则' }).click();
  const rows = page.locator('[data-role="rule"]');
  assert.equal(await rows.count(), 2);
  for (const [k, [type, count]] of [['选择题', 3], ['', 8]].entries()) {
    const rule = rows.nth(k);
    await rule.locator('select[name="rule_bank"]').selectOption(eight);
    await page.waitForFunction((n) => document.querySelectorAll('[data-role="rule"]')[n]
      .querySelector('select[name="rule_type"] option[value="选择题"]'), k);
    await rule.locator('select[name="rule_type"]').selectOption(type);
    await rule.locator('input[name="rule_count"]').fill(String(count));
  }
  await autoPage().locator('input[name="output_dir"]').fill(outDir);
  await page.fill('input[placeholder="直接组卷时的试卷标题"]', '重叠规则');
  const told = '规则 2（全部题目）可抽 5 道（另有 3 道已被规则 1 抽取），少 3 道';

  await page.getByRole('button', { name: '直接生成试卷' }).click();
  const ask = page.locator('.modal', { hasText: '题目不足' });
  await ask.waitFor();
  assert.deepEqual(await ask.locator('[data-role="shortage-before"]').allInnerTexts(), [told]);
  assert.match(await ask.innerText(), /试卷会比规则少 3 题/);
  await shot(page, 'auto-exam-overlap-before');
  await ask.getByRole('button', { name: '仍然生成' }).click();
  if ((await api(server, 'GET', '/api/basket')).data.length) {
    await page.locator('.modal').getByRole('button', { name: '清空并抽题' }).click();
  }
  const result = page.locator('#auto-result');
  await result.locator('[data-role="paper-path"]').waitFor();
  assert.match(await result.innerText(), /试卷已生成（8 题，比规则少 3 题）：/);
  assert.deepEqual(await result.locator('[data-role="shortage"]').allInnerTexts(), [told]);
  const text = await docxText(await result.locator('[data-role="paper-path"]').innerText());
  for (let i = 1; i <= 8; i++) assert.ok(text.includes('第 ' + i + ' 道'), text);
  assert.deepEqual(browser.errors, []);
});
