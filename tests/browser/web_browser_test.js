// The live view end to end in a real headless Chromium: two simulated
// readers, a monitor and a bridge for each, the example mosquitto
// configuration with its ACL and its accounts, the page it serves, a
// stand-in for the site inventory that answers the Find box's questions as
// the test says (stale, hostile, none), then the real site inventory
// (BIN/tag-monitor-inventory, with a zone map of the test's doors) answering
// one from what the bridges published. Runs in a network namespace of its own
// (tests/browser/web_browser_test.sh makes it), where the whole of
// 127.0.0.0/8 is this test's loopback.
//   node web_browser_test.js --bin DIR --web DIR --bridge PATH
//        [--reader-port PORT] [--screenshot FILE]
'use strict';
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { Browser } = require('./cdp.js');

const options = { 'reader-port': '7086' };
for (let i = 2; i < process.argv.length; i += 2) {
  options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
}
const BROKER_PORT = 1883;
const PAGE_PORT = 9001;
const LEAVE_AFTER_S = 10;
const REPORTS = 24; // per reader, then the simulated reader falls silent
// The box's one password; each reader has an account of its own (BOX/NAME),
// as the site packages make them: the example broker makes an account's
// name its client id, so two bridges of one account would take each other's
// session.
const BOX_ACCOUNT = 'tag-monitor-site-browser-test';
const BRIDGE_USER = BOX_ACCOUNT;
const bridgeUser = (reader) => `${BOX_ACCOUNT}/${reader.name}`;
const VIEW_USER = 'tag-monitor-view';
const ADMIN_USER = 'tag-monitor-admin';
const INVENTORY_USER = 'tag-monitor-inventory';
const PASSWORD = { [BRIDGE_USER]: 'bridge-secret', [VIEW_USER]: 'view-secret', [ADMIN_USER]: 'admin-secret',
  [INVENTORY_USER]: 'inventory-secret' };
const READERS = [
  { name: 'door-1', host: '127.0.0.2', seed: 11, tags: 3 },
  // The same population, one tag more: door-1's three tags are at both doors.
  { name: 'door-2', host: '127.0.0.3', seed: 11, tags: 4 },
];
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'web-browser-test-'));
const started = [];
let browser = null;

function log(message) {
  process.stdout.write(`web_browser_test: ${message}\n`);
}

// The scenario's steps, each logged as it begins; a failure names the one
// it happened in.
let currentStep = 'step 0: setting up';
let stepNumber = 0;
function step(name) {
  stepNumber += 1;
  currentStep = `step ${stepNumber}: ${name}`;
  log(currentStep);
}

// A process in a group of its own, so that it and what it starts stop
// together; its output goes to a file named after it.
function start(name, command, args) {
  const out = fs.openSync(path.join(work, `${name}.log`), 'a');
  const child = spawn(command, args, { stdio: ['ignore', out, out], detached: true });
  fs.closeSync(out);
  child.exited = new Promise((resolve) => child.on('exit', resolve));
  child.logName = name;
  started.push(child);
  return child;
}
async function stop(child) {
  try {
    process.kill(-child.pid, 'SIGTERM');
  } catch (error) {
    // Gone already.
  }
  const ended = await Promise.race([child.exited.then(() => true), sleep(5000).then(() => false)]);
  if (!ended) {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch (error) {
      // Gone already.
    }
    await child.exited;
  }
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const logOf = (name) => {
  try {
    return fs.readFileSync(path.join(work, `${name}.log`), 'utf8').slice(-3000);
  } catch (error) {
    return '';
  }
};

async function waitUntil(what, check, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() >= deadline) throw new Error(`waited ${timeoutMs} ms for ${what}`);
    await sleep(100);
  }
}
function portOpen(host, port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// The installed example configuration, pointed at this test's files.
function brokerConfig() {
  const source = path.join(options.web, 'mosquitto');
  const acl = path.join(work, 'tag-monitor-web.acl');
  fs.copyFileSync(path.join(source, 'tag-monitor-web.acl'), acl);
  // This test's box: each reader's account may write its reader's topics, as
  // the entries a site package writes (tag-monitor-site acl).
  fs.appendFileSync(acl, `\n${READERS.map((r) => `user ${bridgeUser(r)}\ntopic write tag-monitor/${r.name}/#\n`).join('')}`);
  const passwd = path.join(work, 'tag-monitor.passwd');
  execFileSync('mosquitto_passwd', ['-c', '-b', passwd, VIEW_USER, PASSWORD[VIEW_USER]]);
  for (const reader of READERS) execFileSync('mosquitto_passwd', ['-b', passwd, bridgeUser(reader), PASSWORD[BRIDGE_USER]]);
  execFileSync('mosquitto_passwd', ['-b', passwd, ADMIN_USER, PASSWORD[ADMIN_USER]]);
  execFileSync('mosquitto_passwd', ['-b', passwd, INVENTORY_USER, PASSWORD[INVENTORY_USER]]);
  let conf = fs.readFileSync(path.join(source, 'tag-monitor-web.conf.in'), 'utf8');
  const replace = (pattern, value) => {
    if (!pattern.test(conf)) throw new Error(`the example configuration has no ${pattern}`);
    conf = conf.replace(pattern, value);
  };
  replace(/^password_file .*$/m, `password_file ${passwd}`);
  replace(/^acl_file .*$/m, `acl_file ${acl}`);
  replace(/^http_dir .*$/m, `http_dir ${path.join(work, 'web')}`);
  // Nothing of an earlier run may come back from a saved database.
  replace(/^persistence true$/m, 'persistence false');
  if (process.getuid() === 0) conf += '\nuser root\n';
  const file = path.join(work, 'mosquitto.conf');
  fs.writeFileSync(file, conf);
  return file;
}

// The page as installed, with this test's settings.
function pageFolder() {
  const dir = path.join(work, 'web');
  fs.mkdirSync(path.join(dir, 'vendor'), { recursive: true });
  for (const file of ['index.html', 'style.css', 'favicon.svg', 'model.js', 'view.js', 'vendor/mqtt.min.js']) {
    fs.copyFileSync(path.join(options.web, file), path.join(dir, file));
  }
  const settings = fs.readFileSync(path.join(options.web, 'settings.js'), 'utf8')
    .replace(/password: '.*'/, `password: '${PASSWORD[VIEW_USER]}'`);
  if (!settings.includes(PASSWORD[VIEW_USER])) throw new Error('settings.js has no password line');
  fs.writeFileSync(path.join(dir, 'settings.js'), settings);
}

let broker = null;
async function startBroker(config) {
  broker = start('mosquitto', 'mosquitto', ['-c', config]);
  await waitUntil('the broker to listen', async () =>
    (await portOpen('127.0.0.1', BROKER_PORT)) && portOpen('127.0.0.1', PAGE_PORT), 10000)
    .catch((error) => {
      throw new Error(`${error.message}: ${logOf('mosquitto')}`);
    });
}

function startSim(reader) {
  reader.sim = start(`sim-${reader.name}`, path.join(options.bin, 'reader-sim'),
    ['--bind', reader.host, '--port', options['reader-port'], '--seed', String(reader.seed),
      '--tags', String(reader.tags), '--count', String(REPORTS), '--rate', '20']);
}

function startBridge(reader) {
  const monitor = path.join(options.bin, `tag-monitor-${reader.host}`);
  const passwordFile = path.join(work, 'bridge.password');
  fs.writeFileSync(passwordFile, `${PASSWORD[BRIDGE_USER]}\n`, { mode: 0o600 });
  reader.bridge = start(`bridge-${reader.name}`, options.bridge,
    ['--monitor', monitor, '--reader-name', reader.name, '--broker', `127.0.0.1:${BROKER_PORT}`,
      '--leave-after', String(LEAVE_AFTER_S), '--username', bridgeUser(reader), '--password-file', passwordFile,
      '--spool-dir', path.join(work, 'spool')]);
}

// Every message under the prefix as the page's account receives it: the
// truth the page is checked against.
function subscribe() {
  const received = [];
  const child = spawn('mosquitto_sub', ['-h', '127.0.0.1', '-p', String(BROKER_PORT), '-u', VIEW_USER,
    '-P', PASSWORD[VIEW_USER], '-t', 'tag-monitor/#', '-v'], { stdio: ['ignore', 'pipe', 'ignore'], detached: true });
  child.exited = new Promise((resolve) => child.on('exit', resolve));
  started.push(child);
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const space = line.indexOf(' ');
    received.push({ topic: line.slice(0, space), payload: line.slice(space + 1), at: Date.now() });
  });
  return received;
}

