// Example use of the reference loader: prints what an engine would upload and draw for a
// runtime model and its variants.
#include <cstdio>

#include "trelvox_loader.h"

namespace {

// Loads one model with LoadRtModel and prints, for each variant, its usages, the streams it
// carries and one line per packet, the way an engine would turn packets into draw calls. main
// hands the loaded model and a variant number to PrintVariant, which follows the stored indices:
// packet to family, packet to palette, palette to the model's bone names. A load failure arrives
// in main as qel_CRtLoadError and ends the run with exit code 2.
void PrintVariant(const qel_CRtLoadModel& m, int i) {
  const qel_CRtLoadVariant& v = m.variants[static_cast<size_t>(i)];
  std::printf("variant %d:", i);
  for (const qel_CRtLoadVariantDesc& d : m.variantdesc_array)
    if (d.variant_idx == i) std::printf(" %s (prec %g)", d.usage.c_str(), d.prec);
  std::printf("\n  %d vertices, %d indices, %d frames, %d texture sets%s%s%s%s%s\n", v.vert_cnt, v.idx_cnt, v.frm_cnt,
              v.tex_attr_cnt, v.normal_array.empty() ? "" : ", normals", v.tangentu_array.empty() ? "" : ", tangents",
              v.coloralpha_array.empty() ? "" : ", colours", v.has_bones ? ", skinned" : "",
              v.opp_array.empty() && v.neigh_array.empty() ? "" : ", adjacency");
  // one draw call per packet: its essential triangles over its slice of the vertex streams
  for (size_t p = 0; p < v.packets.size(); ++p) {
    const qel_CRtLoadPacket& pk = v.packets[p];
    const qel_CRtLoadFamily& fam = v.families[static_cast<size_t>(pk.family_idx)];
    // idx_start and idx_ess_cnt count corners, so dividing by 3 gives triangles: 36 and 12 print
    // as "12+4".
    std::printf("  packet %zu: material \"%s\", vertices %d+%d, triangles %d+%d", p, fam.mtl.c_str(), pk.vert_start,
                pk.vert_cnt, pk.idx_start / 3, pk.idx_ess_cnt / 3);
    if (v.has_bones) {
      std::printf(", palette");
      // A palette entry sits at bone_idx_start + b of bone_idx_array and holds the number of a
      // model bone, hence the two nested lookups.
      for (int b = 0; b < pk.bone_idx_cnt; ++b)
        std::printf(" %s",
                    m.bone_name_array[static_cast<size_t>(v.bone_idx_array[static_cast<size_t>(pk.bone_idx_start + b)])]
                        .c_str());
    }
    std::printf("\n");
  }
  if (v.vert_cnt > 0) {
    // The guard above matters: FrameOf gives null for an empty stream. Frames count from 0, so
    // frm_cnt - 1 belongs to the last key.
    const float* p = v.FrameOf(v.point_array, 3, v.frm_cnt - 1);
    std::printf("  vertex 0 at the last key %g: %g %g %g\n", v.key_array.back(), p[0], p[1], p[2]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trelvox_loader_example MODEL_FILE\n");
    return 2;
  }
  try {
    qel_CRtLoadModel m = LoadRtModel(argv[1]);
    std::printf("model \"%s\": %zu bones, %zu textures, %zu variants\n", m.name.c_str(), m.bone_name_array.size(),
                m.tex_name_array.size(), m.variants.size());
    for (int i = 0; i < static_cast<int>(m.variants.size()); ++i) PrintVariant(m, i);
  } catch (const qel_CRtLoadError& e) {
    std::fprintf(stderr, "trelvox_loader_example: %s\n", e.what());
    return 2;
  }
  return 0;
}
