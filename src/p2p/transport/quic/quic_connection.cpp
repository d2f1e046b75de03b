/*
 * Runs one QUIC connection over ngtcp2 and a GnuTLS session, with no socket of its own. Received
 * datagrams go through ReadDatagram into ngtcp2, whose C callbacks reach this object through the
 * Callbacks trampolines and update the QuicStream objects held in streams_ and acceptQueue_. flush
 * then asks ngtcp2 for packets, pulling pending stream data round robin, and groups packets of one
 * size into batches for the PacketSink. Whatever the socket refuses waits in blocked_ until
 * OnWritable fires. After every flush armTimer reloads one steady timer from ngtcp2's expiry, and
 * the coroutine started by Handshake waits on that timer and calls onTimer. terminate is the
 * single place where the connection is marked closed, its streams fail, waiters wake and
 * registered connection IDs are dropped.
 */
#include "p2p/transport/quic/quic_connection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <cstring>

#include "p2p/transport/quic/quic_stream.h"
#include "p2p/transport/quic/udp_segments.h"

namespace larkspan::p2p::quic {
namespace {

// Upper bound for one UDP payload. It is given to ngtcp2 as max_tx_udp_payload_size, caps the path
// limit inside flush, and sizes the stack buffer for the close packet in terminate.
constexpr size_t kMaxPacketSize = 1452;
// Packets written in one go before the io_context gets a chance to read.
constexpr int kMaxPacketsPerFlush = 256;

// ngtcp2 timestamps are nanoseconds on one clock. Every call here uses this same function, so the
// expiry values that armTimer compares against nowTs share a base.
ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Draws from GnuTLS's random generator, for connection IDs, stateless reset tokens and ngtcp2's
// rand callback.
void randomBytes(uint8_t* dest, size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// The ngtcp2_addr points into the endpoint's own storage and copies nothing, so it is valid only
// while that endpoint lives. The const_cast is needed because ngtcp2_addr holds a non-const
// pointer.
ngtcp2_addr toAddr(const udp::endpoint& ep) {
  return ngtcp2_addr{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data())),
                     static_cast<ngtcp2_socklen>(ep.size())};
}

Multiaddr endpointAddr(const udp::endpoint& ep) {
  std::string text = ep.address().is_v4() ? "/ip4/" : "/ip6/";
  auto addr = ep.address();
  // A dual-stack socket reports IPv4 peers as IPv4-mapped IPv6 addresses. Such an address is
  // turned back into its IPv4 form and labelled /ip4/.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    text = "/ip4/";
  }
  text += addr.to_string() + "/udp/" + std::to_string(ep.port()) + "/quic-v1";
  auto ma = Multiaddr::Parse(text);
  // If the text fails to parse, an empty Multiaddr is returned instead of an error.
  return ma ? *ma : Multiaddr();
}

// userData is the `this` that init passes to ngtcp2_conn_server_new or ngtcp2_conn_client_new.
QuicConnection* self(void* userData) { return static_cast<QuicConnection*>(userData); }

// The TLS layer finds the ngtcp2 connection through connRef_, whose user_data init sets to conn_.
ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ngtcp2_conn*>(ref->user_data);
}

void randCb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }

}  // namespace

// C callbacks reach the connection through these trampolines.
struct Callbacks {
  // A nonzero return, such as NGTCP2_ERR_CALLBACK_FAILURE from onHandshakeCompleted, makes
  // ngtcp2_conn_read_pkt fail, and ReadDatagram then closes the connection.
  static int handshakeCompleted(ngtcp2_conn*, void* ud) { return self(ud)->onHandshakeCompleted(); }
  static int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                            void* ud, void*) {
    return self(ud)->onStreamData(id, flags, data, len);
  }
  // datalen is the count of newly acknowledged bytes. QuicStream::onAcked adds it to the stream's
  // acknowledged offset.
  static int ackedStreamDataOffset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t datalen, void* ud, void*) {
    return self(ud)->onAcked(id, datalen);
  }
  static int streamOpen(ngtcp2_conn*, int64_t id, void* ud) { return self(ud)->onStreamOpen(id); }
  static int streamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
    return self(ud)->onStreamClose(id, flags, code);
  }
  static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
    return self(ud)->onStreamReset(id);
  }
  static int stopSending(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) { return self(ud)->onStopSending(id); }
  static int extendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    return self(ud)->onExtendMaxStreamData(id);
  }
  // New bidirectional stream credit from the peer wakes any OpenStream waiting after
  // NGTCP2_ERR_STREAM_ID_BLOCKED.
  static int extendMaxLocalStreams(ngtcp2_conn*, uint64_t, void* ud) {
    self(ud)->streamsNotifier_.NotifyAll();
    return 0;
  }
  static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* ud) {
    return self(ud)->onNewCid(cid, token, len);
  }
  static int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) { return self(ud)->onRemoveCid(cid); }
};

