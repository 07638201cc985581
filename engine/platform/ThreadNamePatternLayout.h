#pragma once
// The pattern layout of the engine's logs. It differs from log4cxx's own only
// in %t (and %thread): it prints the thread's full name as the engine gave it,
// where the kernel keeps just the first 15 bytes.

#include <log4cxx/patternlayout.h>

namespace platform {

// log4cxx's class macros name its helpers namespace unqualified.
namespace helpers = ::log4cxx::helpers;

class ThreadNamePatternLayout : public log4cxx::PatternLayout {
public:
    DECLARE_LOG4CXX_OBJECT(ThreadNamePatternLayout)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(ThreadNamePatternLayout)
    LOG4CXX_CAST_ENTRY_CHAIN(log4cxx::PatternLayout)
    END_LOG4CXX_CAST_MAP()

    ThreadNamePatternLayout();
    explicit ThreadNamePatternLayout(const log4cxx::LogString& pattern);

    // The key under which a thread's full name travels in the mapped
    // diagnostic context of every event it logs.
    static constexpr const char* THREAD_NAME_KEY = "platform.threadName";

protected:
    log4cxx::pattern::PatternMap getFormatSpecifiers() override;
};

LOG4CXX_PTR_DEF(ThreadNamePatternLayout);

}  // namespace platform
