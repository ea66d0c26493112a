// The explorer in a real browser: Debian's chromium, headless, driven by
// playwright-core against mandelbrot-serve on a free loopback port.
// Usage: node explorer_test.mjs SERVER_EXE CHROMIUM SCREENSHOT.png
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

// With a fourth argument "deep", only the deep place at level 160, whose
// tiles take the fast deep engine.
const [serverExe, browserExe, screenshotPath, mode] = process.argv.slice(2);
const results = { passed: 0, failed: 0 };

function check(ok, what) {
  if (ok) {
    results.passed += 1;
    console.log('ok: ' + what);
  } else {
    results.failed += 1;
    console.log('FAILED: ' + what);
  }
}

function startServer() {
  const child = spawn(serverExe, ['--port', '0', '--threads', '4'], {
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

// Waits until every tile of the current level has loaded; returns their
// addresses, sorted.
async function tilesLoaded(page) {
  await page.waitForFunction(() => {
    const tiles = [...document.querySelectorAll('img.leaflet-tile')];
    // One layer: new colours or a new frame have replaced the old.
    return tiles.length > 0 && document.querySelectorAll('.leaflet-layer').length === 1 &&
      tiles.every((t) => t.complete && t.naturalWidth === 256) &&
      document.querySelectorAll('.leaflet-zoom-anim').length === 0;
  }, null, { timeout: 30000 }).catch(async (error) => {
    // Say what was still missing, so that a run that times out can be read.
    const state = await page.evaluate(() => {
      const tiles = [...document.querySelectorAll('img.leaflet-tile')];
      const missing = tiles.filter((t) => !(t.complete && t.naturalWidth === 256));
      return document.querySelectorAll('.leaflet-layer').length + ' layers, ' +
        missing.length + ' of ' + tiles.length + ' tiles missing' +
        missing.slice(0, 3).map((t) => ' ' + new URL(t.src).pathname +
          ' (tries ' + (t.dataset.tries || 0) + ')').join('') + ' at ' + location.hash;
    });
    throw new Error(error.message.split('\n')[0] + ': ' + state);
  });
  await page.waitForTimeout(400);  // Leaflet's fade-in and pruning
  return page.evaluate(() => [...document.querySelectorAll('img.leaflet-tile')]
    .map((t) => new URL(t.src).pathname + new URL(t.src).search).sort());
}

// The distinct colours of the tiles on screen, read back through a canvas,
// and whether every pixel of every tile is opaque (a tile that failed to
// load, or is still fading in, is not).
function tileColours(page) {
  return page.evaluate(() => {
    const seen = new Set();
    let opaque = true;
    for (const img of document.querySelectorAll('img.leaflet-tile')) {
      const c = document.createElement('canvas');
      c.width = c.height = 256;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      const d = g.getImageData(0, 0, 256, 256).data;
      for (let i = 0; i < d.length; i += 4) {
        seen.add((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]);
        opaque = opaque && d[i + 3] === 255;
      }
    }
    return { colours: seen.size, opaque };
  });
}

function hashOf(page) {
  return page.evaluate(() => Object.fromEntries(
    new URLSearchParams(location.hash.slice(1))));
}

// Pixels that differ between two PNGs, decoded by the browser itself.
function pixelsApart(page, a, b) {
  return page.evaluate(async ([x, y]) => {
    const decode = async (base64) => {
      const img = new Image();
      img.src = 'data:image/png;base64,' + base64;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      return g.getImageData(0, 0, c.width, c.height);
    };
    const [p, q] = [await decode(x), await decode(y)];
    if (p.width !== q.width || p.height !== q.height) return -1;
    let apart = 0;
    for (let i = 0; i < p.data.length; i += 4) {
      if (p.data[i] !== q.data[i] || p.data[i + 1] !== q.data[i + 1] ||
          p.data[i + 2] !== q.data[i + 2]) apart += 1;
    }
    return apart;
  }, [a.toString('base64'), b.toString('base64')]);
}

async function run(page, url) {
  // The seahorse valley, in the smooth colouring.
  await page.goto(url + '#re=-0.7453&im=0.1127&z=9&it=1000&c=smooth');
  const first = await tilesLoaded(page);
  check(first.length >= 12, 'the first view shows its tiles (' + first.length + ')');
  const shades = await tileColours(page);
  check(shades.opaque && shades.colours >= 200,
    'the tiles are drawn, not blank (' + shades.colours + ' colours)');

  // A wheel turn over a spiral zooms in around it.
  await page.mouse.move(640, 250);
  const before = await hashOf(page);
  await page.mouse.wheel(0, -100);
  await page.waitForFunction(() => !/(^|&)z=9(&|$)/.test(location.hash.slice(1)),
    null, { timeout: 10000 });
  const zoomed = await tilesLoaded(page);
  const after = await hashOf(page);
  check(after.z === '10', 'one notch of the wheel zooms one level (' +
    before.z + ' to ' + after.z + ')');
  const zoomedShades = await tileColours(page);
  check(zoomedShades.opaque && zoomedShades.colours >= 200,
    'the zoomed tiles are drawn, not blank (' + zoomedShades.colours + ' colours)');
  // The pointer is right of and above the centre, and the imaginary axis
  // points up: the centre gains in both.
  check(Number(after.re) > Number(before.re) && Number(after.im) > Number(before.im),
    'the centre moves towards the pointer (' + after.re + ', ' + after.im + ')');
  check(zoomed.every((t) => t.startsWith('/tile/' + after.z + '/')),
    'the tiles are of the new level');
  const pointer = await page.textContent('#pointer');
  check(/^re -?\d\.\d+ {2}im -?\d\.\d+$/.test(pointer.trim()),
    'the pointer\'s coordinates are shown (' + pointer.trim() + ')');

  // Reloading that address shows the same view, pixel for pixel.
  await page.addStyleTag({ content: '#controls, .leaflet-control-container { display: none }' });
  const shown = await page.screenshot();
  const address = page.url();
  await page.reload();
  const reloaded = await tilesLoaded(page);
  check(page.url() === address, 'the reload keeps the address');
  check(JSON.stringify(reloaded) === JSON.stringify(zoomed),
    'the reload asks for the same tiles');
  await page.addStyleTag({ content: '#controls, .leaflet-control-container { display: none }' });
  const again = await page.screenshot();
  check(await pixelsApart(page, shown, again) === 0, 'the reload shows the same pixels');

  // "Save this view" at 1x is the picture on screen.
  const href = await page.getAttribute('#save', 'href');
  const saved = await page.request.get(new URL(href, url).toString());
  check(saved.status() === 200 && saved.headers()['content-disposition'] === 'attachment',
    'the saved view downloads as a PNG');
  const apart = await pixelsApart(page, again, await saved.body());
  check(apart === 0, 'the saved view is the screen\'s picture (' + apart + ' pixels apart)');

  // The README's picture: the reloaded view with its controls.
  await page.reload();
  await tilesLoaded(page);
  await page.mouse.move(640, 250);
  writeFileSync(screenshotPath, await page.screenshot());
}

// Tiles refused as busy are asked for again: each tile's first request is
// answered 503 here, in front of the server.
async function retriesBusyTiles(browser, url) {
  const page = await browser.newPage({ viewport: { width: 600, height: 400 } });
  const refused = new Set();
  await page.route('**/tile/**', (route) => {
    const address = route.request().url();
    if (refused.has(address)) return route.continue();
    refused.add(address);
    return route.fulfill({ status: 503, contentType: 'text/plain', body: 'busy\n' });
  });
  await page.goto(url + '#re=-0.5&im=0&z=1&it=570&c=cyclic');
  const tiles = await tilesLoaded(page);
  check(tiles.length >= 4 && refused.size >= tiles.length,
    'tiles refused as busy load when asked again (' + tiles.length + ' tiles)');
  await page.close();
}

// "Save this view" names its file after the place in the address, and says
// when the server's largest side cuts the view.
async function namesTheSavedView(browser, url) {
  const page = await browser.newPage({ viewport: { width: 1100, height: 700 } });
  await page.goto(url + '#re=-0.7436&im=0.1318&z=16&it=600&c=classic');
  const h = await hashOf(page);
  const name = 'mandelbrot-re' + h.re + '-im' + h.im + '-z' + h.z + '.png';
  check(name === 'mandelbrot-re-0.7436-im0.1318-z16.png',
    'the address keeps the place (' + name + ')');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save')]);
  check(download.suggestedFilename() === name,
    'the saved view downloads as ' + download.suggestedFilename());
  // The file records the strings the link sent.
  const q = new URL(await page.getAttribute('#save', 'href'), url).searchParams;
  const file = readFileSync(await download.path()).toString('latin1');
  const center = 'tEXt' + 'Center\0' + q.get('re') + ',' + q.get('im');
  check(file.startsWith('\x89PNG') && file.includes(center) &&
    file.includes('Command\0mandelbrot-render -w 1100 -H 700 '),
  'the saved file records its view (' + q.get('re') + ', ' + q.get('im') + ')');

  const note = async () => page.evaluate(() => {
    const n = document.getElementById('save-note');
    return { shown: !n.hidden && n.offsetWidth > 0, text: n.textContent,
      link: document.getElementById('save').textContent };
  });
  const one = await note();
  check(!one.shown && one.link === 'Save this view (1100 × 700 PNG)',
    'no note when nothing is cut (' + one.link + ')');
  await page.selectOption('#scale', '4');
  const four = await note();
  const cut = new URL(await page.getAttribute('#save', 'href'), url).searchParams;
  check(four.shown &&
    four.text === 'cut from 4400 × 2800 around the centre (4096 a side at most)' &&
    four.link === 'Save this view (4096 × 2800 PNG)' &&
    cut.get('width') === '4096' && cut.get('height') === '2800',
  'a note says when a side is cut (' + four.text + ')');
  // Anti-aliased: the same place, each pixel the mean of 3 x 3.
  await page.selectOption('#scale', '1');
  await page.selectOption('#samples', '3');
  const [smooth] = await Promise.all([page.waitForEvent('download'), page.click('#save')]);
  const smoothFile = readFileSync(await smooth.path()).toString('latin1');
  const plain = new URL(await page.getAttribute('#save', 'href'), url);
  check(plain.searchParams.get('samples') === '3' &&
    (await note()).link === 'Save this view (1100 × 700 PNG, 3×3 samples)' &&
    smoothFile.includes('tEXtSamples\x003') &&
    /tEXtCommand\x00mandelbrot-render -w 1100 -H 700 [^\x00]* --samples 3/.test(smoothFile),
  'the saved view can be anti-aliased (' + plain.search + ')');
  plain.searchParams.delete('samples');
  const single = await page.request.get(plain.toString());
  const differ = await pixelsApart(page, Buffer.from(smoothFile, 'latin1'), await single.body());
  check(differ > 1000, 'anti-aliasing changes the edges (' + differ + ' pixels)');
  await page.selectOption('#samples', '1');
  await page.selectOption('#scale', '2');
  const two = await note();
  check(!two.shown && two.link === 'Save this view (2200 × 1400 PNG)',
    'the note goes when nothing is cut again');
  await page.close();
}

// Pixels of a PNG, decoded by the browser, that have the colour rgb.
function pixelsOf(page, png, rgb) {
  return page.evaluate(async ([base64, [r, g, b]]) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + base64;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const d = ctx.getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i] === r && d[i + 1] === g && d[i + 2] === b) n += 1;
    }
    return n;
  }, [png.toString('base64'), rgb]);
}

