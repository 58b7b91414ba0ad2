// Forward-request and request-body payloads through the back-end peer's parsers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "testing/orx13_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view payload(reinterpret_cast<const char *>(data), size);
    tarnel::peer::ForwardRequest request;
    std::string error;
    if (tarnel::peer::parse_forward_request(payload, &request, &error)) {
        // Everything a test would look at afterwards must be safe to read.
        (void)request.content_length();
        (void)request.header("host");
    }
    tarnel::peer::BodyPacket body;
    tarnel::peer::parse_body_packet(payload, &body, &error);
    return 0;
}
