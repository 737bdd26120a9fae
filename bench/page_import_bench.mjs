// The input page's import of a 1,000-question document against one
// batch-import call of the same preview, same run, round after round.
//
// A .docx of 1,000 questions (a formula in every stem and answer, a picture
// in every tenth question, 知识点 lines naming seven points no bank has yet)
// is made by pandoc from generated Markdown. A real larkspan-server runs on a
// free loopback port. Each round:
//   1. the page in headless Chromium previews the document (not timed),
//      then its "导入到题库" (with "导入时新建这些知识点" ticked, as the page
//      offers it) is timed until "导入完成" shows, into a new bank: the
//      page's whole import, its knowledge points made and bound;
//   2. one POST /api/questions/batch-import of the whole preview (questions,
//      media_map, rels_map, create_missing_knowledge_points) into another new
//      bank is timed.
// Both banks are checked to hold the 1,000 questions, each bound to its
// point. Prints the seconds of both and the per-round ratio page / one call.
// Usage: node bench/page_import_bench.mjs [rounds] [picture KB]   (after a
// build; needs pandoc, Chromium and playwright-core as the browser tests do).
// With a picture size, every tenth question holds a picture of its own of
// about that many KB (noise, which does not compress, as a photo after its
// own compression): 55 makes the preview about 14 MB, like a teacher's paper
// of photos; without it, the same 2x2 picture.
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import path from 'node:path';
import { startServer, openBrowser, createBank, api, tempDir, goTo } from '../tests/frontend/harness.mjs';

const ROUNDS = Number(process.argv[2]) || 3;
const PICTURE_KB = Number(process.argv[3]) || 0;
const QUESTIONS = 1000;

