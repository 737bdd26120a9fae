// Searching formulas in the question list of a real browser: a pandoc-made
// document whose formulas have a math run per token (one typed with spacing
// commands), roots, delimiters and a fraction, imported as the add-in does;
// each keyword of the table narrows the list to the questions that show it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startServer, openBrowser, createBank, api, goTo, shot, SOURCE_DIR } from './harness.mjs';

const DOC = path.join(SOURCE_DIR, 'tests', 'fixtures', 'search', 'formulas_pandoc.docx');

let server, browser, page, bank;

before(async () => {
  server = await startServer();
  bank = await createBank(server, '公式检索');
  const preview = await api(server, 'POST', '/api/questions/parse-docx', { path: DOC });
  await api(server, 'POST', '/api/questions/batch-import', {
    db_path: bank, questions: preview.data.questions, media_map: preview.data.media_map, rels_map: preview.data.rels_map,
  });
  browser = await openBrowser();
  page = await browser.page(server.base + '/wps-addin/');
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

// Each keyword with the stems (a word of each) of the questions it finds.
const KEYWORDS = [
  ['2x+1', ['解方程', '计算']],
  ['2x + 1', []],
  ['√2', ['化简']],
  ['f(x)', ['已知']],
  ['f(3)', ['已知']],
  ['5/6', ['比较']],
  ['x=3', ['计算']],
  ['求 x 的值', ['解方程']],
];

test('a keyword written as a formula reads finds the questions that show it', async () => {
  await goTo(page, 'question-list');
  await page.waitForFunction(() => document.querySelectorAll('#question-list .question-card').length === 5);
  for (const [keyword, stems] of KEYWORDS) {
    // The list of the previous keyword may hold as many cards: mark it, and
    // read the list once the answer to this keyword has replaced it.
    await page.$$eval('#question-list > *', (cs) => cs.forEach((c) => { c.dataset.earlier = '1'; }));
    await page.fill('input[name="keyword"]', keyword);
    await page.press('input[name="keyword"]', 'Enter');
    await page.waitForFunction(([n]) => !document.querySelector('#question-list > [data-earlier]')
      && !document.getElementById('question-list').hasAttribute('aria-busy')
      && new RegExp('共 ' + n + ' 题').test(document.getElementById('page-info').textContent)
      && document.querySelectorAll('#question-list .question-card').length === n, [stems.length]);
    const cards = await page.$$eval('#question-list .question-card', (cs) => cs.map((c) => c.textContent));
    for (const stem of stems) assert.ok(cards.some((t) => t.includes(stem)), keyword + ': ' + stem + ' in ' + cards.join(' | '));
    if (keyword === '√2') await shot(page, 'formula-search');
  }
  assert.deepEqual(browser.errors, []);
});
