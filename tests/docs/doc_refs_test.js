// The documents' reference checker on small trees, one fault each:
// node --test tests/docs/doc_refs_test.js
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { checkTree } = require(path.join(__dirname, 'doc_refs.js'));

// A tree whose every reference holds: each case changes one file of it.
const SOUND = {
  'README.md': [
    '# demo',
    '',
    '```sh',
    'scripts/demo.sh    # see docs/guide.md',
    '# not a heading',
    '```',
    '',
    '## The output as an interface',
    '',
    'Run `scripts/demo.sh`; the guide is [docs/guide.md](docs/guide.md#a-site-from-the-brokers-box),',
    'the page `man tag-monitor`, and tag-monitor(1) too.',
    'See docs/guide.md, "Adding a box" and',
    '[the output](#the-output-as-an-interface).',
    '',
  ].join('\n'),
  'docs/guide.md': [
    '# Guide',
    '',
    "## A site, from the broker's box",
    '',
    '### Adding a box',
    '',
    '### `--leave-after`',
    '',
    'Back to the [README](../README.md#the-output-as-an-interface), its output',
    '(README, "The output as an interface"), and `packaging/*.1.in`.',
    '',
  ].join('\n'),
  'CHANGELOG.md': '# Changes\n\n- `scripts/gone.sh` is no more. See docs/guide.md, "Adding a box".\n',
  'scripts/demo.sh': '#!/bin/sh\n# Its accounts (docs/guide.md: "Adding\n# a box").\n',
  'packaging/tag-monitor.1.in': [
    '.TH TAG-MONITOR 1',
    '.SH SEE ALSO',
    '.BR journalctl (1),',
    '.BR @MAN_MONITOR_PAGE@ (1)',
    '.PP',
    '.IR @TAG_MONITOR_DOCDIR_ROFF@/README.md ,',
    '"The output as an interface", and',
    '.I docs/guide.md',
    'beside it.',
    '',
  ].join('\n'),
  'packaging/tag-monitor-site.1.in': '.TH TAG-MONITOR-SITE 1\n.SH SEE ALSO\n.BR tag\\-monitor (1)\n',
};

function treeWith(changes) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'doc-refs-'));
  for (const [name, text] of Object.entries({ ...SOUND, ...changes })) {
    if (text === null) continue;
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  }
  return root;
}

const replaced = (name, from, to) => {
  assert.ok(SOUND[name].includes(from), `${name} holds ${from}`);
  return { [name]: SOUND[name].replace(from, to) };
};

test('a tree whose references all hold passes', () => {
  assert.deepEqual(checkTree(treeWith({})), []);
});

// Each fault, and the one problem it must give (where, and what).
const CASES = [
  ['a heading renamed breaks the links to it',
    replaced('docs/guide.md', "## A site, from the broker's box", '## A site'),
    ['README.md:10: links to docs/guide.md#a-site-from-the-brokers-box, but docs/guide.md has no section #a-site-from-the-brokers-box']],
  ['a heading renamed breaks the sections named in words',
    replaced('docs/guide.md', '### Adding a box', '### A new box'),
    ['README.md:12: names the section "Adding a box" of docs/guide.md, which has no such heading',
      'CHANGELOG.md:3: names the section "Adding a box" of docs/guide.md, which has no such heading',
      'scripts/demo.sh:2: names the section "Adding a box" of docs/guide.md, which has no such heading']],
  ["a heading renamed breaks a man page's reference to it",
    replaced('README.md', '## The output as an interface', '## Output'),
    ['README.md:13: links to #the-output-as-an-interface, but README.md has no section #the-output-as-an-interface',
      'docs/guide.md:9: links to ../README.md#the-output-as-an-interface, but README.md has no section #the-output-as-an-interface',
      'docs/guide.md:10: names the section "The output as an interface" of README.md, which has no such heading',
      'packaging/tag-monitor.1.in:6: names the section "The output as an interface" of README.md, which has no such heading']],
  ['a line in a code block is no heading',
    replaced('README.md', '[the output](#the-output-as-an-interface)', '[the output](#not-a-heading)'),
    ['README.md:13: links to #not-a-heading, but README.md has no section #not-a-heading']],
  ['a linked file that is gone',
    { 'docs/guide.md': null },
    ['README.md:4: names docs/guide.md, which does not exist',
      'README.md:10: links to docs/guide.md#a-site-from-the-brokers-box, but docs/guide.md does not exist',
      'README.md:12: names docs/guide.md, which does not exist',
      'CHANGELOG.md:3: names docs/guide.md, which does not exist',
      'packaging/tag-monitor.1.in:8: names docs/guide.md, which does not exist',
      'scripts/demo.sh:2: names docs/guide.md, which does not exist']],
  ['a path in code that is gone',
    { 'scripts/demo.sh': null, 'scripts/other.sh': '' },
    ['README.md:4: names scripts/demo.sh, which does not exist',
      'README.md:10: names scripts/demo.sh, which does not exist']],
  ['a pattern that matches nothing',
    replaced('docs/guide.md', '`packaging/*.1.in`', '`packaging/*.5.in`'),
    ['docs/guide.md:10: names packaging/*.5.in, which does not exist']],
  ["a man page of the project's that is not there",
    replaced('packaging/tag-monitor-site.1.in', 'tag\\-monitor (1)', 'tag\\-monitor\\-mqtt (1)'),
    ['packaging/tag-monitor-site.1.in:3: names the man page tag-monitor-mqtt(1), but there is no packaging/tag-monitor-mqtt.1.in']],
  ['the man page a stand-in names, in a build where it is not there',
    { 'packaging/tag-monitor-site.1.in': null },
    ['packaging/tag-monitor.1.in:4: names the man page tag-monitor-site(1), but there is no packaging/tag-monitor-site.1.in']],
  ['a man page named with `man` that is not there',
    replaced('README.md', '`man tag-monitor`', '`man tag-monitor-sim`'),
    ['README.md:11: names the man page tag-monitor-sim(1), but there is no packaging/tag-monitor-sim.1.in']],
  ["another package's man page that is not known",
    replaced('packaging/tag-monitor.1.in', 'journalctl (1)', 'journalct (1)'),
    ["packaging/tag-monitor.1.in:3: names the man page journalct(1), which is neither the project's nor one of the other packages' it knows"]],
];

for (const [name, changes, expected] of CASES) {
  test(name, () => {
    assert.deepEqual(checkTree(treeWith(changes)), expected);
  });
}

// The anchors of headings in code marks and with punctuation, as the
// renderer makes them, are found by links that use them.
test('anchors are made as the renderer makes them', () => {
  const root = treeWith({
    'docs/more.md': '# More\n\n[a](guide.md#--leave-after), [b](guide.md#a-site-from-the-brokers-box)\n',
  });
  assert.deepEqual(checkTree(root), []);
});

// A man page names an installed document with the ending the packages give
// it (README.md.gz): its sections are the source tree's document's still.
test('an installed document named with its ending is the source tree\'s', () => {
  const suffixed = replaced('packaging/tag-monitor.1.in', '.IR @TAG_MONITOR_DOCDIR_ROFF@/README.md ,',
    '.IR @MAN_DOCDIR_ROFF@/README.md@TAG_MONITOR_DOC_SUFFIX@ ,');
  assert.deepEqual(checkTree(treeWith(suffixed)), []);
  const page = suffixed['packaging/tag-monitor.1.in'].replace('"The output as an interface"', '"Output"');
  assert.deepEqual(checkTree(treeWith({ 'packaging/tag-monitor.1.in': page })),
    ['packaging/tag-monitor.1.in:6: names the section "Output" of README.md, which has no such heading']);
});
