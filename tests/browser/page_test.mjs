// The page in a real browser against real larkspan processes on loopback.
// Run by CTest one case at a time: node page_test.mjs --bin <larkspan> --shots <dir> <case>
import crypto from 'node:crypto';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {
  runCases, assert, assertEq, waitFor, decodeQr, formEscape, fill, randomPeerId,
} from '../js/browser/harness.mjs';

const WAIT = 15000;

// A pairing link for a host at a loopback address; never the LAN addresses its own link offers.
function loopbackLink(peerId, port) {
  return `larkspan://pair?id=${formEscape(peerId)}&a=${formEscape(`/ip4/127.0.0.1/tcp/${port}`)}`;
}

async function table(lk, code) {
  return lk.api('/api/i18n?lang=' + code);
}

const text = (page, sel) => page.locator(sel).first().textContent();
const visible = (page, sel) => page.locator(sel).first().isVisible();

async function waitVisible(page, sel, on = true) {
  await page.locator(sel).first().waitFor({ state: on ? 'visible' : 'hidden', timeout: WAIT });
}

// Waits until an element's text contains `want`.
async function waitText(page, sel, want) {
  try {
    await page.waitForFunction(
      ([s, w]) => (document.querySelector(s)?.textContent || '').includes(w), [sel, want], { timeout: WAIT });
  } catch {
    throw new Error(`${sel} never showed ${JSON.stringify(want)}; it shows ${JSON.stringify(await text(page, sel))}`);
  }
}

// Plain log lines of a page, as shown.
async function logLines(page, box = '#log') {
  return page.$$eval(`${box} > div`, (ds) => ds.map((d) => ({ cls: d.className, text: d.textContent })));
}

// Answers the next browser confirmation with `accept` and gives its message.
function nextDialog(page, accept) {
  return new Promise((resolve) => {
    page.once('dialog', async (d) => {
      const seen = { type: d.type(), message: d.message() };
      if (accept) await d.accept();
      else await d.dismiss();
      resolve(seen);
    });
  });
}

async function chooseLang(page, code) {
  await page.selectOption('#langTop', code);
  await page.waitForFunction((c) => document.documentElement.lang === c, code, { timeout: WAIT });
}

// A host instance with sharing on and a remote instance paired to it through its page.
async function hostAndRemote(ctx, { hostLang = 'en', remoteLang = 'en', deviceName = 'Study PC' } = {}) {
  const host = await ctx.larkspan('host');
  const remote = await ctx.larkspan('remote');
  await host.api('/api/settings', { role: 'host', lang: hostLang });
  const hs = await waitFor('sharing on', async () => {
    const s = await host.state();
    return s.running ? s : null;
  });

  const hostPage = await ctx.open(host);
  await waitVisible(hostPage, '#host');
  const remotePage = await ctx.open(remote);
  await waitVisible(remotePage, '#welcome');
  if (remoteLang !== 'en') await chooseLang(remotePage, remoteLang);
  await remotePage.click('#welcome [data-role="remote"]');
  await waitVisible(remotePage, '#remote');

  const T = await table(remote, remoteLang);
  await remotePage.fill('#pairLink', loopbackLink(hs.peerId, host.p2pPort));
  await remotePage.fill('#pairName', deviceName);
  await remotePage.click('#pairForm button[type="submit"]');
  await waitText(remotePage, '#toast', fill(T, 'remote.paired', { name: deviceName }));
  await waitText(remotePage, '#hosts li.sel b', deviceName);
  return { host, remote, hostPage, remotePage, hostState: hs, T };
}

// Remembers what the progress bar and the result line went through during an upload.
async function watchUpload(page) {
  await page.evaluate(() => {
    window.__upload = { shown: false, values: [], results: [] };
    const prog = document.getElementById('prog');
    const res = document.getElementById('result');
    new MutationObserver(() => {
      if (!prog.classList.contains('hidden')) window.__upload.shown = true;
    }).observe(prog, { attributes: true });
    const origSet = Object.getOwnPropertyDescriptor(HTMLProgressElement.prototype, 'value').set;
    Object.defineProperty(prog, 'value', {
      configurable: true,
      get() { return Number(prog.getAttribute('value')); },
      set(v) { window.__upload.values.push(v); origSet.call(prog, v); },
    });
    new MutationObserver(() => window.__upload.results.push(res.textContent))
      .observe(res, { childList: true, characterData: true, subtree: true });
  });
}

