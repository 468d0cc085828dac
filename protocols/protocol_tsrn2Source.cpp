/*
 * Runs one connection of a v2 source as a state machine: timeSlice() calls the member function
 * held in m_state, and each state sets its successor and returns what to wait for. Control goes
 * from the cipher request through the log-in and the configuration frames to standby(), which
 * creates the stream, and then stays in data mode. Two shared steps sit between the others:
 * sendMessage() with state_SendBuffer, and readNext() with state_GetPacket, which both carry on at
 * m_returnState. m_recv holds the current frame until readNext() clears it, so a handler must be
 * done with the payload by then. Endings that deserve a quieter goodbye set m_rejected, which the
 * destructor looks at.
 */
#include "protocols/protocol_tsrn2Source.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/logSafe.h"
#include "base/logger.h"
#include "base/stringUtil.h"
#include "protocols/backupSourceStart.h"
#include "protocols/protocol_maroviaSource.h"
#include "server/bandwidth.h"
#include "server/loginThrottle.h"
#include "server/microConnection.h"
#include "server/refusalLog.h"
#include "server/serverStartup.h"
#include "server/socketIO.h"
#include "server/tsrnFrame.h"

using uniString::utf8;

namespace {

// Building the message and logging it both happen inside the try, because the destructor logs
// through here and an exception leaving it would end the process. A line that cannot be logged is
// lost without notice.
void logLine(ZYN_logger::message (*make)(const utf8&), const utf8& text) noexcept {
    try {
        gLogger.log(make(text));
    } catch (...) {
    }
}

utf8 dec(long long v) { return utf8(stringUtil::tos(v)); }
utf8 udec(unsigned long long v) { return utf8(stringUtil::tos(v)); }

using why = refusalLog::reason;

// The receive time-out, which every v2 source takes from stream 1.
int idleLimit() { return gOptions.getStreamAutoDumpTime(1); }

}  // namespace

// ---------------------------------------------------------------- rules

int protocol_tsrn2Source::readNumber(const utf8& text) {
    // Parsed as long long and then clamped, so that 3000000000 becomes 2147483647 instead of
    // wrapping to a negative number. Text without leading digits gives 0, and whatever follows the
    // digits is ignored.
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
}

utf8 protocol_tsrn2Source::normaliseMimeType(const utf8& announced) {
    if (announced == utf8("mp3") || announced == utf8("audio/mp3")) return "audio/mpeg";
    if (announced == utf8("audio/aac")) return "audio/aacp";
    return announced;
}

// An empty result means that the frame type implies no content type. state_StreamData() then
// leaves m_config.mimeType empty and asks again with the next data frame.
utf8 protocol_tsrn2Source::impliedMimeType(unsigned type) {
    switch (type) {
        case MSG_MP3_DATA:
            return "audio/mpeg";
        case MSG_AAC_LC_DATA:
        case MSG_AACP_DATA:
            return "audio/aacp";
        case MSG_OGG_DATA:
            return "audio/ogg";
        default:
            return utf8();
    }
}

// The low byte of the type picks the image format: a type ending in 0x01 is "image/png", and one
// ending in 0x04 or more falls outside the table and gives "image/unknown".
const char* protocol_tsrn2Source::artworkMimeType(unsigned type) {
    static const char* const names[] = {"image/jpeg", "image/png", "image/bmp", "image/gif"};
    const unsigned low = type & 0xFF;
    return low < sizeof(names) / sizeof(names[0]) ? names[low] : "image/unknown";
}

utf8 protocol_tsrn2Source::forLog(const uint8_t* bytes, size_t length) { return logSafe(bytes, length); }

utf8 protocol_tsrn2Source::forLog(const utf8& text) { return logSafe(text); }

// ---------------------------------------------------------------- object

protocol_tsrn2Source::protocol_tsrn2Source(socketOps::tSOCKET s, const std::string& hostName,
                                           const std::string& address, int peerPort, const uint8_t* frame,
                                           size_t length, long long firstByte, socketInput received)
    : m_socket(s),
      m_headPhase(s, firstByte),
      m_hostName(hostName),
      m_address(address),
      m_port(peerPort),
      m_logPrefix(srcLogString(utf8(address))),
      m_input(std::move(received)),
      m_state(&protocol_tsrn2Source::state_SendCrypto) {
    debugLog(m_logPrefix + "protocol_tsrn2Source");
    // The destructor does not run for an object whose constructor throws, so the head phase and
    // the socket have to be ended by hand before the throw.
    if (length > sendBufferSize) {
        m_headPhase.end();
        socketOps::closeTCPSocket(m_socket);
        throwRuntimeError(m_logPrefix + "Initial data packet too large (" + udec(length) + ")");
    }
    // This frame was received before the object existed, and state_GetPacket() counts just what it
    // reads itself, so these bytes are added here.
    bandwidth::add(bandwidth::SOURCE_V2_RECV, length);
    // Room for the largest read on top of a frame head, so reading never
    // reallocates.
    m_recv.reserve(receiveChunk + tsrn::frameOverhead);
    // The first state, state_SendCrypto, works on this frame directly, without a read before it.
    m_recv.assign(frame, frame + length);
    m_send.resize(sendBufferSize);
    // Fetched once per connection: the key sent in the cipher reply must be the one that later
    // deciphers the user name and the password, even if the option changes in between.
    m_cipherKey = gOptions.tsrncipherkey();
}

protocol_tsrn2Source::~protocol_tsrn2Source() {
    debugLog(m_logPrefix + "~protocol_tsrn2Source");
    // The writer token settles a take-over: when this source took the stream
    // from a backup pump, the pump's token is already stale, so giving the
    // reference back here is the one release this source owes.
    if (m_stream) streamData::streamSourceLost(m_logPrefix, m_stream, m_token);
    m_stream = nullptr;
    m_headPhase.end();
    socketOps::closeTCPSocket(m_socket);
    // Set when the ending already has its own log line or its own exception text, so a second line
    // about the disconnect would add nothing.
    if (m_rejected) return;
    const char* gone = "Marovia 2 source disconnected.";
    if (m_loggedIn)
        logLine(ZYN_logger::makeLogMessage, m_logPrefix + gone);
    else  // before its log-in anyone can cause it, so it is thinned
        peerLine(ZYN_logger::makeLogMessage, why::sourceDropped, gone);
}

