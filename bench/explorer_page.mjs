// What the explorer's browser benchmarks share: a server of their own and
// the wait for a level's tiles.
import { spawn } from 'node:child_process';

// A mandelbrot-serve on a free port of 127.0.0.1, once it says where.
export function startServer(exe, threads) {
  const child = spawn(exe, ['--port', '0', '--threads', String(threads)], {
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
export async function drawn(page, level, polling) {
  await page.waitForFunction((z) => {
    const tiles = [...document.querySelectorAll('img.leaflet-tile')]
      .filter((t) => new RegExp('/(tile|deep)/' + z + '/').test(t.src));
    return tiles.length > 0 && tiles.every((t) => t.complete && t.naturalWidth === 256);
  }, level, { timeout: 120000, polling });
}
