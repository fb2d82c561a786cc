// What the live view costs a browser under a site's load: headless Chromium
// shows the page while synthetic bridge messages arrive from 5 readers, 1,000
// distinct tags and 500 sightings a second in all (with each reader's retained
// present set once a second, as the bridge sends it). Each minute it prints
// the CPU the renderer and the whole browser used in that minute, as a share
// of one core, and the page's JavaScript heap after a forced garbage
// collection. Run it through bench/web_bench.sh (a network namespace of its
// own); it ends with the figures and the verdicts against the goals.
//
// Round trips: once a second a tag arrives at a reader of its own, "probe",
// and departs half a second later (its `events`); the page notes when each
// shows (a MutationObserver, then the next frame), and the bench when it sent
// it: publish to screen, p50 and p99. Every 100 ms the bench also asks the
// page for a value over the DevTools protocol and times the answer: a main
// thread busy for long answers late.
//   node web_bench.js --web DIR [--minutes 10] [--interval 60] [--readers 5] [--tags 1000] [--rate 500]
//                     [--present 1] [--query ?reader=probe]
// (--minutes samples of --interval seconds each; --present 0 sends no
// retained present sets, whose size grows with the tags; --query is added to
// the page's URL.)
'use strict';
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { Browser } = require(path.join(__dirname, '..', 'tests', 'browser', 'cdp.js'));

const options = { minutes: '10', readers: '5', tags: '1000', rate: '500', interval: '60', present: '1', query: '' };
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
const PRESENT = options.present !== '0';
const TICK_MS = 10; // publishes RATE / 100 sightings every 10 ms
const SEED_RATE = 5000; // sightings a second that make every tag present at the start
const PROBE_MS = 1000; // a probe tag arrives this often
const PROBE_STAY_MS = 500; // and departs this long after
const ASK_MS = 100; // the page is asked for a value this often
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
      present: pub(`tag-monitor/${name}/present/0`, true), status: pub(`tag-monitor/${name}/status`, true) });
  }
  // Every tag seen once at the start, so that all are present from the
  // first minute on; SEED_RATE a second, as the broker drops what a
  // subscriber lags behind by more than its queue (1,000 by default).
  const seedTime = new Date().toISOString();
  const seeds = readers.map((reader) => ({ reader, next: 0 }));
  const seedTimer = setInterval(() => {
    let budget = (SEED_RATE * TICK_MS) / 1000;
    for (const seed of seeds) {
      const lines = [];
      for (; seed.next < seed.reader.tags.length && budget > 0; seed.next++, budget--) {
        const tag = seed.reader.tags[seed.next];
        tag.count = 1;
        tag.first = seedTime;
        tag.last = seedTime;
        seed.reader.seq += 1;
        lines.push(JSON.stringify({ run: 'bench', seq: seed.reader.seq, time: seedTime, tid: tag.tid, epc: tag.epc, rssi: tag.rssi }));
      }
      if (lines.length) seed.reader.sightings.stdin.write(`${lines.join('\n')}\n`);
    }
    if (seeds.every((seed) => seed.next === seed.reader.tags.length)) clearInterval(seedTimer);
  }, TICK_MS);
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
      if (PRESENT) reader.present.stdin.write(`${JSON.stringify({ run, time, page: 0, tags: reader.tags.filter((t) => t.last).map((t) => ({
        tid: t.tid, epc: t.epc, first_seen: t.first, last_seen: t.last, count: t.count, rssi: t.rssi, rssi_max: t.rssiMax })) })}\n`);
    }
  };
  setInterval(tick, TICK_MS);
  setInterval(everySecond, 1000);
  startProbes(pub);
}