// With no address the whole set fills the window, smoothly coloured.
async function fillsTheWindow(browser, url) {
  for (const [width, height] of [[1280, 800], [700, 900]]) {
    const page = await browser.newPage({ viewport: { width, height } });
    await page.goto(url);
    await tilesLoaded(page);
    await page.addStyleTag({ content: '#controls, .leaflet-control-container { display: none }' });
    const shot = await page.screenshot();
    const grey = await pixelsOf(page, shot, [0x22, 0x22, 0x22]);
    const black = await pixelsOf(page, shot, [0, 0, 0]);
    const h = await hashOf(page);
    // The set's black covers a fair part of the window: it is not a speck.
    check(grey === 0 && black > width * height / 20 && h.c === 'smooth',
      'the first view at ' + width + ' x ' + height + ' fills the window (' + grey +
      ' background pixels, ' + black + ' black, level ' + h.z + ', ' + h.c + ')');
    await page.close();
  }
}

// Slow tiles: the page says how many of the view's tiles are done, and
// shows the old picture, scaled, until the new one has come.
async function showsSlowTiles(browser, url) {
  const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  let delay = 0;
  await page.route('**/tile/**', async (route) => {
    if (delay > 0) await new Promise((resolve) => setTimeout(resolve, delay));
    return route.continue();
  });
  await page.goto(url + '#re=-0.75&im=0&z=3&it=570&c=smooth');
  await tilesLoaded(page);
  check(await page.isHidden('#progress'), 'no progress while every tile is there');
  const hide = '#controls, .leaflet-control-container { display: none }';
  delay = 2500;
  for (const [name, act] of [
    ['a zoom', () => page.mouse.dblclick(400, 300)],
    ['new iterations', async () => {
      await page.fill('#iterations', '600');
      await page.press('#iterations', 'Enter');
    }],
  ]) {
    await act();
    await page.waitForSelector('#progress:not([hidden])', { timeout: 2000 });
    const text = (await page.textContent('#progress')).trim();
    const m = text.match(/^rendering: (\d+) \/ (\d+) tiles$/);
    check(m !== null && Number(m[1]) < Number(m[2]) && Number(m[2]) >= 6,
      'progress shows for slow tiles after ' + name + ' (' + text + ')');
    await page.addStyleTag({ content: hide });
    const grey = await pixelsOf(page, await page.screenshot(), [0x22, 0x22, 0x22]);
    check(grey === 0, 'the old picture stays while the tiles of ' + name + ' come (' +
      grey + ' background pixels)');
    await page.evaluate(() => document.querySelectorAll('style').forEach((e) => e.remove()));
    await tilesLoaded(page);
    await page.waitForSelector('#progress', { state: 'hidden', timeout: 5000 });
    check(true, 'the progress goes once the tiles of ' + name + ' are there');
  }
  await page.close();
}

