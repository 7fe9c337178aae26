// System layer: byte copy, text order, standard output and the start-up version check.
#include "util/util_sys.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// the build this library belongs to; callers built for another one must not run
constexpr const char kBuildId[] = "trelvox_c164x12u_fwin32vc7x1debug";

constexpr int kVersionMismatchExitCode = 3;

int g_StdOutErr = 0;

bool NoteStdOutFailure() {
  g_StdOutErr = errno ? errno : EIO;
  // a later write tries again
  std::clearerr(stdout);
  return false;
}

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

bool qel_SysStdOutWrite(const char* text) { return qel_SysStdOutWrite(text, text ? std::strlen(text) : 0); }

// Goes through stdio so that the order with other stdio users of standard output holds.
bool qel_SysStdOutWrite(const char* text, size_t size) {
  errno = 0;
  if (text && size && std::fwrite(text, 1, size, stdout) != size) return NoteStdOutFailure();
  if (std::fflush(stdout) != 0) return NoteStdOutFailure();
  return true;
}

int qel_SysStdOutGetErr() { return g_StdOutErr; }

void qel_SysStdErrWrite(const char* text) {
  if (text) std::fputs(text, stderr);
  std::fflush(stderr);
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
