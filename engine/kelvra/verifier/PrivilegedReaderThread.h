#pragma once
// A thread that carries a privileged-reader key: while its body runs, reads
// it makes through the PrivilegedReaderRaf whose key this is see bytes that
// are written but not yet committed. Every content verifier's thread is one.
//
// API:
//   create(body, name, key)  the key may be none (no privilege)
//   getKey(), setKey(key)    the key is taken up when the thread starts, so
//                            set it before start()

#include "platform/Thread.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kelvra::verifier {

class PrivilegedReaderThread : public platform::Thread {
public:
    static std::shared_ptr<PrivilegedReaderThread> create(std::function<void()> body, std::string name,
                                                          std::shared_ptr<const void> key = nullptr);

    std::shared_ptr<const void> getKey() const;
    void setKey(std::shared_ptr<const void> key);

protected:
    PrivilegedReaderThread(std::function<void()> body, std::string name, std::shared_ptr<const void> key);
    void run() override;

private:
    std::function<void()> body_;
    mutable std::mutex lock_;
    std::shared_ptr<const void> key_;
};

}  // namespace kelvra::verifier
