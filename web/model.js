// The live view's model: the bridges' MQTT messages in, per reader the tags
// present and the ones that just left, moves across readers and read rates
// out. No DOM and no network here, so that node --test drives it with tables
// of messages; the page loads it as a classic script (the broker serves files
// without a MIME type, which rules out modules).
(function (root) {
  'use strict';

  // Reads per second are averaged over this many one-second buckets.
  const RATE_SECONDS = 5;
  const KINDS = new Set(['present', 'status', 'events', 'sightings']);

  // Counts events in one-second slots: the RATE_SECONDS whole seconds before
  // now, and the second under way. Each slot knows its second, so a slot
  // left from long ago counts for nothing.
  const SLOTS = RATE_SECONDS + 1;
  class RateCounter {
    constructor() {
      this.counts = new Array(SLOTS).fill(0);
      this.seconds = new Array(SLOTS).fill(-Infinity);
    }

    add(nowMs) {
      const second = Math.floor(nowMs / 1000);
      const slot = ((second % SLOTS) + SLOTS) % SLOTS;
      if (this.seconds[slot] !== second) {
        if (second < this.seconds[slot]) return; // older than the window
        this.seconds[slot] = second;
        this.counts[slot] = 0;
      }
      this.counts[slot] += 1;
    }

    // Per second, over the last RATE_SECONDS whole seconds before nowMs.
    rate(nowMs) {
      const second = Math.floor(nowMs / 1000);
      let sum = 0;
      for (let slot = 0; slot < SLOTS; slot++) {
        if (this.seconds[slot] >= second - RATE_SECONDS && this.seconds[slot] < second) sum += this.counts[slot];
      }
      return sum / RATE_SECONDS;
    }
  }

  // The bridge's ISO 8601 time as milliseconds, or null when it is none.
  function parseTime(value) {
    if (typeof value !== 'string') {
      return null;
    }
    const ms = Date.parse(value);
    return Number.isFinite(ms) ? ms : null;
  }

  function text(value) {
    return typeof value === 'string' ? value : null;
  }

  function number(value) {
    return typeof value === 'number' && Number.isFinite(value) ? value : null;
  }

  // prefix/NAME/KIND -> {reader, kind}, or null for any other topic. The
  // prefix may have levels of its own; NAME is one level, whatever it holds.
  function parseTopic(prefix, topic) {
    if (typeof topic !== 'string' || !topic.startsWith(prefix + '/')) {
      return null;
    }
    const rest = topic.slice(prefix.length + 1).split('/');
    if (rest.length !== 2 || rest[0] === '' || !KINDS.has(rest[1])) {
      return null;
    }
    return { reader: rest[0], kind: rest[1] };
  }

  class LiveModel {
    // departedMs: how long a departed tag stays (greyed) before it goes.
    constructor(options) {
      const settings = options || {};
      this.prefix = settings.prefix || 'tag-monitor';
      this.departedMs = settings.departedMs !== undefined ? settings.departedMs : 60000;
      this.broker = 'reconnecting';
      this.readers = new Map();
      // TID -> {reader, at}: where each tag was seen last, across readers.
      this.lastSeen = new Map();
      this.rejected = 0;
    }

    topics() {
      return ['present', 'status', 'events', 'sightings'].map((kind) => `${this.prefix}/+/${kind}`);
    }

    setBroker(state) {
      this.broker = state;
    }

    reader(name) {
      let reader = this.readers.get(name);
      if (!reader) {
        reader = { name, status: null, since: null, statusTime: null, tags: new Map(), reads: new RateCounter() };
        this.readers.set(name, reader);
      }
      return reader;
    }

    tag(reader, tid) {
      let tag = reader.tags.get(tid);
      if (!tag) {
        tag = {
          tid, epc: null, rssi: null, firstSeen: null, lastSeen: null, count: 0,
          state: 'present', stateAt: null, departedAt: null, reads: new RateCounter(),
        };
        reader.tags.set(tid, tag);
      }
      return tag;
    }

    // Notes that tid was seen at reader at the bridge's time at (ms); a tag
    // seen last at another reader before has moved here.
    seen(readerName, tid, at) {
      const last = this.lastSeen.get(tid);
      if (!last || at === null || last.at === null || at >= last.at) {
        this.lastSeen.set(tid, { reader: readerName, at });
      }
    }

    // Takes one message; nowMs is the local time it arrived. Returns whether
    // the model changed. A message that is not what the bridge sends changes
    // nothing and is counted in rejected.
    handle(topic, payload, nowMs) {
      const where = parseTopic(this.prefix, topic);
      let message = null;
      if (where) {
        try {
          message = JSON.parse(typeof payload === 'string' ? payload : String(payload));
        } catch (error) {
          message = null;
        }
      }
      if (!where || message === null || typeof message !== 'object' || Array.isArray(message)) {
        this.rejected += 1;
        return false;
      }
      const known = this.readers.has(where.reader);
      const reader = this.reader(where.reader);
      const handlers = {
        present: () => this.onPresent(reader, message, nowMs),
        status: () => this.onStatus(reader, message),
        events: () => this.onEvent(reader, message, nowMs),
        sightings: () => this.onSighting(reader, message, nowMs),
      };
      if (!handlers[where.kind]()) {
        if (!known) this.readers.delete(where.reader);
        this.rejected += 1;
        return false;
      }
      return true;
    }

    // Copies what the bridge knows of a tag into the model's record.
    update(tag, fields) {
      const epc = text(fields.epc);
      const rssi = number(fields.rssi);
      const first = parseTime(fields.first_seen);
      const last = parseTime(fields.last_seen !== undefined ? fields.last_seen : fields.time);
      const count = number(fields.count);
      if (epc !== null) tag.epc = epc;
      if (first !== null && (tag.firstSeen === null || first < tag.firstSeen)) tag.firstSeen = first;
      if (last !== null && (tag.lastSeen === null || last >= tag.lastSeen)) {
        tag.lastSeen = last;
        if (rssi !== null) tag.rssi = rssi;
      } else if (tag.rssi === null && rssi !== null) {
        tag.rssi = rssi;
      }
      if (tag.firstSeen === null) tag.firstSeen = tag.lastSeen;
      if (count !== null && count > tag.count) tag.count = count;
    }

    // Makes the tag present unless it departed after `at` (a message
    // overtaken by a later departure).
    arrive(tag, at) {
      if (tag.state === 'departed' && at !== null && tag.stateAt !== null && at <= tag.stateAt) {
        return;
      }
      if (tag.state !== 'present') {
        tag.state = 'present';
        tag.stateAt = at;
        tag.departedAt = null;
      } else if (tag.stateAt === null || (at !== null && at > tag.stateAt)) {
        tag.stateAt = at;
      }
    }

    depart(tag, at, nowMs) {
      if (tag.state === 'present' && (at === null || tag.stateAt === null || at >= tag.stateAt)) {
        tag.state = 'departed';
        tag.stateAt = at;
        tag.departedAt = nowMs;
      }
    }

    validTid(tid) {
      return typeof tid === 'string' && tid !== '';
    }

    // The retained set of tags present at a reader when it was published: a
    // page that opens late shows it at once.
    onPresent(reader, message, nowMs) {
      const at = parseTime(message.time);
      if (!Array.isArray(message.tags)) {
        return false;
      }
      const listed = new Set();
      for (const entry of message.tags) {
        if (!entry || typeof entry !== 'object' || !this.validTid(entry.tid)) {
          continue;
        }
        listed.add(entry.tid);
        const tag = this.tag(reader, entry.tid);
        this.update(tag, entry);
        this.arrive(tag, at);
        this.seen(reader.name, entry.tid, tag.lastSeen);
      }
      for (const tag of reader.tags.values()) {
        if (!listed.has(tag.tid)) {
          this.depart(tag, at, nowMs);
        }
      }
      return true;
    }

    onStatus(reader, message) {
      const state = text(message.state);
      if (state === null) {
        return false;
      }
      reader.status = state;
      reader.since = parseTime(message.since);
      reader.statusTime = parseTime(message.time);
      return true;
    }

    onEvent(reader, message, nowMs) {
      if (!this.validTid(message.tid) || (message.event !== 'arrived' && message.event !== 'departed')) {
        return false;
      }
      const tag = this.tag(reader, message.tid);
      this.update(tag, message);
      const at = parseTime(message.time);
      if (message.event === 'arrived') {
        this.arrive(tag, at);
        this.seen(reader.name, message.tid, tag.lastSeen);
      } else {
        this.depart(tag, at, nowMs);
      }
      return true;
    }

    onSighting(reader, message, nowMs) {
      if (!this.validTid(message.tid)) {
        return false;
      }
      const tag = this.tag(reader, message.tid);
      this.update(tag, message);
      tag.count = Math.max(tag.count, 1);
      this.arrive(tag, parseTime(message.time));
      tag.reads.add(nowMs);
      reader.reads.add(nowMs);
      this.seen(reader.name, message.tid, parseTime(message.time));
      return true;
    }

    // Drops the departed tags whose time is up. Returns whether any went.
    expire(nowMs) {
      let changed = false;
      for (const reader of this.readers.values()) {
        for (const [tid, tag] of reader.tags) {
          if (tag.state === 'departed' && nowMs - tag.departedAt >= this.departedMs) {
            reader.tags.delete(tid);
            changed = true;
          }
        }
      }
      for (const [tid, last] of this.lastSeen) {
        const reader = this.readers.get(last.reader);
        if (!reader || !reader.tags.has(tid)) {
          let anywhere = false;
          for (const other of this.readers.values()) {
            if (other.tags.has(tid)) {
              anywhere = true;
              break;
            }
          }
          if (!anywhere) this.lastSeen.delete(tid);
        }
      }
      return changed;
    }

    // What the page shows: readers by name, each with its tags, present
    // first, then the most recently seen first. A tag's row names the reader
    // it was seen at last when that is another one (it moved there), and the
    // one it came from when it moved here.
    view(nowMs) {
      const readers = [...this.readers.values()].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
      return {
        broker: this.broker,
        readers: readers.map((reader) => {
          const tags = [...reader.tags.values()].map((tag) => {
            const last = this.lastSeen.get(tag.tid);
            const movedTo = last && last.reader !== reader.name ? last.reader : null;
            let movedFrom = null;
            if (!movedTo) {
              for (const other of this.readers.values()) {
                const there = other !== reader ? other.tags.get(tag.tid) : undefined;
                if (there && (movedFrom === null || there.lastSeen > movedFrom.lastSeen)) {
                  movedFrom = { reader: other.name, lastSeen: there.lastSeen };
                }
              }
            }
            return {
              tid: tag.tid,
              epc: tag.epc,
              rssi: tag.rssi,
              count: tag.count,
              rate: tag.reads.rate(nowMs),
              firstSeen: tag.firstSeen,
              lastSeen: tag.lastSeen,
              state: tag.state,
              movedTo,
              movedFrom: movedFrom ? movedFrom.reader : null,
            };
          });
          tags.sort((a, b) => {
            if (a.state !== b.state) return a.state === 'present' ? -1 : 1;
            // By the second, so that tags read over and over do not swap
            // places on every read.
            const secondA = Math.floor((a.lastSeen || 0) / 1000);
            const secondB = Math.floor((b.lastSeen || 0) / 1000);
            if (secondA !== secondB) return secondB - secondA;
            return a.tid < b.tid ? -1 : a.tid > b.tid ? 1 : 0;
          });
          return {
            name: reader.name,
            status: reader.status,
            since: reader.since,
            present: tags.filter((tag) => tag.state === 'present').length,
            rate: reader.reads.rate(nowMs),
            tags,
          };
        }),
      };
    }
  }

  const api = { LiveModel, RateCounter, parseTopic, parseTime, RATE_SECONDS };
  if (typeof module === 'object' && module.exports) {
    module.exports = api;
  } else {
    root.TagMonitorModel = api;
  }
})(typeof self !== 'undefined' ? self : this);
