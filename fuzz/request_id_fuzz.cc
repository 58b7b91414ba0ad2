// Request headers as a client may send them (lines "name: value") through the request id
// rules and the forward-request packet: the record always ends with a usable id, the back-end
// gets exactly that id in exactly one header of that name, and nothing else changes.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/qv_request_id.h"
#include "core/qv_result.h"
#include "orx/qv_msg_buff.h"
#include "orx/qv_orx_common.h"
#include "testing/fake_client.h"
#include "testing/orx13_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    tarnel::peer::FakeClient::Pairs headers;
    for (size_t p = 0; p < text.size() && headers.size() < 64;) {
        size_t nl = text.find('\n', p);
        std::string line = text.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
        p = nl == std::string::npos ? text.size() : nl + 1;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
            continue;
        headers.emplace_back(name, value);
    }
    tarnel::peer::FakeClient fs;
    fs.s()->method = "GET";
    fs.set_headers(headers);
    if (!qv_request_id_set(fs.s(), nullptr) || !fs.s()->request_id ||
        !qv_request_id_usable(fs.s()->request_id))
        abort();
    // Every header but the later ids goes on, in order.
    uint32_t kept = 0;
    bool id_seen = false;
    for (const auto &[name, value] : headers) {
        bool named = strcasecmp(name.c_str(), QV_REQUEST_ID_HEADER) == 0;
        if (named && id_seen)
            continue;
        id_seen = id_seen || named;
        if (kept >= fs.s()->header_count || fs.s()->header_names[kept] != name ||
            (!named && fs.s()->header_values[kept] != value))
            abort();
        kept++;
    }
    if (kept != fs.s()->header_count)
        abort();

    std::vector<unsigned char> store(65536);
    qv_msg_buf_t msg{};
    qv_b_set_buffer(&msg, store.data(), static_cast<int>(store.size()));
    qv_b_reset(&msg);
    if (orx_marshal_into_msgb(&msg, fs.s(), nullptr) != QV_TRUE)
        return 0;  // too large for one packet: refused, nothing sent
    tarnel::peer::ForwardRequest fr;
    std::string err;
    std::string payload(reinterpret_cast<const char *>(store.data()) + 4,
                        static_cast<size_t>(msg.length) - 4);
    if (!tarnel::peer::parse_forward_request(payload, &fr, &err))
        abort();
    // The first header of the name carries the record's id; a new one was added only when the
    // client sent none.
    auto first = fr.header(QV_REQUEST_ID_HEADER);
    if (!first || *first != fs.s()->request_id)
        abort();
    int ids = 0;
    for (const auto &h : fr.headers)
        ids += h.name && strcasecmp(h.name->c_str(), QV_REQUEST_ID_HEADER) == 0;
    if (ids != 1)
        abort();
    return 0;
}
