// Prepare tool driver: command line, reporting, files, summary and exit code.
#include "tool/prep/tool_prep.h"
#include "tool/prep/tool_prep_source.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "trelvox_version.h"
#include "util/util_cmdline.h"
#include "util/util_stdio.h"
#include "util/util_sys.h"

namespace {

const char* const kUsageTextArray[] = {
    "Trelvox Prepare Tool \n",
    "trelvox_v5x0x6_t164x12u_c164x12u_enterpr_win32_vc7x1_debug_fwin32vc7x1debug\n",
    "Parameters: \n",
    "    <src-path>                    Source file name.\n",
    "    <log-path>                    Log output file name.\n",
    "    <model-path>                  Model output file name.\n",
    "    <cfg-path>                    Config file name.\n",
    "    [-quiet <0/1>]                Only display errors\n",
    "    [-binary <0/1>]               Output binary. \n",
    "    [-optimize <0/1>]             Optimization mode. \n",
    "    [-threads <n>]                Worker threads (default: every core).\n",
};

constexpr int kPathArgCnt = 4;
constexpr int kMaxThreadCnt = 4096;
constexpr int kExitUsageFailed = 1;

// Writes the texts to standard output; 0, or 1 with the reason on standard error when
// standard output refuses them.
template <size_t N>
int WriteStdOut(const char* const (&aText)[N]) {
  bool ok = true;
  for (const char* text : aText) ok = qel_SysStdOutWrite(text) && ok;
  if (ok) return 0;
  qel_CUtilStdIo::WriteOutFailure("Prepare", qel_SysStdOutGetErr());
  return kExitUsageFailed;
}

int WriteUsage() { return WriteStdOut(kUsageTextArray); }

int WriteVersion() {
  const char* const aText[] = {"trelvox-prepare " TRELVOX_VERSION_TEXT "\n"};
  return WriteStdOut(aText);
}

// The first "--help", "-h" or "--version" among the arguments, or null.
const char* FindInfoArg(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h") || !std::strcmp(arg, "--version")) return arg;
  }
  return nullptr;
}

[[noreturn]] void ThrowPathMsg(qel_CUtilMsgHandler* handler, const char* code, const char* text,
                               std::initializer_list<qel_CUtilStr> aInfo) {
  qel_CUtilMsg msg(code, text, aInfo);
  qel_CUtilMsgHandler::ThrowOf(handler, msg);
}

// One of the run's own outputs, or an input no output may replace, with the form of its
// path that tells whether two name one file.
struct qel_CToolPrepOutRole {
  const char* role;
  qel_CUtilStr path;
  bool is_dir;
  bool is_input;
  qel_CUtilStr id;
};

bool IsUnder(const qel_CUtilStr& id, const qel_CUtilStr& dir_id) {
  const std::string& s = id.GetStd();
  const std::string& d = dir_id.GetStd();
  if (d == "/") return s.size() > 1 && s[0] == '/';
  return s.size() > d.size() && s.compare(0, d.size(), d) == 0 && s[d.size()] == '/';
}

// the folder the models of the base go into
qel_CUtilStr ModelBaseDirOf(const qel_CUtilStr& ModelBase) {
  std::string dir = GetWithoutSuffix(ModelBase.GetChars()).GetStd();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return qel_CUtilStr(dir.empty() ? "." : dir.c_str());
}

// The log file, the master model file and the model base folder of the run, then the
// source and configuration files (those it has).
std::vector<qel_CToolPrepOutRole> OutRolesOf(const qel_CUtilStr& LogPath, const qel_CUtilStr& ModelBase,
                                             const qel_CUtilStr& SrcPath, const qel_CUtilStr& CfgPath) {
  std::vector<qel_CToolPrepOutRole> aRole;
  if (!LogPath.IsEmpty()) aRole.push_back({"log file", LogPath, false, false, qel_CUtilStr()});
  if (!ModelBase.IsEmpty()) {
    aRole.push_back({"master model file", ModelBase, false, false, qel_CUtilStr()});
    aRole.push_back({"model base folder", ModelBaseDirOf(ModelBase), true, false, qel_CUtilStr()});
  }
  if (!SrcPath.IsEmpty()) aRole.push_back({"source file", SrcPath, false, true, qel_CUtilStr()});
  if (!CfgPath.IsEmpty()) aRole.push_back({"configuration file", CfgPath, false, true, qel_CUtilStr()});
  for (qel_CToolPrepOutRole& Role : aRole) Role.id = qel_CUtilFilesystem::GetIdentityPath(Role.path.GetChars());
  return aRole;
}

