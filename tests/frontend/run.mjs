// Runs the browser tests with node's test runner, one file at a time; exits
// 77 (skipped) when playwright-core or Chromium is not installed.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const chromium = process.env.LARKSPAN_CHROMIUM || '/usr/bin/chromium';
if (!existsSync(path.join(here, 'node_modules', 'playwright-core'))) {
  console.log('playwright-core is not installed (run scripts/install-deps.sh); skipping');
  process.exit(77);
}
if (!existsSync(chromium)) {
  console.log('Chromium is not installed; skipping');
  process.exit(77);
}
const files = readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort().map((f) => path.join(here, f));
const r = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...files], { stdio: 'inherit', cwd: here });
process.exit(r.status === null ? 1 : r.status);
