// Settings: the user settings, the plug-ins (list, enable, disable, install,
// uninstall), the back end's state and restart, and the update check.
(function () {
  'use strict';
  const { el } = window.UI;
  const pages = (window.LpPages = window.LpPages || {});
  let ui = null;

  function App() { return window.App; }

  // Settings the page offers with a label; other keys are listed as they are.
  const KNOWN = [
    ['exam_output_dir', '试卷保存目录', 'text'],
    ['theme', '界面主题', [['light', '浅色'], ['dark', '深色']]],
    ['font_size', '字号', [['small', '小'], ['normal', '标准'], ['large', '大']]],
    ['remember_settings', '记住试卷设置', [['1', '是'], ['0', '否']]],
  ];

  async function loadSettings() {
    const s = await window.Api.settings.get();
    ui.settings.innerHTML = '';
    ui.fields = {};
    const grid = el('div.form-grid');
    for (const [key, label, kind] of KNOWN) {
      let input;
      if (Array.isArray(kind)) input = el('select.input', { name: key }, kind.map(([v, t]) => el('option', { value: v }, t)));
      else input = el('input.input', { type: 'text', name: key });
      if (Array.isArray(kind)) App().setSelect(input, s[key] !== undefined ? String(s[key]) : '');
      else input.value = s[key] !== undefined ? s[key] : '';
      ui.fields[key] = input;
      grid.appendChild(el('label.field', {}, [el('span', {}, label), input]));
    }
    // Other keys are the programs' own (window placement, plug-in lists):
    // they are not offered here and a save leaves them as they are.
    ui.settings.appendChild(grid);
    // An empty folder means the documents folder: say which one.
    window.Api.system.config().then((c) => {
      const docs = c && c.paths && c.paths.documents;
      if (docs) ui.fields.exam_output_dir.placeholder = '留空则保存到文档文件夹：' + docs;
    }).catch(() => {});
    ui.loaded = true;
  }

  async function saveSettings(button) {
    const values = {};
    for (const [k, input] of Object.entries(ui.fields)) values[k] = input.value;
    await App().guard(button, async () => {
      const env = await window.Api.settings.set(values);
      App().applyAppearance(values);
      window.Toast.success(env.message || '设置已更新');
    });
  }

  // Loads that overlap (an install's and the page shown again) would each add
  // their rows: only the latest one draws the list.
  let pluginLoads = 0;

  async function loadPlugins() {
    const mine = ++pluginLoads;
    let list;
    try {
      list = await window.Api.plugins.list();
    } catch (e) {
      if (mine !== pluginLoads) return;
      ui.plugins.innerHTML = '';
      ui.plugins.appendChild(el('p.text-muted', { 'data-role': 'plugins-unavailable' }, '插件列表不可用：' + window.PluginSettingsModal.say(e.message)));
      ui.installRow.classList.add('hidden');
      return;
    }
    if (mine !== pluginLoads) return;
    ui.plugins.innerHTML = '';
    ui.installRow.classList.remove('hidden');
    const arr = (list && list.plugins) || [];
    window.PluginSettingsModal.remember(arr);
    if (!arr.length) ui.plugins.appendChild(el('p.text-muted', {}, '未安装插件'));
    for (const p of arr) {
      const m = p.manifest || {};
      ui.plugins.appendChild(el('div.row.question-card', { 'data-plugin': p.name }, [
        el('span.bold.grow', {}, (m.display_name || p.name) + (m.version ? ' ' + m.version : '')),
        el('span.badge.badge-muted', {}, p.type === 'builtin' ? '内置' : '用户'),
        el('span.badge' + (p.enabled ? '' : '.badge-muted'), { title: p.error ? window.PluginSettingsModal.say(p.error) : '' }, p.enabled ? '已启用' : '未启用'),
        App().button('设置', 'settings', () => window.PluginSettingsModal.open(p, loadPlugins), 'btn-sm'),
      ]));
    }
  }

  async function installPlugin(button) {
    const file = ui.zip.files && ui.zip.files[0];
    let path = null;
    if (!file && window.Api.hasBridge()) {
      path = await window.Api.bridge('open_file_dialog', [['插件包', '*.zip']]);
      if (!path) return;
    }
    if (!file && !path) return window.Toast.warning('请选择插件的 .zip 文件');
    await App().guard(button, async () => {
      let env;
      try {
        env = file ? await window.Api.plugins.install(file) : await window.Api.plugins.installFromPath(path);
      } catch (e) {
        throw new window.Api.ApiError(window.PluginSettingsModal.say(e.message), e.code, e.status);
      }
      window.Toast.success(window.PluginSettingsModal.notice('install', '', env.data, env.message));
      ui.zip.value = '';
      ui.zip.dispatchEvent(new Event('change'));
      await loadPlugins();
    });
  }

  async function loadBackend() {
    ui.backend.innerHTML = '';
    const rows = [];
    const running = await App().updateStatus();
    rows.push(['后端状态', running ? '运行中' : '未连接']);
    try {
      const v = await window.Api.system.version();
      rows.push(['版本', v.version]);
    } catch (e) { /* the state row says it */ }
    if (window.Api.hasBridge()) {
      try {
        const info = await window.Api.bridge('get_info');
        if (info) rows.push(['端口', info.port], ['数据目录', info.data_dir], ['后端程序', info.server_exe]);
      } catch (e) { /* shown as missing rows */ }
    }
    ui.backend.appendChild(el('table.table', {}, rows.map(([k, v]) => el('tr', {}, [el('th', {}, k), el('td', {}, String(v === undefined ? '' : v))]))));
    if (window.Api.hasBridge()) {
      const act = (name, text) => App().button(text, null, (ev) => App().guard(ev.currentTarget, async () => {
        await window.Api.bridge(name);
        await refresh();
      }));
      ui.backend.appendChild(el('div.row.mt-2', {}, [act('start', '启动后端'), act('restart', '重启后端'), act('stop', '停止后端')]));
    }
  }

  async function checkUpdate(button) {
    await App().guard(button, async () => {
      const r = await window.Api.system.checkUpdate();
      ui.update.innerHTML = '';
      if (r && r.has_update) {
        ui.update.appendChild(el('p.bold', {}, '发现新版本 ' + r.version + (r.release_date ? '（' + r.release_date + '）' : '')));
        const lines = r.changelog_lines || String(r.changelog || '').split('\n');
        ui.update.appendChild(el('ul.message-list', {}, lines.map((l) => el('li', {}, l))));
        if (r.download_url) ui.update.appendChild(el('a', { href: r.download_url, target: '_blank', rel: 'noopener' }, [App().icon('link'), ' 下载新版本']));
      } else if (r && r.error) {
        ui.update.appendChild(el('p.text-warning', {}, r.error));
      } else {
        ui.update.appendChild(el('p.text-success', {}, '当前已是最新版本' + (r && r.current_version ? '（' + r.current_version + '）' : '')));
      }
    });
  }

  pages.settings = {
    mount(root) {
      ui = {
        settings: el('div', { id: 'user-settings' }),
        plugins: el('div', { id: 'plugin-list' }),
        zip: el('input', { type: 'file', accept: '.zip', name: 'plugin_zip' }),
        backend: el('div', { id: 'backend-info' }),
        update: el('div.mt-2', { id: 'update-result' }),
      };
      // Our own button and file name in place of the browser's file input,
      // whose words are the browser's language.
      const chosen = el('span.text-muted.text-sm', { 'data-role': 'zip-name' }, '未选择文件');
      ui.zip.addEventListener('change', () => { chosen.textContent = ui.zip.files && ui.zip.files[0] ? ui.zip.files[0].name : '未选择文件'; });
      const pickZip = App().button('选择插件包…', 'folder', () => (window.Api.hasBridge() ? installPlugin(null) : ui.zip.click()));
      ui.installRow = el('div.row.mt-2', {}, [el('span.file-pick', {}, [ui.zip, pickZip, chosen]),
        App().button('安装插件', 'importIcon', (ev) => installPlugin(ev.currentTarget))]);
      root.appendChild(el('div.page-head', {}, [el('h2', {}, [App().icon('settings'), '设置'])]));
      root.appendChild(el('div.card.section', {}, [
        el('h3', {}, [App().icon('settings'), ' 用户设置']), ui.settings,
        el('div.row.mt-3', {}, [App().button('保存设置', 'check', (ev) => saveSettings(ev.currentTarget), 'btn-primary')]),
      ]));
      root.appendChild(el('div.card.section', {}, [
        el('h3', {}, [App().icon('books'), ' 插件']), ui.plugins,
        ui.installRow,
      ]));
      root.appendChild(el('div.card.section', {}, [el('h3', {}, [App().icon('info'), ' 后端服务']), ui.backend]));
      root.appendChild(el('div.card.section', {}, [
        el('h3', {}, [App().icon('bulb'), ' 检查更新']),
        App().button('检查更新', 'download', (ev) => checkUpdate(ev.currentTarget)), ui.update,
      ]));
    },
    show: () => refresh(),
  };

  // What the page shows, loaded each time it is shown. The settings form is
  // filled until a load has succeeded once (after that, unsaved input
  // survives a visit to another page): a page first opened while the back
  // end was away fills it once the back end answers.
  async function refresh() {
    await Promise.all([ui.loaded ? null : loadSettings(), loadPlugins(), loadBackend()]);
  }
})();