// The iterations follow the depth, 570 + ceil(60 log10(Z / 150)) past 150
// pixels per unit (Z = 2^(6 + level)), until a number is typed; a view
// mostly at the limit says so and offers more.
async function followsTheDepth(browser, url) {
  const rule = (z) => {
    const zoom = Math.pow(2, 6 + z);
    return zoom > 150 ? 570 + Math.ceil(60 * Math.log10(zoom / 150)) : 570;
  };
  const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  await page.goto(url + '#re=-1.25&im=0.25&z=1&c=smooth');
  for (const z of [1, 2, 3, 4]) {
    if (z > 1) await page.click('.leaflet-control-zoom-in');
    await page.waitForFunction((level) => new URLSearchParams(location.hash.slice(1))
      .get('z') === level, String(z), { timeout: 10000 });
    const tiles = await tilesLoaded(page);
    const h = await hashOf(page);
    check(h.z === String(z) && h.it === String(rule(z)) &&
      await page.inputValue('#iterations') === h.it && await page.isChecked('#follow') &&
      tiles.every((t) => t.includes('iterations=' + rule(z) + '&')),
    'level ' + z + ' has ' + rule(z) + ' iterations (' + new URLSearchParams(h) + ' ' + tiles[0] + ')');
  }
  await page.fill('#iterations', '1000');
  await page.press('#iterations', 'Enter');
  await page.click('.leaflet-control-zoom-in');
  await page.waitForFunction(() => /(^|&)z=5(&|$)/.test(location.hash.slice(1)));
  const typed = await tilesLoaded(page);
  const h = await hashOf(page);
  check(h.it === '1000' && !await page.isChecked('#follow') &&
    typed.every((t) => t.includes('iterations=1000&')),
  'typed iterations stay as the level changes (' + h.it + ' at level ' + h.z + ')');

  // Inside the main cardioid nearly every pixel is at the limit.
  await page.goto(url + '#re=-0.1&im=0&z=6&it=300&c=smooth');
  await tilesLoaded(page);
  await page.waitForSelector('#limit-note:not([hidden])', { timeout: 5000 });
  const note = await page.textContent('#limit-note');
  check(/^\d+ % of the view is black, at the limit of 300 iterations/.test(note.trim()) &&
    Number(note.trim().split(' ')[0]) > 90, 'a view at the limit says so (' + note.trim() + ')');
  await page.click('#more');
  const doubled = await tilesLoaded(page);
  check((await hashOf(page)).it === '600' && doubled.every((t) => t.includes('iterations=600&')),
    'the note\'s offer doubles the iterations');
  await page.goto(url + '#re=-0.75&im=0.6&z=4&it=600&c=smooth');
  await tilesLoaded(page);
  check(await page.isHidden('#limit-note'), 'no note where little is at the limit');
  await page.close();
}