// Refuses, before any work, outputs that cannot all be written: a base without a suffix
// (its folder would be its master file), a directory where a file must go, a file where
// the model folder must go, and two outputs that name one file or a file that another
// needs as a folder; an output that would replace an input among them.
std::vector<qel_CToolPrepOutRole> CheckOutPaths(qel_CUtilMsgHandler* handler, const qel_CUtilStr& LogPath,
                                                const qel_CUtilStr& ModelBase, const qel_CUtilStr& SrcPath,
                                                const qel_CUtilStr& CfgPath) {
  if (!ModelBase.IsEmpty() && GetSuffix(ModelBase.GetChars()).IsEmpty()) {
    ThrowPathMsg(handler, "tool/prep/tool_prep.base_without_suffix",
                 "The model base path \"[1]\" has no suffix: the model base folder and the master model file would "
                 "both be \"[2]\". Give it a suffix, such as \"[2].mdl\".",
                 {qel_CUtilStr(), ModelBase, ModelBaseDirOf(ModelBase)});
  }
  std::vector<qel_CToolPrepOutRole> aRole = OutRolesOf(LogPath, ModelBase, SrcPath, CfgPath);
  for (const qel_CToolPrepOutRole& Role : aRole) {
    // an input that cannot be read is the reader's to report
    if (Role.is_input) continue;
    if (!Role.is_dir && qel_CUtilFilesystem::IsDir(Role.path.GetChars())) {
      ThrowPathMsg(handler, "tool/prep/tool_prep.path_is_dir", "The [1] \"[2]\" is a directory; a file must go there.",
                   {qel_CUtilStr(), qel_CUtilStr(Role.role), Role.path});
    }
    if (Role.is_dir && qel_CUtilFilesystem::IsNonDir(Role.path.GetChars())) {
      ThrowPathMsg(handler, "tool/prep/tool_prep.path_not_dir", "The [1] \"[2]\" is a file; a folder must go there.",
                   {qel_CUtilStr(), qel_CUtilStr(Role.role), Role.path});
    }
  }
  for (size_t i = 0; i < aRole.size(); ++i) {
    for (size_t j = i + 1; j < aRole.size(); ++j) {
      const qel_CToolPrepOutRole& A = aRole[i];
      const qel_CToolPrepOutRole& B = aRole[j];
      if (A.is_input && B.is_input) continue;
      if (A.id == B.id) {
        ThrowPathMsg(handler, "tool/prep/tool_prep.path_collision",
                     "The [1] \"[2]\" and the [3] \"[4]\" are the same path.",
                     {qel_CUtilStr(), qel_CUtilStr(A.role), A.path, qel_CUtilStr(B.role), B.path});
      }
      // a file that the other output needs as one of its folders
      const qel_CToolPrepOutRole* File = !A.is_dir && IsUnder(B.id, A.id)   ? &A
                                         : !B.is_dir && IsUnder(A.id, B.id) ? &B
                                                                            : nullptr;
      if (File) {
        const qel_CToolPrepOutRole& Other = File == &A ? B : A;
        ThrowPathMsg(handler, "tool/prep/tool_prep.path_collision",
                     "The [1] \"[2]\" is a file, but the [3] \"[4]\" needs it as a folder.",
                     {qel_CUtilStr(), qel_CUtilStr(File->role), File->path, qel_CUtilStr(Other.role), Other.path});
      }
    }
  }
  return aRole;
}

