// Driver of the scene importer: options, loading through the scene library, conversion and output.
#include "tool/import/tool_import.h"

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "util/util_stdio.h"
#include "util/util_sys.h"

namespace {

// frames are written per vertex: beyond this a typing slip, not a wish
constexpr int kMaxFrames = 10000;

// address space of a run: the base, and this much per byte of input (see LimitAddressSpace)
constexpr rlim_t kMemBase = rlim_t(2) << 30;
constexpr rlim_t kMemPerInputByte = 256;

// polygons stay polygons (the prepare tool fans them); equal vertices are shared; at
// most four weights per vertex, as the runtime data carries
constexpr unsigned kPostProcess =
    aiProcess_JoinIdenticalVertices | aiProcess_LimitBoneWeights | aiProcess_ValidateDataStructure;

constexpr const char* kHelp =
    "Usage: trelvox-import INPUT OUTPUT [options]\n"
    "\n"
    "Reads a scene file (OBJ, glTF 2, FBX, Collada, PLY, 3DS and every other format the\n"
    "scene library reads) and writes its meshes as one model into OUTPUT, a source model\n"
    "file (format \"trelvox_model_5\") for trelvox-prepare. Node transforms are applied; each\n"
    "material used becomes a family with its textures as layers; skinned meshes bring their\n"
    "skeleton and bone weights.\n"
    "\n"
    "Options:\n"
    "  --binary      write the binary chunk encoding (default: text)\n"
    "  --name N      model name (default: INPUT's file name without directories and suffix)\n"
    "  --kind K      kind of the model's variant (default: visual)\n"
    "  --prec P      precedence of the variant, a number (default: 0)\n"
    "  --frames N    sample the scene's first animation at N (2 to 10000) evenly spaced\n"
    "                times over its duration into animated vertices, keys in seconds\n"
    "                (default: the bind pose only)\n"
    "  --help        show this text\n"
    "\n"
    "The scene library may use at most 2 GiB plus 256 bytes per byte of INPUT (and no\n"
    "more than the machine's memory): a file that states impossible counts fails fast.\n"
    "\n"
    "Exit code 0 when the model was written, 2 when the scene or an option was refused.\n";

[[noreturn]] void FailOpt(qel_CUtilMsgHandler* handler, const char* text, const std::string& a,
                          const std::string& b = std::string()) {
  handler->Throw(qel_CUtilMsg("tool/import/tool_import.bad_option", text,
                              {qel_CUtilStr("command line"), qel_CUtilStr(a), qel_CUtilStr(b)}));
}

// Fills opt from the arguments; returns false when the help text is asked for. Bad
// options are reported with kind 3 and thrown.
bool ParseOpt(qel_CUtilMsgHandler* handler, int argc, char** argv, qel_CToolImportOpt& opt) {
  std::vector<std::string> aPos;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) FailOpt(handler, "Option \"[1]\" needs a value.", arg);
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") return false;
    if (arg == "--binary") {
      opt.binary = true;
    } else if (arg == "--name") {
      opt.name = value();
      if (opt.name.empty()) FailOpt(handler, "Option \"[1]\" needs a name that is not empty.", arg);
    } else if (arg == "--kind") {
      opt.kind = value();
      if (opt.kind.empty()) FailOpt(handler, "Option \"[1]\" needs a kind that is not empty.", arg);
    } else if (arg == "--prec") {
      std::string text = value();
      char* end = nullptr;
      errno = 0;
      opt.prec = std::strtof(text.c_str(), &end);
      if (text.empty() || *end || errno || !std::isfinite(opt.prec))
        FailOpt(handler, "Option \"[1]\" needs a number, not \"[2]\".", arg, text);
    } else if (arg == "--frames") {
      std::string text = value();
      char* end = nullptr;
      errno = 0;
      long n = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end || errno || n < 2 || n > kMaxFrames)
        FailOpt(handler, "Option \"[1]\" needs a whole number from 2 to 10000, not \"[2]\".", arg, text);
      opt.frames = static_cast<int>(n);
    } else if (arg.size() > 1 && arg[0] == '-') {
      FailOpt(handler, "Unknown option \"[1]\" (see --help).", arg);
    } else {
      aPos.push_back(arg);
    }
  }
  if (aPos.size() != 2)
    FailOpt(handler, "Expected INPUT and OUTPUT, got [1] file arguments (see --help).", std::to_string(aPos.size()));
  opt.input = aPos[0];
  opt.output = aPos[1];
  return true;
}

