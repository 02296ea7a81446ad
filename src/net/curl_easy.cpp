// Set(option, const void*) forwards values whose real type the compiler can
// no longer see; libcurl's compile-time type check would misread them.
#define CURL_DISABLE_TYPECHECK
#include "net/curl_easy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <glog/logging.h>

#include "external/proxy.h"
#include "net/check_result.h"

namespace Zentak::Curl {
namespace {

// libcurl's process-wide state, set up before main and torn down at exit.
// curl_global_init is not thread-safe in every libcurl build, which is why it
// happens here rather than on first use from whichever thread comes first.
class CurlGlobal {
public:
    CurlGlobal()
    {
        const CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
        if (code != CURLE_OK) {
            throw std::runtime_error(FailureText("curl_global_init", curl_easy_strerror(code)));
        }
    }
    ~CurlGlobal() { curl_global_cleanup(); }

    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
};

const CurlGlobal curlGlobal;

constexpr long kMaxRedirects = 30;

const Networking::NativeProxyProvider& ProxyProvider()
{
    static const std::unique_ptr<Networking::NativeProxyProvider> provider =
        std::make_unique<Networking::NativeProxyProvider>();
    return *provider;
}

// Tracing is on but goes to a callback that drops it: swapping in a logging
// callback is then the only change needed to see a transfer's headers and
// connection steps while debugging.
int DiscardTrace(CURL*, curl_infotype, char*, size_t, void*)
{
    return 0;
}

// "scheme://[user[:password]@]host" -> host, and whether credentials are there.
std::string ProxyHost(const std::string& proxyUrl, bool& credentials)
{
    const std::size_t schemeEnd = proxyUrl.find("://");
    const std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::size_t at = proxyUrl.rfind('@');
    credentials = at != std::string::npos && at >= start;
    return proxyUrl.substr(credentials ? at + 1 : start);
}

// The scheme of "<scheme>:/...", lowercase; empty when the URL starts
// otherwise ("host/path", "127.0.0.1:80/path").
std::string Scheme(const std::string& url)
{
    const std::size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= url.size() ||
        url[colon + 1] != '/' || !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return {};
    }
    std::string scheme = url.substr(0, colon);
    const bool valid = std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
    if (!valid) {
        return {};
    }
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme;
}

} // namespace

std::string SchemeRefusal(const std::string& url)
{
    const std::string scheme = Scheme(url);
    if (scheme.empty() || scheme == "http" || scheme == "https") {
        return {};
    }
    return url + " refused: only http and https URLs are fetched, not " + scheme;
}

CurlEasy::CurlEasy(const std::string& url) : m_handle(curl_easy_init(), &curl_easy_cleanup)
{
    if (!m_handle) {
        throw std::runtime_error("curl_easy_init failed");
    }
    Set(CURLOPT_URL, url.c_str());
    // libcurl would otherwise read local files, talk to any of its protocols
    // and follow an https URL's redirect to plain http, handing a package
    // asked for over TLS to whoever sits on the path. Another scheme fails
    // the transfer ("Unsupported protocol") like any failed download.
    Set(CURLOPT_PROTOCOLS_STR, "http,https");
    Set(CURLOPT_REDIR_PROTOCOLS_STR, Scheme(url) == "https" ? "https" : "http,https");
    Set(CURLOPT_ACCEPT_ENCODING, "");
    Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    Set(CURLOPT_FOLLOWLOCATION, 1L);
    // Older libcurl releases follow redirects without limit, so a server that
    // redirects in a circle would hold a transfer forever; 30 is the limit
    // that newer releases apply by default.
    Set(CURLOPT_MAXREDIRS, kMaxRedirects);
    // Peer and host name verification keep libcurl's defaults (on). The curl
    // tool's CURL_CA_BUNDLE convention is honoured here because libcurl itself
    // does not read it.
    const char* caBundle = std::getenv("CURL_CA_BUNDLE");
    if (caBundle && *caBundle) {
        Set(CURLOPT_CAINFO, caBundle);
        Set(CURLOPT_PROXY_CAINFO, caBundle);
    }
    Set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_ALLOW_BEAST));
    Set(CURLOPT_VERBOSE, 1L);
    Set(CURLOPT_DEBUGFUNCTION, &DiscardTrace);
    Set(CURLOPT_NOSIGNAL, 1L);
    Set(CURLOPT_FAILONERROR, 1L);

    const Networking::ProxyInfo proxy = ProxyProvider().getProxy(url);
    if (proxy.kind != 0) {
        // libcurl takes the credentials from the proxy URL itself.
        Set(CURLOPT_PROXY, proxy.host.c_str());
        Set(CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
        m_proxyAddress = ProxyHost(proxy.host, m_proxyCredentials) + ":" +
                         std::to_string(proxy.port);
        if (m_proxyCredentials) {
            // Basic, Digest, NTLM or Negotiate: whatever the proxy offers in
            // its 407. Without this libcurl would only ever try Basic.
            Set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
        }
    }
}