// The constructor is private because the object must live in a shared_ptr: Handshake, flush and
// addStream call shared_from_this. If init fails, the half-built object is released, and the
// destructor copes with a null conn_ or session_.
Result<std::shared_ptr<QuicConnection>> QuicConnection::Create(asio::any_io_executor ex, QuicConnectionParams params) {
  auto conn = std::shared_ptr<QuicConnection>(new QuicConnection(std::move(ex), std::move(params)));
  if (auto st = conn->init(); !st) return Fail(st.error());
  return conn;
}

QuicConnection::QuicConnection(asio::any_io_executor ex, QuicConnectionParams params)
    : ex_(std::move(ex)), params_(std::move(params)), timer_(ex_) {}

// Unregisters any connection IDs still listed; after terminate the list is already empty. The
// ngtcp2 connection is deleted before the GnuTLS session it was given as its native handle.
QuicConnection::~QuicConnection() {
  if (params_.cids != nullptr)
    for (const auto& cid : ownCids_) params_.cids->RemoveCid(cid);
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
}

Status QuicConnection::init() {
  ngtcp2_callbacks cb{};
  // A server reacts to the client's Initial, while a client produces the Initial and must handle
  // Retry.
  if (params_.server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = Callbacks::handshakeCompleted;
  cb.recv_stream_data = Callbacks::recvStreamData;
  cb.acked_stream_data_offset = Callbacks::ackedStreamDataOffset;
  cb.stream_open = Callbacks::streamOpen;
  cb.stream_close = Callbacks::streamClose;
  cb.stream_reset = Callbacks::streamReset;
  cb.stream_stop_sending = Callbacks::stopSending;
  cb.extend_max_stream_data = Callbacks::extendMaxStreamData;
  cb.extend_max_local_streams_bidi = Callbacks::extendMaxLocalStreams;
  cb.rand = randCb;
  cb.get_new_connection_id = Callbacks::newConnectionId;
  cb.remove_connection_id = Callbacks::removeConnectionId;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // ngtcp2 measures its timers from this start time, so it must come from the same clock as every
  // later nowTs() call.
  settings.initial_ts = nowTs();
  settings.max_window = kConnWindowMax;
  settings.max_stream_window = kStreamWindowMax;
  settings.handshake_timeout =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kHandshakeTimeout).count();
  settings.max_tx_udp_payload_size = kMaxPacketSize;

  ngtcp2_transport_params tp;
  ngtcp2_transport_params_default(&tp);
  tp.initial_max_stream_data_bidi_local = kStreamWindowInitial;
  tp.initial_max_stream_data_bidi_remote = kStreamWindowInitial;
  // With no unidirectional credit the peer cannot open unidirectional streams; onStreamOpen
  // ignores them in any case.
  tp.initial_max_stream_data_uni = 0;
  tp.initial_max_data = kConnWindowInitial;
  // The peer may hold up to kMaxIncomingStreams bidirectional streams open at once. onStreamClose
  // grants one more for each remote stream that closes.
  tp.initial_max_streams_bidi = kMaxIncomingStreams;
  tp.initial_max_streams_uni = 0;
  tp.max_idle_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleTimeout).count();
  tp.active_connection_id_limit = 4;

  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  // Our source connection ID is random and kCidLength (16) bytes long.
  randomBytes(scid.data, scid.datalen);
  ngtcp2_path path{toAddr(params_.local), toAddr(params_.remote), nullptr};

  int rv;
  if (params_.server) {
    // The server must echo the client's original destination ID in its transport parameters. The
    // client's source ID becomes our destination ID.
    tp.original_dcid = params_.initialHeader.dcid;
    rv = ngtcp2_conn_server_new(&conn_, &params_.initialHeader.scid, &scid, &path, params_.initialHeader.version, &cb,
                                &settings, &tp, nullptr, this);
  } else {
    ngtcp2_cid dcid;
    dcid.datalen = kCidLength;
    // A client picks a random initial destination ID, which the server will replace with its own.
    randomBytes(dcid.data, dcid.datalen);
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &tp, nullptr, this);
  }
  if (rv != 0) return Fail(std::string("quic: new connection: ") + ngtcp2_strerror(rv));

  // connRef_ must be filled before the TLS session is created, because the session is handed a
  // pointer to it.
  connRef_.get_conn = getConn;
  connRef_.user_data = conn_;
  // During the handshake the certificate check writes its result into verified_, and
  // onHandshakeCompleted reads it from there.
  auto session = NewQuicTlsSession(params_.server, *params_.creds, &connRef_, &verified_);
  if (!session) return Fail(session.error());
  session_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, std::chrono::duration_cast<std::chrono::nanoseconds>(kKeepAlive).count());

  // A server registers both its new source ID and the client's original destination ID, so
  // datagrams addressed to either one are routed to this connection.
  if (params_.server && params_.cids != nullptr) {
    ownCids_.emplace_back(scid.data, scid.data + scid.datalen);
    params_.cids->AddCid(ownCids_.back(), this);
    const auto& odcid = params_.initialHeader.dcid;
    ownCids_.emplace_back(odcid.data, odcid.data + odcid.datalen);
    params_.cids->AddCid(ownCids_.back(), this);
  }
  return {};
}

