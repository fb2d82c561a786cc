// The live view's model on tables of bridge messages: node --test tests/unit/web_model_test.js
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { LiveModel, RateCounter, parseTopic, statusText, rateText, clock, LOG_SIZE } = require(path.join(__dirname, '..', '..', 'web', 'model.js'));

const T0 = Date.parse('2026-12-16T08:00:00.000Z');
const iso = (seconds) => new Date(T0 + seconds * 1000).toISOString();
const TID_A = 'E2801160600002084A7F3C01';
const TID_B = 'E2801160600002084A7F3C02';
const EPC = '300833B2DDD9014000000001';

// Each reader's bridge has a run of its own, and counts its lines in it: here
// ten a second, so that a message's seq follows its time unless a case says
// otherwise.
const run = (reader) => `run-${reader}`;
const seqAt = (seconds) => Math.round(seconds * 10);
const sighting = (reader, tid, seconds, rssi) => [`tag-monitor/${reader}/sightings`,
  { run: run(reader), seq: seqAt(seconds), time: iso(seconds), tid, epc: EPC, rssi }];
const event = (reader, kind, tid, seconds, rssi) => [`tag-monitor/${reader}/events`,
  { event: kind, run: run(reader), seq: seqAt(seconds), time: iso(seconds), tid, epc: EPC, first_seen: iso(0),
    last_seen: iso(seconds), count: 3, rssi, rssi_max: rssi }];
// The present set as the bridge retains it: a page of its tags (page 0 unless
// told), each with its run.
const present = (reader, seconds, tags, page = 0) => [`tag-monitor/${reader}/present/${page}`, {
  run: run(reader), time: iso(seconds), page,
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
    ['tag-monitor', 'tag-monitor/dock-1/present/0', { reader: 'dock-1', kind: 'page', page: 0 }],
    ['tag-monitor', 'tag-monitor/dock-1/present/199', { reader: 'dock-1', kind: 'page', page: 199 }],
    ['tag-monitor', 'tag-monitor/dock-1/present/01', null],
    ['tag-monitor', 'tag-monitor/dock-1/present/x', null],
    ['tag-monitor', 'tag-monitor/dock-1/events/0', null],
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
      name: 'a tag that arrived after the present set was made stays present; the one learnt of last is first',
      messages: [event('dock-1', 'arrived', TID_B, 12, -45), present('dock-1', 11, [[TID_A, -40, 10]])],
      now: 13,
      expected: { 'dock-1': [[TID_A, 'present', -40, null, null], [TID_B, 'present', -45, null, null]] },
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
    ['site/1/+/present', 'site/1/+/present/+', 'site/1/+/status', 'site/1/+/events', 'site/1/+/sightings']);
});

// The present set in pages: the tags of every page of the summary's run
// below its number of pages; a tag that leaves its page, a page cleared and
// pages beyond the summary or of another run take their tags away.
test('present pages: the set is the pages the summary counts', () => {
  const summary = (reader, seconds, pages, runId) => [`tag-monitor/${reader}/present`,
    { run: runId || run(reader), time: iso(seconds), count: 0, pages }];
  const TID_C = 'C'.repeat(24);
  const present_ = (model) => rows(model, 30)['dock-1'].filter((r) => r[1] === 'present').map((r) => r[0]).sort();
  const cases = [
    { name: 'two pages make the set', messages: [summary('dock-1', 1, 2), present('dock-1', 1, [[TID_A, -40, 1]], 0),
      present('dock-1', 1, [[TID_B, -40, 1]], 1)], expected: [TID_A, TID_B] },
    { name: 'pages before their summary count too', messages: [present('dock-1', 1, [[TID_A, -40, 1]], 0),
      present('dock-1', 1, [[TID_B, -40, 1]], 1)], expected: [TID_A, TID_B] },
    { name: 'a summary with fewer pages drops the rest', messages: [present('dock-1', 1, [[TID_A, -40, 1]], 0),
      present('dock-1', 1, [[TID_B, -40, 1]], 1), summary('dock-1', 2, 1)], expected: [TID_A] },
    { name: 'a page of another run does not count', messages: [summary('dock-1', 1, 2, 'new-run'),
      present('dock-1', 1, [[TID_A, -40, 1]], 0), present('dock-1', 1, [[TID_B, -40, 1]], 1)], expected: [] },
    { name: 'a cleared page takes its tags', messages: [present('dock-1', 1, [[TID_A, -40, 1]], 0),
      present('dock-1', 1, [[TID_B, -40, 1]], 1), ['tag-monitor/dock-1/present/1', '']], expected: [TID_A] },
    { name: 'a tag gone from its page has departed', messages: [present('dock-1', 1, [[TID_A, -40, 1], [TID_C, -40, 1]], 0),
      present('dock-1', 1, [[TID_B, -40, 1]], 1), present('dock-1', 3, [[TID_C, -40, 2]], 0)], expected: [TID_B, TID_C] },
  ];
  for (const c of cases) {
    assert.deepEqual(present_(feed(c.messages)), [...c.expected].sort(), c.name);
  }
});

