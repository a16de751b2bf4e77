// The module's panic exception: derived directly from BaseException so that
// `except Exception` does not swallow a failure of the numerical core.
#pragma once

#include <string>

#include "bindings/python.hpp"

namespace qv::py {

PyObject* panic_type();  // created on first use; borrowed
void raise_panic(const std::string& text);

}  // namespace qv::py
