// The live view's model on tables of bridge messages: node --test tests/unit/web_model_test.js
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { LiveModel, RateCounter, parseTopic } = require(path.join(__dirname, '..', '..', 'web', 'model.js'));

const T0 = Date.parse('2026-12-16T08:00:00.000Z');
const iso = (seconds) => new Date(T0 + seconds * 1000).toISOString();
const TID_A = 'E2801160600002084A7F3C01';
const TID_B = 'E2801160600002084A7F3C02';
const EPC = '300833B2DDD9014000000001';

const sighting = (reader, tid, seconds, rssi) => [`tag-monitor/${reader}/sightings`,
  { run: 'r1', seq: 1, time: iso(seconds), tid, epc: EPC, rssi }];
const event = (reader, kind, tid, seconds, rssi) => [`tag-monitor/${reader}/events`,
  { event: kind, run: 'r1', seq: 2, time: iso(seconds), tid, epc: EPC, first_seen: iso(0),
    last_seen: iso(seconds), count: 3, rssi, rssi_max: rssi }];
const present = (reader, seconds, tags) => [`tag-monitor/${reader}/present`, {
  time: iso(seconds),
  tags: tags.map(([tid, rssi, last]) => ({ tid, epc: EPC, first_seen: iso(0), last_seen: iso(last), count: 5, rssi, rssi_max: rssi })),
}];
const status = (reader, state, since) => [`tag-monitor/${reader}/status`,
  { state, time: iso(since + 1), since: iso(since), reader, run: 'r1', lines: 0, sightings: 0, reconnects: 0, queued: 0, dropped: 0 }];

// Feeds [topic, payload, arrival seconds?] messages; payloads that are not
// strings are sent as their JSON.
function feed(messages, options) {
  const model = new LiveModel(options);
  messages.forEach(([topic, payload, arrival], i) => {
    const text = typeof payload === 'string' ? payload : JSON.stringify(payload);
    model.handle(topic, text, T0 + (arrival !== undefined ? arrival : i) * 1000);
  });
  return model;
}

// reader -> [[tid, state, rssi, movedTo, movedFrom], ...] in the page's order.
function rows(model, nowSeconds) {
  const out = {};
  for (const reader of model.view(T0 + nowSeconds * 1000).readers) {
    out[reader.name] = reader.tags.map((t) => [t.tid, t.state, t.rssi, t.movedTo, t.movedFrom]);
  }
  return out;
}

test('topics: the reader and the kind under the prefix, nothing else', () => {
  const cases = [
    ['tag-monitor', 'tag-monitor/dock-1/present', { reader: 'dock-1', kind: 'present' }],
    ['tag-monitor', 'tag-monitor/dock-1/sightings', { reader: 'dock-1', kind: 'sightings' }],
    ['site/1', 'site/1/door_2/status', { reader: 'door_2', kind: 'status' }],
    ['tag-monitor', 'tag-monitor/<b onclick=x>/events', { reader: '<b onclick=x>', kind: 'events' }],
    ['tag-monitor', 'tag-monitor/dock-1/frames', null],
    ['tag-monitor', 'tag-monitor//present', null],
    ['tag-monitor', 'tag-monitor/a/b/present', null],
    ['tag-monitor', 'tag-monitorX/dock-1/present', null],
    ['tag-monitor', 'other/dock-1/present', null],
    ['site/1', 'site/dock-1/present', null],
  ];
  for (const [prefix, topic, expected] of cases) {
    assert.deepEqual(parseTopic(prefix, topic), expected, topic);
  }
});

