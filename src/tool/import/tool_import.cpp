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

#include "tool/chunk/tool_chunk_stderr.h"
#include "trelvox_version.h"
#include "util/util_sys.h"

namespace {

// frames are written per vertex: beyond this a typing slip, not a wish
constexpr int kMaxFrames = 10000;

// address space of a run: the base, and this much per byte of input (see LimitAddressSpace)
constexpr rlim_t kMemBase = rlim_t(2) << 30;
// Example: a 10 MiB input gets 2 GiB + 256 * 10 MiB = 4.5 GiB. kHelp states both figures in words,
// so a change to either constant has to be made there too.
constexpr rlim_t kMemPerInputByte = 256;

// polygons stay polygons (the prepare tool fans them); equal vertices are shared; bone
// influences are limited by the conversion, which says where
constexpr unsigned kPostProcess = aiProcess_JoinIdenticalVertices | aiProcess_ValidateDataStructure;

// the scene library's largest smoothing angle
constexpr float kMaxCreaseAngle = 175;

// The limits and defaults in this text are plain literals: 10000 repeats kMaxFrames, 175 repeats
// kMaxCreaseAngle, and 60, "visual" and 0 repeat the initialisers of qel_CToolImportOpt. Nothing
// ties them together, so they have to be changed together.
constexpr const char* kHelp =
    "Usage: trelvox-import INPUT OUTPUT [options]\n"
    "       trelvox-import --help | --version\n"
    "\n"
    "Reads a scene file (OBJ, glTF 2, FBX, Collada, PLY, 3DS and every other format the\n"
    "scene library reads) and writes its meshes as one model into OUTPUT, a source model\n"
    "file (format \"trelvox_model_5\") for trelvox-prepare. Node transforms are applied; each\n"
    "material used becomes a family with its textures as layers (names as the asset writes\n"
    "them, with \"/\" for \"\\\" and without \"./\"); skinned meshes bring their skeleton and\n"
    "bone weights, at most four per vertex (the heaviest, renormalised, with a warning).\n"
    "\n"
    "Options:\n"
    "  --binary              write the binary chunk encoding (default: text)\n"
    "  --name N              model name (default: INPUT's file name without directories\n"
    "                        and suffix)\n"
    "  --name-from-path ROOT model name from INPUT's path below the directory ROOT,\n"
    "                        without suffix: ROOT/props/crate.obj gives \"props/crate\"\n"
    "  --kind K              kind of the model's variant (default: visual)\n"
    "  --prec P              precedence of the variant, a number (default: 0)\n"
    "  --frames N            sample the scene's first animation at N (2 to 10000) evenly\n"
    "                        spaced times over its duration into animated vertices, keys\n"
    "                        in seconds (default: the bind pose only; a scene without\n"
    "                        animation gives the bind pose, with a warning)\n"
    "  --gen-normals         smooth normals for meshes that have none\n"
    "  --crease-angle DEG    with --gen-normals: faces meeting at more than DEG degrees\n"
    "                        (0 to 175) keep a hard edge (default: 60)\n"
    "  --gen-uv              texture coordinates from the materials' spherical,\n"
    "                        cylindrical, box or planar mappings, where a scene has them\n"
    "  --help, -h            show this text\n"
    "  --version             show the version\n"
    "\n"
    "The scene library may use at most 2 GiB plus 256 bytes per byte of INPUT (and no\n"
    "more than the machine's memory): a file that states impossible counts fails fast.\n"
    "\n"
    "The summary goes to standard output; errors and warnings to standard error as\n"
    "\"trelvox-import: fatal: ...\" and \"trelvox-import: warning: ...\" lines.\n"
    "Exit code 0 when the model was written, 2 when the scene or an option was refused\n"
    "or standard output could not be written.\n";

// The placeholders count from 0, and slot 0 holds the source of the message, here "command line".
// So "[1]" in a text is a and "[2]" is b. Callers put no return after the call and rely on the
// throw to stop parsing.
[[noreturn]] void FailOpt(qel_CUtilMsgHandler* handler, const char* text, const std::string& a,
                          const std::string& b = std::string()) {
  handler->Throw(qel_CUtilMsg("tool/import/tool_import.bad_option", text,
                              {qel_CUtilStr("command line"), qel_CUtilStr(a), qel_CUtilStr(b)}));
}

// a finite number, or the option is refused
float FloatOpt(qel_CUtilMsgHandler* handler, const std::string& arg, const std::string& text) {
  char* end = nullptr;
  // strtof sets errno on a range error but never clears it, so a value left by an earlier call
  // would refuse a good number.
  errno = 0;
  float f = std::strtof(text.c_str(), &end);
  // Each test catches another case: empty text leaves end on the terminator and would pass as 0,
  // *end finds trailing characters as in "1.5x", errno a number out of range such as "1e99", and
  // isfinite the words "inf" and "nan", which strtof accepts.
  if (text.empty() || *end || errno || !std::isfinite(f))
    FailOpt(handler, "Option \"[1]\" needs a number, not \"[2]\".", arg, text);
  return f;
}

// Only RUN promises a complete and checked option set. HELP and VERSION can leave the parse
// halfway, with later arguments unread.
enum class qel_EToolImportAsk { RUN, HELP, VERSION };

// Fills opt from the arguments; or the help or version text is asked for. Bad options
// are reported with kind 3 and thrown.
qel_EToolImportAsk ParseOpt(qel_CUtilMsgHandler* handler, int argc, char** argv, qel_CToolImportOpt& opt) {
  std::vector<std::string> aPos;
  bool has_crease = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves i past the value it returns, so a branch may call it only once per option. The next
    // argument is taken whatever it looks like: "--prec -1" works, and "--name --binary" names the
    // model "--binary".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) FailOpt(handler, "Option \"[1]\" needs a value.", arg);
      return argv[++i];
    };
    // Returns at once: a bad option before --help is still refused, while anything after it is not
    // looked at.
    if (arg == "--help" || arg == "-h") return qel_EToolImportAsk::HELP;
    if (arg == "--version") return qel_EToolImportAsk::VERSION;
    if (arg == "--binary") {
      opt.binary = true;
    } else if (arg == "--name") {
      opt.name = value();
      // An empty opt.name stands for "not given" further on, so an explicit empty name has to be
      // refused here or it would silently turn into the default.
      if (opt.name.empty()) FailOpt(handler, "Option \"[1]\" needs a name that is not empty.", arg);
    } else if (arg == "--kind") {
      opt.kind = value();
      if (opt.kind.empty()) FailOpt(handler, "Option \"[1]\" needs a kind that is not empty.", arg);
    } else if (arg == "--name-from-path") {
      opt.name_root = value();
      if (opt.name_root.empty()) FailOpt(handler, "Option \"[1]\" needs a directory that is not empty.", arg);
    } else if (arg == "--prec") {
      opt.prec = FloatOpt(handler, arg, value());
    } else if (arg == "--gen-normals") {
      opt.gen_normals = true;
    } else if (arg == "--crease-angle") {
      std::string text = value();
      opt.crease_angle = FloatOpt(handler, arg, text);
      if (opt.crease_angle < 0 || opt.crease_angle > kMaxCreaseAngle)
        FailOpt(handler, "Option \"[1]\" needs an angle from 0 to 175 degrees, not \"[2]\".", arg, text);
      // The default angle of 60 can also be typed by the user, so the value alone can't tell
      // whether the option was given; the check after the loop needs this flag.
      has_crease = true;
    } else if (arg == "--gen-uv") {
      opt.gen_uv = true;
    } else if (arg == "--frames") {
      std::string text = value();
      char* end = nullptr;
      errno = 0;
      long n = std::strtol(text.c_str(), &end, 10);
      // The range is tested on the long, before the cast to int, so a huge number can't wrap into
      // the allowed range. 0 and 1 are refused; 0 is the option's own mark for the bind pose.
      if (text.empty() || *end || errno || n < 2 || n > kMaxFrames)
        FailOpt(handler, "Option \"[1]\" needs a whole number from 2 to 10000, not \"[2]\".", arg, text);
      opt.frames = static_cast<int>(n);
    } else if (arg.size() > 1 && arg[0] == '-') {
      FailOpt(handler, "Unknown option \"[1]\" (see --help).", arg);
    } else {
      aPos.push_back(arg);
    }
  }
  // Tested before the general count so that the message can name the first surplus argument; the
  // next check then only meets zero or one.
  if (aPos.size() > 2) FailOpt(handler, "Unexpected argument \"[1]\" after INPUT and OUTPUT (see --help).", aPos[2]);
  if (aPos.size() != 2)
    FailOpt(handler, "Expected INPUT and OUTPUT, got [1] file arguments (see --help).", std::to_string(aPos.size()));
  if (!opt.name.empty() && !opt.name_root.empty())
    FailOpt(handler, "Options \"[1]\" and \"[2]\" both name the model: give one.", "--name", "--name-from-path");
  if (has_crease && !opt.gen_normals)
    FailOpt(handler, "Option \"[1]\" needs \"[2]\".", "--crease-angle", "--gen-normals");
  opt.input = aPos[0];
  opt.output = aPos[1];
  if (!opt.name_root.empty()) {
    // Needs opt.input, so it comes after the positional arguments are settled. With input
    // "assets/props/crate.obj" and root "assets" the name becomes "props/crate"; an empty result
    // means the input does not lie below the root.
    opt.name = ModelNameOf(opt.input, opt.name_root);
    if (opt.name.empty())
      FailOpt(handler, "Input \"[1]\" is not a file below \"[2]\" (--name-from-path).", opt.input, opt.name_root);
  }
  return qel_EToolImportAsk::RUN;
}

