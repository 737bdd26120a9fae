// The floating basket counter; pages call MiniBasket.refresh() after a change.
(function () {
  'use strict';
  const { el } = window.UI;
  let node = null;
  let countNode = null;

  function ensure() {
    if (node) return;
    countNode = el('span.bold', { id: 'mini-basket-count' }, '0');
    node = el('div.mini-basket', { title: '打开试题篮', id: 'mini-basket' }, [
      el('img', { src: window.LP_ICONS.basket, alt: '' }), el('span', {}, '试题篮'), countNode,
    ]);
    node.addEventListener('click', () => window.App && window.App.go('question-basket'));
    document.body.appendChild(node);
  }

  async function refresh() {
    ensure();
    try {
      const items = await window.Api.basket.list();
      countNode.textContent = String(items.length);
    } catch (e) {
      countNode.textContent = '?';
    }
  }

  function set(n) {
    ensure();
    countNode.textContent = String(n);
  }

  window.MiniBasket = { refresh, set };
})();
