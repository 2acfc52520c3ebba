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

}  // namespace velk
