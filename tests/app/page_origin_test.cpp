#include "page_origin.hpp"

#include <gtest/gtest.h>

namespace velvix {
namespace {

TEST(PageOrigin, ReadsSchemeHostAndPortAsAWebEngineDoes) {
    for (const auto& [url, origin] : std::vector<std::pair<std::string, std::string>>{
             {"http://127.0.0.1:8080/smooth.html", "http://127.0.0.1:8080"},
             {"HTTP://LocalHost:08080", "http://localhost:8080"},
             {"http://app.example:/", "http://app.example:80"},
             {"http://[::1]:8080/", "http://[::1]:8080"},
             // The host is what follows the user information, and a backslash ends it.
             {"http://127.0.0.1:8080@evil.example/", "http://evil.example:80"},
             {"http://evil.example\\@127.0.0.1:8080/", "http://evil.example:80"},
             {"http://evil.example#@127.0.0.1:8080/", "http://evil.example:80"},
             // Nothing that is not an http or https address with a readable host and port.
             {"http://127.0.0.1:99999/", ""},
             {"http://[::1/", ""},
             {"http:127.0.0.1:8080", ""},
             {"file:///etc/passwd", ""},
             {"about:blank", ""},
             {"javascript:alert(1)", ""}}) {
        EXPECT_EQ(webOrigin(url), origin) << url;
    }
}

TEST(PageOrigin, ShowsServicePagesSendsFollowedLinksToTheBrowserAndRefusesTheRest) {
    using Navigation = PageOriginPolicy::Navigation;
    const PageOriginPolicy policy("http://127.0.0.1:8080");
    for (const auto& [url, followed, decision] :
         std::vector<std::tuple<std::string, bool, Navigation>>{
             {"http://127.0.0.1:8080/smooth.html", false, Navigation::show},
             {"http://127.0.0.1:8081/signup.html", false, Navigation::refuse},
             {"http://localhost:8080/signup.html", false, Navigation::refuse},
             {"http://127.0.0.1:8080@evil.example/", false, Navigation::refuse},
             {"https://example.org/", true, Navigation::openInBrowser},
             {"http://127.0.0.1:8081/", true, Navigation::openInBrowser},
             {"file:///etc/passwd", true, Navigation::refuse},
             {"javascript:alert(1)", true, Navigation::refuse},
             {"about:blank", false, Navigation::refuse}}) {
        EXPECT_EQ(policy.decide(url, followed), decision) << url << (followed ? " (link)" : "");
    }

    EXPECT_TRUE(policy.talksTo("http://127.0.0.1:8080/smooth.html"));
    EXPECT_FALSE(policy.talksTo("http://127.0.0.1:8080/smooth.html", false));
    EXPECT_FALSE(policy.talksTo("http://127.0.0.1:8081/smooth.html"));
}

}  // namespace
}  // namespace velvix
