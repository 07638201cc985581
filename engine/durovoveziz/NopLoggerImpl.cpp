/*
 * Builds the one category at construction and hands it out without locking, since setContext alone
 * changes state afterwards.
 */
#include "durovoveziz/NopLoggerImpl.h"

namespace durovoveziz {

NopLoggerImpl::NopLoggerImpl() : nopCategory_(std::make_shared<NopCategory>()) {}

std::shared_ptr<Logger::Category> NopLoggerImpl::getCategory(const std::string&) { return nopCategory_; }

void NopLoggerImpl::setContext(const std::shared_ptr<DurovoVezizContext>& context) {
    std::lock_guard<std::mutex> g(lock_);
    dcc_ = context;
}

}  // namespace durovoveziz
