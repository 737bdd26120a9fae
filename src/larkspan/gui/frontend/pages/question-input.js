// Question input: import a Word document (a preview of every field the import
// stores, the knowledge points the bank lacks, then the import with its
// progress and counts) and create a question by hand.
(function () {
  'use strict';
  const { el } = window.UI;
  const pages = (window.LpPages = window.LpPages || {});
  // Questions per import request, and a bound on one request's size: each
  // request carries only the keys the import reads and the images its own
  // questions refer to, so no request needs the server to open the document.
  // A teacher's document of a thousand questions goes in one request (each
  // request costs the bank a count and a reading of its knowledge points).
  const CHUNK = 2000;
  const CHUNK_BYTES = 64 * 1024 * 1024;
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
  // The bank's point a name is bound to, as the import matches it: the same
  // name, else the first point whose name holds it or that it holds.
  function boundName(name, names) {
    if (names.includes(name)) return name;
    return names.find((n) => n.includes(name) || name.includes(n));
  }

  async function chooseFile() {
    const path = await window.Api.bridge('open_file_dialog', [['Word 文档', '*.docx']]);
    if (path) ui.path.value = path;
  }

  const TYPE_NAMES = { choice: '选择题', fill: '填空题', judge: '判断题', calculate: '计算题', proof: '证明题', essay: '简答题' };
  const typeLabel = (t) => TYPE_NAMES[t] || t || '未知';

  // The preview's fields as the list draws them: the fragments through the
  // server's renderer (formulas as MathML, pictures from the document).
  const FIELDS = [['stem_opc', 'stem'], ['answer_opc', 'answer'], ['analysis_opc', 'analysis']];
  async function drawRows(rows, from, to) {
    const relsMap = preview.rels_map || {}, mediaMap = preview.media_map || {};
    const jobs = [];
    for (let i = from; i < to; i++) {
      for (const [key, cell] of FIELDS) if (rows[i].q[key]) jobs.push([rows[i].q[key], rows[i].cells[cell]]);
    }
    const worker = async () => {
      for (let job; (job = jobs.shift());) {
        const [opc, cell] = job;
        const maps = mapsFor([opc], relsMap, mediaMap);
        try {
          const r = await window.Api.util.opcToHtml(opc, maps.rels, maps.media);
          cell.innerHTML = '';
          cell.appendChild(App().paragraphLines(el('div.question-content', { html: r.html || '' })));
          App().typeset(cell);
        } catch (e) { /* the plain text stays */ }
      }
    };
    await Promise.all([worker(), worker(), worker(), worker()]);
  }

  // ---- knowledge points the bank lacks ----------------------------------------

  // The names of the preview against the target bank's tree: every name the
  // import would bind to nothing (in document order) and the questions using
  // them. Drawn above the list with the ticked "导入时新建这些知识点".
  async function refreshKnowledge() {
    if (!preview || !ui.kpOffer) return;
    const bank = App().state.bank;
    const seq = (ui.kpSeq = (ui.kpSeq || 0) + 1);
    let names = [];
    try {
      names = bank ? treeNames(await window.Api.knowledge.tree(bank), []) : [];
    } catch (e) { /* shown as if the bank had none */ }
    if (seq !== ui.kpSeq || !preview) return;
    const missing = [];
    let using = 0;
    for (const q of preview.questions || []) {
      let uses = false;
      for (const n of kpNames(q.knowledge_text)) {
        if (boundName(n, names) !== undefined) continue;
        uses = true;
        if (!missing.includes(n)) missing.push(n);
      }
      if (uses) using += 1;
    }
    preview.kp = { names, missing };
    ui.kpOffer.innerHTML = '';
    ui.createKp = null;
    if (missing.length) {
      ui.createKp = el('input', { type: 'checkbox', name: 'create_missing_kps', checked: true });
      ui.createKp.addEventListener('change', () => { for (const r of ui.rows) fillKnowledge(r); });
      ui.kpOffer.appendChild(el('div.card.kp-offer', { 'data-role': 'kp-offer' }, [
        el('p', {}, [App().icon('warning'), ' 文档中的这些知识点题库中还没有（' + using + ' 道题目用到）：']),
        el('p.bold', { 'data-role': 'kp-missing-names' }, missing.join('、')),
        el('label.row.mt-2', {}, [ui.createKp, '导入时新建这些知识点']),
        el('p.text-sm.text-muted', {}, '不勾选时，题目照常导入，只是不绑定这些知识点。'),
      ]));
    }
    for (const r of ui.rows) fillKnowledge(r);
  }

  // A row's knowledge points as the import will bind them.
  function fillKnowledge(row) {
    const cell = row.cells.kp;
    cell.innerHTML = '';
    const list = kpNames(row.q.knowledge_text);
    if (!list.length) { cell.appendChild(el('span.text-muted', {}, '未标注')); return; }
    const names = (preview.kp && preview.kp.names) || [];
    const create = !!(ui.createKp && ui.createKp.checked);
    for (const n of list) {
      const to = boundName(n, names);
      if (to !== undefined) {
        cell.appendChild(el('span.badge.kp-chip', { 'data-role': 'kp-chip' }, to === n ? n : n + ' → ' + to));
      } else {
        cell.appendChild(el('span.badge.kp-chip.kp-new', { 'data-role': 'kp-chip' },
          n + (create ? '（新建）' : '（不绑定）')));
      }
    }
  }

  // ---- preview ----------------------------------------------------------------

  function field(label, cell) {
    return el('div.preview-field', {}, [el('span.preview-label', {}, label), cell]);
  }

  function previewCard(q) {
    const text = (t) => el('div.question-content', {}, String(t || ''));
    const none = () => el('span.text-muted', {}, '（无）');
    const cells = {
      stem: q.stem_opc || q.stem_text ? text(q.stem_text) : none(),
      answer: q.answer_opc || q.answer_text ? text(q.answer_text) : none(),
      analysis: q.analysis_opc || q.analysis_text ? text(q.analysis_text) : none(),
      kp: el('div.row.kp-cell'),
    };
    const dupText = { document: '文档内重复', bank: '题库已有' };
    const tags = q.tags && typeof q.tags === 'object' ? Object.entries(q.tags) : [];
    const node = el('article.question-card.preview-card', { 'data-role': 'preview-question' }, [
      el('div.question-meta', {}, [
        el('span.bold', {}, String(q.number || '') + (q.number ? '.' : '')),
        el('span.badge', { 'data-role': 'preview-type' }, typeLabel(q.question_type)),
        el('span.badge.badge-muted', { 'data-role': 'preview-difficulty' }, '难度 ' + (String(q.difficulty || '').trim() || '未标注')),
        ...tags.map(([k, v]) => el('span.badge.badge-muted', { 'data-role': 'preview-tag' }, k + '：' + v)),
        dupText[q.duplicate] ? el('span.badge.dup-badge', { 'data-role': 'duplicate-mark' }, dupText[q.duplicate]) : null,
      ]),
      el('div', { 'data-role': 'preview-stem' }, cells.stem),
      field('答案', el('div.grow', { 'data-role': 'preview-answer' }, cells.answer)),
      field('解析', el('div.grow', { 'data-role': 'preview-analysis' }, cells.analysis)),
      field('知识点', cells.kp),
    ]);
    // The drawn fragments go into the wrappers.
    for (const k of ['stem', 'answer', 'analysis']) cells[k] = cells[k].parentNode;
    return { q, node, cells };
  }

  function showPreview(data) {
    const qs = data.questions || [];
    ui.previewBox.innerHTML = '';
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
    ui.kpOffer = el('div.mb-2');
    ui.previewBox.appendChild(ui.kpOffer);
    const list = el('div.preview-list');
    const rows = qs.map(previewCard);
    ui.rows = [];
    let shown = 0;
    const more = App().button('显示更多', null, () => showMore());
    const showMore = () => {
      const to = Math.min(rows.length, shown + SHOWN_STEP);
      for (let i = shown; i < to; i++) {
        list.appendChild(rows[i].node);
        ui.rows.push(rows[i]);
        fillKnowledge(rows[i]);
      }
      drawRows(rows, shown, to);
      shown = to;
      more.classList.toggle('hidden', shown >= rows.length);
      more.textContent = '显示更多（还有 ' + (rows.length - shown) + ' 题）';
    };
    ui.previewBox.appendChild(list);
    ui.previewBox.appendChild(more);
    showMore();
    ui.importBtn.disabled = qs.length === 0;
    return refreshKnowledge();
  }

  async function runPreview(button) {
    const path = ui.path.value.trim();
    if (!path) return window.Toast.warning('请先选择或填写 .docx 文件路径');
    ui.result.textContent = '';
    ui.kpBox.innerHTML = '';
    // The previous preview goes first: importing must never take another
    // document than the one the path field names.
    preview = null;
    ui.rows = [];
    ui.kpOffer = null;
    ui.createKp = null;
    ui.previewBox.innerHTML = '';
    ui.importBtn.disabled = true;
    ui.progress.busy('正在解析文档…');
    await App().guard(button, async () => {
      try {
        preview = await window.Api.questions.parseDocx(path, App().state.bank);
        preview.path = path;
        await showPreview(preview);
        ui.progress.set(100, '解析完成');
      } catch (e) {
        ui.progress.hide();
        throw e;
      }
    });
  }

  // ---- import -------------------------------------------------------------------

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
    // The names the bank lacks are made and bound by the import itself, in
    // the same request as their questions.
    const missing = (preview.kp && preview.kp.missing) || [];
    const createKp = !!(ui.createKp && ui.createKp.checked && missing.length);
    const totals = { imported: 0, duplicates: 0, errors: [], created: [] };
    ui.kpBox.innerHTML = '';
    ui.result.textContent = '';
    ui.progress.set(0, '正在导入 ' + qs.length + ' 道题目');
    await App().guard(button, async () => {
      let done = 0;
      const count = (env, n) => {
        const d = env.data || {};
        totals.imported += Number(d.imported_count) || 0;
        totals.duplicates += Number(d.duplicate_count) || 0;
        for (const err of d.errors || []) totals.errors.push(err);
        for (const k of d.created_knowledge_points || []) totals.created.push(String(k.name));
        done += n;
        ui.progress.set(Math.round((done * 100) / qs.length), '已处理 ' + done + ' / ' + qs.length + ' 题');
      };
      try {
        // The server kept the preview it answered: the import names it
        // instead of sending its questions and pictures back. A preview it
        // no longer holds (a restart, an hour gone) is sent as before.
        let kept = false;
        if (preview.preview_id) {
          const body = { db_path: bank, preview_id: preview.preview_id };
          if (createKp) body.create_missing_knowledge_points = true;
          ui.progress.busy('正在导入 ' + qs.length + ' 道题目…');
          try {
            count(await window.Api.questions.batchImport(body), qs.length);
            kept = true;
          } catch (e) {
            if (!e || e.code !== 'PREVIEW_EXPIRED') throw e;
          }
        }
        for (const body of kept ? [] : chunks(qs)) {
          body.db_path = bank;
          if (createKp) body.create_missing_knowledge_points = true;
          if (done === 0 && body.questions.length === qs.length) ui.progress.busy('正在导入 ' + qs.length + ' 道题目…');
          count(await window.Api.questions.batchImport(body), body.questions.length);
        }
      } catch (e) {
        ui.progress.hide();
        throw e;
      }
      const msg = '导入完成：新增 ' + totals.imported + ' 题，跳过重复 ' + totals.duplicates + ' 题' +
        (totals.errors.length ? '，失败 ' + totals.errors.length + ' 题' : '');
      ui.result.textContent = msg;
      if (totals.created.length) {
        ui.kpBox.appendChild(el('p.text-success', { 'data-role': 'kp-created' },
          '已新建知识点 ' + totals.created.length + ' 个：' + totals.created.join('、') + '，并绑定到用到它们的题目'));
      } else if (missing.length && !createKp && totals.imported) {
        ui.kpBox.appendChild(el('p.text-warning', { 'data-role': 'kp-skipped' },
          '未新建知识点：' + missing.join('、') + '，用到它们的题目没有绑定这些知识点'));
      }
      if (totals.errors.length) {
        ui.kpBox.appendChild(el('ul.message-list.text-danger', {}, totals.errors.map((m) => el('li', {}, String(m)))));
      }
      window.Toast.success(msg);
      // The points are in the bank now: a second import offers none of them.
      refreshKnowledge();
      App().loadBanks().then(() => document.dispatchEvent(new CustomEvent('lp-bank-changed', { detail: bank })))
        .catch((e) => window.Toast.fromError(e));
    });
  }

  // ---- by hand ------------------------------------------------------------------

  // Names the bank lacks are created first, after asking, as the edit dialog
  // does; answered no, nothing is saved and the input stays.
  async function createByHand(button) {
    const f = ui.form;
    const stem = f.stem.value.trim();
    if (!stem) return window.Toast.warning('题干不能为空');
    const bank = App().state.bank;
    if (!bank) return window.Toast.warning('请先选择题库');
    const body = {
      db_path: bank,
      content_opc: App().textToOpc(f.stem.value),
      question_type: f.type.value.trim(),
      difficulty: f.difficulty.value.trim(),
    };
    if (f.answer.value.trim()) { body.answer = f.answer.value; body.answer_opc = App().textToOpc(f.answer.value); }
    if (f.analysis.value.trim()) { body.analysis = f.analysis.value; body.analysis_opc = App().textToOpc(f.analysis.value); }
    const names = kpNames(f.kp.value);
    await App().guard(button, async () => {
      if (names.length) {
        const known = treeNames(await window.Api.knowledge.tree(bank), []);
        const missing = names.filter((n, i) => !known.includes(n) && names.indexOf(n) === i);
        if (missing.length) {
          const ok = await window.Modal.confirm('新建知识点', '题库中还没有知识点“' + missing.join('、') + '”，要新建并绑定吗？', '新建并绑定');
          if (!ok) { window.Toast.info('题目未保存：请修改知识点，或同意新建'); return; }
          for (const n of missing) await window.Api.knowledge.create(bank, n, null);
        }
        body.knowledge_text = names.join('，');
      }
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
        rows: [],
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
      // Another target bank knows other points.
      document.addEventListener('lp-bank-changed', () => refreshKnowledge());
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