Multiaddr QuicConnection::LocalAddr() const { return endpointAddr(params_.local); }
Multiaddr QuicConnection::RemoteAddr() const { return endpointAddr(params_.remote); }

// Starts the timer coroutine, which holds a shared_ptr so the connection outlives it. The method
// then waits until onHandshakeCompleted or terminate wakes the handshake notifier.
Task<Status> QuicConnection::Handshake() {
  auto keepAlive = std::static_pointer_cast<QuicConnection>(shared_from_this());
  // The timer loop lives as long as the connection is open.
  asio::co_spawn(
      ex_,
      [](std::shared_ptr<QuicConnection> conn) -> Task<> {
        // The loop ends only once closed_ is set. terminate cancels the timer so that the pending
        // wait returns.
        while (!conn->closed_) {
          auto [ec] = co_await conn->timer_.async_wait(kUseTuple);
          if (conn->closed_) break;
          // armTimer's expires_after aborts a pending wait. An aborted wait counts as expiry only
          // if the deadline has passed; otherwise the loop simply waits on the new deadline.
          if (!ec || conn->timer_.expiry() <= Clock::now()) {
            // Clearing armedExpiry_ forces the next armTimer to set the timer, even if ngtcp2
            // reports the same expiry again.
            conn->armedExpiry_ = 0;
            conn->onTimer();
          }
        }
      }(keepAlive),
      asio::detached);
  // Only a client sends first. A server's first flight is written by the flush that follows the
  // datagram that created it.
  if (!params_.server) flush();
  // A Notifier wakes on any NotifyAll, so the condition is checked again after each wake.
  while (!handshakeDone_ && !closed_) {
    auto st = co_await handshakeNotifier_.Wait();
    if (!st) {
      // A failed wait also ends the connection and sends a CONNECTION_CLOSE to the peer.
      terminate(st.error(), true);
      co_return Fail(st.error());
    }
  }
  // When terminate ran during the handshake, the caller receives the recorded reason, such as a
  // peer ID mismatch.
  if (closed_) co_return Fail(closeError_.value_or(Error::New("quic: handshake failed")));
  co_return Status{};
}

void QuicConnection::OnDatagram(const udp::endpoint& from, BytesView data) {
  ReadDatagram(from, data);
  flush();
}

