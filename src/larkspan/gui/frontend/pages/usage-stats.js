// Usage statistics of the active bank: the overview figures, the most and
// least used and the recently used questions, and the CSV export.
(function () {
  'use strict';
  const { el } = window.UI;
  const pages = (window.LpPages = window.LpPages || {});
  let ui = null;
  let section = 'most_used';

  function App() { return window.App; }

  const FIGURES = [
    ['total_usage', '累计使用次数', 'chartUp'],
    ['never_used_count', '从未使用的题目', 'cold'],
    ['most_used_count', '高频题目', 'fire'],
    ['least_used_count', '低频题目', 'chart'],
    ['recent_usage_count', '近期使用', 'clock'],
  ];
  const SECTIONS = [['most_used', '使用最多'], ['least_used', '使用最少'], ['recent_usage', '最近使用']];

  function cell(v) { return el('td', {}, v === undefined || v === null ? '—' : String(v)); }

  async function loadSection() {
    const bank = App().state.bank;
    for (const t of ui.tabs.children) t.classList.toggle('active', t.dataset.section === section);
    const data = await window.Api.usage.stats(bank, section, 20, 0);
    const items = (data && data.items) || [];
    ui.table.innerHTML = '';
    const recent = section === 'recent_usage';
    ui.table.appendChild(el('tr', {}, ['题目', '题型', recent ? '试卷' : '使用次数', recent ? '使用时间' : ''].map((h) => el('th', {}, h))));
    if (!items.length) ui.table.appendChild(el('tr', {}, el('td.empty', { colspan: '4' }, '暂无使用记录')));
    for (const it of items) {
      // A question of the bank whose stem holds nothing says so; a used
      // question since deleted (no type, no text) keeps its id.
      const stemText = String(it.preview || it.content_html || '').trim();
      const known = !recent || (it.question_type !== null && it.question_type !== undefined);
      const text = stemText || (known ? App().NO_STEM : it.question_id || it.id || '');
      ui.table.appendChild(el('tr', {}, [
        el('td.ellipsis', { title: String(text), style: 'max-width:420px' }, String(text)),
        cell(it.question_type_display || it.question_type),
        cell(recent ? it.exam_title : it.usage_count),
        cell(recent ? App().formatTime(it.used_at) : ''),
      ]));
    }
  }

  async function load() {
    const bank = App().state.bank;
    if (!bank) return;
    const data = await window.Api.usage.stats(bank);
    ui.figures.innerHTML = '';
    for (const [key, label, icon] of FIGURES) {
      ui.figures.appendChild(el('div.stat', { 'data-figure': key }, [
        el('div.label', {}, [App().icon(icon), ' ', label]),
        el('div.value', {}, String(data && data[key] !== undefined ? data[key] : 0)),
      ]));
    }
    await loadSection();
  }

  async function exportCsv(button) {
    let target = ui.target.value.trim();
    if (!target && window.Api.hasBridge()) {
      target = await window.Api.bridge('save_file_dialog', '使用统计.csv', [['CSV 文件', '*.csv']]);
      if (!target) return;
      ui.target.value = target;
    }
    if (!target) return window.Toast.warning('请填写导出文件路径');
    await App().guard(button, async () => {
      const env = await window.Api.usage.exportCsv(App().state.bank, target);
      window.Toast.success(env.message || '已导出');
    });
  }

  pages['usage-stats'] = {
    mount(root) {
      ui = {
        figures: el('div.stat-grid', { id: 'usage-figures' }),
        tabs: el('div.tabs'),
        table: el('table.table', { id: 'usage-table' }),
        target: el('input.input', { type: 'text', name: 'csv_path', placeholder: '导出 CSV 的完整路径' }),
      };
      for (const [key, label] of SECTIONS) {
        const t = el('div.tab', { 'data-section': key }, label);
        t.addEventListener('click', () => { section = key; App().guard(null, loadSection); });
        ui.tabs.appendChild(t);
      }
      root.appendChild(el('div.page-head', {}, [
        el('h2', {}, [App().icon('usageStats'), '使用统计']),
        el('div.row', {}, [App().icon('bank'), App().bankSelect(() => App().guard(null, load))]),
      ]));
      root.appendChild(ui.figures);
      root.appendChild(el('div.card.section', {}, [ui.tabs, el('div.table-wrap', {}, ui.table)]));
      root.appendChild(el('div.card.section', {}, [
        el('h3', {}, [App().icon('exportIcon'), ' 导出 CSV']),
        el('div.path-field', {}, [ui.target, App().button('导出', 'download', (ev) => exportCsv(ev.currentTarget), 'btn-primary')]),
      ]));
    },
    show: () => load(),
  };
})();