CurlEasy::~CurlEasy()
{
    curl_slist_free_all(m_headers);
    m_handle.reset();
}

CurlEasy& CurlEasy::Set(CURLoption option, const void* value)
{
    return CheckSetopt(curl_easy_setopt(m_handle.get(), option, value));
}

CurlEasy& CurlEasy::Set(CURLoption option, long value)
{
    return CheckSetopt(curl_easy_setopt(m_handle.get(), option, value));
}

CurlEasy& CurlEasy::CheckSetopt(CURLcode code)
{
    if (code != CURLE_OK) {
        throw std::runtime_error(FailureText("curl_easy_setopt", curl_easy_strerror(code)));
    }
    return *this;
}

CurlEasy& CurlEasy::SetHeader(const char* header)
{
    curl_slist* headers = curl_slist_append(m_headers, header);
    if (!headers) {
        throw std::runtime_error("curl_slist_append failed");
    }
    m_headers = headers;
    return Set(CURLOPT_HTTPHEADER, m_headers);
}

void CurlEasy::Perform()
{
    const CURLcode code = curl_easy_perform(m_handle.get());
    CheckProxyAuthentication("curl_easy_perform", code);
    CheckResult("curl_easy_perform", m_handle.get(), code);
}

void CurlEasy::CheckProxyAuthentication(const char* call, CURLcode code) const
{
    if (code == CURLE_OK || m_proxyAddress.empty()) {
        return;
    }
    // 407 arrives as the answer to a tunnel's CONNECT (HTTPS targets) or as
    // the response itself (plain HTTP through the proxy).
    long connectCode = 0;
    long responseCode = 0;
    if (curl_easy_getinfo(m_handle.get(), CURLINFO_HTTP_CONNECTCODE, &connectCode) != CURLE_OK) {
        connectCode = 0;
    }
    if (curl_easy_getinfo(m_handle.get(), CURLINFO_RESPONSE_CODE, &responseCode) != CURLE_OK) {
        responseCode = 0;
    }
    if (connectCode != 407 && responseCode != 407) {
        return;
    }
    if (m_proxyCredentials) {
        throw std::runtime_error(FailureText(
            call, ("proxy authentication failed at " + m_proxyAddress +
                   ": the proxy refused the user name and password of the proxy URL")
                      .c_str()));
    }
    throw std::runtime_error(FailureText(
        call, ("proxy authentication required by " + m_proxyAddress +
               ": put the credentials into the proxy URL (http://user:password@host:port)")
                  .c_str()));
}

std::int64_t CurlEasy::GetContentLength() const
{
    curl_off_t length = -1;
    const CURLcode code =
        curl_easy_getinfo(m_handle.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (code != CURLE_OK) {
        throw std::runtime_error(FailureText("curl_easy_getinfo", curl_easy_strerror(code)));
    }
    return length;
}

} // namespace Zentak::Curl
