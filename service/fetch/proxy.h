#pragma once
// Which proxy, if any, carries one outbound request.
//
// The environment is read once (ProxyEnv::FromEnvironment) and then consulted
// per request. Choose never throws; it returns the proxy URL for libcurl ("" for
// a direct connection) or the failure text that ends the send.

#include <string>
#include <string_view>

namespace service::fetch {

struct ProxyEnv {
    std::string httpProxy;   // HTTP_PROXY, else http_proxy
    std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
    std::string noProxy;     // NO_PROXY, else no_proxy
    bool cgi = false;        // REQUEST_METHOD is set

    static ProxyEnv FromEnvironment();
};

struct ProxyChoice {
    std::string proxy;  // "" = direct
    std::string error;  // not empty: the send fails with this text
};

// `scheme` is "http" or "https"; `host` has no brackets; `port` may be empty.
ProxyChoice ChooseProxy(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                        std::string_view port);

}  // namespace service::fetch
