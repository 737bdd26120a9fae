// The input page's preview of a teacher's document whose answers and
// analyses are formulas: every field the import stores is shown, drawn as the
// list draws it; the knowledge points the bank lacks are offered before the
// import and made and bound by the import's own request; by hand, an unknown
// point is asked about before anything is saved.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startServer, openBrowser, createBank, listQuestions, api, shot, goTo, toastAfter, brokenImages, SOURCE_DIR } from './harness.mjs';

const DOC = path.join(SOURCE_DIR, 'tests', 'fixtures', 'docx', 'pandoc_preview.docx');
let server, browser, page, bank;

before(async () => {
  server = await startServer();
  bank = await createBank(server, '初三数学');
  // The bank knows two of the document's points already.
  for (const name of ['一元二次方程', '四边形']) await api(server, 'POST', '/api/metadata/knowledge-points', { db_path: bank, name });
  browser = await openBrowser();
  page = await browser.page(server.base + '/wps-addin/');
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const root = () => page.locator('section.page[data-page="question-input"]');
const cards = () => page.locator('#import-preview [data-role="preview-question"]');
const texts = (sel) => page.$$eval(sel, (ns) => ns.map((n) => n.innerText.trim()));
function flat(nodes, out = []) {
  for (const k of nodes) { out.push(k); flat(k.children || [], out); }
  return out;
}
const tree = async (b) => flat((await api(server, 'GET', '/api/metadata/knowledge-points?db_path=' + encodeURIComponent(b))).data);
const detail = async (b, id) => (await api(server, 'GET', '/api/questions/' + id + '?db_path=' + encodeURIComponent(b))).data;

async function previewInto(b) {
  await goTo(page, 'question-input');
  await root().locator('select[data-role="bank-select"]').selectOption(b);
  await root().locator('input[name="docx_path"]').fill(DOC);
  await root().getByRole('button', { name: '解析预览' }).click();
  await page.waitForSelector('[data-role="preview-count"]');
  assert.equal(await page.locator('[data-role="preview-count"]').innerText(), '解析到 3 道题目');
  // Every answer and analysis that has a fragment is drawn by the server.
  await page.waitForFunction(() => document.querySelectorAll('#import-preview [data-role="preview-answer"] math').length >= 3 &&
    document.querySelectorAll('#import-preview [data-role="preview-analysis"] math').length >= 3);
}

test('the preview shows every field the import stores, answers and analyses drawn with their formulas', async () => {
  await previewInto(bank);
  assert.equal(await cards().count(), 3);
  assert.deepEqual(await texts('#import-preview [data-role="preview-type"]'), ['填空题', '计算题', '选择题']);
  assert.deepEqual(await texts('#import-preview [data-role="preview-difficulty"]'), ['难度 中', '难度 易', '难度 易']);
  assert.deepEqual(await texts('#import-preview [data-role="preview-tag"]'), ['来源：2023 期中']);

  // x₁=2，x₂=3 and 5/6: the formulas themselves, not "，" and "56".
  const first = cards().nth(0), second = cards().nth(1);
  assert.equal(await first.locator('[data-role="preview-answer"] math').count(), 2);
  assert.equal(await first.locator('[data-role="preview-answer"] math msub').count(), 2);
  assert.notEqual((await first.locator('[data-role="preview-answer"]').innerText()).trim(), '，');
  assert.equal(await second.locator('[data-role="preview-answer"] math mfrac').count(), 1);
  assert.ok(await second.locator('[data-role="preview-analysis"] math mfrac').count() >= 3);
  for (const [w, h] of await page.$$eval('#import-preview math', (ms) => ms.map((m) => { const r = m.getBoundingClientRect(); return [r.width, r.height]; })))
    assert.ok(w > 0 && h > 0, 'empty formula ' + w + 'x' + h);
  // A question without 【解析】 says so; the picture of the stem decodes.
  assert.equal((await cards().nth(2).locator('[data-role="preview-analysis"]').innerText()).trim(), '（无）');
  assert.equal(await cards().nth(2).locator('[data-role="preview-stem"] img').count(), 1);
  assert.deepEqual(await brokenImages(page), []);

  // Knowledge points as the import binds them; the bank's missing ones are
  // offered with the ticked checkbox.
  const chips = async (i) => (await cards().nth(i).locator('[data-role="kp-chip"]').allInnerTexts()).map((t) => t.trim());
  assert.deepEqual(await chips(0), ['一元二次方程', '因式分解（新建）']);
  assert.deepEqual(await chips(1), ['分数加法（新建）']);
  assert.deepEqual(await chips(2), ['四边形', '正方形（新建）']);
  const offer = page.locator('[data-role="kp-offer"]');
  assert.equal(await offer.locator('[data-role="kp-missing-names"]').innerText(), '因式分解、分数加法、正方形');
  assert.match(await offer.innerText(), /3 道题目用到/);
  assert.ok(await offer.locator('input[name="create_missing_kps"]').isChecked());
  assert.match(await offer.innerText(), /导入时新建这些知识点/);
  await shot(page, 'import-preview-offer');
  await cards().nth(1).scrollIntoViewIfNeeded();
  await shot(page, 'import-preview-fields', true);
});

test('the import makes the ticked points and binds them in its own request, and nothing is lost on a reload', async () => {
  const imports = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/questions/batch-import')) imports.push(JSON.parse(r.postData())); });
  await root().getByRole('button', { name: '导入到题库' }).click();
  await page.waitForFunction(() => document.getElementById('import-result').textContent.startsWith('导入完成'));
  assert.equal(await page.locator('#import-result').innerText(), '导入完成：新增 3 题，跳过重复 0 题');
  assert.equal(imports.length, 1);
  assert.equal(imports[0].create_missing_knowledge_points, true);
  // The preview the server kept is named, not sent back.
  assert.match(String(imports[0].preview_id), /^[0-9a-f]{24}$/);
  assert.equal(imports[0].questions, undefined);
  assert.equal(await page.locator('[data-role="kp-created"]').innerText(), '已新建知识点 3 个：因式分解、分数加法、正方形，并绑定到用到它们的题目');
  await shot(page, 'import-preview-imported');

  // The bank holds the points and every question its own, with the fields
  // the preview showed.
  const points = await tree(bank);
  assert.deepEqual(points.map((k) => k.name).sort(), ['一元二次方程', '四边形', '因式分解', '分数加法', '正方形'].sort());
  const stored = (await listQuestions(server, bank)).items;
  const byStem = async (part) => detail(bank, stored.find((q) => q.preview_text.includes(part)).id);
  const names = (d) => d.knowledge_points.map((k) => k.name).sort();
  const q1 = await byStem('两个根'), q2 = await byStem('的值'), q3 = await byStem('正方形');
  assert.deepEqual(names(q1), ['一元二次方程', '因式分解'].sort());
  assert.deepEqual(names(q2), ['分数加法']);
  assert.deepEqual(names(q3), ['四边形', '正方形'].sort());
  assert.equal(q2.question_type, '计算题');
  assert.equal(q2.difficulty, '易');
  assert.deepEqual(q2.custom_tags, { 来源: '2023 期中' });
  assert.ok(/<mfrac/.test(q2.answer_mathml), q2.answer_mathml);
  // The points were made by the import: the change log says so.
  const log = (await api(server, 'GET', '/api/metadata/change-log?table_name=knowledge_points&db_path=' + encodeURIComponent(bank))).data.logs;
  assert.deepEqual(log.filter((l) => l.changed_by === 'batch-import').map((l) => l.new_value).sort(), ['因式分解', '分数加法', '正方形'].sort());

  // A reload and the same document again: no point is offered (they are all
  // in the bank), the questions are repeats, and nothing is made twice.
  await page.reload();
  await page.waitForSelector('.nav-item.active');
  await previewInto(bank);
  assert.equal(await page.locator('[data-role="kp-offer"]').count(), 0);
  assert.ok(!(await page.locator('#import-preview').innerText()).includes('（新建）'));
  await root().getByRole('button', { name: '导入到题库' }).click();
  await page.waitForFunction(() => document.getElementById('import-result').textContent.includes('跳过重复 3 题'));
  assert.equal((await tree(bank)).length, 5);
  assert.equal((await listQuestions(server, bank)).total, 3);
});

test('unticked, the import makes no point and says which ones were left unbound', async () => {
  const other = await createBank(server, '初三数学（二）');
  await page.reload();
  await page.waitForSelector('.nav-item.active');
  await previewInto(other);
  assert.equal(await page.locator('[data-role="kp-missing-names"]').innerText(), '一元二次方程、因式分解、分数加法、四边形、正方形');
  await page.locator('input[name="create_missing_kps"]').uncheck();
  assert.deepEqual((await cards().nth(1).locator('[data-role="kp-chip"]').allInnerTexts()).map((t) => t.trim()), ['分数加法（不绑定）']);
  await root().getByRole('button', { name: '导入到题库' }).click();
  await page.waitForSelector('[data-role="kp-skipped"]');
  assert.equal(await page.locator('#import-result').innerText(), '导入完成：新增 3 题，跳过重复 0 题');
  assert.match(await page.locator('[data-role="kp-skipped"]').innerText(), /^未新建知识点：一元二次方程、因式分解、分数加法、四边形、正方形/);
  assert.deepEqual(await tree(other), []);
});

test('by hand, a point the bank lacks is asked about, and a no saves nothing', async () => {
  await page.reload();
  await page.waitForSelector('.nav-item.active');
  await goTo(page, 'question-input');
  await root().locator('select[data-role="bank-select"]').selectOption(bank);
  const form = root();
  await form.locator('textarea[name="stem"]').fill('判断：正方形的四条边都相等。');
  await form.locator('input[name="question_type"]').fill('判断题');
  await form.locator('input[name="knowledge_text"]').fill('正方形，菱形');
  const before = (await listQuestions(server, bank)).total;

  await form.getByRole('button', { name: '保存题目' }).click();
  const ask = page.locator('.modal', { hasText: '菱形' });
  await ask.waitFor();
  assert.match(await ask.innerText(), /题库中还没有知识点“菱形”/);
  assert.ok(!(await ask.innerText()).includes('正方形'));
  await shot(page, 'input-by-hand-ask');
  await ask.getByRole('button', { name: '取消' }).click();
  await page.locator('.toast', { hasText: '题目未保存' }).waitFor();
  assert.equal((await listQuestions(server, bank)).total, before);
  assert.equal(await form.locator('textarea[name="stem"]').inputValue(), '判断：正方形的四条边都相等。');

  assert.equal(await toastAfter(page, async () => {
    await form.getByRole('button', { name: '保存题目' }).click();
    await page.locator('.modal', { hasText: '菱形' }).getByRole('button', { name: '新建并绑定' }).click();
  }, 'success'), '题目已创建');
  const made = (await listQuestions(server, bank)).items.find((q) => q.preview_text.includes('四条边都相等'));
  assert.deepEqual((await detail(bank, made.id)).knowledge_points.map((k) => k.name).sort(), ['正方形', '菱形'].sort());
  assert.deepEqual(browser.errors, []);
});
