/*
 * Filters each message by level, formats and escapes it, then delivers it to a handler, standard
 * error or syslog. The printf-style functions all funnel into do_log, which reads the file-level
 * settings made by log_init and the setters. log_init clears the handler, so set_log_handler has
 * to come after it, and after log_change_level, which goes through log_init. Before log_init,
 * messages of INFO and below in number go to standard error. The name tables translate levels and
 * facilities to and from text.
 */
#include "support/log.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "support/vis.h"

extern char* __progname;

namespace velk {

namespace {

struct LogLevelName {
    const char* name;
    LogLevel val;
};

struct LogFacilityName {
    const char* name;
    LogFacility val;
};

// Searched from the top, so order matters where a value appears twice: "DEBUG" and "DEBUG1" both
// parse to SYSLOG_LEVEL_DEBUG1, and log_level_name gives "DEBUG" for it. The null name ends each
// search.
constexpr LogLevelName log_levels[] = {
    {"QUIET", SYSLOG_LEVEL_QUIET},   {"FATAL", SYSLOG_LEVEL_FATAL},     {"ERROR", SYSLOG_LEVEL_ERROR},
    {"INFO", SYSLOG_LEVEL_INFO},     {"VERBOSE", SYSLOG_LEVEL_VERBOSE}, {"DEBUG", SYSLOG_LEVEL_DEBUG1},
    {"DEBUG1", SYSLOG_LEVEL_DEBUG1}, {"DEBUG2", SYSLOG_LEVEL_DEBUG2},   {"DEBUG3", SYSLOG_LEVEL_DEBUG3},
    {nullptr, SYSLOG_LEVEL_NOT_SET},
};

constexpr LogFacilityName log_facilities[] = {
    {"DAEMON", SYSLOG_FACILITY_DAEMON}, {"USER", SYSLOG_FACILITY_USER},
    {"AUTH", SYSLOG_FACILITY_AUTH},     {"LOCAL0", SYSLOG_FACILITY_LOCAL0},
    {"LOCAL1", SYSLOG_FACILITY_LOCAL1}, {"LOCAL2", SYSLOG_FACILITY_LOCAL2},
    {"LOCAL3", SYSLOG_FACILITY_LOCAL3}, {"LOCAL4", SYSLOG_FACILITY_LOCAL4},
    {"LOCAL5", SYSLOG_FACILITY_LOCAL5}, {"LOCAL6", SYSLOG_FACILITY_LOCAL6},
    {"LOCAL7", SYSLOG_FACILITY_LOCAL7}, {nullptr, SYSLOG_FACILITY_NOT_SET},
};

// Indexed directly by LogFacility, so the order must follow the enum: SYSLOG_FACILITY_LOCAL0 is 3
// and entry 3 is LOG_LOCAL0. A new facility needs an entry here and in the bounds checks against
// SYSLOG_FACILITY_LOCAL7.
constexpr int syslog_facility_codes[] = {
    LOG_DAEMON, LOG_USER,   LOG_AUTH,   LOG_LOCAL0, LOG_LOCAL1, LOG_LOCAL2,
    LOG_LOCAL3, LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7,
};

constexpr size_t MSGBUFSIZ = 1024;

// The caller's pointer, not a copy, so the program name must stay valid as long as logging is
// used.
const char* argv0 = nullptr;
LogLevel log_level = SYSLOG_LEVEL_INFO;
bool log_on_stderr = true;
bool log_initialised = false;
// The syslog code and the enum value of one facility, set together: openlog takes the first, and
// log_change_level hands the second back to log_init.
int log_facility = LOG_AUTH;
LogFacility log_facility_code = SYSLOG_FACILITY_AUTH;
LogHandler log_handler = nullptr;
void* log_handler_ctx = nullptr;
// Line breaks, BEL and BS escaped on standard error as well.
bool log_stderr_strict = false;

// Escaping of standard error: tab passes; the rest as on syslog when strict.
constexpr int STDERR_VIS = VIS_SAFE | VIS_OCTAL;
constexpr int STDERR_STRICT_VIS = VIS_OCTAL | VIS_NL | VIS_CSTYLE;
constexpr int SYSLOG_VIS = VIS_OCTAL | VIS_TAB | VIS_NL | VIS_CSTYLE;

const char* log_identity() {
    return argv0 != nullptr ? argv0 : __progname;
}

}  // namespace

LogFacility log_facility_number(const char* name) {
    if (name == nullptr) return SYSLOG_FACILITY_NOT_SET;
    for (const auto* row = log_facilities; row->name != nullptr; row++)
        if (strcasecmp(row->name, name) == 0) return row->val;
    return SYSLOG_FACILITY_NOT_SET;
}

const char* log_facility_name(LogFacility facility) {
    for (const auto* row = log_facilities; row->name != nullptr; row++)
        if (row->val == facility) return row->name;
    return nullptr;
}

int log_facility_syslog_code(LogFacility facility) {
    // The unsigned cast turns SYSLOG_FACILITY_NOT_SET (-1) into a huge number, so one comparison
    // rejects both ends of the range.
    if (static_cast<unsigned>(facility) > SYSLOG_FACILITY_LOCAL7) return -1;
    return syslog_facility_codes[facility];
}

LogLevel log_level_number(const char* name) {
    if (name == nullptr) return SYSLOG_LEVEL_NOT_SET;
    for (const auto* row = log_levels; row->name != nullptr; row++)
        if (strcasecmp(row->name, name) == 0) return row->val;
    return SYSLOG_LEVEL_NOT_SET;
}

const char* log_level_name(LogLevel level) {
    for (const auto* row = log_levels; row->name != nullptr; row++)
        if (row->val == level) return row->name;
    return nullptr;
}

void log_init(const char* progname, LogLevel level, LogFacility facility, int on_stderr) {
    argv0 = progname;
    // As unsigned, SYSLOG_LEVEL_NOT_SET also lies above DEBUG3, so an unset level ends the program
    // here.
    if (static_cast<unsigned>(level) > SYSLOG_LEVEL_DEBUG3) {
        fprintf(stderr, "Unrecognized internal syslog level code %d\n", static_cast<int>(level));
        exit(1);
    }
    log_level = level;
    log_handler = nullptr;
    log_handler_ctx = nullptr;
    log_on_stderr = on_stderr != 0;
    log_initialised = true;
    // On standard error the facility argument is neither checked nor stored; the previous one
    // stays in force.
    if (log_on_stderr) return;
    if (static_cast<unsigned>(facility) > SYSLOG_FACILITY_LOCAL7) {
        fprintf(stderr, "Unrecognized internal syslog facility code %d\n", static_cast<int>(facility));
        exit(1);
    }
    log_facility_code = facility;
    log_facility = syslog_facility_codes[facility];
    openlog(log_identity(), LOG_PID, log_facility);
    closelog();
}

// Runs log_init again with the stored settings and only the level changed. Before the first
// log_init it does nothing.
void log_change_level(LogLevel level) {
    if (!log_initialised) return;
    log_init(argv0, level, log_facility_code, log_on_stderr);
}

void log_set_stderr_strict(int on) {
    log_stderr_strict = on != 0;
}

int log_is_on_stderr() {
    return log_on_stderr ? 1 : 0;
}

void set_log_handler(LogHandler handler, void* ctx) {
    log_handler = handler;
    log_handler_ctx = ctx;
}

// Leaves errno as it found it, so callers can log between a failing call and their own use of
// errno. args is consumed by the formatting and cannot be used again by the caller without a new
// va_start.
void do_log(LogLevel level, const char* fmt, va_list args) {
    int saved_errno = errno;
    // Larger numbers are more detailed: at INFO (3) an ERROR (2) passes and a VERBOSE (4) is
    // dropped. At QUIET (0) even FATAL (1) is dropped, though fatal() still exits.
    if (level > log_level) {
        errno = saved_errno;
        return;
    }

    const char* txt = nullptr;
    int pri = LOG_INFO;
    switch (level) {
        case SYSLOG_LEVEL_FATAL:
            // Errors and fatals are labelled only off standard error, while debug levels are
            // labelled on both. A handler gets no label, since it receives the level itself.
            if (!log_on_stderr) txt = "fatal";
            pri = LOG_CRIT;
            break;
        case SYSLOG_LEVEL_ERROR:
            if (!log_on_stderr) txt = "error";
            pri = LOG_ERR;
            break;
        case SYSLOG_LEVEL_INFO:
        case SYSLOG_LEVEL_VERBOSE:
            pri = LOG_INFO;
            break;
        case SYSLOG_LEVEL_DEBUG1:
            txt = "debug1";
            pri = LOG_DEBUG;
            break;
        case SYSLOG_LEVEL_DEBUG2:
            txt = "debug2";
            pri = LOG_DEBUG;
            break;
        case SYSLOG_LEVEL_DEBUG3:
            txt = "debug3";
            pri = LOG_DEBUG;
            break;
        default:
            txt = "internal error";
            pri = LOG_ERR;
            break;
    }

    char msgbuf[MSGBUFSIZ];
    char fmtbuf[MSGBUFSIZ];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-truncation"
    // The label is joined to the format rather than to the finished text, so fmtbuf serves here as
    // a format string. It is free for reuse once msgbuf is filled.
    if (txt != nullptr && log_handler == nullptr) {
        snprintf(fmtbuf, sizeof(fmtbuf), "%s: %s", txt, fmt);
        vsnprintf(msgbuf, sizeof(msgbuf), fmtbuf, args);
    } else {
        vsnprintf(msgbuf, sizeof(msgbuf), fmt, args);
    }
#pragma GCC diagnostic pop
    // Escapes the finished text, so control characters that came in through the arguments are
    // covered too. Escapes can lengthen the text, and what exceeds fmtbuf is cut.
    strnvis(fmtbuf, msgbuf, sizeof(fmtbuf),
            !log_on_stderr      ? SYSLOG_VIS
            : log_stderr_strict ? STDERR_STRICT_VIS
                                : STDERR_VIS);

    if (log_handler != nullptr) {
        LogHandler handler = log_handler;
        // Unset during the call, so a message logged from inside the handler goes to standard
        // error or syslog instead of recursing. The old handler is put back afterwards, replacing
        // any that the handler itself installed.
        log_handler = nullptr;
        handler(level, fmtbuf, log_handler_ctx);
        log_handler = handler;
    } else if (log_on_stderr) {
        // A line that fills the area loses its CR LF rather than its text.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
        snprintf(msgbuf, sizeof(msgbuf), "%s\r\n", fmtbuf);
#pragma GCC diagnostic pop
        // The message and its line ending go out in a single write call, and a failed write is
        // ignored because there is nowhere left to report it.
        ssize_t ignored = write(STDERR_FILENO, msgbuf, strlen(msgbuf));
        (void)ignored;
    } else {
        openlog(log_identity(), LOG_PID, log_facility);
        // The text is passed as an argument, so a percent sign in it is not read as a format. At
        // most 500 bytes of it reach syslog.
        syslog(pri, "%.500s", fmtbuf);
        closelog();
    }
    errno = saved_errno;
}

void do_log2(LogLevel level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    do_log(level, fmt, args);
    va_end(args);
}

// Defines one variadic function per level that forwards to do_log.
#define VELK_LOG_FUNCTION(name, level) \
    void name(const char* fmt, ...) {  \
        va_list args;                  \
        va_start(args, fmt);           \
        do_log(level, fmt, args);      \
        va_end(args);                  \
    }

VELK_LOG_FUNCTION(error, SYSLOG_LEVEL_ERROR)
VELK_LOG_FUNCTION(logit, SYSLOG_LEVEL_INFO)
VELK_LOG_FUNCTION(verbose, SYSLOG_LEVEL_VERBOSE)
VELK_LOG_FUNCTION(debug, SYSLOG_LEVEL_DEBUG1)
VELK_LOG_FUNCTION(debug2, SYSLOG_LEVEL_DEBUG2)
VELK_LOG_FUNCTION(debug3, SYSLOG_LEVEL_DEBUG3)

#undef VELK_LOG_FUNCTION

void fatal(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The message may be filtered out by the level, but the exit with status 255 happens
    // regardless.
    do_log(SYSLOG_LEVEL_FATAL, fmt, args);
    va_end(args);
    cleanup_exit(255);
}

void sigdie(const char* fmt, ...) {
    (void)fmt;
    // _exit skips atexit handlers and stdio flushing and may be called from a signal handler,
    // which formatting and syslog may not; the message is therefore dropped.
    _exit(1);
}

}  // namespace velk
