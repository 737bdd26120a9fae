// Question input: import a Word document (preview with warnings and errors,
// then the import with its progress and counts) and create a question by hand.
(function () {
  'use strict';
  const { el } = window.UI;
  const pages = (window.LpPages = window.LpPages || {});
  // Questions per import request, and a bound on one request's size: each
  // request carries only the keys the import reads and the images its own
  // questions refer to, so no request needs the server to open the document.
  const CHUNK = 250;
  const CHUNK_BYTES = 8 * 1024 * 1024;
  const SHOWN_STEP = 20;  // rows of the preview drawn at a time
  const IMPORT_KEYS = ['number', 'stem_opc', 'answer_opc', 'analysis_opc', 'full_opc', 'knowledge_point_ids', 'chapter_id',
    'knowledge_text', 'answer_text', 'analysis_text', 'question_type', 'difficulty', 'tags'];
  let ui = null;
  let preview = null;

  function App() { return window.App; }

  // The relationship ids a fragment refers to (r:embed / r:id / r:link).
  function rids(text) {
    const out = new Set();
    const re = /\br:(?:embed|id|link)="([^"]+)"/g;
    for (let m; (m = re.exec(String(text || ''))) !== null;) out.add(m[1]);
    return out;
  }

  // The media entries and relationships that these fragments need.
  function mapsFor(fragments, relsMap, mediaMap) {
    const rels = {}, media = {};
    for (const f of fragments) {
      for (const id of rids(f)) {
        const target = relsMap[id];
        if (target === undefined) continue;
        rels[id] = target;
        const name = String(target).split('/').pop();
        if (mediaMap[name] !== undefined) media[name] = mediaMap[name];
        else if (mediaMap[target] !== undefined) media[target] = mediaMap[target];
      }
    }
    return { rels, media };
  }

  // Knowledge-point names as the import splits them.
  function kpNames(text) {
    return String(text || '').split(/[;,；，]\s*/).map((t) => t.trim()).filter(Boolean);
  }
  function treeNames(nodes, out) {
    for (const k of nodes || []) { out.push(String(k.name)); treeNames(k.children, out); }
    return out;
  }
  // A name the import binds: equal to a point's name, or one holds the other.
  function matches(name, names) { return names.some((n) => n === name || n.includes(name) || name.includes(n)); }

  async function chooseFile() {
    const path = await window.Api.bridge('open_file_dialog', [['Word 文档', '*.docx']]);
    if (path) ui.path.value = path;
  }

  const TYPE_NAMES = { choice: '选择题', fill: '填空题', judge: '判断题', calculate: '计算题', proof: '证明题', essay: '简答题' };
  const typeLabel = (t) => TYPE_NAMES[t] || t || '—';

  // Draws the stems of rows [from, to) of the preview through the server.
  async function drawRows(rows, from, to) {
    const relsMap = preview.rels_map || {}, mediaMap = preview.media_map || {};
    let next = from;
    const worker = async () => {
      while (next < to) {
        const i = next++;
        const { q, cell } = rows[i];
        if (!q.stem_opc) continue;
        const maps = mapsFor([q.stem_opc], relsMap, mediaMap);
        try {
          const r = await window.Api.util.opcToHtml(q.stem_opc, maps.rels, maps.media);
          cell.innerHTML = '';
          cell.appendChild(el('div.question-content', { html: r.html || '' }));
          App().typeset(cell);
        } catch (e) { /* the plain text stays */ }
      }
    };
    await Promise.all([worker(), worker(), worker(), worker()]);
  }

  function showPreview(data) {
    const qs = data.questions || [];
    ui.previewBox.innerHTML = '';
    ui.kpBox.innerHTML = '';
    const warn = data.warnings || [], errs = data.errors || [];
    ui.previewBox.appendChild(el('p.bold', { 'data-role': 'preview-count' }, '解析到 ' + qs.length + ' 道题目'));
    const dup = data.duplicates;
    if (dup && typeof dup === 'object') {
      const inDoc = Number(dup.in_document) || 0, inBank = Number(dup.in_bank) || 0;
      const text = inDoc || inBank
        ? '文档内重复 ' + inDoc + ' 题，题库中已有 ' + inBank + ' 题（导入时跳过）'
        : '没有重复题目';
      ui.previewBox.appendChild(el('p.text-sm' + (inDoc || inBank ? '.text-warning' : '.text-muted'), { 'data-role': 'preview-duplicates' }, text));
    }
    if (errs.length) {
      ui.previewBox.appendChild(el('ul.message-list.text-danger', {}, errs.map((m) => el('li', {}, [App().icon('cross'), ' ', String(m)]))));
    }
    if (warn.length) {
      ui.previewBox.appendChild(el('ul.message-list.text-warning', {}, warn.map((m) => el('li', {}, [App().icon('warning'), ' ', String(m)]))));
    }
    const table = el('table.table', {}, [el('tr', {}, [el('th', {}, '题号'), el('th', {}, '题型'), el('th', {}, '题干'), el('th', {}, '答案')])]);
    const rows = [];
    const dupText = { document: '文档内重复', bank: '题库已有' };
    for (const q of qs) {
      const cell = el('td', {}, String(q.stem_text || '').slice(0, 80));
      const mark = dupText[q.duplicate] ? el('span.badge.dup-badge', { 'data-role': 'duplicate-mark' }, dupText[q.duplicate]) : null;
      const row = el('tr', {}, [el('td.nowrap', {}, [String(q.number || ''), mark ? ' ' : null, mark]),
        el('td.nowrap', {}, typeLabel(q.question_type)), cell, el('td', {}, String(q.answer_text || '').slice(0, 30))]);
      rows.push({ q, cell, row });
    }
    let shown = 0;
    const more = App().button('显示更多', null, () => showMore());
    const showMore = () => {
      const to = Math.min(rows.length, shown + SHOWN_STEP);
      for (let i = shown; i < to; i++) table.appendChild(rows[i].row);
      drawRows(rows, shown, to);
      shown = to;
      more.classList.toggle('hidden', shown >= rows.length);
      more.textContent = '显示更多（还有 ' + (rows.length - shown) + ' 题）';
    };
    ui.previewBox.appendChild(el('div.preview-list', {}, table));
    ui.previewBox.appendChild(more);
    showMore();
    ui.importBtn.disabled = qs.length === 0;
  }

  async function runPreview(button) {
    const path = ui.path.value.trim();
    if (!path) return window.Toast.warning('请先选择或填写 .docx 文件路径');
    ui.result.textContent = '';
    // The previous preview goes first: importing must never take another
    // document than the one the path field names.
    preview = null;
    ui.previewBox.innerHTML = '';
    ui.importBtn.disabled = true;
    ui.progress.busy('正在解析文档…');
    await App().guard(button, async () => {
      try {
        preview = await window.Api.questions.parseDocx(path, App().state.bank);
        preview.path = path;
        showPreview(preview);
        ui.progress.set(100, '解析完成');
      } catch (e) {
        ui.progress.hide();
        throw e;
      }
    });
  }

  // The import requests: at most CHUNK questions and about CHUNK_BYTES each.
  function chunks(qs) {
    const relsMap = preview.rels_map || {}, mediaMap = preview.media_map || {};
    const out = [];
    let part = [], size = 0;
    for (const q of qs) {
      const lean = {};
      for (const k of IMPORT_KEYS) if (q[k] !== undefined && q[k] !== '') lean[k] = q[k];
      const bytes = (lean.stem_opc || '').length + (lean.answer_opc || '').length + (lean.analysis_opc || '').length + (lean.full_opc || '').length;
      if (part.length && (part.length >= CHUNK || size + bytes > CHUNK_BYTES)) { out.push(part); part = []; size = 0; }
      part.push(lean);
      size += bytes;
    }
    if (part.length) out.push(part);
    return out.map((list) => {
      const body = { questions: list };
      const maps = mapsFor(list.flatMap((q) => [q.stem_opc, q.answer_opc, q.analysis_opc, q.full_opc]), relsMap, mediaMap);
      if (Object.keys(maps.media).length) { body.media_map = maps.media; body.rels_map = maps.rels; }
      return body;
    });
  }

  async function runImport(button) {
    if (!preview || !(preview.questions || []).length) return;
    const bank = App().state.bank;
    if (!bank) return window.Toast.warning('请先选择题库');
    const qs = preview.questions;
    const totals = { imported: 0, duplicates: 0, errors: [], importedNumbers: new Set() };
    ui.kpBox.innerHTML = '';
    ui.progress.set(0, '正在导入 ' + qs.length + ' 道题目');
    await App().guard(button, async () => {
      let done = 0;
      try {
        for (const body of chunks(qs)) {
          body.db_path = bank;
          const env = await window.Api.questions.batchImport(body);
          const d = env.data || {};
          totals.imported += Number(d.imported_count) || 0;
          totals.duplicates += Number(d.duplicate_count) || 0;
          for (const err of d.errors || []) totals.errors.push(err);
          for (const n of d.imported_ids || []) totals.importedNumbers.add(String(n));
          done += body.questions.length;
          ui.progress.set(Math.round((done * 100) / qs.length), '已处理 ' + done + ' / ' + qs.length + ' 题');
        }
      } catch (e) {
        ui.progress.hide();
        throw e;
      }
      const msg = '导入完成：新增 ' + totals.imported + ' 题，跳过重复 ' + totals.duplicates + ' 题' +
        (totals.errors.length ? '，失败 ' + totals.errors.length + ' 题' : '');
      ui.result.textContent = msg;
      window.Toast.success(msg);
      await App().loadBanks();
      document.dispatchEvent(new CustomEvent('lp-bank-changed', { detail: bank }));
      await offerKnowledgePoints(bank, qs.filter((q, i) => totals.importedNumbers.has(String(q.number !== undefined ? q.number : i + 1))));
    });
  }

  // After an import: the document's knowledge-point names the bank lacks,
  // with one button that creates them and binds the imported questions.
  async function offerKnowledgePoints(bank, imported) {
    const wanted = imported.filter((q) => kpNames(q.knowledge_text).length);
    if (!wanted.length) return;
    const names = treeNames(await window.Api.knowledge.tree(bank), []);
    const missing = [];
    for (const q of wanted) for (const n of kpNames(q.knowledge_text)) if (!matches(n, names) && !missing.includes(n)) missing.push(n);
    if (!missing.length) return;
    const affected = wanted.filter((q) => kpNames(q.knowledge_text).some((n) => missing.includes(n)));
    const button = App().button('新建知识点并绑定题目', 'add', (ev) => App().guard(ev.currentTarget, async () => {
      for (const n of missing) await window.Api.knowledge.create(bank, n, null);
      const bound = await bindImported(bank, affected);
      ui.kpBox.innerHTML = '';
      ui.kpBox.appendChild(el('p.text-success', { 'data-role': 'kp-bound' },
        '已新建 ' + missing.length + ' 个知识点，' + bound + ' 道题目已绑定'));
      document.dispatchEvent(new CustomEvent('lp-bank-changed', { detail: bank }));
    }), 'btn-primary');
    ui.kpBox.appendChild(el('div.card.mt-2', { 'data-role': 'kp-missing' }, [
      el('p', {}, [App().icon('warning'), ' 文档中的这些知识点在题库中还没有，' + affected.length + ' 道题目因此未绑定知识点：']),
      el('p.bold', {}, missing.join('、')),
      el('div.row.mt-2', {}, [button]),
    ]));
  }

  const squash = (t) => String(t || '').replace(/\s+/g, '');
  // The preview's stem text in pieces: a table stands there as [TABLE:rxc],
  // where the stored text has the table's cell texts.
  const pieces = (t) => String(t || '').split(/\[TABLE:\d+x\d+\]/).map(squash).filter(Boolean);
  function holdsInOrder(text, parts) {
    let at = 0;
    for (const p of parts) {
      const i = text.indexOf(p, at);
      if (i < 0) return false;
      at = i + p.length;
    }
    return parts.length > 0;
  }

  // The stored ids of just-imported questions, found among the newest
  // questions of the bank by their stem text, then each bound by its names.
  async function bindImported(bank, qs) {
    const want = qs.map((q) => ({ q, parts: pieces(q.stem_text) }));
    let bound = 0;
    for (let page = 1; want.length && page <= 50; page++) {
      const data = await window.Api.questions.list({ db_path: bank, page, page_size: 100, sort_by: 'created_at', sort_order: 'DESC' });
      const items = data.items || [];
      for (const it of items) {
        const text = squash(it.content_html || it.preview_text);
        const i = want.findIndex((w) => holdsInOrder(text, w.parts));
        if (i < 0) continue;
        const [{ q }] = want.splice(i, 1);
        await window.Api.questions.edit(it.id, { db_path: bank, knowledge_text: q.knowledge_text });
        bound += 1;
      }
      if (items.length < 100) break;
    }
    return bound;
  }

  async function createByHand(button) {
    const f = ui.form;
    const stem = f.stem.value.trim();
    if (!stem) return window.Toast.warning('题干不能为空');
    const body = {
      db_path: App().state.bank,
      content_opc: App().textToOpc(f.stem.value),
      question_type: f.type.value.trim(),
      difficulty: f.difficulty.value.trim(),
    };
    if (f.answer.value.trim()) { body.answer = f.answer.value; body.answer_opc = App().textToOpc(f.answer.value); }
    if (f.analysis.value.trim()) { body.analysis = f.analysis.value; body.analysis_opc = App().textToOpc(f.analysis.value); }
    if (f.kp.value.trim()) body.knowledge_text = f.kp.value.trim();
    await App().guard(button, async () => {
      const env = await window.Api.questions.create(body);
      window.Toast.success(env.message || '题目已创建');
      for (const k of ['stem', 'answer', 'analysis']) f[k].value = '';
      App().loadBanks();
    });
  }

  pages['question-input'] = {
    mount(root) {
      ui = {
        path: el('input.input', { type: 'text', name: 'docx_path', placeholder: 'Word 文档（.docx）的完整路径' }),
        previewBox: el('div.mt-3', { id: 'import-preview' }),
        progress: App().progress(),
        result: el('p.bold.text-success.mt-2', { id: 'import-result' }),
        kpBox: el('div', { id: 'import-kp' }),
      };
      ui.importBtn = App().button('导入到题库', 'importIcon', (ev) => runImport(ev.currentTarget), 'btn-primary');
      ui.importBtn.disabled = true;
      const pick = App().button('选择文件…', 'folder', () => chooseFile());
      if (!window.Api.hasBridge()) pick.classList.add('hidden');
      const form = {
        type: el('input.input', { type: 'text', name: 'question_type', placeholder: '如 选择题' }),
        difficulty: el('input.input', { type: 'text', name: 'difficulty', placeholder: '如 中等' }),
        kp: el('input.input', { type: 'text', name: 'knowledge_text', placeholder: '多个知识点用逗号分隔' }),
        stem: el('textarea.input', { name: 'stem', rows: 5, placeholder: '题干，每行一段' }),
        answer: el('textarea.input', { name: 'answer', rows: 2 }),
        analysis: el('textarea.input', { name: 'analysis', rows: 3 }),
      };
      ui.form = form;
      root.appendChild(el('div.page-head', {}, [
        el('h2', {}, [App().icon('questionInput'), '题目录入']),
        el('div.row', {}, [App().icon('bank'), el('span.text-secondary', {}, '目标题库'), App().bankSelect()]),
      ]));
      root.appendChild(el('div.card.section', {}, [
        el('h3', {}, [App().icon('importIcon'), ' 从 Word 文档导入']),
        el('div.path-field', {}, [ui.path, pick, App().button('解析预览', 'search', (ev) => runPreview(ev.currentTarget))]),
        el('p.text-sm.text-muted.mt-2', {}, '文档中的题目按题号拆分，【答案】【解析】【知识点】【难度】【题型】等标签行归入对应题目。'),
        ui.previewBox,
        el('div.row.mt-3', {}, [ui.importBtn]),
        el('div.mt-2', {}, ui.progress.node),
        ui.result,
        ui.kpBox,
      ]));
      root.appendChild(el('div.card.section', {}, [
        el('h3', {}, [App().icon('add'), ' 手动录入']),
        el('div.form-grid', {}, [
          el('label.field', {}, [el('span', {}, '题型'), form.type]),
          el('label.field', {}, [el('span', {}, '难度'), form.difficulty]),
          el('label.field', {}, [el('span', {}, '知识点'), form.kp]),
        ]),
        el('label.field.mt-2', {}, [el('span', {}, '题干'), form.stem]),
        el('label.field.mt-2', {}, [el('span', {}, '答案'), form.answer]),
        el('label.field.mt-2', {}, [el('span', {}, '解析'), form.analysis]),
        el('div.row.mt-3', {}, [App().button('保存题目', 'check', (ev) => createByHand(ev.currentTarget), 'btn-primary')]),
      ]));
    },
  };
})();
