// What the live view costs a browser under a site's load: headless Chromium
// shows the page while synthetic bridge messages arrive from 5 readers, 1,000
// distinct tags and 500 sightings a second in all (with each reader's retained
// present set once a second, as the bridge sends it). Each minute it prints
// the CPU the renderer and the whole browser used in that minute, as a share
// of one core, and the page's JavaScript heap after a forced garbage
// collection. Run it through bench/web_bench.sh (a network namespace of its
// own); it ends with the figures and the verdicts against the goals.
//   node web_bench.js --web DIR [--minutes 10] [--interval 60] [--readers 5] [--tags 1000] [--rate 500]
// (--minutes samples of --interval seconds each).
'use strict';
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { Browser } = require(path.join(__dirname, '..', 'tests', 'browser', 'cdp.js'));

const options = { minutes: '10', readers: '5', tags: '1000', rate: '500', interval: '60' };
for (let i = 2; i < process.argv.length; i += 2) {
  options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
}
const MINUTES = Number(options.minutes);
const READERS = Number(options.readers);
const TAGS = Number(options.tags);
const RATE = Number(options.rate);
const INTERVAL_S = Number(options.interval); // a sample each minute, unless told
const BROKER_PORT = 1883;
const PAGE_PORT = 9001;
const TICK_MS = 10; // publishes RATE / 100 sightings every 10 ms
const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'web-bench-'));
const children = [];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const log = (line) => process.stdout.write(`${line}\n`);

function start(command, args, stdin, quiet) {
  const child = spawn(command, args, { stdio: [stdin ? 'pipe' : 'ignore', 'ignore', quiet ? 'ignore' : 'inherit'], detached: true });
  children.push(child);
  if (child.stdin) child.stdin.on('error', () => {});
  return child;
}

async function waitPort(port) {
  for (let i = 0; i < 100; i++) {
    const open = await new Promise((resolve) => {
      const socket = net.connect({ host: '127.0.0.1', port });
      socket.once('connect', () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (open) return;
    await sleep(100);
  }
  throw new Error(`nothing listens on port ${port}`);
}

// The page with settings for an anonymous broker, and the broker.
async function startBroker() {
  const dir = path.join(work, 'web');
  fs.mkdirSync(path.join(dir, 'vendor'), { recursive: true });
  for (const file of ['index.html', 'style.css', 'favicon.svg', 'model.js', 'view.js', 'vendor/mqtt.min.js']) {
    fs.copyFileSync(path.join(options.web, file), path.join(dir, file));
  }
  fs.writeFileSync(path.join(dir, 'settings.js'),
    "self.TAG_MONITOR_SETTINGS = { broker: '', prefix: 'tag-monitor', username: '', password: '', departedSeconds: 60 };\n");
  const conf = path.join(work, 'mosquitto.conf');
  fs.writeFileSync(conf, [`listener ${BROKER_PORT} 127.0.0.1`, 'allow_anonymous true', `listener ${PAGE_PORT} lo`,
    'protocol websockets', `http_dir ${dir}`, 'persistence false',
    ...(process.getuid() === 0 ? ['user root'] : [])].join('\n') + '\n');
  start('mosquitto', ['-c', conf], false, true);
  await waitPort(BROKER_PORT);
  await waitPort(PAGE_PORT);
}

const hex = (n, width) => n.toString(16).toUpperCase().padStart(width, '0');

// Synthetic bridge messages, one mosquitto_pub -l per reader and topic.
function startPublishers() {
  const pub = (topic, retained) => start('mosquitto_pub',
    ['-h', '127.0.0.1', '-p', String(BROKER_PORT), '-q', '0', '-t', topic, '-l', ...(retained ? ['-r'] : [])], true);
  const readers = [];
  for (let r = 0; r < READERS; r++) {
    const name = `dock-${r + 1}`;
    const tags = [];
    for (let t = r; t < TAGS; t += READERS) {
      tags.push({ tid: `E28011606000${hex(t, 12)}`, epc: `300833B2DDD9${hex(t, 12)}`, count: 0, rssi: -40, rssiMax: -40, first: null, last: null });
    }
    readers.push({ name, tags, next: 0, seq: 0, sightings: pub(`tag-monitor/${name}/sightings`, false),
      present: pub(`tag-monitor/${name}/present`, true), status: pub(`tag-monitor/${name}/status`, true) });
  }
  const since = new Date().toISOString();
  const run = 'bench';
  let sent = 0;
  const began = Date.now();
  // Paced on the clock, so that a late tick catches up.
  const tick = () => {
    const due = Math.floor(((Date.now() - began) * RATE) / 1000);
    const time = new Date().toISOString();
    const lines = readers.map(() => []);
    for (; sent < due; sent++) {
      const index = sent % READERS;
      const reader = readers[index];
      const tag = reader.tags[reader.next];
      reader.next = (reader.next + 1) % reader.tags.length;
      tag.rssi = -45 + ((sent * 7) % 40);
      tag.rssiMax = Math.max(tag.rssiMax, tag.rssi);
      tag.count += 1;
      tag.first = tag.first || time;
      tag.last = time;
      reader.seq += 1;
      lines[index].push(JSON.stringify({ run, seq: reader.seq, time, tid: tag.tid, epc: tag.epc, rssi: tag.rssi }));
    }
    readers.forEach((reader, i) => {
      if (lines[i].length) reader.sightings.stdin.write(`${lines[i].join('\n')}\n`);
    });
  };
  const everySecond = () => {
    const time = new Date().toISOString();
    for (const reader of readers) {
      reader.status.stdin.write(`${JSON.stringify({ state: 'connected', time, since, reader: reader.name, run,
        lines: reader.seq, sightings: reader.seq, reconnects: 0, queued: 0, dropped: 0 })}\n`);
      reader.present.stdin.write(`${JSON.stringify({ time, tags: reader.tags.filter((t) => t.last).map((t) => ({
        tid: t.tid, epc: t.epc, first_seen: t.first, last_seen: t.last, count: t.count, rssi: t.rssi, rssi_max: t.rssiMax })) })}\n`);
    }
  };
  setInterval(tick, TICK_MS);
  setInterval(everySecond, 1000);
}

// CPU ticks (user + system) of a process, or null when it has gone.
function cpuTicks(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) };
  } catch (error) {
    return null;
  }
}
// The browser's processes: its own and every descendant, with the renderers
// marked.
function browserProcesses(root) {
  const all = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = cpuTicks(entry);
    if (stat) all.set(Number(entry), stat);
  }
  const tree = new Map([[root, all.get(root)]]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, stat] of all) {
      if (!tree.has(pid) && tree.has(stat.ppid)) {
        tree.set(pid, stat);
        grew = true;
      }
    }
  }
  const result = [];
  for (const [pid, stat] of tree) {
    if (!stat) continue;
    let renderer = false;
    try {
      renderer = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer');
    } catch (error) {
      // Gone.
    }
    result.push({ pid, ticks: stat.ticks, renderer });
  }
  return result;
}
function cpuSample(root) {
  const processes = browserProcesses(root);
  return {
    at: process.hrtime.bigint(),
    whole: processes.reduce((sum, p) => sum + p.ticks, 0),
    renderer: processes.filter((p) => p.renderer).reduce((sum, p) => sum + p.ticks, 0),
    renderers: processes.filter((p) => p.renderer).length,
  };
}

