// Modal dialogs: a general one (title, body node, buttons), confirm and prompt.
(function () {
  'use strict';
  const { el } = window.UI;

  // buttons: [{text, primary, danger, onClick(close) -> false keeps it open}]
  function open(title, body, buttons, options) {
    const root = document.getElementById('modal-root') || document.body;
    const opts = options || {};
    let closed = false;
    const mask = el('div.modal-mask');
    const close = () => {
      if (closed) return;
      closed = true;
      mask.remove();
      if (opts.onClose) opts.onClose();
    };
    const foot = el('div.modal-foot');
    for (const b of buttons || [{ text: '关闭' }]) {
      const btn = el('button.btn' + (b.primary ? '.btn-primary' : '') + (b.danger ? '.btn-danger' : ''), { type: 'button' }, b.text);
      btn.addEventListener('click', async () => {
        if (!b.onClick) return close();
        btn.disabled = true;
        try {
          const keep = await b.onClick(close);
          if (keep !== false) close();
        } finally {
          btn.disabled = false;
        }
      });
      foot.appendChild(btn);
    }
    const dialog = el('div.modal', { role: 'dialog', 'aria-modal': 'true', style: opts.width ? 'width:min(' + opts.width + 'px,100%)' : null }, [
      el('div.modal-head', {}, [el('h3', {}, title), el('button.modal-close', { type: 'button', title: '关闭', onclick: close }, '×')]),
      el('div.modal-body', {}, body),
      foot,
    ]);
    mask.appendChild(dialog);
    mask.addEventListener('mousedown', (ev) => { if (ev.target === mask && !opts.sticky) close(); });
    root.appendChild(mask);
    return { close, node: dialog };
  }

  function confirm(title, message, okText) {
    return new Promise((resolve) => {
      let answer = false;
      open(title, el('p', {}, message), [
        { text: '取消' },
        { text: okText || '确定', primary: true, onClick: () => { answer = true; } },
      ], { width: 420, onClose: () => resolve(answer) });
    });
  }

  function prompt(title, label, value) {
    return new Promise((resolve) => {
      let answer = null;
      const input = el('input.input', { type: 'text', value: value || '' });
      open(title, el('label.field', {}, [el('span', {}, label), input]), [
        { text: '取消' },
        { text: '确定', primary: true, onClick: () => { answer = input.value; } },
      ], { width: 420, onClose: () => resolve(answer) });
      setTimeout(() => input.focus(), 0);
    });
  }

  window.Modal = { open, confirm, prompt };
})();
