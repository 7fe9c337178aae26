// System layer: byte copy, text order, standard output and the start-up version check.
#include "util/util_sys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// the build this library belongs to; callers built for another one must not run
constexpr const char kBuildId[] = "trelvox_c164x12u_fwin32vc7x1debug";

constexpr int kVersionMismatchExitCode = 3;

}  // namespace

void qel_SysMemcpy(void* dst, const void* src, size_t size) {
  if (size) std::memcpy(dst, src, size);
}

int qel_SysStrcmp(const char* a, const char* b) {
  const unsigned char* pa = reinterpret_cast<const unsigned char*>(a ? a : "");
  const unsigned char* pb = reinterpret_cast<const unsigned char*>(b ? b : "");
  while (*pa && *pa == *pb) {
    ++pa;
    ++pb;
  }
  return *pa < *pb ? -1 : *pa > *pb ? 1 : 0;
}

void qel_SysStdOutWrite(const char* text) {
  if (text) qel_SysStdOutWrite(text, std::strlen(text));
}

// Goes through stdio so that the order with other stdio users of standard output holds.
void qel_SysStdOutWrite(const char* text, size_t size) {
  if (text && size) std::fwrite(text, 1, size, stdout);
  std::fflush(stdout);
}

// Runs before main from static constructors: touches nothing that needs initialising.
bool qel_SysVersionCheckWith(const char* src_path, const char* build_id) {
  if (build_id && std::strcmp(build_id, kBuildId) == 0) return true;
  std::fprintf(stderr, "%s: version mismatch: built for \"%s\", but the system library is \"%s\".\n",
               src_path ? src_path : "", build_id ? build_id : "", kBuildId);
  std::fflush(stderr);
  std::exit(kVersionMismatchExitCode);
}

const char* qel_SysGetBuildId() { return kBuildId; }
