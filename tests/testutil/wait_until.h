#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vireloft::testing {

// Waits (politely) until done() holds; fails the test after a generous bound.
template <typename Done>
void WaitUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace vireloft::testing