test('messages into tags present and departed, latest RSSI, page order', () => {
  const cases = [
    {
      name: 'the retained present set shows every tag at once, most recently seen first',
      messages: [present('dock-1', 10, [[TID_A, -40, 8], [TID_B, -55, 9]])],
      now: 11,
      expected: { 'dock-1': [[TID_B, 'present', -55, null, null], [TID_A, 'present', -40, null, null]] },
    },
    {
      name: 'a sighting carries the latest RSSI; an older one does not overwrite it',
      messages: [sighting('dock-1', TID_A, 5, -40), sighting('dock-1', TID_A, 7, -33), sighting('dock-1', TID_A, 6, -60)],
      now: 8,
      expected: { 'dock-1': [[TID_A, 'present', -33, null, null]] },
    },
    {
      name: 'a departed event greys the tag, present ones stay first',
      messages: [event('dock-1', 'arrived', TID_A, 1, -40), event('dock-1', 'arrived', TID_B, 2, -41),
        event('dock-1', 'departed', TID_B, 30, -41)],
      now: 31,
      expected: { 'dock-1': [[TID_A, 'present', -40, null, null], [TID_B, 'departed', -41, null, null]] },
    },
    {
      name: 'a tag missing from a newer present set has departed',
      messages: [present('dock-1', 10, [[TID_A, -40, 9], [TID_B, -50, 9]]), present('dock-1', 20, [[TID_A, -42, 19]])],
      now: 21,
      expected: { 'dock-1': [[TID_A, 'present', -42, null, null], [TID_B, 'departed', -50, null, null]] },
    },
    {
      name: 'a tag that arrived after the present set was made stays present',
      messages: [event('dock-1', 'arrived', TID_B, 12, -45), present('dock-1', 11, [[TID_A, -40, 10]])],
      now: 13,
      expected: { 'dock-1': [[TID_B, 'present', -45, null, null], [TID_A, 'present', -40, null, null]] },
    },
    {
      name: 'a present set older than a departure does not bring the tag back',
      messages: [event('dock-1', 'arrived', TID_A, 1, -40), event('dock-1', 'departed', TID_A, 20, -40),
        present('dock-1', 15, [[TID_A, -40, 14]])],
      now: 21,
      expected: { 'dock-1': [[TID_A, 'departed', -40, null, null]] },
    },
    {
      name: 'a tag seen at one door, then at another, is a move',
      messages: [sighting('door-1', TID_A, 1, -40), event('door-1', 'departed', TID_A, 10, -40),
        sighting('door-2', TID_A, 12, -35)],
      now: 13,
      expected: {
        'door-1': [[TID_A, 'departed', -40, 'door-2', null]],
        'door-2': [[TID_A, 'present', -35, null, 'door-1']],
      },
    },
    {
      name: 'a move back makes the first door the latest again',
      messages: [sighting('door-1', TID_A, 1, -40), sighting('door-2', TID_A, 2, -35), sighting('door-1', TID_A, 3, -30)],
      now: 4,
      expected: {
        'door-1': [[TID_A, 'present', -30, null, 'door-2']],
        'door-2': [[TID_A, 'present', -35, 'door-1', null]],
      },
    },
    {
      name: 'readers in name order, each with its own tags',
      messages: [sighting('b', TID_A, 1, -40), sighting('a', TID_B, 1, -41)],
      now: 2,
      expected: { a: [[TID_B, 'present', -41, null, null]], b: [[TID_A, 'present', -40, null, null]] },
    },
  ];
  for (const { name, messages, now, expected } of cases) {
    const model = feed(messages);
    assert.deepEqual(rows(model, now), expected, name);
    assert.deepEqual(Object.keys(rows(model, now)), Object.keys(expected).sort(), name);
    assert.equal(model.rejected, 0, name);
  }
});

test('a departed tag stays for the set time, then goes', () => {
  const messages = [event('dock-1', 'arrived', TID_A, 0, -40), event('dock-1', 'departed', TID_A, 5, -40, 5)];
  const cases = [
    [60000, 5 + 59.9, [[TID_A, 'departed', -40, null, null]]],
    [60000, 5 + 60, []],
    [10000, 5 + 9.9, [[TID_A, 'departed', -40, null, null]]],
    [10000, 5 + 10, []],
  ];
  for (const [departedMs, now, expected] of cases) {
    const model = feed(messages.map(([topic, payload], i) => [topic, payload, i * 5]), { departedMs });
    model.expire(T0 + now * 1000);
    assert.deepEqual(rows(model, now)['dock-1'], expected, `${departedMs} ms, at ${now} s`);
  }
});

test('a tag seen again before it goes is present again', () => {
  const model = feed([event('dock-1', 'arrived', TID_A, 0, -40), event('dock-1', 'departed', TID_A, 5, -40),
    sighting('dock-1', TID_A, 8, -38)]);
  model.expire(T0 + 100 * 1000);
  assert.deepEqual(rows(model, 100)['dock-1'], [[TID_A, 'present', -38, null, null]]);
});

