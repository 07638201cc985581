#pragma once
// A decorator that defers a move while the file is still being written: a
// renameTo on a writable chain remembers the destination and moves the data
// to a new temporary file in the destination's directory (so the final move
// is a rename within one directory); only when the chain is made read-only
// (the file is complete) does the file take the destination's name.
//
// Its moves call the link directly: they do not fix the chain below. It keeps
// no read-only mode of its own; its mode is whatever the link reports.

#include "io/FilterRaf.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace io {

class LazyRenameRaf : public FilterRaf {
public:
    // platform::IllegalStateException "LazyRenameRAFs are only useful in
    // read/write mode." when the link's mode is "r".
    explicit LazyRenameRaf(std::shared_ptr<Raf> raf);

    // Records dest (also when the move then fails), then moves the file to
    // dest on a read-only chain, else to a new temporary file beside dest.
    void renameTo(const std::filesystem::path& dest) override;
    // Makes the link read-only, then moves the file to the recorded
    // destination, if any.
    void setReadOnly() override;

    std::optional<std::filesystem::path> getDestFile();

private:
    // Under the io lock.
    std::optional<std::filesystem::path> destFile_;
};

}  // namespace io
