// The one place that knows the server's HTTP API and its answer envelope
// ({success, data, message} or {success: false, error, message}). In the
// desktop window it also reaches the desktop bridge (window.larkspan.api);
// in a plain browser it uses fetch against the server that served the page.
(function () {
  'use strict';

  class ApiError extends Error {
    constructor(message, code, status) {
      super(message);
      this.name = 'ApiError';
      this.code = code || 'ERROR';
      this.status = status || 0;
    }
  }

  const DEFAULT_BASE = 'http://127.0.0.1:9274';
  let basePromise = null;

  function bridge() {
    const b = window.larkspan && window.larkspan.api;
    return b && typeof b === 'object' ? b : null;
  }

  // Served by the server itself (under /wps-addin/): same origin. In the
  // desktop window the page comes from a loopback port of its own, so the
  // server's port is asked of the bridge.
  function base() {
    if (!basePromise) {
      basePromise = (async () => {
        if (/^https?:$/.test(location.protocol) && location.pathname.startsWith('/wps-addin')) return '';
        const b = bridge();
        if (b && typeof b.get_info === 'function') {
          try {
            const info = await b.get_info();
            if (info && info.port) return 'http://127.0.0.1:' + info.port;
          } catch (e) { /* fall back to the default port */ }
        }
        return DEFAULT_BASE;
      })();
    }
    return basePromise;
  }

  function queryString(query) {
    if (!query) return '';
    const parts = [];
    for (const [k, v] of Object.entries(query)) {
      if (v === undefined || v === null || v === '') continue;
      parts.push(encodeURIComponent(k) + '=' + encodeURIComponent(String(v)));
    }
    return parts.length ? '?' + parts.join('&') : '';
  }

  // One request; resolves to the whole envelope on success, rejects with an
  // ApiError carrying the server's message otherwise.
  async function request(method, path, options) {
    const opts = options || {};
    const url = (await base()) + path + queryString(opts.query);
    const init = { method, headers: {} };
    if (opts.form !== undefined) {
      init.body = opts.form;  // multipart: the browser writes the boundary
    } else if (opts.body !== undefined) {
      init.body = JSON.stringify(opts.body);
      init.headers['Content-Type'] = 'application/json';
    }
    let resp;
    try {
      resp = await fetch(url, init);
    } catch (e) {
      throw new ApiError('无法连接后端服务，请确认后端已启动', 'NETWORK_ERROR', 0);
    }
    const text = await resp.text();
    let env;
    try {
      env = JSON.parse(text);
    } catch (e) {
      throw new ApiError('服务器返回了无法识别的内容（HTTP ' + resp.status + '）', 'BAD_RESPONSE', resp.status);
    }
    if (!env || env.success !== true) {
      const msg = (env && (env.message || env.error)) || '请求失败（HTTP ' + resp.status + '）';
      throw new ApiError(msg, env && env.error, resp.status);
    }
    return env;
  }
  const data = (method, path, options) => request(method, path, options).then((env) => env.data);

  // Image links in rendered content point at the server; in the window the
  // page has another origin, so relative links are made absolute.
  function absolutize(html) {
    if (!html) return '';
    return base().then((b) => (b ? String(html).replace(/(src|href)="\/api\//g, '$1="' + b + '/api/') : String(html)));
  }

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  // Polls a queued task until it is done or failed; onProgress gets
  // (percent, message) after every poll. Resolves to the task's result.
  async function waitTask(taskId, onProgress, intervalMs) {
    const every = intervalMs || 500;
    for (;;) {
      const t = await data('GET', '/api/task/' + encodeURIComponent(taskId) + '/status');
      if (onProgress) onProgress(Number(t.progress) || 0, t.message || '');
      if (t.status === 'done') {
        const r = t.result;
        if (r && typeof r === 'object' && (r.status === 'error' || r.status === 'failed'))
          throw new ApiError(r.message || t.message || '任务失败', 'TASK_FAILED');
        return r && typeof r === 'object' ? r : { message: t.message };
      }
      if (t.status === 'error' || t.status === 'failed') {
        const r = t.result;
        throw new ApiError((r && r.message) || t.message || t.error || '任务失败', 'TASK_FAILED');
      }
      await sleep(every);
    }
  }

  // Bridge calls with browser fall-backs; each resolves to null when the
  // bridge cannot help.
  async function callBridge(name, ...args) {
    const b = bridge();
    if (!b || typeof b[name] !== 'function') return null;
    return b[name](...args);
  }

  const Api = {
    ApiError,
    request,
    absolutize,
    base,
    hasBridge: () => !!bridge(),
    bridge: callBridge,

    system: {
      health: () => data('GET', '/health'),
      version: () => data('GET', '/api/version'),
      config: () => data('GET', '/api/config'),
      // Back-end state: the bridge's health check in the window, /health elsewhere.
      async isRunning() {
        const b = bridge();
        if (b && typeof b.check_health === 'function') {
          try { return !!(await b.check_health()); } catch (e) { return false; }
        }
        try { await data('GET', '/health'); return true; } catch (e) { return false; }
      },
      async checkUpdate() {
        const b = bridge();
        if (b && typeof b.check_update === 'function') return b.check_update();
        return data('GET', '/api/check-update');
      },
    },

    settings: {
      get: () => data('GET', '/api/settings'),
      set: (values) => request('PUT', '/api/settings', { body: values }),
    },

    banks: {
      list: () => data('GET', '/api/banks'),
      create: (name, subject) => request('POST', '/api/banks/create', { body: { name, subject: subject || '' } }),
      register: (path, name) => request('POST', '/api/banks', { body: name ? { path, name } : { path } }),
      stats: (path) => data('GET', '/api/banks/' + encodeURIComponent(path) + '/stats'),
    },

    questions: {
      list: (query) => data('GET', '/api/questions', { query }),
      detail: (id, dbPath) => data('GET', '/api/questions/' + encodeURIComponent(id), { query: { db_path: dbPath } }),
      types: (dbPath) => data('GET', '/api/questions/types', { query: { db_path: dbPath } }),
      difficulties: (dbPath) => data('GET', '/api/questions/difficulties', { query: { db_path: dbPath } }),
      create: (body) => request('POST', '/api/questions', { body }),
      edit: (id, body) => request('PUT', '/api/questions/' + encodeURIComponent(id) + '/edit', { body }),
      // Deletion works on the active bank (the setting last_opened_db).
      remove: (id) => request('DELETE', '/api/questions/' + encodeURIComponent(id)),
      batchDelete: (dbPath, ids) => request('POST', '/api/questions/batch-delete', { body: { db_path: dbPath, question_ids: ids } }),
      usage: (id) => data('GET', '/api/questions/' + encodeURIComponent(id) + '/usage'),
      // dbPath: the bank the preview compares with for repeated questions.
      parseDocx: (path, dbPath) => data('POST', '/api/questions/parse-docx', { body: dbPath ? { path, db_path: dbPath } : { path } }),
      // A question's edit template read back as that one question.
      parseTemplate: (path) => data('POST', '/api/questions/parse-docx', { body: { path, single_question: true } }),
      editTemplate: (id, dbPath) => data('POST', '/api/questions/' + encodeURIComponent(id) + '/edit-template', { body: { db_path: dbPath } }),
      // The bytes of a stored picture (its url from the question detail), as Base64.
      mediaBase64: async (url) => {
        const res = await fetch((await base()) + url);
        if (!res.ok) throw new ApiError('读取图片失败（HTTP ' + res.status + '）', 'HTTP_ERROR');
        const bytes = new Uint8Array(await res.arrayBuffer());
        let bin = '';
        for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
        return btoa(bin);
      },
      batchImport: (body) => request('POST', '/api/questions/batch-import', { body }),
    },

    knowledge: {
      tree: (dbPath) => data('GET', '/api/metadata/knowledge-points', { query: { db_path: dbPath } }),
      create: (dbPath, name, parentId) =>
        request('POST', '/api/metadata/knowledge-points', { body: { db_path: dbPath, name, parent_id: parentId || null } }),
      rename: (dbPath, id, name) =>
        request('PUT', '/api/metadata/knowledge-points/' + encodeURIComponent(id), { body: { db_path: dbPath, name } }),
      remove: (dbPath, id) => request('DELETE', '/api/metadata/knowledge-points/' + encodeURIComponent(id), { body: { db_path: dbPath } }),
      move: (dbPath, id, newParentId) =>
        request('PUT', '/api/knowledge-points/move', { body: { db_path: dbPath, kp_id: id, new_parent_id: newParentId || null } }),
      reorder: (dbPath, parentId, orderedIds) =>
        request('PUT', '/api/knowledge-points/reorder', { body: { db_path: dbPath, parent_id: parentId || null, ordered_ids: orderedIds } }),
    },

    util: {
      // A content fragment drawn as HTML with MathML; images from the maps.
      opcToHtml: (opc, relsMap, mediaMap) => data('POST', '/api/util/opc-to-html', { body: { opc, rels_map: relsMap, media_map: mediaMap } }),
    },

    basket: {
      list: () => data('GET', '/api/basket'),
      add: (body) => request('POST', '/api/basket/add', { body }),
      remove: (itemId) => request('POST', '/api/basket/remove', { body: { item_id: itemId } }),
      sort: (orders) => request('PUT', '/api/basket/sort', { body: { orders } }),
      score: (itemId, score) => request('PUT', '/api/basket/score', { body: { item_id: itemId, score } }),
      clear: () => request('DELETE', '/api/basket/clear'),
      settings: () => data('GET', '/api/basket/settings'),
      saveSettings: (values) => request('PUT', '/api/basket/settings', { body: values }),
      snapshots: () => data('GET', '/api/basket/snapshots'),
      createSnapshot: (name) => request('POST', '/api/basket/snapshots', { body: { name } }),
      restoreSnapshot: (id) => request('POST', '/api/basket/snapshots/' + encodeURIComponent(id) + '/restore', { body: {} }),
      deleteSnapshot: (id) => request('DELETE', '/api/basket/snapshots/' + encodeURIComponent(id)),
    },

    exam: {
      compose: (body) => data('POST', '/api/exam/compose', { body }),
      auto: (body) => data('POST', '/api/exam/auto', { body }),
      autoSelect: (body) => data('POST', '/api/exam/auto-select', { body }),
      history: () => data('GET', '/api/exam/history'),
    },

    tasks: { status: (id) => data('GET', '/api/task/' + encodeURIComponent(id) + '/status'), wait: waitTask },

    usage: {
      stats: (dbPath, section, limit, offset) =>
        data('GET', '/api/questions/usage/stats', { query: { db_path: dbPath, section, limit, offset } }),
      exportCsv: (dbPath, targetPath) =>
        request('POST', '/api/questions/usage/export', { body: { db_path: dbPath, target_path: targetPath } }),
    },

    changeLog: {
      list: (dbPath, limit, offset) => data('GET', '/api/metadata/change-log', { query: { db_path: dbPath, limit, offset } }),
    },

    plugins: {
      list: () => data('GET', '/api/plugins'),
      enable: (name) => request('POST', '/api/plugins/' + encodeURIComponent(name) + '/enable', { body: {} }),
      disable: (name) => request('POST', '/api/plugins/' + encodeURIComponent(name) + '/disable', { body: {} }),
      uninstall: (name) => request('DELETE', '/api/plugins/' + encodeURIComponent(name)),
      // A .zip uploaded as a form part, or named by a local path (the window).
      install: (file) => {
        const form = new FormData();
        form.append('file', file, file.name || 'plugin.zip');
        return request('POST', '/api/plugins/install', { form });
      },
      installFromPath: (path) => request('POST', '/api/plugins/install', { body: { path } }),
      startWorker: () => request('POST', '/api/plugin-worker/start', { body: {} }),
    },
  };

  window.Api = Api;
})();
