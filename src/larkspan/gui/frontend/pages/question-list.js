// Question list: bank, filters (type, difficulty, knowledge point, keyword),
// paging, rendered questions, detail, edit, delete and adding to the basket.
(function () {
  'use strict';
  const { el } = window.UI;
  const pages = (window.LpPages = window.LpPages || {});
  const PAGE_SIZE = 10;

  const st = { page: 1, total: 0, items: [], selected: new Set(), kp: '', seq: 0 };
  let ui = null;

  function App() { return window.App; }

  async function addToBasket(ids) {
    const bank = App().state.bank;
    let added = 0, already = 0;
    for (const [i, id] of ids.entries()) {
      if (ids.length > 1 && ui) ui.selInfo.textContent = '正在加入试题篮 ' + (i + 1) + ' / ' + ids.length + ' 题…';
      const q = await window.Api.questions.detail(id, bank);
      const env = await window.Api.basket.add({
        question_id: id, source_db: bank, question_type: q.question_type || '',
        content_opc: q.content_opc || '', answer_opc: q.answer_opc || '', analysis_opc: q.analysis_opc || '',
      });
      if (env.data && env.data.already_in_basket) already += 1; else added += 1;
    }
    window.Toast.success('已加入试题篮 ' + added + ' 题' + (already ? '，' + already + ' 题已在篮中' : ''));
    window.MiniBasket.refresh();
    updateSelection();
  }

  async function remove(ids) {
    const n = ids.length;
    if (!(await window.Modal.confirm('删除题目', '确定删除选中的 ' + n + ' 道题目吗？删除后无法恢复。', '删除'))) return;
    await App().setBank(App().state.bank);
    if (n === 1) {
      const env = await window.Api.questions.remove(ids[0]);
      window.Toast.success(env.message || '题目已删除');
    } else {
      const env = await window.Api.questions.batchDelete(App().state.bank, ids);
      window.Toast.success(env.message || '题目已删除');
    }
    for (const id of ids) st.selected.delete(id);
    await load();
  }

  async function openDetail(id) {
    const q = await window.Api.questions.detail(id, App().state.bank);
    const part = (title, html) => el('div.section', {}, [el('h3', {}, title), App().contentNode(html)]);
    const kps = (q.knowledge_points || []).map((k) => k.name).join('、');
    const body = el('div', {}, [
      el('div.question-meta', {}, [
        el('span.badge', {}, q.question_type_display || q.question_type || '未分类'),
        q.difficulty ? el('span.badge.badge-muted', {}, '难度 ' + q.difficulty) : null,
        kps ? el('span', {}, '知识点：' + kps) : null,
      ]),
      part('题干', App().stemHtml(q.content_mathml, q.content_html)),
      part('答案', q.answer_mathml || window.UI.esc(q.answer)),
      part('解析', q.analysis_mathml || window.UI.esc(q.analysis)),
    ]);
    window.Modal.open('题目详情', body, [
      { text: '编辑', onClick: () => { openEdit(id); } },
      { text: '加入试题篮', primary: true, onClick: () => App().guard(null, () => addToBasket([id])) },
    ], { width: 760 });
  }

  const RICH = /<m:oMath|<w:drawing|<w:pict|<w:object|<w:tbl\b/;
  const kpSplit = (t) => String(t || '').split(/[;,；，]\s*/).map((x) => x.trim()).filter(Boolean);
  function kpTreeNames(nodes, out) {
    for (const k of nodes || []) { out.push(String(k.name)); kpTreeNames(k.children, out); }
    return out;
  }

  // ---- editing in a word processor -------------------------------------------

  const PLACEHOLDER = /^\[请填入/;
  const refIds = (f) => [...String(f || '').matchAll(/\br:embed="([^"]+)"/g)].map((m) => m[1]);

  // Reads the edited template back as one question and saves its stem,
  // answer and analysis fragments, formulas included. The document numbers
  // its pictures afresh, so each picture is given back the id the bank keeps
  // its bytes under (matched by bytes); a picture the bank does not hold
  // cannot be stored this way, and then nothing is saved.
  async function syncFromWord(id, bank, q, path) {
    const d = await window.Api.questions.parseTemplate(path);
    const list = d.questions || [];
    if (list.length !== 1 || !String(list[0].stem_opc || '').trim())
      throw new window.Api.ApiError('未能从文档中读出这道题的题干，请检查文档后重试', 'SYNC_FAILED');
    const pq = list[0];
    // A formula or picture outside stem, answer and analysis (on a tag line,
    // say) would be dropped by the save: refused instead.
    const three = [pq.stem_opc, pq.answer_opc, pq.analysis_opc].join('');
    const formulas = (f) => (String(f || '').match(/<m:oMath\b/g) || []).length;
    if (formulas(pq.full_opc) > formulas(three) || new Set(refIds(pq.full_opc)).size > new Set(refIds(three)).size)
      throw new window.Api.ApiError('文档中有公式或图片不在题干、答案或解析中（例如在标签行上），同步会丢失它们；未做任何修改。请把它们移到题干、答案或解析中再同步', 'SYNC_FAILED');
    const stored = new Map();
    for (const img of q.images || []) stored.set(await window.Api.questions.mediaBase64(img.url), img.rid);
    const relsMap = d.rels_map || {}, mediaMap = d.media_map || {};
    const back = {};
    for (const rid of [pq.stem_opc, pq.answer_opc, pq.analysis_opc].flatMap(refIds)) {
      const target = relsMap[rid];
      const bytes = target === undefined ? undefined : (mediaMap[String(target).split('/').pop()] ?? mediaMap[target]);
      const old = bytes === undefined ? undefined : stored.get(bytes);
      if (old === undefined)
        throw new window.Api.ApiError('文档中有题库里没有的图片（新插入或替换的图片），暂不能同步；未做任何修改', 'SYNC_FAILED');
      back[rid] = old;
    }
    // One pass, so an id given back is never renamed a second time.
    const remap = (f) => String(f || '').replace(/\b(r:(?:embed|id|link)=")([^"]+)"/g, (m, pre, rid) => (rid in back ? pre + back[rid] + '"' : m));
    const changes = {
      db_path: bank,
      content_opc: remap(pq.stem_opc),
      answer_opc: remap(pq.answer_opc), answer: pq.answer_text || '',
      analysis_opc: remap(pq.analysis_opc), analysis: pq.analysis_text || '',
    };
    for (const key of ['question_type', 'difficulty']) {
      const v = String(pq[key] || '').trim();
      if (v && !PLACEHOLDER.test(v) && v !== (q[key] || '')) changes[key] = v;
    }
    return window.Api.questions.edit(id, changes);
  }

  // The buttons of the edit dialog for the word-processor road: the first
  // writes the question's edit template and opens its folder in the window
  // (elsewhere it shows the path); the second reads it back.
  function wordRoad(id, bank, q, onSynced) {
    let docPath = '';
    const where = el('p.text-sm.text-muted', { 'data-role': 'word-path' }, '可在 Word 中编辑题干、答案和解析（公式、图片原样保留），保存后点“从 Word 同步”。');
    const open = App().button('在 Word 中编辑', 'edit', (ev) => App().guard(ev.currentTarget, async () => {
      docPath = (await window.Api.questions.editTemplate(id, bank)).docx_path;
      const opened = window.Api.hasBridge() && (await window.Api.bridge('open_folder', docPath));
      where.textContent = (opened ? '已打开文档所在的文件夹，请用 Word 打开：' : '请用 Word 打开并编辑：') + docPath +
        '。编辑并保存后点“从 Word 同步”。';
    }), 'btn-sm');
    const sync = App().button('从 Word 同步', 'importIcon', (ev) => App().guard(ev.currentTarget, async () => {
      if (!docPath) { window.Toast.info('请先点“在 Word 中编辑”'); return; }
      const env = await syncFromWord(id, bank, q, docPath);
      window.Toast.success('已从 Word 同步：' + (env.message || '题目已更新'));
      onSynced();
    }), 'btn-sm');
    return el('div.field', {}, [el('div.row', {}, [open, sync]), where]);
  }

  // The edit form; on a failed save the dialog stays open with the input.
  // A stem with formulas, pictures or tables is shown drawn and is not
  // offered as plain text: saving text over it would lose them.
  async function openEdit(id) {
    const bank = App().state.bank;
    const q = await window.Api.questions.detail(id, bank);
    const richStem = RICH.test(q.content_opc || '');
    const richAnswer = RICH.test(q.answer_opc || '');
    const richAnalysis = RICH.test(q.analysis_opc || '');
    const stem = el('textarea.input', { rows: 4, name: 'stem' });
    stem.value = q.content_html || '';
    const answer = el('textarea.input', { rows: 2, name: 'answer' });
    answer.value = q.answer || '';
    const analysis = el('textarea.input', { rows: 3, name: 'analysis' });
    analysis.value = q.analysis || '';
    const type = el('input.input', { type: 'text', name: 'question_type', value: q.question_type || '' });
    const diff = el('input.input', { type: 'text', name: 'difficulty', value: q.difficulty || '' });
    const kpBefore = (q.knowledge_points || []).map((k) => k.name).join('，');
    const kpText = el('input.input', { type: 'text', name: 'knowledge_text', value: kpBefore, placeholder: '多个知识点用逗号分隔' });
    const drawn = (label, html) => el('div.field', {}, [el('span', {}, label), el('div.card.question-content', { 'data-role': 'edit-rendered' }, App().contentNode(html))]);
    const keepNote = (what) => el('p.text-sm.text-muted', {}, what + '含公式、图片或表格，这里只显示不修改，保存时原样保留。');
    const body = el('div.col', {}, [
      el('div.form-grid', {}, [
        el('label.field', {}, [el('span', {}, '题型'), type]),
        el('label.field', {}, [el('span', {}, '难度'), diff]),
        el('label.field', {}, [el('span', {}, '知识点（按名称匹配）'), kpText]),
      ]),
      drawn('题干', App().stemHtml(q.content_mathml, q.content_html)),
      richStem ? keepNote('题干') : el('label.field', {}, [el('span', {}, '题干文字（保存后以纯文本替换题干）'), stem]),
      richAnswer ? drawn('答案', q.answer_mathml || '') : el('label.field', {}, [el('span', {}, '答案'), answer]),
      richAnalysis ? drawn('解析', q.analysis_mathml || '') : el('label.field', {}, [el('span', {}, '解析'), analysis]),
      wordRoad(id, bank, q, () => { dialog.close(); loadFilters(); load(); }),
    ]);
    const dialog = window.Modal.open('编辑题目', body, [
      { text: '取消' },
      { text: '保存', primary: true, onClick: async () => {
        // Only what the user changed, so the change log records just that.
        const changes = { db_path: bank };
        if (type.value.trim() !== (q.question_type || '')) changes.question_type = type.value.trim();
        if (diff.value.trim() !== (q.difficulty || '')) changes.difficulty = diff.value.trim();
        if (!richStem && stem.value !== (q.content_html || '')) changes.content_opc = App().textToOpc(stem.value);
        if (!richAnswer && answer.value !== (q.answer || '')) { changes.answer = answer.value; changes.answer_opc = App().textToOpc(answer.value); }
        if (!richAnalysis && analysis.value !== (q.analysis || '')) { changes.analysis = analysis.value; changes.analysis_opc = App().textToOpc(analysis.value); }
        try {
          const names = kpSplit(kpText.value);
          if (names.join('，') !== kpSplit(kpBefore).join('，')) {
            if (!names.length) {
              changes.knowledge_point_ids = [];
            } else {
              // Names the bank lacks are created first (after asking), so
              // none of them is silently dropped.
              const known = kpTreeNames(await window.Api.knowledge.tree(bank), []);
              const missing = names.filter((n) => !known.includes(n));
              if (missing.length) {
                const ok = await window.Modal.confirm('新建知识点', '题库中还没有知识点“' + missing.join('、') + '”，要新建并绑定吗？', '新建并绑定');
                if (!ok) return false;
                for (const n of missing) await window.Api.knowledge.create(bank, n, null);
              }
              changes.knowledge_text = names.join('，');
            }
          }
          if (Object.keys(changes).length === 1) { window.Toast.info('没有需要保存的修改'); return; }
          const env = await window.Api.questions.edit(id, changes);
          window.Toast.success(env.message || '题目已更新');
          loadFilters();
          load();
        } catch (e) {
          window.Toast.fromError(e);
          return false;
        }
      } },
    ], { width: 760, sticky: true });
  }

  function card(q, index) {
    const id = q.id;
    const box = el('input', { type: 'checkbox', 'aria-label': '选择', checked: st.selected.has(id) });
    box.addEventListener('change', () => { if (box.checked) st.selected.add(id); else st.selected.delete(id); updateSelection(); });
    const node = el('article.question-card', { 'data-id': id }, [
      el('div.question-meta', {}, [
        box,
        el('span.bold', {}, String((st.page - 1) * PAGE_SIZE + index + 1) + '.'),
        el('span.badge', {}, q.question_type_display || q.question_type || '未分类'),
        q.difficulty ? el('span.badge.badge-muted', {}, '难度 ' + q.difficulty) : null,
        el('span.text-muted', {}, App().formatTime(q.created_at)),
      ]),
      App().contentNode(App().stemHtml(q.content_mathml, q.preview_text || q.content_html)),
      el('div.question-actions', {}, [
        App().button('查看', 'search', () => App().guard(null, () => openDetail(id)), 'btn-sm'),
        App().button('编辑', 'edit', () => App().guard(null, () => openEdit(id)), 'btn-sm'),
        App().button('删除', 'del', () => App().guard(null, () => remove([id])), 'btn-sm.btn-danger'),
        App().button('加入试题篮', 'basket', (ev) => App().guard(ev.currentTarget, () => addToBasket([id])), 'btn-sm.btn-primary'),
      ]),
    ]);
    node.addEventListener('contextmenu', (ev) => {
      ev.preventDefault();
      window.ContextMenu.show(ev.clientX, ev.clientY, [
        { text: '查看详情', icon: window.LP_ICONS.search, onClick: () => App().guard(null, () => openDetail(id)) },
        { text: '编辑', icon: window.LP_ICONS.edit, onClick: () => App().guard(null, () => openEdit(id)) },
        { text: '加入试题篮', icon: window.LP_ICONS.basket, onClick: () => App().guard(null, () => addToBasket([id])) },
        { text: '删除', icon: window.LP_ICONS.trash, onClick: () => App().guard(null, () => remove([id])) },
      ]);
    });
    return node;
  }

  function updateSelection() {
    const n = st.selected.size;
    ui.selInfo.textContent = n ? '已选 ' + n + ' 题' : '';
    ui.addSel.disabled = !n;
    ui.delSel.disabled = !n;
  }

  // ---- knowledge-point tree and its management ------------------------------

  let kpNodes = [];
  function findKp(id, list, parent) {
    for (const k of list || []) {
      if (String(k.id) === String(id)) return { node: k, parent, siblings: list };
      const r = findKp(id, k.children, k);
      if (r) return r;
    }
    return null;
  }
  function kpFlat(list, depth, out) {
    for (const k of list || []) { out.push({ id: String(k.id), name: k.name, depth }); kpFlat(k.children, depth + 1, out); }
    return out;
  }

  async function kpAct(fn) {
    await App().guard(null, async () => {
      const env = await fn(App().state.bank);
      if (env && env.message) window.Toast.success(env.message);
      await loadFilters();
    });
  }

  async function kpCreate(parentId) {
    const title = parentId ? '新建子知识点' : '新建知识点';
    const name = await window.Modal.prompt(title, '知识点名称', '');
    if (name === null || !name.trim()) return;
    await kpAct((bank) => window.Api.knowledge.create(bank, name.trim(), parentId || null));
  }

  async function kpRename(id) {
    const f = findKp(id, kpNodes);
    if (!f) return;
    const name = await window.Modal.prompt('重命名知识点', '知识点名称', f.node.name);
    if (name === null || !name.trim() || name.trim() === f.node.name) return;
    await kpAct((bank) => window.Api.knowledge.rename(bank, id, name.trim()));
  }

  async function kpShift(id, delta) {
    const f = findKp(id, kpNodes);
    if (!f) return;
    const ids = f.siblings.map((k) => String(k.id));
    const i = ids.indexOf(String(id)), j = i + delta;
    if (j < 0 || j >= ids.length) return;
    [ids[i], ids[j]] = [ids[j], ids[i]];
    await kpAct((bank) => window.Api.knowledge.reorder(bank, f.parent ? String(f.parent.id) : null, ids));
  }

  // Move under another point (or to the top level); never under itself or
  // one of its own descendants.
  async function kpMove(id) {
    const f = findKp(id, kpNodes);
    if (!f) return;
    const own = new Set(kpFlat([f.node], 0, []).map((k) => k.id));
    const select = el('select.input', { name: 'new_parent', 'aria-label': '移动到' }, [el('option', { value: '' }, '（顶层）')]);
    for (const k of kpFlat(kpNodes, 0, [])) if (!own.has(k.id)) select.appendChild(el('option', { value: k.id }, '　'.repeat(k.depth) + k.name));
    App().setSelect(select, f.parent ? String(f.parent.id) : '');
    let target = null;
    await new Promise((resolve) => {
      window.Modal.open('移动知识点“' + f.node.name + '”', el('label.field', {}, [el('span', {}, '移动到'), select]), [
        { text: '取消' },
        { text: '移动', primary: true, onClick: () => { target = select.value; } },
      ], { width: 420, onClose: resolve });
    });
    if (target === null || target === (f.parent ? String(f.parent.id) : '')) return;
    await kpAct((bank) => window.Api.knowledge.move(bank, id, target || null));
  }

  // Its children move up to its parent first, so none is left without one.
  async function kpDelete(id) {
    const f = findKp(id, kpNodes);
    if (!f) return;
    const kids = f.node.children || [];
    const msg = '确定删除知识点“' + f.node.name + '”吗？题目本身不会删除，只解除与它的绑定。' +
      (kids.length ? '它的 ' + kids.length + ' 个子知识点将移到上一级。' : '');
    if (!(await window.Modal.confirm('删除知识点', msg, '删除'))) return;
    await kpAct(async (bank) => {
      for (const c of kids) await window.Api.knowledge.move(bank, String(c.id), f.parent ? String(f.parent.id) : null);
      const env = await window.Api.knowledge.remove(bank, id);
      if (st.kp === String(id)) { st.kp = ''; load(); }
      return env;
    });
  }

  function kpMenu(ev, id) {
    ev.preventDefault();
    const I = window.LP_ICONS;
    const items = [{ text: '新建知识点', icon: I.add, onClick: () => kpCreate(null) }];
    if (id) {
      items.push(
        { text: '新建子知识点', icon: I.add, onClick: () => kpCreate(id) },
        { text: '重命名', icon: I.edit, onClick: () => kpRename(id) },
        { text: '上移', icon: I.collapse, onClick: () => kpShift(id, -1) },
        { text: '下移', icon: I.expand, onClick: () => kpShift(id, 1) },
        { text: '移动到…', icon: I.move, onClick: () => kpMove(id) },
        { text: '删除', icon: I.trash, onClick: () => kpDelete(id) });
    }
    window.ContextMenu.show(ev.clientX, ev.clientY, items);
  }

  function renderKpTree(nodes) {
    kpNodes = nodes;
    const wrap = el('div');
    const item = (label, id) => {
      const n = el('div.kp-node' + (st.kp === id ? '.active' : ''), { title: label, 'data-kp': id }, label);
      n.addEventListener('click', () => { st.kp = id; st.page = 1; load(); updateKpTools(); });
      n.addEventListener('contextmenu', (ev) => kpMenu(ev, id));
      return n;
    };
    wrap.appendChild(item('全部知识点', ''));
    const walk = (list, parent) => {
      for (const k of list || []) {
        const count = k.question_count ? '（' + k.question_count + '）' : '';
        parent.appendChild(item(k.name + count, String(k.id)));
        if (k.children && k.children.length) {
          const sub = el('div.kp-children');
          walk(k.children, sub);
          parent.appendChild(sub);
        }
      }
    };
    walk(nodes, wrap);
    const sel = () => (st.kp && findKp(st.kp, kpNodes) ? st.kp : '');
    ui.kpTools = {
      add: App().button('新建知识点', 'add', () => kpCreate(null), 'btn-sm'),
      child: App().button('子知识点', 'add', () => sel() && kpCreate(sel()), 'btn-sm'),
      rename: App().button('重命名', 'edit', () => sel() && kpRename(sel()), 'btn-sm'),
      del: App().button('删除', 'trash', () => sel() && kpDelete(sel()), 'btn-sm.btn-danger'),
    };
    ui.tree.innerHTML = '';
    ui.tree.appendChild(el('div.bold.mb-2', {}, [App().icon('knowledgePoints'), ' 知识点']));
    ui.tree.appendChild(el('div.kp-tools', {}, Object.values(ui.kpTools)));
    ui.tree.appendChild(wrap);
    ui.tree.appendChild(el('p.text-sm.text-muted.mt-2', {}, '右键点击知识点可重命名、移动、排序或删除'));
    updateKpTools();
  }

  function updateKpTools() {
    if (!ui.kpTools) return;
    const has = !!(st.kp && findKp(st.kp, kpNodes));
    for (const k of ['child', 'rename', 'del']) ui.kpTools[k].disabled = !has;
  }

  async function loadFilters() {
    const bank = App().state.bank;
    if (!bank) return;
    const [types, diffs, tree] = await Promise.all([
      window.Api.questions.types(bank).catch(() => []),
      window.Api.questions.difficulties(bank).catch(() => []),
      window.Api.knowledge.tree(bank).catch(() => []),
    ]);
    const keepType = ui.type.value, keepDiff = ui.diff.value;
    ui.type.innerHTML = '';
    ui.type.appendChild(el('option', { value: '' }, '全部题型'));
    for (const t of types) ui.type.appendChild(el('option', { value: t.value }, t.display || t.value));
    App().setSelect(ui.type, keepType);
    ui.diff.innerHTML = '';
    ui.diff.appendChild(el('option', { value: '' }, '全部难度'));
    for (const d of diffs) ui.diff.appendChild(el('option', { value: d }, String(d)));
    App().setSelect(ui.diff, keepDiff);
    renderKpTree(Array.isArray(tree) ? tree : []);
  }

  async function load() {
    const bank = App().state.bank;
    if (!bank) {
      ui.list.innerHTML = '';
      ui.list.appendChild(el('div.empty', {}, '还没有题库，请先新建题库'));
      return;
    }
    // Only the answer to the latest request is shown: a slower answer to an
    // earlier filter must not replace it.
    const seq = ++st.seq;
    ui.list.setAttribute('aria-busy', 'true');
    try {
      const data = await window.Api.questions.list({
        db_path: bank, page: st.page, page_size: PAGE_SIZE, keyword: ui.keyword.value.trim(),
        type: ui.type.value, difficulty: ui.diff.value, knowledge_point_id: st.kp,
      });
      if (seq !== st.seq) return;
      st.total = Number(data.total) || 0;
      st.items = data.items || [];
      ui.list.innerHTML = '';
      if (!st.items.length) ui.list.appendChild(el('div.empty', {}, '没有符合条件的题目'));
      st.items.forEach((q, i) => ui.list.appendChild(card(q, i)));
      const pagesN = Math.max(1, Math.ceil(st.total / PAGE_SIZE));
      ui.pageInfo.textContent = '第 ' + st.page + ' / ' + pagesN + ' 页，共 ' + st.total + ' 题';
      ui.prev.disabled = st.page <= 1;
      ui.next.disabled = st.page >= pagesN;
      for (const n of ui.tree.querySelectorAll('.kp-node')) n.classList.toggle('active', n.dataset.kp === st.kp);
      updateSelection();
    } catch (e) {
      if (seq === st.seq) window.Toast.fromError(e);
    } finally {
      if (seq === st.seq) ui.list.removeAttribute('aria-busy');
    }
  }

  pages['question-list'] = {
    async mount(root) {
      const search = () => { st.page = 1; load(); };
      ui = {
        type: el('select.input', { name: 'type', 'aria-label': '题型', onchange: search }, el('option', { value: '' }, '全部题型')),
        diff: el('select.input', { name: 'difficulty', 'aria-label': '难度', onchange: search }, el('option', { value: '' }, '全部难度')),
        keyword: el('input.input', { type: 'search', name: 'keyword', placeholder: '输入关键词搜索题目' }),
        list: el('div', { id: 'question-list' }),
        tree: el('aside.kp-tree'),
        pageInfo: el('span.text-secondary', { id: 'page-info' }),
        selInfo: el('span.text-secondary'),
      };
      ui.keyword.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') search(); });
      ui.prev = App().button('上一页', null, () => { st.page -= 1; load(); });
      ui.next = App().button('下一页', null, () => { st.page += 1; load(); });
      ui.addSel = App().button('选中加入试题篮', 'basket', (ev) => App().guard(ev.currentTarget, () => addToBasket([...st.selected])), 'btn-primary');
      ui.delSel = App().button('删除选中', 'trash', () => App().guard(null, () => remove([...st.selected])), 'btn-danger');
      const selectPage = App().button('全选本页', 'check', () => {
        for (const q of st.items) st.selected.add(q.id);
        for (const b of ui.list.querySelectorAll('input[type=checkbox]')) b.checked = true;
        updateSelection();
      });
      const bankSel = App().bankSelect(() => { st.page = 1; st.kp = ''; st.selected.clear(); loadFilters(); load(); });
      root.appendChild(el('div.page-head', {}, [
        el('h2', {}, [App().icon('questionList'), '题目列表']),
        el('div.row', {}, [App().icon('bank'), bankSel, App().button('新建题目', 'add', () => App().go('question-input'))]),
      ]));
      root.appendChild(el('div.filters', {}, [
        el('label.field', {}, [el('span', {}, '题型'), ui.type]),
        el('label.field', {}, [el('span', {}, '难度'), ui.diff]),
        el('label.field.wide', {}, [el('span', {}, '关键词'), ui.keyword]),
        App().button('搜索', 'search', search, 'btn-primary'),
      ]));
      root.appendChild(el('div.row.mb-2', {}, [selectPage, ui.addSel, ui.delSel, ui.selInfo]));
      root.appendChild(el('div.list-layout', {}, [ui.tree, el('div', {}, [ui.list, el('div.pager', {}, [ui.prev, ui.pageInfo, ui.next])])]));
    },
    async show() {
      await loadFilters();
      await load();
    },
  };
})();
