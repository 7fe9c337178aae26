// Opens a model report page in the system's chromium: summary against the embedded data, the view, its overlays.
// Usage: node report_test.mjs REPORT.html OUT_DIR [MESSAGES]   (screenshots go to OUT_DIR/report-*.png)
// MESSAGES is the capture the page was made with (--messages); its table is then checked against it.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const [htmlPath, outDir, messagesPath] = process.argv.slice(2);
if (!htmlPath || !outDir) {
  console.error('Usage: node report_test.mjs REPORT.html OUT_DIR [MESSAGES]');
  process.exit(2);
}

const failures = [];
function check(ok, what) {
  if (!ok) failures.push(what);
  return ok;
}

function findChromium() {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const exe = path.join(dir, 'chromium');
    if (dir && fs.existsSync(exe)) return exe;
  }
  return null;
}

// ---- the embedded data, read independently of the page

const html = fs.readFileSync(htmlPath, 'utf8');
const dataMatch = html.match(/<script type="application\/json" id="report-data">([\s\S]*?)<\/script>/);
if (!dataMatch) {
  console.error(`${htmlPath}: no embedded report data`);
  process.exit(1);
}
const report = JSON.parse(dataMatch[1]);

function words(b64, Kind) {
  const buf = Buffer.from(b64, 'base64');
  const out = new Kind(buf.length / 4);
  for (let k = 0; k < out.length; ++k) out[k] = Kind === Int32Array ? buf.readInt32LE(4 * k) : buf.readFloatLE(4 * k);
  return out;
}

// misses per triangle of a FIFO cache, emptied at each packet
function acmr(v, idx, size) {
  let miss = 0, at = 0;
  for (let p = 0; p < v.packet_cnt; ++p) {
    const fifo = [];
    for (let k = 0; k < v.packet_array[6 * p + 2]; ++k, ++at) {
      if (fifo.includes(idx[at])) continue;
      ++miss;
      fifo.push(idx[at]);
      if (fifo.length > size) fifo.shift();
    }
  }
  return miss / (idx.length / 3);
}

function zeroAreaCnt(v, idx, points, radius) {
  const eps = (radius * 1e-5) ** 2;
  let cnt = 0;
  for (let g = 0; g < idx.length / 3; ++g) {
    const [a, b, c] = [idx[3 * g], idx[3 * g + 1], idx[3 * g + 2]].map((x) => [0, 1, 2].map((q) => points[3 * x + q]));
    const u = [b[0] - a[0], b[1] - a[1], b[2] - a[2]], w = [c[0] - a[0], c[1] - a[1], c[2] - a[2]];
    const n = [u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]];
    if (n[0] * n[0] + n[1] * n[1] + n[2] * n[2] <= eps * eps) ++cnt;
  }
  return cnt;
}

const expected = report.variants.map((v) => {
  const idx = words(v.data.idx_array, Int32Array);
  const points = words(v.data.point_array, Float32Array).subarray(0, 3 * v.vert_cnt);
  const lo = [0, 1, 2].map((q) => Math.min(...[...points].filter((_, k) => k % 3 === q)));
  const hi = [0, 1, 2].map((q) => Math.max(...[...points].filter((_, k) => k % 3 === q)));
  const radius = Math.max(1e-6, Math.hypot(hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]) / 2);
  const sum = (col) => v.packet_array.filter((_, k) => k % 6 === col).reduce((a, b) => a + b, 0);
  return {
    idx, acmr16: acmr(v, idx, 16), acmr32: acmr(v, idx, 32),
    zero: zeroAreaCnt(v, idx, points, radius),
    sums: [0, 1, 2, 3].map(sum),
    essOpp: v.data.opp_array ? words(v.data.opp_array, Int32Array).filter((x) => x >= 0).length : 0,
    essNeigh: v.data.neigh_array ? words(v.data.neigh_array, Int32Array).filter((x) => x >= 0).length : 0,
  };
});

// ---- the page

