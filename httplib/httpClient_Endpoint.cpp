/*
 * Settles a host's dotted address at construction, throwing when none is found, and builds
 * requests that carry the same host name and port.
 */
#include "httplib/httpClient_Endpoint.h"

#include <arpa/inet.h>

#include "base/socketOps.h"
#include "base/stringUtil.h"

httpClient_Endpoint::httpClient_Endpoint(const std::string& host, int p) : hostName(host), port(p) {
    in_addr probe;
    if (::inet_pton(AF_INET, host.c_str(), &probe) == 1) {
        address = host;
        return;
    }
    // An empty host skips the lookup and ends in the throw below.
    address = host.empty() ? std::string() : socketOps::hostNameToAddress(host, port);
    if (address.empty()) throw std::runtime_error("Could not resolve address for " + host);
}

refPtr<httpClient_Request> httpClient_Endpoint::createRequest(const std::string& method, const std::string& path) const {
    return refPtr<httpClient_Request>(new httpClient_Request(hostName, port, method, path));
}