function publishAs(user, topic, payload, retain) {
  const args = ['-h', '127.0.0.1', '-p', String(BROKER_PORT), '-u', user, '-P', PASSWORD[user], '-q', '1',
    '-t', topic, '-m', payload];
  if (retain) args.push('-r');
  execFileSync('mosquitto_pub', args, { timeout: 10000 });
}

// The page's own problems: exceptions, console errors, CSP violations.
function watchPage(page, problems) {
  page.on(({ method, params }) => {
    if (method === 'Runtime.exceptionThrown') {
      problems.push(`exception: ${JSON.stringify(params.exceptionDetails).slice(0, 500)}`);
    } else if (method === 'Runtime.consoleAPICalled' && (params.type === 'error' || params.type === 'assert')) {
      problems.push(`console.${params.type}: ${JSON.stringify(params.args).slice(0, 500)}`);
    } else if (method === 'Log.entryAdded' && params.entry.level === 'error') {
      // Chromium's own line for a WebSocket refused while the broker
      // restarts is expected; anything else is a fault.
      if (!/^WebSocket connection to '.*' failed/.test(params.entry.text)) {
        problems.push(`log (${params.entry.source}): ${params.entry.text} ${params.entry.url || ''}`);
      }
    }
  });
}

async function openPage(problems, query) {
  const page = await browser.newPage();
  watchPage(page, problems);
  await page.send('Runtime.enable');
  await page.send('Log.enable');
  await page.send('Page.enable');
  await page.send('Page.addScriptToEvaluateOnNewDocument', {
    source: `window.__csp = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__csp.push(e.violatedDirective + ' ' + e.blockedURI));
      // Every state of the broker the page showed, in order.
      window.__broker = [];
      const noteBroker = () => {
        const value = document.documentElement && document.documentElement.getAttribute('data-broker');
        if (value !== null && window.__broker[window.__broker.length - 1] !== value) window.__broker.push(value);
      };
      new MutationObserver(noteBroker).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-broker'] });
      document.addEventListener('readystatechange', noteBroker);
      // When each tag's row first showed (Date.now()), by TID.
      window.__shown = {};
      new MutationObserver((records) => {
        for (const record of records) {
          const tid = record.target.getAttribute && record.target.getAttribute('data-tid');
          if (tid && !(tid in window.__shown)) window.__shown[tid] = Date.now();
        }
      }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-tid'] });`,
  });
  await page.send('Emulation.setDeviceMetricsOverride', { width: 1100, height: 760, deviceScaleFactor: 1, mobile: false });
  await page.send('Page.navigate', { url: `http://127.0.0.1:${PAGE_PORT}/index.html${query || ''}` });
  return page;
}

// What the page shows: readers and their rows, from the data attributes.
const SHOWN = `(() => {
  const readers = {};
  for (const section of document.querySelectorAll('[data-reader]:not([data-tid])')) {
    readers[section.getAttribute('data-reader')] = {
      status: section.getAttribute('data-status'),
      name: section.querySelector('.name').textContent,
      rows: [...section.querySelectorAll('[data-tid]')].map((row) => ({
        tid: row.getAttribute('data-tid'), reader: row.getAttribute('data-reader'),
        state: row.getAttribute('data-state'), rssi: row.getAttribute('data-rssi'),
        tidText: row.querySelector('.tid').textContent, epcText: row.querySelector('.epc').textContent,
        moves: row.querySelector('.moves').textContent,
      })),
    };
  }
  return { broker: document.documentElement.getAttribute('data-broker'), readers };
})()`;

