// Process-wide logging with a level filter, stderr or syslog delivery, an
// optional delivery hook, and fatal exit through the program's cleanup hook.
#pragma once

#include <cstdarg>

namespace velk {

enum LogLevel : int {
    SYSLOG_LEVEL_QUIET = 0,
    SYSLOG_LEVEL_FATAL = 1,
    SYSLOG_LEVEL_ERROR = 2,
    SYSLOG_LEVEL_INFO = 3,
    SYSLOG_LEVEL_VERBOSE = 4,
    SYSLOG_LEVEL_DEBUG1 = 5,
    SYSLOG_LEVEL_DEBUG2 = 6,
    SYSLOG_LEVEL_DEBUG3 = 7,
    SYSLOG_LEVEL_NOT_SET = -1,
};

enum LogFacility : int {
    SYSLOG_FACILITY_DAEMON = 0,
    SYSLOG_FACILITY_USER = 1,
    SYSLOG_FACILITY_AUTH = 2,
    SYSLOG_FACILITY_LOCAL0 = 3,
    SYSLOG_FACILITY_LOCAL1,
    SYSLOG_FACILITY_LOCAL2,
    SYSLOG_FACILITY_LOCAL3,
    SYSLOG_FACILITY_LOCAL4,
    SYSLOG_FACILITY_LOCAL5,
    SYSLOG_FACILITY_LOCAL6,
    SYSLOG_FACILITY_LOCAL7,
    SYSLOG_FACILITY_NOT_SET = -1,
};

using LogHandler = void (*)(LogLevel level, const char* msg, void* ctx);

void log_init(const char* progname, LogLevel level, LogFacility facility, int on_stderr);
void log_change_level(LogLevel level);
int log_is_on_stderr();
// Escapes CR, LF, BEL and BS on standard error too (the daemon: a user or
// host name must not start a line of its own). Kept across log_init.
void log_set_stderr_strict(int on);
void set_log_handler(LogHandler handler, void* ctx);

[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logit(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void verbose(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void debug2(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void debug3(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void do_log2(LogLevel level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void do_log(LogLevel level, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
[[noreturn]] void sigdie(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

LogFacility log_facility_number(const char* name);
const char* log_facility_name(LogFacility facility);
// The syslog facility code (LOG_AUTH, ...) of a facility; -1 for none.
int log_facility_syslog_code(LogFacility facility);
LogLevel log_level_number(const char* name);
const char* log_level_name(LogLevel level);

// Supplied by each program: ends the process after releasing its own state.
[[noreturn]] void cleanup_exit(int status);

}  // namespace velk