// A message with its run, seq and time given outright: the publisher's clock
// may step, its count of lines may not.
const stamped = (reader, kind, fields) => [`tag-monitor/${reader}/${kind}`, { epc: EPC, ...fields }];

test('within a run messages are ordered by seq, whatever their time says', () => {
  const HOUR = 3600;
  const cases = [
    {
      name: 'a departure stamped an hour before its sightings (the clock stepped back) still departs',
      messages: [
        stamped('dock-1', 'sightings', { run: 'r1', seq: 1, time: iso(1), tid: TID_A, rssi: -40 }),
        stamped('dock-1', 'sightings', { run: 'r1', seq: 2, time: iso(2), tid: TID_A, rssi: -41 }),
        stamped('dock-1', 'events', { event: 'departed', run: 'r1', seq: 2, time: iso(12 - HOUR), tid: TID_A,
          first_seen: iso(1), last_seen: iso(2 - HOUR), count: 2, rssi: -41 }),
      ],
      expected: [[TID_A, 'departed', -41, null, null]],
    },
    {
      name: 'a sighting with the departure\'s own seq, delivered after it, does not bring the tag back',
      messages: [
        stamped('dock-1', 'sightings', { run: 'r1', seq: 5, time: iso(1), tid: TID_A, rssi: -40 }),
        stamped('dock-1', 'events', { event: 'departed', run: 'r1', seq: 5, time: iso(11), tid: TID_A, last_seen: iso(1), rssi: -40 }),
        stamped('dock-1', 'sightings', { run: 'r1', seq: 5, time: iso(1), tid: TID_A, rssi: -40 }),
      ],
      expected: [[TID_A, 'departed', -40, null, null]],
    },
    {
      name: 'a later sighting stamped an hour earlier brings it back, with its RSSI',
      messages: [
        stamped('dock-1', 'sightings', { run: 'r1', seq: 5, time: iso(1), tid: TID_A, rssi: -40 }),
        stamped('dock-1', 'events', { event: 'departed', run: 'r1', seq: 5, time: iso(11), tid: TID_A, last_seen: iso(1), rssi: -40 }),
        stamped('dock-1', 'sightings', { run: 'r1', seq: 6, time: iso(12 - HOUR), tid: TID_A, rssi: -52 }),
      ],
      expected: [[TID_A, 'present', -52, null, null]],
    },
    {
      name: 'an older seq delivered late changes neither state nor RSSI',
      messages: [
        stamped('dock-1', 'sightings', { run: 'r1', seq: 7, time: iso(2 - HOUR), tid: TID_A, rssi: -30 }),
        stamped('dock-1', 'sightings', { run: 'r1', seq: 6, time: iso(5), tid: TID_A, rssi: -60 }),
      ],
      expected: [[TID_A, 'present', -30, null, null]],
    },
    {
      name: 'across runs (the bridge started again) the times decide',
      messages: [
        stamped('dock-1', 'sightings', { run: 'r1', seq: 900, time: iso(1), tid: TID_A, rssi: -40 }),
        stamped('dock-1', 'events', { event: 'departed', run: 'r1', seq: 900, time: iso(11), tid: TID_A, rssi: -40 }),
        stamped('dock-1', 'sightings', { run: 'r2', seq: 1, time: iso(20), tid: TID_A, rssi: -35 }),
      ],
      expected: [[TID_A, 'present', -35, null, null]],
    },
  ];
  for (const { name, messages, expected } of cases) {
    const model = feed(messages);
    assert.deepEqual(rows(model, 30)['dock-1'], expected, name);
  }
});

test('status in words: states with their since, the last will dated when heard, attempts while unreachable', () => {
  const at = (hh, mm, ss) => new Date(2026, 11, 16, hh, mm, ss).getTime();
  const cases = [
    [{ status: null, since: null, attempts: null }, 'no status yet'],
    [{ status: 'connected', since: at(14, 2, 5), attempts: null }, 'connected since 14:02:05'],
    [{ status: 'offline', since: at(9, 0, 1), sinceHeard: true, attempts: null }, 'offline, heard at 09:00:01'],
    [{ status: 'connect-failed', since: at(14, 2, 59), attempts: 37 }, 'unreachable since 14:02, 37 attempts'],
    [{ status: 'lost', since: at(8, 30, 0), attempts: 1 }, 'unreachable since 08:30, 1 attempt'],
    [{ status: 'lost', since: at(8, 30, 0), attempts: null }, 'lost since 08:30:00'],
    [{ status: 'connecting', since: null, attempts: null }, 'connecting'],
  ];
  for (const [reader, expected] of cases) {
    assert.equal(statusText({ sinceHeard: false, ...reader }), expected, expected);
  }
});

