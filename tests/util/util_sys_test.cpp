// Tests of the system layer: text order, byte copy, standard output, version check, heap hooks.
#include "util/util_sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

// a failing allocation must come back as null, not end the sanitizer build
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Checks the low-level functions under the other utilities: string comparison, byte copy, raw
// writes to standard output, the build id check, and the heap counters behind operator new. The
// output tests redirect the process's descriptor 1 or capture it, and restore it before they check
// results. The heap tests compare counters with values read at their start, since the process has
// allocated before.
struct StrcmpCase {
  const char* a;
  const char* b;
  int expected;
};

TEST(UtilSys, StrcmpIsThreeWayUnsignedAndNullIsEmpty) {
  const StrcmpCase cases[] = {
      {nullptr, nullptr, 0}, {nullptr, "", 0},     {"", nullptr, 0},   {nullptr, "a", -1},
      {"a", nullptr, 1},     {"abc", "abc", 0},    {"ab", "abc", -1},  {"abd", "abc", 1},
      {"a", "b", -1},        {"\xff", "a", 1},     {"a\x80", "a\x7f", 1}, {"Z", "a", -1},
  };
  for (const StrcmpCase& c : cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "<null>") + " vs " + (c.b ? c.b : "<null>"));
    // The result is exactly -1, 0 or 1, not just a sign. Bytes compare as unsigned, so "\xff"
    // sorts after "a"; as signed chars it would sort before.
    EXPECT_EQ(qel_SysStrcmp(c.a, c.b), c.expected);
  }
}

TEST(UtilSys, MemcpyCopiesAndAcceptsEmpty) {
  char dst[5] = "....";
  qel_SysMemcpy(dst + 1, "xy", 2);
  EXPECT_STREQ(dst, ".xy.");
  qel_SysMemcpy(nullptr, nullptr, 0);
}

TEST(UtilSys, StdOutWriteWritesTheBytesAsTheyStand) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(qel_SysStdOutWrite("line \n"));
  // The explicit length carries the zero byte through: 6 bytes from the first call and 3 from this
  // one make the 9 compared below. A null text succeeds and writes nothing.
  EXPECT_TRUE(qel_SysStdOutWrite("a\0b", 3));
  EXPECT_TRUE(qel_SysStdOutWrite(nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("line \na\0b", 9));
}

