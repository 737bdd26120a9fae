// Toast notices, and the two small DOM helpers every page uses (esc, el).
(function () {
  'use strict';

  function esc(text) {
    return String(text === undefined || text === null ? '' : text)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  // el('button.btn.btn-primary', {onclick, title}, 'text' | node | [children])
  function el(selector, attrs, children) {
    const [tag, ...classes] = selector.split('.');
    const node = document.createElement(tag || 'div');
    if (classes.length) node.className = classes.join(' ');
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k.startsWith('on') && typeof v === 'function') node.addEventListener(k.slice(2), v);
      else if (k === 'html') node.innerHTML = v;
      else if (k === 'value') node.value = v;
      else if (k === 'checked') node.checked = !!v;
      else node.setAttribute(k, v === true ? '' : String(v));
    }
    const list = Array.isArray(children) ? children : children === undefined ? [] : [children];
    for (const c of list) {
      if (c === null || c === undefined || c === false) continue;
      node.appendChild(typeof c === 'string' || typeof c === 'number' ? document.createTextNode(String(c)) : c);
    }
    return node;
  }

  const LEVELS = ['info', 'success', 'warning', 'error'];
  const MAX_SHOWN = 4;

  function show(message, level, ms) {
    const root = document.getElementById('toast-root');
    if (!root) return null;
    const lv = LEVELS.includes(level) ? level : 'info';
    const node = el('div.toast.toast-' + lv, { role: lv === 'error' ? 'alert' : 'status' }, String(message));
    root.appendChild(node);
    while (root.children.length > MAX_SHOWN) root.firstChild.remove();
    const life = ms || (lv === 'error' ? 7000 : 3500);
    setTimeout(() => node.remove(), life);
    node.addEventListener('click', () => node.remove());
    return node;
  }

  const Toast = {
    show,
    info: (m) => show(m, 'info'),
    success: (m) => show(m, 'success'),
    warning: (m) => show(m, 'warning'),
    error: (m) => show(m, 'error'),
    // The message of a failed request as the server worded it.
    fromError: (e) => show((e && e.message) || String(e), 'error'),
  };

  window.UI = { esc, el };
  window.Toast = Toast;
})();
