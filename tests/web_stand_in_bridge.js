// A stand-in for tag-monitor-mqtt with the part of its interface the live
// view reads: runs a monitor and publishes its PRESENT lines as sightings,
// arrivals and departures (after --leave-after) as events, the retained
// present set and status, through mosquitto_pub -l (one per topic).
//   node web_stand_in_bridge.js --monitor PATH --reader-name NAME --leave-after S
//        --port PORT --username U --password P [--topic-prefix P]
'use strict';
const { spawn } = require('node:child_process');
const readline = require('node:readline');

const options = { 'topic-prefix': 'tag-monitor', port: '1883' };
for (let i = 2; i < process.argv.length; i += 2) {
  options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
}
const base = `${options['topic-prefix']}/${options['reader-name']}`;
const leaveAfterMs = Number(options['leave-after']) * 1000;
const run = Math.random().toString(16).slice(2, 10);
let seq = 0;
const now = () => new Date().toISOString();

const publishers = {};
function publisher(kind, retained) {
  const args = ['-h', '127.0.0.1', '-p', options.port, '-u', options.username, '-P', options.password,
    '-q', '1', '-t', `${base}/${kind}`, '-l'];
  if (retained) args.push('-r');
  const child = spawn('mosquitto_pub', args, { stdio: ['pipe', 'ignore', 'ignore'] });
  child.stdin.on('error', () => {});
  // The broker went away: start again, a second later.
  child.on('exit', () => setTimeout(() => { publishers[kind] = publisher(kind, retained); }, 1000));
  return child;
}
for (const [kind, retained] of [['sightings', false], ['events', false], ['present', true], ['status', true]]) {
  publishers[kind] = publisher(kind, retained);
}
const publish = (kind, message) => publishers[kind].stdin.write(`${JSON.stringify(message)}\n`);

const tags = new Map();
let state = 'connecting';
let since = now();
let presentChanged = false;
const publishStatus = () => publish('status', { state, time: now(), since, reader: options['reader-name'], run });
const setState = (next) => {
  if (next !== state) {
    state = next;
    since = now();
    publishStatus();
  }
};
const tagFields = (tag) => ({ tid: tag.tid, epc: tag.epc, first_seen: tag.first, last_seen: tag.last,
  count: tag.count, rssi: tag.rssi, rssi_max: tag.rssiMax });

const monitor = spawn(options.monitor, [], { stdio: ['ignore', 'pipe', 'inherit'] });
readline.createInterface({ input: monitor.stdout }).on('line', (line) => {
  seq += 1;
  const time = now();
  const match = /^PRESENT => TID:(\S+) EPC:(\S+) RSSI:(-?\d+)$/.exec(line);
  if (line === 'CONNECTION LOST' || line === 'CONNECT FAILED') {
    setState(line === 'CONNECTION LOST' ? 'lost' : 'connect-failed');
  } else if (line.startsWith('SEND ')) {
    setState('connected');
  } else if (match) {
    const [, tid, epc, rssiText] = match;
    const rssi = Number(rssiText);
    publish('sightings', { run, seq, time, tid, epc, rssi });
    let tag = tags.get(tid);
    if (!tag) {
      tag = { tid, epc, first: time, count: 0, rssiMax: rssi };
      tags.set(tid, tag);
      presentChanged = true;
      publish('events', { event: 'arrived', run, seq, time, ...tagFields({ ...tag, last: time, rssi, count: 1 }) });
    }
    Object.assign(tag, { last: time, lastMs: Date.now(), rssi, count: tag.count + 1, rssiMax: Math.max(tag.rssiMax, rssi) });
    presentChanged = true;
  }
});
monitor.on('exit', () => process.exit(1));

setInterval(() => {
  const nowMs = Date.now();
  for (const [tid, tag] of tags) {
    if (nowMs - tag.lastMs >= leaveAfterMs) {
      tags.delete(tid);
      presentChanged = true;
      publish('events', { event: 'departed', run, seq, time: now(), ...tagFields(tag) });
    }
  }
  if (presentChanged) {
    presentChanged = false;
    publish('present', { time: now(), tags: [...tags.values()].map(tagFields) });
  }
}, 1000);
setInterval(publishStatus, 10000);
publishStatus();
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    monitor.kill();
    process.exit(0);
  });
}