// Runs one state per call. Before standby() has succeeded m_stream is null and the check for a
// dead stream does not apply; afterwards a stream that died ends the connection before another
// frame is handled.
runnable::timeSliceResult protocol_tsrn2Source::timeSlice() {
    if (m_stream && m_stream->isDead()) {
        return runnable::timeSliceResult::finished();
    }
    return (this->*m_state)();
}

void protocol_tsrn2Source::peerLine(ZYN_logger::message (*make)(const utf8&), refusalLog::reason why,
                                    const utf8& text) const {
    refusalLog::log(make, m_address, why, m_logPrefix + text);
}

bool protocol_tsrn2Source::debugOn() const { return gOptions.tsrn2sourcedebug(); }

void protocol_tsrn2Source::debugLog(const utf8& text) const {
    if (debugOn()) logLine(ZYN_logger::makeDebugMessage, text);
}

void protocol_tsrn2Source::debugState(const char* stateName) const { debugLog(m_logPrefix + stateName); }

// Gives the text for exceptions that report ordinary endings, such as a time-out or a closed
// socket. Without the debug option they carry an empty text.
utf8 protocol_tsrn2Source::debugText(const utf8& text) const { return debugOn() ? text : utf8(); }

// Both readers look into the six-byte frame head, so m_recv must hold at least that much.
// state_GetPacket() passes on complete frames only, and state_SendCrypto() checks the size itself.
unsigned protocol_tsrn2Source::frameType() const { return tsrnFrameType(m_recv.data()); }
unsigned protocol_tsrn2Source::framePayloadLength() const { return tsrnFramePayloadLength(m_recv.data()); }

// The text ends at the first zero byte or, if the sender left that out, at the end of the payload.
// An empty payload gives an empty text.
utf8 protocol_tsrn2Source::payloadText() const {
    const uint8_t* p = framePayload();
    const size_t n = framePayloadLength();
    const void* nul = std::memchr(p, 0, n);
    return utf8(p, nul ? static_cast<const uint8_t*>(nul) : p + n);
}

// ---------------------------------------------------------------- sending and reading

runnable::timeSliceResult protocol_tsrn2Source::sendMessage(const utf8& text, unsigned type, state then) {
    // The text goes out with a terminating zero, which counts as payload. For "ACK" that makes 4
    // bytes, and with the 7 bytes of frame overhead m_sendLeft is 11 when tsrnFormFrame() leaves
    // nothing over.
    std::vector<uint8_t> payload(text.begin(), text.end());
    payload.push_back(0);
    const unsigned mps = static_cast<unsigned>(std::min<size_t>(m_config.maxPayloadSize, tsrn::maxPayloadSize));
    const unsigned len = static_cast<unsigned>(payload.size());
    const unsigned left = tsrnFormFrame(payload.data(), len, mps, type, m_send.data(), sendBufferSize);
    m_sendLeft = len - left + tsrn::frameOverhead;
    bandwidth::add(bandwidth::SOURCE_V2_SENT, m_sendLeft);
    // m_sendPtr points into m_send, which holds one message at a time. No other sendMessage() may
    // run until state_SendBuffer has sent it all; the change of m_state just below sees to that.
    m_sendPtr = reinterpret_cast<const char*>(m_send.data());
    m_state = &protocol_tsrn2Source::state_SendBuffer;
    m_returnState = then;
    timeSliceResult r;
    r.write(m_socket);
    return r;
}

runnable::timeSliceResult protocol_tsrn2Source::state_SendBuffer() {
    debugState("state_SendBuffer");
    timeSliceResult r;
    // A result of 0 means that the whole message is out, and the state chosen by the sender of the
    // message takes over. Any other value is used as the time-out while the socket is not ready,
    // and the state stays as it is.
    const long long wait = sendDataBuffer(m_socket, m_sendPtr, m_sendLeft, m_idle.since(), m_logPrefix);
    if (wait == 0) {
        m_state = m_returnState;
        r.runAgain();
        return r;
    }
    r.write(m_socket);
    r.timeoutAfter(wait);
    return r;
}

runnable::timeSliceResult protocol_tsrn2Source::waitToRead(long long now) const {
    timeSliceResult r;
    // Frames the tool sent before its answer came are no longer in the
    // socket: no readability would announce them.
    if (!m_input.empty()) {
        // Runs again at once instead of waiting, because the bytes left in m_input are enough to
        // go on with.
        r.runAgain();
        return r;
    }
    r.read(m_socket);
    // A silent socket never becomes readable, so without this wake-up state_GetPacket() would not
    // run again to notice that the limit has passed.
    m_idle.wakeAtLimit(r, idleLimit(), m_headPhase, now);
    return r;
}

// Drops the current frame and collects the next one, after which the given state runs. Clearing
// keeps the capacity reserved in the constructor. Pointers from framePayload() and the result of
// frameType() belong to the old frame and must not be used after this call.
runnable::timeSliceResult protocol_tsrn2Source::readNext(state then) {
    m_recv.clear();
    m_state = &protocol_tsrn2Source::state_GetPacket;
    m_returnState = then;
    return waitToRead(monotonicMicroseconds());
}

runnable::timeSliceResult protocol_tsrn2Source::readOn() {
    return readNext(&protocol_tsrn2Source::state_StreamData);
}