void QuicConnection::ReadDatagram(const udp::endpoint& from, BytesView data) {
  // Datagrams that arrive after close are dropped, and empty datagrams are ignored.
  if (closed_ || data.empty()) return;
  // The path uses the actual sender, not params_.remote, so ngtcp2 sees it when the peer's address
  // changes.
  ngtcp2_path path{toAddr(params_.local), toAddr(from), nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), nowTs());
  if (rv != 0) {
    // Draining means the peer closed first, so no close packet of our own is sent.
    if (rv == NGTCP2_ERR_DRAINING) {
      terminate(Error::Wrap(kErrClosed, "quic: connection closed by peer"), false);
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      terminate(Error::New("quic: connection dropped"), false);
    } else if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
      // Callback failures report the most specific reason available: first closeError_ from
      // onHandshakeCompleted, then the certificate check's error, then a generic message.
      Error why = closeError_.value_or(verified_.error.value_or(
          Error::New(std::string("quic: handshake failed: ") + ngtcp2_strerror(rv))));
      terminate(why, true);
    } else {
      terminate(Error::New(std::string("quic: ") + ngtcp2_strerror(rv)), true);
    }
    return;
  }
}

// inFlush_ turns a nested call into a no-op while a flush is running.
void QuicConnection::flush() {
  if (closed_ || inFlush_) return;
  // Packets the socket refused earlier go first, and nothing new is written until they are sent,
  // so packet order is kept.
  if (!blocked_.empty()) {
    if (!sendBatch(blocked_, blockedSegment_)) return;  // still waiting for the socket
  }
  inFlush_ = true;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = nowTs();
  // ngtcp2's current limit for this path, capped at kMaxPacketSize.
  const size_t maxPacket = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), kMaxPacketSize);

  // A snapshot of the streams that have data or a FIN to send; the loop below serves them in turn.
  std::deque<std::shared_ptr<QuicStream>> pending;
  for (auto& [id, st] : streams_)
    if (st->hasPendingSend()) pending.push_back(st);

  // Packets of one size go out together as one offloaded send; a shorter packet ends the batch.
  Bytes& batch = batchBuffer_;
  // The buffer has room for kMaxSegmentsPerSend packets and is reused from one flush to the next.
  batch.resize(maxPacket * kMaxSegmentsPerSend);
  size_t batchLen = 0;
  size_t segment = 0;
  bool blocked = false;
  // Batch state is reset even when the send fails, because sendBatch has already copied the unsent
  // tail into blocked_.
  auto sendPending = [&]() {
    if (batchLen == 0) return true;
    bool ok = sendBatch(BytesView(batch.data(), batchLen), segment);
    batchLen = 0;
    segment = 0;
    return ok;
  };

  int packets = 0;
  bool more = false;
  while (!closed_) {
    std::shared_ptr<QuicStream> st;
    while (!pending.empty() && !pending.front()->hasPendingSend()) pending.pop_front();
    if (!pending.empty()) st = pending.front();

    // At most 16 buffers are passed per call. pendingVec clears coversAll when more remain, and
    // FIN is set only when all queued data fits.
    std::array<ngtcp2_vec, 16> vec{};
    size_t vcnt = 0;
    // NGTCP2_WRITE_STREAM_FLAG_MORE lets ngtcp2 return NGTCP2_ERR_WRITE_MORE while the packet
    // still has room, so data from the next stream can join the same packet.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    // With sid -1 and no data, ngtcp2 writes only control frames such as ACKs, retransmissions or
    // pings.
    int64_t sid = -1;
    if (st) {
      sid = st->id_;
      bool coversAll = false;
      vcnt = st->pendingVec(vec.data(), vec.size(), coversAll);
      if (coversAll && st->finQueued_ && !st->finSent_) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, batch.data() + batchLen, maxPacket,
                                                    &ndatalen, flags, sid, vec.data(), vcnt, ts);
    if (nwrite < 0) {
      // A stream blocked by flow control is set aside. hasPendingSend stays false for it until
      // onExtendMaxStreamData clears sendBlocked_.
      if (st && (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED)) {
        st->sendBlocked_ = true;
        pending.pop_front();
        continue;
      }
      if (st && (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        st->failWrites(Error::Wrap(kErrStreamReset, "quic: stream write side closed"));
        pending.pop_front();
        continue;
      }
      // The packet is not finished yet. batchLen is left unchanged, so the next call goes on
      // filling the same packet at the same place in the buffer.
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        if (st && ndatalen >= 0) st->onConsumed(static_cast<size_t>(ndatalen), flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
        if (st) {  // round robin between streams
          pending.pop_front();
          pending.push_back(st);
        }
        continue;
      }
      // inFlush_ is cleared before terminate, so the connection is left in a consistent state.
      inFlush_ = false;
      terminate(Error::New(std::string("quic: write: ") + ngtcp2_strerror(static_cast<int>(nwrite))), true);
      return;
    }
    // The stream's data went into a finished packet; the stream moves to the back of the queue.
    if (st && ndatalen >= 0) {
      st->onConsumed(static_cast<size_t>(ndatalen), flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
      pending.pop_front();
      pending.push_back(st);
    }
    // Zero bytes means ngtcp2 has nothing more to send right now.
    if (nwrite == 0) break;
    const auto len = static_cast<size_t>(nwrite);
    // The first packet of a batch sets its segment size.
    if (segment == 0) segment = len;
    batchLen += len;
    ++packets;
    // A packet shorter than the first closes the batch, as does a full one.
    if (len < segment || batchLen + maxPacket > batch.size()) {
      if (!sendPending()) {
        blocked = true;
        break;
      }
    } else if (len > segment) {
      // A full packet after a short first one (an ACK, say) starts a batch of its own.
      const size_t start = batchLen - len;
      batchLen = start;
      const bool sent = sendPending();
      // memmove is used because the source and destination ranges can overlap.
      std::memmove(batch.data(), batch.data() + start, len);
      batchLen = len;
      segment = len;
      if (!sent) {
        // It cannot join the held-back run (one size per run); QUIC takes it as lost and resends.
        batchLen = 0;
        blocked = true;
        break;
      }
    }
    // At 256 packets the loop stops and sets `more`, so a posted flush resumes after pending
    // reads.
    if (packets >= kMaxPacketsPerFlush) {
      more = true;
      break;
    }
  }
  // Sends the last, partly filled batch.
  if (!blocked && !sendPending()) blocked = true;
  // Tells ngtcp2 when these packets left, which it uses for pacing.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  inFlush_ = false;
  // terminate may have run inside the loop; once closed, no callback is scheduled and no timer is
  // armed.
  if (closed_) return;
  if (blocked) {
    // A weak pointer keeps the waiting callback from holding the connection alive. The flush it
    // runs first retries blocked_.
    params_.sink->OnWritable([weak = std::weak_ptr<Connection>(shared_from_this())] {
      if (auto c = weak.lock()) static_cast<QuicConnection*>(c.get())->flush();
    });
  } else if (more) {
    // Let received datagrams in before writing more.
    asio::post(ex_, [weak = std::weak_ptr<Connection>(shared_from_this())] {
      if (auto c = weak.lock()) static_cast<QuicConnection*>(c.get())->flush();
    });
  }
  armTimer();
}

// The sink reports the whole packets it took. Example: three 1452-byte packets, of which the sink
// takes 1452 bytes; blocked_ then keeps 2904 bytes and the same segment size.
bool QuicConnection::sendBatch(BytesView packets, size_t segment) {
  size_t sent = params_.sink->SendPackets(params_.remote, packets, segment);
  if (sent >= packets.size()) {
    blocked_.clear();
    return true;
  }
  // Keep what the socket did not take; nothing more is written until it has gone.
  Bytes rest(packets.begin() + static_cast<std::ptrdiff_t>(sent), packets.end());
  blocked_ = std::move(rest);
  blockedSegment_ = segment;
  return false;
}

// The timer follows ngtcp2's next deadline. The coroutine in Handshake acts when it fires.
void QuicConnection::armTimer() {
  if (closed_) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // Re-arming an unchanged deadline would cost a system call and a wake-up per packet.
  if (expiry == armedExpiry_) return;
  armedExpiry_ = expiry;
  // UINT64_MAX means ngtcp2 has no pending deadline, so the timer is parked at Deadline::max().
  if (expiry == UINT64_MAX) {
    timer_.expires_at(Deadline::max());
    return;
  }
  ngtcp2_tstamp now = nowTs();
  // A deadline already in the past gives a zero delay, so the timer fires at once.
  auto delay = expiry > now ? std::chrono::nanoseconds(expiry - now) : std::chrono::nanoseconds(0);
  timer_.expires_after(delay);
}

void QuicConnection::onTimer() {
  if (closed_) return;
  // ngtcp2 handles retransmission, keep-alive and idle checks here; the flush below sends anything
  // it queued.
  int rv = ngtcp2_conn_handle_expiry(conn_, nowTs());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      terminate(Error::Wrap(kErrClosed, "quic: idle timeout"), false);
    } else {
      // A handshake timeout ends the connection without sending a close packet; any other error
      // sends one.
      terminate(Error::New(std::string("quic: ") + ngtcp2_strerror(rv)), rv != NGTCP2_ERR_HANDSHAKE_TIMEOUT);
    }
    return;
  }
  flush();
}

