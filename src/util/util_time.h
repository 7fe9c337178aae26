// Time state: seconds elapsed between updates.
#pragma once

#include <chrono>

class qel_CUtilTimeState {
 public:
  qel_CUtilTimeState() : m_Last(std::chrono::steady_clock::now()) {}
  // seconds since the previous Update or the construction
  float Update() {
    auto now = std::chrono::steady_clock::now();
    float s = std::chrono::duration<float>(now - m_Last).count();
    m_Last = now;
    return s;
  }

 private:
  std::chrono::steady_clock::time_point m_Last;
};
