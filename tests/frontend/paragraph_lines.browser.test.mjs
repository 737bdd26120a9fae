// Each paragraph of a question on its own line, in every page that draws
// questions: the fixture's second question (a stem paragraph, a picture
// paragraph and an option paragraph) measured in the import preview, the
// list and the basket; and the line rule itself on aligned paragraphs,
// tables and empty paragraphs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, createBank, importFixture, listQuestions, api, shot, goTo, FIXTURE } from './harness.mjs';

let server, browser, page, bank;

before(async () => {
  server = await startServer();
  bank = await createBank(server, '段落');
  browser = await openBrowser();
  page = await browser.page(server.base + '/wps-addin/');
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

// The boxes of the stem text, the picture and the option text of the
// question drawn in `selector` whose text holds "红色方块".
function measure(selector) {
  return page.evaluate((sel) => {
    const box = [...document.querySelectorAll(sel)].find((n) => n.textContent.includes('红色方块') && n.querySelector('img'));
    if (!box) return null;
    const textBox = (needle) => {
      const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
      for (let n; (n = walker.nextNode());) {
        const at = n.data.indexOf(needle);
        if (at < 0) continue;
        const r = document.createRange();
        r.setStart(n, at);
        r.setEnd(n, at + needle.length);
        const b = r.getBoundingClientRect();
        return { top: b.top, bottom: b.bottom };
      }
      return null;
    };
    const img = box.querySelector('img').getBoundingClientRect();
    return { stem: textBox('红色方块'), picture: { top: img.top, bottom: img.bottom }, option: textBox('B. 4') };
  }, selector);
}

async function expectOwnLines(selector, where) {
  await page.waitForFunction((sel) => [...document.querySelectorAll(sel)].some((n) => n.textContent.includes('红色方块') &&
    n.querySelector('img') && n.querySelector('img').complete), selector);
  const m = await measure(selector);
  assert.ok(m && m.stem && m.option, where + ': ' + JSON.stringify(m));
  // Each below the one before it: the picture under the stem, the options under the picture.
  assert.ok(m.picture.top >= m.stem.bottom - 0.5, where + ' picture on the stem line: ' + JSON.stringify(m));
  assert.ok(m.option.top >= m.picture.bottom - 0.5, where + ' options beside the picture: ' + JSON.stringify(m));
}

test('the import preview draws the stem, picture and option paragraphs on lines of their own', async () => {
  await goTo(page, 'question-input');
  const root = page.locator('section.page[data-page="question-input"]');
  await root.locator('select[data-role="bank-select"]').selectOption(bank);
  await root.locator('input[name="docx_path"]').fill(FIXTURE);
  await root.getByRole('button', { name: '解析预览' }).click();
  await page.waitForSelector('[data-role="preview-count"]');
  await expectOwnLines('#import-preview .question-content', 'preview');
  await shot(page, 'paragraph-lines-preview');
});

test('the list and the basket draw them on lines of their own', async () => {
  await importFixture(server, bank);
  await goTo(page, 'question-list');
  await page.waitForFunction(() => document.querySelectorAll('#question-list .question-card').length === 3);
  await expectOwnLines('#question-list .question-content', 'list');
  await shot(page, 'paragraph-lines-list');

  const q = (await listQuestions(server, bank)).items.find((x) => (x.preview_text || '').includes('红色方块'));
  await api(server, 'POST', '/api/basket/add', { question_id: q.id, source_db: bank });
  await goTo(page, 'question-basket');
  await expectOwnLines('section.page[data-page="question-basket"] .question-content', 'basket');
  await shot(page, 'paragraph-lines-basket');
});

test('aligned paragraphs, tables and empty paragraphs keep their lines', async () => {
  const lines = await page.evaluate(() => {
    const node = document.createElement('div');
    node.className = 'question-content';
    node.innerHTML = '甲\n<div style="text-align:center">乙</div>\n丙\n\n丁\n<table class="ql-content-table"><tr><td>表</td></tr></table>\n戊 <b>己</b>';
    document.getElementById('page-root').appendChild(node);
    window.App.paragraphLines(node);
    const tops = {};
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    for (let n; (n = walker.nextNode());) {
      const r = document.createRange();
      r.selectNodeContents(n);
      const b = r.getBoundingClientRect();
      if (n.data.trim()) tops[n.data.trim()] = Math.round(b.top);
    }
    const lineHeight = Math.round(node.querySelector('div').getBoundingClientRect().height);
    node.remove();
    return { tops, lineHeight };
  });
  const { tops, lineHeight } = lines;
  const order = ['甲', '乙', '丙', '丁', '表', '戊'];
  for (let i = 1; i < order.length; i++) assert.ok(tops[order[i]] > tops[order[i - 1]], JSON.stringify(tops));
  assert.equal(tops['己'], tops['戊'], 'inline parts of one paragraph share its line');
  // One line between 甲 and 乙, and between 乙 and 丙 (no blank line after the
  // aligned paragraph); the empty paragraph between 丙 and 丁 is one blank line.
  assert.ok(Math.abs(tops['乙'] - tops['甲'] - lineHeight) <= 2, JSON.stringify(lines));
  assert.ok(Math.abs(tops['丙'] - tops['乙'] - lineHeight) <= 2, JSON.stringify(lines));
  assert.ok(Math.abs(tops['丁'] - tops['丙'] - 2 * lineHeight) <= 3, JSON.stringify(lines));
});
