#pragma once
// The common base of every Raf of the engine. The span forms of the
// positional operations are shared (in Raf itself, so that calls through any
// Raf reach them); everything else is left to the implementation.

#include "io/Raf.h"

namespace io {

class AbstractRaf : public virtual Raf {
protected:
    AbstractRaf() = default;
};

}  // namespace io
