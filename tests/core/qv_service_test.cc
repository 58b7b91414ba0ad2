// Service record initial values.
#include "core/qv_service.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ServiceRecord, InitialValues) {
    qv_ws_service_t s;
    // The 0xA5 fill gives the fields a non-zero start, so one that qv_init_ws_service fails to set
    // shows up as a failed check below and cannot pass on a stack that happened to be zero.
    memset(&s, 0xA5, sizeof(s));
    qv_init_ws_service(&s);
    EXPECT_EQ(s.server_port, 80u);
    EXPECT_EQ(s.ssl_key_bits, -1);
    // Like ssl_key_bits, this starts at -1, so clearing the record to zero is not enough; the port
    // and the reply status need their own values as well.
    EXPECT_EQ(s.extension.reply_timeout, -1);
    EXPECT_EQ(s.reply_status, 200);

    // Everything else is null or 0.
    EXPECT_EQ(s.host_private, nullptr);
    EXPECT_EQ(s.pool, nullptr);
    EXPECT_EQ(s.method, nullptr);
    EXPECT_EQ(s.request_uri, nullptr);
    EXPECT_EQ(s.content_length, 0u);
    EXPECT_EQ(s.body_chunked, 0);
    EXPECT_EQ(s.header_names, nullptr);
    EXPECT_EQ(s.header_count, 0u);
    EXPECT_EQ(s.attribute_count, 0u);
    EXPECT_EQ(s.recovery_buf, nullptr);
    EXPECT_EQ(s.recovery_status, 0);
    EXPECT_EQ(s.extension.activation, nullptr);
    EXPECT_EQ(s.extension.fail_on_status, nullptr);
    EXPECT_EQ(s.extension.fail_on_status_count, 0);
    EXPECT_EQ(s.extension.use_server_errors, 0);
    EXPECT_EQ(s.start_response, nullptr);
    EXPECT_EQ(s.read, nullptr);
    EXPECT_EQ(s.write, nullptr);
    EXPECT_EQ(s.flush, nullptr);
    EXPECT_EQ(s.done, nullptr);
    EXPECT_EQ(s.add_log_items, nullptr);
    EXPECT_EQ(s.next_virtual_host, nullptr);
    EXPECT_EQ(s.virtual_host_name, nullptr);
    EXPECT_EQ(s.virtual_host_uri_map, nullptr);
    EXPECT_EQ(s.no_connection_reuse, 0);
    EXPECT_EQ(s.headers_sent, 0);
    EXPECT_EQ(s.reply_suppressed, 0);
    EXPECT_EQ(s.uri_map, nullptr);
    // A null record must be accepted: the call has no result to check, so returning without a
    // crash is the test.
    qv_init_ws_service(nullptr);
}

}  // namespace
