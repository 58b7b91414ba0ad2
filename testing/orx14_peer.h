// Server side of orx14 for tests and demos: the login with a configured secret key, the
// refusals, and the announcement of contexts, as wire helpers and as a loopback peer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orx/qv_msg_buff.h"
#include "orx14/qv_orx14.h"
#include "testing/loopback.h"

namespace tarnel::peer {

struct Orx14Context {
    std::string name;
    std::vector<std::string> uris;
};

// --- Wire helpers. Builders reset the buffer; parsers read after the type byte. ---

// Login initiation: negotiation flags and web server name (nullopt for the null string).
bool orx14_peer_parse_login_init(qv_msg_buf_t *msg, uint32_t *flags,
                                 std::optional<std::string> *server_name);
bool orx14_peer_build_seed(qv_msg_buf_t *msg, const std::string &seed);
// True when the 32 digits received are the key of this seed and secret (compared in
// constant time).
bool orx14_peer_check_computed_key(qv_msg_buf_t *msg, const std::string &seed,
                                   const std::string &secret);
bool orx14_peer_build_login_ok(qv_msg_buf_t *msg, uint32_t flags, const char *engine_name);
bool orx14_peer_build_login_nok(qv_msg_buf_t *msg, uint32_t code);
bool orx14_peer_parse_context_query(qv_msg_buf_t *msg, std::optional<std::string> *vhost);
bool orx14_peer_build_context_info(qv_msg_buf_t *msg, const std::optional<std::string> &vhost,
                                   const std::vector<Orx14Context> &contexts);

// Whole packets with the orx14 magic on a blocking socket. Receiving leaves the payload
// from index 0 (as the web server's receive path does); false on a close, a short read,
// a wrong magic or a payload larger than the buffer.
bool orx14_peer_send_packet(int fd, qv_msg_buf_t *msg);
bool orx14_peer_recv_packet(int fd, qv_msg_buf_t *msg);

// --- A peer on 127.0.0.1 with an ephemeral port, one thread per connection. ---

struct Orx14PeerConfig {
    std::string secret_key = "secret";
    std::string seed;  // 32 bytes sent as the seed; empty: random printable per connection
    uint32_t negotiated_flags = ORX14_DEFAULT_NEGOTIATION;
    std::string engine_name = "tarnel-orx14-peer";
    uint32_t refusal_code = 1;  // sent in the refusal of a wrong key
    bool refuse_every_login = false;
    int seed_reply_type = ORX14_MSG_LOGIN_SEED;       // another value scripts a wrong reply
    int context_reply_type = ORX14_MSG_CONTEXT_INFO;  // the same for the context reply
    // Virtual host sent in the context information; unset: echo the query's.
    std::optional<std::optional<std::string>> announced_vhost;
    std::vector<Orx14Context> contexts;
    // Packets after a successful login other than a context query; the payload starts
    // with the type byte. Returning false closes the connection. Unset: close.
    std::function<bool(int fd, qv_msg_buf_t *msg)> on_packet;
    // When set, the first such packet and everything after it are relayed both ways to
    // the peer on 127.0.0.1 at this port (an orx13 peer speaking the orx14 magic), which
    // then answers the requests; on_packet is not used.
    int relay_port = 0;
};

// What the peer saw on one connection.
struct Orx14Login {
    uint32_t flags = 0;
    std::optional<std::string> server_name;
    bool key_received = false;
    bool accepted = false;
    std::vector<std::optional<std::string>> context_queries;
};

class Orx14Peer final : public LoopbackServer {
  public:
    // Listens at once; ok() tells whether the socket could be had.
    explicit Orx14Peer(Orx14PeerConfig config = {});
    ~Orx14Peer();

    // One record per connection accepted, in accept order.
    std::vector<Orx14Login> logins() const;

  private:
    std::function<void()> accepted(int fd) override;
    void serve(int fd, size_t record);
    void relay(int fd, const qv_msg_buf_t *first);

    Orx14PeerConfig config_;
    std::vector<Orx14Login> logins_;
};

}  // namespace tarnel::peer