// Runs once: later calls return at the first check. The close packet is written before closed_ is
// set.
void QuicConnection::terminate(Error why, bool sendClose) {
  if (closed_) return;
  // No close is sent while ngtcp2 is already closing or draining.
  if (sendClose && conn_ != nullptr && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    std::array<uint8_t, kMaxPacketSize> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // Before the handshake completes, the close carries the TLS alert as a transport error; after
    // it, an application close with code 0 is sent.
    if (!handshakeDone_) ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    else
      ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, nowTs());
    // A single packet is passed, so its segment size is its own length.
    if (n > 0) params_.sink->SendPackets(params_.remote, BytesView(buf.data(), static_cast<size_t>(n)), static_cast<size_t>(n));
  }
  // closed_ is set before waiters are woken, so every woken coroutine sees the connection as
  // closed.
  closed_ = true;
  closeError_ = why;
  timer_.cancel();
  // The map is moved out first, so anything reached through onConnectionClosed sees an empty
  // streams_.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) st->onConnectionClosed(why);
  for (auto& st : acceptQueue_) st->onConnectionClosed(why);
  acceptQueue_.clear();
  handshakeNotifier_.NotifyAll();
  streamsNotifier_.NotifyAll();
  if (params_.cids != nullptr) {
    for (const auto& cid : ownCids_) params_.cids->RemoveCid(cid);
    ownCids_.clear();
  }
  // The callback is moved out before it runs, so it runs only once.
  if (auto fn = std::move(onClosed_)) fn();
}

