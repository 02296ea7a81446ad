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

// The system's proxy settings, as libproxy reports them: on a plain system
// the environment (http_proxy, https_proxy, no_proxy and their upper-case
// forms); a desktop's settings module, when installed and in use, wins over
// the environment. Safe from any thread; calls are serialised. Cheap to
// construct (the first query sets libproxy up), so it may live in a static of
// a shared library.
class NativeProxyProvider {
public:
    NativeProxyProvider();
    ~NativeProxyProvider();
    NativeProxyProvider(const NativeProxyProvider&) = delete;
    NativeProxyProvider& operator=(const NativeProxyProvider&) = delete;

    // The first proxy that applies to `url`. Any failure yields kind 0 and is
    // logged. May block while libproxy evaluates a proxy auto-config script.
    ProxyInfo getProxy(const std::string& url) const;

private:
    struct Impl;
    Impl* m_impl;
};

// Splits one proxy entry of libproxy's form "scheme://[user:pass@]host[:port]"
// into a ProxyInfo; "direct://" and anything unusable give kind 0.
ProxyInfo ParseProxyUrl(const std::string& proxyUrl);

} // namespace Zentak::Networking