async function main() {
  await startBroker();
  const browser = await Browser.launch();
  const page = await browser.newPage();
  await page.send('Runtime.enable');
  await page.send('Performance.enable');
  await page.send('Page.navigate', { url: `http://127.0.0.1:${PAGE_PORT}/index.html` });
  await page.waitFor('the page connected', `document.documentElement.dataset.broker === 'connected'`, 15000);
  startPublishers();
  await page.waitFor(`${TAGS} rows`, `document.querySelectorAll('[data-tid]').length === ${TAGS}`, 60000);
  log(`${READERS} readers, ${TAGS} tags, ${RATE} sightings/s; Chromium ${(await browser.send('Browser.getVersion')).product}`);
  log('minute  renderer %core  browser %core  heap after GC (MB)  rows  reads/s shown  script %  style %  layout %');

  const rows = [];
  const metrics = async () => Object.fromEntries((await page.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  let before = cpuSample(browser.child.pid);
  let metricsBefore = await metrics();
  for (let minute = 1; minute <= MINUTES; minute++) {
    await sleep(INTERVAL_S * 1000);
    const after = cpuSample(browser.child.pid);
    const metricsAfter = await metrics();
    const seconds = Number(after.at - before.at) / 1e9;
    const share = (ticks) => (100 * ticks) / CLOCK_TICKS / seconds;
    await page.send('HeapProfiler.collectGarbage');
    const heap = await page.send('Runtime.getHeapUsage');
    const shown = await page.evaluate(`({ rows: document.querySelectorAll('[data-tid]').length,
      rate: [...document.querySelectorAll('section[data-reader] .summary .rate')].reduce((s, e) => s + Number(e.textContent), 0) })`);
    const row = { minute, renderer: share(after.renderer - before.renderer), browser: share(after.whole - before.whole),
      heapMB: heap.usedSize / 1048576, rows: shown.rows, rate: shown.rate };
    // Main-thread time in the page's scripts, style and layout, as % of a core.
    const busy = (name) => (100 * (metricsAfter[name] - metricsBefore[name])) / seconds;
    Object.assign(row, { script: busy('ScriptDuration'), style: busy('RecalcStyleDuration'), layout: busy('LayoutDuration') });
    metricsBefore = metricsAfter;
    rows.push(row);
    log(`${String(minute).padStart(6)}  ${row.renderer.toFixed(1).padStart(15)}  ${row.browser.toFixed(1).padStart(13)}  ` +
      `${row.heapMB.toFixed(2).padStart(18)}  ${String(row.rows).padStart(4)}  ${row.rate.toFixed(0).padStart(13)}  ` +
      `${row.script.toFixed(1).padStart(8)}  ${row.style.toFixed(1).padStart(7)}  ${row.layout.toFixed(1).padStart(8)}`);
    before = after;
  }
  await browser.close();

  const mean = (key) => rows.reduce((sum, r) => sum + r[key], 0) / rows.length;
  const worst = Math.max(...rows.map((r) => r.renderer));
  log(`renderer: mean ${mean('renderer').toFixed(1)} % of a core, worst minute ${worst.toFixed(1)} % (goal: at most 25 %)`);
  log(`browser, all processes: mean ${mean('browser').toFixed(1)} % of a core`);
  if (rows.length >= 10) {
    const growth = (100 * (rows[9].heapMB - rows[1].heapMB)) / rows[1].heapMB;
    log(`heap after GC, minute 2 to minute 10: ${rows[1].heapMB.toFixed(2)} MB to ${rows[9].heapMB.toFixed(2)} MB, ` +
      `${growth >= 0 ? '+' : ''}${growth.toFixed(1)} % (goal: under 10 %)`);
  }
}

main().catch((error) => {
  process.stderr.write(`web_bench: ${error.stack || error}\n`);
  process.exitCode = 1;
}).finally(() => {
  for (const child of children) {
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch (error) {
      // Gone.
    }
  }
  fs.rmSync(work, { recursive: true, force: true });
  setTimeout(() => process.exit(), 500);
});