void QuicConnection::Close() { terminate(Error::Wrap(kErrClosed, "quic: connection closed"), true); }

// Loops until ngtcp2 grants a stream ID. When it is blocked, it waits for extendMaxLocalStreams or
// terminate.
Task<Result<std::shared_ptr<Stream>>> QuicConnection::OpenStream() {
  auto keepAlive = shared_from_this();
  for (;;) {
    if (closed_) co_return Fail(closeError_.value_or(kErrClosed));
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) co_return std::static_pointer_cast<Stream>(addStream(id));
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Fail(std::string("quic: open stream: ") + ngtcp2_strerror(rv));
    // CO_TRY returns the wait's failure to the caller.
    CO_TRY(co_await streamsNotifier_.Wait());
  }
}

// Streams already queued are still handed out after close; an error comes only once the queue is
// empty.
Task<Result<std::shared_ptr<Stream>>> QuicConnection::AcceptStream() {
  auto keepAlive = shared_from_this();
  for (;;) {
    if (!acceptQueue_.empty()) {
      auto st = acceptQueue_.front();
      acceptQueue_.pop_front();
      co_return std::static_pointer_cast<Stream>(st);
    }
    if (closed_) co_return Fail(closeError_.value_or(kErrClosed));
    CO_TRY(co_await streamsNotifier_.Wait());
  }
}