// The latest sighting of each tag at each reader, from those received.
function latestSightings(received) {
  const latest = {};
  for (const { topic, payload } of received) {
    const match = /^tag-monitor\/([^/]+)\/sightings$/.exec(topic);
    if (!match) continue;
    const sighting = JSON.parse(payload);
    latest[match[1]] = latest[match[1]] || {};
    latest[match[1]][sighting.tid] = sighting;
  }
  return latest;
}
const latestRssi = (latest) => Object.fromEntries(Object.entries(latest).map(([reader, tags]) =>
  [reader, Object.fromEntries(Object.entries(tags).map(([tid, sighting]) => [tid, String(sighting.rssi)]))]));

// A tag seen at both doors: the row at the door that saw it last says where
// it came from, the other says where it is now.
function checkMoves(shown, latest) {
  const [a, b] = READERS.map(({ name }) => name);
  let moves = 0;
  for (const tid of Object.keys(latest[a])) {
    const there = latest[b][tid];
    if (!there || there.time === latest[a][tid].time) continue;
    const [now, before] = Date.parse(there.time) > Date.parse(latest[a][tid].time) ? [b, a] : [a, b];
    const row = (reader) => shown.readers[reader].rows.find((r) => r.tid === tid);
    if (row(before).moves !== `now at ${now}` || row(now).moves !== `came from ${before}`) {
      throw new Error(`${tid}, seen last at ${now}: the rows say '${row(before).moves}' at ${before} and '${row(now).moves}' at ${now}`);
    }
    moves += 1;
  }
  if (moves === 0) throw new Error('no tag was seen at both doors at different times');
  return moves;
}
const sightingsAt = (received, name) => received.filter((m) => m.topic === `tag-monitor/${name}/sightings`).length;

function showsPresent(shown, expected, readers) {
  return readers.every(({ name, tags }) => {
    const reader = shown.readers[name];
    const want = expected[name] || {};
    return reader && reader.rows.length === tags && Object.keys(want).length === tags &&
      reader.rows.every((row) => row.state === 'present' && row.reader === name && want[row.tid] === row.rssi);
  });
}

// A large site: a reader with LARGE tags present. They come as sightings,
// small messages: mosquitto 2.0.11 passes a retained present set of that size
// (1.8 MB) to WebSocket clients only after many seconds. The page shows the
// count, keeps only the rows in view, finds a tag by part of its EPC, and
// shows a tag that arrives then at once (the time is said, not asserted: a
// benchmark measures it).
const LARGE = 10000;
async function largePresentSet(page) {
  const name = 'large';
  const hex = (n) => n.toString(16).toUpperCase().padStart(8, '0');
  const tags = [];
  const lines = [];
  for (let i = 0; i < LARGE; i++) {
    tags.push({ tid: `E2801170${hex(i)}00000000`, epc: `30083300${hex(i * 7919)}CAFE0000` });
    lines.push(JSON.stringify({ run: 'large', seq: i + 1, time: new Date().toISOString(), ...tags[i], rssi: -40 }));
  }
  // As the operators' account: a box's own account may write only its readers' topics.
  const args = ['-h', '127.0.0.1', '-p', String(BROKER_PORT), '-u', ADMIN_USER, '-P', PASSWORD[ADMIN_USER], '-q', '1'];
  execFileSync('mosquitto_pub', [...args, '-t', `tag-monitor/${name}/sightings`, '-l'], { input: `${lines.join('\n')}\n`, timeout: 20000 });
  const section = `document.querySelector('section[data-reader="${name}"]')`;
  const rows = `[...${section}.querySelectorAll('[data-tid]')]`;
  const began = Date.now();
  await page.waitFor(`${LARGE} tags present at ${name}`, `!!${section} && ${section}.querySelector('.present').textContent === '${LARGE}'`, 20000)
    .catch(async (error) => {
      throw new Error(`${error.message}: the page shows ${await page.evaluate(`${section} ? ${section}.querySelector('.summary').textContent : 'no such reader'`)}; ` +
        `broker ${await page.evaluate('document.documentElement.dataset.broker')} ${await page.evaluate("document.getElementById('broker-error').textContent")}; ${logOf('mosquitto').slice(-1500)}`);
    });
  const shown = await page.evaluate(`${rows}.length`);
  const newest = tags[LARGE - 1].tid;
  const first = await page.evaluate(`${rows}[0].dataset.tid`);
  if (shown === 0 || shown > 100 || first !== newest) {
    throw new Error(`with ${LARGE} tags present the page has ${shown} rows, the first ${first} (expected at most 100, the first ${newest})`);
  }
  log(`${LARGE} tags present at ${name} shown within ${Date.now() - began} ms, as ${shown} rows in view`);

  // Scrolled to the end, the oldest are in view.
  await page.evaluate(`${section}.querySelector('.viewport').scrollTop = 1e9`);
  await page.waitFor('the oldest tags in view once scrolled to the end', `${rows}.some((r) => r.dataset.tid === '${tags[0].tid}')`, 5000);

  // Search by part of an EPC, any case.
  const wanted = tags[1234];
  const part = wanted.epc.slice(8, 16).toLowerCase();
  const expectedMatches = tags.filter((t) => t.epc.includes(part.toUpperCase()) || t.tid.includes(part.toUpperCase())).length;
  await page.evaluate(`(() => { const input = document.getElementById('search'); input.value = '${part}';
    input.dispatchEvent(new Event('input')); })()`);
  await page.waitFor(`the search for ${part} to show ${wanted.tid}`,
    `${rows}.length === ${expectedMatches} && ${rows}.some((r) => r.dataset.tid === '${wanted.tid}') && ` +
    `${section}.querySelector('.matches').textContent.includes('${expectedMatches} match')`, 5000);
  await page.evaluate(`(() => { const input = document.getElementById('search'); input.value = '';
    input.dispatchEvent(new Event('input')); })()`);
  log(`a search for "${part}" shows ${expectedMatches} of the ${LARGE} tags, the one wanted among them`);

  // A tag arriving now is shown first, at once.
  const arriving = 'E28011709999999900000000';
  await page.evaluate(`${section}.querySelector('.viewport').scrollTop = 0`);
  const sent = Date.now();
  execFileSync('mosquitto_pub', [...args, '-t', `tag-monitor/${name}/events`, '-m', JSON.stringify({
    event: 'arrived', run: 'large', seq: LARGE + 1, time: new Date().toISOString(), tid: arriving, epc: arriving,
    count: 1, rssi: -40, rssi_max: -40 })], { timeout: 10000 });
  await page.waitFor('the arriving tag shown first', `${rows}[0].dataset.tid === '${arriving}'`, 5000);
  const at = await page.evaluate(`window.__shown['${arriving}']`);
  log(`a tag arriving at ${name} showed ${at - sent} ms after mosquitto_pub started (a process start included)`);
}

