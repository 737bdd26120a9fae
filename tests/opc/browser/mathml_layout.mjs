// Loads one HTML file in headless Chromium (the system's chromium, driven by
// playwright-core), saves a screenshot of it and prints, as one JSON line,
// what the browser laid out for its formulas: every <mo> with its text and
// box, every token (mi, mn, mo, mtext) with its formula's number, text, box
// and the font style the browser drew it in, and how many <math> and
// <mfenced> elements the page holds.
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
        return {
          formula, tag: e.localName, text: e.textContent,
          left: r.left, right: r.right, top: r.top, bottom: r.bottom,
          transform: getComputedStyle(e).textTransform,
        };
      })),
  }));
  console.log(JSON.stringify(report));
} finally {
  await browser.close();
}
