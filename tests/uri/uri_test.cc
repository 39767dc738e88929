// What kuv_xapi_open_uri and its exported steps make of realistic, odd and
// hostile URI texts, and what they leave behind when memory runs out.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>

#include "davro_kuv.h"
#include "support/test_support.h"

namespace {

// The record's set fields as "name=value" words, then its flags ("raw": a
// path left unencoded). The rules every record keeps (the text, the port's
// reading, the encoded path) are the URI fuzz target's.
std::string describe(const uri_record *r) {
    const std::pair<const char *, const char *> fields[] = {
        // clang-format off
        {"scheme", r->scheme}, {"auth", r->authority}, {"info", r->user_info}, {"user", r->user},
        {"pass", r->password}, {"host", r->host},      {"port", r->port_text}, {"path", r->path},
        {"query", r->query},   {"frag", r->fragment},
        // clang-format on
    };
    std::string words;
    for (const auto &[name, value] : fields)
        if (value) words += std::string(" ") + name + "=" + value;
    if (r->is_opaque) words += " opaque";
    if (r->is_ipv6) words += " ipv6";
    if (r->path && !r->encoded_path) words += " raw";
    return words.empty() ? words : words.substr(1);
}

class UriParse : public kuv_test::ResourceCheckedTest {
  protected:
    // Each input with the description its record must have.
    void check_all(std::initializer_list<std::pair<const char *, const char *>> cases) {
        for (const auto &[input, expected] : cases) {
            uri_record *record = kuv_xapi_open_uri(input);
            ASSERT_NE(record, nullptr) << input;
            EXPECT_EQ(describe(record), expected) << input;
            EXPECT_EQ(kuv_xapi_close_uri(record), 0);
        }
    }
};

TEST_F(UriParse, TextsSplitIntoTheirFields) {
    check_all({
        // A scheme needs no dot; a host needs one, unless "//" follows a scheme.
        {"ftp://anna:s3cret@192.0.2.10:21/pub/file.txt",
         "scheme=ftp auth=anna:s3cret@192.0.2.10:21 info=anna:s3cret user=anna pass=s3cret "
         "host=192.0.2.10 port=21 path=/pub/file.txt"},
        {"www.example.com:8080", "auth=www.example.com:8080 host=www.example.com port=8080 opaque"},
        {"myhost:80", "scheme=myhost path=80 opaque"},
        {":80", "path=:80 opaque"},  // no scheme before a leading colon
        {"", "path= opaque"},        // the empty path encodes to ""
        {"/etc/file", "path=/etc/file"},
        {"/etc.d/file", "auth=etc.d host=etc.d path=/file"},
        // A dot further on in the path does not make the authority a host.
        {"http://localhost/index.html", "scheme=http path=//localhost/index.html"},
        {"file:///tmp/x", "scheme=file path=//tmp/x opaque"},
        // User information, ports and IPv6 literals.
        {"udp://[ff02::1]:5000", "scheme=udp auth=[ff02::1]:5000 host=ff02::1 port=5000 ipv6"},
        {"http://joe:pw@[fe80::1%25eth0]/",
         "scheme=http auth=joe:pw@[fe80::1%25eth0] info=joe:pw user=joe pass=pw "
         "host=fe80::1%25eth0 path=/ ipv6"},
        // A colon only in the user information is no port; after user
        // information a port must be decimal or it stays in the host.
        {"http://a:b:c@example.com",
         "scheme=http auth=a:b:c@example.com info=a:b:c user=a pass=b:c host=example.com"},
        {"http://u@example.com:http/x",
         "scheme=http auth=u@example.com:http info=u user=u host=example.com:http path=/x"},
        {"http://example.com:/", "scheme=http auth=example.com: host=example.com port= path=/"},
        // Scheme and no slashes: the colon belongs to the host.
        {"sip:gw.example.com:5060",
         "scheme=sip auth=gw.example.com:5060 host=gw.example.com:5060 opaque"},
        // Brackets count only inside the authority; unclosed or empty, the
        // rest after the "[" is the path.
        {"ftp://ftp.example.org/a?b[]",
         "scheme=ftp auth=ftp.example.org host=ftp.example.org path=/a?b[] query=b[]"},
        {"http://[::1/x]", "scheme=http path=::1/x]"},
        {"[", "path= opaque"},
        {"http://[]:80/", "scheme=http path=]:80/"},
        // Query and fragment, a "?" after the "#" being part of the fragment.
        {"http://example.com/a?b=1#top",
         "scheme=http auth=example.com host=example.com path=/a?b=1#top query=b=1 frag=top"},
        {"http://example.com/#f?x",
         "scheme=http auth=example.com host=example.com path=/#f?x frag=f?x"},
        {"/x.y/?#", "auth=x.y host=x.y path=/?# query= frag="},
        {"C:\\dir.d\\file.txt?x#y", "path=C:\\dir.d\\file.txt?x#y raw"},
        {"http://\303\251x.com/\377",
         "scheme=http auth=\303\251x.com host=\303\251x.com path=/\377"},
    });
}

// The text may be a field of the record, replaced on the way.
TEST_F(UriParse, Ipv6StepMayReadTheFieldItReplaces) {
    uri_record *record = kuv_xapi_open_uri("ftp://u:p@[::1]:21/a?b#c");
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(kuv_iapi_check_ipv6_uri(record, "//[[x"), 1);
    EXPECT_EQ(kuv_iapi_check_ipv6_uri(record, record->path), 1);
    EXPECT_STREQ(record->path, "x");
    kuv_xapi_close_uri(record);
}

// Texts of one megabyte made of the bytes the parser looks for: each must
// parse in linear time and release everything.
TEST_F(UriParse, MegabyteTextsParseQuickly) {
    constexpr size_t size = 1 << 20;
    auto run = [](char byte) { return std::string(size, byte); };
    const std::string shapes[] = {
        // clang-format off
        "http://" + run('a') + ".com/", run('['), run('@'), run(':'), run('/'), "x://" + run('?'),
        "//a.b" + run('#'), "http://[" + run(':') + "]:" + run('9'),
        "ftp://" + run('@') + ".x:" + run('1') + "/",
        // clang-format on
    };
    auto start = std::chrono::steady_clock::now();
    for (const std::string &text : shapes) {
        uri_record *record = kuv_xapi_open_uri(text.c_str());
        ASSERT_NE(record, nullptr);
        describe(record);
        kuv_xapi_close_uri(record);
    }
    // Linear work is milliseconds per text; a quadratic scan takes minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Fails the allocation numbered g_allocations_left (counted from 0).
int64_t g_allocations_left = -1;
void *failing_heap(void *pointer, uint64_t size) {
    if (!pointer && size > 0 && g_allocations_left >= 0 && g_allocations_left-- == 0)
        return nullptr;
    return kuv_xapi_heap_debug(pointer, size);
}

TEST_F(UriParse, OpenGivesNullForNoTextOrNoMemoryAndLeavesNothing) {
    EXPECT_EQ(kuv_xapi_open_uri(nullptr), nullptr);
    EXPECT_EQ(kuv_iapi_count_dot(nullptr), -1);
    for (const char *text : {"ftp://anna:s3cret@192.0.2.10:21/pub/f?x=1#top",
                             "http://u@[::1]:8080/a", "C:\\temp\\x", "http://u@e.com:abc/"}) {
        bool opened = false;
        for (int64_t fail_at = 0; !opened && fail_at < 64; ++fail_at) {
            const uint64_t blocks = kuv_xapi_get_allocated_memory_count();
            g_allocations_left = fail_at;
            kuv_xapi_set_heap_handler(failing_heap, nullptr);
            uri_record *record = kuv_xapi_open_uri(text);
            kuv_xapi_set_heap_handler(nullptr, nullptr);
            // Only a run in which no allocation was refused may succeed.
            EXPECT_EQ(record != nullptr, g_allocations_left >= 0) << text << " " << fail_at;
            g_allocations_left = -1;
            opened = record != nullptr;
            kuv_xapi_close_uri(record);
            EXPECT_EQ(kuv_xapi_get_allocated_memory_count(), blocks) << text << " " << fail_at;
        }
        EXPECT_TRUE(opened) << text;
    }
}

}  // namespace