// A full device behind standard output: the write reports the failure and its reason; a
// working output afterwards writes again.
TEST(UtilSys, StdOutWriteTellsOfAFailure) {
  std::fflush(stdout);
  int saved = ::dup(1);
  int full = ::open("/dev/full", O_WRONLY);
  // This stops the test before descriptor 1 is redirected, so a failed open leaves standard output
  // as it was.
  ASSERT_GE(full, 0);
  ::dup2(full, 1);
  ::close(full);
  // Results are kept in locals and checked after the descriptor is restored, because GoogleTest
  // prints its failures to standard output, which is full at this point.
  const bool ok_text = qel_SysStdOutWrite("lost \n");
  const bool ok_bytes = qel_SysStdOutWrite("a\0b", 3);
  const int err = qel_SysStdOutGetErr();
  ::dup2(saved, 1);
  ::close(saved);
  EXPECT_FALSE(ok_text);
  EXPECT_FALSE(ok_bytes);
  EXPECT_EQ(err, ENOSPC);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(qel_SysStdOutWrite("again"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "again");
}

TEST(UtilSys, VersionCheckAcceptsOwnBuild) {
  EXPECT_STREQ(qel_SysGetBuildId(), "trelvox_c164x12u_fwin32vc7x1debug");
  EXPECT_TRUE(qel_SysVersionCheckWith("src/tool/prep/tool_prep_versioncheck", "trelvox_c164x12u_fwin32vc7x1debug"));
}

TEST(UtilSysDeathTest, VersionCheckEndsOtherBuildWithCode3) {
  // The call runs in a child process, which must exit with code 3. The pattern is matched against
  // the child's standard error and wants the file, the foreign id and the own id in that order.
  EXPECT_EXIT(qel_SysVersionCheckWith("src/tool/prep/tool_prep_versioncheck", "trelvox_other"),
              testing::ExitedWithCode(3),
              "src/tool/prep/tool_prep_versioncheck.*trelvox_other.*trelvox_c164x12u_fwin32vc7x1debug");
  // A null id counts as a mismatch and ends the process the same way.
  EXPECT_EXIT(qel_SysVersionCheckWith("x.cpp", nullptr), testing::ExitedWithCode(3), "x.cpp");
}

// keeps new-expressions from being elided
void* volatile g_Sink;

// An alignment of 128 is above what plain operator new guarantees, so new-expressions for this
// type pick the overloads that take std::align_val_t.
struct alignas(128) Aligned {
  char c[3];
};

TEST(UtilSys, EveryNewFormGoesThroughTheHooks) {
  const size_t alloc0 = qel_SysGetHeapAllocCnt();
  const size_t live0 = qel_SysGetHeapLiveCnt();

  int* one = new int(7);
  g_Sink = one;
  int* many = new int[100];
  g_Sink = many;
  Aligned* aligned = new Aligned;
  g_Sink = aligned;
  Aligned* aligned_many = new Aligned[3];
  g_Sink = aligned_many;
  int* nothrow = new (std::nothrow) int(1);
  g_Sink = nothrow;
  // Five new-expressions, each counted once: single, array, aligned single, aligned array and
  // nothrow.
  EXPECT_EQ(qel_SysGetHeapAllocCnt(), alloc0 + 5);
  EXPECT_EQ(qel_SysGetHeapLiveCnt(), live0 + 5);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % alignof(Aligned), 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned_many) % alignof(Aligned), 0u);

  delete one;
  delete[] many;
  delete aligned;
  delete[] aligned_many;
  delete nothrow;
  EXPECT_EQ(qel_SysGetHeapLiveCnt(), live0);
}

TEST(UtilSys, StandardLibraryAllocationsGoThroughTheHooks) {
  const size_t alloc0 = qel_SysGetHeapAllocCnt();
  // the message is copied inside the shared standard library
  std::runtime_error e(std::string(200, 'x'));
  // At least two allocations are needed: 200 characters are too long for the string's inline
  // buffer, and the exception keeps its own copy.
  EXPECT_GT(qel_SysGetHeapAllocCnt(), alloc0 + 1);
  EXPECT_EQ(std::string(e.what()).size(), 200u);
}

int g_NewHandlerCalls = 0;

// operator new calls the installed handler and retries until it succeeds or finds no handler.
// Removing itself here ends that loop after one call, so the next failure throws std::bad_alloc.
void NewHandlerOnce() {
  ++g_NewHandlerCalls;
  std::set_new_handler(nullptr);
}

TEST(UtilSys, FailingNewCallsTheHandlerThenThrows) {
  // Being volatile, the size is unknown to the compiler, which can then neither reject the request
  // nor drop it.
  volatile size_t huge = SIZE_MAX / 2;
  EXPECT_EQ(new (std::nothrow) char[huge], nullptr);
  EXPECT_EQ(::operator new(huge, std::align_val_t(64), std::nothrow), nullptr);
  std::set_new_handler(NewHandlerOnce);
  EXPECT_THROW(g_Sink = new char[huge], std::bad_alloc);
  EXPECT_EQ(g_NewHandlerCalls, 1);
  // Rounding this size up to a multiple of 64 would wrap: SIZE_MAX - 8 plus 63 comes out as 54.
  // The request must fail rather than return a tiny block.
  volatile size_t overflowing = SIZE_MAX - 8;
  EXPECT_THROW(g_Sink = ::operator new(overflowing, std::align_val_t(64)), std::bad_alloc);
}

}  // namespace