// Collects exactly one frame in m_recv, over as many reads and slices as it takes, and then
// switches to m_returnState. It does not read past the end of the frame, so the next one stays in
// m_input or in the socket.
runnable::timeSliceResult protocol_tsrn2Source::state_GetPacket() {
    const int limit = idleLimit();
    size_t readThisSlice = 0;
    for (;;) {
        const long long now = monotonicMicroseconds();
        if (m_idle.expired(limit, now) || m_headPhase.endsAsIdle(m_idle, limit, now)) {
            const idleStamps at = idleStampsFor(now - m_idle.since());
            throwRuntimeError(debugText(m_logPrefix + "Timeout waiting for data (" + dec(at.now) + " " + dec(at.last) +
                                        " [" + dec(at.seconds) + "] )"));
        }
        // Every received byte renews m_idle, so a connection that sends one byte now and then
        // would not run into the idle limit. The head phase is therefore checked on its own, until
        // standby() ends it.
        m_headPhase.checkDeadline(m_logPrefix, now);

        const size_t have = m_recv.size();
        // How much is still missing from the frame. With a payload of 100 bytes the first read
        // asks for 7; once these are in, the length is known and the next asks for 7 + 100 - 7 =
        // 100. If just 4 bytes came, 3 more are requested, since the length cannot be read from
        // fewer than 6.
        size_t want;
        if (have == 0)
            want = tsrn::frameOverhead;
        else if (have < 6)
            want = tsrn::frameOverhead - have;
        else
            want = tsrn::frameOverhead + tsrnFramePayloadLength(m_recv.data()) - have;
        // Caps a single read at receiveChunk. A longer frame is completed by further rounds of the
        // loop.
        if (want > receiveChunk - 1) want = receiveChunk;

        // Gives the other connections of the thread their turn. The partial frame stays in m_recv
        // and the state does not change, so the next slice continues where this one stopped.
        if (readThisSlice >= maxBytesPerSlice) {
            timeSliceResult r;
            r.runAgain();
            return r;
        }

        // Straight into the frame buffer: its capacity covers the largest
        // frame, so no byte is copied twice.
        m_recv.resize(have + want);
        const ssize_t n = m_input.receive(m_socket, m_recv.data() + have, want);
        if (n <= 0) {
            // Saved at once, because later calls may overwrite errno. The resize after it takes
            // off the room that no byte was read into; otherwise the next round would count it as
            // received data.
            const int err = errno;
            m_recv.resize(have);
            // A result of 0 is the peer's orderly close. sourceEnded() leaves by an exception, so
            // the errno checks below see real errors only.
            if (n == 0) sourceEnded();
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return waitToRead(now);
            throwRuntimeError(
                debugText(m_logPrefix + "Socket error while waiting for data. " + socketErrorString(err)));
        }
        m_recv.resize(have + static_cast<size_t>(n));
        readThisSlice += static_cast<size_t>(n);
        bandwidth::add(bandwidth::SOURCE_V2_RECV, static_cast<uint64_t>(n));
        m_idle.renew();

        // The limit follows the payload size agreed in the configuration: after 4096 was accepted,
        // a frame may have 4096 + 7 = 4103 bytes. It is tested against the bytes actually
        // received, not against the length announced in the head.
        const size_t largest = m_config.maxPayloadSize + tsrn::frameOverhead;
        if (m_recv.size() > largest) {
            m_rejected = true;
            throwRuntimeError(m_logPrefix + "Tsrn packet is too large [got: " + udec(m_recv.size()) +
                              " bytes, max: " + udec(largest) + " bytes]");
        }
        // On false the start of the buffer has moved and what remains is too short to judge, so
        // the loop reads on. The size is then compared with the announced length only when six
        // bytes are there to read it from.
        if (!resyncFrameStart()) continue;
        if (m_recv.size() < 6 || m_recv.size() != tsrnFramePayloadLength(m_recv.data()) + tsrn::frameOverhead)
            continue;
        m_state = m_returnState;
        timeSliceResult r;
        r.runAgain();
        return r;
    }
}

// Only a frame head can be out of line: the reader asks for at most the
// head's seven bytes until its six are in, and then for exactly the rest of
// the frame. A stray byte costs no more than itself, so the next sync byte
// is looked for one byte at a time.
bool protocol_tsrn2Source::resyncFrameStart() {
    if (tsrnCouldBeFrameHead(m_recv.data(), m_recv.size())) return true;
    // The search starts at the second byte, so each round removes at least one. With two stray
    // bytes before the sync byte in a 7-byte read, 5 bytes remain and the caller asks for 2 more.
    // If no sync byte is found the buffer becomes empty, which tsrnCouldBeFrameHead() has to
    // accept for the loop to end.
    do
        m_recv.erase(m_recv.begin(), std::find(m_recv.begin() + 1, m_recv.end(), tsrn::syncByte));
    while (!tsrnCouldBeFrameHead(m_recv.data(), m_recv.size()));
    return false;
}

// ---------------------------------------------------------------- cipher exchange and log-in

runnable::timeSliceResult protocol_tsrn2Source::state_SendCrypto() {
    debugState("state_SendCrypto");
    // A first frame too short for a head counts as type 0, which is not MSG_CIPHER, and so takes
    // the refusal below without its head being read.
    const unsigned type = m_recv.size() >= 6 ? frameType() : 0;
    if (type != MSG_CIPHER) {
        m_rejected = true;
        peerLine(ZYN_logger::makeErrorMessage, why::sourceRefused,
                 "Out of sequence tsrn packet. Got " + udec(type) + " but expected " + "4105");
        return sendMessage("NAK:2.1:Sequence Error", type, &protocol_tsrn2Source::state_CloseConnection);
    }
    // The frame's closing zero byte counts, so "2.1" without its own NUL
    // matches too.
    if (m_recv.size() < 10 || std::memcmp(framePayload(), "2.1", 4) != 0) {
        peerLine(ZYN_logger::makeErrorMessage, why::sourceRefused,
                 "Cipher request has bad version (" + forLog(payloadText()) + ")");
        // Unlike a wrong frame type, a wrong version here does not end the connection: the tool
        // may still send its log-in, where the version field is checked again and a mismatch is
        // final.
        return sendMessage("NAK:Version Error", MSG_CIPHER, &protocol_tsrn2Source::state_ConfirmPasswordGet);
    }
    // The tool has to encipher its user name and password with this key.
    return sendMessage("ACK:" + m_cipherKey, MSG_CIPHER, &protocol_tsrn2Source::state_ConfirmPasswordGet);
}

