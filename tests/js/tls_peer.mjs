// A js-libp2p peer for the TLS interop tests: TCP, yamux, and the security channels named by
// --security (comma-separated, in preference order: tls, noise; default "tls,noise").
// On start it prints {"id": "...", "addrs": [...]}; each command line gets one reply line.
//   {"cmd":"echo","addr":MA,"bytes":B}  one stream of the echo protocol carrying B bytes; replies with
//                                      the connection's security protocol and muxer
//   {"cmd":"conns"}                     the security protocol and muxer of every open connection
//   {"cmd":"quit"}
// Served protocol: the echo protocol (echoes until EOF, then closes).
import { args, ECHO, newNode, echoBack, echoThrough, serve } from './lib/peer_common.mjs'
import { tls } from '@libp2p/tls'
import { noise } from '@chainsafe/libp2p-noise'
import { multiaddr } from '@multiformats/multiaddr'

export { ECHO }

const securityArg = args.find(a => a.startsWith('--security='))?.slice('--security='.length) ?? 'tls,noise'
const encrypters = securityArg.split(',').map(name => {
  if (name === 'tls') return tls()
  if (name === 'noise') return noise()
  throw new Error('unknown security ' + name)
})

const node = await newNode({ connectionEncrypters: encrypters })

await node.handle(ECHO, echoBack)

async function echo (ma, size) {
  const conn = await node.dial(ma)
  await echoThrough(await conn.newStream(ECHO), size)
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
    default:
      throw new Error('unknown command ' + cmd.cmd)
  }
}

await serve(node, run)
