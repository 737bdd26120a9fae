// Automatic exam: rules (bank, type, difficulty, knowledge point, count,
// score), recent-use avoidance, selection into the basket with its progress,
// a look at the result, and composing the paper directly (where its answers
// and analyses go, and the rules' shortages told before and after).
(function () {
  'use strict';
  const { el } = window.UI;
  const pages = (window.LpPages = window.LpPages || {});
  let ui = null;
  const rules = [];

  function App() { return window.App; }

  function flattenTree(nodes, depth, out) {
    for (const k of nodes || []) {
      out.push({ id: String(k.id), name: '　'.repeat(depth) + k.name });
      flattenTree(k.children, depth + 1, out);
    }
    return out;
  }

  // A rule's choices of its bank; a rule whose choices could not be read
  // (the back end away) is filled again when the page is shown.
  async function fillChoices(rule) {
    const bank = rule.bank.value;
    let failed = !bank;
    const none = () => { failed = true; return []; };
    const [types, diffs, tree] = await Promise.all([
      window.Api.questions.types(bank).catch(none),
      window.Api.questions.difficulties(bank).catch(none),
      window.Api.knowledge.tree(bank).catch(none),
    ]);
    rule.choicesLoaded = !failed;
    const fill = (select, first, list) => {
      const keep = select.value;
      select.innerHTML = '';
      select.appendChild(el('option', { value: '' }, first));
      for (const [v, t] of list) select.appendChild(el('option', { value: v }, t));
      App().setSelect(select, keep);
    };
    fill(rule.type, '全部题型', types.map((t) => [t.value, t.display || t.value]));
    fill(rule.difficulty, '全部难度', diffs.map((d) => [String(d), String(d)]));
    fill(rule.kp, '全部知识点', flattenTree(tree, 0, []).map((k) => [k.id, k.name]));
  }

  function fillBanks(bank) {
    for (const b of App().state.banks) bank.appendChild(el('option', { value: b.path }, b.name || b.path));
    bank.value = App().state.bank;
  }

  function addRule() {
    const bank = el('select.input', { 'aria-label': '题库', name: 'rule_bank' });
    fillBanks(bank);
    const rule = {
      bank,
      type: el('select.input', { 'aria-label': '题型', name: 'rule_type' }, el('option', { value: '' }, '全部题型')),
      difficulty: el('select.input', { 'aria-label': '难度', name: 'rule_difficulty' }, el('option', { value: '' }, '全部难度')),
      kp: el('select.input', { 'aria-label': '知识点', name: 'rule_kp' }, el('option', { value: '' }, '全部知识点')),
      count: el('input.input', { type: 'number', min: '1', value: '5', 'aria-label': '题数', name: 'rule_count' }),
      score: el('input.input', { type: 'number', min: '0', step: '0.5', value: '5', 'aria-label': '每题分值', name: 'rule_score' }),
    };
    bank.addEventListener('change', () => fillChoices(rule));
    const remove = el('button.btn.btn-sm.btn-danger', { type: 'button', title: '删除规则' }, App().icon('trash'));
    rule.node = el('div.rule-row', { 'data-role': 'rule' }, [
      el('label.field', {}, [el('span', {}, '题库'), bank]),
      el('label.field', {}, [el('span', {}, '题型'), rule.type]),
      el('label.field', {}, [el('span', {}, '难度'), rule.difficulty]),
      el('label.field', {}, [el('span', {}, '知识点'), rule.kp]),
      el('label.field', {}, [el('span', {}, '题数'), rule.count]),
      el('label.field', {}, [el('span', {}, '每题分值'), rule.score]),
      remove,
    ]);
    remove.addEventListener('click', () => {
      rules.splice(rules.indexOf(rule), 1);
      rule.node.remove();
    });
    rules.push(rule);
    ui.rules.appendChild(rule.node);
    fillChoices(rule);
  }

  function requestBody() {
    const list = rules.map((r) => {
      const rule = { db_path: r.bank.value, count: Number(r.count.value) || 0, score_per_question: Number(r.score.value) || 0 };
      if (r.type.value) rule.question_type = r.type.value;
      if (r.difficulty.value) rule.difficulty = r.difficulty.value;
      if (r.kp.value) rule.knowledge_id = r.kp.value;
      return rule;
    });
    return {
      rules: list,
      prioritize_recent_unused: ui.avoid.checked,
      recent_unused_days: ui.avoid.checked ? Number(ui.days.value) || 0 : 0,
      use_frequency_weight: ui.weight.checked,
    };
  }

  function check(body) {
    if (!body.rules.length) { window.Toast.warning('请至少添加一条抽题规则'); return false; }
    if (body.rules.some((r) => !r.db_path || r.count <= 0)) { window.Toast.warning('每条规则都需要题库和大于 0 的题数'); return false; }
    return true;
  }

  // A rule's short name for messages, by what it asks: its type, with its
  // knowledge point and difficulty where it names them ("选择题（知识点 函数，
  // 难度 难）"); a rule without a type goes by its number ("规则 2（难度 难）").
  function ruleName(index) {
    const r = rules[index - 1];
    if (!r) return '规则 ' + index + ' ';
    const chosen = (select) => (select.value ? select.options[select.selectedIndex].textContent.trim() : '');
    const asks = [];
    if (chosen(r.kp)) asks.push('知识点 ' + chosen(r.kp));
    if (chosen(r.difficulty)) asks.push('难度 ' + chosen(r.difficulty));
    const type = chosen(r.type);
    if (type) return asks.length ? type + '（' + asks.join('，') + '）' : type;
    return '规则 ' + index + '（' + (asks.length ? asks.join('，') : '全部题目') + '）';
  }

  // A shortage record as a sentence: "简答题只有 1 道，少 4 道", or, where
  // earlier rules took some of the rule's questions, "规则 2（全部题目）可抽
  // 5 道（另有 3 道已被规则 1 抽取），少 3 道".
  function shortageText(w) {
    if (!w || typeof w !== 'object') return String(w);
    const n = Number(w.rule_index) || 0;
    const taken = [].concat(w.taken_by || []).filter((t) => t && Number(t.count) > 0)
      .map((t) => Number(t.count) + ' 道已被规则 ' + Number(t.rule_index) + ' 抽取');
    const got = Number(w.actual) || 0, short = Number(w.shortage) || 0;
    if (taken.length) return ruleName(n) + '可抽 ' + got + ' 道（另有 ' + taken.join('、') + '），少 ' + short + ' 道';
    return ruleName(n) + '只有 ' + got + ' 道，少 ' + short + ' 道';
  }
  const shortageRecords = (list) => [].concat(list || []).filter((w) => w && typeof w === 'object');

  // The rules' shortages before anything is drawn, as the selection reports
  // them: the rules draw in their order, each from its matches that the
  // earlier rules left. A rule's matches are counted in its bank with the
  // selection's filters; how many of them an earlier rule takes is counted
  // with both rules' filters at once (the questions both match), at most
  // what that rule draws. Where one rule's questions lie within another's
  // (or the two share none) this is what the selection does; where they
  // only partly overlap it is the most the earlier rule can take. A count
  // that fails leaves its rule out (the paper's own report follows).
  async function shortfall(body) {
    const counts = new Map();
    const count = (f) => {
      const key = JSON.stringify([f.db_path, f.question_type || '', f.difficulty || '', f.knowledge_id || '']);
      if (!counts.has(key)) {
        counts.set(key, window.Api.questions.list({ db_path: f.db_path, type: f.question_type, difficulty: f.difficulty,
          knowledge_point_id: f.knowledge_id, page: 1, page_size: 1 }).then((d) => Number(d.total) || 0));
      }
      return counts.get(key);
    };
    // The questions two rules both match: none across banks or where they
    // ask for different types or difficulties. A question may belong to
    // several knowledge points, so two points bound it by the smaller count.
    const overlap = async (a, b) => {
      if (a.db_path !== b.db_path) return 0;
      const both = { db_path: a.db_path };
      for (const k of ['question_type', 'difficulty']) {
        if (a[k] && b[k] && a[k] !== b[k]) return 0;
        both[k] = a[k] || b[k] || '';
      }
      if (a.knowledge_id && b.knowledge_id && a.knowledge_id !== b.knowledge_id) {
        const [x, y] = await Promise.all([count({ ...both, knowledge_id: a.knowledge_id }), count({ ...both, knowledge_id: b.knowledge_id })]);
        return Math.min(x, y);
      }
      both.knowledge_id = a.knowledge_id || b.knowledge_id || '';
      return count(both);
    };
    const drawn = [];
    const out = [];
    for (const [i, r] of body.rules.entries()) {
      const want = r.count;
      try {
        let left = await count(r);
        const taken = [];
        for (let j = 0; j < i; j++) {
          if (!(drawn[j] > 0) || left <= 0) continue;
          const k = Math.min(drawn[j], left, await overlap(body.rules[j], r));
          if (k > 0) { taken.push({ rule_index: j + 1, count: k }); left -= k; }
        }
        const got = Math.min(want, left);
        drawn[i] = got;
        if (got < want) out.push({ rule_index: i + 1, expected: want, actual: got, shortage: want - got, taken_by: taken });
      } catch (e) {
        drawn[i] = want;  // not counted
      }
    }
    return out;
  }

  // Asks before a paper that the rules cannot fill; resolves true to go on.
  function confirmShort(short) {
    const missing = short.reduce((n, w) => n + w.shortage, 0);
    return new Promise((resolve) => {
      let answer = false;
      window.Modal.open('题目不足', el('div.col', {}, [
        el('p', {}, '按当前规则，题库中的题目不够：'),
        el('ul.message-list', {}, short.map((w) => el('li.text-warning', { 'data-role': 'shortage-before' }, shortageText(w)))),
        el('p', {}, '仍要生成的话，试卷会比规则少 ' + missing + ' 题。'),
      ]), [
        { text: '取消' },
        { text: '仍然生成', primary: true, onClick: () => { answer = true; } },
      ], { width: 460, onClose: () => resolve(answer) });
    });
  }

  async function showSelection(result) {
    const items = await window.Api.basket.list();
    window.MiniBasket.set(items.length);
    ui.result.innerHTML = '';
    const lines = [el('p.bold', { 'data-role': 'selected-count' }, '本次抽取 ' + (result.selected_count || 0) + ' 题，试题篮现有 ' + items.length + ' 题')];
    for (const m of [].concat(result.rule_errors || [])) lines.push(el('p.text-danger.text-sm', {}, String(m)));
    for (const w of [].concat(result.rule_warnings || [])) lines.push(el('p.text-warning.text-sm', { 'data-role': 'shortage' }, shortageText(w)));
    const chosen = new Set(result.selected_ids || []);
    for (const it of items.filter((x) => chosen.has(x.question_id))) {
      lines.push(el('div.question-card.basket-item', {}, [
        el('span.badge', {}, it.question_type_display || it.question_type || '未分类'),
        App().contentNode(it.content_mathml || ''),
        el('div.row.item-tools', {}, [
          el('span.text-sm', { 'data-role': 'drawn-score' }, (Number(it.score) || 0) + ' 分'),
          App().button('移除', 'trash', (ev) => App().guard(ev.currentTarget, async () => {
            await window.Api.basket.remove(it.id);
            ev.target.closest('.question-card').remove();
            window.MiniBasket.refresh();
          }), 'btn-sm.btn-danger'),
        ]),
      ]));
    }
    lines.push(el('div.row.mt-2', {}, [App().button('到试题篮调整分值和顺序', 'basket', () => App().go('question-basket'), 'btn-primary')]));
    for (const n of lines) ui.result.appendChild(n);
  }

  // Drawing empties the basket first: ask when it holds anything. The
  // server keeps the old basket as a snapshot first (or finds it already
  // kept in the newest one).
  async function confirmReplace(title) {
    const before = await window.Api.basket.list().catch(() => []);
    if (!before.length) return true;
    return window.Modal.confirm(title,
      '试题篮中已有 ' + before.length + ' 道题。抽题会先清空试题篮，原有内容会保存在快照中，可在试题篮页面的“快照”里恢复。',
      '清空并抽题');
  }

  async function select(button) {
    const body = requestBody();
    if (!check(body)) return;
    if (!(await confirmReplace('抽题到试题篮'))) return;
    ui.progress.set(0, '正在提交抽题任务');
    await App().guard(button, async () => {
      try {
        const task = await window.Api.exam.autoSelect(body);
        const result = await window.Api.tasks.wait(task.task_id, (p, m) => ui.progress.set(p, m || '正在抽题'));
        ui.progress.set(100, result.message || '抽题完成');
        await showSelection(result);
      } catch (e) {
        ui.progress.hide();
        throw e;
      }
    });
  }

  // The paper of a direct composition, with the rules that fell short in
  // the same sentences as a selection, and what the writer had to say (the
  // pictures it could not place first).
  function showPaper(result) {
    const short = shortageRecords(result.rule_warnings);
    const count = Number(result.question_count) || 0;
    const missing = short.reduce((n, w) => n + (Number(w.shortage) || 0), 0);
    const all = [].concat(result.warnings || []);
    const notes = App().paperWarnings(all.slice(0, Math.max(0, all.length - short.length)));
    const parts = [count + ' 题'];
    if (short.length) parts.push('比规则少 ' + missing + ' 题');
    if (notes.dropped) parts.push('缺 ' + notes.dropped + ' 张图片');
    ui.result.innerHTML = '';
    ui.result.appendChild(App().paperLine(result.output_path || '', '试卷已生成（' + parts.join('，') + '）：'));
    for (const w of short) ui.result.appendChild(el('p.text-warning.text-sm', { 'data-role': 'shortage' }, shortageText(w)));
    if (notes.node) ui.result.appendChild(notes.node);
    if (short.length || notes.dropped) {
      const told = [];
      if (short.length) told.push('比规则少 ' + missing + ' 题');
      if (notes.dropped) told.push('有 ' + notes.dropped + ' 张图片未能放入试卷');
      ui.progress.set(100, short.length ? '试卷已生成，' + short.length + ' 条规则题目不足' : '试卷已生成，缺 ' + notes.dropped + ' 张图片');
      window.Toast.warning('试卷已生成，但' + told.join('，'));
    } else if (notes.count) {
      ui.progress.set(100, '自动组卷完成');
      window.Toast.warning('试卷已生成，请查看下方提示');
    } else {
      ui.progress.set(100, '自动组卷完成');
      window.Toast.success('试卷已生成');
    }
  }

  async function composeDirectly(button) {
    const body = requestBody();
    if (!check(body)) return;
    const title = ui.title.value.trim();
    if (!title) return window.Toast.warning('请填写试卷标题');
    body.title = title;
    const folder = ui.output.value();
    if (!folder) return window.Toast.warning('请填写试卷保存目录');
    body.output_dir = folder;
    Object.assign(body, placement());
    await App().guard(button, async () => {
      const short = await shortfall(body);
      if (short.length && !(await confirmShort(short))) return;
      if (!(await confirmReplace('直接生成试卷'))) return;
      ui.result.innerHTML = '';
      ui.progress.set(0, '正在提交自动组卷任务');
      try {
        const task = await window.Api.exam.auto(body);
        const result = await window.Api.tasks.wait(task.task_id, (p, m) => ui.progress.set(p, m || '正在组卷'));
        showPaper(result);
        await ui.output.remember();
        window.MiniBasket.refresh();
      } catch (e) {
        ui.progress.hide();
        throw e;
      }
    });
  }

  // Where a direct paper puts its answers and analyses, as the basket's
  // paper settings offer it (and starting from them).
  function placement() {
    const f = ui.place;
    return {
      include_answer: f.include_answer.checked, answer_position: f.answer_position.value,
      include_analysis: f.include_analysis.checked, analysis_position: f.analysis_position.value,
    };
  }

  async function loadPlacement() {
    const s = await window.Api.basket.settings();
    const f = ui.place;
    f.include_answer.checked = s.include_answer !== false;
    f.include_analysis.checked = !!s.include_analysis;
    f.answer_position.value = s.answer_position === 'end' ? 'end' : 'after';
    f.analysis_position.value = s.analysis_position === 'after' ? 'after' : 'end';
    ui.placementLoaded = true;
  }

  pages['auto-exam'] = {
    mount(root) {
      ui = {
        rules: el('div', { id: 'rules' }),
        avoid: el('input', { type: 'checkbox', name: 'prioritize_recent_unused' }),
        days: el('input.input.score-input', { type: 'number', min: '0', value: '30', name: 'recent_unused_days' }),
        weight: el('input', { type: 'checkbox', name: 'use_frequency_weight' }),
        title: el('input.input', { type: 'text', name: 'title', placeholder: '直接组卷时的试卷标题' }),
        progress: App().progress(),
        result: el('div.mt-3', { id: 'auto-result' }),
        output: App().outputFolder(),
        place: {
          include_answer: el('input', { type: 'checkbox', name: 'include_answer', checked: true }),
          include_analysis: el('input', { type: 'checkbox', name: 'include_analysis' }),
          answer_position: el('select.input', { name: 'answer_position', 'aria-label': '答案位置' }, [el('option', { value: 'after' }, '题后'), el('option', { value: 'end' }, '卷末')]),
          analysis_position: el('select.input', { name: 'analysis_position', 'aria-label': '解析位置' }, [el('option', { value: 'after' }, '题后'), el('option', { value: 'end' }, '卷末')]),
        },
      };
      const p = ui.place;
      root.appendChild(el('div.page-head', {}, [el('h2', {}, [App().icon('exam'), '自动组卷'])]));
      root.appendChild(el('div.card.section', {}, [
        el('h3', {}, [App().icon('target'), ' 抽题规则']),
        ui.rules,
        App().button('添加规则', 'add', addRule),
        el('div.row.mt-3', {}, [
          el('label.row', {}, [ui.avoid, '优先选择最近', ui.days, '天未使用的题目']),
          el('label.row', {}, [ui.weight, '按使用频率加权（少用的题目更容易被选中）']),
        ]),
        el('div.row.mt-3', {}, [
          App().button('抽题到试题篮', 'target', (ev) => select(ev.currentTarget), 'btn-primary'),
          el('span.text-muted', {}, '或'),
          ui.title,
          App().button('直接生成试卷', 'newIcon', (ev) => composeDirectly(ev.currentTarget)),
        ]),
        el('div.row.mt-2', { 'data-role': 'placement' }, [
          el('span.text-secondary', {}, '直接生成的试卷：'),
          el('label.row', {}, [p.include_answer, '包含答案']),
          el('label.row', {}, ['答案位置', p.answer_position]),
          el('label.row', {}, [p.include_analysis, '包含解析']),
          el('label.row', {}, ['解析位置', p.analysis_position]),
        ]),
        el('div.mt-2', {}, ui.output.node),
        el('div.mt-2', {}, ui.progress.node),
        ui.result,
      ]));
    },
    async show() {
      // What a first visit while the back end was away could not read is
      // read now: the rules' banks and choices, the folder, the placement.
      for (const r of rules) {
        if (!r.bank.options.length && App().state.banks.length) fillBanks(r.bank);
        if (!r.choicesLoaded) fillChoices(r);
      }
      if (!rules.length) addRule();
      await Promise.all([ui.output.loaded ? null : ui.output.load(), ui.placementLoaded ? null : loadPlacement()]);
    },
  };
})();
