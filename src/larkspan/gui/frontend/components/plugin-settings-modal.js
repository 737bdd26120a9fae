// Shows one plug-in's details and lets the user enable, disable or remove it;
// the plug-in notices of the pages, in Chinese and with display names.
(function () {
  'use strict';
  const { el } = window.UI;

  // Display names by plug-in name, from the last plug-in list shown.
  const displayNames = new Map();
  function remember(list) {
    for (const p of list || []) {
      const d = p && p.manifest && p.manifest.display_name;
      if (p && p.name) displayNames.set(String(p.name), d ? String(d) : String(p.name));
    }
  }
  const displayOf = (name) => displayNames.get(String(name)) || String(name);

  // A message of the server about plug-ins as the teacher reads it: each
  // quoted plug-in name by its display name, the plug-in worker as 插件服务.
  function say(message) {
    return String(message || '')
      .replace(/\s*'([a-z][a-z0-9_]{0,63})'\s*/g, (m, name) => '“' + displayOf(name) + '”')
      .replace(/Plugin Worker/g, '插件服务')
      .replace(/\.\.\.$/, '…');
  }

  const updating = '，插件服务正在后台更新…';
  // The notice after a change of one plug-in; data: the route's answer data.
  function notice(action, name, data, message) {
    const who = '插件“' + displayOf(name) + '”';
    if (action === 'enable') return who + '已启用' + updating;
    if (action === 'uninstall') return who + '已卸载' + updating;
    if (action === 'disable') {
      if (/已在禁用状态/.test(String(message || ''))) return who + '本来就是停用状态';
      const affected = (data && data.affected_plugins) || [];
      return who + '已停用' + (affected.length ? '，依赖它的 ' + affected.length + ' 个插件也随之停用：' + affected.map(displayOf).join('、') : '') + updating;
    }
    if (action === 'install') {
      const m = (data && data.manifest) || {};
      const version = m.version || (data && data.version) || '';
      return '插件“' + (m.display_name || (data && data.name) || name) + '”' + (version ? ' ' + version : '') + ' 已安装' + updating;
    }
    return say(message);
  }

  function row(label, value) {
    return el('tr', {}, [el('th', {}, label), el('td', {}, value === undefined || value === null || value === '' ? '—' : String(value))]);
  }

  // plugin: one entry of the plug-in list; onChange() is called after a change.
  function open(plugin, onChange) {
    const name = plugin.name || '';
    const m = plugin.manifest || {};
    const enabled = !!plugin.enabled;
    const shown = m.display_name || name;
    const table = el('table.table', {}, [
      row('名称', shown),
      row('标识', name),
      row('版本', m.version),
      row('作者', m.author),
      row('说明', m.description),
      row('类型', plugin.type === 'builtin' ? '内置插件' : '用户插件'),
      row('状态', enabled ? '已启用' : '未启用'),
      plugin.error ? row('未加载原因', say(plugin.error)) : null,
      (plugin.frontend_files || []).length ? row('前端文件', plugin.frontend_files.join('、')) : null,
    ]);
    const act = async (fn, action) => {
      try {
        const env = await fn(name);
        window.Toast.success(notice(action, name, env.data, env.message));
        if (onChange) onChange();
      } catch (e) {
        window.Toast.error(say(e && e.message ? e.message : e));
        return false;
      }
    };
    window.Modal.open('插件设置：' + shown, table, [
      { text: '卸载', danger: true, onClick: async () => {
        if (!(await window.Modal.confirm('卸载插件', '确定卸载插件“' + shown + '”吗？', '卸载'))) return false;
        return act(window.Api.plugins.uninstall, 'uninstall');
      } },
      enabled
        ? { text: '停用', onClick: () => act(window.Api.plugins.disable, 'disable') }
        : { text: '启用', primary: true, onClick: () => act(window.Api.plugins.enable, 'enable') },
      { text: '关闭' },
    ], { width: 520 });
  }

  window.PluginSettingsModal = { open, remember, say, notice };
})();
