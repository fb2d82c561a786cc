// The live view's model: the bridges' MQTT messages in, per reader the tags
// present and the ones that just left, the latest arrivals and departures,
// moves across readers and read rates out. No DOM and no network here, so
// that node --test drives it with tables of messages; the page loads it as a
// classic script (the broker serves files without a MIME type, which rules
// out modules).
//
// Sized for a large site: a sighting costs the same however many tags are
// present, the page asks only for the rows it shows, and the order of a
// reader's rows is kept as tags come and go instead of sorted on each render.
(function (root) {
  'use strict';

  // Reads per second are averaged over at most this many one-second buckets.
  const RATE_SECONDS = 5;
  // How many of the latest arrivals and departures each reader keeps.
  const LOG_SIZE = 50;
  const KINDS = new Set(['present', 'status', 'events', 'sightings']); // and present/N, the pages
  // States in which the bridge cannot reach its reader.
  const UNREACHABLE = new Set(['connect-failed', 'lost']);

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

    // Per second, over the whole seconds before nowMs of the last
    // RATE_SECONDS that began at or after sinceMs (when counting began: a
    // second only partly watched would make the rate look low). null while
    // there is no such second: nothing is known yet.
    rate(nowMs, sinceMs) {
      const second = Math.floor(nowMs / 1000);
      const first = Math.max(second - RATE_SECONDS,
        sinceMs === undefined || sinceMs === null ? -Infinity : Math.ceil(sinceMs / 1000));
      if (first >= second) return null;
      let sum = 0;
      for (let slot = 0; slot < SLOTS; slot++) {
        if (this.seconds[slot] >= first && this.seconds[slot] < second) sum += this.counts[slot];
      }
      return sum / (second - first);
    }
  }

  // What a tag not read since the page opened counts: nothing. Shared, so
  // that 100,000 tags from a present set cost no counter each.
  const NO_READS = new RateCounter();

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

  // Where a message stands in its reader's history: within one run of a
  // bridge by `seq` (the publisher's clock may step; its counting does not),
  // across runs, or where a message has no `seq`, by `time`.
  function orderOf(message, time) {
    return {
      run: text(message.run),
      seq: number(message.seq),
      time: time !== undefined ? time : parseTime(message.time),
    };
  }
  // < 0, 0 or > 0 as a comes before, with or after b; null when unknown.
  function compareOrder(a, b) {
    if (!a || !b) return null;
    if (a.run !== null && a.run === b.run && a.seq !== null && b.seq !== null) return a.seq - b.seq;
    if (a.time !== null && b.time !== null) return a.time - b.time;
    return null;
  }

  // prefix/NAME/KIND -> {reader, kind}, or null for any other topic. The
  // prefix may have levels of its own; NAME is one level, whatever it holds.
  function parseTopic(prefix, topic) {
    if (typeof topic !== 'string' || !topic.startsWith(prefix + '/')) {
      return null;
    }
    const rest = topic.slice(prefix.length + 1).split('/');
    // A page of the present set: PREFIX/READER/present/N.
    if (rest.length === 3 && rest[0] !== '' && rest[1] === 'present' && /^(0|[1-9][0-9]{0,8})$/.test(rest[2])) {
      return { reader: rest[0], kind: 'page', page: Number(rest[2]) };
    }
    if (rest.length !== 2 || rest[0] === '' || !KINDS.has(rest[1])) {
      return null;
    }
    return { reader: rest[0], kind: rest[1] };
  }

  const pad = (n) => String(n).padStart(2, '0');
  // HH:MM:SS (or HH:MM) in the page's time zone; '' for no time.
  function clock(ms, seconds) {
    if (ms === null || ms === undefined) return '';
    const d = new Date(ms);
    const minutes = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
    return seconds === false ? minutes : `${minutes}:${pad(d.getSeconds())}`;
  }

  // A reader's state in words, as the page shows it.
  function statusText(reader) {
    if (reader.status === null) return 'no status yet';
    if (UNREACHABLE.has(reader.status) && reader.attempts !== null) {
      const attempts = `${reader.attempts} attempt${reader.attempts === 1 ? '' : 's'}`;
      return reader.since !== null ? `unreachable since ${clock(reader.since, false)}, ${attempts}` : `unreachable, ${attempts}`;
    }
    if (reader.since === null) return reader.status;
    // A last will carries no time: say that the time is when the page heard.
    return reader.sinceHeard ? `${reader.status}, heard at ${clock(reader.since)}` : `${reader.status} since ${clock(reader.since)}`;
  }

  // A rate as the page shows it: a dash until a whole second was watched.
  function rateText(rate) {
    return rate === null ? '—' : rate.toFixed(1);
  }

  class LiveModel {
    // departedMs: how long a departed tag stays (greyed) before it goes.
    constructor(options) {
      const settings = options || {};
      this.prefix = settings.prefix || 'tag-monitor';
      this.departedMs = settings.departedMs !== undefined ? settings.departedMs : 60000;
      // Nothing has failed yet: 'reconnecting' only once an attempt has.
      this.broker = 'connecting';
      // When the page began to receive what it counts in rates.
      this.countingSince = null;
      this.readers = new Map();
      // TID -> {reader, order}: where each tag was seen last, across readers.
      this.lastSeen = new Map();
      this.rejected = 0;
      // Grows on every change of what rows exist, their order or state, a
      // reader's state, or the arrivals and departures: what the page must
      // show at once. Figures (RSSI, rates, times) change without it.
      this.version = 0;
    }

    topics() {
      return ['present', 'present/+', 'status', 'events', 'sightings'].map((kind) => `${this.prefix}/+/${kind}`);
    }

    // 'connected' (from nowMs on, what arrives is counted), 'reconnecting'.
    setBroker(state, nowMs) {
      if (state === 'connected') this.countingSince = nowMs !== undefined ? nowMs : null;
      if (this.broker !== state) this.version += 1;
      this.broker = state;
    }

    reader(name) {
      let reader = this.readers.get(name);
      if (!reader) {
        reader = {
          name, status: null, since: null, sinceHeard: false, statusTime: null, attempts: null,
          // TID -> tag, in the order the tags arrived and departed: the
          // page's order, newest last, kept without sorting.
          present: new Map(), departed: new Map(),
          // The present set's summary ({run, pages}) and pages (N -> {run, tids}).
          summary: null, pages: new Map(),
          log: [], reads: new RateCounter(), cache: null, version: 0,
        };
        this.readers.set(name, reader);
        this.version += 1;
      }
      return reader;
    }

    changed(reader) {
      reader.version += 1;
      this.version += 1;
    }

    tagOf(reader, tid) {
      return reader.present.get(tid) || reader.departed.get(tid) || null;
    }

    newTag(tid) {
      return {
        tid, epc: null, rssi: null, firstSeen: null, lastSeen: null, count: 0, figures: null,
        state: null, order: null, arrivedAt: null, departedAt: null, reads: NO_READS,
        // The texts of the times last parsed: a present set repeats them.
        firstText: null, lastText: null,
      };
    }

    // Notes that tid was seen at reader at order (run, seq, time); a tag
    // seen last at another reader before has moved here.
    seen(readerName, tid, run, seq, time) {
      const last = this.lastSeen.get(tid);
      const order = { reader: readerName, run, seq, time };
      const compared = last ? compareOrder(order, last) : null;
      if (!last || compared === null || compared >= 0) this.lastSeen.set(tid, order);
    }

    // Takes one message; nowMs is the local time it arrived. Returns whether
    // the model changed. A message that is not what the bridge sends changes
    // nothing and is counted in rejected.
    handle(topic, payload, nowMs) {
      const where = parseTopic(this.prefix, topic);
      let message = null;
      if (where && where.kind === 'page' && String(payload) === '') {
        message = { cleared: true }; // an empty retained message: the page is gone
      } else if (where) {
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
        page: () => this.onPage(reader, where.page, message, nowMs),
        status: () => this.onStatus(reader, message, nowMs),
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

    // Copies what the bridge knows of a tag into the model's record; the
    // latest figures are those of the latest message by its order.
    update(tag, fields, order) {
      const epc = text(fields.epc);
      const rssi = number(fields.rssi);
      const lastText = fields.last_seen !== undefined ? fields.last_seen : fields.time;
      const first = fields.first_seen === tag.firstText ? null : parseTime(fields.first_seen);
      const last = lastText === tag.lastText ? tag.lastSeen : parseTime(lastText);
      if (first !== null) tag.firstText = fields.first_seen;
      if (last !== null) tag.lastText = lastText;
      const count = number(fields.count);
      const compared = compareOrder(order, tag.figures);
      if (compared === null || compared >= 0) {
        if (epc !== null) tag.epc = epc;
        if (rssi !== null) tag.rssi = rssi;
        if (last !== null) tag.lastSeen = last;
        tag.figures = order;
      } else if (tag.rssi === null && rssi !== null) {
        tag.rssi = rssi;
      }
      if (first !== null && (tag.firstSeen === null || first < tag.firstSeen)) tag.firstSeen = first;
      if (tag.firstSeen === null) tag.firstSeen = tag.lastSeen;
      if (count !== null && count > tag.count) tag.count = count;
    }

    remember(reader, kind, tag, at, nowMs) {
      reader.log.unshift({ kind, tid: tag.tid, epc: tag.epc, at: at !== null ? at : nowMs });
      if (reader.log.length > LOG_SIZE) reader.log.length = LOG_SIZE;
    }

    // Makes the tag present unless it departed at or after `order` (a
    // message overtaken by a later departure). Returns whether it arrived.
    arrive(reader, tag, order, nowMs, quiet) {
      const compared = compareOrder(order, tag.order);
      if (tag.state === 'departed' && compared !== null && compared <= 0) {
        return false;
      }
      if (tag.state === 'present') {
        if (compared === null || compared > 0) tag.order = order;
        return false;
      }
      reader.departed.delete(tag.tid);
      reader.present.set(tag.tid, tag);
      tag.state = 'present';
      tag.order = order;
      tag.arrivedAt = order.time;
      tag.departedAt = null;
      if (!quiet) this.remember(reader, 'arrived', tag, order.time, nowMs);
      this.changed(reader);
      return true;
    }

    depart(reader, tag, order, nowMs) {
      const compared = compareOrder(order, tag.order);
      if (tag.state !== 'present' || (compared !== null && compared < 0)) return;
      reader.present.delete(tag.tid);
      reader.departed.set(tag.tid, tag);
      tag.state = 'departed';
      tag.order = order;
      tag.departedAt = nowMs;
      this.remember(reader, 'departed', tag, order.time, nowMs);
      this.changed(reader);
    }

    validTid(tid) {
      return typeof tid === 'string' && tid !== '';
    }

    // The retained present set comes as a summary ({run, count, pages}) and
    // pages PREFIX/READER/present/N of its tags: a page that opens late shows
    // it at once. Everything the model knows of the set's messages is in
    // these methods. A page counts while it is of the summary's run and
    // below its number of pages (or no summary came yet); a tag that leaves
    // a page, and is on no other, has departed.
    onPresent(reader, message, nowMs) {
      if (typeof message.run !== 'string' || !Number.isInteger(message.pages) || message.pages < 0) {
        return false;
      }
      reader.summary = { run: message.run, pages: message.pages };
      const order = orderOf(message);
      for (const [n, page] of [...reader.pages]) {
        if (!this.pageCounts(reader, n, page)) {
          reader.pages.delete(n);
          this.departUnlisted(reader, page.tids, order, nowMs);
        }
      }
      return true;
    }

    pageCounts(reader, n, page) {
      return reader.summary === null || (page.run === reader.summary.run && n < reader.summary.pages);
    }

    // Tags of tids on no page now have departed.
    departUnlisted(reader, tids, order, nowMs) {
      for (const tid of tids) {
        let listed = false;
        for (const page of reader.pages.values()) {
          if (page.tids.has(tid)) {
            listed = true;
            break;
          }
        }
        const tag = reader.present.get(tid);
        if (!listed && tag) this.depart(reader, tag, order, nowMs);
      }
    }

    // Tags new to the page arrive in the order of their first sighting; they
    // are not arrivals the page saw, so they stay out of the list of latest
    // arrivals.
    onPage(reader, n, message, nowMs) {
      const before = reader.pages.get(n);
      const order = orderOf(message);
      if (message.cleared) {
        reader.pages.delete(n);
        if (before) this.departUnlisted(reader, before.tids, order, nowMs);
        return true;
      }
      if (typeof message.run !== 'string' || !Array.isArray(message.tags)) {
        return false;
      }
      const listed = new Set();
      const page = { run: message.run, tids: listed };
      for (const entry of message.tags) {
        if (entry && typeof entry === 'object' && this.validTid(entry.tid)) listed.add(entry.tid);
      }
      reader.pages.set(n, page);
      if (!this.pageCounts(reader, n, page)) {
        reader.pages.delete(n);
        if (before) this.departUnlisted(reader, before.tids, order, nowMs);
        return true;
      }
      const newcomers = [];
      const done = new Set();
      for (const entry of message.tags) {
        if (!entry || typeof entry !== 'object' || !this.validTid(entry.tid) || done.has(entry.tid)) {
          continue;
        }
        done.add(entry.tid);
        let tag = this.tagOf(reader, entry.tid);
        if (!tag) {
          tag = this.newTag(entry.tid);
          this.update(tag, entry, order);
          newcomers.push(tag);
          continue;
        }
        this.update(tag, entry, order);
        this.arrive(reader, tag, order, nowMs, false);
        this.seen(reader.name, entry.tid, null, null, tag.lastSeen);
      }
      const key = (tag) => tag.firstSeen === null ? -Infinity : tag.firstSeen;
      newcomers.sort((a, b) => key(a) - key(b) || (a.lastSeen || 0) - (b.lastSeen || 0) || (a.tid < b.tid ? -1 : 1));
      for (const tag of newcomers) {
        this.arrive(reader, tag, order, nowMs, true);
        this.seen(reader.name, tag.tid, null, null, tag.lastSeen);
      }
      if (before) {
        this.departUnlisted(reader, [...before.tids].filter((tid) => !listed.has(tid)), order, nowMs);
      }
      return true;
    }

    // A status replaces the one before. One without `since` (the bridge's
    // last will, made before it connected, carries no time) is dated when
    // the page heard it.
    onStatus(reader, message, nowMs) {
      const state = text(message.state);
      if (state === null) {
        return false;
      }
      const since = parseTime(message.since);
      const attempts = number(message.attempts);
      if (since !== null) {
        reader.since = since;
        reader.sinceHeard = false;
      } else if (state !== reader.status || !reader.sinceHeard) {
        reader.since = nowMs;
        reader.sinceHeard = true;
      }
      if (state !== reader.status || attempts !== reader.attempts) this.changed(reader);
      reader.status = state;
      reader.attempts = attempts;
      reader.statusTime = parseTime(message.time);
      return true;
    }

    onEvent(reader, message, nowMs) {
      if (!this.validTid(message.tid) || (message.event !== 'arrived' && message.event !== 'departed')) {
        return false;
      }
      const order = orderOf(message);
      const tag = this.tagOf(reader, message.tid) || this.newTag(message.tid);
      this.update(tag, message, order);
      if (message.event === 'arrived') {
        this.arrive(reader, tag, order, nowMs, false);
        this.seen(reader.name, message.tid, order.run, order.seq, order.time);
      } else if (tag.state === null) {
        // Departed before the page knew of it: shown greyed all the same.
        tag.state = 'present';
        tag.order = order;
        reader.present.set(tag.tid, tag);
        this.depart(reader, tag, order, nowMs);
      } else {
        this.depart(reader, tag, order, nowMs);
      }
      return true;
    }

    onSighting(reader, message, nowMs) {
      if (!this.validTid(message.tid)) {
        return false;
      }
      const order = orderOf(message);
      const tag = this.tagOf(reader, message.tid) || this.newTag(message.tid);
      this.update(tag, message, order);
      tag.count = Math.max(tag.count, 1);
      this.arrive(reader, tag, order, nowMs, false);
      if (tag.reads === NO_READS) tag.reads = new RateCounter();
      tag.reads.add(nowMs);
      reader.reads.add(nowMs);
      this.seen(reader.name, message.tid, order.run, order.seq, order.time);
      return true;
    }

    // Drops the departed tags whose time is up (the oldest departures come
    // first). Returns whether any went.
    expire(nowMs) {
      let changed = false;
      for (const reader of this.readers.values()) {
        for (const [tid, tag] of reader.departed) {
          if (nowMs - tag.departedAt < this.departedMs) break;
          reader.departed.delete(tid);
          this.forget(tid);
          this.changed(reader);
          changed = true;
        }
      }
      return changed;
    }

    // Forgets where a tag was seen last once no reader shows it.
    forget(tid) {
      for (const reader of this.readers.values()) {
        if (this.tagOf(reader, tid)) return;
      }
      this.lastSeen.delete(tid);
    }

    // Readers by name, each with its figures (not its rows).
    summary(nowMs) {
      const readers = [...this.readers.values()].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
      return {
        broker: this.broker,
        readers: readers.map((reader) => ({
          name: reader.name,
          status: reader.status,
          since: reader.since,
          attempts: reader.attempts,
          statusText: statusText(reader),
          present: reader.present.size,
          departed: reader.departed.size,
          rate: reader.reads.rate(nowMs, this.countingSince),
          log: reader.log,
        })),
      };
    }

    // A reader's tags in the page's order: present first, the latest
    // arrival first, then those that left, the latest departure first. A
    // tag read again keeps its place. query keeps the tags whose TID or EPC
    // holds it (any case). Kept until the reader's rows change.
    ordered(name, query) {
      const reader = this.readers.get(name);
      if (!reader) return [];
      const wanted = (query || '').trim().toUpperCase();
      if (reader.cache && reader.cache.version === reader.version && reader.cache.query === wanted) {
        return reader.cache.tags;
      }
      const tags = [];
      const add = (map) => {
        const all = [...map.values()];
        for (let i = all.length - 1; i >= 0; i--) {
          const tag = all[i];
          if (wanted === '' || tag.tid.toUpperCase().includes(wanted) || (tag.epc !== null && tag.epc.toUpperCase().includes(wanted))) {
            tags.push(tag);
          }
        }
      };
      add(reader.present);
      add(reader.departed);
      reader.cache = { version: reader.version, query: wanted, tags };
      return tags;
    }

    // One tag's row. It names the reader the tag was seen at last when that
    // is another one (it moved there), and the one it came from when it
    // moved here.
    row(name, tag, nowMs) {
      const last = this.lastSeen.get(tag.tid);
      const movedTo = last && last.reader !== name ? last.reader : null;
      let movedFrom = null;
      if (!movedTo) {
        for (const other of this.readers.values()) {
          const there = other.name !== name ? this.tagOf(other, tag.tid) : null;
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
        rate: tag.reads.rate(nowMs, this.countingSince),
        firstSeen: tag.firstSeen,
        lastSeen: tag.lastSeen,
        state: tag.state,
        movedTo,
        movedFrom: movedFrom ? movedFrom.reader : null,
      };
    }

    // Everything at once, every row of every reader: for tests and small
    // sites; the page asks for the rows in view instead.
    view(nowMs, query) {
      const summary = this.summary(nowMs);
      for (const reader of summary.readers) {
        reader.tags = this.ordered(reader.name, query).map((tag) => this.row(reader.name, tag, nowMs));
      }
      return summary;
    }
  }

  // The Find box's questions to the site inventory, through the broker
  // (docs/inventory.md, "Questions through the broker"): where a tag is,
  // and its stays since the page's midnight. An answer is a stranger's
  // JSON: each field is checked and clipped here, so that the page shows
  // what the inventory meant or says that it did not understand it.
  //
  // How long the Find box's text must stay as it is before it is asked:
  // one question per pause in typing, not per key.
  const FIND_QUIET_MS = 400;
  // After this long without an answer the inventory is taken to be away.
  const FIND_TIMEOUT_MS = 5000;
  // The most the panel shows, whatever an answer holds.
  const FIND_STAYS = 100;
  const FIND_CANDIDATES = 10;
  const FIND_TEXT = 200;
  // The inventory's answers are at most 64 KiB; far more is no answer.
  const FIND_ANSWER_CHARS = 1 << 20;
  const ENDS = new Map([['open', 'open'], ['departed', 'departed'], ['moved', 'moved'], ['reader_lost', 'reader lost']]);
  const ANSWERS = new Set(['found', 'none', 'ambiguous', 'refused', 'busy', 'failed']);
  // An ISO 8601 time with its offset; Date.parse alone takes far more.
  const ISO_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d{1,9})?)?(Z|[+-]\d{2}:?\d{2})$/;
  const NOT_UNDERSTOOD = "the site inventory's answer was not understood";
  const NOT_ANSWERED = 'the site inventory did not answer: is it running?';

  // Thrown by the checks below: the answer is not what the inventory sends.
  class Malformed extends Error {}

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }
  function clip(value) {
    return value.length > FIND_TEXT ? `${value.slice(0, FIND_TEXT - 1)}…` : value;
  }
  function wantText(object, key) {
    const value = object[key];
    if (typeof value !== 'string') throw new Malformed(key);
    return clip(value);
  }
  // A text that may be missing; null then.
  function maybeText(object, key) {
    return object[key] === undefined ? null : wantText(object, key);
  }
  function wantTime(object, key) {
    const value = object[key];
    const ms = typeof value === 'string' && ISO_TIME.test(value) ? Date.parse(value) : NaN;
    if (!Number.isFinite(ms)) throw new Malformed(key);
    return ms;
  }
  // A time or null, which must be there all the same.
  function timeOrNull(object, key) {
    return object[key] === null ? null : wantTime(object, key);
  }
  function wantCount(object, key) {
    const value = object[key];
    if (!Number.isSafeInteger(value) || value < 0) throw new Malformed(key);
    return value;
  }

  // The page's midnight of the day of nowMs, as ISO 8601 in UTC.
  function midnight(nowMs) {
    const day = new Date(nowMs);
    day.setHours(0, 0, 0, 0);
    return day.toISOString();
  }

  // A time of the answer as the panel shows it: the clock for today, with
  // the date for another day.
  function when(ms, nowMs) {
    const d = new Date(ms);
    const today = new Date(nowMs);
    if (d.getFullYear() === today.getFullYear() && d.getMonth() === today.getMonth() && d.getDate() === today.getDate()) {
      return clock(ms);
    }
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${clock(ms, false)}`;
  }

  // A stay as the inventory writes it; its end and left must agree.
  function parseStay(value) {
    if (!isObject(value)) throw new Malformed('stay');
    const end = value.end;
    if (typeof end !== 'string' || !ENDS.has(end)) throw new Malformed('end');
    const stay = {
      tid: maybeText(value, 'tid'),
      epc: maybeText(value, 'epc'),
      zone: wantText(value, 'zone'),
      reader: wantText(value, 'reader'),
      arrived: wantTime(value, 'arrived'),
      left: timeOrNull(value, 'left'),
      end,
    };
    if ((end === 'open') !== (stay.left === null)) throw new Malformed('left');
    if (value.count !== undefined) wantCount(value, 'count');
    const rssi = value.rssi_max;
    if (rssi !== undefined && number(rssi) === null) throw new Malformed('rssi_max');
    return stay;
  }

  // An answer's payload into what the panel shows of it, for the question
  // it answers; throws Malformed.
  function parseAnswer(question, payload) {
    if (typeof payload !== 'string' || payload.length > FIND_ANSWER_CHARS) throw new Malformed('payload');
    let message;
    try {
      message = JSON.parse(payload);
    } catch (error) {
      throw new Malformed('JSON');
    }
    if (!isObject(message)) throw new Malformed('not an object');
    // A question refused as not one may come back without its name.
    const asked = message.question;
    if (asked !== undefined && asked !== question) throw new Malformed('question');
    const answer = message.answer;
    if (typeof answer !== 'string' || !ANSWERS.has(answer)) throw new Malformed('answer');
    const reason = maybeText(message, 'reason');
    if (answer === 'found') {
      if (question === 'where') {
        return { kind: 'found', tid: wantText(message, 'tid'), epc: wantText(message, 'epc'),
          stay: parseStay(message.stay), unknownSince: timeOrNull(message, 'unknown_since') };
      }
      const stays = message.stays;
      if (!Array.isArray(stays)) throw new Malformed('stays');
      const total = wantCount(message, 'total');
      const page = wantCount(message, 'page');
      const pages = wantCount(message, 'pages');
      if (total < stays.length || page > pages) throw new Malformed('total');
      timeOrNull(message, 'since');
      timeOrNull(message, 'until');
      const shown = stays.slice(0, FIND_STAYS).map(parseStay);
      return { kind: 'found', tid: wantText(message, 'tid'), epc: wantText(message, 'epc'), stays: shown, more: total - shown.length };
    }
    if (answer === 'ambiguous') {
      const candidates = message.candidates;
      const more = message.more;
      if (!Array.isArray(candidates) || typeof more !== 'boolean') throw new Malformed('candidates');
      const list = candidates.slice(0, FIND_CANDIDATES).map((candidate) => {
        if (!isObject(candidate)) throw new Malformed('candidate');
        return { tid: wantText(candidate, 'tid'), epc: wantText(candidate, 'epc') };
      });
      return { kind: answer, note: reason || 'several tags match', candidates: list, more: more || candidates.length > FIND_CANDIDATES };
    }
    const fixed = {
      none: 'no such tag',
      refused: 'the site inventory refused the question',
      busy: 'the site inventory is busy: it will answer when asked again',
      failed: 'the site inventory failed',
    };
    return { kind: answer, note: answer === 'failed' && reason !== null ? `${fixed.failed}: ${reason}` : reason || fixed[answer] };
  }

  // What the Find box asks the site inventory and what it answered. The
  // page calls type() on each change of the text, due() when wake() says
  // (it gives the questions to publish), handle() with each answer, and
  // shows panel().
  class SiteFinder {
    // clientId: the page's MQTT client id, the last level of its answers' topic.
    constructor(options) {
      const settings = options || {};
      this.prefix = settings.prefix || 'tag-monitor';
      this.username = settings.username || 'tag-monitor-view';
      this.clientId = settings.clientId;
      this.serial = 0;
      // The text as it is now (trimmed), and since when.
      this.text = '';
      this.typedAt = null;
      // The latest questions: {text, at, parts: {where, history}}, each
      // part {id, result}; only their answers count.
      this.asked = null;
      // Answers that were not understood; answers to no question of now.
      this.rejected = 0;
      this.ignored = 0;
      this.version = 0;
    }

    queryTopic() {
      return `${this.prefix}/site/query`;
    }

    responseTopic() {
      return `${this.prefix}/site/answers/${this.username}/${this.clientId}`;
    }

    topics() {
      return [this.responseTopic()];
    }

    // The Find box holds value at nowMs. Returns whether that changes what
    // is asked: any new text does away with the questions before it.
    type(value, nowMs) {
      const text = String(value).trim();
      if (text === this.text) return false;
      this.text = text;
      this.typedAt = nowMs;
      this.asked = null;
      this.version += 1;
      return true;
    }

    // The questions to publish at nowMs: both at once, when the text has
    // stood still for FIND_QUIET_MS and is not asked yet.
    due(nowMs) {
      if (this.text === '' || this.asked !== null || nowMs - this.typedAt < FIND_QUIET_MS) return [];
      const parts = {};
      const questions = [
        { question: 'where', tag: this.text },
        { question: 'history', tag: this.text, since: midnight(nowMs), page: 0 },
      ].map((body) => {
        this.serial += 1;
        const id = `find-${this.serial}`;
        parts[body.question] = { id, result: null };
        return { topic: this.queryTopic(), responseTopic: this.responseTopic(), correlation: id, payload: JSON.stringify(body) };
      });
      this.asked = { text: this.text, at: nowMs, parts };
      this.version += 1;
      return questions;
    }

    // When the page must call due() or show panel() again, after nowMs: the
    // end of the pause in typing, or the questions' deadline; null for never.
    wake(nowMs) {
      if (this.text === '') return null;
      if (this.asked === null) return Math.max(nowMs, this.typedAt + FIND_QUIET_MS);
      const deadline = this.asked.at + FIND_TIMEOUT_MS;
      const waiting = Object.values(this.asked.parts).some((part) => part.result === null);
      return waiting && deadline > nowMs ? deadline : null;
    }

    isAnswer(topic) {
      return topic === this.responseTopic();
    }

    // An answer's payload with its correlation data (as text). Returns
    // whether the panel changed: an answer to no question of now, or to one
    // answered already, is ignored.
    handle(payload, correlation) {
      const part = this.asked === null ? null :
        Object.entries(this.asked.parts).find(([, p]) => p.id === correlation && p.result === null);
      if (!part) {
        this.ignored += 1;
        return false;
      }
      const [question, asked] = part;
      try {
        asked.result = parseAnswer(question, payload);
      } catch (error) {
        if (!(error instanceof Malformed)) throw error;
        this.rejected += 1;
        asked.result = { kind: 'malformed', note: NOT_UNDERSTOOD };
      }
      this.version += 1;
      return true;
    }

    // What the panel shows at nowMs, or null when the Find box is empty:
    //   text: what is asked;
    //   where: {tid, epc, zone, reader, status ('here', 'left' or
    //     'unknown'), text} once found;
    //   stays: {rows: [{zone, reader, arrived, left, end, open}], more}
    //     once found;
    //   candidates: {list: [{tid, epc}], more} when several tags match;
    //   notes: what else there is to say, each once.
    panel(nowMs) {
      if (this.text === '') return null;
      const panel = { text: clip(this.text), waiting: true, where: null, stays: null, candidates: null, notes: [] };
      const note = (text) => {
        if (!panel.notes.includes(text)) panel.notes.push(text);
      };
      if (this.asked === null) {
        note('asking the site inventory…');
        return panel;
      }
      const late = nowMs >= this.asked.at + FIND_TIMEOUT_MS;
      for (const [question, { result }] of Object.entries(this.asked.parts)) {
        if (result === null) {
          note(late ? NOT_ANSWERED : 'asking the site inventory…');
        } else if (result.kind !== 'found') {
          note(result.note);
          if (result.candidates) panel.candidates = { list: result.candidates, more: result.more };
        } else if (question === 'where') {
          panel.where = this.placeText(result, nowMs);
        } else {
          panel.stays = {
            rows: result.stays.map((stay) => ({
              zone: stay.zone, reader: stay.reader, arrived: when(stay.arrived, nowMs),
              left: stay.left === null ? 'still there' : when(stay.left, nowMs), end: ENDS.get(stay.end), open: stay.left === null,
            })),
            more: result.more,
          };
        }
      }
      panel.waiting = !late && Object.values(this.asked.parts).some((part) => part.result === null);
      return panel;
    }

    // Where a found tag is, in words.
    placeText(found, nowMs) {
      const { stay } = found;
      const place = { tid: found.tid, epc: found.epc, zone: stay.zone, reader: stay.reader };
      if (found.unknownSince !== null) {
        return { ...place, status: 'unknown', text: `unknown: reader ${stay.reader}, lost since ${when(found.unknownSince, nowMs)}` };
      }
      if (stay.left === null) {
        return { ...place, status: 'here', text: `zone ${stay.zone}, reader ${stay.reader}, since ${when(stay.arrived, nowMs)}` };
      }
      return { ...place, status: 'left',
        text: `left zone ${stay.zone} (reader ${stay.reader}) at ${when(stay.left, nowMs)}: ${ENDS.get(stay.end)}` };
    }
  }

  const api = {
    LiveModel, RateCounter, SiteFinder, parseTopic, parseTime, compareOrder, statusText, rateText, clock, midnight,
    RATE_SECONDS, LOG_SIZE, FIND_QUIET_MS, FIND_TIMEOUT_MS, FIND_STAYS, FIND_CANDIDATES, FIND_TEXT,
  };
  if (typeof module === 'object' && module.exports) {
    module.exports = api;
  } else {
    root.TagMonitorModel = api;
  }
})(typeof self !== 'undefined' ? self : this);