// The Find box's panel as it shows the inventory's answers.
const PANEL = `(() => {
  const site = document.getElementById('site');
  const where = site.querySelector('.site-where');
  return { hidden: site.hidden, tag: site.querySelector('.site-tag').textContent,
    where: where.hidden ? null : where.textContent, zone: where.dataset.zone, reader: where.dataset.reader,
    notes: [...site.querySelectorAll('.site-notes li')].map((li) => li.textContent),
    stays: site.querySelector('.site-stays').hidden ? null :
      [...site.querySelectorAll('.site-stays tbody tr')].map((tr) => [...tr.children].map((td) => td.textContent)),
    more: site.querySelector('.site-more').textContent,
    kinds: [...new Set([...site.querySelectorAll('*')].map((e) => e.tagName))].sort().join(' ') };
})()`;

// Text typed into the Find box, replacing what it held, as a person would.
async function typeInFind(page, text) {
  await page.evaluate(`(() => { const input = document.getElementById('search'); input.focus(); input.select(); })()`);
  await page.send('Input.insertText', { text });
}
const clearFind = (page) => page.evaluate(`(() => { const input = document.getElementById('search'); input.value = '';
  input.dispatchEvent(new Event('input')); })()`);

// A site inventory of the test's own: it reads the questions on
// site/query as the inventory's account (with the example ACL's rights) and
// answers as the test says, with mosquitto_pub as the operators' account
// (the inventory's would take over its reader's session: on the bridges'
// listener a client's id is its account's name).
function fakeInventory() {
  const questions = [];
  const child = spawn('mosquitto_sub', ['-V', '5', '-h', '127.0.0.1', '-p', String(BROKER_PORT), '-u', INVENTORY_USER,
    '-P', PASSWORD[INVENTORY_USER], '-t', 'tag-monitor/site/query', '-F', '%R\t%D\t%p'],
  { stdio: ['ignore', 'pipe', 'ignore'], detached: true });
  child.exited = new Promise((resolve) => child.on('exit', resolve));
  started.push(child);
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const [responseTopic, correlation, payload] = line.split('\t');
    let body = null;
    try {
      body = JSON.parse(payload);
    } catch (error) {
      // Kept as null: the checks below name it.
    }
    questions.push({ responseTopic, correlation, payload, body });
  });
  return {
    questions,
    child,
    answer(question, body, correlation) {
      execFileSync('mosquitto_pub', ['-V', '5', '-h', '127.0.0.1', '-p', String(BROKER_PORT), '-u', ADMIN_USER,
        '-P', PASSWORD[ADMIN_USER], '-t', question.responseTopic, '-D', 'publish', 'correlation-data',
        correlation || question.correlation, '-m', typeof body === 'string' ? body : JSON.stringify(body)], { timeout: 10000 });
    },
  };
}