test('the last will: offline with no time, dated when the page heard it, the first time only', () => {
  const will = ['tag-monitor/dock-1/status', { state: 'offline', reader: 'dock-1', run: 'r1' }];
  const model = feed([[...status('dock-1', 'connected', 1), 2], [...will, 30], [...will, 40]]);
  const [reader] = model.summary(T0 + 50000).readers;
  assert.equal(reader.status, 'offline');
  assert.equal(reader.since, T0 + 30000);
  assert.equal(reader.statusText, `offline, heard at ${clock(T0 + 30000)}`);
  // The bridge back: its own since again.
  model.handle(status('dock-1', 'connected', 60)[0], JSON.stringify(status('dock-1', 'connected', 60)[1]), T0 + 61000);
  assert.equal(model.summary(T0 + 62000).readers[0].statusText, `connected since ${clock(T0 + 60000)}`);
});

test('attempts: unreachable since the first miss, the count as the bridge sends it', () => {
  const failed = (attempts) => ['tag-monitor/dock-1/status',
    { state: 'connect-failed', time: iso(100 + attempts), since: iso(100), reader: 'dock-1', run: 'r1', attempts }];
  const model = feed([failed(1), failed(2), failed(37)]);
  const [reader] = model.summary(T0 + 200000).readers;
  assert.equal(reader.attempts, 37);
  assert.equal(reader.statusText, `unreachable since ${clock(T0 + 100000, false)}, 37 attempts`);
});

test('reads per second: a dash until a whole second was watched, then honest from the first', () => {
  const model = new LiveModel();
  const connected = T0 + 300;
  model.setBroker('connected', connected);
  // 2 sightings a second from the moment the page connected; asked as time goes.
  let fed = 400;
  const rateAt = (ms) => {
    for (; fed < ms; fed += 500) model.handle(...sighting('dock-1', TID_A, fed / 1000, -40).map((x, i) => (i ? JSON.stringify(x) : x)), T0 + fed);
    return model.summary(T0 + ms).readers[0].rate;
  };
  const cases = [[999, null], [1999, null], [2000, 2], [3000, 2], [6000, 2], [7999, 2]];
  for (const [ms, expected] of cases) assert.equal(rateAt(ms), expected, `${ms} ms`);
  assert.equal(rateText(null), '—');
  assert.equal(rateText(2), '2.0');
  // The tag's own rate is as honest.
  assert.equal(model.row('dock-1', model.ordered('dock-1')[0], T0 + 8000).rate, 2);
  const fresh = new LiveModel();
  fresh.setBroker('connected', connected);
  fresh.handle(...sighting('dock-1', TID_A, 0.4, -40).map((x, i) => (i ? JSON.stringify(x) : x)), T0 + 400);
  assert.equal(fresh.row('dock-1', fresh.ordered('dock-1')[0], T0 + 1500).rate, null);
});

test('the broker: connecting until an attempt fails, then reconnecting', () => {
  const model = new LiveModel();
  assert.equal(model.broker, 'connecting');
  model.setBroker('reconnecting');
  assert.equal(model.broker, 'reconnecting');
});

test('rows keep their place while tags are read again; arrivals go first, departures after the present', () => {
  const TID_C = 'E2801160600002084A7F3C03';
  const model = feed([sighting('dock-1', TID_A, 1, -40), sighting('dock-1', TID_B, 2, -40), sighting('dock-1', TID_C, 3, -40),
    sighting('dock-1', TID_A, 4, -30), sighting('dock-1', TID_B, 5, -30), event('dock-1', 'departed', TID_C, 13, -40),
    sighting('dock-1', TID_A, 14, -20)]);
  assert.deepEqual(rows(model, 15)['dock-1'].map(([tid, state]) => [tid, state]),
    [[TID_B, 'present'], [TID_A, 'present'], [TID_C, 'departed']]);
});

