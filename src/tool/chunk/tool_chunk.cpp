// trelvox-chunk: prints, converts and checks chunk files of either encoding.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "tool/chunk/tool_chunk_report.h"
#include "tool/chunk/tool_chunk_stderr.h"
#include "tool/chunk/tool_chunk_validate.h"
#include "util/snk/util_snk.h"
#include "util/util_file.h"
#include "util/util_msg.h"
#include "util/util_stdio.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFail = 2;

constexpr const char* kUsage =
    "Usage: trelvox-chunk cat FILE\n"
    "       trelvox-chunk convert --text|--binary IN OUT\n"
    "       trelvox-chunk check FILE\n"
    "       trelvox-chunk validate MODEL_FILE\n"
    "       trelvox-chunk report MODEL_FILE --html OUT.html [--log LOG]\n"
    "       trelvox-chunk --help\n";

constexpr const char* kHelp =
    "Prints, converts and checks chunk files; either encoding, text or binary, is\n"
    "recognised by the file's first bytes.\n"
    "\n"
    "  cat FILE                        prints FILE as text on standard output\n"
    "  convert --text|--binary IN OUT  writes IN to OUT in the text or binary encoding;\n"
    "                                  OUT is replaced only once it is written whole\n"
    "  check FILE                      reads every entry, value and chunk of FILE\n"
    "  validate MODEL_FILE             checks a runtime model file and its variant files\n"
    "                                  (exit code 1 when a check fails)\n"
    "  report MODEL_FILE --html OUT    writes an HTML page describing a runtime model\n"
    "  --help                          shows this text\n"
    "\n"
    "Exit code 0 on success; 2 on a usage error or when a file cannot be read or\n"
    "written, with the reason on standard error.\n";

// Standard output as a stream for the text writer.
class StdOutStream : public qel_CUtilOutStream {
 public:
  qel_CUtilStr GetName() const override { return qel_CUtilStr("<stdout>"); }
  void Close() override {}
  void Write(const void* data, size_t size) override { qel_SysStdOutWrite(static_cast<const char*>(data), size); }
};


int Usage() {
  std::fputs(kUsage, stderr);
  return kExitFail;
}

void Cat(qel_CUtilMsgHandler* handler, const char* path) {
  qel_CUtilPtr<qel_CUtilCachedFile> in = qel_MakePtr<qel_CUtilCachedFile>(handler, "", "", path, 10, -1);
  qel_CUtilPtr<qel_CUtilSnkSeqRead> read = qel_CUtilSnkWork::CreateSeqReadStreamSimple(handler, "", in.Get(), true);
  qel_CUtilPtr<StdOutStream> out = qel_MakePtr<StdOutStream>();
  qel_CUtilPtr<qel_CUtilSnkSeqWrite> write =
      qel_CUtilSnkWork::CreateSeqWriteStream(handler, "", out.Get(), qel_SNK_TEXT);
  qel_CUtilSnkWork::CopySeq(read.Get(), write.Get());
}

void Convert(qel_CUtilMsgHandler* handler, int flags, const char* in_path, const char* out_path) {
  qel_CUtilPtr<qel_CUtilCachedFile> in = qel_MakePtr<qel_CUtilCachedFile>(handler, "", "", in_path, 10, -1);
  qel_CUtilPtr<qel_CUtilSnkSeqRead> read = qel_CUtilSnkWork::CreateSeqReadStreamSimple(handler, "", in.Get(), true);
  qel_CUtilPtr<qel_CUtilDestFile> out = qel_MakePtr<qel_CUtilDestFile>(handler, "", "", out_path, true, -1);
  qel_CUtilPtr<qel_CUtilSnkSeqWrite> write = qel_CUtilSnkWork::CreateSeqWriteStream(handler, "", out.Get(), flags);
  qel_CUtilSnkWork::CopySeq(read.Get(), write.Get());
  out->Close();
}

void Check(qel_CUtilMsgHandler* handler, const char* path) {
  qel_CUtilPtr<qel_CUtilCachedFile> in = qel_MakePtr<qel_CUtilCachedFile>(handler, "", "", path, 10, -1);
  qel_CUtilPtr<qel_CUtilSnkSeqRead> read = qel_CUtilSnkWork::CreateSeqReadStreamSimple(handler, "", in.Get(), true);
  qel_CUtilSnkWork::CopySeq(read.Get(), nullptr);
}

// The command the arguments name; a usage error gives kExitFail without running it.
int Run(qel_CUtilMsgHandler* handler, int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h") {
    if (argc != 2) return Usage();
    std::fputs(kUsage, stdout);
    std::fputs("\n", stdout);
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  if (cmd == "validate") return argc == 3 ? RunValidate(argv[2]) : Usage();
  if (cmd == "report") return RunReport(argc - 1, argv + 1);
  if (cmd == "cat" && argc == 3) {
    Cat(handler, argv[2]);
  } else if (cmd == "check" && argc == 3) {
    Check(handler, argv[2]);
  } else if (cmd == "convert" && argc == 5) {
    std::string enc = argv[2];
    if (enc != "--text" && enc != "--binary") return Usage();
    Convert(handler, enc == "--binary" ? qel_SNK_BINARY : qel_SNK_TEXT, argv[3], argv[4]);
  } else {
    return Usage();
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  qel_CUtilPtr<qel_CToolChunkStdErr> reporter = qel_MakePtr<qel_CToolChunkStdErr>();
  handler->RegisterBack(reporter.Get());
  try {
    return Run(handler.Get(), argc, argv);
  } catch (const qel_CUtilMsg& msg) {
    handler->Report(qel_MSG_FATAL, msg);
  } catch (const std::exception& e) {
    handler->Report(qel_MSG_FATAL, qel_CUtilExceptionStd(e));
  }
  return kExitFail;
}