// The Find box asks the fake inventory where a tag is and has been today,
// and shows its answers; stale, hostile and missing answers included.
async function findAtTheSite(page) {
  const inventory = fakeInventory();
  // Ready once it reads a question put by the operators' account.
  await waitUntil('the fake inventory to read questions', () => {
    publishAs(ADMIN_USER, 'tag-monitor/site/query', '{"question":"probe"}', false);
    return inventory.questions.some((q) => q.body && q.body.question === 'probe');
  }, 10000);
  const asked = () => inventory.questions.filter((q) => q.body && q.body.question !== 'probe');
  await page.send('Page.bringToFront');
  const type = (text) => typeInFind(page, text);
  // The two questions of text, once the page asks them: where, then history
  // since the page's midnight (this machine's: the browser's zone is ours).
  const midnight = new Date();
  midnight.setHours(0, 0, 0, 0);
  const questionsFor = async (text, count) => {
    const mine = await waitUntil(`the questions for ${text}`, () => {
      const got = asked().filter((q) => q.body.tag === text);
      return got.length >= count && got;
    }, 5000).catch((error) => {
      throw new Error(`${error.message}: the inventory read ${JSON.stringify(inventory.questions)}`);
    });
    const [where, history] = mine.slice(-2);
    const topic = /^tag-monitor\/site\/answers\/tag-monitor-view\/tag-monitor-view-[0-9a-f]+$/;
    if (JSON.stringify(where.body) !== JSON.stringify({ question: 'where', tag: text }) ||
        JSON.stringify(history.body) !== JSON.stringify({ question: 'history', tag: text, since: midnight.toISOString(), page: 0 }) ||
        !topic.test(where.responseTopic) || history.responseTopic !== where.responseTopic ||
        !/^[!-~]{1,32}$/.test(where.correlation) || !/^[!-~]{1,32}$/.test(history.correlation) ||
        where.correlation === history.correlation) {
      throw new Error(`the page asked ${JSON.stringify([where, history])}`);
    }
    return { where, history };
  };
  const stay = (zone, reader, arrived, left, end) => ({ tid: 'E2801160600002084A7F3C01', epc: '300833B2DDD9014000000001',
    zone, reader, arrived: arrived.toISOString(), left: left && left.toISOString(), end, count: 3, rssi_max: -40 });
  const minutesAgo = (n) => new Date(Date.now() - n * 60000);

  // A first text, then a longer one: only the latest questions' answers count.
  await type('E28011');
  const stale = await questionsFor('E28011', 2);
  await type('E2801160');
  const latest = await questionsFor('E2801160', 2);
  const wrong = { question: 'where', answer: 'found', tid: 'E2801160600002084A7F3C01', epc: '300833B2DDD9014000000001',
    stay: stay('STALE ZONE', 'door-9', minutesAgo(30), null, 'open'), unknown_since: null };
  inventory.answer(stale.where, wrong);
  inventory.answer(latest.where, wrong, 'find-999999');
  inventory.answer(latest.where, { ...wrong, stay: stay('Dock A', 'door-1', minutesAgo(20), null, 'open') });
  inventory.answer(latest.history, { question: 'history', answer: 'found', tid: 'E2801160600002084A7F3C01',
    epc: '300833B2DDD9014000000001', since: midnight.toISOString(), until: null, page: 0, pages: 1, total: 7,
    stays: [stay('Yard', 'gate-2', minutesAgo(50), minutesAgo(40), 'moved'), stay('Dock A', 'door-1', minutesAgo(20), null, 'open')] });
  const found = await page.waitFor('the panel to show where the tag is and its stays', `(() => {
    const panel = ${PANEL};
    return panel.where !== null && panel.stays !== null && panel.stays.length === 2 && panel;
  })()`, 5000).catch(async (error) => {
    throw new Error(`${error.message}: ${JSON.stringify(await page.evaluate(PANEL))}`);
  });
  const cells = found.stays.map(([zone, reader, , left, end]) => [zone, reader, left, end]);
  if (found.hidden || found.tag !== 'E2801160' || found.zone !== 'Dock A' || found.reader !== 'door-1' ||
      !/^zone Dock A, reader door-1, since \d\d:\d\d:\d\d$/.test(found.where) || found.notes.length !== 0 ||
      JSON.stringify(cells.map((c) => c.slice(0, 3))) !== JSON.stringify([['Yard', 'gate-2', found.stays[0][3]], ['Dock A', 'door-1', 'still there']]) ||
      !/^\d\d:\d\d:\d\d$/.test(found.stays[0][3]) || found.stays[0][4] !== 'moved' || found.more !== 'and 5 more') {
    throw new Error(`the panel shows ${JSON.stringify(found)}`);
  }
  log(`the Find box asked where and history for "E2801160" and shows ${found.where}, its ${found.stays.length} stays ` +
    `and "${found.more}"; the answers to the superseded text and to an unknown correlation were ignored`);
  if (options.screenshot) {
    const file = options.screenshot.replace(/(\.png)?$/, '-find.png');
    const { data } = await page.send('Page.captureScreenshot', { format: 'png' });
    fs.writeFileSync(file, Buffer.from(data, 'base64'));
    log(`screenshot of the Find box's answer in ${file}`);
  }

  // Hostile answers: markup in every text is shown as text, and runs nothing.
  await type('3008');
  const hostile = await questionsFor('3008', 2);
  inventory.answer(hostile.where, { ...wrong, tid: HOSTILE, epc: HOSTILE, stay: stay(HOSTILE, HOSTILE, minutesAgo(5), null, 'open') });
  inventory.answer(hostile.history, { question: 'history', answer: 'found', tid: HOSTILE, epc: HOSTILE, since: midnight.toISOString(),
    until: null, page: 0, pages: 1, total: 1, stays: [stay(HOSTILE, `<script>window.__pwned=2</script>`, minutesAgo(5), null, 'open')] });
  const shown = await page.waitFor('the hostile answer shown as text', `(() => {
    const panel = ${PANEL};
    return panel.tag === '3008' && panel.stays !== null && panel.stays.length === 1 && panel.where !== null && panel;
  })()`, 5000).catch(async (error) => {
    throw new Error(`${error.message}: ${JSON.stringify(await page.evaluate(PANEL))}`);
  });
  if (shown.zone !== HOSTILE || shown.reader !== HOSTILE || !shown.where.startsWith(`zone ${HOSTILE}, reader ${HOSTILE}, since `) ||
      shown.stays[0][0] !== HOSTILE || shown.stays[0][1] !== '<script>window.__pwned=2</script>') {
    throw new Error(`the hostile answer shows as ${JSON.stringify(shown)}`);
  }
  const injected = await page.evaluate(`document.querySelectorAll('#site img, #site script, #site [onerror]').length + (window.__pwned ? 100 : 0)`);
  // The panel's own kinds of element, none more.
  if (injected !== 0 || shown.kinds !== 'CAPTION H2 P SPAN TABLE TBODY TD TH THEAD TR UL') {
    throw new Error(`the hostile answer became markup (${injected}; elements in the panel: ${shown.kinds})`);
  }
  log('markup in the inventory\'s answer is shown as text, and makes no element');

  // No answer: said once the 5 s are up, not before.
  const typed = Date.now();
  await type('E2809999');
  await questionsFor('E2809999', 2);
  await page.waitFor('the panel to say the inventory did not answer',
    `(${PANEL}).notes.includes('the site inventory did not answer: is it running?')`, 8000);
  const after = Date.now() - typed;
  if (after < 5400) throw new Error(`"did not answer" shown ${after} ms after typing, before 400 ms and 5 s`);
  log(`with no answer the panel says so ${after} ms after the text was typed`);

  // Cleared: the panel goes.
  await clearFind(page);
  await page.waitFor('the panel hidden once the Find box is empty', `document.getElementById('site').hidden`, 3000);
  await stop(inventory.child);
}

// The real site inventory, as the example's inventory account, with a zone
// map of the test's doors and a store in the test's folder.
const ZONES = { 'door-1': 'receiving', 'door-2': 'shipping' };
function startInventory() {
  const passwordFile = path.join(work, 'inventory.password');
  fs.writeFileSync(passwordFile, `${PASSWORD[INVENTORY_USER]}\n`, { mode: 0o600 });
  const zones = path.join(work, 'zones');
  fs.writeFileSync(zones, `# The test's doors, each a zone named otherwise than its reader.\n${
    Object.entries(ZONES).map(([reader, zone]) => `zone ${zone} ${reader}\n`).join('')}`);
  const program = path.join(options.bin, 'tag-monitor-inventory');
  if (!fs.existsSync(program)) throw new Error(`no ${program}: build the target tag-monitor-inventory`);
  return start('inventory', program,
    ['--broker', `127.0.0.1:${BROKER_PORT}`, '--username', INVENTORY_USER, '--password-file', passwordFile,
      '--zones', zones, '--db', path.join(work, 'inventory.db')]);
}

