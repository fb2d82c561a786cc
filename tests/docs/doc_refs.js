// Every path, section and man page that a document or a man page names must
// exist: the README, BENCHMARKS.md, CHANGELOG.md, docs/*.md and
// packaging/*.1.in (and the sections that the comments of the packaging, the
// scripts and the broker's examples name). The changelog is history: a file
// it names in code may be gone since; its links and sections are checked.
//   node tests/docs/doc_refs.js SOURCE_DIR    prints each broken reference, exits 1 if any
//
// What counts as a reference:
//   - a Markdown link or image, [text](path#anchor): the path from the
//     document's folder, the anchor a heading of that file as the Markdown
//     renderer makes it (code blocks have no headings);
//   - a path in code (`docs/mqtt.md`, a line of a code block) or in a man
//     page's text whose first part is an entry at the top of the source tree
//     (build folders are not: they are made, not kept);
//   - a section named in words: FILE, "Title" (README, "Live view"), the file
//     a .md file or the README, the title a heading of it; a man page's
//     references to the installed documents, @..._DOCDIR_ROFF@/FILE with the
//     ending they are installed with (@..._DOC_SUFFIX@, .gz in a package),
//     are the source tree's FILE;
//   - a man page, NAME(N) or `man NAME`: the project's own must be
//     packaging/NAME.N.in, any other one of the pages below, which come with
//     the packages the project depends on.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

// Other packages' man pages the documents may name, with their package.
const EXTERNAL_PAGES = new Map([
  ['journalctl(1)', 'systemd'],
  ['systemctl(1)', 'systemd'],
  ['systemd.exec(5)', 'systemd'],
  ['mosquitto_sub(1)', 'mosquitto-clients'],
]);

// The folders whose files' comments are checked for sections named in words.
const COMMENTED_DIRS = ['packaging', 'scripts', 'web/mosquitto'];

// A page whose name starts so is the project's own.
const OWN_PAGE = /^(tag-monitor|reader-sim)/;

// The man pages' stand-ins that name the project's pages: the monitor's page
// is tag-monitor(1), or tag-monitor-site(1) in a site's build.
const PAGE_VARIABLES = new Map([['@MAN_MONITOR_PAGE@', ['tag-monitor', 'tag-monitor-site']]]);

// The anchor of a heading, as the renderer makes it: lower case, code marks
// and punctuation dropped, blanks as '-'; a repeated one gets -1, -2, ...
function slug(title) {
  return title.trim().toLowerCase().replace(/[^\p{L}\p{N}\s_-]/gu, '').replace(/\s/g, '-');
}