test('the latest arrivals and departures, newest first, with their times; a late page\'s present set is not news', () => {
  const model = feed([present('dock-1', 1, [[TID_A, -40, 1]]), event('dock-1', 'arrived', TID_B, 2, -40),
    event('dock-1', 'departed', TID_B, 12, -40), sighting('dock-1', TID_B, 20, -40)]);
  assert.deepEqual(model.summary(T0).readers[0].log.map(({ kind, tid, at }) => [kind, tid, at]),
    [['arrived', TID_B, T0 + 20000], ['departed', TID_B, T0 + 12000], ['arrived', TID_B, T0 + 2000]]);
  // Bounded: only the latest LOG_SIZE.
  const many = new LiveModel();
  for (let i = 0; i < LOG_SIZE + 20; i++) many.handle(...sighting('dock-1', `TID${i}`, i, -40).map((x, j) => (j ? JSON.stringify(x) : x)), T0);
  const log = many.summary(T0).readers[0].log;
  assert.equal(log.length, LOG_SIZE);
  assert.equal(log[0].tid, `TID${LOG_SIZE + 19}`);
});

test('search by TID or EPC, any case, any part', () => {
  const model = feed([
    ['tag-monitor/dock-1/sightings', { run: 'r', seq: 1, time: iso(1), tid: 'E280AAAA0001', epc: '3000CAFE0001', rssi: -40 }],
    ['tag-monitor/dock-1/sightings', { run: 'r', seq: 2, time: iso(2), tid: 'E280BBBB0002', epc: '3000BEEF0002', rssi: -40 }],
  ]);
  const cases = [['', ['E280BBBB0002', 'E280AAAA0001']], ['aaaa', ['E280AAAA0001']], ['cafe', ['E280AAAA0001']],
    ['  beef ', ['E280BBBB0002']], ['E280', ['E280BBBB0002', 'E280AAAA0001']], ['zzz', []]];
  for (const [query, expected] of cases) {
    assert.deepEqual(model.ordered('dock-1', query).map((t) => t.tid), expected, query);
  }
});

test('100,000 tags present: the rows are kept in order, not rebuilt, while tags are merely read again', () => {
  const tags = [];
  for (let i = 0; i < 100000; i++) tags.push([`TID${String(i).padStart(6, '0')}`, -40, i / 1000]);
  const model = feed([present('dock-1', 200, tags)]);
  const [reader] = model.summary(T0 + 201000).readers;
  assert.equal(reader.present, 100000);
  const ordered = model.ordered('dock-1');
  assert.equal(ordered[0].tid, 'TID099999');
  model.handle(...sighting('dock-1', 'TID000005', 201, -33).map((x, i) => (i ? JSON.stringify(x) : x)), T0 + 201000);
  assert.equal(model.ordered('dock-1'), ordered, 'a sighting of a present tag rebuilt the rows');
  assert.equal(ordered[99994].rssi, -33);
  model.handle(...sighting('dock-1', 'NEW', 202, -33).map((x, i) => (i ? JSON.stringify(x) : x)), T0 + 202000);
  assert.equal(model.ordered('dock-1')[0].tid, 'NEW');
});

// The Find box's questions to the site inventory and its answers.
const { SiteFinder, midnight } = require(path.join(__dirname, '..', '..', 'web', 'model.js'));

// Times of the panel are the page's own: these tests set the zone they
// expect, and put it back.
function inZone(zone, body) {
  const before = process.env.TZ;
  process.env.TZ = zone;
  try {
    return body();
  } finally {
    if (before === undefined) delete process.env.TZ;
    else process.env.TZ = before;
  }
}

const NOW = Date.parse('2026-12-16T15:00:00.000Z');
const CLIENT = 'tag-monitor-view-c0ffee01';
const NOT_UNDERSTOOD = "the site inventory's answer was not understood";
const NOT_ANSWERED = 'the site inventory did not answer: is it running?';
const ASKING = 'asking the site inventory…';
const STAY = { tid: TID_A, epc: EPC, zone: 'Dock A', reader: 'door-1', arrived: '2026-12-16T08:00:05Z', left: null,
  end: 'open', count: 12, rssi_max: -38 };
const LEFT = { ...STAY, zone: 'Yard', reader: 'gate-2', arrived: '2026-12-16T06:10:00.250Z', left: '2026-12-16T07:45:30Z', end: 'departed' };
const where = (fields) => ({ question: 'where', answer: 'found', tid: TID_A, epc: EPC, stay: STAY, unknown_since: null, ...fields });
const history = (fields) => ({ question: 'history', answer: 'found', tid: TID_A, epc: EPC, since: '2026-12-16T00:00:00.000Z',
  until: null, stays: [LEFT, STAY], page: 0, pages: 1, total: 2, ...fields });
const text = (payload) => (typeof payload === 'string' ? payload : JSON.stringify(payload));