// The site's status and events as the operators' account reads them. The
// account has one session on the bridges' listener: nothing else may use it
// while this runs.
function watchSite() {
  const messages = [];
  const child = spawn('mosquitto_sub', ['-h', '127.0.0.1', '-p', String(BROKER_PORT), '-u', ADMIN_USER,
    '-P', PASSWORD[ADMIN_USER], '-t', 'tag-monitor/site/status', '-t', 'tag-monitor/site/events', '-v'],
  { stdio: ['ignore', 'pipe', 'ignore'], detached: true });
  child.exited = new Promise((resolve) => child.on('exit', resolve));
  started.push(child);
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const space = line.indexOf(' ');
    let body = null;
    try {
      body = JSON.parse(line.slice(space + 1));
    } catch (error) {
      // Kept as null: no check takes it.
    }
    messages.push({ topic: line.slice(0, space), body });
  });
  return { messages, child };
}

// The Find box asks the real inventory where a tag that door-2 alone reports
// is: the panel shows the zone of the test's map, the reader and the stay of
// today that the bridge's own messages say.
async function findWithTheInventory(page, received, latest) {
  const [door1, door2] = READERS;
  const tid = Object.keys(latest[door2.name]).find((t) => !(t in latest[door1.name]));
  if (!tid) throw new Error(`no tag that ${door2.name} alone reports: ${JSON.stringify(latest)}`);
  const site = watchSite();
  const inventory = startInventory();
  const began = Date.now();
  const statuses = () => site.messages.filter((m) => m.topic === 'tag-monitor/site/status').map((m) => m.body);
  await waitUntil('the inventory\'s retained status "running"', () =>
    statuses().some((status) => status && status.state === 'running'), 10000).catch((error) => {
    throw new Error(`${error.message}: the statuses read ${JSON.stringify(statuses())}; the inventory said ${logOf('inventory')}`);
  });
  // The readers fell silent long ago and their tags departed: door-2 is
  // made to report again (its simulator reports afresh on each connection,
  // which its bridge makes a second after the last one was lost), so that
  // the inventory, subscribed, takes the arrivals.
  const restarted = Date.now();
  await stop(door2.sim);
  startSim(door2);
  const entered = await waitUntil(`the inventory's "entered" for ${tid}`, () => site.messages.find((m) =>
    m.topic === 'tag-monitor/site/events' && m.body && m.body.event === 'entered' && m.body.tid === tid), 10000)
    .catch((error) => {
      throw new Error(`${error.message}: the site's messages ${JSON.stringify(site.messages)}; the inventory said ${logOf('inventory')}`);
    });
  if (entered.body.zone !== ZONES[door2.name] || entered.body.reader !== door2.name) {
    throw new Error(`${tid} entered ${JSON.stringify(entered.body)}, expected zone ${ZONES[door2.name]} at ${door2.name}`);
  }
  // Its arrival as the bridge published it: when the stay began.
  const arrivedEvent = await waitUntil(`the arrival of ${tid} at ${door2.name} at the page's account`, () =>
    received.find((m) => m.topic === `tag-monitor/${door2.name}/events` && m.at >= restarted &&
      JSON.parse(m.payload).event === 'arrived' && JSON.parse(m.payload).tid === tid), 3000);
  const arrived = new Date(JSON.parse(arrivedEvent.payload).time);
  const pad = (n) => String(n).padStart(2, '0');
  const clock = `${pad(arrived.getHours())}:${pad(arrived.getMinutes())}:${pad(arrived.getSeconds())}`;
  await stop(site.child);

  await page.send('Page.bringToFront');
  await typeInFind(page, tid);
  const shown = await page.waitFor('the panel to show the inventory\'s answer', `(() => {
    const panel = ${PANEL};
    // Until both answers came, or the page gave up waiting for them (5 s).
    return panel.tag === '${tid}' && !panel.notes.includes('asking the site inventory…') &&
      ((panel.where !== null && panel.stays !== null) || panel.notes.length > 0) && panel;
  })()`, 7000).catch(async (error) => {
    throw new Error(`${error.message}: ${JSON.stringify(await page.evaluate(PANEL))}; the inventory said ${logOf('inventory')}`);
  });
  const zone = ZONES[door2.name];
  if (shown.hidden || shown.zone !== zone || shown.reader !== door2.name || shown.notes.length !== 0 ||
      shown.where !== `zone ${zone}, reader ${door2.name}, since ${clock}` || shown.stays.length !== 1 ||
      JSON.stringify(shown.stays[0].slice(0, 4)) !== JSON.stringify([zone, door2.name, clock, 'still there'])) {
    throw new Error(`the panel shows ${JSON.stringify(shown)}, expected ${tid} at zone ${zone}, reader ${door2.name}, ` +
      `since ${clock}, one stay today`);
  }
  log(`the real inventory answered the Find box for ${tid}: "${shown.where}" and its stay today, ` +
    `${Date.now() - began} ms after it started`);
  await clearFind(page);
  await page.waitFor('the panel hidden once the Find box is empty', `document.getElementById('site').hidden`, 3000);

  try {
    process.kill(-inventory.pid, 'SIGTERM');
  } catch (error) {
    // Gone already: its status below says how.
  }
  const status = await Promise.race([inventory.exited, sleep(5000).then(() => 'still running 5 s after SIGTERM')]);
  if (status !== 0) throw new Error(`the inventory stopped by SIGTERM exited ${status}: ${logOf('inventory')}`);
  log('the inventory exits 0 on SIGTERM');
}

