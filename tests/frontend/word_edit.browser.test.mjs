// Editing a question in a word processor: the edit dialog writes the
// question's Word document, the document is changed and saved again by
// LibreOffice (which numbers its pictures afresh), and "从 Word 同步" stores
// the edited stem, answer and analysis with their formulas and pictures.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { startServer, openBrowser, createBank, importFixture, listQuestions, api, goTo, toastAfter, shot, tempDir } from './harness.mjs';

const run = promisify(execFile);
let server, browser, page, bank, work;

before(async () => {
  server = await startServer();
  bank = await createBank(server, '数学');
  await importFixture(server, bank);
  browser = await openBrowser();
  page = await browser.page(server.base + '/wps-addin/');
  work = tempDir('lp_fe_word_');
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (work) rmSync(work, { recursive: true, force: true });
  for (const t of templates) rmSync(t, { force: true });
});

// Rewrites word/document.xml inside the package with `edit`.
async function editDocumentXml(docx, edit) {
  const dir = path.join(work, 'xml');
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(path.join(dir, 'word'), { recursive: true });
  const { stdout } = await run('unzip', ['-p', docx, 'word/document.xml'], { maxBuffer: 64 << 20 });
  writeFileSync(path.join(dir, 'word', 'document.xml'), edit(stdout));
  await run('zip', ['-q', path.resolve(docx), 'word/document.xml'], { cwd: dir });
}

// Opens and saves the document with LibreOffice, in place, as a user would.
async function resaveWithLibreOffice(docx) {
  const out = path.join(work, 'lo');
  await run('soffice', ['-env:UserInstallation=file://' + path.join(work, 'profile'), '--headless',
    '--convert-to', 'docx', '--outdir', out, docx], { timeout: 180000 });
  copyFileSync(path.join(out, path.basename(docx)), docx);
}

async function detail(id) {
  return (await api(server, 'GET', '/api/questions/' + encodeURIComponent(id) + '?db_path=' + encodeURIComponent(bank))).data;
}

const templates = [];
async function openEditDialog(id) {
  await goTo(page, 'question-list');
  const card = page.locator('#question-list .question-card[data-id="' + id + '"]');
  await card.getByRole('button', { name: '编辑' }).click();
  const dialog = page.locator('.modal', { hasText: '编辑题目' });
  await dialog.waitFor();
  await dialog.getByRole('button', { name: '在 Word 中编辑' }).click();
  await page.waitForFunction(() => /\.docx/.test(document.querySelector('[data-role="word-path"]').textContent));
  const text = await dialog.locator('[data-role="word-path"]').innerText();
  const docx = text.match(/(\/\S+?\.docx)/)[1];
  templates.push(docx);
  if (templates.length === 1) await shot(page, 'word-edit-dialog', true);
  return { dialog, docx };
}

const bytesOf = async (url) => Buffer.from(await (await fetch(server.base + url)).arrayBuffer());
const formulas = (f) => (String(f || '').match(/<m:oMath\b/g) || []).length;
const questionWith = async (text) => (await listQuestions(server, bank)).items.find((q) => q.preview_text.includes(text));

test('a question edited in Word and saved by LibreOffice keeps its formulas and pictures when synced back', async () => {
  const cases = [
    { find: '下列各数中最大的是', word: '最大', changed: '最小', formulas: 1, pictures: 0, answer: 'D' },
    { find: '红色方块的边数', word: '边数', changed: '顶点数', formulas: 0, pictures: 1, answer: 'B' },
  ];
  for (const c of cases) {
    const listed = await questionWith(c.find);
    const before = await detail(listed.id);
    assert.equal(formulas(before.content_opc), c.formulas, c.find);
    assert.equal((before.images || []).length, c.pictures, c.find);
    const pictures = await Promise.all((before.images || []).map((i) => bytesOf(i.url)));

    const { dialog, docx } = await openEditDialog(listed.id);
    await editDocumentXml(docx, (xml) => xml.replace(c.word, c.changed));
    await resaveWithLibreOffice(docx);
    const msg = await toastAfter(page, () => dialog.getByRole('button', { name: '从 Word 同步' }).click());
    assert.match(msg, /已从 Word 同步/);
    await dialog.waitFor({ state: 'detached' });

    const after = await detail(listed.id);
    assert.ok(after.content_html.includes(c.changed) && !after.content_html.includes(c.word), after.content_html);
    assert.equal(formulas(after.content_opc), c.formulas, after.content_opc);
    assert.equal(after.answer, c.answer);
    assert.equal(after.analysis, before.analysis);
    // The stem refers to the ids the bank keeps its pictures under, and the
    // bytes served are the ones stored before.
    const refs = [...after.content_opc.matchAll(/r:embed="([^"]+)"/g)].map((m) => m[1]);
    assert.deepEqual(refs, (after.images || []).map((i) => i.rid), c.find);
    const served = await Promise.all((after.images || []).map((i) => bytesOf(i.url)));
    assert.deepEqual(served, pictures, c.find);
    if (c.pictures) assert.match(after.content_mathml, /<img [^>]*src="[^"]*\/media\//);
    if (c.formulas) assert.match(after.content_mathml, /<math/);
  }
  await goTo(page, 'question-list');
  await page.waitForFunction(() => [...document.querySelectorAll('#question-list .question-card')].some((c) => c.textContent.includes('顶点数')));
  await shot(page, 'word-edit-synced');
});

test('a sync that would drop a formula or picture is refused and changes nothing', async () => {
  const other = await questionWith('顶点数');
  const otherPicture = await bytesOf((await detail(other.id)).images[0].url);
  const cases = [
    {
      name: 'a picture replaced by one this question does not hold',
      find: '顶点数',
      edit: async (docx) => {
        const { stdout } = await run('unzip', ['-Z1', docx]);
        const media = stdout.split('\n').find((n) => n.startsWith('word/media/'));
        const dir = path.join(work, 'pic');
        mkdirSync(path.dirname(path.join(dir, media)), { recursive: true });
        writeFileSync(path.join(dir, media), Buffer.concat([otherPicture, Buffer.from([0])]));
        await run('zip', ['-q', path.resolve(docx), media], { cwd: dir });
      },
      message: /题库里没有的图片/,
    },
    {
      name: 'a formula on a tag line',
      find: '计算',
      edit: (docx) => editDocumentXml(docx, (xml) => xml.replace(/(<w:t>【知识点】<\/w:t><\/w:r>.*?)<\/w:p>/s,
        '$1<m:oMath><m:r><m:t>y=x</m:t></m:r></m:oMath></w:p>')),
      message: /不在题干、答案或解析中/,
    },
  ];
  for (const c of cases) {
    const listed = await questionWith(c.find);
    const before = await detail(listed.id);
    const { dialog, docx } = await openEditDialog(listed.id);
    await c.edit(docx);
    const msg = await toastAfter(page, () => dialog.getByRole('button', { name: '从 Word 同步' }).click(), 'error');
    assert.match(msg, c.message, c.name);
    const after = await detail(listed.id);
    assert.deepEqual([after.content_opc, after.answer_opc, after.analysis_opc], [before.content_opc, before.answer_opc, before.analysis_opc], c.name);
    await dialog.getByRole('button', { name: '取消' }).click();
  }
});
