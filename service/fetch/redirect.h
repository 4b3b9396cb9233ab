#pragma once
// A fetch's walk along redirects, without I/O: the URL each request goes to,
// the Authorization and Referer it carries, and where a Location sends the
// next one. The transport sends and reads; this decides. Never throws.

#include <optional>
#include <string>
#include <string_view>

#include "service/url/url.h"

namespace service::fetch {

// Whether a response with this status sends the fetch on to its Location.
bool IsRedirect(int status);

class RedirectWalk {
public:
    // `authorization` is the caller's, "" for none.
    RedirectWalk(url::URL target, std::string authorization);

    const url::URL& Url() const { return url_; }

    // Why the current URL cannot be requested, "" when it can: a scheme other
    // than http or https, or no host.
    std::string Refusal() const;

    // The current request's Authorization, "" for none. The caller's follows
    // only to the first host and its subdomains (compared in IDNA form), and
    // never again once it was left off; without it, user information in the
    // URL goes as Basic credentials.
    std::string Authorization() const;

    // The current request's Referer, "" for none: the previous URL without
    // its user information, and none from https to http.
    std::string Referer() const;

    // Resolves `location` against the current URL and moves there. When it
    // does not parse, stays put and returns the cause for the fetch's failure.
    std::optional<std::string> Follow(std::string_view location);

private:
    url::URL url_;
    std::optional<url::URL> previous_;
    std::string callerAuth_;
    std::string firstHost_;
    bool authDropped_ = false;
};

// The URL as handed to curl: no user information (it goes as a header), and
// the bytes curl's parser refuses, which a parsed query may still hold ("+"
// decoded to a space), escaped.
std::string RequestUrl(const url::URL& u);

}  // namespace service::fetch