// True when the file name is one of the variant file names of the model file name:
// "<stem>$<index><suffix>".
bool IsVariantFileName(std::string_view name, std::string_view model_name) {
  std::string stem = GetWithoutSuffix(std::string(model_name).c_str()).GetStd() + "$";
  std::string suffix = GetSuffix(std::string(model_name).c_str()).GetStd();
  if (name.size() <= stem.size() + suffix.size() || !name.starts_with(stem) || !name.ends_with(suffix)) return false;
  std::string_view idx = name.substr(stem.size(), name.size() - stem.size() - suffix.size());
  if (idx.size() > 1 && idx[0] == '0') return false;
  for (char c : idx) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string_view FolderOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : slash == 0 ? "/" : path.substr(0, slash);
}

std::string_view FileNameOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Refuses, before any model is written, a model whose files would replace the log, the
// master model file or an input or need one of them as a folder, and a model file path
// that is a directory. Unsafe names are left to the pipeline, which reports them.
void CheckModelPaths(qel_CUtilMsgHandler* handler, const std::vector<qel_CToolPrepOutRole>& aRole,
                     const qel_CToolPrepSource& Source, const qel_CUtilStr& ModelBase) {
  std::map<std::string, qel_CUtilStr, std::less<>> sFolderId;
  int n = Source.GetModelCnt();
  for (int i = 0; i < n; ++i) {
    const qel_CUtilStr& ModelName = Source.GetModelName(i);
    if (!qel_CLibStreamIndiv::IsSafeName(ModelName.GetChars())) continue;
    qel_CUtilStr ModelPath = qel_CLibStreamIndiv::PathOfBaseName(ModelBase.GetChars(), ModelName.GetChars());
    if (qel_CUtilFilesystem::IsDir(ModelPath.GetChars())) {
      ThrowPathMsg(handler, "tool/prep/tool_prep.path_is_dir",
                   "The model file \"[1]\" of model \"[2]\" is a directory; a file must go there.",
                   {qel_CUtilStr(), ModelPath, ModelName});
    }
    std::string_view Folder = FolderOf(ModelPath.GetView());
    auto it = sFolderId.find(Folder);
    if (it == sFolderId.end()) {
      std::string key(Folder);
      it = sFolderId.emplace(key, qel_CUtilFilesystem::GetIdentityPath(key.c_str())).first;
    }
    const qel_CUtilStr& FolderId = it->second;
    std::string_view FileName = FileNameOf(ModelPath.GetView());
    // a model file that is a link is written through: what it names counts too
    const qel_CUtilStr ModelId = qel_CUtilFilesystem::GetIdentityPath(ModelPath.GetChars());
    for (const qel_CToolPrepOutRole& Role : aRole) {
      if (Role.is_dir) continue;
      if (ModelId == Role.id) {
        ThrowPathMsg(handler, "tool/prep/tool_prep.path_collision",
                     "The [1] \"[2]\" and a file of model \"[3]\" (\"[4]\") name the same file.",
                     {qel_CUtilStr(), qel_CUtilStr(Role.role), Role.path, ModelName, ModelPath});
      }
      if (FolderId == Role.id || IsUnder(FolderId, Role.id)) {
        ThrowPathMsg(handler, "tool/prep/tool_prep.path_collision",
                     "The [1] \"[2]\" is a file, but model \"[3]\" needs it as a folder.",
                     {qel_CUtilStr(), qel_CUtilStr(Role.role), Role.path, ModelName});
      }
      if (!(qel_CUtilStr(FolderOf(Role.id.GetView())) == FolderId)) continue;
      std::string_view RoleName = FileNameOf(Role.id.GetView());
      if (RoleName == FileName || IsVariantFileName(RoleName, FileName)) {
        ThrowPathMsg(handler, "tool/prep/tool_prep.path_collision",
                     "The [1] \"[2]\" and a file of model \"[3]\" (\"[4]\") name the same file.",
                     {qel_CUtilStr(), qel_CUtilStr(Role.role), Role.path, ModelName,
                      RoleName == FileName ? ModelPath : qel_CUtilStr(std::string(FolderOf(ModelPath.GetView())) + "/" + std::string(RoleName))});
      }
    }
  }
}

// Every core (0: the library's own count), or one thread under a limit on the address
// space: a worker thread that cannot get its stack ends the process where no error can be
// reported, and such a limit is often near what the run needs anyway.
int DefaultThreadCnt() {
  struct rlimit Limit;
  if (::getrlimit(RLIMIT_AS, &Limit) == 0 && Limit.rlim_cur != RLIM_INFINITY) return 1;
  return 0;
}

