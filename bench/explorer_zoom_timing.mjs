// A zoom of the explorer as a browser times it: the page opens on HASH and
// draws every tile, then zooms in one level about the centre; the time is
// from the zoom's end to the last answer of the new level's tiles, by
// resource timing. Each run is on a new server (no tile cached) and a new
// browser context (nothing cached). The new tiles may come before the
// zoom's animation ends (a negative time); the time from its start is
// printed too. Servers named on the command line are
// run in turn, alternating, and each one's median printed.
// Usage: node explorer_zoom_timing.mjs PLAYWRIGHT_DIR CHROMIUM RUNS THREADS HASH SERVER...
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { drawn, startServer } from './explorer_page.mjs';

const [playwrightDir, chromiumExe, runsText, threads, hash, ...servers] = process.argv.slice(2);
const { chromium } = await import(pathToFileURL(resolve(playwrightDir, 'index.mjs')).href);

async function once(browser, exe, level) {
  const { child, url } = await startServer(exe, threads);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  try {
    await page.goto(url + hash);
    await drawn(page, level, 50);
    const [start, end] = await page.evaluate(() => new Promise((done) => {
      const map = window.explorer.map;
      const t0 = performance.now();
      map.once('zoomend', () => done([t0, performance.now()]));
      map.setZoom(map.getZoom() + 1);
    }));
    await drawn(page, level + 1, 50);
    return await page.evaluate(([z, t0, t1]) => {
      const tiles = performance.getEntriesByType('resource')
        .filter((e) => new RegExp('/(tile|deep)/' + z + '/').test(e.name));
      const last = Math.max(...tiles.map((e) => e.responseEnd));
      return { ms: last - t1, fromStart: last - t0, tiles: tiles.length };
    }, [level + 1, start, end]);
  } finally {
    await context.close();
    child.kill('SIGTERM');
  }
}

const level = Number(new URLSearchParams(hash.slice(1)).get('z'));
const browser = await chromium.launch({ executablePath: chromiumExe, headless: true });
const times = servers.map(() => []);
const fromStart = servers.map(() => []);
const tiles = servers.map(() => 0);
for (let run = 0; run < Number(runsText); run += 1) {
  for (let k = 0; k < servers.length; k += 1) {
    const r = await once(browser, servers[k], level);
    times[k].push(r.ms);
    fromStart[k].push(r.fromStart);
    tiles[k] = Math.max(tiles[k], r.tiles);  // more than a screen: tiles asked again
  }
}
await browser.close();
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
for (let k = 0; k < servers.length; k += 1) {
  const sorted = [...times[k]].sort((a, b) => a - b);
  console.log(servers[k] + ': median ' + median(sorted).toFixed(0) + ' ms after the zoom\'s end (' +
    sorted.map((t) => t.toFixed(0)).join(', ') + '), ' + median(fromStart[k]).toFixed(0) +
    ' ms after its start, over ' + sorted.length + ' runs, at most ' + tiles[k] +
    ' tile requests a run');
}
