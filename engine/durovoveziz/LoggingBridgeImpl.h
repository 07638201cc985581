#pragma once
// The cache's logger over the logging library: every message is logged at
// info level by the library logger named after its category, or by the
// logger "DurovoVeziz" for the default category. A category this bridge did
// not make is refused with a warning ("Invalid Category class type (" +
// type + "); using default category.") and its message goes to the default
// logger.

#include "durovoveziz/Logger.h"
#include "platform/Logging.h"

#include <memory>
#include <mutex>
#include <string>

namespace durovoveziz {

class LoggingBridgeImpl : public Logger, public std::enable_shared_from_this<LoggingBridgeImpl> {
public:
    class BridgeCategoryImpl : public Category {
    public:
        BridgeCategoryImpl(std::string categoryName, std::weak_ptr<LoggingBridgeImpl> bridge);

        const std::string& getCategoryName() const { return categoryName_; }
        const log4cxx::LoggerPtr& getLog() const { return log_; }
        std::string toString() const { return categoryName_; }

    private:
        std::string categoryName_;
        log4cxx::LoggerPtr log_;
        // Weak: the bridge hands its categories out, it does not own them.
        std::weak_ptr<LoggingBridgeImpl> bridge_;
    };

    LoggingBridgeImpl();

    std::shared_ptr<Category> getCategory(const std::string& name) override;
    void log(const std::shared_ptr<Category>& category, const std::string& message) override;
    void log(const std::shared_ptr<Category>& category, const std::string& message,
             std::exception_ptr error) override;
    void log(const std::string& message) override;
    void log(const std::string& message, std::exception_ptr error) override;
    void setContext(const std::shared_ptr<DurovoVezizContext>& context) override;
    // The library logger's info level; a category this bridge did not make
    // is written (with its warning) whatever the level.
    bool isEnabled(const std::shared_ptr<Category>& category) override;

private:
    void write(const log4cxx::LoggerPtr& logger, const std::string& message, const std::exception_ptr& error);

    log4cxx::LoggerPtr defaultLog_;
    std::mutex lock_;
    std::weak_ptr<DurovoVezizContext> dcc_;
};

}  // namespace durovoveziz