// The colour controls: colouring, period, offset and palette go to the
// tiles, the address and the saved view, which is still the screen's
// picture.
async function setsTheColours(browser, url) {
  const page = await browser.newPage({ viewport: { width: 640, height: 480 } });
  await page.goto(url + '#re=-0.7453&im=0.1127&z=9&it=800&c=classic');
  await tilesLoaded(page);
  check(await page.isHidden('#turn'), 'classic shows no period, offset or palette');
  await page.selectOption('#coloring', 'cyclic');
  await page.fill('#period', '20');
  await page.press('#period', 'Enter');
  await page.selectOption('#palette', 'ocean');
  await page.$eval('#offset', (e) => {
    e.value = '7';
    e.dispatchEvent(new Event('input'));
    e.dispatchEvent(new Event('change'));
  });
  await page.waitForFunction(() => /offset=7/.test(location.hash), null, { timeout: 5000 })
    .catch(async () => {
      throw new Error('the offset did not reach the address: ' + await page.evaluate(() =>
        location.hash + ', offset ' + document.getElementById('offset').value + ' of max ' +
        document.getElementById('offset').max));
    });
  const tiles = await tilesLoaded(page);
  const h = await hashOf(page);
  const want = 'iterations=800&coloring=cyclic&period=20&offset=7&palette=ocean';
  check(h.c === 'cyclic' && h.period === '20' && h.offset === '7' && h.palette === 'ocean' &&
    tiles.every((t) => t.endsWith('?' + want)),
  'the tiles and the address take the colours (' + tiles[0] + ')');
  const offsetMax = await page.getAttribute('#offset', 'max');
  check(offsetMax === '19', 'the offset reaches one turn (0 to ' + offsetMax + ')');
  await page.addStyleTag({ content: '#controls, .leaflet-control-container { display: none }' });
  const shown = await page.screenshot();
  const href = await page.getAttribute('#save', 'href');
  const saved = await page.request.get(new URL(href, url).toString());
  const apart = await pixelsApart(page, shown, await saved.body());
  check(saved.status() === 200 && apart === 0,
    'the saved view in these colours is the screen\'s picture (' + apart + ' pixels apart)');
  await page.reload();
  const again = await tilesLoaded(page);
  check(JSON.stringify(again) === JSON.stringify(tiles) &&
    await page.inputValue('#period') === '20' && await page.inputValue('#palette') === 'ocean',
  'a reload keeps the colours');
  await page.close();
}

