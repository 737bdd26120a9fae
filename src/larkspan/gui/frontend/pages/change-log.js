// Change log of the active bank, newest first, a page at a time.
(function () {
  'use strict';
  const { el } = window.UI;
  const pages = (window.LpPages = window.LpPages || {});
  const LIMIT = 50;
  let ui = null;
  let offset = 0;

  function App() { return window.App; }

  const ACTIONS = { create: '新增', insert: '新增', update: '修改', delete: '删除', move: '移动', reorder: '排序' };
  const TABLES = { questions: '题目', knowledge_points: '知识点', question_knowledge: '题目知识点', metadata: '题库信息',
    question_metadata: '题目附加信息' };
  // Who made a change, as the programs log it.
  const ACTORS = { user: '用户', 'batch-import': '批量导入', import: '导入', parser: 'Word 导入', system: '系统' };
  const actorName = (a) => (a ? ACTORS[a] || String(a) : '—');
  const FIELDS = {
    '*': '整条记录', content_opc: '题干', content_html: '题干文字', answer: '答案文字', answer_opc: '答案',
    analysis: '解析文字', analysis_opc: '解析', question_type: '题型', difficulty: '难度', knowledge_point_ids: '知识点',
    custom_tags: '标签', hash_value: '内容指纹', hash: '内容指纹', name: '名称', parent_id: '上级知识点',
    description: '说明', sort_order: '排序', knowledge_point: '知识点', source: '来源', status: '状态',
  };
  const fieldName = (f) => FIELDS[f] || (f ? '其他字段' : '');
  const short = (v) => { const s = v === undefined || v === null ? '' : String(v); return s.length > 60 ? s.slice(0, 60) + '…' : s; };

  // A Word fragment as readable text: its words, with "[公式]" and "[图片]"
  // where formulas and pictures stand, so a formula is never flattened.
  function fragmentText(v) {
    const s = v === undefined || v === null ? '' : String(v);
    if (!/<w:|<m:/.test(s)) return s;
    const marked = s
      .replace(/<m:oMathPara\b[\s\S]*?<\/m:oMathPara>/g, '\u0001')
      .replace(/<m:oMath\b[\s\S]*?<\/m:oMath>/g, '\u0001')
      .replace(/<w:drawing\b[\s\S]*?<\/w:drawing>/g, '\u0002')
      .replace(/<w:pict\b[\s\S]*?<\/w:pict>/g, '\u0002')
      .replace(/<\/w:p>/g, ' ');
    const parts = [];
    const re = /<w:t\b[^>]*>([^<]*)<\/w:t>|\u0001|\u0002| /g;
    for (let m; (m = re.exec(marked)) !== null;) {
      if (m[0] === '\u0001') parts.push('[公式]');
      else if (m[0] === '\u0002') parts.push('[图片]');
      else if (m[0] === ' ') parts.push(' ');
      else parts.push(m[1]);
    }
    const t = document.createElement('textarea');
    t.innerHTML = parts.join('').replace(/\s+/g, ' ').trim();
    return t.value;
  }

  // The record cells of questions whose stems hold formulas or pictures,
  // drawn four at a time (each question once, however many rows it has); a
  // question deleted since keeps its logged text.
  async function drawStems(bank, cells) {
    const byId = new Map();
    for (const [id, cell] of cells) byId.set(id, (byId.get(id) || []).concat([cell]));
    const ids = [...byId.keys()];
    const worker = async () => {
      for (let id; (id = ids.shift());) {
        try {
          const q = await window.Api.questions.detail(id, bank);
          const html = q.content_mathml || '';
          if (!/<math|<img/.test(html)) continue;
          for (const cell of byId.get(id)) {
            cell.classList.remove('ellipsis');
            cell.innerHTML = '';
            cell.appendChild(el('div.log-stem', {}, App().contentNode(html)));
          }
        } catch (e) { /* the logged text stays */ }
      }
    };
    await Promise.all([worker(), worker(), worker(), worker()]);
  }

  async function load() {
    const bank = App().state.bank;
    if (!bank) return;
    const data = await window.Api.changeLog.list(bank, LIMIT, offset);
    const logs = (data && data.logs) || [];
    const total = Number(data && data.total) || 0;
    ui.table.innerHTML = '';
    ui.table.appendChild(el('tr', {}, ['时间', '操作', '对象', '记录', '字段', '原值', '新值', '操作者'].map((h) => el('th', {}, h))));
    if (!logs.length) ui.table.appendChild(el('tr', {}, el('td.empty', { colspan: '8' }, '暂无变更记录')));
    const drawLater = [];
    for (const l of logs) {
      // The record as the teacher knows it: a question by its stem (its
      // text as stored, drawn below when it holds formulas or pictures), a
      // knowledge point by its name; the id only as the cell's tooltip.
      const what = (l.table_name === 'knowledge_points' && l.record_name) || fragmentText(l.question_preview) ||
        fragmentText(l.new_value) || fragmentText(l.old_value);
      // A question whose stem holds nothing is named as such, not by a dash.
      const none = l.table_name === 'questions' ? App().NO_STEM : '—';
      const recordCell = el('td.ellipsis', { title: l.record_id || '', style: 'max-width:240px', 'data-role': 'record' }, short(what).trim() || none);
      if (l.table_name === 'questions' && l.record_id) drawLater.push([l.record_id, recordCell]);
      ui.table.appendChild(el('tr', {}, [
        el('td.nowrap', {}, App().formatTime(l.changed_at || l.created_at)),
        el('td.nowrap', {}, ACTIONS[String(l.action || '').toLowerCase()] || l.action || ''),
        el('td.nowrap', {}, TABLES[l.table_name] || l.table_name || ''),
        recordCell,
        el('td.nowrap', { 'data-role': 'field' }, fieldName(l.field)),
        el('td.ellipsis', { title: fragmentText(l.old_value), style: 'max-width:200px' }, short(fragmentText(l.old_value))),
        el('td.ellipsis', { title: fragmentText(l.new_value), style: 'max-width:200px' }, short(fragmentText(l.new_value))),
        el('td.nowrap', { 'data-role': 'actor' }, actorName(l.changed_by)),
      ]));
    }
    drawStems(bank, drawLater);
    const pageN = Math.floor(offset / LIMIT) + 1, pagesN = Math.max(1, Math.ceil(total / LIMIT));
    ui.info.textContent = '第 ' + pageN + ' / ' + pagesN + ' 页，共 ' + total + ' 条';
    ui.prev.disabled = offset <= 0;
    ui.next.disabled = offset + LIMIT >= total;
  }

  pages['change-log'] = {
    mount(root) {
      ui = { table: el('table.table', { id: 'change-log-table' }), info: el('span.text-secondary') };
      ui.prev = App().button('上一页', null, () => { offset = Math.max(0, offset - LIMIT); App().guard(null, load); });
      ui.next = App().button('下一页', null, () => { offset += LIMIT; App().guard(null, load); });
      root.appendChild(el('div.page-head', {}, [
        el('h2', {}, [App().icon('changeLog'), '变更日志']),
        el('div.row', {}, [App().icon('bank'), App().bankSelect(() => { offset = 0; App().guard(null, load); })]),
      ]));
      root.appendChild(el('div.card', {}, [el('div.table-wrap', {}, ui.table), el('div.pager', {}, [ui.prev, ui.info, ui.next])]));
    },
    show: () => load(),
  };
})();
