#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <curl/curl.h>

namespace Zentak::Curl {

// A transfer that failed. what() is the failure text described below, the
// one the statistics carry; Cause() says the same in plain words for the
// person running the program: "cannot connect to 127.0.0.1:8080 (connection
// refused)", "HTTP 404 for <url>".
class TransferFailure : public std::runtime_error {
public:
    TransferFailure(const std::string& text, std::string cause)
        : std::runtime_error(text), m_cause(std::move(cause))
    {
    }
    const std::string& Cause() const { return m_cause; }

private:
    std::string m_cause;
};

// A transfer that libcurl ended because it ran out of time (the low-speed
// limit or an overall timeout).
class RequestTimeout : public TransferFailure {
public:
    using TransferFailure::TransferFailure;
};

// One HTTP(S) request with the program's transfer policy: http and https
// only, redirects followed but never from https to anything else, every
// content encoding libcurl knows offered and decoded, HTTP/1.1, an HTTP
// status of 400 or above treated as a failure, the system proxy for the URL,
// and TLS peers verified (libcurl's defaults). When the environment variable
// CURL_CA_BUNDLE names a file, that file is the trusted certificate bundle,
// also for a proxy.
//
// A session is configured by its constructor and then performed once, either
// by itself (Perform) or inside one CurlMulti; used by one thread at a time.
// Failures throw std::runtime_error (or RequestTimeout) whose text is the
// libcurl call, " failed: " and libcurl's own text.
//
// A proxy URL with credentials ("http://user:password@host:port") makes the
// session authenticate to the proxy with whichever scheme the proxy asks for.
// A proxy that still answers 407 fails the transfer with a text that says so
// (see CheckProxyAuthentication) instead of a bare status.
class CurlEasy {
public:
    explicit CurlEasy(const std::string& url);
    ~CurlEasy();

    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;

    // curl_easy_setopt; they return the session so that calls chain. Pass
    // long values as long (1L): a plain 0 would be ambiguous.
    CurlEasy& Set(CURLoption option, const void* value);
    CurlEasy& Set(CURLoption option, long value);
    // For the callback options, which libcurl wants as function pointers.
    template <typename Result, typename... Args>
    CurlEasy& Set(CURLoption option, Result (*callback)(Args...))
    {
        return CheckSetopt(curl_easy_setopt(m_handle.get(), option, callback));
    }

    // Adds one "Name: value" line to the request headers.
    CurlEasy& SetHeader(const char* header);

    // Runs the whole transfer on the calling thread.
    void Perform();

    // The expected body size of the response, -1 when unknown.
    std::int64_t GetContentLength() const;

    // After a failed transfer (`code` is not CURLE_OK): when the proxy
    // refused it with 407, throws std::runtime_error with `call` + " failed: "
    // and what the user has to do ("proxy authentication required by
    // <host>:<port>: ..." without credentials in the proxy URL, "proxy
    // authentication failed at <host>:<port>: ..." with them). Otherwise
    // returns, and the caller reports the failure as usual.
    void CheckProxyAuthentication(const char* call, CURLcode code) const;

    CURL* Handle() const { return m_handle.get(); }

    bool operator==(const CurlEasy& other) const { return m_handle == other.m_handle; }
    bool operator!=(const CurlEasy& other) const { return !(*this == other); }

private:
    // Throws the failure text of curl_easy_setopt for a non-zero code.
    CurlEasy& CheckSetopt(CURLcode code);

    curl_slist* m_headers = nullptr;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> m_handle;
    // The proxy in use as "host:port" for failure texts (credentials left
    // out), empty without a proxy; whether its URL carries credentials.
    std::string m_proxyAddress;
    bool m_proxyCredentials = false;
};

// Empty when `url` may be fetched: its scheme is http or https, or it names
// none (libcurl then takes it for http). Otherwise why it may not, naming
// the URL: a configuration can point anywhere, and a file:// or ftp:// URL
// would read local files or leave the transport the program vouches for.
std::string SchemeRefusal(const std::string& url);

} // namespace Zentak::Curl
