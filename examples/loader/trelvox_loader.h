// Reference loader of runtime model and variant files (text and binary chunk encodings) into
// the plain arrays an engine uploads. C++17, standard library only; see docs/runtime-format.md.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

// A file that cannot be loaded: the file, the place in it ("line:column" in text, "@offset" in
// binary, empty when the file cannot be opened) and the reason.
class qel_CRtLoadError : public std::runtime_error {
 public:
  qel_CRtLoadError(const std::string& file, const std::string& place, const std::string& reason);
  const std::string& GetFile() const { return m_File; }
  const std::string& GetPlace() const { return m_Place; }
  const std::string& GetReason() const { return m_Reason; }

 private:
  std::string m_File;
  std::string m_Place;
  std::string m_Reason;
};

// One packet: a draw call with its own slice of every per-vertex stream and its own palette.
struct qel_CRtLoadPacket {
  int family_idx = 0;
  int vert_start = 0;  // first vertex in the variant's streams
  int vert_cnt = 0;
  int vert_ess_cnt = 0;  // the first vert_ess_cnt vertices are used by the packet's own triangles
  int idx_start = 0;     // first entry of idx_array
  int idx_cnt = 0;
  int idx_ess_cnt = 0;     // draw these; the rest are neighbour triangles kept for adjacency
  int adj_start = 0;       // first entry of opp_array and neigh_array (idx_ess_cnt entries)
  int bone_idx_start = 0;  // first entry of bone_idx_array: the packet's palette
  int bone_idx_cnt = 0;
  int bone_idx_ess_cnt = 0;
};

// One family (material) with its layers and its run of consecutive packets.
struct qel_CRtLoadFamily {
  std::string mtl;
  float frict = 0;
  float softness = 0;
  float bounce = 0;
  std::vector<int> tex_idx;       // per layer: index into the model's tex_name_array, or -1
  std::vector<int> sampler_mode;  // per layer: 1/2/4 clamp x/y/z, 8/16/32 mirror x/y/z, 64 filter "std"
  int packet_start = 0;
  int packet_cnt = 0;
};

struct qel_CRtLoadSphere {
  int family_idx = 0;
  float center[3] = {0, 0, 0};
  float radius = 0;
};

struct qel_CRtLoadCapsule {
  int family_idx = 0;
  float start[3] = {0, 0, 0};
  float end[3] = {0, 0, 0};
  float radius = 0;
};

struct qel_CRtLoadBox {
  int family_idx = 0;
  float center[3] = {0, 0, 0};
  float quat[4] = {0, 0, 0, 0};
  float locextend[3] = {0, 0, 0};  // half extents along the box's own axes
};

// A runtime variant file. Per-vertex streams are frame after frame, vertex after vertex
// (tex_coord_array: set after set, then frame, then vertex); an absent stream is empty.
struct qel_CRtLoadVariant {
  int vert_cnt = 0;
  int vert_ess_cnt = 0;
  int idx_cnt = 0;
  int idx_ess_cnt = 0;
  int bone_idx_cnt = 0;
  int bone_idx_ess_cnt = 0;
  bool closed = false;
  bool sealed = false;
  bool caulked = false;
  bool could_more_prim = false;
  bool has_bones = false;        // bone_wgh_array and the palettes are present
  bool has_bone_subscr = false;  // bone_subscr_array is present (empty without has_bones)
  int tex_layer_cnt = 0;
  int tex_attr_cnt = 0;  // texture-coordinate sets
  int frm_cnt = 0;
  std::vector<float> key_array;

  std::vector<qel_CRtLoadPacket> packets;
  std::vector<qel_CRtLoadFamily> families;

  std::vector<int> idx_array;          // variant-wide vertex indices, three per triangle
  std::vector<int> opp_array;          // per essential corner: variant-wide vertex index or -1
  std::vector<int> neigh_array;        // per essential corner: triangle index within the packet or -1
  std::vector<int> bone_idx_array;     // the palettes: indices into the model's bones
  std::vector<float> bone_wgh_array;   // 4 per vertex
  std::vector<int> bone_subscr_array;  // 4 per vertex: position in the packet's palette, or -1
  std::vector<float> point_array;      // 3 per vertex and frame
  std::vector<float> normal_array;
  std::vector<float> tangentu_array;
  std::vector<float> tangentv_array;
  std::vector<float> coloralpha_array;  // 4 per vertex and frame
  std::vector<float> tex_coord_array;   // 2 per vertex, frame and set

  std::vector<qel_CRtLoadSphere> spheres;
  std::vector<qel_CRtLoadCapsule> capsules;
  std::vector<qel_CRtLoadBox> boxes;

  // frame frm of a stream of comp floats per vertex (none for an absent stream)
  const float* FrameOf(const std::vector<float>& stream, int comp, int frm) const {
    return stream.empty() ? nullptr : stream.data() + static_cast<size_t>(comp) * vert_cnt * frm;
  }
  // set s, frame frm of tex_coord_array
  const float* TexCoordOf(int s, int frm) const {
    return tex_coord_array.empty()
               ? nullptr
               : tex_coord_array.data() + 2 * static_cast<size_t>(vert_cnt) * (static_cast<size_t>(s) * frm_cnt + frm);
  }
};

// One entry of the model's variantdesc_array: the variant serves this usage.
struct qel_CRtLoadVariantDesc {
  std::string usage;
  float prec = 0;
  int variant_idx = 0;
};

// A runtime model file with its variants.
struct qel_CRtLoadModel {
  std::string name;
  std::string source;
  float range[2] = {0, 0};
  float bound[6] = {0, 0, 0, 0, 0, 0};  // center x, y, z, half extent x, y, z
  std::vector<std::string> bone_name_array;
  std::vector<float> bone_transf_array;  // 7 per bone: translation x, y, z, quaternion x, y, z, w
  std::vector<std::string> tex_name_array;
  int variant_cnt = 0;
  std::vector<qel_CRtLoadVariantDesc> variantdesc_array;
  std::vector<qel_CRtLoadVariant> variants;  // variant i from the file RtVariantPathOf(path, i)
};

// The model file and every variant file it names; throws qel_CRtLoadError.
qel_CRtLoadModel LoadRtModel(const std::string& path);
// The model file alone (variants stays empty).
qel_CRtLoadModel LoadRtModelFile(const std::string& path);
// One variant file; palettes and texture indices are checked against the model's bones and
// textures when the counts are given (not below 0).
qel_CRtLoadVariant LoadRtVariant(const std::string& path, int bone_cnt = -1, int tex_name_cnt = -1);
// The same from a file's bytes already in memory (an archive, say); name stands in errors.
qel_CRtLoadModel LoadRtModelBytes(const std::string& name, std::string bytes);
qel_CRtLoadVariant LoadRtVariantBytes(const std::string& name, std::string bytes, int bone_cnt = -1,
                                      int tex_name_cnt = -1);
// The file of variant i: "out/crate.mdl" gives "out/crate$0.mdl".
std::string RtVariantPathOf(const std::string& model_path, int idx);