const cases = {
  // First start: welcome; choosing "host" turns sharing on and shows the QR code of the pairing link.
  async welcome_host(ctx) {
    const lk = await ctx.larkspan('host');
    const T = await table(lk, 'en');
    const page = await ctx.open(lk);
    await waitVisible(page, '#welcome');
    for (const v of ['#host', '#remote', '#logCard', '#tech', '#roleBadge']) assert(!(await visible(page, v)), `${v} hidden at first`);
    assertEq(await text(page, '#welcome h1'), T['welcome.title'], 'welcome heading');
    assertEq(await text(page, '#btnSettings'), T['nav.settings'], 'settings button');
    assertEq(await text(page, '#ver'), 'Larkspan 0.3.0', 'version in the footer');
    await ctx.shot(page, 'welcome-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await ctx.shot(page, 'welcome-dark');
    await page.setViewportSize({ width: 360, height: 760 });
    await ctx.shot(page, 'welcome-360-dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.setViewportSize({ width: 1280, height: 900 });

    await page.click('#welcome [data-role="host"]');
    await waitVisible(page, '#host');
    assert(!(await visible(page, '#welcome')), 'welcome gone');
    await waitText(page, '#hostStatus', T['host.running']);
    assert(await page.locator('#hostStatus').evaluate((e) => e.classList.contains('on')), 'status marked on');
    assertEq(await text(page, '#roleBadge'), T['role.host'], 'role badge');
    assertEq(await text(page, '#btnHost'), T['host.stop'], 'sharing button offers stop');

    const s = await lk.state();
    assert(s.running && s.pairUri.startsWith('larkspan://pair?id=' + s.peerId), 'state has a pairing link');
    await page.waitForFunction(() => document.getElementById('qr').naturalWidth > 0, null, { timeout: WAIT });
    const src = await page.locator('#qr').evaluate((img) => img.src);
    const png = await (await page.context().request.get(src)).body();
    assertEq(decodeQr(png), s.pairUri, 'QR code holds the pairing link');

    await page.click('#tech summary');
    await waitVisible(page, '#techPair');
    assertEq(await text(page, '#techPair'), s.pairUri, 'pairing link in the technical details');
    assertEq(await text(page, '#techId'), s.peerId, 'peer id in the technical details');
    assertEq(await text(page, '#techPort'), `${lk.p2pPort} (TCP + QUIC)`, 'port in the technical details');
    await waitText(page, '#log', T['ev.hoststart']);
    await ctx.shot(page, 'host-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await ctx.shot(page, 'host-dark');
    await page.setViewportSize({ width: 360, height: 760 });
    await ctx.shot(page, 'host-360-light');
    await page.setViewportSize({ width: 1280, height: 900 });

    // Off and on again: the QR block gives way to the hint, then the image is fetched afresh.
    await page.click('#btnHost');
    await waitText(page, '#hostStatus', T['host.stopped']);
    await waitVisible(page, '#qrOff');
    assert(!(await visible(page, '#qrWrap')), 'no QR while sharing is off');
    assertEq(await text(page, '#btnHost'), T['host.start'], 'sharing button offers start');
    await page.click('#btnHost');
    await waitText(page, '#hostStatus', T['host.running']);
    await waitVisible(page, '#qrWrap');
    await page.waitForFunction((old) => document.getElementById('qr').src !== old, src, { timeout: WAIT });

    // The copy button puts the link on the clipboard.
    await page.click('#btnCopy');
    await waitText(page, '#toast', T['pair.copied']);
    assertEq(await page.evaluate(() => navigator.clipboard.readText()), s.pairUri, 'clipboard holds the link');
    assertEq(page.errors.length, 0, 'page errors: ' + page.errors.join('; '));
  },

  // A remote pairs with a host by a loopback link and sends it a message and a file, each page
  // showing the log in its own language.
  async remote_send(ctx) {
    const { host, remote, hostPage, remotePage, hostState, T } =
      await hostAndRemote(ctx, { hostLang: 'sv', remoteLang: 'fi', deviceName: 'Työhuone' });
    const TH = await table(host, 'sv');

    assertEq(await remotePage.locator('#hosts li').count(), 1, 'one paired device');
    assertEq(await text(remotePage, '#hosts li.sel .btn:not(.danger)'), T['remote.selected'], 'selected mark');
    assert(await remotePage.locator('#hosts li.sel .btn:not(.danger)').isDisabled(), 'selected button disabled');
    assertEq(await text(remotePage, '#sendTitle'), fill(T, 'remote.send', { name: 'Työhuone' }), 'send title');
    assert(!(await visible(remotePage, '#sendHint')), 'hint hidden once a device is selected');
    assertEq(await text(remotePage, '#hosts li .muted'), fill(T, 'remote.deviceid', { id: hostState.peerId.slice(-6) }), 'device id');
    const rs = await remote.state();
    assertEq(rs.hosts[0].addrs[0], `/ip4/127.0.0.1/tcp/${host.p2pPort}`, 'stored loopback address');

    // Message.
    const msg = 'Hei kotikone, tässä viesti';
    await remotePage.fill('#msgText', msg);
    await remotePage.click('#msgForm button[type="submit"]');
    await waitText(remotePage, '#result.ok', T['remote.ok']);
    assertEq(await remotePage.inputValue('#msgText'), '', 'message input emptied');
    await waitText(hostPage, '#log', fill(TH, 'ev.msg', { text: msg }));
    await waitText(remotePage, '#log', fill(T, 'ev.sendmsg', { name: 'Työhuone' }));

    // File, large enough for the upload to report progress.
    const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'larkspan-upload-'));
    const bytes = crypto.randomBytes(3 * 1024 * 1024 + 123);
    const file = path.join(dir, 'holiday photos.bin');
    await fsp.writeFile(file, bytes);
    try {
      await watchUpload(remotePage);
      await remotePage.setInputFiles('#fileInput', file);
      await remotePage.click('#fileForm button[type="submit"]');
      await waitText(remotePage, '#result.ok', T['remote.ok']);
      await waitVisible(remotePage, '#prog', false);
      const up = await remotePage.evaluate(() => window.__upload);
      assert(up.shown, 'progress bar shown');
      assert(up.values.length >= 2 && up.values[0] === 0 && up.values.at(-1) === 100, 'progress 0..100: ' + up.values);
      assert(up.results.includes(T['remote.sending']), 'result line said sending');
      assertEq(await remotePage.inputValue('#fileInput'), '', 'file input emptied');

      const hs = await host.state();
      const got = await waitFor('received file', () => fsp.readFile(path.join(hs.recvDir, 'holiday photos.bin')).catch(() => null));
      assert(Buffer.compare(got, bytes) === 0, 'received bytes equal the sent ones');
      await waitText(hostPage, '#log .k-file', 'holiday photos.bin');
      const fileLine = (await logLines(hostPage)).find((l) => l.cls === 'k-file');
      assert(fileLine.text.includes(fill(TH, 'ev.file', { name: 'holiday photos.bin' }).split('{size}')[0]),
        'host log line in Swedish: ' + fileLine.text);
      await waitText(remotePage, '#log .k-send:last-child', 'holiday photos.bin');
      const sendLine = (await logLines(remotePage)).filter((l) => l.cls === 'k-send').at(-1);
      assert(sendLine.text.includes(fill(T, 'ev.sendfile', { name: 'Työhuone', file: 'holiday photos.bin' }).split('{size}')[0]),
        'remote log line in Finnish: ' + sendLine.text);
    } finally {
      await fsp.rm(dir, { recursive: true, force: true });
    }

    // Connection lines only in the technical log.
    const plain = await logLines(remotePage);
    const tech = await logLines(remotePage, '#techLog');
    assert(tech.some((l) => l.text.includes('[DIAL]')), 'technical log has the connection line');
    assert(!plain.some((l) => l.text.includes('[DIAL]')), 'plain log has no technical text');
    assertEq(plain.length, tech.length - tech.filter((l) => l.text.includes('[DIAL] Connected')).length, 'only ev.connected left out');

    await ctx.shot(remotePage, 'remote-light');
    await ctx.shot(hostPage, 'host-received-light');
    await remotePage.emulateMedia({ colorScheme: 'dark' });
    await ctx.shot(remotePage, 'remote-dark');
    await remotePage.setViewportSize({ width: 360, height: 760 });
    await ctx.shot(remotePage, 'remote-360-dark');
    assertEq(remotePage.errors.length + hostPage.errors.length, 0, 'page errors');
  },

  // Markup from a peer, a device name or a file name is shown as text and runs nothing.
  async injection(ctx) {
    const evil = '<img src=x onerror=alert(1)>';
    const { hostPage, remotePage, T } = await hostAndRemote(ctx, { deviceName: '<b>Home</b><script>alert(2)</script>' });
    let alerts = 0;
    for (const p of [hostPage, remotePage]) p.on('dialog', (d) => { alerts++; d.dismiss(); });

    await waitText(remotePage, '#hosts li.sel b', '<b>Home</b><script>alert(2)</script>');
    await remotePage.fill('#msgText', evil);
    await remotePage.click('#msgForm button[type="submit"]');
    await waitText(remotePage, '#result.ok', T['remote.ok']);
    await waitText(hostPage, '#log', evil);
    await waitText(remotePage, '#log', '<b>Home</b><script>alert(2)</script>');
    await hostPage.waitForTimeout(500);
    for (const p of [hostPage, remotePage]) {
      assertEq(await p.locator('#log img, #log script, #log b, #hosts img, #hosts script, #sendTitle *').count(), 0, 'no markup made it into the page');
    }
    assertEq(alerts, 0, 'no script ran');
    assertEq(remotePage.errors.length + hostPage.errors.length, 0, 'page errors');
  },

  // Language, settings dialog, technical details, removing a device and quitting.
  async settings_quit(ctx) {
    const lk = await ctx.larkspan('app');
    await lk.api('/api/settings', { role: 'remote' });
    const [idA, idB] = [await randomPeerId(), await randomPeerId()];
    await lk.api('/api/pair', { link: loopbackLink(idA, 9), name: 'Cabin' });
    await lk.api('/api/pair', { link: loopbackLink(idB, 9), name: 'Office' });

    // "#settings" opens the dialog after the first refresh.
    let page = await ctx.open(lk, { hash: '#settings' });
    const EN = await table(lk, 'en');
    await page.waitForFunction(() => document.getElementById('settings').open, null, { timeout: WAIT });
    await waitText(page, '#settings h2', EN['settings.title']);
    assert(await page.locator('[data-setrole="remote"]').evaluate((b) => b.classList.contains('on')), 'role marked in the dialog');
    assertEq(await text(page, '#setVer'), '0.3.0', 'version in the dialog');
    await ctx.shot(page, 'settings-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await ctx.shot(page, 'settings-dark');
    await page.emulateMedia({ colorScheme: 'light' });

    // Changing the language in the dialog relabels the whole page, placeholders too.
    const SV = await table(lk, 'sv');
    await page.selectOption('#langSet', 'sv');
    await page.waitForFunction(() => document.documentElement.lang === 'sv', null, { timeout: WAIT });
    await waitText(page, '#settings h2', SV['settings.title']);
    assertEq(await text(page, '#btnSettings'), SV['nav.settings'], 'header relabelled');
    assertEq(await page.getAttribute('#pairLink', 'placeholder'), SV['remote.paste'], 'placeholder relabelled');
    assertEq(await page.inputValue('#langTop'), 'sv', 'header selector follows');
    assertEq((await lk.state()).lang, 'sv', 'language stored');
    await page.click('#settings button[type="submit"]');
    await page.waitForFunction(() => !document.getElementById('settings').open, null, { timeout: WAIT });
    assertEq(await text(page, '#roleBadge'), SV['role.remote'], 'badge relabelled');
    await waitText(page, '#log', fill(SV, 'ev.paired', { name: 'Office' }));
    await ctx.shot(page, 'remote-sv-light');

    // "#tech" opens the technical details.
    const techPage = await ctx.open(lk, { hash: '#tech' });
    await techPage.waitForFunction(() => document.getElementById('tech').open, null, { timeout: WAIT });
    assert(await visible(techPage, '#techId'), 'technical details open');
    assert(!(await visible(techPage, '#techPort')), 'host-only details hidden on a remote');
    await techPage.close();

    // Removing a device asks first; declining keeps it.
    const items = page.locator('#hosts li');
    assertEq(await items.count(), 2, 'two devices');
    let asked = nextDialog(page, false);
    await items.nth(0).locator('.btn.danger').click();
    assertEq((await asked).message, SV['remote.removeConfirm'], 'confirmation text');
    await page.waitForTimeout(300);
    assertEq((await lk.state()).hosts.length, 2, 'declined removal keeps the device');
    asked = nextDialog(page, true);
    await items.nth(0).locator('.btn.danger').click();
    await asked;
    await page.waitForFunction(() => document.querySelectorAll('#hosts li').length === 1, null, { timeout: WAIT });
    assertEq(await text(page, '#hosts li b'), 'Office', 'the other device stays');

    // Selecting another id that names no device disables sending and shows the hint.
    await lk.api('/api/hosts/select', { id: 'nobody' });
    await waitVisible(page, '#sendHint');
    assert(await page.locator('#msgText').isDisabled(), 'message input disabled');
    assert(await page.locator('#fileForm button').isDisabled(), 'file button disabled');
    assertEq(await text(page, '#sendTitle'), SV['remote.sendMsg'], 'generic send title');

    // Quitting from the dialog: confirmation, closing notice, the program ends.
    await page.click('#btnSettings');
    asked = nextDialog(page, true);
    await page.click('#btnQuit');
    assertEq((await asked).message, SV['settings.quitConfirm'], 'quit confirmation text');
    await waitText(page, 'body', SV['quit.done']);
    assertEq(await text(page, 'body h1'), 'Larkspan', 'closing notice heading');
    assertEq(await page.locator('#main, #settings').count(), 0, 'the rest of the page is gone');
    await ctx.shot(page, 'quit-light');
    const [code] = await Promise.race([lk.exited, new Promise((_, rej) => setTimeout(() => rej(new Error('program did not quit')), 10000))]);
    assertEq(code, 0, 'exit code after quitting');
    assertEq(page.errors.length, 0, 'page errors: ' + page.errors.join('; '));
  },
};

await runCases(cases);