// The states ending in Get exist because a reply is sent while the old frame is still in m_recv.
// If the reply led straight to state_ConfirmPassword, that state would take the old frame for the
// answer; this step clears it and reads a new one first.
runnable::timeSliceResult protocol_tsrn2Source::state_ConfirmPasswordGet() {
    debugState("state_ConfirmPasswordGet");
    return readNext(&protocol_tsrn2Source::state_ConfirmPassword);
}

// Ends a log-in with a reply. The connection closes in state_CloseConnection and not here, so that
// the reply is sent before the destructor closes the socket.
runnable::timeSliceResult protocol_tsrn2Source::refuseLogin(const utf8& text, const char* reply, unsigned type) {
    m_rejected = true;
    peerLine(ZYN_logger::makeErrorMessage, why::sourceRefused, text);
    return sendMessage(reply, type, &protocol_tsrn2Source::state_CloseConnection);
}

runnable::timeSliceResult protocol_tsrn2Source::state_ConfirmPassword() {
    debugState("state_ConfirmPassword");
    const unsigned type = frameType();
    if (type != MSG_AUTHENTICATE)
        return refuseLogin("Out of sequence tsrn packet. Got " + udec(type) + " but expected " + "4097",
                           "NAK:2.1:Sequence Error", type);

    // The payload has the form version:stream:user:password, the last two as hex digits. In
    // "2.1:1:" followed by 16 digits, a colon and 16 more, the colons are at 3, 5 and 22, so the
    // user takes 22 - 5 - 1 = 16 characters and the password 39 - 22 - 1 = 16.
    const utf8 text = payloadText();
    const size_t c1 = text.find(':');
    if (c1 == utf8::npos)
        return refuseLogin(utf8("Bad tsrn packet ") + "4097" + ". No version field.", "NAK:2.1:Parse Error",
                           MSG_AUTHENTICATE);
    m_version = stringUtil::stripWhitespace(text.substr(0, c1)).toStdString();
    if (m_version != "2.1")
        return refuseLogin("Tsrn version of type " + forLog(utf8(m_version)) + " is not accepted. Expecting 2.1",
                           "NAK:2.1:Version Error", MSG_AUTHENTICATE);

    const size_t c2 = text.find(':', c1 + 1);
    if (c2 == utf8::npos)
        return refuseLogin(utf8("Bad tsrn packet ") + "4097" + ". No SID field.", "NAK:2.1:Parse Error",
                           MSG_AUTHENTICATE);
    // Read wide, so an ID past the range is refused rather than taken for
    // the largest one.
    const long long sid = std::strtoll(text.substr(c1 + 1, c2 - c1 - 1).c_str(), nullptr, 10);
    if (sid < 1 || sid > INT_MAX)
        return refuseLogin("Bad Stream ID (" + dec(sid) + "). Stream ID cannot be below 1 or above 2147483647.",
                           "NAK:2.1:Stream ID Error", MSG_AUTHENTICATE);
    const size_t id = static_cast<size_t>(sid);
    // A stream configured as moved takes no source, and this is decided before the password is
    // looked at.
    if (!gOptions.streammovedurl(id).empty())
        return refuseLogin("Source rejected. Stream is configured as having moved.", "NAK:2.1:Deny",
                           MSG_AUTHENTICATE);

    m_streamID = id;
    if (gOptions.requirestreamconfigs() && gOptions.getStreamConfigs(true).count(id) == 0)
        return refuseLogin("Source rejected. Stream " + udec(id) + " must be defined in config file.",
                           "NAK:2.1:Stream ID Error", MSG_AUTHENTICATE);

    const size_t c3 = text.find(':', c2 + 1);
    if (c3 == utf8::npos)
        return refuseLogin(utf8("Bad tsrn packet ") + "4097" + ". No UID field.", "NAK:2.1:Parse Error",
                           MSG_AUTHENTICATE);
    const uint8_t* key = m_cipherKey.data();
    const size_t userLength = c3 - c2 - 1;
    // XTEA works on blocks of 8 bytes, which are 16 hex digits, so any other length cannot be
    // whole blocks. A length of 0 passes here; for the password that case is caught by the check
    // for an empty one below.
    if (userLength % 16 != 0)
        return refuseLogin("Bad username format. Size of parameters not matching specification.",
                           "NAK:2.1:Parse Error", MSG_AUTHENTICATE);
    m_userName = xteaDecipherHex(text.c_str() + c2 + 1, userLength, key, m_cipherKey.size());
    const size_t passLength = text.size() - c3 - 1;
    if (passLength % 16 != 0)
        return refuseLogin("Bad password format. Size of parameters not matching specification.",
                           "NAK:2.1:Parse Error", MSG_AUTHENTICATE);
    m_password = xteaDecipherHex(text.c_str() + c3 + 1, passLength, key, m_cipherKey.size());

    // An address with as many answers held as it may have is not even checked.
    loginThrottle::turn turn(m_address, loginThrottle::kind::source);
    // The connection ends without any reply and without a comparison of the password. The
    // deciphered password is cleared on this path too.
    if (!turn.admitted()) {
        m_rejected = true;
        m_password.clear();
        peerLine(ZYN_logger::makeErrorMessage, why::failedLogin,
                 utf8("Marovia 2 source connection closed unanswered. ") + turn.refusalText());
        return timeSliceResult::finished();
    }
    // The stream's own password comes first if it is set and not empty; otherwise the server-wide
    // one applies.
    const utf8 expected = gOptions.streampassword_set(id) && !gOptions.streampassword(id).empty()
                              ? gOptions.streampassword(id)
                              : gOptions.password();
    // The empty password is tested before the comparison, so it is refused even where the
    // configured password is empty as well.
    const char* reason = nullptr;
    if (m_password.empty())
        reason = "Empty password not allowed.";
    else if (m_password != expected)
        reason = "Bad password.";
    // The password is not needed after the check; it does not stay in memory.
    m_password.clear();
    // Right or wrong, the answer waits for this address's turn.
    m_answerDelay.startAt(turn.answerAt(reason != nullptr));
    if (reason) {
        utf8 t = "Marovia 2 source connection denied";
        if (!m_userName.empty()) t = t + " for user (" + forLog(m_userName) + ")";
        m_rejected = true;
        peerLine(ZYN_logger::makeErrorMessage, why::failedLogin, t + " on stream #" + udec(id) + ". " + reason);
        return holdReply("NAK:2.1:Deny", &protocol_tsrn2Source::state_CloseConnection);
    }

    debugLog(m_logPrefix + "Password accepted. Stream id is " + udec(id));
    // From here on the log lines carry the stream number, which is known to be valid only after
    // the checks above.
    m_logPrefix = srcSidLogString(m_address, id);
    // Only a source that knows the password can cause it: never thinned.
    m_loggedIn = true;
    logLine(ZYN_logger::makeLogMessage, m_logPrefix + "Marovia 2 source connection starting.");
    return holdReply("ACK:2.1:Allow", &protocol_tsrn2Source::state_StreamConfigurationGet);
}