// The pointer's readout follows a zoom under a still pointer; a bad count
// is refused in words; the link can be copied; the page goes full screen.
async function smallThings(browser, url) {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: url });
  const page = await context.newPage();
  await page.goto(url + '#re=-0.75&im=0&z=3&it=600&c=smooth');
  await tilesLoaded(page);
  await page.mouse.move(650, 150);
  const before = (await page.textContent('#pointer')).trim();
  await page.focus('#map');
  await page.keyboard.press('Equal');
  await page.waitForFunction(() => /(^|&)z=4(&|$)/.test(location.hash.slice(1)));
  await tilesLoaded(page);
  const after = (await page.textContent('#pointer')).trim();
  await page.mouse.move(600, 100);
  await page.mouse.move(650, 150);
  const fresh = (await page.textContent('#pointer')).trim();
  check(after !== before && after === fresh,
    'the pointer\'s point follows a zoom (' + before + ' to ' + after + ')');

  for (const bad of ['0', '100001', '2.5', '']) {
    await page.fill('#iterations', bad);
    await page.press('#iterations', 'Enter');
    const error = await page.textContent('#controls-error');
    const tiles = await tilesLoaded(page);
    check(await page.isVisible('#controls-error') &&
      error === 'Iterations must be a whole number from 1 to 100000; the tiles keep 600.' &&
      tiles.every((t) => t.includes('iterations=600&')),
    'iterations \'' + bad + '\' are refused in words (' + error + ')');
  }
  await page.fill('#iterations', '700');
  await page.press('#iterations', 'Enter');
  await page.waitForFunction(() => /(^|&)it=700(&|$)/.test(location.hash.slice(1)));
  check(await page.isHidden('#controls-error'), 'the words go with a good count');

  await page.click('#copy');
  await page.waitForFunction(() => document.getElementById('copy').textContent === 'Link copied');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  check(copied === page.url(), 'the link is copied (' + copied + ')');

  for (const [want, label] of [[true, 'Leave full screen'], [false, 'Full screen']]) {
    await page.click('#fullscreen');
    const state = await page.waitForFunction(([on, text]) =>
      (document.fullscreenElement !== null) === on &&
      document.getElementById('fullscreen').textContent === text, [want, label],
    { timeout: 5000 }).then(() => label, () => 'not ' + label);
    check(state === label, (want ? 'the page goes full screen' : 'and leaves it') +
      ' (' + state + ')');
  }
  await context.close();
}

