// Runs the browser test files with node's test runner, one after another; exits
// 77 (skipped) when Node.js is older than 20 or playwright-core or Chromium
// is not installed.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const chromium = process.env.LARKSPAN_CHROMIUM || '/usr/bin/chromium';
if (Number(process.versions.node.split('.')[0]) < 20) {
  console.log('playwright-core needs Node.js 20 or newer (this is ' + process.version + '); skipping');
  process.exit(77);
}
if (!existsSync(path.join(here, '..', '..', 'node_modules', 'playwright-core'))) {
  console.log('playwright-core is not installed (run scripts/install-deps.sh); skipping');
  process.exit(77);
}
if (!existsSync(chromium)) {
  console.log('Chromium is not installed; skipping');
  process.exit(77);
}
const files = readdirSync(here).filter((f) => f.endsWith('.browser.test.mjs')).sort().map((f) => path.join(here, f));
let failed = 0;
for (const file of files) {
  const r = spawnSync(process.execPath, ['--test', file], { stdio: 'inherit', cwd: here });
  if (r.status !== 0) failed += 1;
}
process.exit(failed ? 1 : 0);