// A finder whose text was typed 400 ms before at and asked then; its two
// questions by name.
function asking(typed, at) {
  const finder = new SiteFinder({ clientId: CLIENT });
  finder.type(typed, at - 400);
  const questions = finder.due(at);
  const byName = Object.fromEntries(questions.map((q) => [JSON.parse(q.payload).question, q]));
  return { finder, questions, byName };
}
// The panel at NOW once the where and history questions got these answers
// (undefined: none came).
function answered(whereAnswer, historyAnswer) {
  return inZone('UTC', () => {
    const { finder, byName } = asking('E280', NOW - 1000);
    if (whereAnswer !== undefined) finder.handle(text(whereAnswer), byName.where.correlation);
    if (historyAnswer !== undefined) finder.handle(text(historyAnswer), byName.history.correlation);
    return { finder, panel: finder.panel(NOW) };
  });
}

test('find: two questions once the text has stood still 400 ms, to the site query topic, answers to the page\'s own', () => {
  inZone('UTC', () => {
    const finder = new SiteFinder({ prefix: 'site/1', username: 'view-2', clientId: CLIENT });
    assert.deepEqual(finder.topics(), [`site/1/site/answers/view-2/${CLIENT}`]);
    assert.equal(finder.type('  E280 11 ', NOW), true);
    assert.equal(finder.wake(NOW), NOW + 400);
    assert.deepEqual(finder.due(NOW + 399), []);
    // Spaces around the same text are no new text: it is still waiting.
    assert.equal(finder.type('E280 11', NOW + 200), false);
    const questions = finder.due(NOW + 400);
    assert.deepEqual(questions.map((q) => [q.topic, q.responseTopic, JSON.parse(q.payload)]), [
      ['site/1/site/query', `site/1/site/answers/view-2/${CLIENT}`, { question: 'where', tag: 'E280 11' }],
      ['site/1/site/query', `site/1/site/answers/view-2/${CLIENT}`,
        { question: 'history', tag: 'E280 11', since: '2026-12-16T00:00:00.000Z', page: 0 }],
    ]);
    assert.deepEqual(finder.due(NOW + 5000), [], 'asked twice');
    // The defaults: the bridges' prefix and the page's account.
    const plain = new SiteFinder({ clientId: CLIENT });
    assert.deepEqual(plain.topics(), [`tag-monitor/site/answers/tag-monitor-view/${CLIENT}`]);
    plain.type('x', 0);
    assert.equal(plain.due(400)[0].topic, 'tag-monitor/site/query');
  });
});

test('find: each question has a short ASCII correlation id of its own, a new text new ones', () => {
  const finder = new SiteFinder({ clientId: CLIENT });
  const ids = [];
  ['E280', 'E2801', 'E280', '3008'].forEach((typed, i) => {
    finder.type(typed, i * 1000);
    ids.push(...finder.due(i * 1000 + 400).map((q) => q.correlation));
  });
  assert.equal(ids.length, 8);
  assert.equal(new Set(ids).size, 8, ids.join(' '));
  for (const id of ids) assert.match(id, /^[\x21-\x7e]{1,32}$/);
});

test('find: the history since the page\'s midnight, in UTC', () => {
  const cases = [
    ['UTC', '2026-12-16T15:00:00.000Z', '2026-12-16T00:00:00.000Z'],
    ['UTC', '2026-12-16T00:00:00.000Z', '2026-12-16T00:00:00.000Z'],
    ['America/New_York', '2026-12-16T03:00:00.000Z', '2026-12-15T05:00:00.000Z'],
    ['America/New_York', '2026-12-16T06:00:00.000Z', '2026-12-16T05:00:00.000Z'],
    ['Asia/Kolkata', '2026-12-16T20:00:00.000Z', '2026-12-16T18:30:00.000Z'],
    // The day summer time ends: 25 hours from midnight.
    ['Europe/Berlin', '2026-10-25T22:00:00.000Z', '2026-10-24T22:00:00.000Z'],
  ];
  for (const [zone, now, expected] of cases) {
    inZone(zone, () => {
      assert.equal(midnight(Date.parse(now)), expected, `${zone} ${now}`);
      const { byName } = asking('E280', Date.parse(now));
      assert.equal(JSON.parse(byName.history.payload).since, expected, `${zone} ${now}`);
    });
  }
});

