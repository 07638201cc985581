/*
 * Turns the cache's log calls into info-level lines of library loggers. A category looks up its
 * library logger once, when it is made, so a log call only has to recognise the category and hand
 * its logger to write, which tests the level, formats the line and swallows failures. Calls
 * without a usable category end in write too, with the default logger.
 */
#include "durovoveziz/LoggingBridgeImpl.h"

#include "platform/Exception.h"

#include <boost/core/demangle.hpp>

#include <typeinfo>
#include <utility>

namespace durovoveziz {

// The logger is looked up by the member, not by the parameter, which has been moved from;
// categoryName_ is declared before log_ and so is set first.
LoggingBridgeImpl::BridgeCategoryImpl::BridgeCategoryImpl(std::string categoryName,
                                                          std::weak_ptr<LoggingBridgeImpl> bridge)
    : categoryName_(std::move(categoryName)), log_(platform::Logging::getLogger(categoryName_)),
      bridge_(std::move(bridge)) {}

LoggingBridgeImpl::LoggingBridgeImpl() : defaultLog_(platform::Logging::getLogger("DurovoVeziz")) {}

std::shared_ptr<Logger::Category> LoggingBridgeImpl::getCategory(const std::string& name) {
    // Two calls with one name give two distinct objects. On a bridge that no shared_ptr owns,
    // weak_from_this yields an empty pointer and does not throw.
    return std::make_shared<BridgeCategoryImpl>(name, weak_from_this());
}

namespace {

// The bridge's own category, or null. Its categories are of exactly that
// class (an exact type test, cheaper than the cast down that any other
// class needs): every cache read asks.
const LoggingBridgeImpl::BridgeCategoryImpl* bridgedOf(const Logger::Category& category) {
    if (typeid(category) == typeid(LoggingBridgeImpl::BridgeCategoryImpl))
        return static_cast<const LoggingBridgeImpl::BridgeCategoryImpl*>(&category);
    return dynamic_cast<const LoggingBridgeImpl::BridgeCategoryImpl*>(&category);
}

}  // namespace

void LoggingBridgeImpl::write(const log4cxx::LoggerPtr& logger, const std::string& message,
                              const std::exception_ptr& error) {
    try {
        if (!logger->isInfoEnabled()) return;
        // Describing the exception happens inside the try as well, so one that cannot be described
        // costs the line and nothing more.
        if (error) {
            LOG4CXX_INFO(logger, message << " " << platform::describe(error));
        } else {
            LOG4CXX_INFO(logger, message);
        }
    } catch (...) {
        // A log line that cannot be written is lost, never the caller's failure.
    }
}

void LoggingBridgeImpl::log(const std::shared_ptr<Category>& category, const std::string& message) {
    log(category, message, nullptr);
}

void LoggingBridgeImpl::log(const std::shared_ptr<Category>& category, const std::string& message,
                            std::exception_ptr error) {
    if (!category) {
        write(defaultLog_, message, error);
        return;
    }
    if (const auto* bridged = bridgedOf(*category)) {
        write(bridged->getLog(), message, error);
        return;
    }
    // The warning has a try of its own, so that its failure cannot keep the message below from
    // being written.
    try {
        const Category& c = *category;
        LOG4CXX_WARN(defaultLog_, "Invalid Category class type (" << boost::core::demangle(typeid(c).name()) << "); using default category.");
    } catch (...) {
    }
    write(defaultLog_, message, error);
}

bool LoggingBridgeImpl::isEnabled(const std::shared_ptr<Category>& category) {
    try {
        if (!category) return defaultLog_->isInfoEnabled();
        if (const auto* bridged = bridgedOf(*category)) return bridged->getLog()->isInfoEnabled();
    } catch (...) {
        // Not knowing, the message is built and the write decides.
    }
    // A foreign category gets yes even with the default logger's info level off; write then drops
    // the message.
    return true;
}

void LoggingBridgeImpl::log(const std::string& message) { write(defaultLog_, message, nullptr); }

void LoggingBridgeImpl::log(const std::string& message, std::exception_ptr error) {
    write(defaultLog_, message, error);
}

void LoggingBridgeImpl::setContext(const std::shared_ptr<DurovoVezizContext>& context) {
    std::lock_guard<std::mutex> g(lock_);
    dcc_ = context;
}

}  // namespace durovoveziz
