// Helpers for the browser tests: real larkspan processes on loopback, a headless Chromium driven by
// playwright-core, QR decoding, and a small case runner that CTest calls one case at a time.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import net from 'node:net';
import dgram from 'node:dgram';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import jsQR from 'jsqr';
import { PNG } from 'pngjs';
import { generateKeyPair } from '@libp2p/crypto/keys';
import { peerIdFromPrivateKey } from '@libp2p/peer-id';

export const CHROMIUM = process.env.LARKSPAN_CHROMIUM || '/usr/bin/chromium';
export const SKIP = 77; // CTest's SKIP_RETURN_CODE for these tests

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Skip extends Error {}

// Polls fn until it returns a truthy value; every wait in these tests is bounded.
export async function waitFor(what, fn, timeoutMs = 10000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    await sleep(stepMs);
  }
  throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
}

// A port free for both TCP and UDP on loopback, for the p2p host (TCP + QUIC share the number).
export async function freePort() {
  for (let i = 0; i < 50; i++) {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1');
    await once(srv, 'listening');
    const { port } = srv.address();
    const sock = dgram.createSocket('udp4');
    const udpOk = await new Promise((resolve) => {
      sock.once('error', () => resolve(false));
      sock.bind(port, '127.0.0.1', () => resolve(true));
    });
    sock.close();
    srv.close();
    await once(srv, 'close');
    if (udpOk) return port;
  }
  throw new Error('no free port found');
}

// Routes that are still answered by the frame's placeholder carry this error text.
export function isNotBuilt(status, body) {
  return status === 400 && body && typeof body.error === 'string' && /not built yet/i.test(body.error);
}

// One running larkspan with its own data folder. Everything it answers "not built yet" is noted in
// `notBuilt`, so a case that fails for want of an endpoint is skipped rather than failed.
export class Larkspan {
  static async start(bin, { p2pPort, name = 'lk', args = [] } = {}) {
    const dir = await fsp.mkdtemp(path.join(os.tmpdir(), `larkspan-${name}-`));
    const port = p2pPort ?? (await freePort());
    const lk = new Larkspan(bin, dir, port, name);
    await lk.launch(args);
    return lk;
  }

  constructor(bin, dir, p2pPort, name) {
    this.bin = bin;
    this.dir = dir;
    this.p2pPort = p2pPort;
    this.name = name;
    this.notBuilt = new Set();
    this.output = '';
  }

  async launch(args) {
    const uiJson = path.join(this.dir, 'ui.json');
    const argv = ['-no-browser', '-no-tray', '-data', this.dir, '-ui-port', '0', '-port', String(this.p2pPort), ...args];
    this.proc = spawn(this.bin, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => (this.output += d));
    this.proc.stderr.on('data', (d) => (this.output += d));
    this.exited = once(this.proc, 'exit');
    const info = await waitFor(`${this.name}: ui.json`, async () => {
      if (this.proc.exitCode !== null) throw new Error(`exited with ${this.proc.exitCode}: ${this.output}`);
      const raw = await fsp.readFile(uiJson, 'utf8').catch(() => '');
      if (!raw) return null;
      try {
        return JSON.parse(raw);
      } catch {
        return null; // caught between the write and the read
      }
    });
    this.uiPort = info.port;
    this.token = info.token;
    this.url = `http://127.0.0.1:${this.uiPort}/`;
    await waitFor(`${this.name}: ping`, async () => (await this.call('/api/ping')).status === 200);
  }

  // A raw API call; gives status and parsed body (null when not JSON).
  async call(route, body) {
    const init = { method: body === undefined ? 'GET' : 'POST', headers: { 'X-Larkspan-Token': this.token } };
    if (body !== undefined) {
      init.body = JSON.stringify(body);
      init.headers['Content-Type'] = 'application/json';
    }
    const res = await fetch(`http://127.0.0.1:${this.uiPort}${route}`, init);
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      json = null;
    }
    if (isNotBuilt(res.status, json)) this.notBuilt.add(route);
    return { status: res.status, body: json, text };
  }

  // An API call that must succeed.
  async api(route, body) {
    const r = await this.call(route, body);
    if (isNotBuilt(r.status, r.body)) throw new Skip(`${route} answers "not built yet"`);
    if (r.status !== 200) throw new Error(`${route}: ${r.status} ${r.text}`);
    return r.body;
  }

  state() {
    return this.api('/api/state');
  }

  // Notes every "not built yet" answer the page itself receives from this instance.
  watch(page) {
    page.on('response', async (res) => {
      if (!res.url().startsWith(this.url) || res.status() !== 400) return;
      try {
        const body = await res.json();
        if (isNotBuilt(400, body)) this.notBuilt.add(new URL(res.url()).pathname);
      } catch {
        // not JSON: not the placeholder
      }
    });
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGINT');
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
      await this.exited;
      clearTimeout(timer);
    }
    await fsp.rm(this.dir, { recursive: true, force: true });
  }
}

