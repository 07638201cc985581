#pragma once
// The place in the source a call came from, for warnings that name their
// caller. std::source_location where the standard library offers it; else
// the same from the compiler's location builtins (clang before 15 has the
// header of GCC's library but not the builtin it rests on, so the fuzz
// builds would not compile).

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>

namespace util {
using SourceLocation = std::source_location;
}  // namespace util

#else
#include <cstdint>

namespace util {

class SourceLocation {
public:
    // As a default argument: the caller's location.
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            const char* function = __builtin_FUNCTION(),
                                            std::uint_least32_t line = __builtin_LINE()) noexcept {
        SourceLocation where;
        where.file_ = file;
        where.function_ = function;
        where.line_ = line;
        return where;
    }

    constexpr SourceLocation() noexcept = default;
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }
    constexpr std::uint_least32_t line() const noexcept { return line_; }
    constexpr std::uint_least32_t column() const noexcept { return 0; }

private:
    const char* file_ = "";
    const char* function_ = "";
    std::uint_least32_t line_ = 0;
};

}  // namespace util

#endif
