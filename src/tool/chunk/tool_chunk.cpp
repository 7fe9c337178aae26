// trelvox-chunk: prints, converts and checks chunk files of either encoding.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "tool/chunk/tool_chunk_report.h"
#include "tool/chunk/tool_chunk_stderr.h"
#include "tool/chunk/tool_chunk_validate.h"
#include "trelvox_version.h"
#include "util/snk/util_snk.h"
#include "util/util_file.h"
#include "util/util_msg.h"

namespace {

// Runs one command on chunk files and turns its outcome into an exit code. main sets up the
// message handler with its standard error reporter, and Run checks the argument count before it
// dispatches. Cat, Convert and Check share one path, a sequential reader fed to CopySeq, and
// differ in the writer: text on standard output, a destination file, or none. Failures travel up
// to main as exceptions; after the command main also asks whether standard output held up, since
// some writes leave their result unchecked.
constexpr int kExitOk = 0;
constexpr int kExitFail = 2;

constexpr const char* kUsage =
    "Usage: trelvox-chunk cat FILE\n"
    "       trelvox-chunk convert --text|--binary IN OUT\n"
    "       trelvox-chunk check FILE\n"
    "       trelvox-chunk validate MODEL_FILE\n"
    "       trelvox-chunk report MODEL_FILE --html OUT.html [--log LOG]\n"
    "       trelvox-chunk --help | --version\n";

constexpr const char* kHelp =
    "Prints, converts and checks chunk files; either encoding, text or binary, is\n"
    "recognised by the file's first bytes.\n"
    "\n"
    "  cat FILE                        prints FILE as text on standard output\n"
    "  convert --text|--binary IN OUT  writes IN to OUT in the text or binary encoding;\n"
    "                                  OUT is replaced only once it is written whole\n"
    "  check FILE                      reads every entry, value and chunk of FILE\n"
    "  validate MODEL_FILE             checks a runtime model file and its variant files\n"
    "                                  (exit code 1 when a check fails) and warns about\n"
    "                                  variant files beside it beyond the model's count\n"
    "  report MODEL_FILE --html OUT    writes an HTML page describing a runtime model\n"
    "  --help, -h                      shows this text\n"
    "  --version                       shows the version\n"
    "\n"
    "Findings of validate go to standard output; errors and warnings to standard error\n"
    "as \"trelvox-chunk: error: ...\" and \"trelvox-chunk: warning: ...\" lines.\n"
    "Exit code 0 on success; 2 on a usage error or when a file cannot be read or\n"
    "written (standard output included), with the reason on standard error.\n";

// Standard output as a stream for the text writer; a refused write ends the run.
class StdOutStream : public qel_CUtilOutStream {
 public:
  explicit StdOutStream(qel_CUtilMsgHandler* handler) : m_Handler(handler) {}
  qel_CUtilStr GetName() const override { return qel_CUtilStr("<stdout>"); }
  // Standard output belongs to the process and main still asks about it after the command, so
  // closing this stream leaves it open.
  void Close() override {}
  void Write(const void* data, size_t size) override {
    if (!ToolStdOutWrite(static_cast<const char*>(data), size))
      m_Handler->Throw(ToolStdOutMsg("tool/chunk/tool_chunk.stdout"));
  }

