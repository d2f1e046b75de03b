// What the js test peers share: a loopback libp2p node built from the command line, the line that
// announces it, the JSON command loop on stdin, and the echo protocol.
// The C++ tests read the first line {"id": "...", "addrs": [...]} and then one reply line per command
// line: {"ok": true, ...} or {"ok": false, "error": "..."}. {"cmd":"quit"} stops the node and exits.
import './with_resolvers.mjs'
import { createInterface } from 'node:readline'
import { randomFillSync, createHash } from 'node:crypto'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'

export const ECHO = '/larkspan-test/echo/1.0.0'

export const args = process.argv.slice(2)

// A free loopback port, or none with --no-listen (a peer that only dials).
export function listenAddrs ({ quic = false } = {}) {
  if (args.includes('--no-listen')) return []
  return [quic ? '/ip4/127.0.0.1/udp/0/quic-v1' : '/ip4/127.0.0.1/tcp/0']
}

// A started node over TCP, Noise and yamux listening on listenAddrs(); `config` replaces any part.
export function newNode (config = {}) {
  return createLibp2p({
    addresses: { listen: listenAddrs() },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    ...config
  })
}

// Waits for room when the stream's send buffer is full.
export async function write (stream, data) {
  if (!stream.send(data)) await stream.onDrain()
}

export function bytesOf (chunk) {
  return chunk instanceof Uint8Array ? chunk : chunk.subarray()
}

// The serving side of the echo protocol: echoes until EOF, then closes.
export async function echoBack (stream) {
  try {
    for await (const chunk of stream) await write(stream, chunk)
    await stream.close()
  } catch (e) {
    stream.abort(e)
  }
}

// Sends `size` random bytes over an echo stream while reading them back; throws unless the same
// bytes return.
export async function echoThrough (stream, size) {
  const data = new Uint8Array(size)
  randomFillSync(data)
  const want = createHash('sha256').update(data).digest('hex')
  const sender = (async () => {
    for (let off = 0; off < size; off += 65536) await write(stream, data.subarray(off, Math.min(size, off + 65536)))
    await stream.close()
  })()
  const hash = createHash('sha256')
  let got = 0
  for await (const chunk of stream) {
    const b = bytesOf(chunk)
    hash.update(b)
    got += b.byteLength
  }
  await sender
  if (got !== size) throw new Error(`echo: got ${got} bytes of ${size}`)
  if (hash.digest('hex') !== want) throw new Error('echo: bytes differ')
}

function reply (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

function describe (e) {
  const text = String(e && e.stack ? e.stack : e)
  return e?.cause ? text + ' cause: ' + String(e.cause.stack ?? e.cause) : text
}

// Announces the node, then answers each command line with run(cmd) merged into {"ok": true}, or
// with the error it threw. Returns only by exiting the process (on quit or when stdin ends).
export async function serve (node, run) {
  reply({ id: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })
  for await (const line of createInterface({ input: process.stdin })) {
    if (!line.trim()) continue
    let answer
    try {
      const cmd = JSON.parse(line)
      if (cmd.cmd === 'quit') {
        await node.stop()
        reply({ ok: true })
        process.exit(0)
      }
      answer = { ok: true, ...(await run(cmd)) }
    } catch (e) {
      answer = { ok: false, error: describe(e) }
    }
    reply(answer)
  }
  await node.stop()
  process.exit(0)
}