// Exact decimals for checking addresses: value m 10^e.
const exact = {
  parse(text) {
    const m = /^(-?)(\d*)(?:\.(\d*))?$/.exec(text);
    const digits = BigInt(m[2] + (m[3] || '') || '0');
    return { m: m[1] ? -digits : digits, e: -(m[3] || '').length };
  },
  ofDouble(x) {
    let k = 0;
    while (!Number.isInteger(x)) { x *= 2; k += 1; }
    return { m: BigInt(x) * 5n ** BigInt(k), e: -k };
  },
  // a + n 2^-k, for an integer n.
  plus(a, n, k) {
    const b = { m: BigInt(n) * 5n ** BigInt(k), e: -k };
    const e = Math.min(a.e, b.e);
    return { m: a.m * 10n ** BigInt(a.e - e) + b.m * 10n ** BigInt(b.e - e), e };
  },
  same(a, b) {
    const e = Math.min(a.e, b.e);
    return a.m * 10n ** BigInt(a.e - e) === b.m * 10n ** BigInt(b.e - e);
  },
};

// From level 44 to 60 by the wheel: past 45 the tiles are anchored deep
// ones, and every address is exactly the centre the zoom moved to, each
// step half the pointer's offset from the centre at the level before.
async function zoomsPastTheDoubles(browser, url) {
  const page = await browser.newPage({ viewport: { width: 640, height: 480 } });
  await page.addInitScript(() => {
    const style = document.createElement('style');
    style.textContent = '#controls { max-height: 60px; overflow: hidden; }';
    document.documentElement.appendChild(style);
  });
  // The pointer is over -2, the needle's tip, which a zoom around it keeps
  // in view; the centre is on level 44's grid, 64 and 48 pixels away.
  const start = { re: String(-2 - 64 * 2 ** -50), im: String(-48 * 2 ** -50) };
  await page.goto(url + '#re=' + start.re + '&im=' + start.im + '&z=44&it=40&c=smooth');
  await tilesLoaded(page);
  const pointer = { x: 320 + 64, y: 240 - 48 };
  await page.mouse.move(pointer.x, pointer.y);
  let before = await hashOf(page);
  let all = true;
  for (let z = 45; z <= 60; z += 1) {
    await page.mouse.wheel(0, -100);
    await page.waitForFunction((level) => new URLSearchParams(location.hash.slice(1))
      .get('z') === level, String(z), { timeout: 15000 });
    const tiles = await tilesLoaded(page);
    const h = await hashOf(page);
    const was = (text) => (z - 1 <= 45 ? exact.ofDouble(Number(text)) : exact.parse(text));
    // The centre moves half the pointer's offset, in pixels of level z - 1.
    const re = exact.plus(was(before.re), 64 / 2, 6 + z - 1);
    const im = exact.plus(was(before.im), 48 / 2, 6 + z - 1);
    const now = (text) => (z <= 45 ? exact.ofDouble(Number(text)) : exact.parse(text));
    const ok = exact.same(now(h.re), re) && exact.same(now(h.im), im) &&
      tiles.every((t) => t.startsWith((z <= 45 ? '/tile/' : '/deep/') + z + '/'));
    const shades = await tileColours(page);
    if (!ok || !shades.opaque || shades.colours < 2) {
      all = false;
      check(false, 'level ' + z + ' is exact and drawn (' + h.re + ', ' + h.im + ', ' +
        tiles[0] + ', ' + shades.colours + ' colours)');
    }
    before = h;
  }
  check(all, 'the wheel zooms from 44 to 60, every address exact (' + before.re + ')');
  const digits = before.re.replace(/^-?\d*\./, '').length;
  check(digits > 17, 'the address has the digits a double has not (' + digits + ')');

  // The address alone gives the same picture again, and Back the level
  // before.
  await page.addStyleTag({ content: '#controls, .leaflet-control-container { display: none }' });
  const shown = await page.screenshot();
  const address = page.url();
  await page.reload();
  await tilesLoaded(page);
  await page.addStyleTag({ content: '#controls, .leaflet-control-container { display: none }' });
  const apart = await pixelsApart(page, shown, await page.screenshot());
  check(page.url() === address && apart === 0,
    'a reload of the deep address shows the same pixels (' + apart + ' apart)');
  await page.goBack();
  await tilesLoaded(page);
  check((await hashOf(page)).z === '59', 'Back returns to level 59');
  await page.close();
}

