#pragma once
// A file that stores nothing: writes only move its length, reads report the
// bytes as present without touching the caller's array. Lets the engine run
// without disk I/O. It keeps answering after close.

#include "io/AbstractRaf.h"

#include <memory>
#include <string>

namespace io {

class BlackHoleRaf : public AbstractRaf {
public:
    explicit BlackHoleRaf(std::string mode);

    // Sets the mode to "r".
    void setReadOnly() override;
    void setLength(int64_t newLength) override;
    // Raises the length to pos + len when that is larger.
    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override;
    void seekAndReadFully(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    // min(len, length - pos), 0 for len 0, -1 at or beyond the end.
    int32_t seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    void renameTo(const std::filesystem::path& dest) override;
    int64_t length() override;
    bool isClosed() override;
    std::string getMode() override;
    std::shared_ptr<platform::Monitor> getIoLock() override;
    std::optional<std::filesystem::path> getFile() override;
    void deleteOnClose() override;
    void close() override;
    std::string toString() const override;

private:
    // All fields under lock_.
    std::shared_ptr<platform::Monitor> lock_;
    std::string mode_;
    int64_t fileSize_ = 0;
    bool closed_ = false;
};

}  // namespace io