// A PNG of seeded noise, side x side RGB pixels.
function noisePng(seed, side) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(body));
    return Buffer.concat([head, body, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(side, 0);
  ihdr.writeUInt32BE(side, 4);
  ihdr[8] = 8; ihdr[9] = 2;  // 8 bits, RGB
  const raw = Buffer.alloc(side * (1 + 3 * side));
  let state = (seed * 2654435761 + 1) >>> 0;
  for (let y = 0; y < side; y++) {
    raw[y * (1 + 3 * side)] = 0;
    for (let x = 0; x < 3 * side; x++) {
      state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
      raw[y * (1 + 3 * side) + 1 + x] = state >>> 24;
    }
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

function makeDocument(dir) {
  // A 2x2 red PNG.
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEklEQVR4nGP4z8DwHwyBNBgDAIQ9D/GbXv0nAAAAAElFTkSuQmCC', 'base64');
  writeFileSync(path.join(dir, 'red.png'), png);
  const side = Math.round(Math.sqrt((PICTURE_KB * 1024) / 3));
  const lines = ['一、选择题', ''];
  for (let i = 1; i <= QUESTIONS; i++) {
    lines.push(i + '\\. 第 ' + i + ' 题：已知 $x^2+' + i + 'x=' + (i * 3) + '$，求 $x$ 的值（　　）', '');
    if (i % 10 === 0 && PICTURE_KB > 0) {
      writeFileSync(path.join(dir, 'p' + i + '.png'), noisePng(i, side));
      lines.push('![图](p' + i + '.png)', '');
    } else if (i % 10 === 0) {
      lines.push('![图](red.png)', '');
    }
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
  console.log('preview: ' + (JSON.stringify(preview).length / 1e6).toFixed(1) + ' MB of JSON');
  const page = await browser.page(server.base + '/wps-addin/');
  const rows = [];
  const parts = [];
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
    await page.waitForSelector('input[name="create_missing_kps"]:checked');
    // The teacher looks at the drawn preview first: its first rows are drawn
    // (stem and answer formulas) before the import starts.
    await page.waitForFunction(() => document.querySelectorAll('#import-preview .preview-card [data-role="preview-answer"] math').length >= 20, null, { timeout: 300000 });
    // Timed inside the page, from the button's click to the result line
    // (the click is the page's own, so no automation waits are counted);
    // the request's start and end are noted too.
    const byPage = async () => {
      await page.evaluate(() => {
        const w = window;
        w.__lpTimes = { click: 0, sent: [], answered: [], done: 0 };
        if (!w.__lpFetch) {
          w.__lpFetch = w.fetch;
          w.fetch = async (url, init) => {
            const mine = String(url).endsWith('/api/questions/batch-import');
            if (mine) w.__lpTimes.sent.push(performance.now());
            const r = await w.__lpFetch(url, init);
            if (mine) w.__lpTimes.answered.push(performance.now());
            return r;
          };
        }
        const result = document.getElementById('import-result');
        new MutationObserver((_, obs) => {
          if (result.textContent.startsWith('导入完成')) { w.__lpTimes.done = performance.now(); obs.disconnect(); }
        }).observe(result, { childList: true, characterData: true, subtree: true });
        const button = [...document.querySelectorAll('section.page[data-page="question-input"] button')].find((b) => b.textContent.includes('导入到题库'));
        w.__lpTimes.click = performance.now();
        button.click();
      });
      await page.waitForFunction(() => window.__lpTimes.done > 0, null, { timeout: 600000 });
      const t = await page.evaluate(() => window.__lpTimes);
      parts.push([(t.sent[0] - t.click) / 1000, (t.answered[t.answered.length - 1] - t.sent[0]) / 1000, (t.done - t.answered[t.answered.length - 1]) / 1000]);
      return (t.done - t.click) / 1000;
    };
    let one;
    const byCall = async () => {
      const t1 = performance.now();
      one = await api(server, 'POST', '/api/questions/batch-import', {
        db_path: callBank, questions: preview.questions, media_map: preview.media_map, rels_map: preview.rels_map,
        create_missing_knowledge_points: true,
      });
      return (performance.now() - t1) / 1000;
    };
    // Which goes first alternates from round to round.
    let pageSeconds, callSeconds;
    if (r % 2 === 0) { pageSeconds = await byPage(); callSeconds = await byCall(); }
    else { callSeconds = await byCall(); pageSeconds = await byPage(); }
    const result = await page.locator('#import-result').innerText();
    if (one.data.imported_count !== QUESTIONS) throw new Error('one call imported ' + one.data.imported_count);
    for (const b of [pageBank, callBank]) {
      const tree = (await api(server, 'GET', '/api/metadata/knowledge-points?db_path=' + encodeURIComponent(b))).data;
      const bound = tree.reduce((n, k) => n + (Number(k.question_count) || 0), 0);
      if (tree.length !== 7 || bound !== QUESTIONS) throw new Error('bank ' + b + ': ' + tree.length + ' points, ' + bound + ' bound');
    }
    rows.push([pageSeconds, callSeconds]);
    const [prep, req, after] = parts[parts.length - 1];
    console.log('round ' + (r + 1) + ': page ' + pageSeconds.toFixed(2) + ' s (' + result + '; before the request ' + prep.toFixed(2) +
      ' s, requests ' + req.toFixed(2) + ' s, after ' + after.toFixed(2) + ' s), one call ' +
      callSeconds.toFixed(2) + ' s, ratio ' + (pageSeconds / callSeconds).toFixed(2));
  }
  const ratios = rows.map(([p, c]) => p / c).sort((a, b) => a - b);
  console.log('ratio page / one call: best ' + ratios[0].toFixed(2) + ', median ' + ratios[Math.floor(ratios.length / 2)].toFixed(2) +
    ', worst ' + ratios[ratios.length - 1].toFixed(2));
  // The fastest round of each, which a busy machine disturbs least.
  const fastest = (i) => Math.min(...rows.map((row) => row[i]));
  console.log('fastest page ' + fastest(0).toFixed(2) + ' s, fastest one call ' + fastest(1).toFixed(2) + ' s, ratio ' +
    (fastest(0) / fastest(1)).toFixed(2) + '; the page\'s own work before and after its requests: median ' +
    parts.map(([a, , c]) => a + c).sort((a, b) => a - b)[Math.floor(parts.length / 2)].toFixed(2) + ' s');
} finally {
  await browser.close();
  await server.stop();
  execFileSync('rm', ['-rf', work]);
}
