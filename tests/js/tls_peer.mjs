// A js-libp2p peer for the TLS interop tests: TCP, yamux, and the security channels named by
// --security (comma-separated, in preference order: tls, noise; default "tls,noise").
// On start it prints {"id": "...", "addrs": [...]}; each command line gets one reply line.
//   {"cmd":"echo","addr":MA,"bytes":B}  one stream of the echo protocol carrying B bytes; replies with
//                                      the connection's security protocol and muxer
//   {"cmd":"conns"}                     the security protocol and muxer of every open connection
//   {"cmd":"quit"}
// Served protocol: the echo protocol (echoes until EOF, then closes).
if (!Promise.withResolvers) {
  Promise.withResolvers = function () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}

import { createInterface } from 'node:readline'
import { randomFillSync, createHash } from 'node:crypto'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { tls } from '@libp2p/tls'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { multiaddr } from '@multiformats/multiaddr'

export const ECHO = '/larkspan-test/echo/1.0.0'

const args = process.argv.slice(2)
const securityArg = args.find(a => a.startsWith('--security='))?.slice('--security='.length) ?? 'tls,noise'
const encrypters = securityArg.split(',').map(name => {
  if (name === 'tls') return tls()
  if (name === 'noise') return noise()
  throw new Error('unknown security ' + name)
})
const listen = args.includes('--no-listen') ? [] : ['/ip4/127.0.0.1/tcp/0']

const node = await createLibp2p({
  addresses: { listen },
  transports: [tcp()],
  connectionEncrypters: encrypters,
  streamMuxers: [yamux()]
})

async function write (stream, data) {
  if (!stream.send(data)) await stream.onDrain()
}

await node.handle(ECHO, async (stream) => {
  try {
    for await (const chunk of stream) await write(stream, chunk)
    await stream.close()
  } catch (e) {
    stream.abort(e)
  }
})

function bytesOf (chunk) {
  return chunk instanceof Uint8Array ? chunk : chunk.subarray()
}

async function echo (ma, size) {
  const conn = await node.dial(ma)
  const stream = await conn.newStream(ECHO)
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
  return { security: conn.encryption, muxer: conn.multiplexer }
}

async function run (cmd) {
  switch (cmd.cmd) {
    case 'echo':
      return await echo(multiaddr(cmd.addr), cmd.bytes)
    case 'conns':
      return {
        conns: node.getConnections().map(c => ({
          peer: c.remotePeer.toString(), security: c.encryption, muxer: c.multiplexer, direction: c.direction
        }))
      }
    case 'quit':
      await node.stop()
      process.stdout.write(JSON.stringify({ ok: true }) + '\n')
      process.exit(0)
      break
    default:
      throw new Error('unknown command ' + cmd.cmd)
  }
}

process.stdout.write(JSON.stringify({ id: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) }) + '\n')

const lines = createInterface({ input: process.stdin })
for await (const line of lines) {
  if (!line.trim()) continue
  let reply
  try {
    reply = { ok: true, ...(await run(JSON.parse(line))) }
  } catch (e) {
    reply = { ok: false, error: String(e && e.stack ? e.stack : e) }
  }
  process.stdout.write(JSON.stringify(reply) + '\n')
}
await node.stop()
process.exit(0)
