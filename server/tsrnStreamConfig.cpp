/*
 * Renders a stream's configuration as text for the log, appending the fields to one string in a
 * fixed order.
 */
#include "server/tsrnStreamConfig.h"

#include "base/stringUtil.h"

uniString::utf8 tsrnStreamConfig::toLogString() const {
    using stringUtil::tos;
    uniString::utf8 s;
    s += "mimeType=";
    s += mimeType;
    // size_t is a different type on different platforms; the cast hands tos a fixed one.
    s += "\nmaxPayloadSize=" + tos(static_cast<unsigned long>(maxPayloadSize));
    s += "\navgBitrate=" + tos(avgBitrate);
    s += "\nmaxBitrate=" + tos(maxBitrate);
    s += "\ndesiredBufferSize=" + tos(desiredBufferSize);
    s += "\nminimumBufferSize=" + tos(minimumBufferSize);
    s += "\nicyName=";
    s += icyName;
    s += "\nicyGenre=";
    s += icyGenre;
    s += "\nicyURL=";
    s += icyURL;
    s += "\nicyPub=" + tos(icyPub);
    return s;
}
