// Scale inputs for bench/scale.sh: a grid model of a given size and frame count as a source model file.
//   gen_scale OUT.src QUADS_X QUADS_Y FRAMES [--binary]
// writes one model "grid" with one "visual" variant: QUADS_X by QUADS_Y quads (two triangles
// each) over shared vertices with a point, a normal and a texture set per frame; with FRAMES
// above 1 every vertex has that many frames (keys 0, 1, ...).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "fixtures/fixture_grid.h"
#include "util/snk/util_snk.h"
#include "util/util_file.h"
#include "util/util_msg.h"

namespace {

// the counts a 32-bit vertex index can address
constexpr long kMaxQuads = 1L << 15;
constexpr long kMaxFrames = 1L << 16;

void WriteGrid(qel_CUtilSnkSeqWrite* snk, int quads_x, int quads_y, int frame_cnt) {
  snk->WriteEntryStr("format", "trelvox_model_5");
  snk->BeginEntry("data");
  snk->BeginChunk();
  snk->BeginEntry("model_array");
  snk->BeginChunk();
  snk->WriteEntryStr("name", "grid");
  snk->BeginEntry("model_variant_array");
  snk->BeginChunk();
  snk->WriteEntryStr("kind_set", "visual");
  snk->BeginEntry("family_array");
  snk->BeginChunk();
  snk->WriteEntryStr("mtl", "ground");
  snk->EndChunk();
  snk->EndEntry();

  const qel_TestGridShape grid{quads_x, quads_y, frame_cnt, 0.01f};
  qel_TestWriteGridVertexArray(snk, grid);
  qel_TestWriteGridFaceArray(snk, grid);
  snk->Finish();
}

int Usage() {
  std::fputs("usage: gen_scale OUT.src QUADS_X QUADS_Y FRAMES [--binary]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) return Usage();
  const long quads_x = std::strtol(argv[2], nullptr, 10);
  const long quads_y = std::strtol(argv[3], nullptr, 10);
  const long frame_cnt = std::strtol(argv[4], nullptr, 10);
  const bool binary = argc == 6 && std::strcmp(argv[5], "--binary") == 0;
  if (argc == 6 && !binary) return Usage();
  if (quads_x < 1 || quads_y < 1 || quads_x > kMaxQuads || quads_y > kMaxQuads || frame_cnt < 1 ||
      frame_cnt > kMaxFrames) {
    return Usage();
  }
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  try {
    qel_CUtilPtr<qel_CUtilDestFile> out = qel_MakePtr<qel_CUtilDestFile>(handler.Get(), "", "", argv[1], true, -1);
    qel_CUtilPtr<qel_CUtilSnkSeqWrite> snk =
        qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), binary ? qel_SNK_BINARY : qel_SNK_TEXT);
    WriteGrid(snk.Get(), int(quads_x), int(quads_y), int(frame_cnt));
    out->Close();
  } catch (const qel_CUtilMsg& msg) {
    std::fprintf(stderr, "gen_scale: %s [%s]\n", msg.GetSubstText().GetChars(), msg.GetCode().GetChars());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gen_scale: %s\n", e.what());
    return 2;
  }
  return 0;
}
