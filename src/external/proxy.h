#pragma once

#include <string>

namespace Zentak::Networking {

// The proxy that applies to one URL.
struct ProxyInfo {
    // 0: none (a direct connection), 1: HTTP, 2: HTTPS, 3: SOCKS.
    int kind = 0;
    // The proxy as a URL the transfer library accepts: scheme, credentials if
    // any and host, without the port ("http://user:pass@127.0.0.1").
    std::string host;
    int port = 0;
};

// The system's proxy settings. On Linux as libproxy reports them: on a plain
// system the environment (http_proxy, https_proxy, no_proxy and their
// upper-case forms); a desktop's settings module, when installed and in use,
// wins over the environment. On macOS the network settings of the system
// (CFNetwork), exceptions and proxy auto-configuration included. Safe from
// any thread. Cheap to construct (nothing is asked before the first query),
// so it may live in a static of a shared library.
class NativeProxyProvider {
public:
    NativeProxyProvider();
    ~NativeProxyProvider();
    NativeProxyProvider(const NativeProxyProvider&) = delete;
    NativeProxyProvider& operator=(const NativeProxyProvider&) = delete;

    // The first proxy that applies to `url`. Any failure yields kind 0 and is
    // logged. May block while a proxy auto-config script is fetched and
    // evaluated (on macOS for at most 15 seconds).
    ProxyInfo getProxy(const std::string& url) const;

private:
    struct Impl;
    Impl* m_impl;
};

// Splits one proxy entry of libproxy's form "scheme://[user:pass@]host[:port]"
// into a ProxyInfo; "direct://" and anything unusable give kind 0.
ProxyInfo ParseProxyUrl(const std::string& proxyUrl);

// A ProxyInfo from a proxy given in parts, as system settings hold it:
// credentials are percent-encoded into the URL, an IPv6 address gets its
// brackets, port 0 means the scheme's default port. Kind 0 for what
// ParseProxyUrl refuses or an empty host.
ProxyInfo ProxyFromParts(const std::string& scheme, const std::string& host, int port,
                         const std::string& user = std::string(),
                         const std::string& password = std::string());

// The proxy URL as it may appear in a log: credentials hidden.
std::string RedactedProxyUrl(const std::string& proxyUrl);

} // namespace Zentak::Networking
