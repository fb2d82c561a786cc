// A page opened late, over WebSockets: headless Chromium opens the live view
// that the broker serves and is timed from the navigation to its connect,
// and from its connect until the reader's section shows COUNT tags present,
// learnt from the retained present set (bench/present_bench.sh runs it once
// the set is full).
//   node bench/present_page.js PAGE-URL READER COUNT TIMEOUT_S
'use strict';
const path = require('node:path');
const { Browser } = require(path.join(__dirname, '..', 'tests', 'browser', 'cdp.js'));

const [url, reader, count, timeoutS] = process.argv.slice(2);
if (!url || !reader || !(Number(count) > 0) || !(Number(timeoutS) > 0)) {
  process.stderr.write('usage: node bench/present_page.js PAGE-URL READER COUNT TIMEOUT_S\n');
  process.exit(2);
}

async function main() {
  const browser = await Browser.launch();
  try {
    const page = await browser.newPage();
    await page.send('Page.enable');
    const began = Date.now();
    await page.send('Page.navigate', { url });
    const present = `(() => { const s = [...document.querySelectorAll('section[data-reader]')]
      .find((e) => e.dataset.reader === ${JSON.stringify(reader)});
      return s ? s.querySelector('.present').textContent : ''; })()`;
    await page.waitFor('the page connected to the broker', `document.documentElement.dataset.broker === 'connected'`,
      Number(timeoutS) * 1000);
    const connected = Date.now() - began;
    await page.waitFor(`${count} tags present at ${reader}`, `${present} === ${JSON.stringify(String(count))}`,
      Number(timeoutS) * 1000).catch(async (error) => {
      throw new Error(`${error.message}; the page shows ${await page.evaluate(present).catch(() => '?')} present`);
    });
    const took = Date.now() - began;
    const heap = await page.evaluate('performance.memory ? performance.memory.usedJSHeapSize : 0');
    process.stdout.write(`late page over WebSockets: connected ${connected} ms after the navigation began, ` +
      `${count} tags present at ${reader} shown ${took - connected} ms after that; ` +
      `JavaScript heap ${(heap / 1048576).toFixed(1)} MiB\n`);
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  process.stderr.write(`present_page: ${error.message}\n`);
  process.exit(1);
});
