// Prepare tool driver: command line, reporting, files, summary and exit code.
#include "tool/prep/tool_prep.h"

#include <csignal>
#include <exception>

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
};

// The protected part of a run: everything it creates is released when it returns or
// throws, so a destination file that was not closed is not committed. True when the
// run ended normally.
bool RunProtected(qel_CUtilMsgHandler* MsgHandler, qel_CUtilStdIo* StdIo, int argc, char** argv) {
  [[maybe_unused]] qel_CUtilExceptionEnv ExceptionEnv;
  qel_CUtilCmdLine CmdLine;
  CmdLine.AssignArgVecSysChar(MsgHandler, "", argc, argv);

  bool Quiet = CmdLine.ExtractOptBool("-quiet");
  bool Binary = false;
  bool Optimize = false;
  bool BinaryGiven = CmdLine.ExtractOptBool("-binary", Binary);
  bool OptimizeGiven = CmdLine.ExtractOptBool("-optimize", Optimize);
  CmdLine.ErrorUnknownOpt("-*");

  qel_CUtilStr SrcPath = CmdLine.GetCurArgStr(1);
  qel_CUtilStr LogPath = CmdLine.GetCurArgStr(2);
  qel_CUtilStr ModelBase = CmdLine.GetCurArgStr(3);
  qel_CUtilStr CfgPath = CmdLine.GetCurArgStr(4);

  qel_CUtilStdIoParam StdIoParam;
  StdIoParam.name = "Prepare";
  StdIoParam.display_info = !Quiet;
  StdIoParam.display_error = true;
  StdIoParam.display_fatal = true;
  StdIoParam.count_errors = true;
  StdIoParam.flush_lines = true;
  StdIo->SetParam(StdIoParam);

  qel_CUtilPtr<qel_CUtilMemPool> MemPool = qel_CUtilMemPoolStdCreator::CreatePrimalMemPool();
  qel_CUtilMemPoolFrm MemPoolFrm(MemPool.Get());

  qel_CUtilPtr<qel_CUtilCachedFile> CfgStream =
      qel_MakePtr<qel_CUtilCachedFile>(MsgHandler, "", "", CfgPath.GetChars(), 10, -1);
  qel_CUtilPtr<qel_CUtilSnkChunk> CfgChunk = qel_CUtilSnkWork::ReadStreamSimple(MsgHandler, "", CfgStream.Get(), false);
  CfgStream->Close();
  qel_CUtilPtr<qel_CToolPrepCfg> Cfg = qel_MakePtr<qel_CToolPrepCfg>();
  Cfg->Read(MsgHandler, CfgChunk.Get());

  if (BinaryGiven) Cfg->binary = Binary;
  if (OptimizeGiven) Cfg->optimize = Optimize;

  qel_CUtilPtr<qel_CUtilCachedFile> SrcStream =
      qel_MakePtr<qel_CUtilCachedFile>(MsgHandler, "", "", SrcPath.GetChars(), 10, -1);
  qel_CToolPrepModelArray* ModelArray = LoadModels(MsgHandler, MemPool.Get(), SrcStream.Get());
  SrcStream->Close();
  // the models are in the pool now: the file's bytes need not stay for the whole run
  SrcStream.Release();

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
  RunPipeline(MsgHandler, MemPool.Get(), Cfg.Get(), ModelArray, ModelBase, LogSnk.Get(), sTakenPath);

  qel_CUtilFilesystem::CreateFileDirRec(MsgHandler, "", ModelBase.GetChars());
  qel_CUtilPtr<qel_CUtilDestFile> MasterModelStream;
  if (!ModelBase.IsEmpty()) {
    MasterModelStream = qel_MakePtr<qel_CUtilDestFile>(MsgHandler, "", "", ModelBase.GetChars(), true, -1);
  }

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

  if (StdIo->GetErrorCnt() == 0 && MasterModelStream) MasterModelStream->Close();
  if (LogSnk) LogSnk->Finish();
  if (LogStream) LogStream->Close();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // a write beyond the file-size limit then fails (EFBIG) and is reported like any write failure
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc <= 1) {
    for (const char* UsageText : kUsageTextArray) qel_SysStdOutWrite(UsageText);
    return 0;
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
  MsgHandler.Release();
  StdIo.Release();
  return ExitCode;
}
