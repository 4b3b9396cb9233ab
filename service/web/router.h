#pragma once
// The router: exact, case-sensitive routes on the decoded path, the answer to
// every unmatched request (404, never 405), and the trailing-slash redirect.
//
// Layers wrap each route's handler and the unmatched answer, outermost first;
// the redirect passes through none of them. After the chain has returned the
// router hands over a status left unsent (200, or the 404 with its body).

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "service/web/exchange.h"

namespace service::web {

using Handler = std::function<void(Context&)>;
using Chain = std::function<void(Exchange&)>;
using Layer = std::function<Chain(Chain)>;

class Router {
public:
    explicit Router(std::vector<Layer> layers = {});

    void Get(const std::string& path, Handler handler);
    void Dispatch(Exchange& ex) const;

private:
    Chain wrap(Chain inner) const;
    void redirect(Exchange& ex, const std::string& routePath) const;

    std::vector<Layer> layers_;
    std::map<std::string, Chain, std::less<>> get_;
    Chain unmatched_;
};

// Lexical clean of a slash-separated path: runs of "/" become one, "."
// segments go, ".." removes the segment before it (at the root it goes
// itself), a trailing "/" goes, and an empty result is ".".
std::string CleanPath(std::string_view p);

// The 301 answer's parts for GET on a route path with one trailing slash.
struct Redirect {
    std::string location;  // bytes >= 0x80 as %xx
    std::string body;
};
Redirect TrailingSlashRedirect(std::string_view routePath, std::string_view forwardedPrefix,
                               std::string_view absolutePrefix, std::string_view rawQuery);

}  // namespace service::web
