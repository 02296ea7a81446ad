// Proxies that ask for credentials, through the system proxy lookup: the
// credentials of the proxy URL are used, and a proxy that refuses the
// transfer is named with what to do about it.
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "downloader/download_recorder.h"
#include "logic/downloader/download_size.h"
#include "logic/downloader/downloader.h"
#include "support/test_environment.h"
#include "support/test_proxy.h"
#include "support/test_server.h"

namespace Zentak::Test {
namespace {

class ProxyAuthTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearProxyEnvironment();
        FixTimeZone();
        // libproxy's desktop modules would read a desktop's settings instead
        // of the environment; an empty module folder keeps them out.
        setenv("PX_MODULE_PATH", m_modules.Path().c_str(), 1);
    }

    TemporaryDirectory m_modules;
    TemporaryDirectory m_directory;
};

TEST_F(ProxyAuthTest, CredentialsOfTheProxyUrlAreUsed)
{
    const std::string refused = "curl_multi_perform failed: proxy authentication failed at ";
    const std::string required = "curl_multi_perform failed: proxy authentication required by ";
    struct Case {
        const char* what;
        std::string userInfo; // put in front of the proxy's address
        std::string error;    // after the proxy's address; empty: downloaded
    } cases[] = {
        {"right credentials", "reel:s3cret@", ""},
        {"right credentials, percent-encoded", "reel%40home:s3cret%21@", ""},
        {"wrong password", "reel:guess@",
         ": the proxy refused the user name and password of the proxy URL"},
        {"no credentials", "",
         ": put the credentials into the proxy URL (http://user:password@host:port)"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const bool encoded = test.userInfo.find('%') != std::string::npos;
        TestProxy proxy(encoded ? "reel@home:s3cret!" : "reel:s3cret");
        TestServer server;
        server.Expect("GET", "/pkg", Reply::Body("through the proxy"),
                      Times::Exactly(test.error.empty() ? 1 : 0));
        const std::string address = "127.0.0.1:" + std::to_string(proxy.Port());
        ScopedEnvironment viaProxy("http_proxy", "http://" + test.userInfo + address);

        DownloadRecorder events;
        WakeUp wakeUp;
        Downloader downloader(events, [&] { wakeUp.Raise(); });
        DownloadItem item;
        item.name = "pkg";
        item.url = server.Url("/pkg");
        item.stream = std::make_unique<std::ostringstream>();
        std::vector<DownloadItem> items;
        items.push_back(std::move(item));
        downloader.Download(std::move(items));
        ASSERT_TRUE(PumpUntilEnded(downloader, events, wakeUp));

        if (test.error.empty()) {
            EXPECT_EQ(events.events.back().kind, "WorkFinished") << events.events.back().error;
            EXPECT_EQ(proxy.Forwarded(), 1);
        } else {
            EXPECT_EQ(events.events.back().kind, "WorkFailed");
            const std::string prefix = test.userInfo.empty() ? required : refused;
            EXPECT_EQ(events.events.back().error, prefix + address + test.error);
            EXPECT_EQ(proxy.Forwarded(), 0);
            EXPECT_GE(proxy.Refused(), 1);
        }
    }
}

// The size query goes through the same proxy with the same credentials.
TEST_F(ProxyAuthTest, SizeQueryAuthenticatesToo)
{
    TestProxy proxy("reel:s3cret");
    TestServer server;
    server.Expect("HEAD", "/pkg", Reply::Body(std::string(4321, 'x')), Times::Exactly(1));
    ScopedEnvironment viaProxy("http_proxy",
                               "http://reel:s3cret@127.0.0.1:" + std::to_string(proxy.Port()));
    EXPECT_EQ(GetDownloadSize(server.Url("/pkg")), 4321u);
    EXPECT_EQ(proxy.Forwarded(), 1);
}

} // namespace
} // namespace Zentak::Test
