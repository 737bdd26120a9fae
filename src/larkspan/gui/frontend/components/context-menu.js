// A context menu at the pointer: items [{text, icon, onClick}].
(function () {
  'use strict';
  const { el } = window.UI;
  let current = null;

  function hide() {
    if (current) current.remove();
    current = null;
  }

  function show(x, y, items) {
    hide();
    const menu = el('div.context-menu', { role: 'menu' });
    for (const it of items) {
      const row = el('div.context-menu-item', { role: 'menuitem' }, [it.icon ? el('img', { src: it.icon, alt: '' }) : null, it.text]);
      row.addEventListener('click', () => { hide(); it.onClick(); });
      menu.appendChild(row);
    }
    document.body.appendChild(menu);
    const w = menu.offsetWidth, h = menu.offsetHeight;
    menu.style.left = Math.max(0, Math.min(x, window.innerWidth - w - 4)) + 'px';
    menu.style.top = Math.max(0, Math.min(y, window.innerHeight - h - 4)) + 'px';
    current = menu;
  }

  document.addEventListener('mousedown', (ev) => { if (current && !current.contains(ev.target)) hide(); });
  document.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') hide(); });
  window.addEventListener('blur', hide);

  window.ContextMenu = { show, hide };
})();
