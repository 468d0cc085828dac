#pragma once
// The service frame: starts and stops the process-wide logger with its
// outputs, runs the server body once, reports a fatal error on the console,
// and sets the stop event when the run ends. One object lives on the stack
// of runMainService for the whole run.

#include <vector>

#include "base/uniString.h"

class config;

class stdServiceBase {
public:
    virtual ~stdServiceBase() {}

    // onStart, runService, then stop; an escaping exception is reported
    // through fatalError and gives -1.
    int run(std::vector<uniString::utf8>& args);

    virtual void addDefaultLogElements() = 0;
    virtual void addScreenLogElements() = 0;
    virtual void addFileLogElement(bool update) = 0;
    virtual void onStart() = 0;
    virtual int runService(std::vector<uniString::utf8>& args) = 0;
    virtual void stop();
    virtual void onStopped() {}
    virtual void onStarting() = 0;
    virtual void onStopping() = 0;
    // Writes what is queued, then destroys the logger. Throws nothing.
    virtual void stopLogger();
    // update false: a fresh logger with the log file only; update true: the
    // running logger gains the (new) log file. Failures pass on, with the
    // logger discarded.
    virtual void restartLogger(bool update);
    virtual void addScreenLogElementsNoThrow();
    // A fresh logger with one console output. Throws nothing.
    virtual void startLogger();
    virtual void fatalError(const uniString::utf8& text) = 0;
    virtual void rememberWorkingDirectory() = 0;
};

class stdServiceUnixgeneric : public stdServiceBase {
public:
    void onStarting() override {}
    void onStopping() override {}
    // One ERROR line on the console, through a logger of its own; also in
    // daemon mode, where a parent still waiting for the start shows it
    // instead.
    void fatalError(const uniString::utf8& text) override;
    void rememberWorkingDirectory() override;
};

struct mv_rive2_service {};

template <class SERVICE, class CONFIG>
class stdServiceUnix : public stdServiceUnixgeneric {
public:
    void addDefaultLogElements() override;
    void addScreenLogElements() override;
    void addFileLogElement(bool update) override;
    void onStart() override;
    int runService(std::vector<uniString::utf8>& args) override;
};

using mvService = stdServiceUnix<mv_rive2_service, config>;

// The working directory the service recorded, with a trailing "/".
uniString::utf8 serviceWorkingDirectory();

// The server body (the start-up sequence through the main loop and the
// shutdown): 0 after a normal run, -2 when a std::exception ended it, -1
// for any other exception.
int serviceMain(stdServiceBase& service);