std::shared_ptr<QuicStream> QuicConnection::streamFor(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// The stream receives a shared_ptr to this connection, and the connection's map holds the stream.
std::shared_ptr<QuicStream> QuicConnection::addStream(int64_t id) {
  auto st = std::make_shared<QuicStream>(std::static_pointer_cast<QuicConnection>(shared_from_this()), id);
  streams_[id] = st;
  return st;
}

// Checks run in order: a verified peer key, then ALPN "libp2p" exactly, then the peer ID a client
// expects. A failure records closeError_ and fails the callback, and ReadDatagram closes the
// connection with that reason.
int QuicConnection::onHandshakeCompleted() {
  if (!verified_.remoteKey) {
    closeError_ = verified_.error.value_or(Error::Wrap(kErrBadCertificate, "peer presented no certificate"));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(session_, &alpn) != 0 || alpn.size != 6 ||
      std::memcmp(alpn.data, "libp2p", 6) != 0) {
    closeError_ = Error::New("quic: peer did not select ALPN libp2p");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  remotePeer_ = PeerId::FromPublicKey(*verified_.remoteKey);
  // A server accepts any peer, and so does a client whose expectedPeer is empty.
  if (!params_.server && !params_.expectedPeer.Empty() && remotePeer_ != params_.expectedPeer) {
    closeError_ = Error::Wrapping(kErrPeerIdMismatch, "quic: peer id mismatch: expected " +
                                                          params_.expectedPeer.ToString() + ", got " +
                                                          remotePeer_.ToString());
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  handshakeDone_ = true;
  handshakeNotifier_.NotifyAll();
  return 0;
}

// Only peer-opened streams arrive here; local ones are added by OpenStream. Unidirectional IDs are
// ignored.
int QuicConnection::onStreamOpen(int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto st = addStream(id);
  acceptQueue_.push_back(st);
  streamsNotifier_.NotifyAll();
  return 0;
}

// Data for a stream still in the table is handed to it; otherwise the credit is returned to the
// connection.
int QuicConnection::onStreamData(int64_t id, uint32_t flags, const uint8_t* data, size_t len) {
  auto st = streamFor(id);
  if (!st) {
    // Data for a stream we no longer track: give the credit back so the connection doesn't stall.
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  st->onData(BytesView(data, len), (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  return 0;
}

int QuicConnection::onAcked(int64_t id, uint64_t datalen) {
  if (auto st = streamFor(id)) st->onAcked(static_cast<size_t>(datalen));
  return 0;
}

// The stream is taken out of the table before it is notified. Each closed remote bidirectional
// stream gives the peer room to open one more.
int QuicConnection::onStreamClose(int64_t id, uint32_t flags, uint64_t code) {
  auto st = streamFor(id);
  streams_.erase(id);
  if (st) st->onStreamClosed((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0);
  if (!ngtcp2_conn_is_local_stream(conn_, id) && ngtcp2_is_bidi_stream(id))
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  return 0;
}

int QuicConnection::onStreamReset(int64_t id) {
  if (auto st = streamFor(id)) st->onResetByPeer();
  return 0;
}

int QuicConnection::onStopSending(int64_t id) {
  if (auto st = streamFor(id)) st->failWrites(Error::Wrap(kErrStreamReset, "quic: peer stopped reading"));
  return 0;
}

// Once flow-control credit arrives, hasPendingSend can report this stream again, and the next
// flush picks it up.
int QuicConnection::onExtendMaxStreamData(int64_t id) {
  if (auto st = streamFor(id)) st->sendBlocked_ = false;
  return 0;
}

// ngtcp2 chooses len. The new ID and its reset token are random, and the ID is registered for
// routing when a registry is set.
int QuicConnection::onNewCid(ngtcp2_cid* cid, uint8_t* token, size_t len) {
  cid->datalen = len;
  randomBytes(cid->data, len);
  randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (params_.cids != nullptr) {
    ownCids_.emplace_back(cid->data, cid->data + len);
    params_.cids->AddCid(ownCids_.back(), this);
  }
  return 0;
}

// Forgets a retired ID both in the registry and in ownCids_.
int QuicConnection::onRemoveCid(const ngtcp2_cid* cid) {
  Bytes key(cid->data, cid->data + cid->datalen);
  if (params_.cids != nullptr) params_.cids->RemoveCid(key);
  std::erase(ownCids_, key);
  return 0;
}

}  // namespace larkspan::p2p::quic
