// The one failure type of the numerical core. Bindings turn a Panic into the
// module's panic exception and the other kinds into ValueError / RuntimeError.
#pragma once

#include <exception>
#include <sstream>
#include <string>
#include <utility>

namespace qv {

enum class ErrorKind { Panic, Value, Runtime };

class Error : public std::exception {
 public:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  ErrorKind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }

 private:
  ErrorKind kind_;
  std::string text_;
};

[[noreturn]] inline void panic(std::string text) { throw Error(ErrorKind::Panic, std::move(text)); }
[[noreturn]] inline void value_error(std::string text) { throw Error(ErrorKind::Value, std::move(text)); }
[[noreturn]] inline void runtime_error(std::string text) { throw Error(ErrorKind::Runtime, std::move(text)); }

template <class L, class R>
[[noreturn]] void panic_not_equal(const L& left, const R& right, const char* message) {
  std::ostringstream out;
  out << "assertion `left == right` failed";
  if (message && *message) out << ": " << message;
  out << "\n  left: " << left << "\n right: " << right;
  panic(out.str());
}

}  // namespace qv

// "assertion failed: <condition as written>"
#define QV_ASSERT(cond)                                   \
  do {                                                    \
    if (!(cond)) ::qv::panic("assertion failed: " #cond); \
  } while (0)

// Same, for conditions whose documented text differs from the C++ spelling.
#define QV_ASSERT_TEXT(cond, text)                                        \
  do {                                                                    \
    if (!(cond)) ::qv::panic(std::string("assertion failed: ") + (text)); \
  } while (0)

#define QV_ASSERT_EQ(left, right, message)                                 \
  do {                                                                     \
    const auto& qv_l_ = (left);                                            \
    const auto& qv_r_ = (right);                                           \
    if (!(qv_l_ == qv_r_)) ::qv::panic_not_equal(qv_l_, qv_r_, (message)); \
  } while (0)