void Run(qel_CUtilMsgHandler* handler, const qel_CToolImportOpt& opt) {
  qel_CUtilStr input(opt.input.c_str());
  // the scene library's own message for a missing file does not say why
  if (FILE* f = std::fopen(opt.input.c_str(), "rb")) {
    std::fclose(f);
  } else {
    handler->Throw(qel_CUtilMsg("tool/import/tool_import.open", "Cannot open the file: [1].",
                                {input, qel_CUtilStr(std::strerror(errno))}));
  }
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(opt.input, kPostProcess);
  if (!scene)
    handler->Throw(qel_CUtilMsg("tool/import/tool_import.read", "Cannot import the scene: [1]",
                                {input, qel_CUtilStr(importer.GetErrorString())}));
  qel_CToolImportScene conv(handler, opt, scene);
  WriteSourceModel(handler, conv, opt.output.c_str(), opt.binary);

  const qel_CToolImportModel& model = conv.GetModel();
  handler->Report(qel_MSG_INFO,
                  qel_CUtilMsg("tool/import/tool_import.done",
                               "Wrote model \"[2]\" into \"[1]\": [3] vertices, [4] polygons ([5] triangles), [6] "
                               "families, [7] bones, [8] frames.",
                               {qel_CUtilStr(), qel_CUtilStr(opt.output.c_str()), qel_CUtilStr(model.name.c_str()),
                                StrOfInt(model.vert_cnt, 0, 0), StrOfIntps(static_cast<std::ptrdiff_t>(model.face_array.size()), 0, 0),
                                StrOfIntps(static_cast<std::ptrdiff_t>(model.tri_cnt), 0, 0),
                                StrOfIntps(static_cast<std::ptrdiff_t>(model.family_array.size()), 0, 0),
                                StrOfIntps(static_cast<std::ptrdiff_t>(model.bone_array.size()), 0, 0),
                                StrOfIntps(static_cast<std::ptrdiff_t>(model.key_array.size()), 0, 0)}));
}

// The scene library trusts the counts a file states and may ask for far more memory
// than the file can describe, then crawl through swap: the address space is capped at
// a base plus a multiple of the input's size (never above the machine's memory), so
// that such a request fails at once. Sanitizer runtimes reserve huge address ranges of
// their own and keep the system's limit.
void LimitAddressSpace(const char* input) {
#if defined(__SANITIZE_ADDRESS__)
  return;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return;
#endif
#endif
  struct stat st;
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  rlimit limit;
  if (stat(input, &st) != 0 || pages <= 0 || page_size <= 0 || getrlimit(RLIMIT_AS, &limit) != 0) return;
  rlim_t memory = static_cast<rlim_t>(pages) * static_cast<rlim_t>(page_size);
  rlim_t cap = kMemBase + kMemPerInputByte * static_cast<rlim_t>(st.st_size);
  if (cap > memory) cap = memory;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= cap) return;
  limit.rlim_cur = cap;
  setrlimit(RLIMIT_AS, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= 1) {
    qel_SysStdOutWrite(kHelp);
    return 0;
  }
  qel_CUtilPtr<qel_CUtilStdIo> std_io = qel_MakePtr<qel_CUtilStdIo>();
  qel_CUtilStdIoParam param;
  param.name = "Import";
  std_io->SetParam(param);
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  handler->RegisterBack(std_io.Get());

  int exit_code = 0;
  try {
    qel_CToolImportOpt opt;
    if (!ParseOpt(handler.Get(), argc, argv, opt)) {
      qel_SysStdOutWrite(kHelp);
      return 0;
    }
    LimitAddressSpace(opt.input.c_str());
    Run(handler.Get(), opt);
  } catch (const qel_CUtilMsg& msg) {
    handler->Report(qel_MSG_FATAL, msg);
    exit_code = 2;
  } catch (const std::exception& e) {
    handler->Report(qel_MSG_FATAL, qel_CUtilExceptionStd(e));
    exit_code = 2;
  } catch (...) {
    handler->Report(qel_MSG_FATAL, qel_CUtilExceptionUnknown());
    exit_code = 2;
  }
  return exit_code;
}