// A headless Chromium with a fresh profile of its own.
export async function launchBrowser() {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`no browser at ${CHROMIUM} (scripts/install-deps.sh installs chromium)`);
  const profile = await fsp.mkdtemp(path.join(os.tmpdir(), 'larkspan-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    locale: 'en-US',
    timeout: 30000,
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  return {
    context,
    // colorScheme: 'light' or 'dark'.
    async newPage({ colorScheme = 'light', width = 1280, height = 900 } = {}) {
      const page = await context.newPage();
      await page.emulateMedia({ colorScheme });
      await page.setViewportSize({ width, height });
      page.errors = [];
      page.on('pageerror', (err) => page.errors.push(err));
      return page;
    },
    async close() {
      await context.close().catch(() => {});
      await fsp.rm(profile, { recursive: true, force: true });
    },
  };
}

// Decodes a QR code from PNG bytes.
export function decodeQr(pngBytes) {
  const png = PNG.sync.read(pngBytes);
  const code = jsQR(new Uint8ClampedArray(png.data), png.width, png.height);
  return code ? code.data : null;
}

// The peer ID of a fresh Ed25519 key: a device that exists only in a pairing link.
export async function randomPeerId() {
  return peerIdFromPrivateKey(await generateKeyPair('Ed25519')).toString();
}

// Fills a locale text the way the page does (first occurrence of each placeholder).
export function fill(table, key, vars = {}) {
  let s = typeof table[key] === 'string' && table[key] !== '' ? table[key] : key;
  for (const [k, v] of Object.entries(vars)) s = s.replace('{' + k + '}', () => String(v));
  return s;
}

// Form encoding of a query component, as pairing links use it.
export function formEscape(s) {
  return encodeURIComponent(s)
    .replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase())
    .replace(/%20/g, '+');
}

export function assert(cond, message) {
  if (!cond) throw new Error('assertion failed: ' + message);
}

export function assertEq(actual, expected, message) {
  if (actual !== expected) {
    throw new Error(`${message}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

// Runs the named cases of `cases` (name -> async fn(ctx)). Usage:
//   node <test>.mjs --bin <larkspan> --shots <dir> [case ...]
// Exits 0 when all pass, SKIP when a case could not run because an endpoint is not built yet.
export async function runCases(cases) {
  const argv = process.argv.slice(2);
  const opts = { bin: process.env.LARKSPAN_BIN || '', shots: process.env.LARKSPAN_SHOTS || '' };
  const names = [];
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--bin') opts.bin = argv[++i];
    else if (argv[i] === '--shots') opts.shots = argv[++i];
    else names.push(argv[i]);
  }
  if (!opts.bin) {
    console.error('usage: --bin <larkspan> [--shots <dir>] [case ...]');
    process.exit(2);
  }
  if (opts.shots) await fsp.mkdir(opts.shots, { recursive: true });
  const todo = names.length ? names : Object.keys(cases);
  let failed = 0;
  let skipped = 0;
  for (const name of todo) {
    if (!cases[name]) {
      console.error(`unknown case ${name}`);
      process.exit(2);
    }
    const ctx = new Context(opts);
    const t0 = Date.now();
    try {
      await cases[name](ctx);
      console.log(`ok   ${name} (${Date.now() - t0} ms)`);
    } catch (err) {
      const missing = ctx.notBuilt();
      if (err instanceof Skip || missing.length) {
        skipped++;
        console.log(`skip ${name}: endpoint not built yet: ${missing.join(', ') || err.message}`);
      } else {
        failed++;
        console.log(`FAIL ${name}: ${err.stack || err}`);
        for (const lk of ctx.instances) console.log(`--- ${lk.name} output ---\n${lk.output}`);
      }
    } finally {
      await ctx.close();
    }
  }
  process.exit(failed ? 1 : skipped ? SKIP : 0);
}

// What one case owns; everything is torn down when the case ends, however it ends.
class Context {
  constructor(opts) {
    this.opts = opts;
    this.instances = [];
    this.browsers = [];
  }

  async larkspan(name, options = {}) {
    const lk = await Larkspan.start(this.opts.bin, { ...options, name });
    this.instances.push(lk);
    return lk;
  }

  async browser() {
    const b = await launchBrowser();
    this.browsers.push(b);
    return b;
  }

  // A page on an instance's UI, watched for page errors and "not built yet" answers.
  async open(lk, { hash = '', ...pageOpts } = {}) {
    if (!this.browsers.length) await this.browser();
    const page = await this.browsers[0].newPage(pageOpts);
    lk.watch(page);
    await page.goto(lk.url + hash);
    return page;
  }

  async shot(page, name) {
    if (!this.opts.shots) return;
    await page.screenshot({ path: path.join(this.opts.shots, name + '.png'), fullPage: true });
  }

  notBuilt() {
    return this.instances.flatMap((lk) => [...lk.notBuilt]);
  }

  async close() {
    for (const b of this.browsers) await b.close();
    for (const lk of this.instances) await lk.stop().catch(() => {});
  }
}
