// The explorer's first view as a browser times it: from the page's start
// to the last of its tiles, by resource timing, each run on a new server
// (no tile cached) and a new browser context (nothing cached). Servers
// named on the command line are run in turn, alternating, and each one's
// median over the runs printed.
// Usage: node explorer_timing.mjs PLAYWRIGHT_DIR CHROMIUM RUNS HASH SERVER...
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { startServer } from './explorer_page.mjs';

const [playwrightDir, chromiumExe, runsText, hash, ...servers] = process.argv.slice(2);
const { chromium } = await import(pathToFileURL(resolve(playwrightDir, 'index.mjs')).href);

async function once(browser, exe) {
  const { child, url } = await startServer(exe, 4);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  try {
    await page.goto(url + hash);
    await page.waitForFunction(() => {
      const tiles = [...document.querySelectorAll('img.leaflet-tile')];
      return tiles.length > 0 && tiles.every((t) => t.complete && t.naturalWidth === 256);
    }, null, { timeout: 120000, polling: 50 });
    return await page.evaluate(() => {
      const tiles = performance.getEntriesByType('resource')
        .filter((e) => /\/(tile|deep)\//.test(e.name));
      return { ms: Math.max(...tiles.map((e) => e.responseEnd)), tiles: tiles.length };
    });
  } finally {
    await context.close();
    child.kill('SIGTERM');
  }
}

const browser = await chromium.launch({ executablePath: chromiumExe, headless: true });
const times = servers.map(() => []);
let tiles = servers.map(() => 0);
for (let run = 0; run < Number(runsText); run += 1) {
  for (let k = 0; k < servers.length; k += 1) {
    const r = await once(browser, servers[k]);
    times[k].push(r.ms);
    tiles[k] = r.tiles;
  }
}
await browser.close();
for (let k = 0; k < servers.length; k += 1) {
  const sorted = [...times[k]].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  console.log(servers[k] + ': median ' + median.toFixed(0) + ' ms over ' + sorted.length +
    ' runs (' + sorted.map((t) => t.toFixed(0)).join(', ') + '), ' + tiles[k] + ' tiles');
}
