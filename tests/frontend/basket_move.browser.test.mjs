// A basket moved to another computer: exported from one data folder,
// imported on a second server after the first folder and its banks are
// gone, its page draws every picture from the basket's own copies.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { startServer, openBrowser, createBank, importFixture, listQuestions, api, shot, goTo, brokenImages, tempDir } from './harness.mjs';

let first, second, browser, files;

before(async () => {
  files = tempDir('lp_fe_moved_basket_');
  first = await startServer();
  second = await startServer();
  browser = await openBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (first) await first.stop();
  if (second) await second.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

// The pictures of the basket page once every one has loaded or failed.
async function basketPictures(page, count) {
  await goTo(page, 'question-basket');
  await page.waitForFunction((n) => document.querySelectorAll('#basket-list .basket-item').length === n, count);
  await page.waitForFunction(() => [...document.querySelectorAll('#basket-list .question-content img')].every((i) => i.complete));
  return page.$$eval('#basket-list .question-content img', (imgs) => imgs.map((i) => {
    const url = new URL(i.getAttribute('src'), location.href);
    return { src: url.pathname + url.search, width: i.naturalWidth };
  }));
}

test('a basket imported where its banks are not shows every picture', async () => {
  const bank = await createBank(first, '迁移前的题库');
  await importFixture(first, bank);
  const questions = (await listQuestions(first, bank)).items;
  for (const q of questions) {
    await api(first, 'POST', '/api/basket/add', { question_id: q.id, source_db: bank, question_type: q.question_type || '解答题' });
  }
  const page = await browser.page(first.base + '/wps-addin/');
  const before = await basketPictures(page, questions.length);
  assert.ok(before.length >= 1, JSON.stringify(before));
  assert.ok(before.every((p) => p.src.startsWith('/api/questions/') && p.width > 0), JSON.stringify(before));
  assert.deepEqual(await brokenImages(page), []);
  await page.close();

  const file = path.join(files, '带走的试题篮.stl');
  await api(first, 'POST', '/api/basket/export', { target_path: file });
  await first.stop();  // the first data folder goes, and its banks with it
  first = null;

  await api(second, 'POST', '/api/basket/import', { file_path: file, mode: 'replace' });
  const moved = await browser.page(second.base + '/wps-addin/');
  const after = await basketPictures(moved, questions.length);
  // The same links, naming the bank that is gone, each drawn from the basket.
  assert.deepEqual(after.map((p) => p.src), before.map((p) => p.src));
  for (const p of after) assert.ok(p.width > 0, p.src + ' did not load');
  assert.deepEqual(await brokenImages(moved), []);
  await shot(moved, 'question-basket-moved');
  assert.deepEqual(browser.errors, []);
});
