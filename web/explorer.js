// The explorer: a Leaflet map of tiles rendered by the server, whose state
// (centre, level, iterations, colouring) lives in the address bar's hash.
'use strict';
(function () {
  // The server's limits (src/serve.hpp); a C++ test keeps them in step.
  const MAX_LEVEL = 45;
  const MAX_DEEP_LEVEL = 10000;
  const MAX_DECIMAL = 2000;
  const MAX_ITERATIONS = 100000;
  const MAX_SAVE_SIDE = 4096;
  const MAX_PERIOD = 100000;
  const COLORINGS = ['classic', 'cyclic', 'smooth'];
  const PALETTES = ['standard', 'fire', 'ocean', 'grey'];
  // The colours of a turn, left out of addresses at their defaults.
  const TURN = { period: 64, offset: 0, palette: 'standard' };
  const DEFAULTS = { re: -0.75, im: 0, z: fittingLevel(), it: 570, c: 'smooth' };

  // The iterations that follow the depth, as the zoom program has them:
  // 570 down to 150 pixels per unit, then 60 more for every tenfold zoom,
  // limit = 570 + ceil(60 log10(Z / 150)), Z = 2^(6 + level) pixels per unit.
  function depthIterations(level) {
    const decades = (6 + level) * Math.log10(2) - Math.log10(150);
    if (decades <= 0) return DEFAULTS.it;
    return Math.min(MAX_ITERATIONS, DEFAULTS.it + Math.ceil(60 * decades));
  }

  // The deepest level at which the whole set, about 2.5 x 2.3, fits the
  // window: the first view fills the window with it.
  function fittingLevel() {
    const fit = Math.min(window.innerWidth / 2.5, window.innerHeight / 2.3) / 64;
    return Math.max(0, Math.min(MAX_LEVEL, Math.floor(Math.log2(fit))));
  }

  // Exact decimals, m 10^e with m a BigInt: the centre of a deep view is
  // one, and never passes through a double.
  const Dec = {
    parse(text) {
      const m = /^([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d{1,6}))?$/.exec(text);
      if (!m || text.length > MAX_DECIMAL || (m[2] + (m[3] || '')) === '') return null;
      const digits = m[2] + (m[3] || '');
      const v = BigInt(digits);
      return { m: m[1] === '-' ? -v : v, e: Number(m[4] || 0) - (m[3] || '').length };
    },
    // A double is an integer times a power of two, and 2^-k = 5^k 10^-k.
    ofDouble(x) {
      let k = 0;
      while (!Number.isInteger(x)) { x *= 2; k += 1; }
      return { m: BigInt(x) * 5n ** BigInt(k), e: -k };
    },
    times2(d, n) {
      if (n >= 0) return { m: d.m * 2n ** BigInt(n), e: d.e };
      return { m: d.m * 5n ** BigInt(-n), e: d.e + n };
    },
    add(a, b) {
      const e = Math.min(a.e, b.e);
      return { m: a.m * 10n ** BigInt(a.e - e) + b.m * 10n ** BigInt(b.e - e), e };
    },
    str(d) {
      const minus = d.m < 0n;
      let digits = (minus ? -d.m : d.m).toString();
      if (d.e >= 0) return d.m === 0n ? '0' : (minus ? '-' : '') + digits + '0'.repeat(d.e);
      digits = digits.padStart(1 - d.e, '0');
      const whole = digits.slice(0, digits.length + d.e);
      const part = digits.slice(digits.length + d.e).replace(/0+$/, '');
      const text = whole + (part ? '.' + part : '');
      return (minus && /[1-9]/.test(text) ? '-' : '') + text;
    },
  };

  // The map's plane is a frame's. The shallow frame is the doubles': lng
  // is re and lat im, level 0's 256 pixels cover [-2.5, 1.5] x [-2, 2], and
  // its tiles are the server's /tile/ ones. In a deep frame lng and lat
  // count pixels of level frame.base right of and above its anchor, an
  // exact decimal point, so Leaflet's zoom k shows level base + k, its
  // doubles stay small however deep, and its tiles are ranges of the
  // anchor's view. In both y falls as im grows: the imaginary axis points
  // up the screen.
  const SHALLOW = {
    re: '0', im: '0', base: 0, deep: false,
    crs: L.extend({}, L.CRS.Simple, { transformation: new L.Transformation(64, 160, -64, 128) }),
  };
  const deepCrs = L.extend({}, L.CRS.Simple, { transformation: new L.Transformation(1, 0, -1, 0) });
  let frame = SHALLOW;
  // The tiles the server has there: the square and a margin of its size.
  const served = L.latLngBounds([-6, -6.5], [6, 5.5]);
  function shallowLatLng(re, im) { return L.latLng(im, re); }
  // The exact point of a frame's lng or lat.
  function pointOf(f, anchor, local) {
    if (!f.deep) return Dec.ofDouble(local);
    return Dec.add(Dec.parse(anchor), Dec.times2(Dec.ofDouble(local), -(6 + f.base)));
  }
  function level() { return frame.base + map.getZoom(); }
  // The centre as the address writes it: doubles as they print in the
  // shallow frame, every digit in a deep one.
  function centreText() {
    const c = map.getCenter();
    if (!frame.deep) return { re: String(c.lng), im: String(c.lat) };
    return { re: Dec.str(pointOf(frame, frame.re, c.lng)), im: Dec.str(pointOf(frame, frame.im, c.lat)) };
  }

  function readHash() {
    const p = new URLSearchParams(location.hash.slice(1));
    const num = (key) => (p.has(key) ? Number(p.get(key)) : NaN);
    const s = { ...DEFAULTS };
    const z = num('z');
    if (Number.isInteger(z) && z >= 0 && z <= MAX_DEEP_LEVEL) s.z = z;
    // Past the doubles the centre's texts are kept as they are, exactly.
    const exact = (key) => Dec.parse(p.get(key) || '') && Math.abs(num(key)) <= 8;
    if (s.z > MAX_LEVEL && exact('re') && exact('im')) {
      s.reText = p.get('re');
      s.imText = p.get('im');
    } else if (s.z > MAX_LEVEL) {
      s.z = MAX_LEVEL;
    }
    if (Number.isFinite(num('re')) && Math.abs(num('re')) <= 8) s.re = num('re');
    if (Number.isFinite(num('im')) && Math.abs(num('im')) <= 8) s.im = num('im');
    // Iterations the rule would give follow the depth from there on.
    const it = num('it');
    s.it = depthIterations(s.z);
    if (Number.isInteger(it) && it >= 1 && it <= MAX_ITERATIONS) s.it = it;
    s.auto = s.it === depthIterations(s.z);
    if (COLORINGS.includes(p.get('c'))) s.c = p.get('c');
    Object.assign(s, TURN);
    const period = num('period');
    if (Number.isInteger(period) && period >= 1 && period <= MAX_PERIOD) s.period = period;
    const offset = num('offset');
    if (Number.isInteger(offset) && offset >= 0 && offset < s.period) s.offset = offset;
    if (PALETTES.includes(p.get('palette'))) s.palette = p.get('palette');
    return s;
  }

  const state = readHash();
  const map = L.map('map', {
    // A wheel's notch (100 pixels) is one level: Leaflet rounds a step's
    // zoom up, and at its default of 60 pixels a level a notch made two.
    crs: SHALLOW.crs, minZoom: 0, maxZoom: MAX_LEVEL + 1, zoomSnap: 1, zoomDelta: 1, wheelPxPerZoomLevel: 120,
    attributionControl: false,
  });
  // For the console and the browser test.
  window.explorer = { map, centre: () => ({ ...centreText(), z: String(level()) }) };

  // The tiles of the view and those of them drawn, for the progress line,
  // which shows only while some are slow to come. Leaflet marks a tile
  // loaded once its first answer came; one being asked again is not done.
  let tiles = null;  // the layer on top: the view's colours
  let under = null;  // the drawn layer left under it until it is drawn
  const progress = document.getElementById('progress');
  let progressTimer = 0;
  function tally() {
    let asked = 0;
    let done = 0;
    for (const key in tiles._tiles) {
      const t = tiles._tiles[key];
      if (!t.current) continue;
      asked += 1;
      if (t.loaded && !t.el.dataset.again) done += 1;
    }
    return { asked, done };
  }
  function showProgress() {
    const { asked, done } = tally();
    progress.textContent = 'rendering: ' + done + ' / ' + asked + ' tiles';
    if (done >= asked) {
      clearTimeout(progressTimer);
      progressTimer = 0;
      progress.hidden = true;
    } else if (progress.hidden && !progressTimer) {
      progressTimer = setTimeout(() => {
        progressTimer = 0;
        const t = tally();
        progress.hidden = t.done >= t.asked;
      }, 300);
    }
  }

  // The colours a layer's tiles have: the iterations, or the depth's when
  // they follow it, and the colouring.
  function colours() {
    return {
      auto: state.auto, it: state.auto ? 0 : state.it, c: state.c,
      period: state.period, offset: state.offset, palette: state.palette,
    };
  }

  // The turn's parameters of the colours that are not at their defaults.
  function turnOf(col) {
    const out = {};
    for (const key of Object.keys(TURN)) {
      if (col[key] !== TURN[key]) out[key] = String(col[key]);
    }
    return out;
  }
  function iterationsAt(col, level) {
    return col.auto ? depthIterations(level) : col.it;
  }

  // A layer of tiles in the given colours. A tile refused as busy (503) is
  // asked again, later each time, for as long as it is on the map: a
  // server busy for a while must not leave a hole in the view.
  function tileLayer(col) {
    const f = frame;
    const layer = L.tileLayer('', {
      tileSize: 256, minZoom: map.options.minZoom, maxZoom: map.options.maxZoom,
      maxNativeZoom: f.deep ? undefined : MAX_LEVEL,
      bounds: f.deep ? undefined : served, noWrap: true, keepBuffer: 1, updateWhenZooming: false,
    });
    layer.colours = col;
    layer.getTileUrl = (t) => {
      const z = f.base + t.z;
      const q = new URLSearchParams(f.deep ? { re: f.re, im: f.im } : {});
      q.set('iterations', iterationsAt(col, z));
      q.set('coloring', col.c);
      for (const [k, v] of Object.entries(turnOf(col))) q.set(k, v);
      return '/' + (f.deep ? 'deep' : 'tile') + '/' + z + '/' + t.x + '/' + t.y + '.png?' + q;
    };
    const tallied = () => { if (layer === tiles) showProgress(); };
    layer.on('load', () => { if (layer === tiles) noteLimit(); });
    layer.on('tileloadstart tileunload load', tallied);
    layer.on('tileload', (e) => {
      delete e.tile.dataset.again;
      tallied();
    });
    layer.on('tileerror', (e) => {
      const tile = e.tile;
      const tries = (tile.dataset.tries | 0) + 1;
      tile.dataset.tries = tries;
      tile.dataset.again = '1';
      const src = tile.src;
      // Setting the same address again fetches it anew: a 503 is not cached.
      setTimeout(() => { if (tile.isConnected) tile.src = src; }, Math.min(400 * tries, 4000));
      tallied();
    });
    return layer;
  }
  // The picture on screen, held still under the map while a new frame's
  // tiles come: a frame's first tiles have nothing of the old ones to
  // scale.
  const frozen = document.createElement('div');
  frozen.className = 'frozen';
  map.getContainer().appendChild(frozen);
  function freeze() {
    frozen.replaceChildren();
    if (!tiles) return;
    const box = map.getContainer().getBoundingClientRect();
    for (const img of map.getContainer().querySelectorAll('img.leaflet-tile-loaded')) {
      const r = img.getBoundingClientRect();
      const copy = img.cloneNode();
      copy.className = '';
      Object.assign(copy.style, {
        position: 'absolute', left: (r.left - box.left) + 'px', top: (r.top - box.top) + 'px',
        width: r.width + 'px', height: r.height + 'px', transform: 'none', opacity: 1,
      });
      frozen.appendChild(copy);
    }
  }

  // Moves the map to a frame, the view's centre at latlng and zoom in it.
  function setFrame(f, latlng, zoom) {
    freeze();
    frame = f;
    map.options.crs = f.crs || deepCrs;
    // Zooming out to the doubles' last level leaves a deep frame, and
    // past it enters one; a deep frame is anchored again well before its
    // doubles could blur a pixel.
    map.options.minZoom = f.deep ? MAX_LEVEL - f.base : 0;
    map.options.maxZoom = f.deep ? Math.min(MAX_DEEP_LEVEL - f.base, 24) : MAX_LEVEL + 1;
    if (under) map.removeLayer(under);
    under = null;
    if (tiles) map.removeLayer(tiles);
    tiles = tileLayer(colours());
    tiles.once('load', () => frozen.replaceChildren());
    map.setView(latlng, zoom, { animate: false });
    tiles.addTo(map);
  }

  // A frame for the view now, when it is not the frame's own: true when it
  // moved the map (and so wrote the address anew itself).
  function reframe() {
    const z = level();
    const c = map.getCenter();
    if (!frame.deep && z > MAX_LEVEL) {
      // The doubles' centre, every digit of it, anchors the deep frame.
      const re = Dec.str(pointOf(frame, frame.re, c.lng));
      const im = Dec.str(pointOf(frame, frame.im, c.lat));
      setFrame({ re, im, base: z, deep: true }, [0, 0], 0);
      return true;
    }
    if (frame.deep && z <= MAX_LEVEL) {
      const t = centreText();
      setFrame(SHALLOW, shallowLatLng(Number(t.re), Number(t.im)), z);
      return true;
    }
    const far = Math.max(Math.abs(c.lng), Math.abs(c.lat)) * Math.pow(2, map.getZoom());
    if (frame.deep && (Math.abs(map.getZoom()) > 16 || far > 1e6)) {
      const t = centreText();
      setFrame({ re: t.re, im: t.im, base: z, deep: true }, [0, 0], 0);
      return true;
    }
    return false;
  }

  // The view of a state read from the address.
  function frameState(s) {
    if (s.reText !== undefined) {
      setFrame({ re: s.reText, im: s.imText, base: s.z, deep: true }, [0, 0], 0);
    } else if (frame.deep || !tiles) {
      setFrame(SHALLOW, shallowLatLng(s.re, s.im), s.z);
    } else {
      map.setView(shallowLatLng(s.re, s.im), s.z, { animate: false });
    }
  }
  frameState(state);

  // The share of the view's pixels at the iteration limit: black, which no
  // colouring gives to any other pixel. Read back from the drawn tiles,
  // clipped to the map.
  const probe = document.createElement('canvas');
  probe.width = probe.height = 256;
  const probeContext = probe.getContext('2d', { willReadFrequently: true });
  function limitShare() {
    const box = map.getContainer().getBoundingClientRect();
    let black = 0;
    let all = 0;
    for (const key in tiles._tiles) {
      const t = tiles._tiles[key];
      if (!t.current || !t.loaded || t.el.dataset.again || !t.el.naturalWidth) continue;
      const r = t.el.getBoundingClientRect();
      const k = 256 / r.width;
      const x0 = Math.max(0, Math.floor((box.left - r.left) * k));
      const y0 = Math.max(0, Math.floor((box.top - r.top) * k));
      const x1 = Math.min(256, Math.ceil((box.right - r.left) * k));
      const y1 = Math.min(256, Math.ceil((box.bottom - r.top) * k));
      if (x1 <= x0 || y1 <= y0) continue;
      probeContext.drawImage(t.el, 0, 0);
      const d = probeContext.getImageData(x0, y0, x1 - x0, y1 - y0).data;
      for (let i = 0; i < d.length; i += 4) {
        if ((d[i] | d[i + 1] | d[i + 2]) === 0) black += 1;
      }
      all += d.length / 4;
    }
    return all ? black / all : 0;
  }

  const limitNote = document.getElementById('limit-note');
  const more = document.getElementById('more');
  function noteLimit() {
    const share = limitShare();
    limitNote.hidden = share <= 0.5 || state.it >= MAX_ITERATIONS;
    if (limitNote.hidden) return;
    const twice = Math.min(MAX_ITERATIONS, 2 * state.it);
    document.getElementById('limit-text').textContent = Math.round(100 * share) +
      ' % of the view is black, at the limit of ' + state.it +
      ' iterations: the set itself, or points that need more.';
    more.textContent = 'Try ' + twice;
    more.dataset.iterations = twice;
  }

  const iterations = document.getElementById('iterations');
  const coloring = document.getElementById('coloring');
  const scale = document.getElementById('scale');
  const samples = document.getElementById('samples');
  const save = document.getElementById('save');
  const pointer = document.getElementById('pointer');
  const follow = document.getElementById('follow');
  iterations.value = state.it;
  follow.checked = state.auto;
  coloring.value = state.c;
  const periodInput = document.getElementById('period');
  const offsetInput = document.getElementById('offset');
  const paletteInput = document.getElementById('palette');
  // Classic has no turn: its controls show only for the others.
  function showTurn() {
    document.getElementById('turn').hidden = state.c === 'classic';
    document.getElementById('offset-value').textContent = state.offset;
  }
  function setTurnControls() {
    periodInput.value = state.period;
    offsetInput.max = state.period - 1;
    offsetInput.value = state.offset;
    paletteInput.value = state.palette;
    showTurn();
  }
  setTurnControls();

  // The saved view is the screen's pixels, each split into scale x scale: its
  // centre is put on the same grid as the tiles' pixels.
  function saveUrl() {
    const k = Number(scale.value);
    const size = map.getSize();
    const z = level();
    const topLeft = map.getPixelBounds().min.round();
    // The centre's pixel, counted in pixels of level z from the anchor.
    const x = topLeft.x + size.x / 2;
    const y = topLeft.y + size.y / 2;
    const exact = (anchor, pixels) => Dec.str(Dec.add(Dec.parse(anchor),
      Dec.times2(Dec.ofDouble(pixels), -(6 + z))));
    const spacing = Math.pow(2, -6 - z);
    const q = new URLSearchParams({
      re: frame.deep ? exact(frame.re, x) : String(-2.5 + x * spacing),
      im: frame.deep ? exact(frame.im, -y) : String(2 - y * spacing),
      zoom: frame.deep ? String(BigInt(k) * 2n ** BigInt(6 + z)) : String(k / spacing),
      width: String(Math.min(size.x * k, MAX_SAVE_SIDE)),
      height: String(Math.min(size.y * k, MAX_SAVE_SIDE)),
      iterations: String(state.it),
      coloring: state.c,
      ...turnOf(state),
    });
    if (samples.value !== '1') q.set('samples', samples.value);
    return '/view.png?' + q.toString();
  }

  // The saved file is named after the place as the address gives it, and
  // the page says when the server's largest side cut the view.
  function labelSave(hash) {
    const k = Number(scale.value);
    const size = map.getSize();
    const [w, h] = [size.x * k, size.y * k];
    // A deep place's digits are cut to what a file name holds.
    const cut = (text) => text.slice(0, 40);
    save.download = 'mandelbrot-re' + cut(hash.get('re')) + '-im' + cut(hash.get('im')) +
      '-z' + hash.get('z') + '.png';
    save.textContent = 'Save this view (' + Math.min(w, MAX_SAVE_SIDE) + ' × ' +
      Math.min(h, MAX_SAVE_SIDE) + ' PNG' +
      (samples.value === '1' ? '' : ', ' + samples.value + '×' + samples.value + ' samples') + ')';
    const note = document.getElementById('save-note');
    note.hidden = w <= MAX_SAVE_SIDE && h <= MAX_SAVE_SIDE;
    note.textContent = note.hidden ? '' : 'cut from ' + w + ' × ' + h +
      ' around the centre (' + MAX_SAVE_SIDE + ' a side at most)';
  }

  // The address of the view on screen.
  function addressOf() {
    const c = centreText();
    return new URLSearchParams({
      re: c.re, im: c.im, z: String(level()),
      it: String(state.it), c: state.c, ...turnOf(state),
    });
  }

  // A view that settles is a step of the path Back and Forward walk; one
  // set from the address (a reload, Back, a pasted link) is only written
  // back, so that the entry it came from stays the one it is.
  let restoring = false;
  function update() {
    if (reframe()) return;
    state.z = level();
    if (state.auto) state.it = depthIterations(state.z);
    iterations.value = state.it;
    follow.checked = state.auto;
    controlsError.hidden = true;
    const hash = addressOf();
    const address = '#' + hash.toString();
    if (address !== location.hash) {
      if (restoring || !location.hash) history.replaceState(null, '', address);
      else history.pushState(null, '', address);
    }
    save.href = saveUrl();
    labelSave(hash);
  }

  // The tiles' colours from the controls; false when the iterations are
  // not a count the server takes.
  function readControls() {
    const whole = (v, high) => v.trim() !== '' && Number.isInteger(Number(v)) &&
      Number(v) >= 1 && Number(v) <= high;
    const auto = follow.checked;
    if (!whole(periodInput.value, MAX_PERIOD)) return false;
    if (!auto && !whole(iterations.value, MAX_ITERATIONS)) return false;
    const period = Number(periodInput.value);
    offsetInput.max = period - 1;
    state.c = coloring.value;
    state.period = period;
    state.offset = Math.min(Number(offsetInput.value), period - 1);
    state.palette = paletteInput.value;
    state.auto = auto;
    state.it = auto ? depthIterations(level()) : Number(iterations.value);
    iterations.value = state.it;
    showTurn();
    return true;
  }

  function wrongControl() {
    if (!(Number.isInteger(Number(periodInput.value)) && periodInput.checkValidity())) {
      return 'The period must be a whole number from 1 to ' + MAX_PERIOD +
        '; the tiles keep ' + state.period + '.';
    }
    return 'Iterations must be a whole number from 1 to ' + MAX_ITERATIONS +
      '; the tiles keep ' + state.it + '.';
  }

  // New colours go on a layer over the old, which stays until the new one
  // is drawn: the picture changes once, never through an empty map. Colours
  // changed again before then drop the layer still coming, so that quick
  // changes leave two layers at most and ask only for tiles still wanted.
  function redrawTiles() {
    const col = colours();
    if (JSON.stringify(col) === JSON.stringify(tiles.colours)) return;
    if (under) map.removeLayer(tiles);
    else under = tiles;
    const top = tileLayer(col);
    tiles = top;
    top.once('load', () => {
      if (tiles !== top || !under) return;
      map.removeLayer(under);
      under = null;
    });
    top.addTo(map);
  }

  // Why the tiles keep their colours, in words, beside the field.
  const controlsError = document.getElementById('controls-error');
  function setPalette() {
    const ok = readControls();
    controlsError.hidden = ok;
    controlsError.textContent = ok ? '' : wrongControl();
    if (!ok) return;
    redrawTiles();
    update();
  }

  // The whole view from the address at once: the centre, the level and the
  // colours together, so that no address is ever written with some of the
  // new view and some of the old.
  function restore() {
    const s = readHash();
    iterations.value = s.it;
    follow.checked = s.auto;
    coloring.value = s.c;
    Object.assign(state, {
      it: s.it, auto: s.auto, c: s.c, period: s.period, offset: s.offset, palette: s.palette,
    });
    setTurnControls();
    restoring = true;
    try {
      redrawTiles();
      frameState(s);
      update();
    } finally {
      restoring = false;
    }
  }

  iterations.addEventListener('change', () => {
    follow.checked = Number(iterations.value) === depthIterations(level());
    setPalette();
  });
  follow.addEventListener('change', setPalette);
  for (const input of [periodInput, paletteInput]) input.addEventListener('change', setPalette);
  // The offset's slider redraws when let go; its number follows as it moves.
  offsetInput.addEventListener('input', () => {
    document.getElementById('offset-value').textContent = offsetInput.value;
  });
  offsetInput.addEventListener('change', setPalette);
  more.addEventListener('click', () => {
    iterations.value = more.dataset.iterations;
    follow.checked = false;
    limitNote.hidden = true;
    setPalette();
  });
  coloring.addEventListener('change', setPalette);
  scale.addEventListener('change', update);
  samples.addEventListener('change', update);
  document.getElementById('controls').addEventListener('submit', (e) => {
    e.preventDefault();
    setPalette();
  });
  map.on('moveend zoomend resize', update);
  // The point under the pointer, written again whenever the map moves
  // under a pointer that stays.
  let pointerAt = null;
  function showPointer() {
    if (!pointerAt) return;
    const at = map.containerPointToLatLng(pointerAt);
    const digits = Math.ceil((6 + level()) * Math.log10(2)) + 2;
    if (!frame.deep) {
      const d = Math.min(17, digits);
      pointer.value = 're ' + at.lng.toFixed(d) + '  im ' + at.lat.toFixed(d);
      return;
    }
    // Cut, not rounded, to the digits that tell pixels apart.
    const cut = (text) => text.replace(/(\.\d*)/, (m) => m.slice(0, digits + 1));
    pointer.value = 're ' + cut(Dec.str(pointOf(frame, frame.re, at.lng))) +
      '  im ' + cut(Dec.str(pointOf(frame, frame.im, at.lat)));
  }
  map.on('mousemove', (e) => {
    pointerAt = e.containerPoint;
    showPointer();
  });
  map.on('mouseout', () => { pointerAt = null; });
  map.on('zoomend moveend', showPointer);

  // A link to this view, on the clipboard; where the page may not write
  // there, the address is selected in a field to copy by hand.
  const copy = document.getElementById('copy');
  copy.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(location.href);
      copy.textContent = 'Link copied';
    } catch (error) {
      window.prompt('Copy this link:', location.href);
    }
    setTimeout(() => { copy.textContent = 'Copy link'; }, 2000);
  });
  const full = document.getElementById('fullscreen');
  full.addEventListener('click', () => {
    if (document.fullscreenElement) document.exitFullscreen();
    else document.documentElement.requestFullscreen();
  });
  document.addEventListener('fullscreenchange', () => {
    full.textContent = document.fullscreenElement ? 'Leave full screen' : 'Full screen';
  });
  window.addEventListener('popstate', restore);
  window.addEventListener('hashchange', restore);
  restoring = true;
  update();
  restoring = false;
})();