test('find: each kind of answer as the panel shows it', () => {
  const rowsOf = (stays) => stays && [stays.rows.map((r) => [r.zone, r.reader, r.arrived, r.left, r.end]), stays.more];
  const cases = [
    { name: 'there now', where: where(), history: history(),
      expected: { where: ['here', 'Dock A', 'door-1', 'zone Dock A, reader door-1, since 08:00:05'],
        stays: [[['Yard', 'gate-2', '06:10:00', '07:45:30', 'departed'], ['Dock A', 'door-1', '08:00:05', 'still there', 'open']], 0],
        notes: [] } },
    { name: 'there since yesterday', where: where({ stay: { ...STAY, arrived: '2026-12-15T23:10:00Z' } }),
      expected: { where: ['here', 'Dock A', 'door-1', 'zone Dock A, reader door-1, since 2026-12-15 23:10'], notes: [ASKING] } },
    { name: 'departed', where: where({ stay: LEFT }),
      expected: { where: ['left', 'Yard', 'gate-2', 'left zone Yard (reader gate-2) at 07:45:30: departed'], notes: [ASKING] } },
    { name: 'moved', where: where({ stay: { ...LEFT, end: 'moved' } }),
      expected: { where: ['left', 'Yard', 'gate-2', 'left zone Yard (reader gate-2) at 07:45:30: moved'], notes: [ASKING] } },
    { name: 'its reader lost', where: where({ stay: { ...LEFT, end: 'reader_lost' } }),
      expected: { where: ['left', 'Yard', 'gate-2', 'left zone Yard (reader gate-2) at 07:45:30: reader lost'], notes: [ASKING] } },
    { name: 'unknown while its reader is lost', where: where({ unknown_since: '2026-12-16T10:00:00+01:00' }),
      expected: { where: ['unknown', 'Dock A', 'door-1', 'unknown: reader door-1, lost since 09:00:00'], notes: [ASKING] } },
    { name: 'no stay today', history: history({ stays: [], total: 0, pages: 0 }),
      expected: { stays: [[], 0], notes: [ASKING] } },
    { name: 'more stays than a page', history: history({ total: 250, pages: 3 }),
      expected: { stays: [[['Yard', 'gate-2', '06:10:00', '07:45:30', 'departed'], ['Dock A', 'door-1', '08:00:05', 'still there', 'open']], 248],
        notes: [ASKING] } },
    { name: 'none, said once for both', where: { question: 'where', answer: 'none', reason: 'no tag E280' },
      history: { question: 'history', answer: 'none', reason: 'no tag E280' }, expected: { notes: ['no tag E280'] } },
    { name: 'none without a reason', where: { question: 'where', answer: 'none' }, history: { question: 'history', answer: 'none' },
      expected: { notes: ['no such tag'] } },
    { name: 'ambiguous', where: { question: 'where', answer: 'ambiguous', reason: 'E280 starts 12 tags',
      candidates: [{ tid: TID_A, epc: EPC }, { tid: TID_B, epc: '' }], more: true },
    expected: { candidates: [[[TID_A, EPC], [TID_B, '']], true], notes: ['E280 starts 12 tags', ASKING] } },
    { name: 'ambiguous, all of them', where: { question: 'where', answer: 'ambiguous', candidates: [{ tid: TID_A, epc: EPC }], more: false },
      expected: { candidates: [[[TID_A, EPC]], false], notes: ['several tags match', ASKING] } },
    { name: 'refused', where: { question: 'where', answer: 'refused', reason: 'no such page' }, history: { answer: 'refused' },
      expected: { notes: ['no such page', 'the site inventory refused the question'] } },
    { name: 'busy', where: { question: 'where', answer: 'busy' }, history: { question: 'history', answer: 'busy' },
      expected: { notes: ['the site inventory is busy: it will answer when asked again'] } },
    { name: 'failed', where: { question: 'where', answer: 'failed', reason: 'database is locked' }, history: { question: 'history', answer: 'failed' },
      expected: { notes: ['the site inventory failed: database is locked', 'the site inventory failed'] } },
  ];
  for (const c of cases) {
    const { finder, panel } = answered(c.where, c.history);
    const expected = { where: null, stays: null, candidates: null, ...c.expected };
    assert.equal(panel.text, 'E280', c.name);
    assert.deepEqual(panel.where && [panel.where.status, panel.where.zone, panel.where.reader, panel.where.text], expected.where, c.name);
    assert.deepEqual(rowsOf(panel.stays), expected.stays, c.name);
    assert.deepEqual(panel.candidates && [panel.candidates.list.map((x) => [x.tid, x.epc]), panel.candidates.more], expected.candidates, c.name);
    assert.deepEqual(panel.notes, expected.notes, c.name);
    assert.equal(finder.rejected, 0, c.name);
  }
});