test('status: the bridge state as sent, with its since', () => {
  for (const state of ['connecting', 'connected', 'lost', 'connect-failed', 'ended', 'offline', '<i>new</i>']) {
    const model = feed([status('dock-1', state, 3)]);
    const [reader] = model.view(T0).readers;
    assert.equal(reader.status, state);
    assert.equal(reader.since, T0 + 3000);
  }
  const model = feed([status('dock-1', 'connected', 1), status('dock-1', 'lost', 7)]);
  assert.equal(model.view(T0).readers[0].status, 'lost');
});

test('counts of present tags and reads per second per reader and per tag', () => {
  const messages = [];
  // dock-1: 10 sightings a second for 5 s, TID_A 8 of them, TID_B 2.
  for (let s = 0; s < 5; s++) {
    for (let i = 0; i < 10; i++) {
      messages.push([...sighting('dock-1', i < 8 ? TID_A : TID_B, s, -40), s + i / 10]);
    }
  }
  const model = feed(messages);
  const [reader] = model.view(T0 + 5000).readers;
  assert.equal(reader.present, 2);
  assert.equal(reader.rate, 10);
  assert.deepEqual(reader.tags.map((t) => [t.tid, t.rate]).sort(), [[TID_A, 8], [TID_B, 2]]);
  // Ten seconds on, nothing read: the rates fall to 0, the tags stay.
  const [later] = model.view(T0 + 15000).readers;
  assert.equal(later.rate, 0);
  assert.equal(later.present, 2);
});

test('rate counter: whole seconds of the window only', () => {
  const cases = [
    // [arrival ms of each read], now ms, expected per second
    [[], 5000, 0],
    [[0, 100, 999], 1000, 3 / 5],
    [[0, 100, 999], 999, 0],
    [[0, 1000, 2000, 3000, 4000], 5000, 1],
    [[0, 1000, 2000, 3000, 4000], 6000, 4 / 5],
    [[0, 1000, 2000, 3000, 4000], 60000, 0],
    [[0, 30000], 31000, 1 / 5],
    // Reads in the second under way do not count yet, nor push out the oldest.
    [[0, 1000, 2000, 3000, 4000, 5000, 5100], 5500, 1],
    [[0, 1000, 2000, 3000, 4000, 5000, 5100], 6000, 6 / 5],
    [[0, 999, 1000, 5999, 6000], 6500, 2 / 5],
  ];
  for (const [reads, now, expected] of cases) {
    const counter = new RateCounter();
    reads.forEach((ms) => counter.add(ms));
    assert.equal(counter.rate(now), expected, `${reads} at ${now}`);
  }
});

test('what the bridge does not send changes nothing and is counted', () => {
  const cases = [
    ['tag-monitor/dock-1/sightings', 'not json'],
    ['tag-monitor/dock-1/sightings', '[1,2]'],
    ['tag-monitor/dock-1/sightings', 'null'],
    ['tag-monitor/dock-1/sightings', '{"tid":42}'],
    ['tag-monitor/dock-1/sightings', '{"tid":""}'],
    ['tag-monitor/dock-1/events', `{"event":"exploded","tid":"${TID_A}"}`],
    ['tag-monitor/dock-1/present', '{"tags":"all"}'],
    ['tag-monitor/dock-1/status', '{"state":7}'],
    ['tag-monitor/dock-1/frames', '{"line":"SEND"}'],
    ['elsewhere/dock-1/status', '{"state":"connected"}'],
  ];
  for (const [topic, payload] of cases) {
    const model = new LiveModel();
    assert.equal(model.handle(topic, payload, T0), false, payload);
    assert.equal(model.rejected, 1, payload);
    assert.deepEqual(model.view(T0).readers, [], payload);
  }
});

test('odd but well-formed text is kept as it is, to be shown as text', () => {
  const hostile = '<img src=x onerror=alert(1)>';
  const model = feed([[`tag-monitor/${hostile}/sightings`, { time: iso(1), tid: hostile, epc: hostile, rssi: -40 }]]);
  const [reader] = model.view(T0 + 2000).readers;
  assert.equal(reader.name, hostile);
  assert.equal(reader.tags[0].tid, hostile);
  assert.equal(reader.tags[0].epc, hostile);
});

test('subscriptions: the four retained and live topics of every reader under the prefix', () => {
  assert.deepEqual(new LiveModel({ prefix: 'site/1' }).topics(),
    ['site/1/+/present', 'site/1/+/status', 'site/1/+/events', 'site/1/+/sightings']);
});