// Back and Forward walk the views that settled, and an address set from
// outside moves the map and its colours together.
async function walksHistory(browser, url) {
  const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  await page.goto(url + '#re=-0.5&im=0&z=2&it=570&c=classic');
  await tilesLoaded(page);
  const first = await hashOf(page);
  await page.mouse.move(500, 200);
  await page.mouse.wheel(0, -100);
  await page.waitForFunction(() => !/(^|&)z=2(&|$)/.test(location.hash.slice(1)),
    null, { timeout: 10000 });
  await tilesLoaded(page);
  const second = await hashOf(page);
  await page.mouse.move(400, 300);
  await page.mouse.down();
  await page.mouse.move(300, 250, { steps: 5 });
  await page.mouse.up();
  await page.waitForFunction((re) => new URLSearchParams(location.hash.slice(1)).get('re') !== re,
    second.re, { timeout: 10000 });
  await tilesLoaded(page);
  const third = await hashOf(page);
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  const steps = [
    ['Back', () => page.goBack(), second],
    ['Back again', () => page.goBack(), first],
    ['Forward', () => page.goForward(), second],
    ['Forward again', () => page.goForward(), third],
  ];
  for (const [name, go, expected] of steps) {
    await go();
    const tiles = await tilesLoaded(page);
    const h = await hashOf(page);
    const shown = await page.evaluate(() => window.explorer.centre());
    check(same(h, expected) && shown.re === expected.re && shown.im === expected.im &&
      shown.z === expected.z && tiles.every((t) => t.startsWith('/tile/' + expected.z + '/')),
    name + ' returns to ' + expected.re + ', ' + expected.im + ' at level ' + expected.z);
  }

  // A new place and new iterations in the address, then a reload: both stay.
  // The address is read back as soon as the page has handled it, before
  // any animation or tile could end, and the page reloaded at once.
  const handled = await page.evaluate(() => new Promise((resolve) => {
    window.addEventListener('hashchange', () => resolve(location.hash), { once: true });
    location.hash = '#re=-0.75&im=0.1&z=7&it=777&c=cyclic';
  }));
  const kept = new URLSearchParams(handled.slice(1));
  check(kept.get('re') === '-0.75' && kept.get('im') === '0.1' && kept.get('it') === '777',
    'a new address is not written back half old (' + handled + ')');
  await page.reload();
  const tiles = await tilesLoaded(page);
  const h = await hashOf(page);
  check(h.re === '-0.75' && h.im === '0.1' && h.z === '7' && h.it === '777' &&
    tiles.every((t) => t.startsWith('/tile/7/') && t.includes('iterations=777')),
  'a reload after a new address keeps its centre and its iterations (' +
    new URLSearchParams(h).toString() + ')');
  await page.close();
}