test('find: an answer that is not the inventory\'s is not understood, and counted', () => {
  const big = (n, make) => Array.from({ length: n }, (_, i) => make(i));
  const whereCases = [
    'not json', '', '[]', '[{"answer":"found"}]', 'null', '"found"', '42', '{}',
    { answer: 'found' },
    ...['constructor', '__proto__', 'toString', 'FOUND', 7, null].map((answer) => ({ ...where(), answer })),
    where({ question: 'history' }),
    where({ question: 7 }),
    where({ tid: 42 }),
    where({ epc: null }),
    where({ stay: [STAY] }),
    where({ stay: null }),
    where({ stay: { ...STAY, zone: null } }),
    where({ stay: { ...STAY, reader: { toString: 'x' } } }),
    where({ stay: { ...STAY, arrived: 'yesterday' } }),
    where({ stay: { ...STAY, arrived: '1' } }),
    where({ stay: { ...STAY, arrived: 1765900000000 } }),
    where({ stay: { ...STAY, end: 'gone' } }),
    where({ stay: { ...STAY, end: 'hasOwnProperty' } }),
    where({ stay: { ...STAY, left: '2026-12-16T09:00:00Z' } }),
    where({ stay: { ...LEFT, left: null } }),
    where({ stay: { ...STAY, count: -1 } }),
    where({ stay: { ...STAY, count: '12' } }),
    where({ stay: { ...STAY, rssi_max: 'loud' } }),
    where({ unknown_since: 0 }),
    where({ unknown_since: undefined }),
    // A __proto__ key is a field of its own in JSON: it lends nothing.
    `{"__proto__":{"question":"where","answer":"found","tid":"${TID_A}","epc":"${EPC}","unknown_since":null}}`,
    `{"question":"where","answer":"found","tid":"${TID_A}","epc":"${EPC}","unknown_since":null,"__proto__":{"stay":${JSON.stringify(STAY)}}}`,
    { question: 'where', answer: 'none', reason: 7 },
    { question: 'where', answer: 'ambiguous', candidates: 'all', more: false },
    { question: 'where', answer: 'ambiguous', candidates: [{ tid: 1, epc: EPC }], more: false },
    { question: 'where', answer: 'ambiguous', candidates: [null], more: false },
    { question: 'where', answer: 'ambiguous', candidates: [] },
    `{"question":"where","answer":"none","reason":"${'x'.repeat(1 << 20)}"}`,
  ];
  const historyCases = [
    history({ stays: 'all' }),
    history({ stays: { 0: STAY, length: 1 } }),
    history({ total: 1 }),
    history({ total: 2.5 }),
    history({ total: '2' }),
    history({ page: -1 }),
    history({ page: 2, pages: 1 }),
    history({ pages: null }),
    history({ since: 'midnight' }),
    history({ until: 5 }),
    history({ stays: [LEFT, { ...STAY, left: 'later' }] }),
    history({ stays: [...big(99, () => STAY), '<script>alert(1)</script>'], total: 100 }),
  ];
  const cases = [...whereCases.map((payload) => ['where', payload]), ...historyCases.map((payload) => ['history', payload])];
  for (const [question, payload] of cases) {
    const label = `${question}: ${text(payload).slice(0, 150)}`;
    const { finder, panel } = answered(question === 'where' ? payload : undefined, question === 'history' ? payload : undefined);
    assert.equal(panel.where, null, label);
    assert.equal(panel.stays, null, label);
    assert.equal(panel.candidates, null, label);
    assert.deepEqual(panel.notes, question === 'where' ? [NOT_UNDERSTOOD, ASKING] : [ASKING, NOT_UNDERSTOOD], label);
    assert.equal(finder.rejected, 1, label);
    assert.equal(finder.ignored, 0, label);
  }
});

test('find: large and odd answers are shown bounded, their texts as they are but clipped', () => {
  const hostile = '<img src=x onerror="window.__pwned=1">';
  const many = Array.from({ length: 5000 }, (_, i) => ({ ...STAY, zone: `zone-${i}` }));
  {
    const { panel } = answered(undefined, history({ stays: many, total: 5000, pages: 50 }));
    assert.equal(panel.stays.rows.length, 100);
    assert.equal(panel.stays.rows[99].zone, 'zone-99');
    assert.equal(panel.stays.more, 4900);
  }
  {
    const candidates = Array.from({ length: 50 }, (_, i) => ({ tid: `TID-${i}`, epc: `EPC-${i}` }));
    const { panel } = answered({ question: 'where', answer: 'ambiguous', candidates, more: false });
    assert.deepEqual(panel.candidates.list.map((c) => c.tid), ['TID-0', 'TID-1', 'TID-2', 'TID-3', 'TID-4', 'TID-5', 'TID-6', 'TID-7', 'TID-8', 'TID-9']);
    assert.equal(panel.candidates.more, true);
  }
  {
    const long = 'Z'.repeat(100000);
    const { panel } = answered(where({ stay: { ...STAY, zone: long, reader: hostile } }), history({ stays: [{ ...STAY, zone: hostile }], total: 1 }));
    assert.equal(panel.where.zone, `${'Z'.repeat(199)}…`);
    assert.equal(panel.where.reader, hostile);
    assert.equal(panel.where.text, `zone ${'Z'.repeat(199)}…, reader ${hostile}, since 08:00:05`);
    assert.equal(panel.stays.rows[0].zone, hostile);
  }
  {
    const { panel } = answered({ question: 'where', answer: 'none', reason: `${hostile}${'r'.repeat(500)}` });
    assert.deepEqual(panel.notes, [`${hostile}${'r'.repeat(200 - hostile.length - 1)}…`, ASKING]);
  }
  // The text asked, too, is clipped for the panel (not for the question).
  const { finder, byName } = asking('T'.repeat(300), NOW);
  assert.equal(JSON.parse(byName.where.payload).tag, 'T'.repeat(300));
  assert.equal(finder.panel(NOW).text, `${'T'.repeat(199)}…`);
});