 private:
  // Not owned; the handler must outlive the stream, as the one in main does.
  qel_CUtilMsgHandler* m_Handler;
};

// Reports the reason and shows the usage on standard error.
int Usage(qel_CUtilMsgHandler* handler, const char* text, const std::string& arg = std::string()) {
  handler->Report(qel_MSG_FATAL, qel_CUtilMsg("tool/chunk/tool_chunk.bad_args", text,
                                              {qel_CUtilStr("command line"), qel_CUtilStr(arg.c_str())}));
  std::fputs(kUsage, stderr);
  return kExitFail;
}

void Cat(qel_CUtilMsgHandler* handler, const char* path) {
  // Each stream is declared before the reader or writer made from it. Locals go in reverse order,
  // so the reader and writer are gone before the streams they were given.
  qel_CUtilPtr<qel_CUtilCachedFile> in = qel_MakePtr<qel_CUtilCachedFile>(handler, "", "", path, 10, -1);
  qel_CUtilPtr<qel_CUtilSnkSeqRead> read = qel_CUtilSnkWork::CreateSeqReadStreamSimple(handler, "", in.Get(), true);
  qel_CUtilPtr<StdOutStream> out = qel_MakePtr<StdOutStream>(handler);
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
  // Reached only when the whole copy went through: a throw from CopySeq leaves the function before
  // this line, in keeping with the promise in kHelp that OUT is replaced only once it is whole.
  out->Close();
}

void Check(qel_CUtilMsgHandler* handler, const char* path) {
  qel_CUtilPtr<qel_CUtilCachedFile> in = qel_MakePtr<qel_CUtilCachedFile>(handler, "", "", path, 10, -1);
  qel_CUtilPtr<qel_CUtilSnkSeqRead> read = qel_CUtilSnkWork::CreateSeqReadStreamSimple(handler, "", in.Get(), true);
  // Without a writer the pass serves for reading alone, and a malformed file shows itself by the
  // message thrown on the way.
  qel_CUtilSnkWork::CopySeq(read.Get(), nullptr);
}

// file arguments each command takes after its name (convert: the encoding, then two)
int ArgCntOf(const std::string& cmd) {
  if (cmd == "cat" || cmd == "check" || cmd == "validate") return 1;
  if (cmd == "convert") return 3;
  return -1;
}

// The command the arguments name; a usage error gives kExitFail without running it.
int Run(qel_CUtilMsgHandler* handler, int argc, char** argv) {
  if (argc < 2) return Usage(handler, "No command given (see --help).");
  std::string cmd = argv[1];
  // The report verb parses its own options, so it leaves before the count check. Shifting by one
  // puts "report" at index 0, and RunReport starts reading at index 1.
  if (cmd == "report") return RunReport(argc - 1, argv + 1);
  bool is_info = cmd == "--help" || cmd == "-h" || cmd == "--version";
  // The information options take nothing after them, so "--version x" is refused with x named.
  int want = is_info ? 0 : ArgCntOf(cmd);
  // An empty command is fine here: cmd[0] of an empty std::string is the null character, so it is
  // reported as an unknown command.
  if (want < 0)
    return Usage(handler,
                 cmd[0] == '-' ? "Unknown option \"[1]\" (see --help)." : "Unknown command \"[1]\" (see --help).", cmd);
  // Names the first surplus argument: for "cat a b" want is 1 and argc is 4, so argv[3], "b", is
  // shown.
  if (argc - 2 > want) return Usage(handler, "Unexpected argument \"[1]\" (see --help).", argv[2 + want]);
  if (argc - 2 < want) return Usage(handler, "Command \"[1]\" needs more arguments (see --help).", cmd);

  if (cmd == "--version") {
    // The result of this write is not looked at here; the check at the end of main turns a failed
    // one into exit code 2.
    ToolStdOutWrite(std::string("trelvox-chunk ") + TRELVOX_VERSION_TEXT + "\n");
  } else if (is_info) {
    ToolStdOutWrite(std::string(kUsage) + "\n" + kHelp);
  } else if (cmd == "validate") {
    // The validator's own exit code passes through, since a failed check has to differ from an
    // unreadable file.
    return RunValidate(argv[2]);
  } else if (cmd == "cat") {
    Cat(handler, argv[2]);
  } else if (cmd == "check") {
    Check(handler, argv[2]);
  } else {
    // Only convert is left at this point, and the count check has made sure of argv[2] to argv[4].
    // The encoding is checked before either file is opened.
    std::string enc = argv[2];
    if (enc != "--text" && enc != "--binary")
      return Usage(handler, "Command \"convert\" needs --text or --binary, not \"[1]\".", enc);
    Convert(handler, enc == "--binary" ? qel_SNK_BINARY : qel_SNK_TEXT, argv[3], argv[4]);
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  qel_CUtilPtr<qel_CToolChunkStdErr> reporter = qel_MakePtr<qel_CToolChunkStdErr>();
  handler->RegisterBack(reporter.Get());
  // Starts as a failure, so both catch blocks can simply report and fall through.
  int exit_code = kExitFail;
  try {
    exit_code = Run(handler.Get(), argc, argv);
  } catch (const qel_CUtilMsg& msg) {
    handler->Report(qel_MSG_FATAL, msg);
  } catch (const std::exception& e) {
    handler->Report(qel_MSG_FATAL, qel_CUtilExceptionStd(e));
  }
  // output that did not reach standard output is a failed run
  if (!IsToolStdOutSound()) {
    handler->Report(qel_MSG_FATAL, ToolStdOutMsg("tool/chunk/tool_chunk.stdout"));
    // This replaces whatever the command returned, including a validate result of 1.
    exit_code = kExitFail;
  }
  return exit_code;
}