// Stores the reply and its follow-up state, then tries at once, so an answer that is already due
// goes out in this slice without another round through the scheduler.
runnable::timeSliceResult protocol_tsrn2Source::holdReply(const char* text, state then) {
    m_heldReply = text;
    m_heldThen = then;
    m_state = &protocol_tsrn2Source::state_HoldReply;
    return state_HoldReply();
}

runnable::timeSliceResult protocol_tsrn2Source::state_HoldReply() {
    timeSliceResult r;
    // While the answer is not due, the state stays the same and r is returned as due() left it.
    // Nothing is read from the socket during this time.
    if (!m_answerDelay.due(r)) return r;
    // The wait was the server's: the tool's idle limit starts again.
    m_idle.renew();
    return sendMessage(m_heldReply, MSG_AUTHENTICATE, m_heldThen);
}

// ---------------------------------------------------------------- stream configuration

runnable::timeSliceResult protocol_tsrn2Source::state_StreamConfigurationGet() {
    debugState("state_StreamConfigurationGet");
    return readNext(&protocol_tsrn2Source::state_StreamConfiguration);
}

// Refuses one frame but keeps the connection. The reply uses the type of the frame still in
// m_recv, and the count feeds the limit that state_StreamConfiguration() tests before it looks at
// a frame.
runnable::timeSliceResult protocol_tsrn2Source::refuseAndGoOn(const utf8& text, const char* reply, state then) {
    ++m_nakCount;
    logLine(ZYN_logger::makeErrorMessage, m_logPrefix + text);
    return sendMessage(reply, frameType(), then);
}

runnable::timeSliceResult protocol_tsrn2Source::state_StreamConfiguration() {
    debugState("state_StreamConfiguration");
    const unsigned type = frameType();
    const state next = &protocol_tsrn2Source::state_StreamConfigurationGet;
    // Stops a tool that keeps sending frames the server refuses. Once the count has reached 100,
    // the next frame is answered with this error whatever it contains, and the connection closes.
    if (m_nakCount > 99) {
        m_rejected = true;
        logLine(ZYN_logger::makeErrorMessage, m_logPrefix + "NAK limit reached.");
        return sendMessage("NAK:Sequence Error", type, &protocol_tsrn2Source::state_CloseConnection);
    }

    const utf8 text = payloadText();
    const size_t colon = text.find(':');
    // Both parse lazily and are called only in cases that have found the colon; without one,
    // second() would start again at the beginning of the text. "128000:192000" gives 128000 and
    // 192000.
    const auto first = [&] { return readNumber(text.substr(0, colon)); };
    const auto second = [&] { return readNumber(text.substr(colon + 1)); };

    switch (type) {
        case MSG_BITRATE: {
            if (colon == utf8::npos)
                return refuseAndGoOn(utf8("Bad tsrn packet ") + "4098" + ". No avg bitrate field.",
                                     "NAK:Parse Error", next);
            m_config.avgBitrate = first();
            m_config.maxBitrate = second();
            const int limit = gOptions.getStreamMaxBitrate(m_streamID);
            // A limit of 0 means none. It is enough for one of the two rates to exceed it: with a
            // limit of 128000, the pair 96000:160000 is refused and the log names 160000.
            if (limit > 0 && (limit < m_config.avgBitrate || limit < m_config.maxBitrate)) {
                m_rejected = true;
                peerLine(ZYN_logger::makeErrorMessage, why::sourceRefused,
                         "Source rejected. Only bitrates up to " + dec(limit) + "bps are allowed - detected " +
                             dec(std::max(m_config.avgBitrate, m_config.maxBitrate)) + "bps.");
                return sendMessage("NAK:Bit Rate Error", MSG_BITRATE, &protocol_tsrn2Source::state_CloseConnection);
            }
            debugLog(m_logPrefix + "avg bitrate=" + dec(m_config.avgBitrate) + " max bitrate=" +
                     dec(m_config.maxBitrate));
            return sendMessage("ACK", type, next);
        }
        case MSG_BUFFERSIZE:
            if (colon == utf8::npos)
                return refuseAndGoOn(utf8("Bad tsrn packet ") + "4099" + ". No desired buffer size field.",
                                     "NAK:Parse Error", next);
            m_config.desiredBufferSize = first();
            m_config.minimumBufferSize = second();
            debugLog(m_logPrefix + "desired buffer size=" + dec(m_config.desiredBufferSize) + " min buffer size=" +
                     dec(m_config.minimumBufferSize));
            return sendMessage("ACK:" + dec(m_config.desiredBufferSize), type, next);
        case MSG_STANDBY:
            return standby();
        case MSG_TERMINATE: {
            debugLog(m_logPrefix + "Terminate");
            return runnable::timeSliceResult::finished();
        }
        // No stream exists yet in this state, so the flush is remembered in m_flushPending and
        // standby() carries it out once it has one. Fragments collected so far are dropped right
        // away.
        case MSG_FLUSH_CACHED_METADATA:
            debugLog(m_logPrefix + "Flush cached metadata");
            m_metadata.clear();
            m_flushPending = true;
            return sendMessage("ACK", type, next);
        case MSG_LISTENER_AUTHENTICATE:
            logLine(ZYN_logger::makeWarnMessage, m_logPrefix + "Listener Auth - not supported");
            return sendMessage("ACK", type, next);
        case MSG_MAX_PAYLOAD_SIZE: {
            if (colon == utf8::npos)
                return refuseAndGoOn(utf8("Bad tsrn packet ") + "4104" + ". Parse error.", "NAK:Parse Error", next);
            // The cast turns a negative number into a huge one, so "-1" becomes 4294967295 and
            // fails the range check below. The larger of the two values is taken, and it then
            // bounds both the frames read and the frames sent, beginning with this ACK.
            const uint32_t a = static_cast<uint32_t>(first());
            const uint32_t b = static_cast<uint32_t>(second());
            debugLog(m_logPrefix + "max payload size 1=" + udec(a) + " max payload size 2=" + udec(b));
            const uint32_t s = std::max(a, b);
            if (s < 256 || s > tsrn::maxPayloadSize)
                return refuseAndGoOn("Bad max payload size of " + udec(s), "NAK:Payload Size Error", next);
            m_config.maxPayloadSize = s;
            return sendMessage("ACK:" + udec(s), type, next);
        }
        case MSG_MIME_TYPE:
            debugLog(m_logPrefix + "original mime type=" + forLog(text));
            m_config.mimeType = normaliseMimeType(text);
            debugLog(m_logPrefix + "mime type=" + forLog(m_config.mimeType));
            return sendMessage("ACK", type, next);
        case MSG_ICYNAME: {
            // Uses the same substitution as the v1 source, so a format has the same effect for
            // both protocols: "Radio %s" with the name "Jazz" gives "Radio Jazz". Without a format
            // the name is taken as sent.
            const utf8 format = gOptions.titleformat();
            m_config.icyName = format.empty() ? text : protocol_maroviaSource::applyFormat(format, text);
            debugLog(m_logPrefix + "icy-name=" + forLog(m_config.icyName));
            return sendMessage("ACK", type, next);
        }
        case MSG_ICYGENRE:
            m_config.icyGenre = text;
            debugLog(m_logPrefix + "icy-genre=" + forLog(text));
            return sendMessage("ACK", type, next);
        case MSG_ICYURL: {
            const utf8 format = gOptions.urlformat();
            m_config.icyURL = format.empty() ? text : protocol_maroviaSource::applyFormat(format, text);
            debugLog(m_logPrefix + "icy-url=" + forLog(m_config.icyURL));
            return sendMessage("ACK", type, next);
        }
        case MSG_ICYPUB:
            m_config.icyPub = readNumber(text);
            debugLog(m_logPrefix + "icy-pub=" + dec(m_config.icyPub));
            return sendMessage("ACK", type, next);
        // This also catches audio and metadata frames that arrive before MSG_STANDBY, since there
        // is no stream to write them to.
        default:
            return refuseAndGoOn("Unknown or out of sequence packet " + udec(type), "NAK:Sequence Error", next);
    }
}

