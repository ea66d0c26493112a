// One zoom of the explorer traced by resource timing: the page opens on
// HASH, draws every tile, zooms in one level about the centre, and prints
// for each request of the new level, in ms from the zoom's start, when the
// page asked for it, when it went out on a connection, and when its answer
// began and ended; then how many answers were awaited on the wire at once
// at most (the browser's connections to one host bound it).
// Usage: node explorer_zoom_trace.mjs PLAYWRIGHT_DIR CHROMIUM THREADS HASH SERVER
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { drawn, startServer } from './explorer_page.mjs';

const [playwrightDir, chromiumExe, threads, hash, server] = process.argv.slice(2);
const { chromium } = await import(pathToFileURL(resolve(playwrightDir, 'index.mjs')).href);

const { child, url } = await startServer(server, threads);
const level = Number(new URLSearchParams(hash.slice(1)).get('z'));
const browser = await chromium.launch({ executablePath: chromiumExe, headless: true });
try {
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  await page.goto(url + hash);
  await drawn(page, level, 20);
  const [t0, t1] = await page.evaluate(() => new Promise((done) => {
    const map = window.explorer.map;
    const start = performance.now();
    map.once('zoomend', () => done([start, performance.now()]));
    map.setZoom(map.getZoom() + 1);
  }));
  await drawn(page, level + 1, 20);
  const entries = await page.evaluate((from) => performance.getEntriesByType('resource')
    .filter((e) => e.startTime >= from)
    .map((e) => ({ name: new URL(e.name).pathname, asked: e.startTime, sent: e.requestStart,
      first: e.responseStart, end: e.responseEnd, status: e.responseStatus })), t0);
  const ms = (t) => String(Math.round(t - t0)).padStart(5);
  console.log('zoom ' + ms(t0) + ' to ' + ms(t1));
  console.log('asked  sent first   end  status request');
  for (const e of entries) {
    console.log([e.asked, e.sent, e.first, e.end].map(ms).join(' ') + '  ' + e.status + '  ' + e.name);
  }
  let most = 0;
  for (const e of entries) {
    const at = e.sent + 0.01;
    most = Math.max(most, entries.filter((f) => f.sent <= at && f.end > at).length);
  }
  const last = Math.max(...entries.filter((e) => e.name.startsWith('/deep/')).map((e) => e.end));
  console.log('at most ' + most + ' awaited at once; the last tile ' + ms(last) +
    ' ms from the start, ' + Math.round(last - t1) + ' ms after the end');
} finally {
  await browser.close();
  child.kill('SIGTERM');
}
