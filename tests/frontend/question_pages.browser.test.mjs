// The question pages in a real browser: importing the fixture document
// through the input page, the list with its rendered formulas and images,
// filtering, editing and deleting, and a failing request's message.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, createBank, listQuestions, api, shot, goTo, toastAfter, brokenImages, FIXTURE } from './harness.mjs';

let server, browser, page, bank;

before(async () => {
  server = await startServer();
  bank = await createBank(server, '数学');
  browser = await openBrowser();
  page = await browser.page(server.base + '/wps-addin/');
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test('importing a document through the input page stores its questions and shows progress', async () => {
  await goTo(page, 'question-input');
  const root = page.locator('section.page[data-page="question-input"]');
  await root.locator('select[data-role="bank-select"]').selectOption(bank);
  await root.locator('input[name="docx_path"]').fill(FIXTURE);
  await root.getByRole('button', { name: '解析预览' }).click();
  await page.waitForSelector('[data-role="preview-count"]');
  assert.equal(await page.locator('[data-role="preview-count"]').innerText(), '解析到 3 道题目');
  // The picture right after 【解析】 in the third question stays with the
  // analysis: no warning of a lost formula or picture.
  assert.doesNotMatch(await page.locator('#import-preview').innerText(), /公式或图片/);
  await shot(page, 'question-input-preview');

  // Every progress text the bar shows during the import is recorded.
  await page.evaluate(() => {
    window.__progress = [];
    const box = document.querySelector('section.page[data-page="question-input"] [data-role="progress"] .progress-text');
    new MutationObserver(() => window.__progress.push(box.textContent)).observe(box, { childList: true, characterData: true, subtree: true });
  });
  await root.getByRole('button', { name: '导入到题库' }).click();
  await page.waitForFunction(() => document.getElementById('import-result').textContent !== '');
  assert.equal(await page.locator('#import-result').innerText(), '导入完成：新增 3 题，跳过重复 0 题');
  const progress = await page.evaluate(() => window.__progress);
  assert.ok(progress.some((t) => t.startsWith('正在导入 3 道题目')), progress.join(' | '));
  assert.ok(progress.some((t) => t === '已处理 3 / 3 题（100%）'), progress.join(' | '));
  await shot(page, 'question-input-imported');
  assert.deepEqual(await brokenImages(page), []);

  const stored = await listQuestions(server, bank);
  assert.equal(stored.total, 3);
  const texts = stored.items.map((q) => q.preview_text).join('\n');
  for (const part of ['下列各数中最大的是', '红色方块的边数', '计算']) assert.ok(texts.includes(part), texts);

  // The same document again: everything counts as a duplicate.
  await root.getByRole('button', { name: '导入到题库' }).click();
  await page.waitForFunction(() => document.getElementById('import-result').textContent.includes('跳过重复 3 题'));
  assert.equal((await listQuestions(server, bank)).total, 3);
});

test('the list shows rendered formulas and images, and a search narrows it', async () => {
  await goTo(page, 'question-list');
  await page.waitForFunction(() => document.querySelectorAll('#question-list .question-card').length === 3);
  assert.match(await page.locator('#page-info').innerText(), /共 3 题/);

  // MathML laid out by the browser: a math element with a box of its own.
  const boxes = await page.$$eval('#question-list math', (ms) => ms.map((m) => {
    const r = m.getBoundingClientRect();
    return [r.width, r.height];
  }));
  assert.ok(boxes.length >= 2, 'formulas: ' + boxes.length);
  for (const [w, h] of boxes) assert.ok(w > 0 && h > 0, 'empty formula box ' + w + 'x' + h);
  assert.ok(await page.locator('#question-list math msqrt').count() >= 1);
  // Chromium lays out MathML itself, so the formula library is not loaded.
  assert.deepEqual(await page.evaluate(() => [...document.scripts].filter((s) => s.src).map((s) => s.src)), []);

  // The stem image comes from the server and decodes.
  await page.waitForFunction(() => {
    const imgs = [...document.querySelectorAll('#question-list .question-content img')];
    return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0);
  });
  await shot(page, 'question-list');
  assert.deepEqual(await brokenImages(page), []);

  await page.fill('input[name="keyword"]', '红色方块');
  await page.press('input[name="keyword"]', 'Enter');
  await page.waitForFunction(() => {
    const cards = document.querySelectorAll('#question-list .question-card');
    return cards.length === 1 && cards[0].textContent.includes('红色方块的边数');
  });
  assert.match(await page.locator('#page-info').innerText(), /共 1 题/);

  await page.fill('input[name="keyword"]', '');
  await page.selectOption('select[name="type"]', '填空题');
  await page.waitForFunction(() => {
    const cards = document.querySelectorAll('#question-list .question-card');
    return cards.length === 1 && cards[0].textContent.includes('计算');
  });
  await page.selectOption('select[name="type"]', '');
  await page.waitForFunction(() => document.querySelectorAll('#question-list .question-card').length === 3);

  // A knowledge point bound to one question: its node in the tree filters.
  const kp = (await api(server, 'POST', '/api/metadata/knowledge-points', { db_path: bank, name: '勾股定理' })).data;
  const square = (await listQuestions(server, bank)).items.find((q) => q.preview_text.includes('红色方块'));
  await api(server, 'PUT', '/api/questions/' + square.id + '/edit', { db_path: bank, knowledge_point_ids: [kp.id] });
  await goTo(page, 'change-log');
  await goTo(page, 'question-list');
  const node = page.locator('.kp-tree .kp-node', { hasText: '勾股定理' });
  await node.click();
  await page.waitForFunction((id) => {
    const cards = document.querySelectorAll('#question-list .question-card');
    return cards.length === 1 && cards[0].dataset.id === id;
  }, square.id);
  await page.locator('.kp-tree .kp-node', { hasText: '全部知识点' }).click();
  await page.waitForFunction(() => document.querySelectorAll('#question-list .question-card').length === 3);
});

test('where MathML is not laid out, the formula library draws the formulas', async () => {
  const ctx = await browser.browser.newContext({ viewport: { width: 1280, height: 800 } });
  // A web view without MathML layout: math elements get no box of their own.
  await ctx.addInitScript(() => document.addEventListener('DOMContentLoaded', () => {
    const s = document.createElement('style');
    s.textContent = 'math { display: none !important; }';
    document.head.appendChild(s);
  }));
  const p = await ctx.newPage();
  p.on('pageerror', (e) => browser.errors.push(e.message));
  await p.goto(server.base + '/wps-addin/');
  await p.waitForSelector('#question-list mjx-container', { timeout: 60000 });
  const box = await p.$eval('#question-list mjx-container', (m) => { const r = m.getBoundingClientRect(); return [r.width, r.height]; });
  assert.ok(box[0] > 0 && box[1] > 0, 'formula box ' + box.join('x'));
  // Everything it fetched came from beside the page.
  const fetched = await p.evaluate(() => performance.getEntriesByType('resource').map((e) => [e.name, e.responseStatus]));
  for (const [name, status] of fetched) {
    assert.ok(name.startsWith(server.base + '/'), name);
    assert.ok(!(status >= 400), name + ' ' + status);
  }
  assert.ok(fetched.some(([name]) => name.endsWith('/wps-addin/mathjax.js')), JSON.stringify(fetched));
  await shot(p, 'question-list-mathjax');
  await ctx.close();
});

test('a question opens with its answer and analysis', async () => {
  const stored = await listQuestions(server, bank);
  const first = stored.items.find((q) => q.preview_text.includes('下列各数中最大的是'));
  await page.locator('.question-card[data-id="' + first.id + '"]').getByRole('button', { name: '查看' }).click();
  const dialog = page.locator('.modal');
  await dialog.waitFor();
  const text = await dialog.innerText();
  assert.match(text, /答案\s+D/);
  assert.match(text, /比较大小可知 4 最大。/);
  assert.ok(await dialog.locator('math msqrt').count() >= 1);
  await shot(page, 'question-detail');
  await dialog.locator('.modal-close').click();
  await dialog.waitFor({ state: 'detached' });
});

test('editing and deleting a question go through to the bank', async () => {
  const stored = await listQuestions(server, bank);
  const target = stored.items.find((q) => q.preview_text.includes('红色方块'));
  const card = page.locator('.question-card[data-id="' + target.id + '"]');
  await card.getByRole('button', { name: '编辑' }).click();
  const dialog = page.locator('.modal');
  await dialog.locator('textarea[name="analysis"]').fill('正方形有四条边，每条边一样长。');
  await dialog.locator('input[name="difficulty"]').fill('简单');
  const message = await toastAfter(page, () => dialog.getByRole('button', { name: '保存' }).click(), 'success');
  assert.equal(message, '题目已更新');
  const edited = (await api(server, 'GET', '/api/questions/' + target.id + '?db_path=' + encodeURIComponent(bank))).data;
  assert.equal(edited.analysis, '正方形有四条边，每条边一样长。');
  assert.equal(edited.difficulty, '简单');
  // The stem was left alone, so its picture is still there.
  assert.ok((edited.content_mathml || '').includes('<img'), edited.content_mathml);

  await card.getByRole('button', { name: '删除' }).click();
  await toastAfter(page, () => page.locator('.modal').getByRole('button', { name: '删除' }).click(), 'success');
  await page.waitForFunction(() => document.querySelectorAll('#question-list .question-card').length === 2);
  const left = await listQuestions(server, bank);
  assert.equal(left.total, 2);
  assert.ok(!left.items.some((q) => q.id === target.id));
});

test('a failing request shows the server message and the form keeps its input', async () => {
  await goTo(page, 'question-input');
  const root = page.locator('section.page[data-page="question-input"]');
  const missing = '/tmp/不存在的文档_' + Date.now() + '.docx';
  await root.locator('input[name="docx_path"]').fill(missing);
  const message = await toastAfter(page, () => root.getByRole('button', { name: '解析预览' }).click(), 'error');
  assert.equal(message, '文件不存在: ' + missing);
  assert.equal(await root.locator('input[name="docx_path"]').inputValue(), missing);
  // The earlier document's preview is gone, so nothing can be imported by mistake.
  assert.equal(await page.locator('#import-preview').innerText(), '');
  assert.equal(await root.getByRole('button', { name: '导入到题库' }).isDisabled(), true);

  // A hand-made question whose stem already exists is refused with the
  // server's words; what was typed stays.
  await root.locator('textarea[name="stem"]').fill('手工录入的题目：1+2=？');
  await root.locator('textarea[name="answer"]').fill('3');
  assert.equal(await toastAfter(page, () => root.getByRole('button', { name: '保存题目' }).click(), 'success'), '题目已创建');
  await root.locator('textarea[name="stem"]').fill('手工录入的题目：1+2=？');
  await root.locator('textarea[name="answer"]').fill('三');
  assert.equal(await toastAfter(page, () => root.getByRole('button', { name: '保存题目' }).click(), 'error'), '题目已存在（内容重复）');
  assert.equal(await root.locator('textarea[name="stem"]').inputValue(), '手工录入的题目：1+2=？');
  assert.equal(await root.locator('textarea[name="answer"]').inputValue(), '三');
  await shot(page, 'question-input-error');
});

test('every page reads at the smallest window size', async () => {
  const small = await browser.page(server.base + '/wps-addin/', { width: 600, height: 500 });
  await small.waitForFunction(() => document.querySelectorAll('#question-list .question-card').length > 0);
  assert.ok(await small.evaluate(() => document.querySelector('.sidebar').offsetWidth) <= 64);
  // The navigation column folds to icons and no page runs off to the side.
  for (const name of ['question-list', 'question-input', 'question-basket', 'auto-exam', 'usage-stats', 'change-log', 'settings']) {
    await goTo(small, name);
    await small.waitForTimeout(300);
    const over = await small.evaluate(() => {
      const root = document.getElementById('page-root');
      return [document.documentElement.scrollWidth, root.scrollWidth - root.clientWidth];
    });
    assert.ok(over[0] <= 600 && over[1] <= 0, name + ' overflows: ' + over.join(', '));
    await shot(small, name + '-600x500');
  }
  await small.close();
  assert.deepEqual(browser.errors, []);
});