// Source bytes of a model from which they go as soon as it is read.
constexpr uint64_t kReleaseOnReadBytes = uint64_t(16) << 20;

// Each model read into the pool of its turn, on its worker where the source's models can be
// read apart; the source's bytes read so far may go after each batch, or each model's
// after it is read on its worker.
qel_CToolPrepModelFeed FeedOf(qel_CToolPrepSource& Source, qel_CUtilInStream* Stream) {
  qel_CToolPrepModelFeed Feed;
  Feed.model_cnt = Source.GetModelCnt();
  Feed.read = [&Source](qel_CUtilMsgHandler*, qel_CUtilMemPool* pool, qel_CUtilMemPool* bulk, int i) {
    return Source.ReadModel(pool, i, bulk);
  };
  if (!Source.CanForkModels()) {
    Feed.after_read = [Stream] { Stream->ReleaseReadPages(); };
  } else {
    Feed.fork = [&Source](int i) {
      qel_CUtilPtr<qel_CToolPrepSourceWalk> walk = Source.ForkModel(i);
      // a large model's bytes go as soon as it is read (a release costs every thread of the
      // process a flush of its address cache: small models' go with their batch)
      const bool release = Source.GetModelByteCnt(i) >= kReleaseOnReadBytes;
      return [walk, &Source, i, release](qel_CUtilMemPool* pool, qel_CUtilMemPool* bulk) {
        qel_CToolPrepModel* model = walk->ReadModel(pool, bulk);
        if (release) Source.ReleaseModelPages(i, i + 1);
        return model;
      };
    };
    Feed.read_size = [&Source](int i) { return Source.GetModelReadSize(i); };
    Feed.after_work = [&Source](int first, int end) { Source.ReleaseModelPages(first, end); };
  }
  return Feed;
}

// What the command line gives a run.
struct qel_CToolPrepArgs {
  bool quiet = false;
  bool binary = false;
  bool binary_given = false;
  bool optimize = false;
  bool optimize_given = false;
  int thread_cnt = 0;  // 0: the default
  qel_CUtilStr src_path;
  qel_CUtilStr log_path;
  qel_CUtilStr model_base;
  qel_CUtilStr cfg_path;
};

// The options and the four paths; unknown options are reported, an extra argument is thrown
// once the display follows -quiet.
qel_CToolPrepArgs ReadArgs(qel_CUtilMsgHandler* MsgHandler, qel_CUtilStdIo* StdIo, int argc, char** argv) {
  qel_CUtilCmdLine CmdLine;
  CmdLine.AssignArgVecSysChar(MsgHandler, "", argc, argv);
  qel_CToolPrepArgs Args;
  Args.quiet = CmdLine.ExtractOptBool("-quiet");
  Args.binary_given = CmdLine.ExtractOptBool("-binary", Args.binary);
  Args.optimize_given = CmdLine.ExtractOptBool("-optimize", Args.optimize);
  CmdLine.ExtractOptInt("-threads", 1, kMaxThreadCnt, Args.thread_cnt);
  CmdLine.ErrorUnknownOpt("-*");

  Args.src_path = CmdLine.GetCurArgStr(1);
  Args.log_path = CmdLine.GetCurArgStr(2);
  Args.model_base = CmdLine.GetCurArgStr(3);
  Args.cfg_path = CmdLine.GetCurArgStr(4);

  qel_CUtilStdIoParam StdIoParam;
  StdIoParam.name = "Prepare";
  StdIoParam.display_info = !Args.quiet;
  StdIoParam.display_error = true;
  StdIoParam.display_fatal = true;
  StdIoParam.count_errors = true;
  StdIoParam.flush_lines = true;
  StdIo->SetParam(StdIoParam);

  if (CmdLine.GetCurArgCnt() > kPathArgCnt) {
    ThrowPathMsg(MsgHandler, "tool/prep/tool_prep.extra_arg",
                 "Unexpected argument \"[1]\": the tool takes four paths (source, log, model base, configuration).",
                 {qel_CUtilStr(), CmdLine.GetCurArgStr(kPathArgCnt + 1)});
  }
  return Args;
}

