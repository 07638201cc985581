#pragma once
// The page database as this system uses it: 8 KiB pages, 16 KiB directory
// blocks, pairs of at most 8008 bytes.

#include "sdbm/Sdbm.h"

#include <filesystem>
#include <string>

namespace sdbm {

class EightKibiSdbm : public Sdbm {
public:
    static constexpr int32_t DIR_BLOCK_SIZE = 16384;
    static constexpr int32_t PAGE_BLOCK_SIZE = 8192;
    static constexpr int32_t PAIR_MAX = 8008;

    EightKibiSdbm(const std::filesystem::path& directory, const std::string& name, const std::string& mode)
        : Sdbm(directory, name, mode, DIR_BLOCK_SIZE, PAGE_BLOCK_SIZE, PAIR_MAX) {}
};

}  // namespace sdbm
