// The live view's page: subscribes to the bridges' topics, feeds the model
// and renders what the model says. Every text from the broker goes in through
// textContent or an attribute, never as HTML.
//
// Only the rows in view exist: each reader's rows scroll in a box of their
// own, and a render fills a few dozen recycled rows from the model's ordered
// list. What must show at once (a tag arrived or departed, a reader's state)
// renders at the next frame, once for all the messages of that frame; the
// figures of rows already shown (RSSI, rates, times) with the once-a-second
// tick.
//
// The Find box also asks the site inventory, through the broker (MQTT 5
// request and response), where the tag is and where it has been today; its
// answers fill the site panel under the header.
//
// With ?reader=NAME the page is a dock's screen: that reader only, its state
// and the number present in large type, and the latest arrivals and
// departures.
(function () {
  'use strict';

  // Drops the departed tags whose time is up, lets the rates fall, and
  // refreshes the figures of the rows shown.
  const TICK_MS = 1000;
  // The RSSI bar's range: reads mostly lie from about -40 to +10.
  const RSSI_MIN = -50;
  const RSSI_MAX = 50;
  // Arrivals and departures a dock's screen lists, each.
  const DOCK_ENTRIES = 8;

  const Model = self.TagMonitorModel;
  const settings = self.TAG_MONITOR_SETTINGS || {};
  const departedSeconds = Number(settings.departedSeconds);
  const model = new Model.LiveModel({
    prefix: settings.prefix || 'tag-monitor',
    departedMs: (Number.isFinite(departedSeconds) && departedSeconds >= 0 ? departedSeconds : 60) * 1000,
  });
  const brokerUrl = settings.broker ||
    `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/`;
  const dockReader = new URLSearchParams(location.search).get('reader');
  // The last level of the topic the inventory's answers come to: no '/',
  // '+' or '#'.
  const clientId = `tag-monitor-view-${Math.random().toString(16).slice(2, 10)}`;
  const finder = new Model.SiteFinder({
    prefix: settings.prefix || 'tag-monitor',
    username: settings.username || 'tag-monitor-view',
    clientId,
  });

  const root = document.documentElement;
  const readersElement = document.getElementById('readers');
  const noReaders = document.getElementById('no-readers');
  const template = document.getElementById('reader-template');
  const search = document.getElementById('search');
  const readerViews = new Map();
  // The height of a row, from the style sheet (its one home).
  const rowPx = parseFloat(getComputedStyle(root).getPropertyValue('--row')) || 24;

  // Sets text and attributes only when they change, so that a render
  // touches only what moved.
  function setText(element, value) {
    if (element.textContent !== value) element.textContent = value;
  }
  function setData(element, name, value) {
    if (element.getAttribute(name) !== value) element.setAttribute(name, value);
  }
  // Through the CSSOM, which the page's CSP allows (a style attribute it would not).
  function setStyle(element, name, value) {
    if (element.style[name] !== value) element.style[name] = value;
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
        departed: section.querySelector('.departed'),
        rate: section.querySelector('.rate'),
        matches: section.querySelector('.matches'),
        viewport: section.querySelector('.viewport'),
        spacer: section.querySelector('.spacer'),
        rows: [],
        top: 0,
        height: 0,
      };
      section.setAttribute('data-reader', name);
      setText(view.name, name);
      view.viewport.addEventListener('scroll', () => scheduleFrame(), { passive: true });
      readerViews.set(name, view);
    }
    return view;
  }

  // A row element, recycled for whichever tag falls at its place.
  function newRow(view) {
    // A grid of rows rather than a table: each row is laid out on its own.
    const tr = document.createElement('div');
    tr.className = 'tag';
    tr.setAttribute('role', 'row');
    const cell = (className) => {
      const td = document.createElement('span');
      td.className = className;
      td.setAttribute('role', 'cell');
      tr.appendChild(td);
      return td;
    };
    const row = { tr, tid: cell('tid'), epc: cell('epc'), rssi: cell('rssi-cell'), rate: cell('rate'),
      first: cell('first'), last: cell('last'), moves: cell('moves'), width: '' };
    row.rssiText = document.createElement('span');
    row.rssiText.className = 'rssi';
    const bar = document.createElement('span');
    bar.className = 'bar';
    row.fill = document.createElement('span');
    row.fill.className = 'fill';
    bar.appendChild(row.fill);
    row.rssi.append(row.rssiText, bar);
    view.viewport.appendChild(tr);
    view.rows.push(row);
    return row;
  }

  function renderTag(row, readerName, tag, index) {
    const rssi = tag.rssi === null ? '' : String(tag.rssi);
    row.tr.hidden = false;
    setStyle(row.tr, 'transform', `translateY(${index * rowPx}px)`);
    setData(row.tr, 'data-tid', tag.tid);
    setData(row.tr, 'data-reader', readerName);
    setData(row.tr, 'data-state', tag.state);
    setData(row.tr, 'data-rssi', rssi);
    setText(row.tid, tag.tid);
    setText(row.epc, tag.epc || '');
    setText(row.rssiText, rssi);
    const share = tag.rssi === null ? 0 : Math.min(1, Math.max(0, (tag.rssi - RSSI_MIN) / (RSSI_MAX - RSSI_MIN)));
    const width = `${Math.round(share * 100)}%`;
    if (row.width !== width) {
      row.fill.style.width = width;
      row.width = width;
    }
    setText(row.rate, Model.rateText(tag.rate));
    setText(row.first, Model.clock(tag.firstSeen));
    setText(row.last, Model.clock(tag.lastSeen));
    let moves = '';
    if (tag.movedTo !== null) moves = `now at ${tag.movedTo}`;
    else if (tag.movedFrom !== null) moves = `came from ${tag.movedFrom}`;
    setText(row.moves, moves);
  }

  // The rows in view of one reader, from its scroll position.
  function renderRows(view, name, query, now) {
    const tags = model.ordered(name, query);
    setStyle(view.spacer, 'height', `${tags.length * rowPx}px`);
    const first = Math.max(0, Math.min(Math.floor(view.top / rowPx), tags.length - 1));
    const count = Math.min(tags.length - first, Math.ceil(view.height / rowPx) + 1);
    for (let i = 0; i < count; i++) {
      const row = view.rows[i] || newRow(view);
      renderTag(row, name, model.row(name, tags[first + i], now), first + i);
    }
    for (let i = Math.max(count, 0); i < view.rows.length; i++) {
      const row = view.rows[i];
      if (!row.tr.hidden) {
        row.tr.hidden = true;
        row.tr.removeAttribute('data-tid');
      }
    }
    return tags.length;
  }

  // Puts parent's children after `before` in the order of elements,
  // removing the rest; moves none that is already in place.
  function order(parent, elements, before) {
    let next = before ? before.nextSibling : parent.firstChild;
    for (const element of elements) {
      if (element !== next) parent.insertBefore(element, next);
      else next = next.nextSibling;
    }
    while (next) {
      const after = next.nextSibling;
      next.remove();
      next = after;
    }
  }

  const dock = dockReader === null ? null : {
    section: document.getElementById('dock'),
    name: document.querySelector('#dock .dock-name'),
    state: document.querySelector('#dock .dock-state'),
    present: document.querySelector('#dock .dock-present'),
    arrived: document.querySelector('#dock .dock-arrived'),
    departed: document.querySelector('#dock .dock-departed'),
  };
  if (dock) {
    root.setAttribute('data-mode', 'dock');
    dock.section.hidden = false;
    setText(dock.name, dockReader);
    document.title = `${dockReader}: tags at the dock`;
  }

  function renderLog(list, entries) {
    while (list.children.length < entries.length) {
      const item = document.createElement('li');
      const time = document.createElement('time');
      const tid = document.createElement('span');
      tid.className = 'entry-tid';
      const epc = document.createElement('span');
      epc.className = 'entry-epc';
      item.append(time, tid, epc);
      list.appendChild(item);
    }
    while (list.children.length > entries.length) list.lastElementChild.remove();
    entries.forEach((entry, i) => {
      const [time, tid, epc] = list.children[i].children;
      setData(list.children[i], 'data-entry-tid', entry.tid);
      setText(time, Model.clock(entry.at));
      setText(tid, entry.tid);
      setText(epc, entry.epc || '');
    });
  }

  const site = {
    section: document.getElementById('site'),
    tag: document.querySelector('#site .site-tag'),
    where: document.querySelector('#site .site-where'),
    notes: document.querySelector('#site .site-notes'),
    candidates: document.querySelector('#site .site-candidates'),
    stays: document.querySelector('#site .site-stays'),
    rows: document.querySelector('#site .site-stays tbody'),
    more: document.querySelector('#site .site-more'),
  };

  // Makes list hold count children made by make, reusing those it has.
  function resize(list, count, make) {
    while (list.children.length < count) list.appendChild(make());
    while (list.children.length > count) list.lastElementChild.remove();
  }
  // Class names of the panel's own: a cell named "reader" would take the
  // style of a reader's box.
  function cells(tagName, names) {
    const parent = document.createElement(tagName);
    for (const name of names) {
      const cell = document.createElement(tagName === 'tr' ? 'td' : 'span');
      cell.className = `site-${name}`;
      parent.appendChild(cell);
    }
    return parent;
  }

  function renderSite(now) {
    const panel = finder.panel(now);
    site.section.hidden = panel === null;
    if (panel === null) return;
    setData(site.section, 'data-waiting', String(panel.waiting));
    setText(site.tag, panel.text);
    const where = panel.where;
    site.where.hidden = where === null;
    setData(site.where, 'data-status', where ? where.status : '');
    setData(site.where, 'data-zone', where ? where.zone : '');
    setData(site.where, 'data-reader', where ? where.reader : '');
    setText(site.where, where ? where.text : '');
    resize(site.notes, panel.notes.length, () => document.createElement('li'));
    panel.notes.forEach((note, i) => setText(site.notes.children[i], note));
    const candidates = panel.candidates ? panel.candidates.list : [];
    const moreCandidates = panel.candidates && panel.candidates.more ? 1 : 0;
    resize(site.candidates, candidates.length + moreCandidates, () => cells('li', ['tid', 'epc']));
    candidates.forEach((candidate, i) => {
      const [tid, epc] = site.candidates.children[i].children;
      setText(tid, candidate.tid);
      setText(epc, candidate.epc);
    });
    if (moreCandidates) {
      const [tid, epc] = site.candidates.lastElementChild.children;
      setText(tid, 'and more');
      setText(epc, '');
    }
    const rows = panel.stays ? panel.stays.rows : [];
    site.stays.hidden = panel.stays === null;
    resize(site.rows, rows.length, () => cells('tr', ['zone', 'reader', 'arrived', 'left', 'end']));
    rows.forEach((row, i) => {
      const tr = site.rows.children[i];
      const [zone, reader, arrived, left, end] = tr.children;
      setData(tr, 'data-open', String(row.open));
      setText(zone, row.zone);
      setText(reader, row.reader);
      setText(arrived, row.arrived);
      setText(left, row.left);
      setText(end, row.end);
    });
    const more = panel.stays ? panel.stays.more : 0;
    setText(site.more, panel.stays === null ? '' : more > 0 ? `and ${more} more` : rows.length === 0 ? 'no stay today' : '');
  }

  function renderDock(reader) {
    const status = reader ? reader.status : null;
    setData(dock.section, 'data-status', status === null ? '' : status);
    setText(dock.state, reader ? reader.statusText : 'no status yet');
    setText(dock.present, String(reader ? reader.present : 0));
    const log = reader ? reader.log : [];
    renderLog(dock.arrived, log.filter((e) => e.kind === 'arrived').slice(0, DOCK_ENTRIES));
    renderLog(dock.departed, log.filter((e) => e.kind === 'departed').slice(0, DOCK_ENTRIES));
  }

  let shownVersion = -1;
  function render() {
    const now = Date.now();
    const state = model.summary(now);
    shownVersion = model.version;
    setData(root, 'data-broker', state.broker);
    setText(document.getElementById('broker-state'), state.broker);
    const query = search.value;
    const readers = dock ? state.readers.filter((r) => r.name === dockReader) : state.readers;

    // Where each box is scrolled to, read at once before anything is
    // written, so that the page is laid out once per render.
    const views = readers.map((reader) => readerView(reader.name));
    for (const view of views) {
      view.top = view.viewport.scrollTop;
      view.height = view.viewport.clientHeight || rowPx * 12;
    }
    readers.forEach((reader, i) => {
      const view = views[i];
      setData(view.section, 'data-status', reader.status === null ? '' : reader.status);
      setText(view.state, reader.statusText);
      setText(view.present, String(reader.present));
      setText(view.departed, String(reader.departed));
      setText(view.rate, Model.rateText(reader.rate));
      const shown = renderRows(view, reader.name, query, now);
      setText(view.matches, query.trim() === '' ? '' : `, ${shown} match${shown === 1 ? '' : 'es'} “${query.trim()}”`);
    });
    const names = new Set(readers.map((r) => r.name));
    for (const name of readerViews.keys()) {
      if (!names.has(name)) readerViews.delete(name);
    }
    if (dock) renderDock(readers[0]);
    renderSite(now);
    noReaders.hidden = readers.length > 0;
    order(readersElement, views.map((view) => view.section), noReaders);
  }

  let framePending = false;
  function scheduleFrame() {
    if (!framePending) {
      framePending = true;
      requestAnimationFrame(() => {
        framePending = false;
        render();
      });
    }
  }
  search.addEventListener('input', () => {
    if (finder.type(search.value, Date.now())) ask();
    scheduleFrame();
  });
  addEventListener('resize', scheduleFrame);

  const brokerError = document.getElementById('broker-error');
  setText(document.getElementById('broker-url'), brokerUrl);

  const client = self.mqtt.connect(brokerUrl, {
    username: settings.username || undefined,
    password: settings.password || undefined,
    clientId,
    // Questions to the site inventory name where their answers go: MQTT 5.
    protocolVersion: 5,
    clean: true,
    reconnectPeriod: 1000,
    connectTimeout: 5000,
    // The default timers run in a worker made from a blob: URL, which the
    // page's Content-Security-Policy refuses.
    timerVariant: 'native',
  });
  const decoder = new TextDecoder();
  const encoder = new TextEncoder();

  // Publishes the Find box's questions once its text has stood still, and
  // shows the panel again when an answer is late.
  let askTimer = null;
  function ask() {
    clearTimeout(askTimer);
    const now = Date.now();
    for (const question of finder.due(now)) {
      client.publish(question.topic, question.payload, {
        qos: 0,
        retain: false,
        properties: { responseTopic: question.responseTopic, correlationData: encoder.encode(question.correlation) },
      });
    }
    const wake = finder.wake(now);
    if (wake !== null) askTimer = setTimeout(ask, wake - now);
    scheduleFrame();
  }

  client.on('connect', () => {
    model.setBroker('connected', Date.now());
    setText(brokerError, '');
    client.subscribe([...model.topics(), ...finder.topics()], { qos: 0 }, (error) => {
      if (error) setText(brokerError, `subscribe failed: ${error.message}`);
    });
    scheduleFrame();
  });
  // An attempt failed, or the connection went: only now is it news.
  const disconnected = () => {
    model.setBroker('reconnecting');
    scheduleFrame();
  };
  client.on('close', disconnected);
  client.on('offline', disconnected);
  client.on('error', (error) => {
    setText(brokerError, error && error.message ? error.message : String(error));
  });
  client.on('message', (topic, payload, packet) => {
    if (finder.isAnswer(topic)) {
      const correlation = packet.properties && packet.properties.correlationData;
      if (finder.handle(decoder.decode(payload), correlation ? decoder.decode(correlation) : null)) scheduleFrame();
      return;
    }
    model.handle(topic, decoder.decode(payload), Date.now());
    if (model.version !== shownVersion) scheduleFrame();
  });

  setInterval(() => {
    model.expire(Date.now());
    render();
  }, TICK_MS);
  render();
})();
