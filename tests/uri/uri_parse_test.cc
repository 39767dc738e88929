// What kuv_xapi_open_uri makes of realistic and odd URI texts, field by field.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "davro_kuv.h"
#include "support/test_support.h"

namespace {

using Case = std::pair<const char *, const char *>;  // input, expected description

// The record as "name=value" words for the fields that are set (the test
// texts hold no blanks), plus "opaque" and "ipv6" for the flags. Checks on
// the way what every record must satisfy: text is the input, has_scheme
// follows scheme, encoded_path is the encoding of path.
std::string describe(const uri_record *record, const char *input) {
    EXPECT_STREQ(record->text, input);
    EXPECT_EQ(record->has_scheme, record->scheme ? 1u : 0u);
    if (record->path) {
        std::string encoded(3 * std::string(record->path).size() + 1, '\0');
        kuv_iapi_encode_uri(record->path, encoded.data());
        EXPECT_STREQ(record->encoded_path, encoded.c_str());
    } else {
        EXPECT_EQ(record->encoded_path, nullptr);
    }
    std::string words;
    auto add = [&words](const char *name, const char *value) {
        if (!value) return;
        if (!words.empty()) words += ' ';
        words += name;
        words += '=';
        words += value;
    };
    add("scheme", record->scheme);
    add("auth", record->authority);
    add("info", record->user_info);
    add("user", record->user);
    add("pass", record->password);
    add("host", record->host);
    add("port_text", record->port_text);
    if (record->port != 0) add("port", std::to_string(record->port).c_str());
    add("path", record->path);
    add("query", record->query);
    add("frag", record->fragment);
    if (record->is_opaque) words += words.empty() ? "opaque" : " opaque";
    if (record->is_ipv6) words += " ipv6";
    return words;
}

class UriParse : public kuv_test::ResourceCheckedTest {
  protected:
    void check_all(std::initializer_list<Case> cases) {
        for (const auto &[input, expected] : cases) {
            SCOPED_TRACE(input);
            uri_record *record = kuv_xapi_open_uri(input);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(describe(record, input), expected);
            EXPECT_EQ(kuv_xapi_close_uri(record), 0);
        }
    }
};

TEST_F(UriParse, FullFtpLocation) {
    check_all({{"ftp://anna:s3cret@192.0.2.10:21/pub/file.txt",
                "scheme=ftp auth=anna:s3cret@192.0.2.10:21 info=anna:s3cret user=anna "
                "pass=s3cret host=192.0.2.10 port_text=21 port=21 path=/pub/file.txt"}});
    uri_record *record = kuv_xapi_open_uri("ftp://192.0.2.10/pub/file.txt");
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->encoded_path, "%2Fpub%2Ffile.txt");
    kuv_xapi_close_uri(record);
}

TEST_F(UriParse, SchemeOnlyWithoutDotOrPathCharacters) {
    check_all({
        // A dotted name before the colon is a host with a port...
        {"www.example.com:8080",
         "auth=www.example.com:8080 host=www.example.com port_text=8080 port=8080 opaque"},
        // ...a dotless one is a scheme, and "80" without a dot is no host.
        {"myhost:80", "scheme=myhost path=80 opaque"},
        {":80", "path=:80 opaque"},
        {"a/b:c", "path=a/b:c opaque"},
        {"http:", "scheme=http path= opaque"},
        {"", "path= opaque"},  // the empty path encodes to ""
    });
}

TEST_F(UriParse, HostNeedsADotUnlessBracketed) {
    check_all({
        {"tcp://myhost:80/x", "scheme=tcp path=//myhost:80/x"},
        {"/etc/file", "path=/etc/file"},
        {"/etc.d/file", "auth=etc.d host=etc.d path=/file"},
        // A dot further on in the path does not make the authority a host.
        {"http://localhost/index.html", "scheme=http path=//localhost/index.html"},
        {"udp://239.1.2.3:5000",
         "scheme=udp auth=239.1.2.3:5000 host=239.1.2.3 port_text=5000 port=5000"},
    });
}

TEST_F(UriParse, Ipv6LiteralsWithAndWithoutPort) {
    check_all({
        {"udp://[ff02::1]:5000",
         "scheme=udp auth=[ff02::1]:5000 host=ff02::1 port_text=5000 port=5000 ipv6"},
        {"http://[2001:db8::7]/c", "scheme=http auth=[2001:db8::7] host=2001:db8::7 path=/c ipv6"},
        {"http://joe:pw@[fe80::1%25eth0]:8443/",
         "scheme=http auth=joe:pw@[fe80::1%25eth0]:8443 info=joe:pw user=joe pass=pw "
         "host=fe80::1%25eth0 port_text=8443 port=8443 path=/ ipv6"},
    });
}

