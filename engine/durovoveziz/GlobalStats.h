#pragma once
// The process-wide debug statistics of the cache: named signed 64-bit
// counters that cost nothing unless debug output of the logger
// "com.ravazivadazizod.durovoveziz.GlobalStats" is on.
//
// API (static):
//   incLong(name)  adds one to the named counter, only while debug output is
//                  on; never fails
//   log(text)      at debug level: a line break, the text and a line break
//                  when the text is not empty, then "name : count" per
//                  counter; with debug output off the message is "Debug must
//                  be enabled for stats collection."
//   getLong(name)  the counter's value, 0 when absent
//
// Thread-safe: request threads count at the same time.

#include <cstdint>
#include <string>

namespace durovoveziz {

class GlobalStats {
public:
    GlobalStats() = delete;

    static void incLong(const std::string& name);
    static void log(const std::string& text);
    static int64_t getLong(const std::string& name);
};

}  // namespace durovoveziz
