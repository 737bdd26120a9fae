// Shared helpers of the browser tests: a real larkspan-server child on a free
// loopback port with its own data folder, one headless Chromium, the fixture
// document imported through the API, screenshots under the build folder and
// LibreOffice for reading a composed paper.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(here, '..', '..');
export const BIN_DIR = process.env.LARKSPAN_BIN_DIR || path.join(SOURCE_DIR, 'build', 'bin');
export const SHOT_DIR = process.env.LARKSPAN_SCREENSHOT_DIR || path.join(path.dirname(BIN_DIR), 'frontend-screenshots');
export const FIXTURE = path.join(SOURCE_DIR, 'tests', 'fixtures', 'docx', 'pandoc_questions.docx');
export const CHROMIUM = process.env.LARKSPAN_CHROMIUM || '/usr/bin/chromium';

export function tempDir(prefix) {
  return mkdtempSync(path.join(tmpdir(), prefix));
}

// A loopback port free at the time of asking.
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Starts the server with --port 0 and resolves once it names its port. A
// plug-in worker it starts (after a plug-in change) gets a free port of its
// own (pwPort), never the one of a teacher's running instance. `prepare`,
// when given, is called with the new data folder before the server starts
// (to put plug-ins there that the server loads at its start).
export async function startServer(prepare) {
  const dataDir = tempDir('lp_fe_data_');
  if (prepare) prepare(dataDir);
  const pwPort = await freePort();
  const child = spawn(path.join(BIN_DIR, 'larkspan-server'),
    ['--port', '0', '--data-dir', dataDir, '--plugin-worker-port', String(pwPort)], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, LARKSPAN_UPDATE_URL: '' },
    });
  let output = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('server did not start:\n' + output)), 20000);
    child.stderr.on('data', (d) => { output += d; });
    child.stdout.on('data', (d) => {
      output += d;
      const m = /Server starting on http:\/\/127\.0\.0\.1:(\d+)/.exec(output);
      if (m && timer) {
        clearTimeout(timer);
        const port = Number(m[1]);
        resolve({
          port,
          base: 'http://127.0.0.1:' + port,
          pwPort,
          dataDir,
          output: () => output,
          async stop() {
            if (child.exitCode === null) {
              const done = new Promise((r) => child.once('exit', r));
              child.kill('SIGTERM');
              await Promise.race([done, new Promise((r) => setTimeout(r, 10000))]);
              if (child.exitCode === null) child.kill('SIGKILL');
            }
            // A plug-in worker the server stopped may still be closing its
            // files in the folder: retry a removal that meets one.
            rmSync(dataDir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
          },
        });
      }
    });
    child.once('exit', (code) => reject(new Error('server exited with ' + code + ':\n' + output)));
  });
}

// One API call; resolves to the envelope and fails on an unsuccessful one.
export async function api(server, method, target, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers['Content-Type'] = 'application/json';
  }
  const resp = await fetch(server.base + target, init);
  const env = await resp.json();
  if (!env.success) throw new Error(method + ' ' + target + ' failed: ' + env.message);
  return env;
}

export async function createBank(server, name) {
  const env = await api(server, 'POST', '/api/banks/create', { name, subject: '' });
  await api(server, 'PUT', '/api/settings', { last_opened_db: env.data.path });
  return env.data.path;
}

// The fixture's questions stored the way the add-in stores a document.
export async function importFixture(server, bank) {
  const preview = await api(server, 'POST', '/api/questions/parse-docx', { path: FIXTURE });
  const env = await api(server, 'POST', '/api/questions/batch-import', {
    db_path: bank, questions: preview.data.questions, source_docx_path: FIXTURE,
  });
  return env.data;
}

export async function listQuestions(server, bank) {
  const env = await api(server, 'GET', '/api/questions?page_size=100&db_path=' + encodeURIComponent(bank));
  return env.data;
}

// One browser for a test file; every page's script errors are collected.
export async function openBrowser() {
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu'] });
  const errors = [];
  return {
    browser,
    errors,
    async page(url, viewport) {
      const page = await browser.newPage({ viewport: viewport || { width: 1280, height: 800 } });
      page.on('pageerror', (e) => errors.push(e.message));
      await page.goto(url);
      await page.waitForSelector('.nav-item.active');
      return page;
    },
    close: () => browser.close(),
  };
}

// A screenshot of the page with its content scrolled to the top, or as it is.
export async function shot(page, name, keepScroll) {
  mkdirSync(SHOT_DIR, { recursive: true });
  if (!keepScroll) await page.evaluate(() => document.getElementById('page-root').scrollTo(0, 0));
  await page.screenshot({ path: path.join(SHOT_DIR, name + '.png'), fullPage: false });
}

// Opens a page of the navigation column and waits until its content is in.
export async function goTo(page, name) {
  await page.click('.nav-item[data-page="' + name + '"]');
  await page.waitForSelector('section.page[data-page="' + name + '"]:not(.hidden)');
}

// The text of a toast that appears after `action` (toasts already shown are
// marked first, so one that fades meanwhile does not confuse the count).
export async function toastAfter(page, action, level) {
  const sel = '#toast-root .toast' + (level ? '.toast-' + level : '');
  await page.$$eval('#toast-root .toast', (ts) => ts.forEach((t) => { t.dataset.seen = '1'; }));
  await action();
  const fresh = page.locator(sel + ':not([data-seen])').last();
  await fresh.waitFor();
  return fresh.innerText();
}

// A .docx read by LibreOffice as plain text (private profile per run).
export async function docxText(file) {
  const work = tempDir('lp_fe_lo_');
  try {
    await promisify(execFile)('soffice', [
      '-env:UserInstallation=file://' + path.join(work, 'profile'), '--headless', '--convert-to', 'txt:Text',
      '--outdir', work, file,
    ], { timeout: 180000 });
    const out = path.join(work, path.basename(file).replace(/\.docx$/i, '.txt'));
    if (!existsSync(out)) throw new Error('LibreOffice made no text of ' + file);
    return readFileSync(out, 'utf8');
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

// Every image of the visible page decoded (icons included); names the broken ones.
export async function brokenImages(page) {
  return page.$$eval('img', (imgs) => imgs
    .filter((i) => i.offsetParent !== null && (!i.complete || i.naturalWidth === 0))
    .map((i) => (i.getAttribute('src') || '(no src)').slice(0, 80)));
}
