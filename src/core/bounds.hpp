// The panic of an index past the end of a sequence.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.hpp"

namespace qv {

[[noreturn]] inline void index_out_of_bounds(std::size_t index, std::size_t len) {
  panic("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
        std::to_string(index));
}

}  // namespace qv
