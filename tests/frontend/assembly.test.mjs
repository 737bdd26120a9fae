// The front-end folder as the page assembly reads it, and the add-in page the
// build assembled from it: every file the assembly names is there, every
// icon is referred to in a form the assembly rewrites, nothing is left
// unreplaced, and every assembled script compiles.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync, statSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const SOURCE = path.resolve(here, '..', '..');
const FRONTEND = path.join(SOURCE, 'src', 'larkspan', 'gui', 'frontend');
const BIN_DIR = process.env.LARKSPAN_BIN_DIR || path.join(SOURCE, 'build', 'bin');
const ADDIN = path.join(BIN_DIR, 'wps_addin');

const TEXT_FILES = [
  'variables.css', 'reset.css', 'components.css', 'utilities.css', 'app.css', 'popup-layout.css', 'gui-custom.css',
  'components/toast.js', 'components/modal.js', 'components/context-menu.js', 'components/mini-basket.js',
  'components/plugin-settings-modal.js', 'js/api.js',
  'pages/question-list.js', 'pages/question-input.js', 'pages/question-basket.js', 'pages/auto-exam.js',
  'pages/usage-stats.js', 'pages/change-log.js', 'pages/settings.js', 'index.js', 'index.html',
];
const PLACEHOLDERS = [
  '/* __VARIABLES_CSS__ */', '/* __RESET_CSS__ */', '/* __COMPONENTS_CSS__ */', '/* __UTILITIES_CSS__ */',
  '/* __APP_CSS__ */', '/* __POPUP_LAYOUT_CSS__ */', '/* __GUI_CUSTOM_CSS__ */', '/* __PLUGIN_STYLES__ */',
  '// __COMPONENTS_JS__', '// __API_JS__', '// __PAGES_JS__', '// __INDEX_JS__', '// __PLUGIN_SCRIPTS__',
];
const ICONS = {
  LOGO: 'app_icon.ico', QUESTION_LIST: 'question-list.svg', QUESTION_INPUT: 'question-input.svg', BASKET: 'basket.svg',
  EXAM: 'exam.svg', USAGE_STATS: 'usage-stats.svg', CHANGE_LOG: 'change-log.svg', SETTINGS: 'settings.svg',
  BANK_KP: 'bank-kp.svg', KNOWLEDGE_POINTS: 'knowledge-points.svg', ADD: 'add.svg', EDIT: 'edit.svg', DELETE: 'trash.svg',
  TRASH: 'trash.svg', COPY: 'copy.svg', MOVE: 'move.svg', SEARCH: 'search.svg', PIN: 'pin.svg', EXPORT: 'export.svg',
  IMPORT: 'import.svg', DOWNLOAD: 'download.svg', FOLDER: 'folder.svg', LINK: 'link.svg', POPUP: 'popup.svg',
  CHECK: 'check.svg', CROSS: 'cross.svg', WARNING: 'warning.svg', TARGET: 'target.svg', NEW: 'new.svg', CHART: 'chart.svg',
  CHART_UP: 'chart-up.svg', BOOKS: 'books.svg', CAMERA: 'camera.svg', IMAGE: 'image.svg', EXPAND: 'expand.svg',
  COLLAPSE: 'collapse.svg', BANK: 'bank.svg', BANK_OPEN: 'bank-open.svg', FIRE: 'fire.svg', COLD: 'cold.svg',
  CLOCK: 'clock.svg', BULB: 'bulb.svg', INFO: 'info.svg',
};

const read = (rel) => readFileSync(path.join(FRONTEND, rel), 'utf8');

test('every file and icon the assembly reads is in the front-end folder', () => {
  for (const rel of TEXT_FILES) assert.ok(statSync(path.join(FRONTEND, rel)).size > 0, rel);
  for (const file of new Set(Object.values(ICONS))) {
    const bytes = readFileSync(path.join(FRONTEND, 'images', file));
    if (file.endsWith('.svg')) assert.match(bytes.toString('utf8'), /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg"[^>]*>.*<\/svg>\s*$/s, file);
    else assert.deepEqual([...bytes.subarray(0, 4)], [0, 0, 1, 0], file + ' is no icon file');
  }
  const template = read('index.html');
  for (const p of PLACEHOLDERS) assert.ok(template.includes(p), 'template lacks ' + p);
});

test('icons are named only in the quoted forms the assembly rewrites', () => {
  const bad = [];
  for (const rel of TEXT_FILES) {
    const text = read(rel);
    for (const m of text.matchAll(/__ICON_\w+__/g)) {
      const name = m[0].slice(7, -2);
      const before = text.slice(Math.max(0, m.index - 4), m.index), after = text.slice(m.index + m[0].length, m.index + m[0].length + 4);
      const quoted = (before.endsWith('"') && after.startsWith('"')) || (before.endsWith("'") && after.startsWith("'")) ||
        (before === '\\x22' && after === '\\x22');
      if (!(name in ICONS)) bad.push(rel + ': unknown ' + m[0]);
      else if (!quoted) bad.push(rel + ': unquoted ' + m[0]);
    }
  }
  assert.deepEqual(bad, []);
});

test('the assembled add-in page leaves nothing unreplaced and its scripts compile', () => {
  const page = readFileSync(path.join(ADDIN, 'index.html'), 'utf8');
  assert.deepEqual(page.match(/__ICON_\w+__/g), null);
  for (const p of PLACEHOLDERS) assert.ok(!page.includes(p), 'left: ' + p);
  for (const rel of TEXT_FILES.filter((f) => f !== 'index.html')) {
    // A line of each file that is not blank shows up in the page.
    const line = read(rel).split('\n').find((l) => l.trim().length > 20);
    assert.ok(page.includes(line), rel + ' not in the page');
  }
  // Every icon arrives as a data URI of its own file.
  const uris = [...page.matchAll(/"data:image\/(svg\+xml|x-icon)[^"]*"/g)].map((m) => m[0]);
  assert.ok(uris.length >= Object.keys(ICONS).length, 'icon data URIs: ' + uris.length);
  assert.ok(uris.every((u) => u.length > 60), 'an empty icon data URI');
  const scripts = [...page.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  assert.equal(scripts.length, 6);
  for (const s of scripts) assert.doesNotThrow(() => new vm.Script(s), s.slice(0, 120));
  assert.ok(existsSync(path.join(ADDIN, 'favicon.ico')));
});
