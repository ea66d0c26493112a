// A zoom of the explorer as a browser times it: the page opens on HASH and
// draws every tile, then zooms in one level about the centre; the time is
// from the zoom's end to the last answer of the new level's tiles, by
// resource timing. Each run is on a new server (no tile cached) and a new
// browser context (nothing cached); servers named on the command line are
// run in turn, alternating, and each one's median printed.
// Usage: node explorer_zoom_timing.mjs PLAYWRIGHT_DIR CHROMIUM RUNS THREADS HASH SERVER...
import { spawn } from 'node:child_process';
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const [playwrightDir, chromiumExe, runsText, threads, hash, ...servers] = process.argv.slice(2);
const { chromium } = await import(pathToFileURL(resolve(playwrightDir, 'index.mjs')).href);

function startServer(exe) {
  const child = spawn(exe, ['--port', '0', '--threads', threads], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (data) => {
      out += data;
      const m = out.match(/open (http:\/\/127\.0\.0\.1:\d+\/)/);
      if (m) resolve({ child, url: m[1] });
    });
    child.on('exit', (code) => reject(new Error('server exited: ' + code)));
  });
}

// Every tile of a level drawn: some asked, all of them complete.
async function drawn(page, level) {
  await page.waitForFunction((z) => {
    const tiles = [...document.querySelectorAll('img.leaflet-tile')]
      .filter((t) => t.src.includes('/' + z + '/'));
    return tiles.length > 0 && tiles.every((t) => t.complete && t.naturalWidth === 256);
  }, level, { timeout: 120000, polling: 50 });
}

async function once(browser, exe, level) {
  const { child, url } = await startServer(exe);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  try {
    await page.goto(url + hash);
    await drawn(page, level);
    const end = await page.evaluate(() => new Promise((done) => {
      const map = window.explorer.map;
      map.once('zoomend', () => done(performance.now()));
      map.setZoom(map.getZoom() + 1);
    }));
    await drawn(page, level + 1);
    return await page.evaluate(([z, t0]) => {
      const tiles = performance.getEntriesByType('resource')
        .filter((e) => e.name.includes('/' + z + '/'));
      return { ms: Math.max(...tiles.map((e) => e.responseEnd)) - t0, tiles: tiles.length };
    }, [level + 1, end]);
  } finally {
    await context.close();
    child.kill('SIGTERM');
  }
}

const level = Number(new URLSearchParams(hash.slice(1)).get('z'));
const browser = await chromium.launch({ executablePath: chromiumExe, headless: true });
const times = servers.map(() => []);
const tiles = servers.map(() => 0);
for (let run = 0; run < Number(runsText); run += 1) {
  for (let k = 0; k < servers.length; k += 1) {
    const r = await once(browser, servers[k], level);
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
