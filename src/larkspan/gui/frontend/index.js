// Start script: navigation between the pages, the bank library shared by the
// pages, content rendering (MathML, images), progress bars, the back-end
// status in the navigation column and the appearance settings.
(function () {
  'use strict';
  const { el } = window.UI;
  const pages = window.LpPages || {};

  const App = {
    state: { bank: '', banks: [] },
    pages,
    current: null,
    containers: {},
  };

  // ---- bank library ---------------------------------------------------------

  App.loadBanks = async function () {
    const [banks, settings] = await Promise.all([window.Api.banks.list(), window.Api.settings.get().catch(() => null)]);
    if (settings) App.applyAppearance(settings);
    App.state.banks = Array.isArray(banks) ? banks : [];
    const paths = App.state.banks.map((b) => b.path);
    const last = settings && settings.last_opened_db;
    if (!App.state.bank || !paths.includes(App.state.bank)) {
      const starting = !App.state.bank;
      App.state.bank = last && paths.includes(last) ? last : paths[0] || '';
      // The bank the teacher last worked in is gone (deleted or moved
      // outside the program): say which, and which bank is shown instead,
      // and remember that one so that the next start says nothing.
      if (starting && last && !paths.includes(last)) {
        const missing = String(last).split(/[\\/]/).pop().replace(/\.lqbx$/i, '');
        if (App.state.bank) {
          window.Toast.warning('上次打开的题库“' + missing + '”已不存在，现显示题库“' + App.bankName(App.state.bank) + '”');
          window.Api.settings.set({ last_opened_db: App.state.bank }).catch(() => {});
        } else {
          window.Toast.warning('上次打开的题库“' + missing + '”已不存在');
        }
      }
    }
    return App.state.banks;
  };

  App.bankName = function (path) {
    const b = App.state.banks.find((x) => x.path === path);
    return b ? b.name || path : path;
  };

  // Routes that act on the active bank read the setting last_opened_db.
  App.setBank = async function (path) {
    App.state.bank = path;
    try {
      await window.Api.settings.set({ last_opened_db: path });
    } catch (e) {
      window.Toast.fromError(e);
    }
    document.dispatchEvent(new CustomEvent('lp-bank-changed', { detail: path }));
  };

  App.createBank = async function () {
    const name = await window.Modal.prompt('新建题库', '题库名称', '');
    if (name === null || !name.trim()) return null;
    try {
      const env = await window.Api.banks.create(name.trim(), '');
      window.Toast.success(env.message || '题库已创建');
      await App.loadBanks();
      await App.setBank(env.data.path);
      return env.data.path;
    } catch (e) {
      window.Toast.fromError(e);
      return null;
    }
  };

  // A bank picker that follows the shared active bank.
  App.bankSelect = function (onChange) {
    const select = el('select.input', { 'aria-label': '题库', 'data-role': 'bank-select' });
    const fill = () => {
      select.innerHTML = '';
      for (const b of App.state.banks) {
        const label = (b.name || b.path) + (b.question_count !== undefined ? '（' + b.question_count + ' 题）' : '');
        select.appendChild(el('option', { value: b.path }, label));
      }
      select.appendChild(el('option', { value: '__new__' }, '＋ 新建题库…'));
      select.value = App.state.bank;
    };
    fill();
    select.addEventListener('change', async () => {
      if (select.value === '__new__') {
        const made = await App.createBank();
        fill();
        if (made && onChange) onChange(made);
        return;
      }
      await App.setBank(select.value);
      if (onChange) onChange(select.value);
    });
    document.addEventListener('lp-bank-changed', fill);
    select.refill = fill;
    return select;
  };

  // ---- appearance -------------------------------------------------------------

  // 界面主题 and 字号 (the settings theme and font_size) as attributes of the
  // root element, which the style sheets follow. The values last applied are
  // kept in the browser's storage, so that a reload shows them at once; the
  // stored settings then confirm or change them (in the window through the
  // bridge, which answers before the back end is up).
  const THEMES = ['light', 'dark'];
  const FONT_SIZES = ['small', 'normal', 'large'];
  const APPEARANCE_KEY = 'larkspan.appearance';

  function setAppearance(theme, fontSize) {
    const root = document.documentElement;
    root.dataset.theme = THEMES.includes(theme) ? theme : 'light';
    root.dataset.fontSize = FONT_SIZES.includes(fontSize) ? fontSize : 'normal';
  }

  // settings: the stored settings (a key without a row takes its default).
  App.applyAppearance = function (settings) {
    const s = settings || {};
    setAppearance(String(s.theme || ''), String(s.font_size || ''));
    try {
      localStorage.setItem(APPEARANCE_KEY, JSON.stringify({ theme: document.documentElement.dataset.theme, font_size: document.documentElement.dataset.fontSize }));
    } catch (e) { /* no storage: the settings are read at every start */ }
  };

  function restoreAppearance() {
    try {
      const kept = JSON.parse(localStorage.getItem(APPEARANCE_KEY) || 'null');
      if (kept) setAppearance(String(kept.theme || ''), String(kept.font_size || ''));
    } catch (e) { /* nothing kept */ }
    const b = window.larkspan && window.larkspan.api;
    if (b && typeof b.get_user_setting === 'function') {
      Promise.all([b.get_user_setting('theme'), b.get_user_setting('font_size')])
        .then(([theme, fontSize]) => App.applyAppearance({ theme, font_size: fontSize }))
        .catch(() => { /* the server's settings follow */ });
    }
  }
  restoreAppearance();

  // ---- content ----------------------------------------------------------------

  let mathjaxWanted = null;
  function mathmlSupported() {
    const probe = document.createElement('div');
    probe.style.cssText = 'position:absolute;visibility:hidden;';
    probe.innerHTML = '<math xmlns="http://www.w3.org/1998/Math/MathML"><mspace height="23px" width="77px"></mspace></math>';
    document.body.appendChild(probe);
    const box = probe.firstChild.getBoundingClientRect();
    probe.remove();
    return Math.abs(box.width - 77) <= 1 && Math.abs(box.height - 23) <= 1;
  }

  // MathJax only where the web view cannot lay out MathML itself.
  function loadMathJax() {
    if (mathjaxWanted !== null) return mathjaxWanted;
    if (mathmlSupported()) {
      mathjaxWanted = Promise.resolve(false);
      return mathjaxWanted;
    }
    mathjaxWanted = new Promise((resolve) => {
      // Fonts from beside the page (never a CDN); no speech or enrichment,
      // whose worker is served nowhere here.
      window.MathJax = {
        loader: { paths: { fonts: './output/fonts' } },
        startup: { typeset: false },
        options: { enableMenu: false, menuOptions: { settings: { enrich: false, speech: false, braille: false, collapsible: false } } },
      };
      const s = document.createElement('script');
      s.src = 'mathjax.js';
      s.async = true;
      s.onload = () => resolve(true);
      s.onerror = () => resolve(false);
      document.head.appendChild(s);
    });
    return mathjaxWanted;
  }

  App.typeset = async function (node) {
    const ok = await loadMathJax();
    if (ok && window.MathJax && window.MathJax.typesetPromise) {
      try { await window.MathJax.typesetPromise([node]); } catch (e) { /* leave the MathML as it is */ }
    }
  };

  App.renderContent = async function (node, html) {
    node.innerHTML = await window.Api.absolutize(html || '');
    App.paragraphLines(node);
    App.typeset(node);
    return node;
  };

  // Display HTML joins a question's paragraphs with line feeds, which a page
  // would fold into blanks: each paragraph's inline content (between two
  // line feeds, or beside an aligned paragraph's div or a table, which are
  // blocks already) becomes a block of its own, one line of the page. Only
  // what is drawn changes; an empty paragraph stays an empty line.
  App.paragraphLines = function (node) {
    const BLOCKS = new Set(['DIV', 'TABLE', 'P', 'UL', 'OL', 'PRE', 'BLOCKQUOTE', 'HR']);
    if (![...node.childNodes].some((n) => n.nodeType === 3 && n.data.includes('\n'))) return node;
    const out = document.createDocumentFragment();
    let para = null;     // the paragraph being gathered
    let between = false; // a line feed ended the previous paragraph
    const close = (empty) => {
      if (para) out.appendChild(para);
      else if (empty) out.appendChild(el('div.ql-para', {}, [document.createElement('br')]));
      para = null;
    };
    const add = (n) => { (para = para || el('div.ql-para')).appendChild(n); between = false; };
    for (const n of [...node.childNodes]) {
      if (n.nodeType === 1 && BLOCKS.has(n.tagName)) {
        close(false);
        out.appendChild(n);
        between = false;
      } else if (n.nodeType === 3 && n.data.includes('\n')) {
        n.data.split('\n').forEach((part, i) => {
          if (i > 0) { close(between); between = true; }
          if (part) add(document.createTextNode(part));
        });
      } else {
        add(n);
      }
    }
    close(false);
    node.replaceChildren(out);
    return node;
  };

  // What stands for a stem that holds nothing (a question imported without
  // stem text, formula or picture).
  App.NO_STEM = '（无题干）';
  // A stem's display HTML: its drawn form, else its text, else the mark.
  App.stemHtml = function (mathml, text) {
    // Drawn markup counts when it shows something: text, a formula, a
    // picture or a table (an empty aligned paragraph shows nothing).
    const drawn = mathml ? String(mathml) : '';
    if (/<(img|math|table)\b/i.test(drawn) || drawn.replace(/<[^>]*>/g, '').trim()) return drawn;
    const t = text === undefined || text === null ? '' : String(text);
    return t.trim() ? window.UI.esc(t) : '<span class="text-muted" data-role="no-stem">' + App.NO_STEM + '</span>';
  };

  App.contentNode = function (html) {
    const node = el('div.question-content');
    App.renderContent(node, html);
    return node;
  };

  // Plain text typed by the user as a Word fragment: one paragraph a line.
  App.textToOpc = function (text) {
    const x = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
    const lines = String(text || '').replace(/\r\n?/g, '\n').split('\n');
    const ns = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';
    return lines.map((l) => '<w:p xmlns:w="' + ns + '"><w:r><w:t xml:space="preserve">' + x(l) + '</w:t></w:r></w:p>').join('');
  };

  // ---- where papers go --------------------------------------------------------

  // The folder field of every way of making a paper: the setting
  // exam_output_dir, else the user's documents folder; in the window the
  // save dialog picks it. remember() stores a changed folder in the settings.
  App.outputFolder = function () {
    const input = el('input.input.grow', { type: 'text', name: 'output_dir', 'aria-label': '试卷保存目录' });
    let stored = '';
    const pick = App.button('选择…', 'folder', async () => {
      const path = await window.Api.bridge('save_file_dialog', '试卷.docx', [['Word 文档', '*.docx']]);
      if (path) input.value = String(path).replace(/[\\/][^\\/]*$/, '');
    });
    if (!window.Api.hasBridge()) pick.classList.add('hidden');
    const node = el('label.field.output-folder', {}, [el('span', {}, '试卷保存目录'), el('div.row', {}, [input, pick])]);
    return {
      node,
      loaded: false,
      // The saved folder (else the documents folder) into an empty field;
      // fails while the back end is away, and is then asked again.
      async load() {
        const [settings, config] = await Promise.all([window.Api.settings.get(), window.Api.system.config()]);
        stored = String((settings && settings.exam_output_dir) || '').trim();
        if (!input.value) input.value = stored || ((config && config.paths && config.paths.documents) || '');
        this.loaded = true;
      },
      value: () => input.value.trim(),
      async remember() {
        const v = input.value.trim();
        if (!v || v === stored) return;
        try { await window.Api.settings.set({ exam_output_dir: v }); stored = v; } catch (e) { window.Toast.fromError(e); }
      },
    };
  };

  // The finished paper: its path, and in the window "打开文件夹".
  App.paperLine = function (path, text) {
    const children = [App.icon('check'), el('span.bold', {}, text || '试卷已生成：'), el('code', { 'data-role': 'paper-path' }, path)];
    if (window.Api.hasBridge()) {
      children.push(App.button('打开文件夹', 'folder', () => window.Api.bridge('open_folder', path)));
    }
    return el('div.row', {}, children);
  };

  // What the paper's writer reported about a finished paper (the task's
  // warnings, without the rules' shortages): the pictures it could not place,
  // counted by why, and its other remarks, each text in full below. Answers
  // { node, dropped, count }; node is null when there is nothing to tell.
  App.paperWarnings = function (warnings) {
    const list = [].concat(warnings || []).map(String).filter(Boolean);
    if (!list.length) return { node: null, dropped: 0, count: 0 };
    const isPicture = (w) => w.includes('张图片未能放入试卷');
    const pictures = list.filter(isPicture);
    const bankGone = pictures.filter((w) => w.includes('已不在（已删除或移到了别处）')).length;
    const lines = [];
    if (bankGone) lines.push(bankGone + ' 张图片的源题库已不在，试题篮里也没有这些图片的副本，已从试卷中移除');
    if (pictures.length - bankGone) lines.push((pictures.length - bankGone) + ' 张图片在源题库和试题篮里都找不到，已从试卷中移除');
    const others = list.filter((w) => !isPicture(w));
    const node = el('div.paper-warnings', { 'data-role': 'paper-warnings' }, [
      ...lines.map((t) => el('p.text-warning.text-sm', { 'data-role': 'dropped-pictures' }, t)),
      ...others.map((t) => el('p.text-muted.text-sm', { 'data-role': 'paper-remark' }, t)),
    ]);
    if (pictures.length) {
      node.appendChild(el('details.text-sm', {}, [
        el('summary', {}, '缺失图片明细（' + pictures.length + '）'),
        el('ul.message-list', {}, pictures.map((t) => el('li.text-muted', { 'data-role': 'picture-warning' }, t))),
      ]));
    }
    return { node, dropped: pictures.length, count: list.length };
  };

  // A select that shows its first option when its value is not among them
  // (WebKitGTK leaves such a select blank).
  App.setSelect = function (select, value) {
    select.value = value;
    if (select.selectedIndex < 0 && select.options.length) select.selectedIndex = 0;
  };

  // ---- progress ---------------------------------------------------------------

  // A progress bar with a text line; set(percent, text), busy(text), hide().
  App.progress = function () {
    const bar = el('div.progress-bar');
    const track = el('div.progress', { role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100' }, bar);
    const text = el('div.progress-text');
    const node = el('div.progress-box.hidden', { 'data-role': 'progress' }, [track, text]);
    return {
      node,
      set(percent, message) {
        node.classList.remove('hidden');
        track.classList.remove('indeterminate');
        const p = Math.max(0, Math.min(100, Number(percent) || 0));
        bar.style.width = p + '%';
        track.setAttribute('aria-valuenow', String(p));
        text.textContent = message ? message + '（' + p + '%）' : p + '%';
      },
      busy(message) {
        node.classList.remove('hidden');
        track.classList.add('indeterminate');
        bar.style.width = '';
        text.textContent = message || '处理中…';
      },
      hide() { node.classList.add('hidden'); },
    };
  };

  // Runs fn with the button disabled; a failure is shown as a toast.
  App.guard = async function (button, fn) {
    if (button) button.disabled = true;
    try {
      return await fn();
    } catch (e) {
      window.Toast.fromError(e);
      return undefined;
    } finally {
      if (button) button.disabled = false;
    }
  };

  App.icon = (name, cls) => el('img.' + (cls || 'icon'), { src: window.LP_ICONS[name], alt: '' });
  App.button = (text, icon, onClick, cls) =>
    el('button.btn' + (cls ? '.' + cls : ''), { type: 'button', onclick: onClick }, [icon ? App.icon(icon) : null, text]);

  App.formatTime = function (t) {
    if (!t) return '';
    return String(t).replace('T', ' ').replace(/\.\d+/, '').replace(/\+00:00$/, '');
  };

  // ---- navigation -------------------------------------------------------------

  App.go = async function (name) {
    const page = pages[name];
    if (!page) return;
    for (const a of document.querySelectorAll('.nav-item')) a.classList.toggle('active', a.dataset.page === name);
    const root = document.getElementById('page-root');
    for (const [n, c] of Object.entries(App.containers)) c.classList.toggle('hidden', n !== name);
    let box = App.containers[name];
    const first = !box;
    if (first) {
      box = el('section.page', { 'data-page': name });
      App.containers[name] = box;
      root.appendChild(box);
    }
    App.current = name;
    try {
      if (first && page.mount) await page.mount(box);
      if (page.show) await page.show(box);
    } catch (e) {
      window.Toast.fromError(e);
    }
  };

  // ---- back-end status --------------------------------------------------------

  // The pages load only once the back end answers: in the window the program
  // may still be starting the server when the page is up. While it is away the
  // status is asked every second; when it answers again after being away, the
  // banks and the open page are loaded afresh.
  let backendUp = null;
  let waiting = null;
  let problem = null;

  // In the window: the plain reason when the back end cannot be used at all
  // (another user's program holds its port), else null.
  async function backendProblem() {
    const info = await window.Api.bridge('get_info').catch(() => null);
    return (info && info.port_problem) || null;
  }

  function showWaiting(on) {
    const root = document.getElementById('page-root');
    if (on && waiting && waiting.dataset.problem !== (problem || '')) {
      waiting.remove();
      waiting = null;
    }
    if (on && !waiting && problem) {
      waiting = el('div.backend-wait', { 'data-role': 'backend-wait', role: 'alert' }, [
        el('p.mt-2', {}, problem),
      ]);
      waiting.dataset.problem = problem;
      root.prepend(waiting);
    } else if (on && !waiting) {
      waiting = el('div.backend-wait', { 'data-role': 'backend-wait', role: 'status' }, [
        el('div.progress.indeterminate', {}, el('div.progress-bar')),
        el('p.mt-2', {}, '正在等待后端服务启动…'),
        el('p.text-sm.text-muted', {}, '后端就绪后页面会自动加载。'),
      ]);
      waiting.dataset.problem = '';
      root.prepend(waiting);
    } else if (!on && waiting) {
      waiting.remove();
      waiting = null;
    }
  }

  async function updateStatus() {
    const running = await window.Api.system.isRunning();
    problem = running ? null : await backendProblem();
    document.getElementById('backend-dot').className = 'status-dot ' + (running ? 'ok' : 'down');
    document.getElementById('backend-text').textContent = running ? '后端运行中' : (problem ? '端口被占用' : '后端未连接');
    const back = running && backendUp === false;
    backendUp = running;
    if (back) await reloadAll();
    return running;
  }
  App.updateStatus = updateStatus;
  App.backendReady = () => backendUp === true;

  let wantedPage = 'question-list';
  let started = false;

  async function reloadAll() {
    showWaiting(false);
    try {
      await App.loadBanks();
    } catch (e) {
      window.Toast.fromError(e);
    }
    window.MiniBasket.refresh();
    if (!started) {
      started = true;
      await App.go(wantedPage);
      return;
    }
    const page = pages[App.current];
    if (page && page.show && App.containers[App.current]) {
      try { await page.show(App.containers[App.current]); } catch (e) { window.Toast.fromError(e); }
    }
    document.dispatchEvent(new CustomEvent('lp-bank-changed', { detail: App.state.bank }));
  }

  function schedule() {
    setTimeout(async () => {
      try { await updateStatus(); } catch (e) { /* asked again below */ }
      if (!backendUp) showWaiting(!started);
      schedule();
    }, backendUp ? 10000 : 1000);
  }

  async function start() {
    if (window.Api.hasBridge()) document.body.classList.add('in-window');
    const go = App.go;
    // Until the back end has answered once, a click only picks the page to open.
    App.go = async function (name) {
      if (!started) {
        if (pages[name]) wantedPage = name;
        for (const a of document.querySelectorAll('.nav-item')) a.classList.toggle('active', a.dataset.page === wantedPage);
        return;
      }
      return go(name);
    };
    for (const a of document.querySelectorAll('.nav-item')) a.addEventListener('click', () => App.go(a.dataset.page));
    const wanted = (location.hash || '').replace(/^#/, '');
    if (pages[wanted]) wantedPage = wanted;
    for (const a of document.querySelectorAll('.nav-item')) a.classList.toggle('active', a.dataset.page === wantedPage);
    backendUp = false;
    const running = await updateStatus();  // loads everything when it answers
    if (!running) showWaiting(true);
    schedule();
  }

  window.App = App;
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