// The configuration file, with the command line's -binary and -optimize over it.
qel_CUtilPtr<qel_CToolPrepCfg> ReadCfg(qel_CUtilMsgHandler* MsgHandler, const qel_CToolPrepArgs& Args) {
  qel_CUtilPtr<qel_CUtilCachedFile> CfgStream =
      qel_MakePtr<qel_CUtilCachedFile>(MsgHandler, "", "", Args.cfg_path.GetChars(), 10, -1);
  qel_CUtilPtr<qel_CUtilSnkChunk> CfgChunk = qel_CUtilSnkWork::ReadStreamSimple(MsgHandler, "", CfgStream.Get(), false);
  CfgStream->Close();
  qel_CUtilPtr<qel_CToolPrepCfg> Cfg = qel_MakePtr<qel_CToolPrepCfg>();
  Cfg->Read(MsgHandler, CfgChunk.Get());
  if (Args.binary_given) Cfg->binary = Args.binary;
  if (Args.optimize_given) Cfg->optimize = Args.optimize;
  return Cfg;
}

// The summary lines at the end of a run.
void WriteSummary(qel_CUtilStdIo* StdIo, const qel_CToolPrepCfg* Cfg, const qel_CUtilStr& LogPath) {
  qel_CUtilStrBuf Text;
  Text.Append(Cfg->optimize ? "Operation mode: Optimizing." : "Operation mode: Non-optimizing.");
  StdIo->WriteInfo(Text.GetChars());
  Text.Clear();
  qel_CUtilStr LogLine("Writing log into '[logname]'.");
  LogLine.Replace("[logname]", LogPath.GetChars());
  Text.Append(LogLine);
  StdIo->WriteInfo(Text.GetChars());
  Text.Clear();
  Text.Append(Cfg->optimize ? "The runtime data is optimized. " : "Warning! The runtime data is not optimized! ");
  StdIo->WriteInfo(Text.GetChars());
}

// The protected part of a run: everything it creates is released when it returns or
// throws, so a destination file that was not closed is not committed. True when the
// run ended normally.
bool RunProtected(qel_CUtilMsgHandler* MsgHandler, qel_CUtilStdIo* StdIo, int argc, char** argv) {
  [[maybe_unused]] qel_CUtilExceptionEnv ExceptionEnv;
  // every output file closed in the run is committed through it, in closing order, the
  // master file after every model file; what was closed before a failure still is
  qel_CUtilDestFileBatch CommitBatch(MsgHandler);
  const qel_CToolPrepArgs Args = ReadArgs(MsgHandler, StdIo, argc, argv);
  const qel_CUtilStr& LogPath = Args.log_path;
  const qel_CUtilStr& ModelBase = Args.model_base;
  const std::vector<qel_CToolPrepOutRole> aOutRole =
      CheckOutPaths(MsgHandler, LogPath, ModelBase, Args.src_path, Args.cfg_path);
  // every parallel part of the run, to the end of it, on at most this many threads
  std::optional<tbb::global_control> ThreadLimit;
  const int ThreadCnt = Args.thread_cnt > 0 ? Args.thread_cnt : DefaultThreadCnt();
  if (ThreadCnt > 0) ThreadLimit.emplace(tbb::global_control::max_allowed_parallelism, size_t(ThreadCnt));

  qel_CUtilPtr<qel_CUtilMemPool> MemPool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  qel_CUtilMemPoolFrm MemPoolFrm(MemPool.Get());
  qel_CUtilPtr<qel_CToolPrepCfg> Cfg = ReadCfg(MsgHandler, Args);

  qel_CUtilPtr<qel_CUtilCachedFile> SrcStream =
      qel_MakePtr<qel_CUtilCachedFile>(MsgHandler, "", "", Args.src_path.GetChars(), 10, -1);
  // the models are read again one batch at a time: the source's bytes stay to the end
  qel_CToolPrepSource Source(MsgHandler, MemPool.Get(), SrcStream.Get());
  CheckModelPaths(MsgHandler, aOutRole, Source, ModelBase);

  qel_CUtilFilesystem::CreateFileDirRec(MsgHandler, "", LogPath.GetChars());
  qel_CUtilPtr<qel_CUtilDestFile> LogStream;
  qel_CUtilPtr<qel_CUtilSnkSeqWrite> LogSnk;
  if (!LogPath.IsEmpty()) {
    LogStream = qel_MakePtr<qel_CUtilDestFile>(MsgHandler, "", "", LogPath.GetChars(), true, -1);
    LogSnk = qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", LogStream.Get(), qel_SNK_TEXT);
  }

  // the run's own files are never a model's
  qel_CToolPrepPathSet sTakenPath;
  if (!LogPath.IsEmpty()) sTakenPath.insert(LogPath);
  if (!ModelBase.IsEmpty()) sTakenPath.insert(ModelBase);
  const std::vector<qel_CToolPrepWrittenModel> aWritten =
      RunPipeline(MsgHandler, Cfg.Get(), FeedOf(Source, SrcStream.Get()), ModelBase, LogSnk.Get(), sTakenPath);
  // an earlier run's extra variant files go only once the new model files are in place
  CommitBatch.Commit();
  RemoveStaleVariantFiles(MsgHandler, aWritten, sTakenPath);

  qel_CUtilFilesystem::CreateFileDirRec(MsgHandler, "", ModelBase.GetChars());
  qel_CUtilPtr<qel_CUtilDestFile> MasterModelStream;
  if (!ModelBase.IsEmpty()) {
    MasterModelStream = qel_MakePtr<qel_CUtilDestFile>(MsgHandler, "", "", ModelBase.GetChars(), true, -1);
  }
  WriteSummary(StdIo, Cfg.Get(), LogPath);

  if (StdIo->GetErrorCnt() == 0 && MasterModelStream) MasterModelStream->Close();
  if (LogSnk) LogSnk->Finish();
  if (LogStream) LogStream->Close();
  CommitBatch.Commit();
  return true;
}

}  // namespace