// the capture's error, fatal and warning lines by level and code, in order of appearance
function captureGroups(text) {
  const groups = new Map();
  for (const raw of text.split('\n')) {
    const line = raw.replace(/\r$/, '');
    const m = line.match(/^Prepare: (error|fatal): .* \[([\w./-]+)\]$/);
    const level = m ? m[1] : /^Prepare: warning/i.test(line) ? 'warning' : null;
    if (!level) continue;
    const key = level + ' ' + (m ? m[2] : '');
    if (!groups.has(key)) groups.set(key, { level, code: m ? m[2] : '', cnt: 0, first: line });
    groups.get(key).cnt += 1;
  }
  return [...groups.values()];
}

// as the page writes its labels: few digits
const short = (x) => String(Number(Number(x).toPrecision(5)));

const executablePath = findChromium();
if (!executablePath) {
  console.error('chromium not found on PATH');
  process.exit(2);
}
fs.mkdirSync(outDir, { recursive: true });
const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'trelvox-report-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath,
  headless: true,
  viewport: { width: 1400, height: 900 },
  args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'],
});

try {
  const page = context.pages()[0] || await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') failures.push('console error: ' + m.text()); });
  page.on('pageerror', (e) => failures.push('page error: ' + e.message));
  page.on('request', (r) => {
    if (!r.url().startsWith('file:') && !r.url().startsWith('data:')) failures.push('request to ' + r.url());
  });

  await page.goto(pathToFileURL(path.resolve(htmlPath)).href);
  await page.waitForFunction(() => window.trelvoxReport && window.trelvoxReport.stats.drawCnt > 0, null,
    { timeout: 30000 });
  check(await page.evaluate(() => window.trelvoxReport.hasGl), 'the page has WebGL');
  const viewport = page.viewportSize();

  // the first screen holds the whole view
  const viewBox = await page.locator('#view').boundingBox();
  check(viewBox && viewBox.x >= 0 && viewBox.y >= 0 && viewBox.x + viewBox.width <= viewport.width &&
    viewBox.y + viewBox.height <= viewport.height && viewBox.width >= 600 && viewBox.height >= 400,
  `the view ${JSON.stringify(viewBox)} lies within the ${viewport.width}x${viewport.height} window`);
  await page.screenshot({ path: path.join(outDir, 'report-first-screen.png') });
  await page.screenshot({ path: path.join(outDir, 'report-page.png'), fullPage: true });

  // the bound: its table, and labels in the view at the box's edges and corners
  const [cx, cy, cz, hx, hy, hz] = report.model.bound;
  const lo = [cx - hx, cy - hy, cz - hz], hi = [cx + hx, cy + hy, cz + hz];
  const wantLabels = { x: 'x ' + short(2 * hx), y: 'y ' + short(2 * hy), z: 'z ' + short(2 * hz),
    min: 'min ' + lo.map(short).join(', '), max: 'max ' + hi.map(short).join(', ') };
  const labels = async () => page.$$eval('#view-labels [data-label]', (a) => Object.fromEntries(a.map((e) => {
    const r = e.getBoundingClientRect();
    return [e.dataset.label, { text: e.textContent, hidden: e.hidden, x: r.x + r.width / 2, y: r.y + r.height / 2,
      left: r.left, right: r.right, top: r.top, bottom: r.bottom }];
  })));
  let shown = await labels();
  for (const [name, text] of Object.entries(wantLabels)) {
    const l = shown[name];
    if (!check(l, `bound label ${name}`)) continue;
    check(l.text === text && !l.hidden, `bound label ${name}: "${l.text}", expected "${text}"`);
    check(l.left >= viewBox.x && l.right <= viewBox.x + viewBox.width && l.top >= viewBox.y &&
      l.bottom <= viewBox.y + viewBox.height, `bound label ${name} lies within the view`);
  }
  const boundCells = await page.$$eval('#bound-table td[data-field]', (a) =>
    Object.fromEntries(a.map((e) => [e.dataset.field, e.textContent])));
  ['x', 'y', 'z'].forEach((a, c) => {
    const want = { centre: report.model.bound[c], half: report.model.bound[c + 3], min: lo[c], max: hi[c],
      size: 2 * report.model.bound[c + 3] };
    for (const [row, value] of Object.entries(want))
      check(boundCells[`bound-${row}-${a}`] === short(value), `bound table ${row} ${a}: "${boundCells[`bound-${row}-${a}`]}"`);
  });

  // summary table against the embedded data
  const rows = await page.$$eval('#variant-table tr[data-variant]', (trs) => trs.map((tr) => {
    const o = {};
    for (const td of tr.querySelectorAll('td[data-field]')) o[td.dataset.field] = td.textContent;
    return o;
  }));
  check(rows.length === report.model.variant_cnt, `${rows.length} variant rows for variant_cnt ${report.model.variant_cnt}`);
  report.variants.forEach((v, i) => {
    const r = rows[i] || {}, e = expected[i];
    const want = {
      usage: v.usage.join(', '), packet_cnt: String(v.packet_cnt), vert: `${v.vert_ess_cnt} / ${v.vert_cnt}`,
      tri: `${v.tri_ess_cnt} / ${v.tri_cnt}`, frm_cnt: String(v.frm_cnt), families: `${v.family_cnt}: ` + v.families.map((f) => (f.mtl === '' ? '""' : f.mtl)).join(', '),
      acmr16: e.acmr16.toFixed(4), acmr32: e.acmr32.toFixed(4),
    };
    for (const k of Object.keys(want)) check(r[k] === want[k], `variant ${i} ${k}: shown "${r[k]}", expected "${want[k]}"`);
    check(e.idx.length === v.idx_cnt && v.tri_cnt * 3 === v.idx_cnt, `variant ${i}: idx_array length ${e.idx.length}`);
    check(e.sums.join() === [v.vert_cnt, v.vert_ess_cnt, v.idx_cnt, v.idx_ess_cnt].join(),
      `variant ${i}: packet sums ${e.sums} against the totals`);
  });

  // decoded lists in the page have the lengths the counts give
  for (let i = 0; i < report.variants.length; ++i) {
    const v = report.variants[i];
    const len = await page.evaluate((k) => {
      const d = window.trelvoxReport.variantData(k);
      const o = {};
      for (const key of Object.keys(d)) if (key.endsWith('_array')) o[key] = d[key].length;
      return o;
    }, i);
    const want = { idx_array: v.idx_cnt, point_array: 3 * v.vert_cnt * v.frm_cnt };
    if (v.data.opp_array) want.opp_array = v.idx_ess_cnt;
    if (v.data.neigh_array) want.neigh_array = v.idx_ess_cnt;
    if (v.data.normal_array) want.normal_array = 3 * v.vert_cnt * v.frm_cnt;
    if (v.data.bone_wgh_array) want.bone_wgh_array = 4 * v.vert_cnt;
    for (const k of Object.keys(want)) check(len[k] === want[k], `variant ${i}: decoded ${k} has ${len[k]}, expected ${want[k]}`);
  }

  // charts: two per variant, one column pair per packet
  const charts = await page.$$eval('#packet-charts svg', (s) => s.map((x) => ({
    variant: Number(x.dataset.variant), bars: x.querySelectorAll('rect').length, scale: Number(x.dataset.scale) })));
  check(charts.length === 2 * report.variants.length, `${charts.length} charts`);
  for (const c of charts) {
    const v = report.variants[c.variant];
    check(c.bars === 2 * Math.min(v.packet_cnt, 240), `chart of variant ${c.variant}: ${c.bars} bars`);
  }

  // the canvas as pixels, kept in the page under a name
  let snapCnt = 0;
  async function pixels() {
    const name = 'snap' + snapCnt++;
    await page.evaluate((n) => {
      window.trelvoxReport.drawNow();
      const src = document.getElementById('view');
      const c = document.createElement('canvas');
      c.width = src.width;
      c.height = src.height;
      const g = c.getContext('2d');
      g.drawImage(src, 0, 0);
      window.testSnaps = window.testSnaps || {};
      window.testSnaps[n] = g.getImageData(0, 0, c.width, c.height).data;
    }, name);
    return name;
  }
  const changed = (a, b) => page.evaluate(([x, y]) => {
    const p = window.testSnaps[x], q = window.testSnaps[y];
    let n = 0;
    for (let k = 0; k < p.length; k += 4) if (p[k] !== q[k] || p[k + 1] !== q[k + 1] || p[k + 2] !== q[k + 2]) ++n;
    return n;
  }, [a, b]);
  // hues (12 bins) that cover a noticeable part of the picture
  const hueBins = (a) => page.evaluate((x) => {
    const px = window.testSnaps[x];
    const bins = new Array(12).fill(0);
    let cnt = 0;
    for (let k = 0; k < px.length; k += 4) {
      const [r, g, b] = [px[k] / 255, px[k + 1] / 255, px[k + 2] / 255];
      const max = Math.max(r, g, b), min = Math.min(r, g, b);
      if (max - min < 0.15) continue;
      let h = max === r ? (g - b) / (max - min) : max === g ? 2 + (b - r) / (max - min) : 4 + (r - g) / (max - min);
      h = ((h / 6) % 1 + 1) % 1;
      bins[Math.floor(h * 12) % 12] += 1;
      ++cnt;
    }
    return bins.filter((y) => y > cnt * 0.02).length;
  }, a);
  const shot = (name) => page.locator('#view').screenshot({ path: path.join(outDir, `report-${name}.png`) });
  const select = (i) => page.selectOption('#variant-select', String(i));

  // up axis: the crate's lid is on top in z, and z is the taller of y and z
  const up = await page.evaluate(() => ({ state: window.trelvoxReport.state.up, select: document.getElementById('up-select').value,
    note: document.getElementById('up-guess').textContent }));
  check(up.state === 'z' && up.select === 'z' && /Z-up/.test(up.note), `guessed up axis ${JSON.stringify(up)}`);
  // the guess on other bounds (centre, half extent): standing on y = 0 or z = 0, else the taller
  const guesses = [
    ['y_up_figure', [0, 0.9, 0, 0.3, 0.9, 0.2], 'y'], ['z_up_figure', [0, 0, 0.9, 0.3, 0.2, 0.9], 'z'],
    ['y_up_car_centred_across', [0, 0.7, 0, 2, 0.7, 1], 'y'], ['z_up_car_centred_across', [0, 0, 0.7, 2, 1, 0.7], 'z'],
    ['floating_tall_in_y', [0, 0, 0, 1, 2, 1], 'y'], ['floating_tall_in_z', [5, 5, 5, 1, 1, 2], 'z'],
    ['no_bound', [0, 0, 0, 0, 0, 0], 'z'], ['not_finite', [0, null, 0, 1, 1, 1], 'z'],
  ];
  for (const [name, bound, axis] of guesses) {
    const got = await page.evaluate((b) => window.trelvoxReport.guessUp(b), bound);
    check(got === axis, `up-axis guess ${name}: ${got}, expected ${axis}`);
  }
  // with the default yaw the eye is at +x/-y (Z-up), that is at +x/+z once y is up
  shown = await labels();
  check(shown.z.y < shown.min.y - 20, `Z-up: the z edge rises from the lowest corner (${shown.z.y} vs ${shown.min.y})`);
  let before = await pixels();
  await page.selectOption('#up-select', 'y');
  let after = await pixels();
  shown = await labels();
  check(await page.evaluate(() => window.trelvoxReport.stats.up) === 'y', 'Y-up is drawn');
  check(await changed(before, after) > 500, 'switching to Y-up changes the view');
  check(shown.y.y < shown.min.y - 20, `Y-up: the y edge rises from the lowest corner (${shown.y.y} vs ${shown.min.y})`);
  check(shown.z.y > shown.min.y, `Y-up: the z edge comes towards the eye, downwards (${shown.z.y} vs ${shown.min.y})`);
  await shot('up-y');
  await page.selectOption('#up-select', 'z');

  // the bound box and its labels go with their switch
  before = await pixels();
  await page.uncheck('#show-bound');
  after = await pixels();
  check(await changed(before, after) > 20, 'the bound box shows in the picture');
  check(Object.values(await labels()).every((l) => l.hidden), 'no bound labels without the box');
  check(await page.evaluate(() => window.trelvoxReport.stats.boundLineCnt) === 0, 'no bound lines without the box');
  await page.check('#show-bound');
  await pixels();
  check(await page.evaluate(() => window.trelvoxReport.stats.boundLineCnt) === 12, 'the bound box has twelve edges');

  // words explained on hover: the explanation appears beside the word, inside the window
  const terms = [
    ['ess', /essential/i], ['extra', /adjacency/], ['packet', /packet/i], ['palette', /bone palette/i],
    ['family', /material/], ['vert', /vertices/i], ['tri', /triangles/i], ['usage', /uses the variant/],
    ['prec', /precedence/], ['flags', /closed.*sealed.*caulked/s], ['acmr', /cache miss/], ['opp', /far corner/],
    ['neigh', /triangle across/], ['zero', /zero-area/i], ['bound', /half extent/], ['up', /guessed/],
    ['limits', /limit/], ['range', /animation/], ['weights', /bone/], ['frames', /keys/],
  ];
  if (messagesPath) terms.push(['code', /brackets/], ['pattern', /#/]);
  for (const [term, said] of terms) {
    const target = page.locator(`[data-term="${term}"]`).first();
    if (!check(await target.count() === 1, `a word explained as "${term}"`)) continue;
    await target.scrollIntoViewIfNeeded();
    await target.hover();
    const tip = await page.evaluate(() => {
      const t = document.getElementById('tip');
      const r = t.getBoundingClientRect();
      return { hidden: t.hidden, text: t.textContent, left: r.left, right: r.right, top: r.top, bottom: r.bottom };
    });
    check(!tip.hidden && said.test(tip.text), `hovering "${term}" explains it: "${tip.text}"`);
    check(tip.left >= 0 && tip.right <= viewport.width && tip.top >= 0 && tip.bottom <= viewport.height,
      `the explanation of "${term}" lies within the window`);
    if (term === 'ess') await page.screenshot({ path: path.join(outDir, 'report-hover.png') });
  }
  await page.mouse.move(1, 1);
  check(await page.evaluate(() => document.getElementById('tip').hidden), 'the explanation goes with the pointer');
  await page.evaluate(() => window.scrollTo(0, 0));

  // the messages table against the capture
  if (messagesPath) {
    const want = captureGroups(fs.readFileSync(messagesPath, 'utf8'));
    const order = { fatal: 0, error: 1, warning: 2 };
    want.sort((a, b) => order[a.level] - order[b.level]);
    const rowsShown = await page.$$eval('#message-table tr[data-level]', (trs) => trs.map((tr) => ({
      level: tr.dataset.level, code: tr.dataset.code, cnt: Number(tr.dataset.cnt),
      cntText: tr.cells[2] ? tr.cells[2].textContent : '', first: (tr.querySelector('div.line') || {}).textContent })));
    check(rowsShown.length === want.length, `${rowsShown.length} message rows for ${want.length} groups of the capture`);
    want.forEach((w, k) => {
      const r = rowsShown[k] || {};
      check(r.level === w.level && r.code === w.code && r.cnt === w.cnt && r.first === w.first,
        `message row ${k}: ${JSON.stringify(r)}, expected ${JSON.stringify(w)}`);
      check(r.cntText === w.cnt.toLocaleString('en-US'), `message row ${k} shows ${r.cntText} for ${w.cnt}`);
    });
    check(await page.isVisible('#messages-link'), 'the header links to the messages');
    await page.locator('#messages').scrollIntoViewIfNeeded();
    await page.locator('#messages').screenshot({ path: path.join(outDir, 'report-messages.png') });
    await page.evaluate(() => window.scrollTo(0, 0));
  }

  // every variant draws its essential triangles, in one colour per packet
  for (let i = 0; i < report.variants.length; ++i) {
    const v = report.variants[i];
    await select(i);
    const px = await pixels();
    const st = await page.evaluate(() => window.trelvoxReport.stats);
    check(st.variant === i && st.meshTriCnt === v.tri_ess_cnt, `variant ${i}: drew ${st.meshTriCnt} triangles`);
    const hues = await hueBins(px);
    if (v.packet_cnt >= 2) check(hues >= 2, `variant ${i}: ${v.packet_cnt} packets show in ${hues} distinct hues`);
    await shot(`variant${i}`);
  }

  // each overlay on the first variant that has its data: it draws what the data holds
  const overlays = [
    { id: 'show-normals', stat: 'normals', lines: (v) => v.vert_cnt },
    { id: 'show-tangents', stat: 'tangentu', lines: (v) => v.vert_cnt },
    { id: 'show-opp', stat: 'opp', lines: (v, e) => e.essOpp },
    { id: 'show-neigh', stat: 'neigh', lines: (v, e) => e.essNeigh },
    { id: 'show-zero', stat: 'zero', lines: (v, e) => 3 * e.zero, want: (v, e) => e.zero > 0 },
    { id: 'show-extra', stat: null, tris: (v) => v.tri_cnt - v.tri_ess_cnt },
    { id: 'show-bone', stat: null },
  ];
  for (const o of overlays) {
    let done = false;
    for (let i = 0; i < report.variants.length && !done; ++i) {
      const v = report.variants[i], e = expected[i];
      await select(i);
      if (await page.isDisabled('#' + o.id)) continue;
      if (o.want && !o.want(v, e)) continue;
      if (o.id === 'show-bone') {
        await page.selectOption('#bone-select', String(report.model.bone_name_array.length - 1));
      }
      const before = await pixels();
      await page.check('#' + o.id);
      const after = await pixels();
      const st = await page.evaluate(() => window.trelvoxReport.stats);
      if (o.stat) check(st.overlay[o.stat] === o.lines(v, e), `${o.id} on variant ${i}: ${st.overlay[o.stat]} lines, expected ${o.lines(v, e)}`);
      if (o.tris) check(st.extraTriCnt === o.tris(v), `${o.id} on variant ${i}: ${st.extraTriCnt} extra triangles`);
      if (o.id === 'show-bone') check(st.heatBone === report.model.bone_name_array.length - 1, `${o.id}: heat map of bone ${st.heatBone}`);
      check(await changed(before, after) > 20, `${o.id} on variant ${i} changes the picture`);
      await shot(o.id.replace('show-', ''));
      await page.uncheck('#' + o.id);
      done = true;
    }
    check(done, `${o.id}: no variant of the model offers it`);
  }

  // frame slider of the first animated variant
  const animated = report.variants.findIndex((v) => v.frm_cnt > 1);
  if (check(animated >= 0, 'an animated variant')) {
    await select(animated);
    const before = await pixels();
    await page.$eval('#frame-slider', (s) => { s.value = s.max; s.dispatchEvent(new Event('input')); });
    const after = await pixels();
    const st = await page.evaluate(() => window.trelvoxReport.stats);
    check(st.frame === report.variants[animated].frm_cnt - 1, `frame slider: drew frame ${st.frame}`);
    check(await changed(before, after) > 20, 'the last frame changes the picture');
    await shot('frame');
  }

  // orbit and zoom with the mouse
  const box = await page.locator('#view').boundingBox();
  before = await pixels();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 120, box.y + box.height / 2 + 40, { steps: 4 });
  await page.mouse.up();
  check(await changed(before, await pixels()) > 20, 'dragging orbits the view');
  before = await pixels();
  await page.mouse.wheel(0, -400);
  await page.waitForTimeout(50);
  check(await changed(before, await pixels()) > 20, 'the wheel zooms the view');
  await shot('orbit');
} finally {
  await context.close();
  fs.rmSync(userDataDir, { recursive: true, force: true });
}

for (const f of failures) console.error('FAIL: ' + f);
console.log(failures.length ? `${failures.length} checks failed` : 'report page checks passed');
process.exit(failures.length ? 1 : 0);