// Turns the collected configuration into a stream and enters data mode. An exception from the
// creation is answered with its text and the tool may correct its configuration and try again; a
// null result means that the stream is taken, and this ends the connection.
runnable::timeSliceResult protocol_tsrn2Source::standby() {
    debugLog(m_logPrefix + "Standby");
    if (m_stream) return sendMessage("NAK:Sequence Error", MSG_STANDBY, &protocol_tsrn2Source::state_CloseConnection);

    auto configs = gOptions.getStreamConfigs(true);
    const bool configured = configs.count(m_streamID) != 0;
    // An unconfigured stream gets default settings and a path made from its number: "/" for stream
    // 1, "/stream/2/" for stream 2.
    const config::streamConfig stream = configured ? configs[m_streamID] : config::streamConfig(m_streamID);
    urlParts url;
    url.scheme = "http";
    url.port = stringUtil::tos(gPublicPort);
    if (configured)
        url.path = stream.urlPath;
    else if (m_streamID == 1)
        url.path = "/";
    else
        url.path = "/stream/" + udec(m_streamID) + "/";

    streamData* s = nullptr;
    try {
        s = streamData::createStreamV2(m_logPrefix, m_streamID, m_userName, stream.authHash, m_config, m_address,
                                       m_port, url, utf8(), stream.backupUrl.url,
                                       static_cast<int>(std::min<size_t>(stream.maxStreamUser, INT_MAX)),
                                       stream.maxStreamBitrate, stream.allowPublicRelay, false, m_token);
    } catch (const std::exception& ex) {
        ++m_nakCount;
        logLine(ZYN_logger::makeErrorMessage, m_logPrefix + ex.what());
        return sendMessage(utf8("NAK:") + ex.what(), MSG_STANDBY, &protocol_tsrn2Source::state_StreamConfigurationGet);
    }
    if (!s) {
        m_rejected = true;
        peerLine(ZYN_logger::makeErrorMessage, why::sourceRefused, "Source rejected. A source is already connected.");
        return sendMessage("NAK:Stream In Use", MSG_STANDBY, &protocol_tsrn2Source::state_CloseConnection);
    }
    m_stream = s;
    // A live source is never closed to make room for another connection.
    m_headPhase.end();
    // Carries out a flush that was requested during the configuration, when there was no stream to
    // apply it to.
    if (m_flushPending) {
        m_stream->clearCachedMetadata();
        m_metadata.clear();
    }
    m_flushPending = false;
    debugLog(m_logPrefix + "Stream configuration complete. [" + "\n" + forLog(m_config.toLogString()) + "\n" + "]");
    return sendMessage("ACK:Data transfer mode", MSG_STANDBY, &protocol_tsrn2Source::state_StreamDataGet);
}

// ---------------------------------------------------------------- data mode

runnable::timeSliceResult protocol_tsrn2Source::state_StreamDataGet() { return readOn(); }