// A deep place at level 160, 80 digits a coordinate: a pixel's width from
// the dendrite point i, so the view is all fine detail. The screenshot is
// the server's own render of the view, pixel for pixel, and no blocks:
// most pixels differ from their right-hand neighbour.
async function showsADeepPlace(browser, url, shot) {
  const re = '0.' + '0'.repeat(49) + '1234567890123456789012345678901';
  const im = '1.' + '0'.repeat(49) + '9876543210987654321098765432109';
  const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
  await page.goto(url + '#re=' + re + '&im=' + im + '&z=160&it=3000&c=smooth');
  const h = await hashOf(page);
  check(h.re === re && h.im === im && h.z === '160', 'the deep address is kept as typed');
  await page.waitForFunction(() => {
    const t = [...document.querySelectorAll('img.leaflet-tile')];
    return t.length > 0 && t.every((i) => i.complete && i.naturalWidth === 256);
  }, null, { timeout: 0, polling: 1000 });
  await page.waitForTimeout(400);
  await page.addStyleTag({ content: '#controls, .leaflet-control-container { display: none }' });
  const picture = await page.screenshot();
  writeFileSync(shot, picture);
  const changes = await page.evaluate(async (base64) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + base64;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    // Neighbours unlike each other, within 8-pixel cells and across their
    // edges: a coarser render scaled up would change only across them.
    const differ = [0, 0];
    const pairs = [0, 0];
    for (let y = 0; y < c.height; y += 1) {
      for (let x = 0; x + 1 < c.width; x += 1) {
        const i = 4 * (y * c.width + x);
        const edge = x % 8 === 7 ? 1 : 0;
        pairs[edge] += 1;
        if (d[i] !== d[i + 4] || d[i + 1] !== d[i + 5] || d[i + 2] !== d[i + 6]) differ[edge] += 1;
      }
    }
    return { inside: differ[0] / pairs[0], across: differ[1] / pairs[1] };
  }, picture.toString('base64'));
  check(changes.inside > 0.1 && changes.inside > 0.5 * changes.across,
    'the deep place has fine detail, not blocks (' + Math.round(100 * changes.inside) +
    ' % of neighbours unlike within cells of 8, ' + Math.round(100 * changes.across) +
    ' % across them)');
  const href = await page.getAttribute('#save', 'href');
  const saved = await page.request.get(new URL(href, url).toString(), { timeout: 0 });
  const apart = await pixelsApart(page, picture, await saved.body());
  check(saved.status() === 200 && apart === 0,
    'the deep place is the server\'s own render of it (' + apart + ' pixels apart)');
  // The controls are hidden for the screenshot: set the choice as a pick would.
  await page.$eval('#samples', (e) => {
    e.value = '2';
    e.dispatchEvent(new Event('change'));
  });
  const sampled = new URL(await page.getAttribute('#save', 'href'), url);
  check(sampled.searchParams.get('samples') === '2' && sampled.searchParams.get('re') ===
    new URL(href, url).searchParams.get('re'), 'the deep place can be saved anti-aliased');
  await page.close();
}

const { child, url } = await startServer();
const browser = await chromium.launch({ executablePath: browserExe, headless: true });
try {
  if (mode === 'deep') {
    await showsADeepPlace(browser, url, screenshotPath);
    throw new Error('done');
  }
  const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
  await run(page, url);
  await retriesBusyTiles(browser, url);
  await namesTheSavedView(browser, url);
  await walksHistory(browser, url);
  await fillsTheWindow(browser, url);
  await showsSlowTiles(browser, url);
  await followsTheDepth(browser, url);
  await setsTheColours(browser, url);
  await smallThings(browser, url);
  await zoomsPastTheDoubles(browser, url);
} catch (error) {
  if (error.message !== 'done') check(false, 'the run ended early: ' + error.message);
} finally {
  await browser.close();
  child.kill('SIGTERM');
}
console.log(results.passed + ' passed, ' + results.failed + ' failed');
process.exit(results.failed === 0 ? 0 : 1);
