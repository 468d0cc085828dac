#pragma once
// IPv4 TCP socket operations. Plain forms return the system call's result and
// leave the reason in errno; the ...THROW forms raise std::runtime_error with
// a ready-made text instead.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/uniString.h"

namespace socketOps {

using tSOCKET = int;
constexpr tSOCKET cINVALID_SOCKET = -1;
constexpr int cSOCKET_ERROR = -1;

// What the tolerant acceptTHROW returns instead of a socket: nothing to take
// now (try again on the next wake-up), or the process is out of descriptors
// (the listener should back off rather than spin).
constexpr tSOCKET cACCEPT_RETRY = -1;
constexpr tSOCKET cACCEPT_OUT_OF_DESCRIPTORS = -2;

struct endpoint {
    std::string address;  // dotted IPv4 text
    int port = 0;         // host byte order

    endpoint() = default;
    endpoint(std::string a, int p) : address(std::move(a)), port(p) {}
    std::string toString() const;
};

struct outBuffer {
    std::vector<uint8_t> data;
    size_t sent = 0;  // bytes of data already sent
};

tSOCKET createTCPSocket();
// An empty address binds every local address.
int bind(tSOCKET s, int port, const std::string& address);
int bind(tSOCKET s, const endpoint& ep);
int connect(tSOCKET s, const std::string& address, int port);
int connect(tSOCKET s, const endpoint& ep);
tSOCKET accept(tSOCKET listener, std::string& address, int& port);
tSOCKET accept(tSOCKET listener, endpoint& peer);
void closeSocket(tSOCKET s);
// Closes and invalidates the handle; a second call does nothing.
void closeTCPSocket(tSOCKET& s);
int setNonblock(tSOCKET s, bool on);
int lastErrorCode();
int getPeerName(tSOCKET s, std::string& address, int& port);
int getPeerName(tSOCKET s, endpoint& ep);
int getSockName(tSOCKET s, std::string& address, int& port);
int getSockName(tSOCKET s, endpoint& ep);

// Every name and reverse look-up of the server ends in one of these two:
// getaddrinfo and getnameinfo, unless a test has put stand-ins in their place
// (nullptr puts the system's back). A name look-up gives the first IPv4
// address of host, any-address included, and returns 0 or getaddrinfo's code;
// an address look-up is addressToHostName below.
using nameLookUp = int (*)(std::string& address, const std::string& host, int port);
using addressLookUp = int (*)(const std::string& address, int port, std::string& name);
void setLookUps(nameLookUp byName, addressLookUp byAddress);
int lookUpName(std::string& address, const std::string& host, int port);

// Forward lookup: the first IPv4 address, "" for none or an any-address
// ("0.x"); returns getaddrinfo's code.
int hostNameToAddress(std::string& out, const std::string& host, int port);
std::string hostNameToAddress(const std::string& host, int port);
// Reverse lookup; out is left alone when the address cannot be looked up.
int addressToHostName(const std::string& address, int port, std::string& out);
int addressToHostName(const endpoint& ep, std::string& out);
// Text of a lookup code (getaddrinfo / getnameinfo).
std::string lookupErrMsg(int code);

std::string errMsg(int code);
std::string lastErrMsg();
// "err=" + the system's text + "(" + code + ")", the form log lines use.
std::string errorString(int code);

// 1 still connecting, 2 connected, 0 failed with the reason in error.
int nonBlockConnectFinished(tSOCKET s, std::string& error);

// 1 all sent, 0 the socket would block (buffer.sent tells how far it got).
int sendBuffer(tSOCKET s, outBuffer& buffer);

// The timed send loop with its settings given: 0 when everything is sent,
// else the microseconds (at least 1) to wait for writability before
// retrying: what is left of the limit, or a second without one.
// lastActivity is a moment on the monotonic clock (monotonicMicroseconds()),
// renewed by every byte sent. timeLimitSeconds 0 means no limit; error
// texts are filled only when debugTexts is set.
long long sendDataTimed(tSOCKET s, const char*& data, unsigned int& remaining, long long& lastActivity,
                        const uniString::utf8& logPrefix, int timeLimitSeconds, bool debugTexts);

// Where sendDataBuffer reads its settings. Until the server installs its own
// (from the configuration, at start-up), the limit is 30 s and texts are off.
void setSendDataSettings(int (*timeLimitSeconds)(), bool (*debugTexts)());

tSOCKET createTCPSocketTHROW();
int setNonblockTHROW(tSOCKET s, bool on);
int bindTHROW(tSOCKET s, int port, const std::string& address);
int bindTHROW(tSOCKET s, const endpoint& ep);
int listenTHROW(tSOCKET s, int backlog);
int connectTHROW(tSOCKET s, const std::string& address, int port);
int connectTHROW(tSOCKET s, const endpoint& ep);
// tolerant: a connection that went away, nothing waiting or an interrupted
// call give cACCEPT_RETRY, EMFILE/ENFILE give cACCEPT_OUT_OF_DESCRIPTORS,
// both without an exception.
tSOCKET acceptTHROW(tSOCKET listener, std::string& address, int& port, bool tolerant);
tSOCKET acceptTHROW(tSOCKET listener, endpoint& peer, bool tolerant);
int getPeerNameTHROW(tSOCKET s, std::string& address, int& port);
int getPeerNameTHROW(tSOCKET s, endpoint& ep);
int getSockNameTHROW(tSOCKET s, std::string& address, int& port);
int getSockNameTHROW(tSOCKET s, endpoint& ep);
std::string hostNameToAddressTHROW(const std::string& host, int port);
int addressToHostNameTHROW(const std::string& address, int port, std::string& out);
int addressToHostNameTHROW(const endpoint& ep, std::string& out);

}  // namespace socketOps

// sendDataTimed with the installed settings (see setSendDataSettings).
long long sendDataBuffer(socketOps::tSOCKET s, const char*& data, unsigned int& remaining, long long& lastActivity,
                         const uniString::utf8& logPrefix);
