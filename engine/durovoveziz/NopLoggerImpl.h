/*
 * Logging calls return at once from empty bodies and isEnabled answers false, so a caller that
 * asks first can skip building its message.
 */
#pragma once
// The cache's logger that drops every message; every name gives the one
// shared do-nothing category.

#include "durovoveziz/Logger.h"

#include <memory>
#include <mutex>
#include <string>

namespace durovoveziz {

class NopLoggerImpl : public Logger {
public:
    NopLoggerImpl();

    std::shared_ptr<Category> getCategory(const std::string& name) override;
    void log(const std::shared_ptr<Category>&, const std::string&) override {}
    void log(const std::shared_ptr<Category>&, const std::string&, std::exception_ptr) override {}
    void log(const std::string&) override {}
    void log(const std::string&, std::exception_ptr) override {}
    void setContext(const std::shared_ptr<DurovoVezizContext>& context) override;
    bool isEnabled(const std::shared_ptr<Category>&) override { return false; }

private:
    class NopCategory : public Category {};

    std::shared_ptr<Category> nopCategory_;
    std::mutex lock_;
    // Held weakly, so the logger does not keep the context alive; lock_ guards the assignment in
    // case setContext is called from several threads.
    std::weak_ptr<DurovoVezizContext> dcc_;
};

}  // namespace durovoveziz
