// A js-libp2p peer (TCP, Noise, yamux) for fault, load and hostile-input tests of the two Larkspan
// stream protocols, driven over stdin/stdout with JSON lines like peer.mjs.
// Start: node fault_peer.mjs                     prints {"id": "...", "addrs": [...]}
//   {"cmd":"hold","addr":MA,"proto":"msg"|"file","count":N,"prefix":B64}
//        opens N streams, writes the prefix bytes on each and then stays silent; answers {"held": N}
//   {"cmd":"ended"}          how many held streams the other side has ended: {"ended": n, "held": m}
//   {"cmd":"release"}        aborts every held stream
//   {"cmd":"file","addr":MA,"name":B64,"size":S,"seed":K}
//        one file with raw name bytes and S pseudo-random bytes; answers {"reply": line}
//   {"cmd":"msgs","addr":MA,"senders":N,"count":C}
//        N further peers each send C messages one after the other, all at once;
//        answers {"sent": n, "confirmed": n, "bad": [up to 5 wrong replies], "ms": t}
//   {"cmd":"quit"}
import { newNode as newPeerNode, write, bytesOf, serve } from './lib/peer_common.mjs'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { multiaddr } from '@multiformats/multiaddr'

const PROTOCOLS = { msg: '/larkspan/msg/0.2.0', file: '/larkspan/file/0.2.0' }
const STREAM_LIMIT = { maxOutboundStreams: 10_000 }

function newNode (listen) {
  return newPeerNode({
    addresses: { listen },
    streamMuxers: [yamux({ maxOutboundStreams: 10_000 })],
    services: { identify: identify() },
    connectionManager: { maxConnections: 1000 }
  })
}

const node = await newNode(['/ip4/127.0.0.1/tcp/0'])
const held = []

// The first line the other side sends, or null when the stream ends before any byte.
async function readLine (stream) {
  const parts = []
  for await (const chunk of stream) {
    const b = bytesOf(chunk)
    const i = b.indexOf(10)
    if (i >= 0) { parts.push(b.subarray(0, i)); break }
    parts.push(b)
  }
  const len = parts.reduce((n, p) => n + p.byteLength, 0)
  if (len === 0) return null
  const all = new Uint8Array(len)
  let off = 0
  for (const p of parts) { all.set(p, off); off += p.byteLength }
  return new TextDecoder().decode(all)
}

// A simple repeatable byte pattern (xorshift), so that the test can compute the same bytes.
export function pattern (size, seed) {
  const out = new Uint8Array(size)
  let x = (seed >>> 0) || 1
  for (let i = 0; i < size; i++) {
    x ^= x << 13; x >>>= 0
    x ^= x >>> 17
    x ^= x << 5; x >>>= 0
    out[i] = x & 0xff
  }
  return out
}

async function hold (ma, proto, count, prefix) {
  const opened = await Promise.all(Array.from({ length: count }, () => node.dialProtocol(ma, PROTOCOLS[proto], STREAM_LIMIT)))
  for (const stream of opened) {
    const entry = { stream, ended: false }
    held.push(entry)
    if (prefix.byteLength) await write(stream, prefix)
    // Reads whatever comes; the stream counts as ended once the other side ends or resets it.
    ;(async () => { for await (const _ of stream) {} })().catch(() => {}).finally(() => { entry.ended = true })
  }
  return { held: count }
}

async function sendFile (ma, nameBytes, size, seed) {
  const stream = await node.dialProtocol(ma, PROTOCOLS.file, STREAM_LIMIT)
  const head = new Uint8Array(nameBytes.byteLength + 9)
  head.set(nameBytes)
  head[nameBytes.byteLength] = 10
  new DataView(head.buffer).setBigInt64(nameBytes.byteLength + 1, BigInt(size))
  await write(stream, head)
  const data = pattern(size, seed)
  for (let off = 0; off < size; off += 65536) await write(stream, data.subarray(off, Math.min(size, off + 65536)))
  const line = await readLine(stream)
  await stream.close().catch(() => {})
  if (line === null) throw new Error('no reply')
  return line.trim()
}

async function sendMsgs (ma, senders, count) {
  const started = performance.now()
  const peers = await Promise.all(Array.from({ length: senders }, () => newNode([])))
  let sent = 0
  let confirmed = 0
  const bad = []
  await Promise.all(peers.map(async (p, s) => {
    for (let m = 0; m < count; m++) {
      const text = `load s${s} m${m}`
      sent++
      try {
        const stream = await p.dialProtocol(ma, PROTOCOLS.msg, STREAM_LIMIT)
        await write(stream, new TextEncoder().encode(text + '\n'))
        const line = await readLine(stream)
        await stream.close().catch(() => {})
        if (line === `LARKSPAN_OK: received '${text}'`) confirmed++
        else if (bad.length < 5) bad.push(String(line))
      } catch (e) {
        if (bad.length < 5) bad.push(String(e))
      }
    }
  }))
  await Promise.all(peers.map(p => p.stop()))
  return { sent, confirmed, bad, ms: performance.now() - started }
}

async function run (cmd) {
  switch (cmd.cmd) {
    case 'hold':
      return await hold(multiaddr(cmd.addr), cmd.proto, cmd.count, Buffer.from(cmd.prefix ?? '', 'base64'))
    case 'ended':
      return { ended: held.filter(h => h.ended).length, held: held.length }
    case 'release':
      for (const h of held.splice(0)) h.stream.abort(new Error('released'))
      return {}
    case 'file':
      return { reply: await sendFile(multiaddr(cmd.addr), Buffer.from(cmd.name, 'base64'), cmd.size, cmd.seed) }
    case 'msgs':
      return await sendMsgs(multiaddr(cmd.addr), cmd.senders, cmd.count)
    default:
      throw new Error('unknown command ' + cmd.cmd)
  }
}

await serve(node, run)
