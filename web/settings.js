// Settings of the live view. This file is configuration: edit it on the
// machine that serves the page; an upgrade keeps your version.
self.TAG_MONITOR_SETTINGS = {
  // The broker's MQTT-over-WebSockets URL, such as 'wss://broker.example.net:9001/'.
  // Empty: the broker that serves this page, on the same host and port.
  broker: '',
  // The bridges' --topic-prefix.
  prefix: 'tag-monitor',
  // The page's broker account: it reads the readers' topics and asks the
  // site inventory (the Find box), its answers coming under this name.
  // Anyone who can open the page can read these two, so give this account
  // nothing else.
  username: 'tag-monitor-view',
  password: '',
  // How long a tag that left stays on the page, greyed, before it goes.
  departedSeconds: 60,
};