async function main() {
  step('the broker, with the example configuration, listening on loopback only');
  pageFolder();
  const config = brokerConfig();
  await startBroker(config);
  // The example binds its WebSockets listener to the interface lo: only
  // loopback addresses may show, never a wildcard (mosquitto 2.0.11 binds
  // every address when such a listener is given an address instead).
  const bound = execFileSync('ss', ['-Hltn', `sport = :${PAGE_PORT}`]).toString().trim().split('\n')
    .map((line) => line.split(/\s+/)[3]);
  if (bound.length === 0 || !bound.every((address) => /^(127\.0\.0\.1|\[::ffff:127\.0\.0\.1\]|\[::1\]):/.test(address))) {
    throw new Error(`the page's listener is bound to ${JSON.stringify(bound)}, not to loopback only`);
  }
  log(`the page's listener is bound to ${bound.join(', ')} only`);
  // The page's account may only read: what it publishes must go nowhere.
  // Published before the account's subscriber below connects, which it would
  // take over (one client id per account on the bridges' listener); retained,
  // so the subscriber would still get it.
  publishAs(VIEW_USER, 'tag-monitor/intruder/status', '{"state":"connected"}', true);
  const received = subscribe();

  step('a page and a dock page connect to the broker');
  browser = await Browser.launch();
  const problems = [];
  const page = await openPage(problems);
  // A dock's screen for door-1.
  const [door1] = READERS;
  const dockPage = await openPage(problems, `?reader=${door1.name}`);
  await page.waitFor('the page connected to the broker', `document.documentElement.dataset.broker === 'connected'`, 10000);
  log('the page is connected to the broker over WebSockets');

  await dockPage.waitFor('the dock page connected', `document.documentElement.dataset.broker === 'connected'`, 10000);
  for (const p of [page, dockPage]) {
    const states = await p.evaluate('window.__broker');
    if (states.join(' ') !== 'connecting connected') throw new Error(`the page showed the broker ${states.join(', then ')}`);
  }
  log('both pages showed the broker "connecting", then "connected": no "reconnecting" before an attempt failed');

  step('two readers send their sightings');
  const dockRows = `[...document.querySelectorAll('[data-reader="${door1.name}"] [data-tid]')].map((r) => r.dataset.tid)`;
  for (const reader of READERS) {
    startSim(reader);
    startBridge(reader);
  }
  await waitUntil('every sighting at the subscriber', () =>
    READERS.every(({ name }) => sightingsAt(received, name) === REPORTS), 20000).catch((error) => {
    throw new Error(`${error.message}: ${READERS.map(({ name }) => `${name}: ${sightingsAt(received, name)}`)} ` +
      `${READERS.map(({ name }) => logOf(`bridge-${name}`)).join('\n')}`);
  });
  // The dock page's rows as soon as door-1's tags were all there, and once
  // every sighting is in: a tag read again does not move.
  const firstOrder = await dockPage.waitFor(`${door1.tags} rows on the dock page`,
    `(${dockRows}).length === ${door1.tags} && ${dockRows}`, 10000);
  const lastSighting = Math.max(...received.filter((m) => m.topic.endsWith('/sightings')).map((m) => m.at));
  const latest = latestSightings(received);
  const expected = latestRssi(latest);

  if (options.screenshot) {
    // For the picture only: the reads of the last seconds counted.
    await page.waitFor('reads/s shown', `[...document.querySelectorAll('.summary .rate')].every((e) => e.textContent !== '0.0' && e.textContent !== '—')`, 3000)
      .catch(() => {});
    const { data } = await page.send('Page.captureScreenshot', { format: 'png' });
    fs.writeFileSync(options.screenshot, Buffer.from(data, 'base64'));
    log(`screenshot in ${options.screenshot}`);
  }

  step('a page opened late, and the first page, show every tag present');
  // A page opened now, with the readers silent, learns of the tags from the
  // retained messages alone.
  const lateProblems = [];
  const late = await openPage(lateProblems);
  const opened = Date.now();
  await late.waitFor('the late page to show every tag present with its latest RSSI',
    `(${showsPresent.toString()})(${SHOWN}, ${JSON.stringify(expected)}, ${JSON.stringify(READERS)})`, 8000)
    .catch(async (error) => {
      throw new Error(`${error.message}: ${JSON.stringify(await late.evaluate(SHOWN))} expected ${JSON.stringify(expected)}`);
    });
  log(`a page opened late shows ${Object.values(expected).map((t) => Object.keys(t).length).join(' + ')} ` +
    `tags present within ${Date.now() - opened} ms, from the retained messages`);

  const shown = await page.evaluate(SHOWN);
  if (!showsPresent(shown, expected, READERS)) {
    throw new Error(`the first page does not show every tag present with its latest RSSI: ${JSON.stringify(shown)}`);
  }
  for (const { name } of READERS) {
    if (shown.readers[name].status !== 'connected') throw new Error(`${name} is not shown connected: ${JSON.stringify(shown.readers[name])}`);
  }
  log('both pages show each tag present at its reader with its latest RSSI, both readers connected');

  step('the dock page shows its reader only, its arrivals, rows that keep their places');
  const DOCK = `(() => {
    const dock = document.getElementById('dock');
    const entries = (list) => [...dock.querySelectorAll(list + ' li')].map((li) => ({
      tid: li.dataset.entryTid, time: li.querySelector('time').textContent }));
    return { hidden: dock.hidden, status: dock.dataset.status, state: dock.querySelector('.dock-state').textContent,
      present: dock.querySelector('.dock-present').textContent,
      arrived: entries('.dock-arrived'), departed: entries('.dock-departed'),
      sections: [...document.querySelectorAll('section.reader')].map((s) => s.dataset.reader) };
  })()`;
  const door1Tids = Object.keys(latest[door1.name]).sort();
  const sameTids = (entries) => JSON.stringify(entries.map((e) => e.tid).sort()) === JSON.stringify(door1Tids);
  const timesShown = (entries) => entries.every((e) => /^\d\d:\d\d:\d\d$/.test(e.time));
  {
    const dock = await dockPage.waitFor('the dock page to show door-1 only, connected, with its arrivals', `(() => {
      const dock = ${DOCK};
      return dock.present === '${door1.tags}' && dock.arrived.length === ${door1.tags} && dock.status === 'connected' && dock;
    })()`, 5000).catch(async (error) => {
      throw new Error(`${error.message}: ${JSON.stringify(await dockPage.evaluate(DOCK))}`);
    });
    if (dock.hidden || JSON.stringify(dock.sections) !== JSON.stringify([door1.name]) || !sameTids(dock.arrived) ||
        !timesShown(dock.arrived) || dock.departed.length !== 0 || !/^connected since /.test(dock.state)) {
      throw new Error(`the dock page shows ${JSON.stringify(dock)}, expected door-1's tags ${door1Tids}`);
    }
    const order = await dockPage.evaluate(dockRows);
    if (JSON.stringify(order) !== JSON.stringify(firstOrder)) {
      throw new Error(`rows moved while their tags were read again: ${firstOrder} became ${order}`);
    }
    if (options.screenshot) {
      const file = options.screenshot.replace(/(\.png)?$/, '-dock.png');
      const { data } = await dockPage.send('Page.captureScreenshot', { format: 'png' });
      fs.writeFileSync(file, Buffer.from(data, 'base64'));
      log(`screenshot of the dock page in ${file}`);
    }
    log(`the dock page shows door-1 only: ${dock.present} present, its ${dock.arrived.length} arrivals with their ` +
      `times, and its rows kept their places through ${REPORTS} reports`);
  }
  log(`${checkMoves(shown, latest)} tags seen at both doors are shown as moves to the door that saw them last`);
  await late.close();

  step('each tag departs after --leave-after');
  // No sighting since: each tag departs after --leave-after, not before.
  await page.waitFor('a tag shown departed', `!!document.querySelector('[data-state="departed"]')`,
    (LEAVE_AFTER_S + 10) * 1000);
  const firstDeparted = (Date.now() - lastSighting) / 1000;
  if (firstDeparted < LEAVE_AFTER_S - 0.5) throw new Error(`a tag shown departed after ${firstDeparted} s, before --leave-after`);
  await page.waitFor('every tag shown departed',
    `[...document.querySelectorAll('[data-tid]')].every((r) => r.dataset.state === 'departed') && true`,
    (LEAVE_AFTER_S + 10) * 1000);
  const departedAfter = (Date.now() - lastSighting) / 1000;
  {
    const dock = await dockPage.waitFor('the dock page to show the departures', `(() => {
      const dock = ${DOCK};
      return dock.present === '0' && dock.departed.length === ${door1.tags} && dock;
    })()`, 5000).catch(async (error) => {
      throw new Error(`${error.message}: ${JSON.stringify(await dockPage.evaluate(DOCK))}`);
    });
    if (!sameTids(dock.departed) || !timesShown(dock.departed)) throw new Error(`the dock page shows ${JSON.stringify(dock)}`);
    log(`the dock page shows 0 present and door-1's ${dock.departed.length} departures with their times`);
  }
  await dockPage.close();
  const stillShown = await page.evaluate(`document.querySelectorAll('[data-tid]').length`);
  if (stillShown !== READERS.reduce((n, r) => n + r.tags, 0)) throw new Error(`departed rows went too soon: ${stillShown}`);
  log(`tags are shown departed from ${firstDeparted.toFixed(1)} s to ${departedAfter.toFixed(1)} s after the last ` +
    `sighting (--leave-after ${LEAVE_AFTER_S}), and stay, greyed`);

  step('a reader lost, then back');
  // A reader whose simulator stops is shown lost, and connected once back.
  const statusOf = (name) => `document.querySelector('[data-reader="${name}"]:not([data-tid])').dataset.status`;
  await stop(door1.sim);
  await page.waitFor(`${door1.name} shown lost`, `${statusOf(door1.name)} === 'lost'`, 15000);
  log(`${door1.name} is shown lost when its simulated reader stops`);
  startSim(door1);
  await page.waitFor(`${door1.name} shown connected again`, `${statusOf(door1.name)} === 'connected'`, 45000);
  log(`${door1.name} is shown connected again when it returns`);

  step('the broker restarts');
  // A broker restart: the page is back within 10 s.
  await stop(broker);
  await page.waitFor('the page to notice the broker gone', `document.documentElement.dataset.broker === 'reconnecting'`, 10000);
  await startBroker(config);
  const restarted = Date.now();
  await page.waitFor('the page back after the broker restarted', `document.documentElement.dataset.broker === 'connected'`, 10000);
  log(`the page is connected again ${Date.now() - restarted} ms after the broker restarted`);

  step('the Find box asks the site inventory');
  await findAtTheSite(page);

  step('the Find box asks the real site inventory');
  await findWithTheInventory(page, received, latest);

  step('a hostile topic and payload');
  // Hostile topic and payload, from an account that may write: text only.
  publishAs(ADMIN_USER, `tag-monitor/${HOSTILE}/status`,
    JSON.stringify({ state: HOSTILE, time: new Date().toISOString(), since: new Date().toISOString() }), true);
  publishAs(ADMIN_USER, `tag-monitor/${HOSTILE}/sightings`,
    JSON.stringify({ time: new Date().toISOString(), tid: HOSTILE, epc: HOSTILE, rssi: -40 }), false);
  await page.waitFor('the hostile reader shown', `(() => {
    const section = [...document.querySelectorAll('section[data-reader]')].find((s) => s.dataset.reader === ${JSON.stringify(HOSTILE)});
    const row = section && section.querySelector('[data-tid]');
    return section && row && section.dataset.status === ${JSON.stringify(HOSTILE)} &&
      section.querySelector('.name').textContent === ${JSON.stringify(HOSTILE)} &&
      row.querySelector('.tid').textContent === ${JSON.stringify(HOSTILE)} && row.querySelector('.epc').textContent === ${JSON.stringify(HOSTILE)};
  })()`, 10000);
  const injected = await page.evaluate(`document.querySelectorAll('main img, main [onerror]').length + (window.__pwned ? 100 : 0)`);
  if (injected !== 0) throw new Error(`the hostile text became markup (${injected})`);
  log('a hostile topic and payload are shown as text');

  step("the page's account publishes nothing");
  // The page's account could publish nothing.
  if (received.some((m) => m.topic.startsWith('tag-monitor/intruder/'))) throw new Error('the page account could publish');
  if (await page.evaluate(`!!document.querySelector('[data-reader="intruder"]')`)) throw new Error('the page shows what the page account published');
  log('what the page account publishes is refused');

  step('a large present set');
  await largePresentSet(page);

  step('no problems on the pages');
  const csp = [...await page.evaluate('window.__csp')];
  problems.push(...csp.map((v) => `CSP violation: ${v}`), ...lateProblems);
  if (problems.length > 0) throw new Error(`the page had problems:\n  ${problems.join('\n  ')}`);
  log('no exception, console error or CSP violation on either page');
}

async function cleanup() {
  if (browser) await browser.close();
  for (const child of started.reverse()) await stop(child);
  fs.rmSync(work, { recursive: true, force: true });
}

main().then(async () => {
  await cleanup();
  log('PASSED');
}, async (error) => {
  process.stderr.write(`web_browser_test: FAILED in ${currentStep}: ${error.stack || error}\n`);
  if (browser) process.stderr.write(`chromium: ${browser.stderr.slice(-1500)}\n`);
  await cleanup();
  process.exit(1);
});
