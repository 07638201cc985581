#pragma once
// Stands for a file whose creation failed: every data operation raises the
// creation error again, so the failure reaches whoever uses the file. Each
// call gets a fresh platform::IOException carrying the stored error's message
// with the stored error as its cause; the stored error itself is never thrown.

#include "io/AbstractRaf.h"

#include <atomic>
#include <exception>
#include <memory>
#include <string>

namespace io {

class ExceptionRaf : public AbstractRaf {
public:
    // platform::NullPointerException for an empty error.
    ExceptionRaf(std::exception_ptr e, std::string mode);

    void setReadOnly() override;
    void setLength(int64_t newLength) override;
    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override;
    void seekAndReadFully(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    int32_t seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    void renameTo(const std::filesystem::path& dest) override;
    int64_t length() override;
    bool isClosed() override;
    std::string getMode() override;
    std::shared_ptr<platform::Monitor> getIoLock() override;
    // None.
    std::optional<std::filesystem::path> getFile() override;
    // Nothing to delete.
    void deleteOnClose() override;
    void close() override;
    std::string toString() const override;

private:
    [[noreturn]] void raise() const;

    std::string mode_;
    std::exception_ptr e_;
    std::string message_;
    std::atomic<bool> closed_{false};
    std::shared_ptr<platform::Monitor> lock_;
};

}  // namespace io