// Both optional steps only fill gaps: meshes that bring normals keep them, and only non-UV
// mappings are turned into coordinates.
unsigned PostProcessOf(const qel_CToolImportOpt& opt) {
  unsigned flags = kPostProcess;
  if (opt.gen_normals) flags |= aiProcess_GenSmoothNormals;
  if (opt.gen_uv) flags |= aiProcess_GenUVCoords;
  return flags;
}

void Run(qel_CUtilMsgHandler* handler, qel_CToolChunkStdErr& reporter, const qel_CToolImportOpt& opt) {
  qel_CUtilStr input(opt.input.c_str());
  // the scene library's own message for a missing file does not say why
  if (FILE* f = std::fopen(opt.input.c_str(), "rb")) {
    std::fclose(f);
  } else {
    handler->Throw(qel_CUtilMsg("tool/import/tool_import.open", "Cannot open the file: [1].",
                                {input, qel_CUtilStr(std::strerror(errno))}));
  }
  // Owns the scene that ReadFile returns. It is declared before conv and so destroyed after it,
  // which keeps the scene alive for as long as the conversion may read it.
  Assimp::Importer importer;
  // Has to be set before ReadFile, which runs the post-processing itself. Without --gen-normals no
  // step reads the angle.
  importer.SetPropertyFloat(AI_CONFIG_PP_GSN_MAX_SMOOTHING_ANGLE, opt.crease_angle);
  const aiScene* scene = importer.ReadFile(opt.input, PostProcessOf(opt));
  if (!scene)
    handler->Throw(qel_CUtilMsg("tool/import/tool_import.read", "Cannot import the scene: [1]",
                                {input, qel_CUtilStr(importer.GetErrorString())}));
  qel_CToolImportScene conv(handler, opt, scene);
  const qel_CToolImportModel& model = conv.GetModel();
  // Warnings go out before the file is written, so they are seen even when writing fails.
  for (const qel_CUtilMsg& msg : model.warn_array) reporter.Warn(msg);
  WriteSourceModel(handler, conv, opt.output.c_str(), opt.binary);

  auto cnt = [](long long n, const char* one, const char* many) {
    return qel_CUtilStr(ToolCntText(n, one, many).c_str());
  };
  // Slot 0 is left empty because this message concerns no input; the texts start at "[1]", the
  // output path, and end at "[8]", the frames. A bind pose has one key and counts as one frame.
  handler->Report(
      qel_MSG_INFO,
      qel_CUtilMsg("tool/import/tool_import.done", "Wrote model \"[2]\" into \"[1]\": [3], [4] ([5]), [6], [7], [8].",
                   {qel_CUtilStr(), qel_CUtilStr(opt.output.c_str()), qel_CUtilStr(model.name.c_str()),
                    cnt(model.vert_cnt, "vertex", "vertices"),
                    cnt(static_cast<long long>(model.face_array.size()), "polygon", "polygons"),
                    cnt(model.tri_cnt, "triangle", "triangles"),
                    cnt(static_cast<long long>(model.family_array.size()), "family", "families"),
                    cnt(static_cast<long long>(model.bone_array.size()), "bone", "bones"),
                    cnt(static_cast<long long>(model.key_array.size()), "frame", "frames")}));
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
  // The test is nested, not joined to the line above with "&&", because a preprocessor that lacks
  // __has_feature could not parse the call even where the first half is false.
  return;
#endif
#endif
  struct stat st;
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  rlimit limit;
  // The cap is a help, not a condition of the run: if any figure can't be had, the limit stays as
  // it is. A missing input also leaves here and is reported by Run when it opens the file.
  if (stat(input, &st) != 0 || pages <= 0 || page_size <= 0 || getrlimit(RLIMIT_AS, &limit) != 0) return;
  rlim_t memory = static_cast<rlim_t>(pages) * static_cast<rlim_t>(page_size);
  rlim_t cap = kMemBase + kMemPerInputByte * static_cast<rlim_t>(st.st_size);
  // Example: a 100 MiB input asks for 2 + 25 = 27 GiB, which a machine with 8 GiB cuts to 8 GiB.
  if (cap > memory) cap = memory;
  // A stricter limit set by the caller of the program stays in force. Past this line the cap is
  // below the current soft limit, or that limit is infinite, so it can't exceed the hard limit
  // either.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= cap) return;
  // Only the soft limit is lowered. It holds for the whole process from here on, so conversion and
  // output share it with the scene library.
  limit.rlim_cur = cap;
  setrlimit(RLIMIT_AS, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  qel_CUtilPtr<qel_CToolChunkStdErr> reporter = qel_MakePtr<qel_CToolChunkStdErr>("trelvox-import", true);
  handler->RegisterBack(reporter.Get());

  int exit_code = 0;
  try {
    qel_CToolImportOpt opt;
    // A call without arguments shows the help and counts as success, exit code 0.
    qel_EToolImportAsk ask = argc <= 1 ? qel_EToolImportAsk::HELP : ParseOpt(handler.Get(), argc, argv, opt);
    if (ask == qel_EToolImportAsk::HELP) {
      ToolStdOutWrite(kHelp);
    } else if (ask == qel_EToolImportAsk::VERSION) {
      ToolStdOutWrite(std::string("trelvox-import ") + TRELVOX_VERSION_TEXT + "\n");
    } else {
      // Comes after parsing, which supplies the path, and before Run, since the limit only affects
      // memory requested later.
      LimitAddressSpace(opt.input.c_str());
      Run(handler.Get(), *reporter.Get(), opt);
    }
  } catch (const qel_CUtilMsg& msg) {
    handler->Report(qel_MSG_FATAL, msg);
    exit_code = 2;
  } catch (const std::exception& e) {
    // Standard exceptions end here too, such as std::bad_alloc when an allocation runs into the
    // address space limit.
    handler->Report(qel_MSG_FATAL, qel_CUtilExceptionStd(e));
    exit_code = 2;
  } catch (...) {
    handler->Report(qel_MSG_FATAL, qel_CUtilExceptionUnknown());
    exit_code = 2;
  }
  // a summary or help text that did not reach standard output is a failed run
  if (!IsToolStdOutSound()) {
    handler->Report(qel_MSG_FATAL, ToolStdOutMsg("tool/import/tool_import.stdout"));
    exit_code = 2;
  }
  return exit_code;
}
