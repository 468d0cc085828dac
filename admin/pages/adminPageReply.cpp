#include "admin/pages/adminPageReply.h"

#include <ctime>

#include "base/serviceUtil.h"
#include "base/stringUtil.h"
#include "server/serverStartup.h"

namespace adminPage {

uniString::utf8 reply(uniString::utf8 body, bool gzip, lengthLine length, bool noCache) {
    uniString::utf8 head = "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\n";
    if (noCache) head += "Cache-Control:no-cache\r\n";
    return httpReply(head, std::move(body), gzip, length == lengthLine::spaced);
}

}  // namespace adminPage

uniString::utf8 serverUptimeScript(bool bare) {
    const long long seconds = static_cast<long long>(::time(nullptr)) - static_cast<long long>(gStartTime);
    uniString::utf8 s;
    if (!bare)
        s += "<script type=\"text/javascript\" language=\"javascript\">"
             "function $(id){return document.getElementById(id);}";
    s += "var i=" + stringUtil::tos(seconds) + ";";
    // A year counts as 52 weeks; zero parts are left out.
    s += "function time(t){"
         "var m=Math.floor(t/60);var s=t-60*m;"
         "var h=Math.floor(m/60);m-=60*h;"
         "var d=Math.floor(h/24);h-=24*d;"
         "var w=Math.floor(d/7);d-=7*w;"
         "var y=Math.floor(w/52);w-=52*y;"
         "var r=\"\";"
         "function p(n,u,l){if(n!=0){r+=n+\" \"+u+(n!=1?\"s\":\"\")+(l?\"\":\" \");}}"
         "p(y,\"year\");p(w,\"week\");p(d,\"day\");p(h,\"hour\");p(m,\"minute\");p(s,\"second\",1);"
         "return r;}"
         "function count(){i++;$(\"up\").innerHTML=\"&nbsp;Uptime: \"+(i==0?\"Starting...\":time(i));}"
         "count();setInterval(count,1000);";
    if (!bare) s += "</script>";
    return s;
}
