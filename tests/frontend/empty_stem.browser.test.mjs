// A question whose stem is empty after the split (a number standing alone
// before its tag lines) is stored without stem text, and every page that
// names a question by its stem says "（无题干）" instead of showing its answer
// or nothing: the list, the detail dialog, the change log and the usage
// statistics.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { startServer, openBrowser, createBank, listQuestions, api, shot, goTo, SOURCE_DIR } from './harness.mjs';

const DOC = path.join(SOURCE_DIR, 'tests', 'fixtures', 'import', 'content_lo.docx');
let server, browser, page, bank, empty;

before(async () => {
  server = await startServer();
  bank = await createBank(server, '无题干');
  const preview = await api(server, 'POST', '/api/questions/parse-docx', { path: DOC });
  await api(server, 'POST', '/api/questions/batch-import', {
    db_path: bank, questions: preview.data.questions, media_map: preview.data.media_map, rels_map: preview.data.rels_map,
  });
  const stored = await listQuestions(server, bank);
  empty = stored.items.find((q) => q.answer === 'B');
  assert.ok(empty, JSON.stringify(stored.items.map((q) => q.answer)));
  assert.equal(empty.content_html, '');
  // One use of it, as a paper records it.
  execFileSync('sqlite3', [bank, "INSERT INTO question_usage (id, question_id, exam_title, used_at) VALUES "
    + "('u1', '" + empty.id + "', '期中测试卷', '2026-01-01T00:00:00+00:00')"]);
  browser = await openBrowser();
  page = await browser.page(server.base + '/wps-addin/');
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test('the list and the detail dialog say the question has no stem', async () => {
  await goTo(page, 'question-list');
  const card = page.locator('.question-card[data-id="' + empty.id + '"]');
  await card.waitFor();
  assert.equal(await card.locator('[data-role="no-stem"]').innerText(), '（无题干）');
  // The answer is not shown as its stem.
  assert.doesNotMatch(await card.locator('.question-content').innerText(), /只有答案和解析/);
  await card.getByRole('button', { name: '查看' }).click();
  const dialog = page.locator('.modal');
  await dialog.waitFor();
  assert.match(await dialog.innerText(), /题干\s+（无题干）/);
  assert.match(await dialog.innerText(), /答案\s+B/);
  await shot(page, 'empty-stem-detail');
  await dialog.locator('.modal-close').click();
  await dialog.waitFor({ state: 'detached' });
});

test('the change log and the usage statistics name it as a question without stem', async () => {
  await goTo(page, 'change-log');
  await page.waitForFunction(() => document.querySelectorAll('#change-log-table tr').length > 1);
  const record = page.locator('#change-log-table [data-role="record"][title="' + empty.id + '"]');
  assert.equal(await record.innerText(), '（无题干）');

  await goTo(page, 'usage-stats');
  await page.waitForFunction(() => document.getElementById('usage-table').textContent.includes('（无题干）'));
  await page.locator('.tab[data-section="recent_usage"]').click();
  await page.waitForFunction(() => document.getElementById('usage-table').textContent.includes('期中测试卷'));
  assert.match(await page.locator('#usage-table').innerText(), /（无题干）/);
  await shot(page, 'empty-stem-usage');
});
