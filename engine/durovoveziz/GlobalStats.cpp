#include "durovoveziz/GlobalStats.h"

#include "platform/Logging.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <sstream>

namespace durovoveziz {

namespace {

const log4cxx::LoggerPtr& statsLogger() {
    static const log4cxx::LoggerPtr logger =
        platform::Logging::getLogger("com.ravazivadazizod.durovoveziz.GlobalStats");
    return logger;
}

struct Counters {
    std::mutex lock;
    std::map<std::string, int64_t> stats;
};

// Deliberately never destroyed: request threads may still count while the
// process exits.
Counters& counters() {
    static Counters* c = new Counters();
    return *c;
}

}  // namespace

void GlobalStats::incLong(const std::string& name) {
    try {
        if (!statsLogger()->isDebugEnabled()) return;
        Counters& c = counters();
        std::lock_guard<std::mutex> g(c.lock);
        int64_t& n = c.stats[name];
        if (n < INT64_MAX) ++n;
    } catch (...) {
        // Counting is diagnostics only; it never fails its caller.
    }
}

int64_t GlobalStats::getLong(const std::string& name) {
    Counters& c = counters();
    std::lock_guard<std::mutex> g(c.lock);
    auto it = c.stats.find(name);
    return it == c.stats.end() ? 0 : it->second;
}

void GlobalStats::log(const std::string& text) {
    const log4cxx::LoggerPtr& logger = statsLogger();
    if (!logger->isDebugEnabled()) {
        LOG4CXX_DEBUG(logger, "Debug must be enabled for stats collection.");
        return;
    }
    std::ostringstream message;
    message << '\n';
    if (!text.empty()) message << text << '\n';
    {
        Counters& c = counters();
        std::lock_guard<std::mutex> g(c.lock);
        for (const auto& [name, count] : c.stats) message << name << " : " << count << '\n';
    }
    LOG4CXX_DEBUG(logger, message.str());
}

}  // namespace durovoveziz