// A mapped input cut short by another process while it is read: nothing can be reported
// the usual way from here, so the fatal line and the abort are written as they stand and
// the run ends as an aborted one (the files not committed yet go with the process).
extern "C" void OnBusError(int) {
  static const char kText[] =
      "Prepare: fatal: An input file was cut short by another process while it was read. "
      "[tool/prep/tool_prep.input_cut_short]\nPrepare: Aborted.\n";
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, kText, sizeof kText - 1);
  ::_exit(2);
}

int main(int argc, char** argv) {
  // a write beyond the file-size limit then fails (EFBIG) and is reported like any write failure
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGBUS, OnBusError);
  if (argc <= 1) return WriteUsage();
  if (const char* InfoArg = FindInfoArg(argc, argv)) {
    return std::strcmp(InfoArg, "--version") == 0 ? WriteVersion() : WriteUsage();
  }

  qel_CUtilPtr<qel_CUtilStdIo> StdIo = qel_MakePtr<qel_CUtilStdIo>();
  qel_CUtilPtr<qel_CUtilMsgHandler> MsgHandler = qel_MakePtr<qel_CUtilMsgHandler>();
  MsgHandler->RegisterBack(StdIo.Get());

  bool Success = false;
  try {
    Success = RunProtected(MsgHandler.Get(), StdIo.Get(), argc, argv);
  } catch (const qel_CUtilMsg& msg) {
    MsgHandler->Report(qel_MSG_FATAL, msg);
  } catch (const std::exception& e) {
    MsgHandler->Report(qel_MSG_FATAL, qel_CUtilExceptionStd(e));
  } catch (...) {
    MsgHandler->Report(qel_MSG_FATAL, qel_CUtilExceptionUnknown());
  }

  StdIo->WriteErrorCnt();
  int ExitCode = StdIo->GetErrorCnt() > 0 ? 1 : 0;
  if (!Success) {
    StdIo->WriteInfo("Aborted.");
    ExitCode = 2;
  } else {
    StdIo->WriteInfo("Done.");
  }
  // a standard output that failed only at the last lines
  if (StdIo->HasOutFailed() && ExitCode == 0) ExitCode = 1;
  MsgHandler.Release();
  StdIo.Release();
  return ExitCode;
}