// Handles one frame in data mode. Audio, metadata and file data are not answered, so those
// branches go straight on to the next read, while control frames get a reply and return through
// state_StreamDataGet. The order matters: the check of the closing byte comes after the metadata
// branch, because metadata is put together from payloads and not forwarded as a frame.
runnable::timeSliceResult protocol_tsrn2Source::state_StreamData() {
    const unsigned type = frameType();
    const state next = &protocol_tsrn2Source::state_StreamDataGet;

    if (type == MSG_FILE_TRANSFER_BEGIN) return specialFileHeader();
    if (type == MSG_FILE_TRANSFER_DATA) {
        specialFileData();
        return readOn();
    }
    if (type == MSG_FLUSH_CACHED_METADATA) {
        logLine(ZYN_logger::makeLogMessage, m_logPrefix + "Flush cached metadata");
        m_stream->clearCachedMetadata();
        m_metadata.clear();
        return sendMessage("ACK", type, next);
    }
    if (type == MSG_TERMINATE) {
        logLine(ZYN_logger::makeLogMessage, m_logPrefix + "Terminate");
        return runnable::timeSliceResult::finished();
    }
    if (tsrnIsMetadataType(type) || tsrnIsArtworkType(type)) {
        handleCacheable(type);
        return readOn();
    }
    // A frame without its closing zero byte would reach every v2 listener
    // malformed; it goes no further than here.
    if ((tsrnIsPassThroughType(type) || tsrnIsDataType(type)) && !tsrnFrameEndsWell(m_recv.data(), m_recv.size())) {
        // One warning per connection, as a tool that builds its frames wrongly would otherwise add
        // a line for each of them.
        if (!m_badTailWarned)
            logLine(ZYN_logger::makeWarnMessage, m_logPrefix + "Dropped a frame of type 0x" + stringUtil::tohex(type) +
                                                     " whose last byte is not 0 (further ones are dropped silently)");
        m_badTailWarned = true;
        return readOn();
    }
    if (tsrnIsPassThroughType(type)) {
        debugLog(m_logPrefix + "Pass thru metadata");
        // The whole frame is written, head and closing byte included, not just its payload.
        m_stream->writeV2Data(m_recv, m_token);
        return readOn();
    }
    if (tsrnIsDataType(type)) {
        // For a tool that announced no content type, the first data frame of a known type decides
        // it. The stream's info is shared, so it is changed under streamLock.
        if (m_config.mimeType.empty()) {
            m_config.mimeType = impliedMimeType(type);
            if (!m_config.mimeType.empty()) {
                std::lock_guard<std::mutex> g(m_stream->streamLock);
                m_stream->info.contentType = m_config.mimeType;
            }
        }
        m_stream->writeV2Source(m_recv, m_token);
        return readOn();
    }
    logLine(ZYN_logger::makeErrorMessage, m_logPrefix + "Unknown or out of sequence packet " + udec(type));
    // An unknown type below 0x2000 gets a NAK, as the tool may be waiting for an answer; one from
    // 0x2000 up is logged and dropped without a reply.
    if (type < 0x2000) return sendMessage("NAK:Unsupported packet type", type, next);
    return readOn();
}

runnable::timeSliceResult protocol_tsrn2Source::specialFileHeader() {
    const state next = &protocol_tsrn2Source::state_StreamDataGet;
    const utf8 text = payloadText();
    const size_t colon = text.find(':');
    if (colon == utf8::npos)
        return refuseAndGoOn(utf8("Bad tsrn packet ") + "4176" + ". Parse error.", "NAK:Parse Error", next);
    // The kind is compared in lower case, so "Intro:5000" is accepted. It is stored in m_fileKind
    // because the data frames that follow do not name it.
    const std::string kind = stringUtil::toLower(text.substr(0, colon).toStdString());
    if (kind != "intro" && kind != "backup")
        return refuseAndGoOn(utf8("Bad tsrn packet ") + "4176" + " Special file type (" + forLog(utf8(kind)) +
                                 ") is not supported",
                             "NAK:Type Error", next);
    m_fileKind = kind;
    // Going through uint32_t makes a negative size a huge one: "-1" becomes 4294967295, which the
    // size limit below is there to refuse.
    const size_t size = static_cast<uint32_t>(readNumber(text.substr(colon + 1)));
    m_fileExpected = size;
    if (size > gOptions.maxspecialfilesize()) {
        // With nothing expected, specialFileData() ignores the data frames that the tool may send
        // in spite of the refusal.
        m_fileExpected = 0;
        return refuseAndGoOn("Bad special file size " + udec(size) + ". Parse error.", "NAK:Size Error", next);
    }
    // A new header discards what an unfinished earlier transfer had collected.
    m_fileBytes.clear();
    m_fileBytes.shrink_to_fit();
    // A size of 0 is the request to remove the file. No data frame will follow, so the empty
    // buffer is handed over here.
    if (size == 0) {
        logLine(ZYN_logger::makeLogMessage, m_logPrefix + "Clearing " + utf8(kind) + " file.");
        streamData::specialFile& file = kind == "intro" ? m_stream->introFile : m_stream->backupFile;
        file.setData(m_fileBytes, m_stream->getMaxPayloadSize(), m_stream->getStreamDataType());
    } else {
        logLine(ZYN_logger::makeLogMessage,
                m_logPrefix + "Beginning " + utf8(kind) + " file transfer of size " + udec(size) + " bytes.");
    }
    return sendMessage("ACK", MSG_FILE_TRANSFER_BEGIN, next);
}

