#pragma once
// Table-driven tests compare a result with one string: the error text, or "ok".
#include <string>

#include "quorrel/core/result.hpp"

namespace quorrel::testing {

template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "ok" : result.error();
}

}  // namespace quorrel::testing
