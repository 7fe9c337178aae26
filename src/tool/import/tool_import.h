// Shared types and operations of the scene importer, grouped by the source that defines them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/util_msg.h"

struct aiScene;

// ---------------------------------------------------------------------------
// Options (tool_import.cpp).

struct qel_CToolImportOpt {
  std::string input;
  std::string output;
  bool binary = false;
  std::string name;  // empty: the input's base name
  std::string name_root;  // not empty: the name is the input's path below it, without suffix
  std::string kind = "visual";
  float prec = 0;
  int frames = 0;  // 0: the bind pose only; else at least 2
  bool gen_normals = false;  // smooth normals for meshes without
  float crease_angle = 60;   // degrees: faces meeting at a larger angle keep a hard edge
  bool gen_uv = false;       // texture coordinates from non-UV mappings
};

// ---------------------------------------------------------------------------
// Source model built from a scene (tool_import_scene.cpp).

struct qel_CToolImportVec3 {
  float x = 0, y = 0, z = 0;
};

struct qel_CToolImportLayer {
  std::string tex_name;
  std::string wrap_x;
  std::string wrap_y;
};

struct qel_CToolImportFamily {
  std::string mtl;
  std::vector<qel_CToolImportLayer> layer_array;
};

struct qel_CToolImportBone {
  std::string name;
  qel_CToolImportVec3 transl;
  float quat[4] = {0, 0, 0, 1};  // x y z w
};

// One vertex with its frames; colour and texture coordinates are the same in every frame.
struct qel_CToolImportVertex {
  std::vector<qel_CToolImportVec3> point_frm;
  std::vector<qel_CToolImportVec3> normal_frm;  // empty without normals
  bool has_color = false;
  float coloralpha[4] = {0, 0, 0, 0};
  std::vector<float> tex_coord;               // u v per set
  bool has_bones = false;                     // the vertex's mesh is skinned
  std::vector<std::pair<int, float>> bone_wgh;  // ascending by bone index
};

struct qel_CToolImportFace {
  int family_idx = 0;
  std::vector<int> vertex_idx_array;
};

// The model's single variant and its skeleton. Vertices are made on demand by
// qel_CToolImportScene::MakeVertex, so that animated frames need no copy of the whole mesh.
struct qel_CToolImportModel {
  std::string name;
  std::string kind;
  float prec = 0;
  bool has_uv = false;
  std::vector<float> key_array;  // seconds; one 0 for the bind pose
  std::vector<qel_CToolImportBone> bone_array;
  std::vector<qel_CToolImportFamily> family_array;
  std::vector<qel_CToolImportFace> face_array;
  int vert_cnt = 0;
  long long tri_cnt = 0;  // triangles the polygons fan into
  std::vector<qel_CUtilMsg> warn_array;  // what was changed or left out, for the driver to report
};

class qel_CToolImportSceneImpl;

// Conversion of a loaded scene. Failures (no polygon meshes, counts that do not fit) are
// reported with kind 3 naming the input file and thrown. Frames asked of a scene without
// animation give the bind pose, and vertices with more than four bone influences keep the
// four heaviest, renormalised; both are said in the model's warn_array.
class qel_CToolImportScene {
 public:
  qel_CToolImportScene(qel_CUtilMsgHandler* handler, const qel_CToolImportOpt& opt, const aiScene* scene);
  ~qel_CToolImportScene();
  qel_CToolImportScene(const qel_CToolImportScene&) = delete;
  qel_CToolImportScene& operator=(const qel_CToolImportScene&) = delete;

  const qel_CToolImportModel& GetModel() const;
  // vertex i (0 to vert_cnt - 1) with one frame per key
  void MakeVertex(int i, qel_CToolImportVertex& vert) const;

 private:
  std::unique_ptr<qel_CToolImportSceneImpl> m_Impl;
};

// The model name for the input: its path below root without its last suffix ("props/crate"
// for root/props/crate.obj), or its file name without suffix when root is empty; empty when
// the input is not below root.
std::string ModelNameOf(const std::string& input, const std::string& root);
// A texture name as a runtime loader looks it up: backslashes read as "/", "." segments and
// repeated "/" removed; relative names stay relative to the asset.
std::string NormalizeTexName(const std::string& name);

// ---------------------------------------------------------------------------
// Output (tool_import_write.cpp).

// Writes the model as a source model file at the path (text or binary chunk encoding),
// committed only when everything was written; failures are thrown by the file layer.
void WriteSourceModel(qel_CUtilMsgHandler* handler, const qel_CToolImportScene& scene, const char* path, bool binary);
