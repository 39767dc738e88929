// What kuv_xapi_open_uri makes of realistic and odd URI texts, field by field.
#include <gtest/gtest.h>

#include <initializer_list>

#include "davro_kuv.h"
#include "support/test_support.h"

namespace {

// Fields not named in a case are expected NULL (or 0).
struct Expected {
    const char *input;
    const char *scheme = nullptr;
    const char *authority = nullptr;
    const char *user_info = nullptr;
    const char *user = nullptr;
    const char *password = nullptr;
    const char *host = nullptr;
    const char *port_text = nullptr;
    const char *path = nullptr;
    const char *query = nullptr;
    const char *fragment = nullptr;
    const char *encoded_path = nullptr;
    int32_t port = 0;
    uint32_t is_opaque = 0;
    uint32_t is_ipv6 = 0;
};

class UriParse : public kuv_test::ResourceCheckedTest {
  protected:
    void check_all(std::initializer_list<Expected> cases) {
        for (const Expected &want : cases) {
            SCOPED_TRACE(want.input);
            uri_record *record = kuv_xapi_open_uri(want.input);
            ASSERT_NE(record, nullptr);
            EXPECT_STREQ(record->text, want.input);
            EXPECT_STREQ(record->scheme, want.scheme);
            EXPECT_EQ(record->has_scheme, want.scheme ? 1u : 0u);
            EXPECT_STREQ(record->authority, want.authority);
            EXPECT_STREQ(record->user_info, want.user_info);
            EXPECT_STREQ(record->user, want.user);
            EXPECT_STREQ(record->password, want.password);
            EXPECT_STREQ(record->host, want.host);
            EXPECT_STREQ(record->port_text, want.port_text);
            EXPECT_EQ(record->port, want.port);
            EXPECT_STREQ(record->path, want.path);
            EXPECT_STREQ(record->query, want.query);
            EXPECT_STREQ(record->fragment, want.fragment);
            if (want.encoded_path) {
                EXPECT_STREQ(record->encoded_path, want.encoded_path);
            }
            if (!record->path) {
                EXPECT_EQ(record->encoded_path, nullptr);
            }
            EXPECT_EQ(record->is_opaque, want.is_opaque);
            EXPECT_EQ(record->is_ipv6, want.is_ipv6);
            EXPECT_EQ(kuv_xapi_close_uri(record), 0);
        }
    }
};

TEST_F(UriParse, FullFtpLocation) {
    check_all({{.input = "ftp://anna:s3cret@192.0.2.10:21/pub/file.txt",
                .scheme = "ftp",
                .authority = "anna:s3cret@192.0.2.10:21",
                .user_info = "anna:s3cret",
                .user = "anna",
                .password = "s3cret",
                .host = "192.0.2.10",
                .port_text = "21",
                .path = "/pub/file.txt",
                .encoded_path = "%2Fpub%2Ffile.txt",
                .port = 21}});
}

TEST_F(UriParse, SchemeOnlyWithoutDotOrPathCharacters) {
    check_all({
        // A dotted name before the colon is a host with a port.
        {.input = "www.example.com:8080",
         .authority = "www.example.com:8080",
         .host = "www.example.com",
         .port_text = "8080",
         .port = 8080,
         .is_opaque = 1},
        // A dotless one is a scheme, and "80" without a dot is no host.
        {.input = "myhost:80", .scheme = "myhost", .path = "80", .is_opaque = 1},
        {.input = ":80", .path = ":80", .is_opaque = 1},
        {.input = "a/b:c", .path = "a/b:c", .is_opaque = 1},
        {.input = "http:", .scheme = "http", .path = "", .encoded_path = "", .is_opaque = 1},
    });
}

TEST_F(UriParse, HostNeedsADotUnlessBracketed) {
    check_all({
        {.input = "tcp://myhost:80/x", .scheme = "tcp", .path = "//myhost:80/x"},
        {.input = "/etc/file", .path = "/etc/file"},
        {.input = "/etc.d/file", .authority = "etc.d", .host = "etc.d", .path = "/file"},
        // A dot further on in the path does not make the authority a host.
        {.input = "http://localhost/index.html",
         .scheme = "http",
         .path = "//localhost/index.html"},
        {.input = "udp://239.1.2.3:5000",
         .scheme = "udp",
         .authority = "239.1.2.3:5000",
         .host = "239.1.2.3",
         .port_text = "5000",
         .port = 5000},
    });
}

TEST_F(UriParse, Ipv6LiteralsWithAndWithoutPort) {
    check_all({
        {.input = "udp://[ff02::1]:5000",
         .scheme = "udp",
         .authority = "[ff02::1]:5000",
         .host = "ff02::1",
         .port_text = "5000",
         .port = 5000,
         .is_ipv6 = 1},
        {.input = "http://[2001:db8::7]/c",
         .scheme = "http",
         .authority = "[2001:db8::7]",
         .host = "2001:db8::7",
         .path = "/c",
         .is_ipv6 = 1},
        {.input = "http://joe:pw@[fe80::1%25eth0]:8443/",
         .scheme = "http",
         .authority = "joe:pw@[fe80::1%25eth0]:8443",
         .user_info = "joe:pw",
         .user = "joe",
         .password = "pw",
         .host = "fe80::1%25eth0",
         .port_text = "8443",
         .path = "/",
         .port = 8443,
         .is_ipv6 = 1},
    });
}

TEST_F(UriParse, BracketsOutsideTheAuthorityLeaveTheHostAlone) {
    check_all({
        {.input = "http://example.com/search?q=[x]",
         .scheme = "http",
         .authority = "example.com",
         .host = "example.com",
         .path = "/search?q=[x]",
         .query = "q=[x]"},
        {.input = "ftp://ftp.example.org/a?b[]=1",
         .scheme = "ftp",
         .authority = "ftp.example.org",
         .host = "ftp.example.org",
         .path = "/a?b[]=1",
         .query = "b[]=1"},
    });
}

TEST_F(UriParse, UnclosedOrEmptyBracketKeepsTheRestAsPath) {
    check_all({
        {.input = "http://[::1", .scheme = "http", .path = "::1"},
        {.input = "http://[::1/x]", .scheme = "http", .path = "::1/x]"},
        {.input = "http://[", .scheme = "http", .path = "", .encoded_path = ""},
        {.input = "[", .path = "", .is_opaque = 1},
        {.input = "http://[]:80/", .scheme = "http", .path = "]:80/"},
    });
}

TEST_F(UriParse, UserInformationSplitsAtFirstColon) {
    check_all({
        {.input = "ftp://anonymous@ftp.example.org/pub",
         .scheme = "ftp",
         .authority = "anonymous@ftp.example.org",
         .user_info = "anonymous",
         .user = "anonymous",
         .host = "ftp.example.org",
         .path = "/pub"},
        // The only colon sits in the user information: no port.
        {.input = "http://us:er@example.com",
         .scheme = "http",
         .authority = "us:er@example.com",
         .user_info = "us:er",
         .user = "us",
         .password = "er",
         .host = "example.com"},
        {.input = "http://a:b:c@example.com:81",
         .scheme = "http",
         .authority = "a:b:c@example.com:81",
         .user_info = "a:b:c",
         .user = "a",
         .password = "b:c",
         .host = "example.com",
         .port_text = "81",
         .port = 81},
        {.input = "mailto:joe@example.com",
         .scheme = "mailto",
         .authority = "joe@example.com",
         .user_info = "joe",
         .user = "joe",
         .host = "example.com",
         .is_opaque = 1},
    });
}

TEST_F(UriParse, PortRules) {
    check_all({
        // After user information a port must be decimal; otherwise it stays
        // in the host.
        {.input = "http://u@example.com:http/x",
         .scheme = "http",
         .authority = "u@example.com:http",
         .user_info = "u",
         .user = "u",
         .host = "example.com:http",
         .path = "/x"},
        {.input = "http://example.com:/",
         .scheme = "http",
         .authority = "example.com:",
         .host = "example.com",
         .port_text = "",
         .path = "/"},
        // Scheme and no slashes: the colon belongs to the host.
        {.input = "sip:gw.example.com:5060",
         .scheme = "sip",
         .authority = "gw.example.com:5060",
         .host = "gw.example.com:5060",
         .is_opaque = 1},
    });
}

TEST_F(UriParse, OpaqueAndTripleSlashPaths) {
    check_all({
        {.input = "file:///tmp/x", .scheme = "file", .path = "//tmp/x", .is_opaque = 1},
        {.input = "////srv.example.com/share", .path = "///srv.example.com/share", .is_opaque = 1},
        {.input = "urn:isbn:0451450523",
         .scheme = "urn",
         .path = "isbn:0451450523",
         .is_opaque = 1},
    });
}

TEST_F(UriParse, BackslashTextIsOnlyAPath) {
    check_all({{.input = "C:\\dir.d\\file.txt?x#y", .path = "C:\\dir.d\\file.txt?x#y"},
               {.input = "http://example.com/a\\b", .path = "http://example.com/a\\b"}});
}

TEST_F(UriParse, QueryAndFragmentStayInPath) {
    check_all({
        {.input = "http://example.com/a?b=1#top",
         .scheme = "http",
         .authority = "example.com",
         .host = "example.com",
         .path = "/a?b=1#top",
         .query = "b=1",
         .fragment = "top",
         .encoded_path = "%2Fa%3Fb%3D1%23top"},
        {.input = "http://example.com?q",
         .scheme = "http",
         .authority = "example.com",
         .host = "example.com",
         .path = "?q",
         .query = "q"},
        // A "?" after the "#" is part of the fragment.
        {.input = "http://example.com/#frag?x=1",
         .scheme = "http",
         .authority = "example.com",
         .host = "example.com",
         .path = "/#frag?x=1",
         .fragment = "frag?x=1"},
        {.input = "/x.y/?#",
         .authority = "x.y",
         .host = "x.y",
         .path = "/?#",
         .query = "",
         .fragment = ""},
    });
}

TEST_F(UriParse, EmptyTextGivesEmptyPathAndEncoding) {
    check_all({{.input = "", .path = "", .encoded_path = "", .is_opaque = 1}});
}

TEST_F(UriParse, HighBytesAreKeptAndEncoded) {
    check_all({{.input = "http://\xC3\xA9xample.com/\xFF",
                .scheme = "http",
                .authority = "\xC3\xA9xample.com",
                .host = "\xC3\xA9xample.com",
                .path = "/\xFF",
                .encoded_path = "%2F%FF"}});
}

TEST_F(UriParse, NullTextGivesNoRecordAndCloseAcceptsNull) {
    EXPECT_EQ(kuv_xapi_open_uri(nullptr), nullptr);
    EXPECT_EQ(kuv_xapi_close_uri(nullptr), 0);
}

}  // namespace
