// The live view's page: subscribes to the bridges' topics, feeds the model
// and renders what the model says. Every text from the broker goes in through
// textContent or an attribute, never as HTML.
(function () {
  'use strict';

  // Renders at most this often; messages in between only change the model.
  const RENDER_MS = 1000;
  // Drops the departed tags whose time is up, and lets the rates fall.
  const TICK_MS = 1000;
  // The RSSI bar's range: reads mostly lie from about -40 to +10.
  const RSSI_MIN = -50;
  const RSSI_MAX = 50;

  const settings = self.TAG_MONITOR_SETTINGS || {};
  const departedSeconds = Number(settings.departedSeconds);
  const model = new self.TagMonitorModel.LiveModel({
    prefix: settings.prefix || 'tag-monitor',
    departedMs: (Number.isFinite(departedSeconds) && departedSeconds >= 0 ? departedSeconds : 60) * 1000,
  });
  const brokerUrl = settings.broker ||
    `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/`;

  const root = document.documentElement;
  const readersElement = document.getElementById('readers');
  const noReaders = document.getElementById('no-readers');
  const template = document.getElementById('reader-template');
  const readerViews = new Map();

  const pad = (n) => String(n).padStart(2, '0');
  function clock(ms) {
    if (ms === null || ms === undefined) return '';
    const d = new Date(ms);
    return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  }

  // Sets text and attributes only when they change, so that a render of a
  // thousand rows touches only what moved.
  function setText(element, value) {
    if (element.textContent !== value) element.textContent = value;
  }
  function setData(element, name, value) {
    if (element.getAttribute(name) !== value) element.setAttribute(name, value);
  }

  function statusText(reader) {
    if (reader.status === null) return 'no status yet';
    const since = clock(reader.since);
    return since ? `${reader.status} since ${since}` : reader.status;
  }

  function readerView(name) {
    let view = readerViews.get(name);
    if (!view) {
      const section = template.content.firstElementChild.cloneNode(true);
      view = {
        section,
        name: section.querySelector('.name'),
        state: section.querySelector('.state'),
        present: section.querySelector('.present'),
        rate: section.querySelector('.rate'),
        body: section.querySelector('.body'),
        rows: new Map(),
      };
      section.setAttribute('data-reader', name);
      setText(view.name, name);
      readerViews.set(name, view);
    }
    return view;
  }

  function tagRow(view, readerName, tid) {
    let row = view.rows.get(tid);
    if (!row) {
      // A grid of rows rather than a table: each row is laid out on its
      // own, and rows out of sight are not laid out or painted at all.
      const tr = document.createElement('div');
      tr.className = 'tag';
      tr.setAttribute('role', 'row');
      tr.setAttribute('data-tid', tid);
      tr.setAttribute('data-reader', readerName);
      const cell = (className) => {
        const td = document.createElement('span');
        td.className = className;
        td.setAttribute('role', 'cell');
        tr.appendChild(td);
        return td;
      };
      row = { tr, tid: cell('tid'), epc: cell('epc'), rssi: cell('rssi-cell'), rate: cell('rate'),
        first: cell('first'), last: cell('last'), moves: cell('moves') };
      row.rssiText = document.createElement('span');
      row.rssiText.className = 'rssi';
      const bar = document.createElement('span');
      bar.className = 'bar';
      row.fill = document.createElement('span');
      row.fill.className = 'fill';
      bar.appendChild(row.fill);
      row.rssi.append(row.rssiText, bar);
      row.width = '';
      setText(row.tid, tid);
      view.rows.set(tid, row);
    }
    return row;
  }

  function renderTag(row, tag) {
    const rssi = tag.rssi === null ? '' : String(tag.rssi);
    setData(row.tr, 'data-state', tag.state);
    setData(row.tr, 'data-rssi', rssi);
    setText(row.epc, tag.epc || '');
    setText(row.rssiText, rssi);
    if (tag.rssi !== null) {
      const share = Math.min(1, Math.max(0, (tag.rssi - RSSI_MIN) / (RSSI_MAX - RSSI_MIN)));
      const width = `${Math.round(share * 100)}%`;
      // Through the CSSOM, which the page's CSP allows (a style attribute it would not).
      if (row.width !== width) {
        row.fill.style.width = width;
        row.width = width;
      }
    }
    setText(row.rate, tag.rate.toFixed(1));
    setText(row.first, clock(tag.firstSeen));
    setText(row.last, clock(tag.lastSeen));
    let moves = '';
    if (tag.movedTo !== null) moves = `now at ${tag.movedTo}`;
    else if (tag.movedFrom !== null) moves = `came from ${tag.movedFrom}`;
    setText(row.moves, moves);
  }

  // The indexes of a longest increasing run (not necessarily contiguous) in
  // positions, where -1 means "not there yet".
  function longestIncreasing(positions) {
    const tails = []; // index of the smallest tail of a run of each length
    const previous = new Array(positions.length).fill(-1);
    positions.forEach((position, i) => {
      if (position < 0) return;
      let low = 0;
      let high = tails.length;
      while (low < high) {
        const middle = (low + high) >> 1;
        if (positions[tails[middle]] < position) low = middle + 1;
        else high = middle;
      }
      if (low > 0) previous[i] = tails[low - 1];
      tails[low] = i;
    });
    const keep = new Set();
    for (let i = tails.length ? tails[tails.length - 1] : -1; i >= 0; i = previous[i]) keep.add(i);
    return keep;
  }

  // Puts parent's children after `before` in the order of elements, moving
  // as few as it can (a move restyles the element) and removing the rest.
  function order(parent, elements, before) {
    const current = new Map();
    let position = 0;
    for (let child = before ? before.nextSibling : parent.firstChild; child; child = child.nextSibling) {
      current.set(child, position++);
    }
    const wanted = new Set(elements);
    for (const child of current.keys()) {
      if (!wanted.has(child)) child.remove();
    }
    const keep = longestIncreasing(elements.map((element) => (current.has(element) ? current.get(element) : -1)));
    let next = null; // the element the next one goes before, walking backwards
    for (let i = elements.length - 1; i >= 0; i--) {
      const element = elements[i];
      if (!keep.has(i)) parent.insertBefore(element, next);
      next = element;
    }
  }

  function render() {
    const now = Date.now();
    const state = model.view(now);
    setData(root, 'data-broker', state.broker);
    setText(document.getElementById('broker-state'), state.broker);

    const sections = [];
    const seen = new Set();
    for (const reader of state.readers) {
      const view = readerView(reader.name);
      seen.add(reader.name);
      setData(view.section, 'data-status', reader.status === null ? '' : reader.status);
      setText(view.state, statusText(reader));
      setText(view.present, String(reader.present));
      setText(view.rate, reader.rate.toFixed(1));
      const rows = [];
      const tids = new Set();
      for (const tag of reader.tags) {
        const row = tagRow(view, reader.name, tag.tid);
        renderTag(row, tag);
        rows.push(row.tr);
        tids.add(tag.tid);
      }
      for (const tid of view.rows.keys()) {
        if (!tids.has(tid)) view.rows.delete(tid);
      }
      order(view.body, rows, null);
      sections.push(view.section);
    }
    for (const name of readerViews.keys()) {
      if (!seen.has(name)) readerViews.delete(name);
    }
    noReaders.hidden = sections.length > 0;
    order(readersElement, sections, noReaders);
  }

  let renderTimer = null;
  function scheduleRender() {
    if (renderTimer === null) {
      renderTimer = setTimeout(() => {
        renderTimer = null;
        render();
      }, RENDER_MS);
    }
  }

  const brokerError = document.getElementById('broker-error');
  setText(document.getElementById('broker-url'), brokerUrl);

  const client = self.mqtt.connect(brokerUrl, {
    username: settings.username || undefined,
    password: settings.password || undefined,
    clientId: `tag-monitor-view-${Math.random().toString(16).slice(2, 10)}`,
    clean: true,
    reconnectPeriod: 1000,
    connectTimeout: 5000,
    // The default timers run in a worker made from a blob: URL, which the
    // page's Content-Security-Policy refuses.
    timerVariant: 'native',
  });
  const decoder = new TextDecoder();

  client.on('connect', () => {
    model.setBroker('connected');
    setText(brokerError, '');
    client.subscribe(model.topics(), { qos: 0 }, (error) => {
      if (error) setText(brokerError, `subscribe failed: ${error.message}`);
    });
    scheduleRender();
  });
  const disconnected = () => {
    model.setBroker('reconnecting');
    scheduleRender();
  };
  client.on('close', disconnected);
  client.on('offline', disconnected);
  client.on('reconnect', disconnected);
  client.on('error', (error) => {
    setText(brokerError, error && error.message ? error.message : String(error));
  });
  client.on('message', (topic, payload) => {
    if (model.handle(topic, decoder.decode(payload), Date.now())) scheduleRender();
  });

  setInterval(() => {
    model.expire(Date.now());
    scheduleRender();
  }, TICK_MS);
  render();
})();
