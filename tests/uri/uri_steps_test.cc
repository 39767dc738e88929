// The parser's exported steps and scanners, percent-encoding, and the parser
// under hostile input: huge texts and memory that runs out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "davro_kuv.h"
#include "support/test_support.h"

namespace {

using UriSteps = kuv_test::ResourceCheckedTest;
using UriHostileInput = kuv_test::ResourceCheckedTest;

std::string encode(const char *source) {
    std::string out(3 * std::strlen(source) + 1, '?');
    uint64_t written = kuv_iapi_encode_uri(source, out.data());
    EXPECT_EQ(written, std::strlen(out.c_str()));
    return out.c_str();
}

TEST(UriEncode, KeepsOnlyLettersDigitsDashDotUnderscore) {
    EXPECT_EQ(encode("AZaz09-._"), "AZaz09-._");
    EXPECT_EQ(encode("9[~ /?#:%"), "9%5B%7E%20%2F%3F%23%3A%25");
    EXPECT_EQ(encode("\x01\x7F\x80\xFF"), "%01%7F%80%FF");
    // An empty or missing source still terminates; no destination measures.
    char out[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(kuv_iapi_encode_uri(nullptr, out), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(kuv_iapi_encode_uri("a/b", nullptr), 5u);
}

TEST(UriScanners, CountLeadingRunAndDots) {
    EXPECT_EQ(kuv_iapi_count_char_uri("///a/", '/'), 3);
    EXPECT_EQ(kuv_iapi_count_char_uri("a//", '/'), 0);
    EXPECT_EQ(kuv_iapi_count_char_uri("abc", 0), 0);
    EXPECT_EQ(kuv_iapi_count_char_uri("\xFF\xFFx", 0xFF), 2);
    EXPECT_EQ(kuv_iapi_count_char_uri(nullptr, '/'), -1);
    EXPECT_EQ(kuv_iapi_count_dot("a.b..c"), 3);
    EXPECT_EQ(kuv_iapi_count_dot(nullptr), -1);
}

TEST(UriScanners, DelimiterSearchFindsEarliestOfTheSet) {
    const char *text = "host#frag?q/p";
    EXPECT_EQ(kuv_iapi_delims_uri(text, "/?#"), text + 4);
    EXPECT_EQ(kuv_iapi_delims_uri(text, "/"), text + 11);
    EXPECT_EQ(kuv_iapi_delims_uri(text, "xyz"), nullptr);
    EXPECT_EQ(kuv_iapi_delims_uri(text, ""), nullptr);
    EXPECT_EQ(kuv_iapi_delims_uri(nullptr, "/"), nullptr);
    EXPECT_EQ(kuv_iapi_delims_uri(text, nullptr), nullptr);
}

TEST_F(UriSteps, RefuseNullRecordAndMissingText) {
    uri_record empty{};
    EXPECT_EQ(kuv_iapi_check_backslash(nullptr), -1);
    EXPECT_EQ(kuv_iapi_check_backslash(&empty), -1);
    EXPECT_EQ(kuv_iapi_parse_scheme_uri(&empty), -1);
    EXPECT_EQ(kuv_iapi_parse_authority_uri(nullptr), -1);
    EXPECT_EQ(kuv_iapi_check_ipv6_uri(nullptr, "[::1]"), -1);
    EXPECT_EQ(kuv_iapi_check_ipv6_uri(&empty, nullptr), -1);
    // The path step works on path alone: without one it has nothing to do.
    EXPECT_EQ(kuv_iapi_parse_path_uri(&empty), 1);
    EXPECT_EQ(kuv_iapi_parse_path_uri(nullptr), -1);
}

TEST_F(UriSteps, Ipv6CheckStopsOnlyForUnclosedBracket) {
    uri_record record{};
    EXPECT_EQ(kuv_iapi_check_ipv6_uri(&record, "//[::1]:80/x"), 0);
    EXPECT_EQ(record.is_ipv6, 1u);
    EXPECT_STREQ(record.host, "::1");
    EXPECT_EQ(kuv_iapi_check_ipv6_uri(&record, "//host.example/[x]"), 0);
    EXPECT_EQ(record.is_ipv6, 0u);
    EXPECT_EQ(kuv_iapi_check_ipv6_uri(&record, "//[::1/x"), 1);
    EXPECT_STREQ(record.path, "::1/x");
    // The text may be a field of the record itself, replaced on the way.
    ASSERT_EQ(kuv_iapi_check_ipv6_uri(&record, "//[[x"), 1);
    EXPECT_EQ(kuv_iapi_check_ipv6_uri(&record, record.path), 1);
    EXPECT_STREQ(record.path, "x");
    record.host = static_cast<char *>(kuv_xapi_free(record.host));
    record.path = static_cast<char *>(kuv_xapi_free(record.path));
}

TEST_F(UriSteps, RunningStepsAgainReplacesFieldsWithoutLeaking) {
    uri_record *record = kuv_xapi_open_uri("ftp://u:p@[::1]:21/a?b#c");
    ASSERT_NE(record, nullptr);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(kuv_iapi_check_backslash(record), 1);
        EXPECT_EQ(kuv_iapi_parse_scheme_uri(record), 1);
        EXPECT_EQ(kuv_iapi_parse_authority_uri(record), 1);
        EXPECT_EQ(kuv_iapi_parse_path_uri(record), 1);
    }
    EXPECT_STREQ(record->host, "::1");
    EXPECT_STREQ(record->password, "p");
    EXPECT_EQ(record->port, 21);
    EXPECT_STREQ(record->query, "b");
    EXPECT_STREQ(record->fragment, "c");
    EXPECT_STREQ(record->encoded_path, "%2Fa%3Fb%23c");
    kuv_xapi_close_uri(record);
}

// Texts of one megabyte made of the bytes the parser looks for: each must
// parse in linear time and release everything.
TEST_F(UriHostileInput, MegabyteTextsParseQuickly) {
    const size_t size = 1 << 20;
    const std::string shapes[] = {
        "http://" + std::string(size, 'a') + ".com/",
        std::string(size, '['),
        std::string(size, ']'),
        std::string(size, '@'),
        std::string(size, ':'),
        std::string(size, '/'),
        std::string(size, '.'),
        "x://" + std::string(size, '?'),
        "//a.b" + std::string(size, '#'),
        "http://[" + std::string(size, ':') + "]:" + std::string(size, '9'),
        "ftp://" + std::string(size, '@') + ".x:" + std::string(size, '1') + "/",
        std::string(size, '\xFF'),
    };
    auto start = std::chrono::steady_clock::now();
    for (const std::string &text : shapes) {
        uri_record *record = kuv_xapi_open_uri(text.c_str());
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(std::strlen(record->text), text.size());
        if (record->path) {
            EXPECT_EQ(std::strlen(record->encoded_path),
                      kuv_iapi_encode_uri(record->path, nullptr));
        }
        kuv_xapi_close_uri(record);
    }
    // Linear work is a few milliseconds per text; a quadratic scan would take
    // minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Fails the allocation numbered fail_at (counted from 0), passing every other
// request to the checking heap.
int64_t g_allocations_left = -1;

void *failing_heap(void *pointer, uint64_t size) {
    if (!pointer && size > 0 && g_allocations_left >= 0 && g_allocations_left-- == 0)
        return nullptr;
    return kuv_xapi_heap_debug(pointer, size);
}

TEST_F(UriHostileInput, EveryAllocationFailureGivesNullAndLeavesNothing) {
    const char *texts[] = {"ftp://anna:s3cret@192.0.2.10:21/pub/file.txt?x=1#top",
                           "http://u@[::1]:8080/a", "C:\\temp\\x", "http://u@example.com:abc/"};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        bool opened = false;
        for (int64_t fail_at = 0; !opened && fail_at < 64; ++fail_at) {
            uint64_t blocks = kuv_xapi_get_allocated_memory_count();
            g_allocations_left = fail_at;
            kuv_xapi_set_heap_handler(failing_heap, nullptr);
            uri_record *record = kuv_xapi_open_uri(text);
            kuv_xapi_set_heap_handler(nullptr, nullptr);
            bool refused = g_allocations_left < 0;
            g_allocations_left = -1;
            if (record) {
                // Only a run in which no allocation was refused may succeed.
                EXPECT_FALSE(refused) << "allocation " << fail_at;
                EXPECT_STREQ(record->text, text);
                kuv_xapi_close_uri(record);
                opened = true;
            } else {
                EXPECT_TRUE(refused) << "allocation " << fail_at;
            }
            EXPECT_EQ(kuv_xapi_get_allocated_memory_count(), blocks) << "allocation " << fail_at;
        }
        EXPECT_TRUE(opened);
    }
}

}  // namespace
