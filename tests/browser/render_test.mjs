// The page's drawing rules, with the page and its locale tables served by a real larkspan and the
// state snapshots and action answers made up here, so every rule can be set up exactly.
// Run by CTest one case at a time: node render_test.mjs --bin <larkspan> <case>
import { runCases, assert, assertEq, fill } from '../js/browser/harness.mjs';

const WAIT = 10000;
const OWN = '12D3KooWOwnPeerIdOfThisDevice111111111111111111111111';
const CABIN = '12D3KooWCabinPeerIdAAAAAAAAAAAAAAAAAAAAAAAAAAAAAcabin1';
const STRANGER = '12D3KooWStrangerBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBzz9876';

function snapshot(over = {}) {
  return {
    version: '0.3.0', role: 'remote', lang: 'en',
    langs: [{ code: 'en', name: 'English' }, { code: 'fi', name: 'Suomi' }, { code: 'et', name: 'Eesti' }, { code: 'sv', name: 'Svenska' }],
    running: false, peerId: OWN, port: 4001, addrs: null, pairUri: '', recvDir: '/tmp/recv', dataDir: '/tmp/data',
    hosts: [{ id: CABIN, name: 'Cabin', addrs: ['/ip4/127.0.0.1/tcp/9'], added: '2026-01-01T00:00:00Z' }],
    selected: CABIN, log: [], androidUrl: 'https://example.org/android',
    ...over,
  };
}

function line(seq, kind, key, vars, text) {
  const l = { seq, time: '10:00:' + String(seq % 60).padStart(2, '0'), kind, text };
  if (key) l.key = key;
  if (vars) l.vars = vars;
  return l;
}

// Opens the page with /api/state answered by `state()` (read at every poll).
async function openStubbed(ctx, state) {
  const lk = await ctx.larkspan('page');
  if (!ctx.browsers.length) await ctx.browser();
  const page = await ctx.browsers[0].newPage();
  page.calls = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.pathname.startsWith('/api/')) page.calls.push({ path: url.pathname, body: req.postData() });
  });
  await page.route('**/api/state', (route) => route.fulfill({ json: state() }));
  await page.goto(lk.url);
  const T = await lk.api('/api/i18n?lang=en');
  await page.waitForFunction(() => document.documentElement.lang === 'en' && !document.getElementById('logCard').classList.contains('hidden'), null, { timeout: WAIT });
  return { lk, page, T };
}

const logTexts = (page, box) => page.$$eval(`${box} > div`, (ds) => ds.map((d) => d.lastChild.textContent));