// Publish times of the probes, by what the page notes: arrived:TID, departed:TID.
const probesSent = new Map();
function startProbes(pub) {
  const events = pub('tag-monitor/probe/events', false);
  const status = pub('tag-monitor/probe/status', true);
  const now = () => new Date().toISOString();
  status.stdin.write(`${JSON.stringify({ state: 'connected', time: now(), since: now(), reader: 'probe', run: 'probe' })}\n`);
  let seq = 0;
  setInterval(() => {
    seq += 1;
    const tid = `E2801160FFFF${hex(seq, 12)}`;
    const fields = { run: 'probe', seq, tid, epc: `300833B2FFFF${hex(seq, 12)}`, count: 1, rssi: -40, rssi_max: -40 };
    probesSent.set(`arrived:${tid}`, Date.now());
    events.stdin.write(`${JSON.stringify({ event: 'arrived', ...fields, time: now(), first_seen: now(), last_seen: now() })}\n`);
    setTimeout(() => {
      probesSent.set(`departed:${tid}`, Date.now());
      events.stdin.write(`${JSON.stringify({ event: 'departed', ...fields, time: now(), last_seen: now() })}\n`);
    }, PROBE_STAY_MS);
  }, PROBE_MS);
}

// In the page, before its scripts: when each probe's row first shows, and
// when it shows departed, by Date.now() at the frame after the change.
const NOTE_PROBES = `window.__probes = {};
  const noteRow = (row) => {
    const tid = row.getAttribute && row.getAttribute('data-tid');
    if (!tid || !tid.startsWith('E2801160FFFF')) return;
    const key = (row.getAttribute('data-state') === 'departed' ? 'departed:' : 'arrived:') + tid;
    if (key in window.__probes) return;
    window.__probes[key] = null;
    requestAnimationFrame(() => { window.__probes[key] = Date.now(); });
  };
  new MutationObserver((records) => {
    for (const record of records) {
      noteRow(record.target);
      for (const node of record.addedNodes || []) {
        if (node.querySelectorAll) {
          noteRow(node);
          node.querySelectorAll('[data-tid]').forEach(noteRow);
        }
      }
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-tid', 'data-state'] });`;

