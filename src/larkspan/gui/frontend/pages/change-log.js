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
  const TABLES = { questions: '题目', knowledge_points: '知识点', question_knowledge: '题目知识点', metadata: '题库信息' };
  const short = (v) => { const s = v === undefined || v === null ? '' : String(v); return s.length > 60 ? s.slice(0, 60) + '…' : s; };

  async function load() {
    const bank = App().state.bank;
    if (!bank) return;
    const data = await window.Api.changeLog.list(bank, LIMIT, offset);
    const logs = (data && data.logs) || [];
    const total = Number(data && data.total) || 0;
    ui.table.innerHTML = '';
    ui.table.appendChild(el('tr', {}, ['时间', '操作', '对象', '记录', '字段', '原值', '新值', '操作者'].map((h) => el('th', {}, h))));
    if (!logs.length) ui.table.appendChild(el('tr', {}, el('td.empty', { colspan: '8' }, '暂无变更记录')));
    for (const l of logs) {
      ui.table.appendChild(el('tr', {}, [
        el('td.nowrap', {}, App().formatTime(l.changed_at || l.created_at)),
        el('td.nowrap', {}, ACTIONS[String(l.action || '').toLowerCase()] || l.action || ''),
        el('td.nowrap', {}, TABLES[l.table_name] || l.table_name || ''),
        el('td.ellipsis', { title: l.record_id || '', style: 'max-width:120px' }, short(l.record_id)),
        el('td', {}, l.field === '*' ? '整条记录' : l.field || ''),
        el('td.ellipsis', { title: l.old_value || '', style: 'max-width:200px' }, short(l.old_value)),
        el('td.ellipsis', { title: l.new_value || '', style: 'max-width:200px' }, short(l.new_value)),
        el('td', {}, l.changed_by || ''),
      ]));
    }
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
