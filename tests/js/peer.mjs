// A js-libp2p test peer (TCP, Noise or TLS, yamux, identify, ping) driven over stdin/stdout with JSON lines.
// On start it prints {"id": "...", "addrs": [...]}; each command line gets one reply line.
//   {"cmd":"echo","addr":MA,"streams":N,"bytes":B}  N concurrent streams of the echo protocol, each
//                                                  sending B bytes and checking they come back
//   {"cmd":"send","addr":MA,"bytes":B}              B bytes over one stream of the sink protocol (timed)
//   {"cmd":"ping","addr":MA}                        one ping
//   {"cmd":"peerinfo","peer":ID}                    what identify learnt about the peer
//   {"cmd":"dial","addr":MA,"count":N,"force":bool} N concurrent dials (open or reuse a connection); answers
//                                                  the remote peer, how many distinct connections the dials
//                                                  returned and how many the peer now has
//   {"cmd":"quit"}
// Served protocols: the echo protocol (echoes until EOF, then closes) and the sink protocol (reads
// until EOF, then answers the byte count as 8 bytes big-endian).
import { args, ECHO, listenAddrs, newNode, write, bytesOf, echoBack, echoThrough, serve } from './lib/peer_common.mjs'
import { randomFillSync } from 'node:crypto'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { tls } from '@libp2p/tls'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'

export { ECHO }
export const SINK = '/larkspan-test/sink/1.0.0'

const useQuic = args.includes('--quic')

const node = await newNode({
  addresses: { listen: listenAddrs({ quic: useQuic }) },
  transports: useQuic ? [tcp(), quic()] : [tcp()],
  connectionEncrypters: args.includes('--tls-first') ? [tls(), noise()] : [noise(), tls()],
  services: { identify: identify(), ping: ping() },
  connectionManager: { maxConnections: 1000 }
})

await node.handle(ECHO, echoBack, { maxInboundStreams: 256 })

await node.handle(SINK, async (stream) => {
  try {
    let n = 0n
    for await (const chunk of stream) n += BigInt(chunk.byteLength)
    const out = new Uint8Array(8)
    new DataView(out.buffer).setBigUint64(0, n)
    await write(stream, out)
    await stream.close()
  } catch (e) {
    stream.abort(e)
  }
})

async function echoOnce (ma, size) {
  await echoThrough(await node.dialProtocol(ma, ECHO), size)
}

async function send (ma, size) {
  const started = performance.now()
  const stream = await node.dialProtocol(ma, SINK)
  const block = new Uint8Array(256 * 1024)
  randomFillSync(block)
  for (let off = 0; off < size; off += block.byteLength) {
    await write(stream, off + block.byteLength <= size ? block : block.subarray(0, size - off))
  }
  await stream.close()
  const parts = []
  for await (const chunk of stream) parts.push(...bytesOf(chunk))
  const ms = performance.now() - started
  const count = new DataView(Uint8Array.from(parts).buffer).getBigUint64(0)
  if (count !== BigInt(size)) throw new Error(`sink counted ${count} of ${size}`)
  return ms
}

// name: message of an error, its causes and aggregated errors, so a test can show why a dial failed.
function errorChain (e, depth = 0) {
  if (e == null || depth > 8) return []
  const out = [`${e.name}: ${e.message}`]
  if (Array.isArray(e.errors)) for (const x of e.errors) out.push(...errorChain(x, depth + 1).map(l => '  ' + l))
  if (e.cause) out.push(...errorChain(e.cause, depth + 1).map(l => 'cause ' + l))
  return out
}

async function run (cmd) {
  switch (cmd.cmd) {
    case 'echo': {
      const ma = multiaddr(cmd.addr)
      const started = performance.now()
      await Promise.all(Array.from({ length: cmd.streams }, () => echoOnce(ma, cmd.bytes)))
      return { ms: performance.now() - started }
    }
    case 'send':
      return { ms: await send(multiaddr(cmd.addr), cmd.bytes) }
    case 'ping':
      return { rtt: await node.services.ping.ping(multiaddr(cmd.addr)) }
    case 'dial': {
      const ma = multiaddr(cmd.addr)
      const settled = await Promise.allSettled(Array.from({ length: cmd.count ?? 1 }, () => node.dial(ma, { force: cmd.force === true })))
      const failed = settled.filter(s => s.status === 'rejected')
      if (failed.length) {
        const e = failed[0].reason
        return { ok: false, failed: failed.length, error: String(e?.stack ?? e), chain: errorChain(e) }
      }
      const conns = new Set(settled.map(s => s.value.id))
      const peer = settled[0].value.remotePeer
      return { peer: peer.toString(), distinct: conns.size, conns: node.getConnections(peer).length }
    }
    case 'peerinfo': {
      const peer = await node.peerStore.get(peerIdFromString(cmd.peer))
      const agent = peer.metadata.get('AgentVersion')
      return {
        protocols: peer.protocols,
        addrs: peer.addresses.map(a => a.multiaddr.toString()),
        agent: agent ? new TextDecoder().decode(agent) : ''
      }
    }
    default:
      throw new Error('unknown command ' + cmd.cmd)
  }
}

await serve(node, run)