function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}
const summary = (values) => `p50 ${percentile(values, 50).toFixed(0)} ms, p99 ${percentile(values, 99).toFixed(0)} ms, ` +
  `max ${Math.max(...values).toFixed(0)} ms (${values.length})`;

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
  await page.send('Page.enable');
  await page.send('Page.addScriptToEvaluateOnNewDocument', { source: NOTE_PROBES });
  await page.send('Page.navigate', { url: `http://127.0.0.1:${PAGE_PORT}/index.html${options.query}` });
  await page.waitFor('the page connected', `document.documentElement.dataset.broker === 'connected'`, 15000);
  startPublishers();
  const PRESENT_SHOWN = `[...document.querySelectorAll('section[data-reader^="dock-"] .summary .present')].reduce((s, e) => s + Number(e.textContent), 0)`;
  if (!options.query) {
    await page.waitFor(`${TAGS} tags present`, `${PRESENT_SHOWN} === ${TAGS}`, 60000 + (TAGS * 2000) / SEED_RATE);
  }
  log(`${READERS} readers, ${TAGS} tags, ${RATE} sightings/s, present sets ${PRESENT ? 'each second' : 'not sent'}, ` +
    `page ${options.query || '(all readers)'}; Chromium ${(await browser.send('Browser.getVersion')).product}`);
  // The page's answers to a question every ASK_MS.
  const answers = [];
  const paused = [];
  const wasPaused = (ms) => paused.some(([from, to]) => ms >= from && ms <= to);
  let asking = true;
  const ask = (async () => {
    while (asking) {
      const began = process.hrtime.bigint();
      const at = Date.now();
      await page.evaluate('0');
      answers.push({ at, ms: Number(process.hrtime.bigint() - began) / 1e6 });
      await sleep(ASK_MS);
    }
  })();
  const probesFrom = Date.now();
  log('minute  renderer %core  browser %core  heap after GC (MB)  shown  reads/s shown  script %  style %  layout %' +
    '  to screen p99 (ms)  answer p99 (ms)');
  let sampleFrom = Date.now();

  const rows = [];
  const metrics = async () => Object.fromEntries((await page.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  let before = cpuSample(browser.child.pid);
  let metricsBefore = await metrics();
  for (let minute = 1; minute <= MINUTES; minute++) {
    await sleep(INTERVAL_S * 1000);
    const after = cpuSample(browser.child.pid);
    const metricsAfter = await metrics();
    // The forced collection below stops the page: round trips sent around it
    // do not count.
    const pausedFrom = Date.now() - 1000;
    const seconds = Number(after.at - before.at) / 1e9;
    const share = (ticks) => (100 * ticks) / CLOCK_TICKS / seconds;
    await page.send('HeapProfiler.collectGarbage');
    const heap = await page.send('Runtime.getHeapUsage');
    paused.push([pausedFrom, Date.now() + 1000]);
    const shown = await page.evaluate(`({ rows: ${options.query ? "document.querySelectorAll('[data-tid]').length" : PRESENT_SHOWN},
      rate: [...document.querySelectorAll('section[data-reader] .summary .rate')].reduce((s, e) => s + Number(e.textContent), 0) })`);
    const row = { minute, renderer: share(after.renderer - before.renderer), browser: share(after.whole - before.whole),
      heapMB: heap.usedSize / 1048576, rows: shown.rows, rate: shown.rate };
    // Main-thread time in the page's scripts, style and layout, as % of a core.
    const busy = (name) => (100 * (metricsAfter[name] - metricsBefore[name])) / seconds;
    Object.assign(row, { script: busy('ScriptDuration'), style: busy('RecalcStyleDuration'), layout: busy('LayoutDuration') });
    metricsBefore = metricsAfter;
    // This sample's round trips, those sent in it, settled or not.
    const probesNow = await page.evaluate('window.__probes');
    const inSample = (at) => at >= sampleFrom && at < pausedFrom && !wasPaused(at);
    const screen = [...probesSent].filter(([, sent]) => inSample(sent))
      .map(([key, sent]) => (typeof probesNow[key] === 'number' ? probesNow[key] - sent : Infinity));
    row.screenP99 = percentile(screen, 99);
    row.answerP99 = percentile(answers.filter((a) => inSample(a.at)).map((a) => a.ms), 99);
    sampleFrom = Date.now();
    rows.push(row);
    log(`${String(minute).padStart(6)}  ${row.renderer.toFixed(1).padStart(15)}  ${row.browser.toFixed(1).padStart(13)}  ` +
      `${row.heapMB.toFixed(2).padStart(18)}  ${String(row.rows).padStart(4)}  ${row.rate.toFixed(0).padStart(13)}  ` +
      `${row.script.toFixed(1).padStart(8)}  ${row.style.toFixed(1).padStart(7)}  ${row.layout.toFixed(1).padStart(8)}` +
      `  ${row.screenP99.toFixed(0).padStart(18)}  ${row.answerP99.toFixed(0).padStart(15)}`);
    before = after;
  }
  asking = false;
  await ask;
  const probes = await page.evaluate('window.__probes');
  await browser.close();
  // Round trips from the second sample on: the first holds the page's start.
  const settledFrom = MINUTES > 1 ? probesFrom + INTERVAL_S * 1000 : probesFrom;
  const delays = { arrived: [], departed: [] };
  let unseen = 0;
  for (const [key, sent] of probesSent) {
    if (sent < settledFrom || Date.now() - sent < 2000 || wasPaused(sent)) continue;
    if (typeof probes[key] === 'number') delays[key.split(':')[0]].push(probes[key] - sent);
    else unseen += 1;
  }
  log(`${MINUTES > 1 ? 'from the second sample on' : 'in the sample'}: publish to screen, arrivals: ${summary(delays.arrived)}; departures: ${summary(delays.departed)}; ` +
    `not shown: ${unseen} (goal: p99 at most 250 ms)`);
  log(`the page's answer over the DevTools protocol: ${summary(answers.filter((a) => a.at >= settledFrom && !wasPaused(a.at)).map((a) => a.ms))} ` +
    '(goal: p99 under 100 ms)');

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
