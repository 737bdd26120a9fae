// Question input: import a Word document (preview with warnings and errors,
// then the import with its progress and counts) and create a question by hand.
(function () {
  'use strict';
  const { el } = window.UI;
  const pages = (window.LpPages = window.LpPages || {});
  const CHUNK = 20;
  let ui = null;
  let preview = null;

  function App() { return window.App; }

  async function chooseFile() {
    const path = await window.Api.bridge('open_file_dialog', [['Word 文档', '*.docx']]);
    if (path) ui.path.value = path;
  }

  function showPreview(data) {
    const qs = data.questions || [];
    ui.previewBox.innerHTML = '';
    const warn = data.warnings || [], errs = data.errors || [];
    ui.previewBox.appendChild(el('p.bold', { 'data-role': 'preview-count' }, '解析到 ' + qs.length + ' 道题目'));
    if (errs.length) {
      ui.previewBox.appendChild(el('ul.message-list.text-danger', {}, errs.map((m) => el('li', {}, [App().icon('cross'), ' ', String(m)]))));
    }
    if (warn.length) {
      ui.previewBox.appendChild(el('ul.message-list.text-warning', {}, warn.map((m) => el('li', {}, [App().icon('warning'), ' ', String(m)]))));
    }
    const table = el('table.table', {}, [el('tr', {}, [el('th', {}, '题号'), el('th', {}, '题型'), el('th', {}, '题干'), el('th', {}, '答案')])]);
    for (const q of qs) {
      const stem = String(q.stem_text || '').slice(0, 80);
      table.appendChild(el('tr', {}, [el('td', {}, String(q.number || '')), el('td', {}, q.question_type || '—'), el('td', {}, stem), el('td', {}, String(q.answer_text || '').slice(0, 30))]));
    }
    ui.previewBox.appendChild(el('div.preview-list', {}, table));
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
        preview = await window.Api.questions.parseDocx(path);
        preview.path = path;
        showPreview(preview);
        ui.progress.set(100, '解析完成');
      } catch (e) {
        ui.progress.hide();
        throw e;
      }
    });
  }

  async function runImport(button) {
    if (!preview || !(preview.questions || []).length) return;
    const bank = App().state.bank;
    if (!bank) return window.Toast.warning('请先选择题库');
    const qs = preview.questions;
    const totals = { imported: 0, duplicates: 0, errors: [] };
    ui.progress.set(0, '正在导入 ' + qs.length + ' 道题目');
    await App().guard(button, async () => {
      try {
        for (let i = 0; i < qs.length; i += CHUNK) {
          const part = qs.slice(i, i + CHUNK);
          const env = await window.Api.questions.batchImport({ db_path: bank, questions: part, source_docx_path: preview.path });
          const d = env.data || {};
          totals.imported += Number(d.imported_count) || 0;
          totals.duplicates += Number(d.duplicate_count) || 0;
          for (const err of d.errors || []) totals.errors.push(err);
          const done = Math.min(qs.length, i + CHUNK);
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
    });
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