// The lines of a Markdown text, each with whether it is in a code block.
function markdownLines(text) {
  let fence = null;
  return text.split('\n').map((line) => {
    const mark = /^\s*(`{3,}|~{3,})/.exec(line);
    if (mark && (fence === null || mark[1][0] === fence[0] && mark[1].length >= fence.length)) {
      const opening = fence === null;
      fence = opening ? mark[1] : null;
      return { line, code: true };
    }
    return { line, code: fence !== null };
  });
}

function anchorsOf(text) {
  const anchors = new Set();
  const seen = new Map();
  for (const { line, code } of markdownLines(text)) {
    const heading = /^#{1,6}\s+(.*?)\s*#*\s*$/.exec(line);
    if (code || !heading) continue;
    const base = slug(heading[1]);
    const count = seen.get(base) || 0;
    seen.set(base, count + 1);
    anchors.add(count === 0 ? base : `${base}-${count}`);
  }
  return anchors;
}

// A man page's text as a reader sees it: macros and font changes dropped,
// the arguments of .B, .BR, .IR, ... run together as the page prints them.
function manText(text) {
  return text.split('\n').map((line) => {
    let shown = line;
    if (/^\.\\"/.test(line) || /^'\\"/.test(line)) return '';
    const macro = /^\.([A-Z]{1,2})(?:\s+(.*))?$/.exec(line);
    if (macro) {
      const args = macro[2] || '';
      if (!/^(B|I|R|BR|RB|BI|IB|IR|RI)$/.test(macro[1])) return macro[1] === 'SH' || macro[1] === 'SS' ? args : '';
      const parts = args.match(/"[^"]*"|\S+/g) || [];
      const alternating = macro[1].length === 2;
      shown = parts.map((part) => part.replace(/^"(.*)"$/, '$1')).join(alternating ? '' : ' ');
    }
    return shown.replace(/\\-/g, '-').replace(/\\f[BIRP]/g, '').replace(/\\\(aq/g, "'").replace(/\\&/g, '')
      .replace(/\\ /g, ' ');
  }).join('\n');
}

// The entries at the top of the source tree that a path may start with:
// those there, and the documents' folder even when it is gone.
function topEntries(root) {
  const entries = fs.readdirSync(root).filter((name) => !/^build/.test(name) && name !== '.git' && name !== '.cache');
  return new Set([...entries, 'docs']);
}

// Whether a path (with * in its last parts) names something in the tree.
function exists(root, relative) {
  const parts = relative.split('/').filter((part) => part !== '');
  let found = [root];
  for (const part of parts) {
    const next = [];
    for (const dir of found) {
      if (!part.includes('*')) {
        const candidate = path.join(dir, part);
        if (fs.existsSync(candidate)) next.push(candidate);
        continue;
      }
      if (!fs.existsSync(dir) || !fs.statSync(dir).isDirectory()) continue;
      const pattern = new RegExp(`^${part.replace(/[.+?^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*')}$`);
      for (const name of fs.readdirSync(dir)) if (pattern.test(name)) next.push(path.join(dir, name));
    }
    found = next;
  }
  return found.length > 0;
}

// The words of a piece of text that are paths into the source tree.
function treePaths(text, tops) {
  const words = text.split(/[\s"'`,;()[\]{}<>|=]+/);
  const paths = [];
  for (let word of words) {
    word = word.replace(/[.:]+$/, '').replace(/#.*$/, '');
    if (!word.includes('/') || word.startsWith('/') || /[$~%@]/.test(word)) continue;
    const first = word.split('/')[0];
    if (tops.has(first)) paths.push(word);
  }
  return paths;
}

// Checks the tree at root; returns one line per broken reference.
function checkTree(root) {
  const problems = [];
  const tops = topEntries(root);
  const anchorCache = new Map();
  const anchorsFor = (file) => {
    if (!anchorCache.has(file)) anchorCache.set(file, anchorsOf(fs.readFileSync(file, 'utf8')));
    return anchorCache.get(file);
  };
  const relativeName = (file) => path.relative(root, file);

  const documents = ['README.md', 'BENCHMARKS.md', 'CHANGELOG.md'].filter((name) => fs.existsSync(path.join(root, name)))
    .map((name) => path.join(root, name));
  const docsDir = path.join(root, 'docs');
  if (fs.existsSync(docsDir)) {
    for (const name of fs.readdirSync(docsDir).sort()) if (name.endsWith('.md')) documents.push(path.join(docsDir, name));
  }
  const packagingDir = path.join(root, 'packaging');
  const manPages = fs.existsSync(packagingDir)
    ? fs.readdirSync(packagingDir).filter((name) => /\.\d\.in$/.test(name)).sort().map((name) => path.join(packagingDir, name))
    : [];

  // A file named in words: from the naming file's folder, else from the top.
  const resolveNamed = (from, named) => {
    if (named === 'README') named = 'README.md';
    const near = path.join(path.dirname(from), named);
    return fs.existsSync(near) ? near : path.join(root, named);
  };
  const checkPage = (where, name, section) => {
    const names = PAGE_VARIABLES.get(name) || [name];
    for (const page of names) {
      if (OWN_PAGE.test(page)) {
        if (!fs.existsSync(path.join(packagingDir, `${page}.${section}.in`))) {
          problems.push(`${where}: names the man page ${page}(${section}), but there is no packaging/${page}.${section}.in`);
        }
      } else if (!EXTERNAL_PAGES.has(`${page}(${section})`)) {
        problems.push(`${where}: names the man page ${page}(${section}), which is neither the project's nor one of the other packages' it knows`);
      }
    }
  };
  const checkPath = (where, relative) => {
    if (!exists(root, relative)) problems.push(`${where}: names ${relative}, which does not exist`);
  };
  // FILE, "Title" in running text (lines run together, as a sentence may
  // break between the file and its section).
  const checkSectionsInWords = (file, text, lineOf, from = file) => {
    const pattern = /((?:[\w.-]+\/)*[\w.-]+\.md|\bREADME\b)(?:'s)?[,:]?\s+(?:section\s+)?"([^"]+)"/g;
    for (const match of text.matchAll(pattern)) {
      const where = `${relativeName(file)}:${lineOf(match.index)}`;
      const title = match[2].trim().replace(/\s+/g, ' ');
      const target = resolveNamed(from, match[1]);
      if (!fs.existsSync(target)) {
        problems.push(`${where}: names ${match[1]}, which does not exist`);
      } else if (!anchorsFor(target).has(slug(title))) {
        problems.push(`${where}: names the section "${title}" of ${relativeName(target)}, which has no such heading`);
      }
    }
  };
  const lineCounter = (text) => (index) => text.slice(0, index).split('\n').length;

  for (const file of documents) {
    const history = relativeName(file) === 'CHANGELOG.md';
    const text = fs.readFileSync(file, 'utf8');
    const lines = markdownLines(text);
    const prose = [];
    lines.forEach(({ line, code }, index) => {
      const where = `${relativeName(file)}:${index + 1}`;
      if (code) {
        if (!history && !/^\s*(`{3,}|~{3,})/.test(line)) for (const p of treePaths(line, tops)) checkPath(where, p);
        prose.push('');
        return;
      }
      prose.push(line);
      for (const match of line.matchAll(/\]\(([^)\s]+)(?:\s+"[^"]*")?\)/g)) {
        const target = match[1];
        if (/^[a-z][a-z0-9+.-]*:/i.test(target)) continue;
        const [pathPart, anchor] = target.split('#', 2);
        const resolved = pathPart === '' ? file : path.resolve(path.dirname(file), pathPart);
        if (!fs.existsSync(resolved)) {
          problems.push(`${where}: links to ${target}, but ${pathPart} does not exist`);
        } else if (anchor !== undefined && resolved.endsWith('.md') && !anchorsFor(resolved).has(anchor)) {
          problems.push(`${where}: links to ${target}, but ${relativeName(resolved)} has no section #${anchor}`);
        }
      }
    });
    const proseText = prose.join('\n');
    const at = lineCounter(proseText);
    // Code spans may break across lines: run the lines of a paragraph together.
    for (const match of proseText.matchAll(/`([^`]+)`/g)) {
      const code = match[1].replace(/\s+/g, ' ');
      const where = `${relativeName(file)}:${at(match.index)}`;
      if (!history) for (const p of treePaths(code, tops)) checkPath(where, p);
      const man = /^man ([a-z][\w.-]*)$/.exec(code);
      if (man) checkPage(where, man[1], '1');
    }
    const withoutCode = proseText.replace(/`[^`]*`/g, (span) => span.replace(/[^\n]/g, ' '));
    for (const match of withoutCode.matchAll(/(?<![\w.(-])([a-z][\w.-]*[a-z0-9])\((\d)\)/g)) {
      checkPage(`${relativeName(file)}:${at(match.index)}`, match[1], match[2]);
    }
    checkSectionsInWords(file, withoutCode.replace(/\n/g, ' '), at);
  }

  for (const file of manPages) {
    const source = fs.readFileSync(file, 'utf8');
    const shown = manText(source).replace(/@[A-Z_]*DOCDIR_ROFF@\//g, '').replace(/@[A-Z_]*DOC_SUFFIX@/g, '');
    const at = lineCounter(shown);
    const where = (index) => `${relativeName(file)}:${at(index)}`;
    for (const match of shown.matchAll(/(?<![\w.-])((?:@[A-Z_]+@)|[a-z][\w.-]*[a-z0-9])\s?\((\d)\)/g)) {
      checkPage(where(match.index), match[1], match[2]);
    }
    for (const match of shown.matchAll(/\S+/g)) {
      for (const p of treePaths(match[0], tops)) checkPath(where(match.index), p);
    }
    // Installed documents named by path, as the man page's reader finds them.
    for (const match of shown.matchAll(/(?<![\w/.-])((?:docs\/)?[\w.-]+\.md)\b/g)) {
      if (!fs.existsSync(path.join(root, match[1]))) problems.push(`${where(match.index)}: names ${match[1]}, which does not exist`);
    }
    checkSectionsInWords(file, shown.replace(/\n/g, ' '), at, path.join(root, 'README.md'));
  }
  // The files whose comments send their reader to a section: the broker's
  // examples, the packaging and the scripts.
  for (const dir of COMMENTED_DIRS) {
    const full = path.join(root, dir);
    if (!fs.existsSync(full)) continue;
    for (const name of fs.readdirSync(full).sort()) {
      const file = path.join(full, name);
      if (!fs.statSync(file).isFile() || manPages.includes(file)) continue;
      const text = fs.readFileSync(file, 'utf8');
      checkSectionsInWords(file, text.replace(/\n[#/ ]*/g, (gap) => ' '.repeat(gap.length - 1) + ' '), lineCounter(text),
        path.join(root, 'README.md'));
    }
  }
  // A path named twice on a line (as a path and as a document) is one problem.
  return [...new Set(problems)];
}

module.exports = { checkTree, slug, anchorsOf, manText };

if (require.main === module) {
  const root = path.resolve(process.argv[2] || path.join(__dirname, '..', '..'));
  const problems = checkTree(root);
  for (const problem of problems) console.log(problem);
  if (problems.length > 0) {
    console.log(`doc_refs: ${problems.length} broken reference(s) under ${root}`);
    process.exit(1);
  }
  console.log(`doc_refs: every path, section and man page named under ${root} exists`);
}
