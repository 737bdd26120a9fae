// The input page's import of a 1,000-question document against one
// batch-import call of the same preview, same run, round after round.
//
// A .docx of 1,000 questions (a formula in every stem and answer, a picture
// in every tenth question, 知识点 lines) is made by pandoc from generated
// Markdown. A real larkspan-server runs on a free loopback port. Each round:
//   1. the page in headless Chromium previews the document (not timed),
//      then its "导入到题库" is timed until "导入完成" shows, into a new bank;
//   2. one POST /api/questions/batch-import of the whole preview (questions,
//      media_map, rels_map) into another new bank is timed.
// Prints the seconds of both and the per-round ratio page / one call.
// Usage: node bench/page_import_bench.mjs [rounds]   (after a build; needs
// pandoc, Chromium and playwright-core as the browser tests do)
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { startServer, openBrowser, createBank, api, tempDir, goTo } from '../tests/frontend/harness.mjs';

const ROUNDS = Number(process.argv[2]) || 3;
const QUESTIONS = 1000;

function makeDocument(dir) {
  // A 2x2 red PNG.
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEklEQVR4nGP4z8DwHwyBNBgDAIQ9D/GbXv0nAAAAAElFTkSuQmCC', 'base64');
  writeFileSync(path.join(dir, 'red.png'), png);
  const lines = ['一、选择题', ''];
  for (let i = 1; i <= QUESTIONS; i++) {
    lines.push(i + '\\. 第 ' + i + ' 题：已知 $x^2+' + i + 'x=' + (i * 3) + '$，求 $x$ 的值（　　）', '');
    if (i % 10 === 0) lines.push('![图](red.png)', '');
    lines.push('A. 1　B. 2　C. 3　D. ' + i, '', '【答案】$x=' + i + '$', '', '【知识点】方程' + (i % 7), '');
  }
  writeFileSync(path.join(dir, 'q1000.md'), lines.join('\n'));
  execFileSync('pandoc', ['q1000.md', '-o', 'q1000.docx'], { cwd: dir });
  return path.join(dir, 'q1000.docx');
}

const work = tempDir('lp_page_import_bench_');
const doc = makeDocument(work);
const server = await startServer();
const browser = await openBrowser();
try {
  const preview = (await api(server, 'POST', '/api/questions/parse-docx', { path: doc })).data;
  if (preview.questions.length !== QUESTIONS) throw new Error('preview has ' + preview.questions.length + ' questions');
  const page = await browser.page(server.base + '/wps-addin/');
  const rows = [];
  for (let r = 0; r < ROUNDS; r++) {
    const pageBank = await createBank(server, '页面导入' + r);
    const callBank = await createBank(server, '接口导入' + r);
    await page.reload();
    await page.waitForSelector('.nav-item.active');
    await goTo(page, 'question-input');
    const root = page.locator('section.page[data-page="question-input"]');
    await root.locator('select[data-role="bank-select"]').selectOption(pageBank);
    await root.locator('input[name="docx_path"]').fill(doc);
    await root.getByRole('button', { name: '解析预览' }).click();
    await page.waitForSelector('[data-role="preview-count"]', { timeout: 300000 });
    const t0 = performance.now();
    await root.getByRole('button', { name: '导入到题库' }).click();
    await page.waitForFunction(() => document.getElementById('import-result').textContent.startsWith('导入完成'), null, { timeout: 600000 });
    const pageSeconds = (performance.now() - t0) / 1000;
    const result = await page.locator('#import-result').innerText();

    const t1 = performance.now();
    const one = await api(server, 'POST', '/api/questions/batch-import', {
      db_path: callBank, questions: preview.questions, media_map: preview.media_map, rels_map: preview.rels_map,
    });
    const callSeconds = (performance.now() - t1) / 1000;
    if (one.data.imported_count !== QUESTIONS) throw new Error('one call imported ' + one.data.imported_count);
    rows.push([pageSeconds, callSeconds]);
    console.log('round ' + (r + 1) + ': page ' + pageSeconds.toFixed(2) + ' s (' + result + '), one call ' +
      callSeconds.toFixed(2) + ' s, ratio ' + (pageSeconds / callSeconds).toFixed(2));
  }
  const ratios = rows.map(([p, c]) => p / c).sort((a, b) => a - b);
  console.log('ratio page / one call: best ' + ratios[0].toFixed(2) + ', median ' + ratios[Math.floor(ratios.length / 2)].toFixed(2) +
    ', worst ' + ratios[ratios.length - 1].toFixed(2));
} finally {
  await browser.close();
  await server.stop();
  execFileSync('rm', ['-rf', work]);
}
