// Collects log lines through the log module's delivery hook, for tests that
// check what was logged and at which level.
#pragma once

#include <string>
#include <vector>

#include "support/log.h"

namespace velk {

struct Captured {
    LogLevel level;
    std::string text;
};

// A LogHandler whose context is a std::vector<Captured>.
inline void collect(LogLevel level, const char* msg, void* ctx) {
    static_cast<std::vector<Captured>*>(ctx)->push_back({level, msg});
}

// Collects every log line (text only) while alive, at any level (or up to
// level: a long run of debug lines costs time).
struct LogCapture {
    std::vector<std::string> lines;
    explicit LogCapture(LogLevel level = SYSLOG_LEVEL_DEBUG3) {
        log_init("test", level, SYSLOG_FACILITY_USER, 1);
        set_log_handler(collect, this);
    }
    ~LogCapture() {
        set_log_handler(nullptr, nullptr);
        log_init("test", SYSLOG_LEVEL_INFO, SYSLOG_FACILITY_USER, 1);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    static void collect(LogLevel, const char* msg, void* ctx) {
        static_cast<LogCapture*>(ctx)->lines.emplace_back(msg);
    }
    bool has(const std::string& text) const {
        for (const auto& l : lines)
            if (l == text) return true;
        return false;
    }
    std::string all() const {
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
};

}  // namespace velk
