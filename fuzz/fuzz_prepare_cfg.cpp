// Fuzz target: arbitrary bytes as the configuration file, then a run over a small fixed model.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixtures/fixture_pipeline.h"

namespace {

// one folder for the whole session, emptied after every input
const std::string& OutDir() {
  static const qel_TestScratchDir dir;
  if (dir.GetPath().empty()) {
    std::fprintf(stderr, "fuzz_prepare_cfg: cannot create a scratch folder\n");
    std::abort();
  }
  return dir.GetPath();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = OutDir();
  // a failure is a thrown message; anything else escapes and ends the session
  qel_TestRunPipeline(qel_TestFileOfFuzzInput(data, size), qel_kTestPipelineModelText, dir,
                      qel_TestFuzzInputWantsBinary(data, size));
  qel_TestClearDir(dir);
  return 0;
}