test('find: only answers to the latest questions count', () => {
  const cases = [
    { name: 'an answer to the questions of a text since changed', act: (finder, old) => {
      finder.type('E2801', NOW);
      finder.due(NOW + 400);
      return finder.handle(text(where()), old.where.correlation);
    }, panel: { notes: [ASKING], where: null } },
    { name: 'no correlation data', act: (finder) => finder.handle(text(where()), null), panel: { notes: [ASKING], where: null } },
    { name: 'an id never asked', act: (finder) => finder.handle(text(where()), 'find-99'), panel: { notes: [ASKING], where: null } },
    { name: 'a where answer under the history id is not understood, not ignored', ignored: 0, rejected: 1, applied: true,
      act: (finder, old) => finder.handle(text(where()), old.history.correlation), panel: { notes: [ASKING, NOT_UNDERSTOOD], where: null } },
    { name: 'a second answer to a question answered', ignored: 1, act: (finder, old) => {
      finder.handle(text(where()), old.where.correlation);
      return finder.handle(text(where({ stay: LEFT })), old.where.correlation);
    }, panel: { notes: [ASKING], where: 'Dock A' } },
    { name: 'an answer after the text was cleared', act: (finder, old) => {
      finder.type('   ', NOW);
      return finder.handle(text(where()), old.where.correlation);
    }, panel: null },
  ];
  for (const c of cases) {
    inZone('UTC', () => {
      const { finder, byName } = asking('E280', NOW - 1000);
      const applied = c.act(finder, byName);
      assert.equal(applied, c.applied || false, c.name);
      assert.equal(finder.ignored, c.ignored !== undefined ? c.ignored : 1, c.name);
      assert.equal(finder.rejected, c.rejected || 0, c.name);
      const panel = finder.panel(NOW + 500);
      if (c.panel === null) {
        assert.equal(panel, null, c.name);
      } else {
        assert.deepEqual(panel.notes.sort(), c.panel.notes.sort(), c.name);
        assert.equal(panel.where && panel.where.zone, c.panel.where, c.name);
      }
    });
  }
});

test('find: no answer within 5 s is said; an answer that comes later still counts', () => {
  inZone('UTC', () => {
    const at = NOW;
    const { finder, byName } = asking('E280', at);
    assert.equal(finder.wake(at), at + 5000);
    const cases = [
      [at + 4999, [ASKING], true],
      [at + 5000, [NOT_ANSWERED], false],
      [at + 60000, [NOT_ANSWERED], false],
    ];
    for (const [now, notes, waiting] of cases) {
      const panel = finder.panel(now);
      assert.deepEqual([panel.notes, panel.waiting], [notes, waiting], `${now - at} ms`);
    }
    assert.equal(finder.wake(at + 5000), null);
    // The where answer came, the history did not.
    finder.handle(text(where()), byName.where.correlation);
    assert.equal(finder.wake(at + 100), at + 5000);
    assert.deepEqual(finder.panel(at + 4000).notes, [ASKING]);
    const late = finder.panel(at + 5000);
    assert.deepEqual([late.where.zone, late.notes], ['Dock A', [NOT_ANSWERED]]);
    finder.handle(text(history()), byName.history.correlation);
    const all = finder.panel(at + 7000);
    assert.deepEqual([all.notes, all.waiting, all.stays.rows.length], [[], false, 2]);
    assert.equal(finder.wake(at + 100), null);
    // Cleared: nothing to show, nothing to wait for.
    finder.type('', at + 8000);
    assert.equal(finder.panel(at + 8000), null);
    assert.equal(finder.wake(at + 8000), null);
    assert.deepEqual(finder.due(at + 9000), []);
  });
});
