// orx14 peer: the back-end half of the login and discovery exchanges.
#include "testing/orx14_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "orx14/qv_md5.h"
#include "testing/orx13_wire.h"

namespace tarnel::peer {

namespace {

// Signed subtraction, so a read_pos already past the end gives a negative count and false rather
// than a wrapped large number.
bool remaining(const qv_msg_buf_t *msg, int n) {
    return msg->length - msg->read_pos >= n;
}

// Reads one wire string at read_pos. The two-byte length is peeked first, because a null string
// consists of that marker alone and qv_b_get_string reports failure by returning nullptr, which
// could not be told apart from it. The text is copied into *out, so it outlives the next use of
// the buffer; an empty string comes out as a set but empty value, a null string as nullopt.
bool read_optional_string(qv_msg_buf_t *msg, std::optional<std::string> *out) {
    if (!remaining(msg, 2)) {
        return false;
    }
    if (qv_b_pget_int(msg, msg->read_pos) == QV_MSG_NULL_STRING) {
        msg->read_pos += 2;
        out->reset();
        return true;
    }
    const char *s = qv_b_get_string(msg);
    if (s == nullptr) {
        return false;
    }
    *out = s;
    return true;
}

// Draws from letters and digits only, so the seed never holds a NUL and
// orx14_peer_check_computed_key, which digests it as C text, covers its full length.
std::string random_seed() {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string seed(ORX14_ENTROPY_SEED_LEN, 'x');
    // sizeof counts the terminating NUL of the literal, hence the - 1: indexes run from 0 to 61
    // over 62 characters.
    for (char &c : seed)
        c = alphabet[rd() % (sizeof(alphabet) - 1)];
    return seed;
}

}  // namespace

// Expects the type byte to be consumed already. *flags is written before the name is parsed, so
// after a false return it may hold a new value and should not be used.
bool orx14_peer_parse_login_init(qv_msg_buf_t *msg, uint32_t *flags,
                                 std::optional<std::string> *server_name) {
    if (!remaining(msg, 4)) {
        return false;
    }
    *flags = qv_b_get_long(msg);
    return read_optional_string(msg, server_name);
}

bool orx14_peer_build_seed(qv_msg_buf_t *msg, const std::string &seed) {
    // The append below copies exactly ORX14_ENTROPY_SEED_LEN bytes from seed.data(), so a shorter
    // seed would be read past its end and a longer one cut without notice.
    if (seed.size() != ORX14_ENTROPY_SEED_LEN) {
        return false;
    }
    qv_b_reset(msg);
    return qv_b_append_byte(msg, ORX14_MSG_LOGIN_SEED) == 0 &&
           qv_b_append_bytes(msg, reinterpret_cast<const unsigned char *>(seed.data()),
                             ORX14_ENTROPY_SEED_LEN) == 0;
}

// Recomputes the key from the seed sent on this connection and the configured secret, then
// compares it with the received digits byte by byte. The match is exact, so digits in the other
// letter case are refused.
bool orx14_peer_check_computed_key(qv_msg_buf_t *msg, const std::string &seed,
                                   const std::string &secret) {
    unsigned char got[ORX14_COMPUTED_KEY_LEN];
    if (qv_b_get_bytes(msg, got, ORX14_COMPUTED_KEY_LEN) != ORX14_COMPUTED_KEY_LEN) {
        return false;
    }
    // The seed is digested as text, as the web server does: a NUL in it ends it.
    char want[ORX14_COMPUTED_KEY_LEN + 1];
    qv_md5(seed.c_str(), secret.c_str(), want);
    // Differences are collected with OR and judged only after the loop; leaving at the first
    // mismatch would make the running time depend on how many leading digits were right.
    unsigned char diff = 0;
    for (int i = 0; i < ORX14_COMPUTED_KEY_LEN; i++) {
        diff |= static_cast<unsigned char>(got[i] ^ static_cast<unsigned char>(want[i]));
    }
    return diff == 0;
}

// Writes type byte, flags, engine name. A null engine_name has to be refused here, since
// qv_b_append_string would take it as the null string; on false the buffer may already hold the
// first fields and must not be sent.
bool orx14_peer_build_login_ok(qv_msg_buf_t *msg, uint32_t flags, const char *engine_name) {
    qv_b_reset(msg);
    return qv_b_append_byte(msg, ORX14_MSG_LOGIN_OK) == 0 && qv_b_append_long(msg, flags) == 0 &&
           engine_name != nullptr && qv_b_append_string(msg, engine_name) == 0;
}

bool orx14_peer_build_login_nok(qv_msg_buf_t *msg, uint32_t code) {
    qv_b_reset(msg);
    return qv_b_append_byte(msg, ORX14_MSG_LOGIN_NOK) == 0 && qv_b_append_long(msg, code) == 0;
}

bool orx14_peer_parse_context_query(qv_msg_buf_t *msg, std::optional<std::string> *vhost) {
    return read_optional_string(msg, vhost);
}

// Writes the virtual host, then for each context its name, its URIs and an empty string, and one
// more empty string to end the list. One context "app" with "/a" and "/b" gives: vhost, "app",
// "/a", "/b", "", "". With no contexts only the vhost and the final "" follow the type byte.
bool orx14_peer_build_context_info(qv_msg_buf_t *msg, const std::optional<std::string> &vhost,
                                   const std::vector<Orx14Context> &contexts) {
    qv_b_reset(msg);
    if (qv_b_append_byte(msg, ORX14_MSG_CONTEXT_INFO) != 0) {
        return false;
    }
    // A null string is always "appended", fitting or not: check the room first.
    if (!vhost && msg->capacity - msg->length < 2) {
        return false;
    }
    if (qv_b_append_string(msg, vhost ? vhost->c_str() : nullptr) != 0) {
        return false;
    }
    for (const auto &c : contexts) {
        // An empty name would read as the end of the context list, and an empty URI below as the
        // end of this context's URIs, so both fail the build instead of shifting what follows.
        if (c.name.empty() || qv_b_append_string(msg, c.name.c_str()) != 0) {
            return false;
        }
        for (const auto &u : c.uris) {
            if (u.empty() || qv_b_append_string(msg, u.c_str()) != 0) {
                return false;
            }
        }
        if (qv_b_append_string(msg, "") != 0) {
            return false;
        }
    }
    return qv_b_append_string(msg, "") == 0;
}

// Completes the packet in place: qv_b_end has to run before the write because it supplies the
// header with the magic, and msg->length is read only afterwards.
bool orx14_peer_send_packet(int fd, qv_msg_buf_t *msg) {
    qv_b_end(msg, ORX14_MAGIC);
    return write_all(fd, std::string_view(reinterpret_cast<const char *>(msg->data),
                                          static_cast<size_t>(msg->length)));
}

// The payload lands at data[0] without its header, whereas a built packet has its type byte at
// data[QV_MSG_HEADER_LEN]. Passing the capacity as the limit to read_packet is what keeps the
// memcpy within the buffer.
bool orx14_peer_recv_packet(int fd, qv_msg_buf_t *msg) {
    std::string payload;
    if (read_packet(fd, ORX14_MAGIC, static_cast<size_t>(msg->capacity), &payload) !=
        ReadStatus::kOk) {
        return false;
    }
    memcpy(msg->data, payload.data(), payload.size());
    qv_b_set_received(msg, static_cast<int32_t>(payload.size()));
    return true;
}

// config_ is in place before start(), since a connection may be served as soon as the peer
// listens.
Orx14Peer::Orx14Peer(Orx14PeerConfig config) : config_(std::move(config)) {
    start(16);
}

// Stopped here and not left to the base destructor, which runs only after config_ and logins_,
// both used by serve(), have been destroyed.
Orx14Peer::~Orx14Peer() {
    stop();
}

// Returns a copy taken under the lock, so a test can inspect it while connections are still adding
// to their records.
std::vector<Orx14Login> Orx14Peer::logins() const {
    std::lock_guard<std::mutex> g(mu_);
    return logins_;
}

// Hands serve() an index and not a reference, because a later emplace_back may reallocate logins_
// and move the records.
std::function<void()> Orx14Peer::accepted(int fd) {
    logins_.emplace_back();
    size_t record = logins_.size() - 1;
    return [this, fd, record] { serve(fd, record); };
}

// Runs one connection from login to close. A single buffer serves both directions, so each builder
// wipes the packet received before it; whatever is needed later (flags, name, vhost) is copied out
// first.
void Orx14Peer::serve(int fd, size_t record) {
    std::vector<unsigned char> store(8192);
    qv_msg_buf_t msg{};
    qv_b_set_buffer(&msg, store.data(), static_cast<int>(store.size()));
    // Looks the record up by index under the lock on each change, as logins_ may have grown since
    // the last one.
    auto note = [&](auto &&change) {
        std::lock_guard<std::mutex> g(mu_);
        change(logins_[record]);
    };

    // The conversation sits in a lambda so that each early return still reaches untrack_and_close
    // below.
    [&] {
        if (!orx14_peer_recv_packet(fd, &msg) || qv_b_get_byte(&msg) != ORX14_MSG_LOGIN_INIT) {
            return;
        }
        uint32_t flags = 0;
        std::optional<std::string> name;
        if (!orx14_peer_parse_login_init(&msg, &flags, &name)) {
            return;
        }
        // Recorded before the seed goes out, so the flags and name are visible even for a login
        // that fails later.
        note([&](Orx14Login &r) {
            r.flags = flags;
            r.server_name = name;
        });
        // Kept in a local because the key check needs the very seed that was sent. A configured
        // seed of the wrong length makes the build fail, and the connection closes without a
        // reply.
        std::string seed = config_.seed.empty() ? random_seed() : config_.seed;
        if (!orx14_peer_build_seed(&msg, seed)) {
            return;
        }
        // Overwrites the type byte just built, which follows the header; with the default
        // configuration it writes the same value again.
        msg.data[QV_MSG_HEADER_LEN] = static_cast<unsigned char>(config_.seed_reply_type);
        if (!orx14_peer_send_packet(fd, &msg) || !orx14_peer_recv_packet(fd, &msg) ||
            qv_b_get_byte(&msg) != ORX14_MSG_LOGIN_COMP) {
            return;
        }
        // Set before the key is checked: a refused login shows key_received true and accepted
        // false.
        note([](Orx14Login &r) { r.key_received = true; });
        bool ok = orx14_peer_check_computed_key(&msg, seed, config_.secret_key) &&
                  !config_.refuse_every_login;
        if (!ok) {
            orx14_peer_build_login_nok(&msg, config_.refusal_code);
            orx14_peer_send_packet(fd, &msg);
            return;
        }
        if (!orx14_peer_build_login_ok(&msg, config_.negotiated_flags,
                                       config_.engine_name.c_str()) ||
            !orx14_peer_send_packet(fd, &msg)) {
            return;
        }
        // Reached only once the whole packet was written, so a failed send leaves accepted false.
        note([](Orx14Login &r) { r.accepted = true; });
        while (orx14_peer_recv_packet(fd, &msg)) {
            // The type is peeked, not consumed, so that relay() and on_packet get the payload with
            // its type byte still unread. The length test comes first because an empty payload
            // leaves stale bytes in data[0].
            if (msg.length > 0 && msg.data[0] == ORX14_MSG_CONTEXT_QUERY) {
                qv_b_get_byte(&msg);
                std::optional<std::string> vhost;
                if (!orx14_peer_parse_context_query(&msg, &vhost)) {
                    return;
                }
                note([&](Orx14Login &r) { r.context_queries.push_back(vhost); });
                // The outer optional chooses between the configured host and the query's; a set
                // outer value holding nullopt announces the null string.
                if (!orx14_peer_build_context_info(
                        &msg, config_.announced_vhost ? *config_.announced_vhost : vhost,
                        config_.contexts)) {
                    return;
                }
                msg.data[QV_MSG_HEADER_LEN] =
                    static_cast<unsigned char>(config_.context_reply_type);
                if (!orx14_peer_send_packet(fd, &msg)) {
                    return;
                }
                continue;
            }
            // Takes precedence over on_packet. The relay consumes the rest of the connection, so
            // nothing is left to read when it returns.
            if (config_.relay_port > 0) {
                relay(fd, &msg);
                return;
            }
            if (!config_.on_packet || !config_.on_packet(fd, &msg)) {
                return;
            }
        }
    }();

    untrack_and_close(fd);
}

// Carries the connection on to a second peer. Only the first packet is framed anew, since
// receiving stripped its header; later bytes pass through unparsed. Closes its own socket but
// leaves fd to serve().
void Orx14Peer::relay(int fd, const qv_msg_buf_t *first) {
    int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (up < 0) {
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(config_.relay_port));
    if (!track(up)) {  // stop() wakes the relay through either side
        // Not tracked, so it is closed directly and not through untrack_and_close.
        close(up);
        return;
    }
    if (connect(up, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
        write_all(up,
                  frame(ORX14_MAGIC, std::string_view(reinterpret_cast<const char *>(first->data),
                                                      static_cast<size_t>(first->length))))) {
        // Slot 0 is the client and slot 1 the upstream peer, so 1 - i below is the opposite side.
        pollfd fds[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
        char buf[8192];
        for (bool open = true; open;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            for (int i = 0; i < 2 && open; i++) {
                // Any event counts, not just POLLIN: a hang-up or error is passed to recv, whose 0
                // or -1 then ends the loop.
                if (fds[i].revents == 0)
                    continue;
                ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                // The n > 0 test must come first, as -1 cast to size_t would be a huge length. An
                // end on either side stops both directions.
                open = n > 0 &&
                       write_all(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
            }
        }
    }
    untrack_and_close(up);
}

}  // namespace tarnel::peer