void protocol_tsrn2Source::specialFileData() {
    // 0 means that no transfer is running: none was announced, the last one is complete, or it was
    // refused for its size.
    if (m_fileExpected == 0) return;
    size_t n = framePayloadLength();
    if (n > m_fileExpected) {
        logLine(ZYN_logger::makeWarnMessage, m_logPrefix + "Received too many bytes during special file transfer for " +
                                                 utf8(m_fileKind) + ". Data will be truncated");
        n = m_fileExpected;
    }
    // Collects the file piece by piece. With 1000 bytes announced and frames of 600, the first
    // leaves 400 expected, and the second is cut to 400 and completes the file.
    m_fileBytes.insert(m_fileBytes.end(), framePayload(), framePayload() + n);
    m_fileExpected -= n;
    if (m_fileExpected != 0) return;
    const bool intro = m_fileKind == "intro";
    streamData::specialFile& file = intro ? m_stream->introFile : m_stream->backupFile;
    // The stream's file is replaced only when every announced byte is in, so a transfer that
    // breaks off leaves the earlier file in place.
    file.setData(m_fileBytes, m_stream->getMaxPayloadSize(), m_stream->getStreamDataType());
    m_fileBytes.clear();
    m_fileBytes.shrink_to_fit();
    logLine(ZYN_logger::makeLogMessage, m_logPrefix + (intro ? "Intro" : "Backup") + " file transfer complete.");
}

void protocol_tsrn2Source::handleCacheable(unsigned type) {
    const utf8 t = stringUtil::tohex(type);
    debugLog(m_logPrefix + "Cacheable metadata received type=0x" + t);
    const size_t length = framePayloadLength();
    // Adds one fragment to the message it belongs to. The two error results end the handling here;
    // evictions and resets are merely reported, and the message goes on being collected until the
    // result is complete.
    tsrnMetadataAssembler::outcome o = m_metadata.add(static_cast<uint16_t>(type), framePayload(), length);
    using st = tsrnMetadataAssembler::status;
    if (o.result == st::tooSmall) {
        logLine(ZYN_logger::makeErrorMessage, m_logPrefix + "Badly formed metadata packet type=0x" + t +
                                                  " content of packet is too small payloadsize=" + udec(length));
        return;
    }
    if (o.result == st::badHead) {
        logLine(ZYN_logger::makeErrorMessage, m_logPrefix + "Badly formed metadata packet type=0x" + t + " id=" +
                                                  udec(o.id) + " span=" + udec(o.span) + " index=" + udec(o.index));
        return;
    }
    if (o.evicted)
        logLine(ZYN_logger::makeWarnMessage, m_logPrefix + "Too much metadata in progress: dropped " +
                                                 udec(o.evicted) + " unfinished message(s)");
    if (o.spanReset)
        debugLog(m_logPrefix + "Cacheable metadata reset due to span change [" + udec(o.span) + "," +
                 udec(o.oldSpan) + "]");
    if (o.duplicateReset) debugLog(m_logPrefix + "Cacheable metadata reset due to duplicate fragment");
    if (o.result != st::complete) return;

    // The return value tells whether the stream accepted the document; the title line below
    // depends on it.
    const bool taken = m_stream->addV2Metadata(static_cast<uint16_t>(type), o.whole);
    const bool artwork = tsrnIsArtworkType(type);
    const bool playing = (type & MSG_ARTWORK_PLAYING) != 0;
    if (!debugOn()) {
        if (!artwork) {
            streamInfo info;
            streamData::extraInfo extra;
            // The title is read back from the stream rather than from the document, so the log
            // shows what is now in force.
            streamData::getStreamInfo(m_streamID, info, extra);
            // A refused document changed nothing: the title still in force
            // is not this update's.
            const utf8 title = taken ? info.currentTitle : utf8();
            logLine(ZYN_logger::makeLogMessage, m_logPrefix + "Title update [" + forLog(title) + "]");
        } else {
            const utf8 k = playing ? "Playing" : "Stream";
            if (o.whole.empty())
                logLine(ZYN_logger::makeLogMessage, m_logPrefix + k + " artwork cleared");
            else
                logLine(ZYN_logger::makeLogMessage, m_logPrefix + k + " artwork update [mime=" +
                                                        artworkMimeType(type) + ", " + udec(o.whole.size()) +
                                                        " bytes]");
        }
    } else {
        utf8 line = m_logPrefix + "Got complete metadata message type=0x" + t + " [" + udec(o.whole.size()) +
                    " bytes]" + " id=" + udec(o.id) + " span=" + udec(o.span);
        // The content is added for text metadata only; artwork is image data and would fill the
        // log with unreadable bytes.
        if (!artwork) line = line + " content=" + "\n" + forLog(o.whole.data(), o.whole.size());
        logLine(ZYN_logger::makeLogMessage, line);
    }
    // A complete artwork message with no content is the request to remove the picture: 1 selects
    // the playing artwork, 0 that of the stream.
    if (artwork && o.whole.empty()) m_stream->clearArtwork(playing ? 1 : 0);
}

// ---------------------------------------------------------------- the end

void protocol_tsrn2Source::sourceEnded() {
    // Runs when the peer has closed the connection, and leaves by an exception in either case. A
    // time-out or a Terminate frame does not come through here, so those endings do not start the
    // backup from this place.
    const std::vector<config::streamConfig> backup =
        m_streamID ? gOptions.getBackupStreamConfig(m_streamID) : std::vector<config::streamConfig>();
    if (!backup.empty() && !m_rejected) {
        // Keeps the destructor from logging a second disconnect line after the one written below.
        m_rejected = true;
        if (m_stream) {
            m_stream->clearCachedMetadata();
            // The stream has to be given back before the backup starts, since it would otherwise
            // still count this source as its writer. Setting m_stream to null afterwards stops the
            // destructor from giving it back a second time.
            streamData::streamSourceLost(utf8(m_logPrefix), m_stream, m_token);
            m_stream = nullptr;
        }
        logLine(ZYN_logger::makeLogMessage, m_logPrefix + "Marovia 2 source disconnected - trying source backup.");
        // The backup continues with the larger of the two announced bitrates and with the content
        // type known so far, whether announced or implied by the data.
        startBackupSource(backup.front(), std::max(m_config.maxBitrate, m_config.avgBitrate), m_config.mimeType);
    }
    throwRuntimeError(debugText(m_logPrefix + "Remote socket closed while waiting for data."));
}

// Reached through state_SendBuffer after the final reply has gone out; the destructor then closes
// the socket.
runnable::timeSliceResult protocol_tsrn2Source::state_CloseConnection() {
    debugState("state_CloseConnection");
    return runnable::timeSliceResult::finished();
}