TEST_F(UriParse, BracketsOutsideTheAuthorityLeaveTheHostAlone) {
    check_all({
        {"http://example.com/search?q=[x]",
         "scheme=http auth=example.com host=example.com path=/search?q=[x] query=q=[x]"},
        {"ftp://ftp.example.org/a?b[]=1",
         "scheme=ftp auth=ftp.example.org host=ftp.example.org path=/a?b[]=1 query=b[]=1"},
        {"http://a.b/x[y", "scheme=http auth=a.b host=a.b path=/x[y"},
    });
}

TEST_F(UriParse, UnclosedOrEmptyBracketKeepsTheRestAsPath) {
    check_all({
        {"http://[::1", "scheme=http path=::1"},
        {"http://[::1/x]", "scheme=http path=::1/x]"},
        {"http://[", "scheme=http path="},
        {"[", "path= opaque"},
        {"http://[]:80/", "scheme=http path=]:80/"},
    });
}

TEST_F(UriParse, UserInformationSplitsAtFirstColon) {
    check_all({
        {"ftp://anonymous@ftp.example.org/pub",
         "scheme=ftp auth=anonymous@ftp.example.org info=anonymous user=anonymous "
         "host=ftp.example.org path=/pub"},
        // The only colon sits in the user information: no port.
        {"http://us:er@example.com",
         "scheme=http auth=us:er@example.com info=us:er user=us pass=er host=example.com"},
        {"http://a:b:c@example.com:81",
         "scheme=http auth=a:b:c@example.com:81 info=a:b:c user=a pass=b:c host=example.com "
         "port_text=81 port=81"},
        {"mailto:joe@example.com",
         "scheme=mailto auth=joe@example.com info=joe user=joe host=example.com opaque"},
    });
}

TEST_F(UriParse, PortRules) {
    check_all({
        // After user information a port must be decimal; otherwise it stays
        // in the host.
        {"http://u@example.com:http/x",
         "scheme=http auth=u@example.com:http info=u user=u host=example.com:http path=/x"},
        {"http://example.com:/",
         "scheme=http auth=example.com: host=example.com port_text= path=/"},
        // Scheme and no slashes: the colon belongs to the host.
        {"sip:gw.example.com:5060",
         "scheme=sip auth=gw.example.com:5060 host=gw.example.com:5060 opaque"},
    });
}

TEST_F(UriParse, OpaqueAndTripleSlashPaths) {
    check_all({
        {"file:///tmp/x", "scheme=file path=//tmp/x opaque"},
        {"////srv.example.com/share", "path=///srv.example.com/share opaque"},
        {"urn:isbn:0451450523", "scheme=urn path=isbn:0451450523 opaque"},
    });
}

TEST_F(UriParse, BackslashTextIsOnlyAPath) {
    const char *texts[] = {"C:\\dir.d\\file.txt?x#y", "http://example.com/a\\b"};
    for (const char *text : texts) {
        uri_record *record = kuv_xapi_open_uri(text);
        ASSERT_NE(record, nullptr);
        EXPECT_STREQ(record->text, text);
        EXPECT_STREQ(record->path, text);
        EXPECT_EQ(record->scheme, nullptr);
        EXPECT_EQ(record->host, nullptr);
        EXPECT_EQ(record->query, nullptr);
        EXPECT_EQ(record->encoded_path, nullptr);
        kuv_xapi_close_uri(record);
    }
}

TEST_F(UriParse, QueryAndFragmentStayInPath) {
    check_all({
        {"http://example.com/a?b=1#top",
         "scheme=http auth=example.com host=example.com path=/a?b=1#top query=b=1 frag=top"},
        {"http://example.com?q", "scheme=http auth=example.com host=example.com path=?q query=q"},
        // A "?" after the "#" is part of the fragment.
        {"http://example.com/#frag?x=1",
         "scheme=http auth=example.com host=example.com path=/#frag?x=1 frag=frag?x=1"},
        {"/x.y/?#", "auth=x.y host=x.y path=/?# query= frag="},
    });
}

TEST_F(UriParse, HighBytesAreKeptAndEncoded) {
    check_all({{"http://\xC3\xA9xample.com/\xFF",
                "scheme=http auth=\xC3\xA9xample.com host=\xC3\xA9xample.com path=/\xFF"}});
}

TEST_F(UriParse, NullTextGivesNoRecordAndCloseAcceptsNull) {
    EXPECT_EQ(kuv_xapi_open_uri(nullptr), nullptr);
    EXPECT_EQ(kuv_xapi_close_uri(nullptr), 0);
}

}  // namespace
