/*
 * Builds complete replies as byte strings, head and body in one, ready to be sent. Each head
 * carries a Content-Length taken from the very body that follows it, so a client can find the end
 * of the reply without waiting for the connection to close. The refusals share one builder, which
 * also announces the close.
 */
#include "httplib/httpServer_Handler.h"

#include "base/stringUtil.h"

const std::string httpServer_notFoundStatusLine = "HTTP/1.0 404 Resource Not Found\r\n";
const std::string httpServer_notFoundPage =
    "<html><head><title>Not Found</title></head><body>Resource Not Found (Tarrow)</body></html>";

std::string httpServer_okResponse(const std::string& contentType, const char* body, size_t size) {
    const std::string type = stringUtil::withoutControlBytes(uniString::utf8(contentType)).toStdString();
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type:" + type + "\r\nContent-Length:" +
                      stringUtil::tos(static_cast<unsigned long long>(size)) + "\r\n\r\n";
    // Appended by size, so zero bytes inside the body go out too; a size of 0 leaves a head with
    // Content-Length:0.
    out.append(body, size);
    return out;
}

std::string httpServer_notFoundResponse() {
    return httpServer_notFoundStatusLine + "Content-Type:text/html;charset=utf-8\r\nContent-Length:" +
           stringUtil::tos(static_cast<unsigned long long>(httpServer_notFoundPage.size())) + "\r\n\r\n" +
           httpServer_notFoundPage;
}

namespace {

// A refusal whose page says its reason phrase; the connection closes after it.
std::string closingResponse(const std::string& status, const std::string& reason) {
    // Made before the head, which needs its length.
    const std::string page = "<html><head><title>" + reason + "</title></head><body>" + reason + "</body></html>";
    return "HTTP/1.1 " + status + " " + reason + "\r\nContent-Type:text/html;charset=utf-8\r\nContent-Length:" +
           stringUtil::tos(static_cast<unsigned long long>(page.size())) + "\r\nConnection:close\r\n\r\n" + page;
}

}  // namespace

std::string httpServer_badRequestResponse() { return closingResponse("400", "Bad Request"); }

std::string httpServer_versionNotSupportedResponse() { return closingResponse("505", "HTTP Version Not Supported"); }
