// A js-libp2p peer (TCP, Noise, yamux) that speaks the two Larkspan stream protocols from their
// byte formats, driven over stdin/stdout with JSON lines like peer.mjs.
// Start: node node_peer.mjs RECV_DIR   prints {"id": "...", "addrs": [...]}
//   {"cmd":"msg","addr":MA,"text":T}               sends one message, answers {"reply": line}
//   {"cmd":"file","addr":MA,"path":P,"name":N}     streams the file at P, answers {"reply": line, "ms": t}
//   {"cmd":"events"}                               what was received so far: {"events": [...]}
//   {"cmd":"quit"}
// Received files land in RECV_DIR under their last path element.
import { newNode, write, bytesOf, serve } from './lib/peer_common.mjs'
import { openSync, readSync, writeSync, closeSync, fstatSync, renameSync, unlinkSync } from 'node:fs'
import { join, basename } from 'node:path'
import { identify } from '@libp2p/identify'
import { multiaddr } from '@multiformats/multiaddr'

const MSG = '/larkspan/msg/0.2.0'
const FILE = '/larkspan/file/0.2.0'
const recvDir = process.argv[2] || '.'
const events = []

const node = await newNode({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  services: { identify: identify() }
})

// Reads a stream piece by piece without ending it: the formats are a line, fixed fields and data.
class Reader {
  constructor (stream) {
    this.it = stream[Symbol.asyncIterator]()
    this.buf = new Uint8Array(0)
    this.ended = false
  }

  async more () {
    const { value, done } = await this.it.next()
    if (done) { this.ended = true; return false }
    const b = bytesOf(value)
    const n = new Uint8Array(this.buf.byteLength + b.byteLength)
    n.set(this.buf)
    n.set(b, this.buf.byteLength)
    this.buf = n
    return true
  }

  // Up to and including the first line feed, or what came before the end.
  async line () {
    for (;;) {
      const i = this.buf.indexOf(10)
      if (i >= 0) { const l = this.buf.subarray(0, i + 1); this.buf = this.buf.subarray(i + 1); return new TextDecoder().decode(l) }
      if (!(await this.more())) { const l = this.buf; this.buf = new Uint8Array(0); return l.byteLength ? new TextDecoder().decode(l) : null }
    }
  }

  async take (n) {
    while (this.buf.byteLength < n) if (!(await this.more())) throw new Error('stream ended')
    const out = this.buf.subarray(0, n)
    this.buf = this.buf.subarray(n)
    return out
  }

  // Up to max bytes of whatever comes next.
  async some (max) {
    if (this.buf.byteLength === 0 && !(await this.more())) throw new Error('stream ended')
    const out = this.buf.subarray(0, Math.min(max, this.buf.byteLength))
    this.buf = this.buf.subarray(out.byteLength)
    return out
  }
}

await node.handle(MSG, async (stream, connection) => {
  try {
    const line = await new Reader(stream).line()
    if (line === null) { await stream.close(); return }
    const text = line.trim()
    events.push({ kind: 'msg', text, from: (connection ?? stream.connection)?.remotePeer?.toString() })
    await write(stream, new TextEncoder().encode(`LARKSPAN_OK: received '${text}'\n`))
    await stream.close()
  } catch (e) {
    stream.abort(e)
  }
})

await node.handle(FILE, async (stream) => {
  let fd, tmp
  try {
    const r = new Reader(stream)
    const nameLine = await r.line()
    if (nameLine === null || !nameLine.endsWith('\n')) throw new Error('no name line')
    const name = basename(nameLine.trim().replaceAll('\\', '/')) || 'file'
    const size = Number(new DataView((await r.take(8)).slice().buffer).getBigInt64(0))
    if (size < 0) throw new Error('negative size')
    tmp = join(recvDir, '.part-' + name)
    fd = openSync(tmp, 'w')
    let got = 0
    while (got < size) {
      const b = await r.some(size - got)
      writeSync(fd, b)
      got += b.byteLength
    }
    closeSync(fd)
    fd = undefined
    renameSync(tmp, join(recvDir, name))
    events.push({ kind: 'file', name, size: got })
    await write(stream, new TextEncoder().encode(`FILE_OK: saved ${name} (${got} bytes)\n`))
    await stream.close()
  } catch (e) {
    if (fd !== undefined) closeSync(fd)
    if (tmp) try { unlinkSync(tmp) } catch {}
    events.push({ kind: 'filefail', error: String(e) })
    stream.abort(e)
  }
})

async function readReply (stream) {
  const line = await new Reader(stream).line()
  await stream.close()
  if (line === null) throw new Error('no reply')
  return line.trim()
}

async function sendMsg (ma, text) {
  const stream = await node.dialProtocol(ma, MSG)
  await write(stream, new TextEncoder().encode(text + '\n'))
  return readReply(stream)
}

async function sendFile (ma, path, name) {
  const started = performance.now()
  const fd = openSync(path, 'r')
  try {
    const size = fstatSync(fd).size
    const stream = await node.dialProtocol(ma, FILE)
    const head = new Uint8Array(8)
    new DataView(head.buffer).setBigInt64(0, BigInt(size))
    await write(stream, new TextEncoder().encode(name + '\n'))
    await write(stream, head)
    let sent = 0
    while (sent < size) {
      const block = new Uint8Array(Math.min(256 * 1024, size - sent))
      const n = readSync(fd, block, 0, block.byteLength, sent)
      if (n <= 0) throw new Error('short file')
      await write(stream, block.subarray(0, n))
      sent += n
    }
    const reply = await readReply(stream)
    return { reply, ms: performance.now() - started }
  } finally {
    closeSync(fd)
  }
}

async function run (cmd) {
  switch (cmd.cmd) {
    case 'msg': {
      const started = performance.now()
      const reply = await sendMsg(multiaddr(cmd.addr), cmd.text)
      return { reply, ms: performance.now() - started }
    }
    case 'file':
      return await sendFile(multiaddr(cmd.addr), cmd.path, cmd.name)
    case 'events':
      return { events }
    default:
      throw new Error('unknown command ' + cmd.cmd)
  }
}

await serve(node, run)
