// Shows one plug-in's details and lets the user enable, disable or remove it.
(function () {
  'use strict';
  const { el } = window.UI;

  function row(label, value) {
    return el('tr', {}, [el('th', {}, label), el('td', {}, value === undefined || value === null || value === '' ? '—' : String(value))]);
  }

  // plugin: one entry of the plug-in list; onChange() is called after a change.
  function open(plugin, onChange) {
    const name = plugin.name || '';
    const m = plugin.manifest || {};
    const enabled = !!plugin.enabled;
    const table = el('table.table', {}, [
      row('名称', m.display_name || name),
      row('标识', name),
      row('版本', m.version),
      row('作者', m.author),
      row('说明', m.description),
      row('类型', plugin.type === 'builtin' ? '内置插件' : '用户插件'),
      row('状态', enabled ? '已启用' : '未启用'),
      plugin.error ? row('未加载原因', plugin.error) : null,
      (plugin.frontend_files || []).length ? row('前端文件', plugin.frontend_files.join('、')) : null,
    ]);
    const act = async (fn, okText) => {
      try {
        const env = await fn(name);
        window.Toast.success(env.message || okText);
        if (onChange) onChange();
      } catch (e) {
        window.Toast.fromError(e);
        return false;
      }
    };
    window.Modal.open('插件设置：' + (m.display_name || name), table, [
      { text: '卸载', danger: true, onClick: async () => {
        if (!(await window.Modal.confirm('卸载插件', '确定卸载插件“' + name + '”吗？', '卸载'))) return false;
        return act(window.Api.plugins.uninstall, '插件已卸载');
      } },
      enabled
        ? { text: '停用', onClick: () => act(window.Api.plugins.disable, '插件已停用') }
        : { text: '启用', primary: true, onClick: () => act(window.Api.plugins.enable, '插件已启用') },
      { text: '关闭' },
    ], { width: 520 });
  }

  window.PluginSettingsModal = { open };
})();
