#include "external/proxy.h"

#include <gtest/gtest.h>

namespace Zentak::Networking {
namespace {

TEST(ProxyTest, ParsesLibproxyEntries)
{
    struct Case {
        const char* entry;
        int kind;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"direct://", 0, "", 0},
        {"http://127.0.0.1:3128", 1, "http://127.0.0.1", 3128},
        {"http://proxy.example", 1, "http://proxy.example", 80},
        {"HTTP://Proxy.Example:8080/", 1, "http://Proxy.Example", 8080},
        {"https://secure.example:8443", 2, "https://secure.example", 8443},
        {"https://secure.example", 2, "https://secure.example", 443},
        {"http://user:p%40ss@127.0.0.1:3128", 1, "http://user:p%40ss@127.0.0.1", 3128},
        {"http://user:pa:ss@host.example:81", 1, "http://user:pa:ss@host.example", 81},
        {"socks://127.0.0.1", 3, "socks://127.0.0.1", 1080},
        {"socks4://127.0.0.1:9050", 3, "socks4://127.0.0.1", 9050},
        {"socks5://u:p@127.0.0.1:1081", 3, "socks5://u:p@127.0.0.1", 1081},
        {"socks5h://127.0.0.1", 3, "socks5h://127.0.0.1", 1080},
        {"http://[::1]:3128", 1, "http://[::1]", 3128},
        {"http://[::1]", 1, "http://[::1]", 80},
        // Unusable entries: connect directly rather than half-configure.
        {"pac+http://wpad.example/wpad.dat", 0, "", 0},
        {"ftp://127.0.0.1:21", 0, "", 0},
        {"127.0.0.1:3128", 0, "", 0},
        {"http://", 0, "", 0},
        {"http://user@:3128", 0, "", 0},
        {"http://127.0.0.1:0", 0, "", 0},
        {"http://127.0.0.1:65536", 0, "", 0},
        {"http://127.0.0.1:31x8", 0, "", 0},
        {"http://127.0.0.1:", 0, "", 0},
        {"http://[::1", 0, "", 0},
        {"http://[::1]x", 0, "", 0},
        {"", 0, "", 0},
    };
    for (const Case& c : cases) {
        const ProxyInfo info = ParseProxyUrl(c.entry);
        EXPECT_EQ(info.kind, c.kind) << c.entry;
        EXPECT_EQ(info.host, c.host) << c.entry;
        EXPECT_EQ(info.port, c.port) << c.entry;
    }
}

// What the system settings hold becomes a URL the transfer library takes:
// credentials must survive the characters that delimit a URL.
TEST(ProxyTest, BuildsProxiesFromSettingParts)
{
    struct Case {
        const char* scheme;
        const char* host;
        int port;
        const char* user;
        const char* password;
        int kind;
        const char* url;
        int expectedPort;
    };
    const Case cases[] = {
        {"http", "proxy.example", 3128, "", "", 1, "http://proxy.example", 3128},
        {"http", "proxy.example", 0, "", "", 1, "http://proxy.example", 80},
        {"socks5h", "127.0.0.1", 0, "", "", 3, "socks5h://127.0.0.1", 1080},
        {"http", "::1", 8080, "", "", 1, "http://[::1]", 8080},
        {"http", "[::1]", 8080, "", "", 1, "http://[::1]", 8080},
        {"http", "p.example", 81, "user", "", 1, "http://user@p.example", 81},
        {"http", "p.example", 81, "user", "secret", 1, "http://user:secret@p.example", 81},
        {"http", "p.example", 81, "a@b", "c:d/e", 1, "http://a%40b:c%3Ad%2Fe@p.example", 81},
        {"http", "p.example", 81, "x", "50% off#", 1, "http://x:50%25%20off%23@p.example", 81},
        {"http", "p.example", 81, "ü", "", 1, "http://%C3%BC@p.example", 81},
        {"http", "p.example", 81, "", "lonely", 1, "http://p.example", 81},
        // Refused: no host, a port out of range, an unknown scheme.
        {"http", "", 3128, "", "", 0, "", 0},
        {"http", "p.example", 70000, "", "", 0, "", 0},
        {"http", "p.example", -1, "", "", 0, "", 0},
        {"ftp", "p.example", 21, "", "", 0, "", 0},
    };
    for (const Case& c : cases) {
        const ProxyInfo info = ProxyFromParts(c.scheme, c.host, c.port, c.user, c.password);
        EXPECT_EQ(info.kind, c.kind) << c.scheme << " " << c.host << " " << c.port;
        EXPECT_EQ(info.host, c.url) << c.scheme << " " << c.host << " " << c.port;
        EXPECT_EQ(info.port, c.expectedPort) << c.scheme << " " << c.host << " " << c.port;
    }
}

TEST(ProxyTest, RedactsCredentialsOnly)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:pass@127.0.0.1:3128", "http://***@127.0.0.1:3128"},
        {"http://a@b@host.example/x@y", "http://***@host.example/x@y"},
        {"http://127.0.0.1:3128/a@b", "http://127.0.0.1:3128/a@b"},
        {"socks5://127.0.0.1", "socks5://127.0.0.1"},
        {"u:p@127.0.0.1", "***@127.0.0.1"},
    };
    for (const auto& [url, redacted] : cases) {
        EXPECT_EQ(RedactedProxyUrl(url), redacted) << url;
    }
}

} // namespace
} // namespace Zentak::Networking
