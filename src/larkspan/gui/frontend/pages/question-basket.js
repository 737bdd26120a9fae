// Basket: questions grouped by type in order, scores per question and per
// type with the total, reordering and removal, snapshots, exam settings, and
// composing the paper with the task's progress, then saving it.
(function () {
  'use strict';
  const { el } = window.UI;
  const pages = (window.LpPages = window.LpPages || {});
  let ui = null;
  let items = [];

  function App() { return window.App; }
  const typeOf = (it) => it.question_type_display || it.question_type || '未分类';
  const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };
  const fmt = (n) => (Math.round(n * 100) / 100).toString();

  // Items grouped by type; groups keep the order of their first item.
  function groups() {
    const sorted = [...items].sort((a, b) => num(a.sort_order) - num(b.sort_order));
    const map = new Map();
    for (const it of sorted) {
      const k = typeOf(it);
      if (!map.has(k)) map.set(k, []);
      map.get(k).push(it);
    }
    return [...map.entries()];
  }

  function total() { return items.reduce((s, it) => s + num(it.score), 0); }

  function renderTotals() {
    ui.total.textContent = '共 ' + items.length + ' 题，总分 ' + fmt(total()) + ' 分';
    for (const [type, list] of groups()) {
      const head = ui.list.querySelector('[data-type-total="' + CSS.escape(type) + '"]');
      if (head) head.textContent = list.length + ' 题，小计 ' + fmt(list.reduce((s, it) => s + num(it.score), 0)) + ' 分';
    }
  }

  async function setScore(item, value, input) {
    const score = Number(value);
    if (!Number.isFinite(score) || score < 0) {
      window.Toast.warning('分值必须是不小于 0 的数字');
      if (input) input.value = fmt(num(item.score));
      return;
    }
    try {
      await window.Api.basket.score(item.id, score);
      item.score = score;
      renderTotals();
    } catch (e) {
      window.Toast.fromError(e);
    }
  }

  // New order: the flat order of the groups with one item moved.
  async function move(item, delta) {
    const flat = groups().flatMap(([, list]) => list);
    const group = flat.filter((x) => typeOf(x) === typeOf(item));
    const gi = group.indexOf(item);
    const other = group[gi + delta];
    if (!other) return;
    const a = flat.indexOf(item), b = flat.indexOf(other);
    [flat[a], flat[b]] = [flat[b], flat[a]];
    const orders = flat.map((x, i) => ({ item_id: x.id, sort_order: i + 1 }));
    await App().guard(null, async () => {
      await window.Api.basket.sort(orders);
      await load();
    });
  }

  // A whole question type one place up or down: the paper's sections follow
  // the basket's order.
  async function moveGroup(index, delta) {
    const gs = groups();
    const j = index + delta;
    if (j < 0 || j >= gs.length) return;
    [gs[index], gs[j]] = [gs[j], gs[index]];
    const orders = gs.flatMap(([, list]) => list).map((x, i) => ({ item_id: x.id, sort_order: i + 1 }));
    await App().guard(null, async () => {
      await window.Api.basket.sort(orders);
      await load();
    });
  }

  async function removeItem(item) {
    await App().guard(null, async () => {
      const env = await window.Api.basket.remove(item.id);
      window.Toast.success(env.message || '已从试题篮移除');
      await load();
    });
  }

  function renderList() {
    ui.list.innerHTML = '';
    if (!items.length) {
      ui.list.appendChild(el('div.empty', {}, '试题篮是空的，请在题目列表中加入题目'));
      renderTotals();
      return;
    }
    let n = 0;
    const cn = ['一', '二', '三', '四', '五', '六', '七', '八', '九', '十'];
    const all = groups();
    all.forEach(([type, list], gi) => {
      const typeScore = el('input.input.score-input', { type: 'number', min: '0', step: '0.5', 'aria-label': type + '每题分值', placeholder: '每题' });
      const applyAll = App().button('统一设分', null, async (ev) => {
        if (typeScore.value === '') return;
        await App().guard(ev.currentTarget, async () => {
          for (const it of list) await setScore(it, typeScore.value);
          renderList();
        });
      }, 'btn-sm');
      const box = el('div.basket-group', { 'data-type': type }, [
        el('div.basket-group-head', {}, [
          el('span.bold', {}, (cn[gi] || String(gi + 1)) + '、' + type),
          el('div.row', {}, [
            el('span.text-secondary', { 'data-type-total': type }), typeScore, applyAll,
            App().button('题型上移', 'collapse', () => moveGroup(gi, -1), 'btn-sm'),
            App().button('题型下移', 'expand', () => moveGroup(gi, 1), 'btn-sm'),
          ]),
        ]),
      ]);
      list.forEach((it) => {
        n += 1;
        const score = el('input.input.score-input', { type: 'number', min: '0', step: '0.5', value: fmt(num(it.score)), 'aria-label': '分值', 'data-item': it.id });
        score.addEventListener('change', () => setScore(it, score.value, score));
        box.appendChild(el('div.question-card.basket-item', { 'data-item': it.id }, [
          el('span.num', {}, String(n) + '.'),
          App().contentNode(it.content_mathml || '<span class="text-muted">（无题目内容）</span>'),
          el('div.row.item-tools', {}, [
            el('label.row.text-sm', {}, [score, '分']),
            App().button('上移', 'collapse', () => move(it, -1), 'btn-sm'),
            App().button('下移', 'expand', () => move(it, 1), 'btn-sm'),
            App().button('移除', 'trash', () => removeItem(it), 'btn-sm.btn-danger'),
          ]),
        ]));
      });
      ui.list.appendChild(box);
    });
    renderTotals();
  }

  async function load() {
    items = await window.Api.basket.list();
    window.MiniBasket.set(items.length);
    renderList();
  }

  // ---- snapshots ------------------------------------------------------------

  async function loadSnapshots() {
    const list = await window.Api.basket.snapshots();
    ui.snaps.innerHTML = '';
    if (!list.length) ui.snaps.appendChild(el('div.text-muted.text-sm', {}, '暂无快照'));
    for (const s of list) {
      ui.snaps.appendChild(el('div.row.text-sm', { 'data-snapshot': s.id }, [
        App().icon(s.snapshot_type === 'auto' ? 'clock' : 'pin'),
        el('span.grow.ellipsis', { title: s.name }, s.name + '（' + s.question_count + ' 题）'),
        el('span.text-muted', {}, App().formatTime(s.created_at)),
        App().button('恢复', null, async (ev) => {
          if (!(await window.Modal.confirm('恢复快照', '恢复快照“' + s.name + '”将替换当前试题篮，当前内容会先自动保存为快照。', '恢复'))) return;
          await App().guard(ev.currentTarget, async () => {
            const env = await window.Api.basket.restoreSnapshot(s.id);
            window.Toast.success(env.message || '已恢复快照');
            await load();
            await loadSnapshots();
          });
        }, 'btn-sm'),
        App().button('删除', null, (ev) => App().guard(ev.currentTarget, async () => {
          await window.Api.basket.deleteSnapshot(s.id);
          await loadSnapshots();
        }), 'btn-sm.btn-danger'),
      ]));
    }
  }

  async function saveSnapshot() {
    const name = await window.Modal.prompt('保存快照', '快照名称', '快照 ' + new Date().toLocaleString('zh-CN'));
    if (name === null) return;
    await App().guard(null, async () => {
      const env = await window.Api.basket.createSnapshot(name);
      window.Toast.success(env.message || '快照已创建');
      await loadSnapshots();
    });
  }

  // ---- settings and composing ------------------------------------------------

  function settingsValues() {
    const f = ui.form;
    return {
      title: f.title.value.trim(), subtitle: f.subtitle.value.trim(), description: f.description.value.trim(),
      include_answer: f.include_answer.checked, include_analysis: f.include_analysis.checked,
      answer_position: f.answer_position.value, analysis_position: f.analysis_position.value,
      numbering_mode: f.numbering_mode.value,
    };
  }

  async function loadSettings() {
    const s = await window.Api.basket.settings();
    const f = ui.form;
    f.title.value = s.title || '';
    f.subtitle.value = s.subtitle || '';
    f.description.value = s.description || '';
    f.include_answer.checked = s.include_answer !== false;
    f.include_analysis.checked = !!s.include_analysis;
    f.answer_position.value = s.answer_position === 'end' ? 'end' : 'after';
    f.analysis_position.value = s.analysis_position === 'after' ? 'after' : 'end';
    f.numbering_mode.value = s.numbering_mode === 'continuous' ? 'continuous' : 'by_type';
    ui.settingsLoaded = true;
  }

  // The basket's scores: one per type when all its questions agree, and one
  // per question always, so the paper shows exactly what was set here.
  function scoresOf() {
    const scores = {}, perQuestion = {};
    for (const [, list] of groups()) {
      const values = new Set(list.map((it) => num(it.score)));
      if (values.size === 1 && list[0].question_type) scores[list[0].question_type] = num(list[0].score);
      for (const it of list) if (num(it.score) > 0) perQuestion[it.question_id] = num(it.score);
    }
    return { scores, per_question_scores: perQuestion };
  }

  // 另存为: the save dialog opens in the paper's own folder, with its name.
  async function savePaper(path) {
    const name = path.split(/[\\/]/).pop();
    const folder = path.slice(0, path.length - name.length).replace(/[\\/]+$/, '') || path.slice(0, 1);
    const target = await window.Api.bridge('save_file_dialog', name, [['Word 文档', '*.docx']], folder);
    if (!target) return;
    const ok = await window.Api.bridge('copy_file', path, target);
    if (ok) window.Toast.success('试卷已保存到 ' + target);
    else window.Toast.error('保存试卷失败：' + target);
  }

  // The paper's line, and what its writer had to say: pictures it could not
  // place are told as a warning, never as a plain success.
  function showPaper(path, count, warnings) {
    ui.paper.innerHTML = '';
    const notes = App().paperWarnings(warnings);
    const head = notes.dropped ? '试卷已生成（' + count + ' 题，缺 ' + notes.dropped + ' 张图片）：' : '试卷已生成（' + count + ' 题）：';
    const line = App().paperLine(path, head);
    if (window.Api.hasBridge()) {
      line.appendChild(App().button('另存为…', 'download', () => savePaper(path)));
    } else {
      line.appendChild(App().button('复制路径', 'copy', async () => {
        try { await navigator.clipboard.writeText(path); window.Toast.success('路径已复制'); } catch (e) { window.Toast.info(path); }
      }));
    }
    ui.paper.appendChild(line);
    if (notes.node) ui.paper.appendChild(notes.node);
    if (notes.dropped) window.Toast.warning('试卷已生成，但有 ' + notes.dropped + ' 张图片未能放入试卷');
    else if (notes.count) window.Toast.warning('试卷已生成，请查看下方提示');
    else window.Toast.success('试卷已生成');
  }

  async function compose(button) {
    const values = settingsValues();
    if (!values.title) return window.Toast.warning('请填写试卷标题');
    if (!items.length) return window.Toast.warning('试题篮是空的');
    const body = Object.assign({}, values, scoresOf());
    const folder = ui.output.value();
    if (!folder) return window.Toast.warning('请填写试卷保存目录');
    body.output_dir = folder;
    ui.paper.innerHTML = '';
    ui.progress.set(0, '正在提交组卷任务');
    await App().guard(button, async () => {
      try {
        await window.Api.basket.saveSettings(values);
        const task = await window.Api.exam.compose(body);
        const result = await window.Api.tasks.wait(task.task_id, (p, m) => ui.progress.set(p, m || '正在生成试卷'));
        ui.progress.set(100, '试卷生成完成');
        showPaper(result.output_path || '', result.question_count || items.length, result.warnings);
        await ui.output.remember();
      } catch (e) {
        ui.progress.hide();
        throw e;
      }
    });
  }

  pages['question-basket'] = {
    mount(root) {
      const f = {
        title: el('input.input', { type: 'text', name: 'title' }),
        subtitle: el('input.input', { type: 'text', name: 'subtitle' }),
        description: el('input.input', { type: 'text', name: 'description' }),
        include_answer: el('input', { type: 'checkbox', name: 'include_answer' }),
        include_analysis: el('input', { type: 'checkbox', name: 'include_analysis' }),
        answer_position: el('select.input', { name: 'answer_position' }, [el('option', { value: 'after' }, '题后'), el('option', { value: 'end' }, '卷末')]),
        analysis_position: el('select.input', { name: 'analysis_position' }, [el('option', { value: 'after' }, '题后'), el('option', { value: 'end' }, '卷末')]),
        numbering_mode: el('select.input', { name: 'numbering_mode' }, [el('option', { value: 'by_type' }, '按题型分节编号'), el('option', { value: 'continuous' }, '全卷连续编号')]),
      };
      ui = {
        form: f,
        list: el('div', { id: 'basket-list' }),
        total: el('span.bold', { id: 'basket-total' }),
        snaps: el('div.col', { id: 'snapshot-list' }),
        progress: App().progress(),
        paper: el('div.mt-2', { id: 'paper-result' }),
        output: App().outputFolder(),
      };
      root.appendChild(el('div.page-head', {}, [
        el('h2', {}, [App().icon('basket'), '试题篮']),
        el('div.row', {}, [
          App().button('保存快照', 'camera', saveSnapshot),
          App().button('清空', 'trash', async (ev) => {
            if (!(await window.Modal.confirm('清空试题篮', '确定清空试题篮吗？清空前会自动保存快照。', '清空'))) return;
            await App().guard(ev.currentTarget, async () => {
              const env = await window.Api.basket.clear();
              window.Toast.success(env.message || '已清空');
              await load();
              await loadSnapshots();
            });
          }, 'btn-danger'),
        ]),
      ]));
      root.appendChild(ui.list);
      root.appendChild(el('div.total-bar', {}, [ui.total]));
      root.appendChild(el('div.card.section.mt-3', {}, [
        el('h3', {}, [App().icon('exam'), ' 试卷设置与组卷']),
        el('div.form-grid', {}, [
          el('label.field', {}, [el('span', {}, '试卷标题'), f.title]),
          el('label.field', {}, [el('span', {}, '副标题'), f.subtitle]),
          el('label.field', {}, [el('span', {}, '说明'), f.description]),
          el('label.field', {}, [el('span', {}, '编号方式'), f.numbering_mode]),
          el('label.field', {}, [el('span', {}, '答案位置'), f.answer_position]),
          el('label.field', {}, [el('span', {}, '解析位置'), f.analysis_position]),
        ]),
        el('div.mt-2', {}, ui.output.node),
        el('div.row.mt-2', {}, [el('label.row', {}, [f.include_answer, '包含答案']), el('label.row', {}, [f.include_analysis, '包含解析'])]),
        el('div.row.mt-3', {}, [
          App().button('保存设置', 'check', (ev) => App().guard(ev.currentTarget, async () => {
            const env = await window.Api.basket.saveSettings(settingsValues());
            window.Toast.success(env.message || '试卷设置已保存');
          })),
          App().button('生成试卷', 'newIcon', (ev) => compose(ev.currentTarget), 'btn-primary'),
        ]),
        el('div.mt-2', {}, ui.progress.node),
        ui.paper,
      ]));
      root.appendChild(el('div.card.section', {}, [el('h3', {}, [App().icon('clock'), ' 快照']), ui.snaps]));
    },
    async show() {
      // The settings form and the folder are filled until a load has
      // succeeded once, so unsaved input survives a visit to another page,
      // and a page first opened while the back end was away is filled once
      // it answers.
      await Promise.all([load(), loadSnapshots(), ui.settingsLoaded ? null : loadSettings(),
        ui.output.loaded ? null : ui.output.load()]);
    },
  };
})();
