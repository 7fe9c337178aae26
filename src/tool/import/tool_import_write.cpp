// Output of an imported model as a source model file through the chunk writer.
#include "tool/import/tool_import.h"

#include "util/snk/util_snk.h"
#include "util/util_file.h"

namespace {

constexpr const char* kFormat = "trelvox_model_5";

void WriteFloats(qel_CUtilSnkSeqWrite* snk, const char* key, const float* values, int cnt) {
  snk->BeginEntry(key);
  snk->WriteFloatArray(values, cnt);
  snk->EndEntry();
}

// The components are copied into an array because the float writer takes a pointer to consecutive
// values.
void WriteVec(qel_CUtilSnkSeqWrite* snk, const char* key, const qel_CToolImportVec3& v) {
  float a[3] = {v.x, v.y, v.z};
  WriteFloats(snk, key, a, 3);
}

void WriteBone(qel_CUtilSnkSeqWrite* snk, const qel_CToolImportBone& bone) {
  snk->BeginChunk();
  snk->WriteEntryStr("name", bone.name.c_str());
  WriteVec(snk, "transl", bone.transl);
  WriteFloats(snk, "quat", bone.quat, 4);
  snk->EndChunk();
}

void WriteFamily(qel_CUtilSnkSeqWrite* snk, const qel_CToolImportFamily& family) {
  snk->BeginChunk();
  snk->WriteEntryStr("mtl", family.mtl.c_str());
  // The entry is left out altogether for a material without textures, rather than written empty.
  if (!family.layer_array.empty()) {
    snk->BeginEntry("layer_array");
    for (const qel_CToolImportLayer& layer : family.layer_array) {
      snk->BeginChunk();
      snk->WriteEntryStr("tex_name", layer.tex_name.c_str());
      snk->WriteEntryStr("wrap_x", layer.wrap_x.c_str());
      snk->WriteEntryStr("wrap_y", layer.wrap_y.c_str());
      // The imported layer holds modes for two axes only, so the third axis and the filter are
      // written as fixed values.
      snk->WriteEntryStr("wrap_z", "wrap");
      snk->WriteEntryStr("filter", "std");
      snk->EndChunk();
    }
    snk->EndEntry();
  }
  snk->EndChunk();
}

// The vertex must come from MakeVertex of the same scene, because its points are indexed by the
// model's keys. Colour and texture coordinates do not change over time but are repeated in each
// frame's chunk.
void WriteVertex(qel_CUtilSnkSeqWrite* snk, const qel_CToolImportModel& model, const qel_CToolImportVertex& vert) {
  snk->BeginChunk();
  snk->BeginEntry("frame_array");
  for (size_t f = 0; f < model.key_array.size(); ++f) {
    snk->BeginChunk();
    snk->WriteEntryFloat("key", model.key_array[f]);
    WriteVec(snk, "point", vert.point_frm[f]);
    if (!vert.normal_frm.empty()) WriteVec(snk, "normal", vert.normal_frm[f]);
    if (vert.has_color) WriteFloats(snk, "coloralpha", vert.coloralpha, 4);
    if (!vert.tex_coord.empty())
      WriteFloats(snk, "tex_coord_array", vert.tex_coord.data(), static_cast<int>(vert.tex_coord.size()));
    snk->EndChunk();
  }
  snk->EndEntry();
  // The two arrays run in parallel: entry n of the weights belongs to entry n of the indices. A
  // vertex of a skinned mesh that has no influences gets both arrays empty, while one of a mesh
  // without bones gets neither.
  if (vert.has_bones) {
    snk->BeginEntry("bone_idx_array");
    for (const auto& [idx, wgh] : vert.bone_wgh) snk->WriteInt(idx);
    snk->EndEntry();
    snk->BeginEntry("bone_wgh_array");
    for (const auto& [idx, wgh] : vert.bone_wgh) snk->WriteFloat(wgh);
    snk->EndEntry();
  }
  snk->EndChunk();
}

void WriteVariant(qel_CUtilSnkSeqWrite* snk, const qel_CToolImportScene& scene) {
  const qel_CToolImportModel& model = scene.GetModel();
  snk->BeginChunk();
  snk->WriteEntryStr("kind_set", model.kind.c_str());
  snk->WriteEntryFloat("prec", model.prec);
  if (model.has_uv) snk->WriteEntryInt("surf_chan", 0);
  snk->BeginEntry("family_array");
  for (const qel_CToolImportFamily& family : model.family_array) WriteFamily(snk, family);
  snk->EndEntry();
  snk->BeginEntry("vertex_array");
  // One record serves all vertices in turn. Each is computed, written and then overwritten, so the
  // full set with all its frames is never held in memory.
  qel_CToolImportVertex vert;
  for (int i = 0; i < model.vert_cnt; ++i) {
    scene.MakeVertex(i, vert);
    WriteVertex(snk, model, vert);
  }
  snk->EndEntry();
  snk->BeginEntry("face_array");
  // The vertex indices in the faces count through vertex_array, so the vertices must be written in
  // index order, without gaps.
  for (const qel_CToolImportFace& face : model.face_array) {
    snk->BeginChunk();
    snk->WriteEntryInt("family_idx", face.family_idx);
    snk->BeginEntry("vertex_idx_array");
    snk->WriteIntArray(face.vertex_idx_array.data(), static_cast<int>(face.vertex_idx_array.size()));
    snk->EndEntry();
    snk->EndChunk();
  }
  snk->EndEntry();
  snk->EndChunk();
}

}  // namespace

// Every BeginEntry and BeginChunk here needs its matching end in reverse order, also across the
// helpers, each of which closes whatever it opens.
void WriteSourceModel(qel_CUtilMsgHandler* handler, const qel_CToolImportScene& scene, const char* path, bool binary) {
  const qel_CToolImportModel& model = scene.GetModel();
  qel_CUtilFilesystem::CreateFileDirRec(handler, "", path);
  qel_CUtilPtr<qel_CUtilDestFile> file = qel_MakePtr<qel_CUtilDestFile>(handler, "", "", path, true, -1);
  qel_CUtilPtr<qel_CUtilSnkSeqWrite> snk =
      qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", file.Get(), binary ? qel_SNK_BINARY : qel_SNK_TEXT);
  snk->WriteEntryStr("format", kFormat);
  snk->BeginEntry("data");
  snk->BeginChunk();
  snk->BeginEntry("model_array");
  snk->BeginChunk();
  snk->WriteEntryStr("name", model.name.c_str());
  // Only a sampled model has more than one key. Its range is the first and last key time, such as
  // 0 and 2 seconds.
  if (model.key_array.size() > 1) {
    float aRange[2] = {model.key_array.front(), model.key_array.back()};
    WriteFloats(snk.Get(), "range", aRange, 2);
  }
  if (!model.bone_array.empty()) {
    snk->BeginEntry("bone_array");
    for (const qel_CToolImportBone& bone : model.bone_array) WriteBone(snk.Get(), bone);
    snk->EndEntry();
  }
  snk->BeginEntry("model_variant_array");
  WriteVariant(snk.Get(), scene);
  snk->EndEntry();
  snk->EndChunk();
  snk->EndEntry();
  snk->EndChunk();
  snk->EndEntry();
  // The writer is finished before the file is closed, since it still writes to that file.
  snk->Finish();
  file->Close();
}
