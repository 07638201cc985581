/*
 * Operations on the bytes, length or name end in raise(), while the state queries, deleteOnClose
 * and close return normally, so cleanup code can handle it like any other file.
 */
#include "io/ExceptionRaf.h"

#include "platform/Exception.h"
#include "platform/Monitor.h"

#include <utility>

namespace io {

namespace {


}  // namespace

ExceptionRaf::ExceptionRaf(std::exception_ptr e, std::string mode)
    : mode_(std::move(mode)), e_(std::move(e)), lock_(std::make_shared<platform::Monitor>()) {
    // Tests the member, not the parameter: the initializer list has already moved from e.
    if (!e_) throw platform::NullPointerException("e");
    message_ = platform::whatOf(e_);
}

void ExceptionRaf::raise() const { throw platform::IOException(message_, e_); }

void ExceptionRaf::setReadOnly() { raise(); }
void ExceptionRaf::setLength(int64_t) { raise(); }
void ExceptionRaf::seekAndWrite(int64_t, const uint8_t*, int32_t, int32_t) { raise(); }
void ExceptionRaf::seekAndReadFully(int64_t, uint8_t*, int32_t, int32_t) { raise(); }
// No return statement is needed, as raise() is [[noreturn]].
int32_t ExceptionRaf::seekAndRead(int64_t, uint8_t*, int32_t, int32_t) { raise(); }
void ExceptionRaf::renameTo(const std::filesystem::path&) { raise(); }
int64_t ExceptionRaf::length() { raise(); }
bool ExceptionRaf::isClosed() { return closed_.load(); }
std::string ExceptionRaf::getMode() { return mode_; }
// A real monitor even though nothing here locks it: FilterRaf::setRaf refuses a link whose io lock
// is null.
std::shared_ptr<platform::Monitor> ExceptionRaf::getIoLock() { return lock_; }
std::optional<std::filesystem::path> ExceptionRaf::getFile() { return std::nullopt; }
void ExceptionRaf::deleteOnClose() {}
// Changes only what isClosed reports; data operations raise the same stored error before and
// after.
void ExceptionRaf::close() { closed_.store(true); }

std::string ExceptionRaf::toString() const { return "ExceptionRaf[mode=" + mode_ + ",e=" + message_ + "]"; }

}  // namespace io
