// Loads one HTML file in headless Chromium (the system's chromium, driven by
// playwright-core), saves a screenshot of it and prints, as one JSON line,
// what the browser laid out for its formulas: every <mo> with its text and
// box, every token (mi, mn, mo, mtext) with its formula's number, text, box,
// the box of its ink (its characters without the spaces at their edges) and
// the font style the browser drew it in, every formula with its label (the
// text of its paragraph outside formulas, else that of the paragraph before),
// its box and its paragraph's box, and how many <math> and <mfenced>
// elements the page holds.
//
// usage: node mathml_layout.mjs PAGE.html SCREENSHOT.png
import { chromium } from 'playwright-core';

const [page_path, shot_path] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu'],
});
try {
  const page = await browser.newPage({ viewport: { width: 640, height: 360 } });
  await page.goto('file://' + page_path);
  await page.screenshot({ path: shot_path, fullPage: true });
  const report = await page.evaluate(() => ({
    math: document.querySelectorAll('math').length,
    mfenced: document.querySelectorAll('mfenced').length,
    mo: [...document.querySelectorAll('math mo')].map((e) => {
      const r = e.getBoundingClientRect();
      return { text: e.textContent, width: r.width, height: r.height };
    }),
    tokens: [...document.querySelectorAll('math')].flatMap((m, formula) =>
      [...m.querySelectorAll('mi, mn, mo, mtext')].map((e) => {
        const r = e.getBoundingClientRect();
        let ink = r;
        const text = e.firstChild;
        if (text && text.nodeType === Node.TEXT_NODE) {
          const s = text.data, b = s.search(/\S/), end = s.search(/\s*$/);
          if (b >= 0) {
            const range = document.createRange();
            range.setStart(text, b);
            range.setEnd(text, end);
            ink = range.getBoundingClientRect();
          }
        }
        return {
          formula, tag: e.localName, text: e.textContent,
          left: r.left, right: r.right, top: r.top, bottom: r.bottom,
          ink_left: ink.left, ink_right: ink.right,
          transform: getComputedStyle(e).textTransform,
        };
      })),
    maths: (() => {
      const own = (p) => [...p.childNodes].filter((n) => n.localName !== 'math').map((n) => n.textContent).join('').trim();
      return [...document.querySelectorAll('math')].map((m) => {
        const p = m.closest('p') || m.parentElement;
        let label = own(p);
        if (!label && p.previousElementSibling) label = own(p.previousElementSibling);
        const r = m.getBoundingClientRect(), c = p.getBoundingClientRect();
        return {
          label, display: m.getAttribute('display') || 'inline',
          left: r.left, right: r.right, top: r.top, bottom: r.bottom, container_left: c.left, container_right: c.right,
        };
      });
    })(),
  }));
  console.log(JSON.stringify(report));
} finally {
  await browser.close();
}