const cases = {
  // Log lines: names from peers, unknown keys, technical-only lines, literal variable values.
  async log_lines(ctx) {
    const log = [
      line(1, 'info', 'ev.paired', { peer: CABIN, name: 'Old name' }, 'Paired with Cabin'),
      line(2, 'info', 'ev.connected', { peer: CABIN, id: '…cabin1' }, '[DIAL] Connected to x via /ip4/127.0.0.1/tcp/9'),
      line(3, 'send', 'ev.sendmsg', { peer: OWN }, '[SEND] message -> own'),
      line(4, 'error', 'ev.sendmsgfail', { peer: STRANGER }, '[SEND] message: connect failed'),
      line(5, 'msg', 'ev.msg', { text: '$& $1 $$ {text} <i>x</i>' }, '[MSG] From x'),
      line(6, 'info', 'ev.fromTheFuture', { text: 'y' }, 'Technical text of an unknown key'),
      line(7, 'error', '', null, 'Could not register larkspan:// links: denied'),
    ];
    const { page, T } = await openStubbed(ctx, () => snapshot({ log }));
    const plain = await logTexts(page, '#log');
    assertEq(JSON.stringify(plain), JSON.stringify([
      fill(T, 'ev.paired', { name: 'Cabin' }),
      fill(T, 'ev.sendmsg', { name: 'Larkspan' }),
      fill(T, 'ev.sendmsgfail', { name: '…zz9876' }),
      fill(T, 'ev.msg', { text: '$& $1 $$ {text} <i>x</i>' }),
      'Technical text of an unknown key',
      'Could not register larkspan:// links: denied',
    ]), 'plain log');
    assertEq(JSON.stringify(await logTexts(page, '#techLog')), JSON.stringify(log.map((l) => l.text)), 'technical log');
    const kinds = await page.$$eval('#log > div', (ds) => ds.map((d) => d.className));
    assertEq(kinds.join(' '), 'k-info k-send k-error k-msg k-info k-error', 'kind classes');
    assertEq(await page.locator('#log i').count(), 0, 'no markup from a message');
    assertEq(await page.locator('#log .t').first().textContent(), '10:00:01', 'time stamp');
  },

  // An empty log says so; the boxes keep a reader's scroll position unless they were at the bottom.
  async log_scroll(ctx) {
    let log = [];
    const { page, T } = await openStubbed(ctx, () => snapshot({ log }));
    assertEq(await page.locator('#log > div.muted').textContent(), T['log.empty'], 'empty log text');

    log = Array.from({ length: 80 }, (_, i) => line(i + 1, 'info', 'ev.start', null, 'start ' + (i + 1)));
    await page.waitForFunction(() => document.querySelectorAll('#log > div').length === 80, null, { timeout: WAIT });
    const atBottom = () => page.$eval('#log', (b) => b.scrollHeight - b.scrollTop - b.clientHeight <= 20);
    assert(await atBottom(), 'a box at its bottom follows new lines');

    await page.$eval('#log', (b) => { b.scrollTop = 100; });
    log = [...log, line(81, 'info', 'ev.start', null, 'start 81')];
    await page.waitForFunction(() => document.querySelectorAll('#log > div').length === 81, null, { timeout: WAIT });
    assertEq(await page.$eval('#log', (b) => b.scrollTop), 100, 'a reader who scrolled up keeps the position');

    await page.$eval('#log', (b) => { b.scrollTop = b.scrollHeight; });
    log = [...log, line(82, 'info', 'ev.start', null, 'start 82')];
    await page.waitForFunction(() => document.querySelectorAll('#log > div').length === 82, null, { timeout: WAIT });
    assert(await atBottom(), 'back at the bottom, the box follows again');
  },

  // The QR image is fetched once per link, again for a new link and after sharing was off.
  async qr_fetch(ctx) {
    const L1 = 'larkspan://pair?id=' + OWN + '&a=%2Fip4%2F127.0.0.1%2Ftcp%2F4001';
    const L2 = L1 + '&a=%2Fip4%2F127.0.0.1%2Fudp%2F4001%2Fquic-v1';
    let state = snapshot({ role: 'host', running: true, pairUri: L1, addrs: ['/ip4/127.0.0.1/tcp/4001'], hosts: [], selected: '' });
    const { page, T } = await openStubbed(ctx, () => state);
    const qrCalls = () => page.calls.filter((c) => c.path === '/api/host/qr.png').length;
    await page.waitForTimeout(3500); // two polls
    assertEq(qrCalls(), 1, 'one fetch for one link');
    state = { ...state, pairUri: L2 };
    await page.waitForTimeout(2000);
    assertEq(qrCalls(), 2, 'a new link is fetched');
    state = { ...state, running: false, pairUri: '', addrs: null };
    await page.locator('#qrOff').waitFor({ state: 'visible', timeout: WAIT });
    assertEq(await page.locator('#techPair').textContent(), '–', 'no link in the details');
    state = { ...state, running: true, addrs: [] };
    await page.waitForFunction(() => document.querySelector('#techAddrs li')?.classList.contains('muted'), null, { timeout: WAIT });
    assertEq(await page.locator('#techAddrs li').textContent(), T['host.noaddrs'], 'sharing without any address');
    assert(await page.locator('#qrOff').isVisible(), 'no QR code without a link');
    // Turned off and on through the page, the same link is fetched again.
    state = { ...state, running: false };
    await page.waitForFunction((t) => document.getElementById('btnHost').textContent === t, T['host.start'], { timeout: WAIT });
    await page.route('**/api/host/start', (route) => {
      state = { ...state, running: true, pairUri: L2, addrs: ['/ip4/127.0.0.1/tcp/4001'] };
      return route.fulfill({ json: state });
    });
    await page.click('#btnHost');
    await page.waitForFunction(() => !document.getElementById('qrWrap').classList.contains('hidden'), null, { timeout: WAIT });
    assertEq(qrCalls(), 3, 'the same link again after a restart of sharing');
  },

  // Sending rules: nothing selected, blank messages, refusals and a lost connection.
  async send_rules(ctx) {
    let state = snapshot({ selected: 'nobody' });
    const { page, T } = await openStubbed(ctx, () => state);
    assert(await page.locator('#sendHint').isVisible(), 'hint without a listed selection');
    assertEq(await page.locator('#sendTitle').textContent(), T['remote.sendMsg'], 'generic title');
    for (const sel of ['#msgText', '#msgForm button', '#fileInput', '#fileForm button']) {
      assert(await page.locator(sel).isDisabled(), sel + ' disabled');
    }

    state = snapshot();
    await page.locator('#msgText').waitFor({ state: 'visible' });
    await page.waitForFunction(() => !document.getElementById('msgText').disabled, null, { timeout: WAIT });
    await page.fill('#msgText', '    ');
    await page.click('#msgForm button');
    await page.waitForTimeout(300);
    assertEq(page.calls.filter((c) => c.path === '/api/send/message').length, 0, 'blank message not sent');

    // A refused message shows the code's text; an unknown code shows err.unknown.
    const answers = [{ status: 400, json: { code: 'err.connect', error: 'connect failed' } },
      { status: 400, json: { code: 'err.brandnew', error: 'x' } }];
    await page.route('**/api/send/message', (route) => route.fulfill(answers.shift()));
    await page.fill('#msgText', 'hello');
    await page.click('#msgForm button');
    await page.locator('#result.err').waitFor({ timeout: WAIT });
    assertEq(await page.locator('#result').textContent(), T['err.connect'], 'refusal text');
    assertEq(JSON.parse(page.calls.find((c) => c.path === '/api/send/message').body).id, CABIN, 'sent to the selected host');
    await page.click('#msgForm button');
    await page.waitForFunction((t) => document.getElementById('result').textContent === t, T['err.unknown'], { timeout: WAIT });
    assertEq(await page.inputValue('#msgText'), 'hello', 'a failed message stays in the input');

    // Pairing refused with a 403 (not JSON) shows err.unknown in the toast.
    await page.route('**/api/pair', (route) => route.fulfill({ status: 403, contentType: 'text/plain', body: 'forbidden\n' }));
    await page.fill('#pairLink', 'larkspan://pair?id=x');
    await page.click('#pairForm button');
    await page.waitForFunction((t) => document.getElementById('toast').textContent === t, T['err.unknown'], { timeout: WAIT });

    // An upload the program refuses, then one whose connection breaks.
    await page.route('**/api/send/file', (route) => route.fulfill({ status: 400, json: { code: 'err.nohost', error: 'no paired host selected' } }));
    await page.setInputFiles('#fileInput', { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('abc') });
    await page.click('#fileForm button');
    await page.waitForFunction((t) => document.getElementById('result').textContent === t, T['err.nohost'], { timeout: WAIT });
    assert(await page.locator('#prog').isHidden(), 'progress bar hidden afterwards');
    await page.unroute('**/api/send/file');
    await page.route('**/api/send/file', (route) => route.abort('connectionreset'));
    await page.click('#fileForm button');
    await page.waitForFunction((t) => document.getElementById('result').textContent === t, T['err.offline'], { timeout: WAIT });
    await page.waitForFunction(() => !document.querySelector('#fileForm button').disabled, null, { timeout: WAIT });

    // A program that stops answering: every poll says so.
    await page.unroute('**/api/state');
    await page.route('**/api/state', (route) => route.abort('connectionrefused'));
    await page.waitForFunction((t) => document.getElementById('toast').textContent === t && !document.getElementById('toast').classList.contains('hidden'),
      T['err.offline'], { timeout: WAIT });
  },
};

await runCases(cases);
