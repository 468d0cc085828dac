#pragma once
// Where a client connection connects: the host as given, its dotted address
// and the port.

#include <string>

#include "httplib/httpClient_Request.h"

struct httpClient_Endpoint {
    // A dotted IPv4 literal is used as it is; any other text is resolved,
    // throwing std::runtime_error "Could not resolve address for " + host.
    httpClient_Endpoint(const std::string& host, int port);

    refPtr<httpClient_Request> createRequest(const std::string& method, const std::string& path) const;

    std::string hostName;
    std::string address;
    int port = 0;
};
