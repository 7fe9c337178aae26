// Conversion of a loaded scene into one model: mesh instances, families, skeleton and sampled frames.
#include "tool/import/tool_import.h"

#include <assimp/anim.h>
#include <assimp/scene.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <set>

#include "tool/chunk/tool_chunk_stderr.h"

namespace {

// ticks per second when the scene leaves it unset
constexpr double kDefaultTicksPerSecond = 25;
// per-frame matrices and weights are kept for the whole run: bounded so that a large
// frame count on a large skeleton fails instead of exhausting memory
constexpr long long kMaxFrameItems = 1ll << 22;

// bone influences a vertex keeps, as the runtime data carries
constexpr size_t kMaxInfluences = 4;

// Decal has no counterpart among the three result names and is treated as clamp. Plain wrap and
// values outside the listed ones take the default, so the result is never null.
const char* WrapOfMapMode(aiTextureMapMode mode) {
  switch (mode) {
    case aiTextureMapMode_Clamp:
    case aiTextureMapMode_Decal:
      return "clamp";
    case aiTextureMapMode_Mirror:
      return "mirror";
    default:
      return "wrap";
  }
}

// A polygon of n corners counts as n - 2 triangles, so a quad adds 2. Points and lines count 0,
// which also keeps the subtraction from going negative.
int PolygonTriCnt(const aiFace& face) { return face.mNumIndices >= 3 ? static_cast<int>(face.mNumIndices) - 2 : 0; }

// Decides whether a mesh gets an instance at all. It uses the same limit of three corners as
// CollectFaces, so every instance that is kept yields at least one face.
bool HasPolygons(const aiMesh* mesh) {
  for (unsigned f = 0; f < mesh->mNumFaces; ++f)
    if (mesh->mFaces[f].mNumIndices >= 3) return true;
  return false;
}

// the normal matrix up to a positive factor: the cofactor matrix, which is det · M^-T and
// stays defined for singular matrices
aiMatrix3x3 NormalMatrixOf(const aiMatrix4x4& m) {
  aiMatrix3x3 c;
  c.a1 = m.b2 * m.c3 - m.b3 * m.c2;
  c.a2 = m.b3 * m.c1 - m.b1 * m.c3;
  c.a3 = m.b1 * m.c2 - m.b2 * m.c1;
  c.b1 = m.a3 * m.c2 - m.a2 * m.c3;
  c.b2 = m.a1 * m.c3 - m.a3 * m.c1;
  c.b3 = m.a2 * m.c1 - m.a1 * m.c2;
  c.c1 = m.a2 * m.b3 - m.a3 * m.b2;
  c.c2 = m.a3 * m.b1 - m.a1 * m.b3;
  c.c3 = m.a1 * m.b2 - m.a2 * m.b1;
  float det = m.a1 * c.a1 + m.a2 * c.a2 + m.a3 * c.a3;
  // With a negative determinant, as from a mirroring node, the cofactor matrix points normals the
  // opposite way from M^-T. Flipping every sign leaves only a positive factor, which Normalized
  // removes in MakeVertex.
  if (det < 0)
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) c[r][k] = -c[r][k];
  return c;
}

// A zero vector is returned unchanged instead of being divided by zero, so a vertex with a zero
// normal keeps it.
aiVector3D Normalized(aiVector3D v) {
  float len = v.Length();
  return len > 0 ? v / len : v;
}

qel_CToolImportVec3 VecOf(const aiVector3D& v) { return {v.x, v.y, v.z}; }

// translation and rotation of a bind-pose matrix; scale and shear are dropped
void DecomposeBone(const aiMatrix4x4& m, qel_CToolImportBone& bone) {
  // The translation is stored before the axes are examined, so a bone with a degenerate axis still
  // keeps its position.
  bone.transl = {m.a4, m.b4, m.c4};
  // The axes are the columns of the matrix. Dividing each by its length removes the scale: a
  // column (0, 2, 0) becomes (0, 1, 0).
  aiVector3D aAxis[3] = {{m.a1, m.b1, m.c1}, {m.a2, m.b2, m.c2}, {m.a3, m.b3, m.c3}};
  for (aiVector3D& axis : aAxis) {
    float len = axis.Length();
    if (!(len > 0) || !std::isfinite(len)) return;  // degenerate: identity rotation
    axis /= len;
  }
  // A quaternion cannot express a reflection. When the axes form a left-handed set, the third is
  // turned round so that the matrix built below is a proper rotation.
  if ((aAxis[0] ^ aAxis[1]) * aAxis[2] < 0) aAxis[2] = -aAxis[2];
  aiMatrix3x3 r(aAxis[0].x, aAxis[1].x, aAxis[2].x, aAxis[0].y, aAxis[1].y, aAxis[2].y, aAxis[0].z, aAxis[1].z,
                aAxis[2].z);
  aiQuaternion q(r);
  q.Normalize();
  bone.quat[0] = q.x;
  bone.quat[1] = q.y;
  bone.quat[2] = q.z;
  bone.quat[3] = q.w;
}

// index of the key pair around t: the first key whose time is not below t
template <class Key>
unsigned FindKey(const Key* aKey, unsigned cnt, double t) {
  const Key* it = std::lower_bound(aKey, aKey + cnt, t, [](const Key& k, double time) { return k.mTime < time; });
  return static_cast<unsigned>(it - aKey);
}

// factor between keys a and b at time t, 0 when they coincide
template <class Key>
float BlendOf(const Key& a, const Key& b, double t) {
  // For keys at 10 and 20, t = 12.5 gives 0.25. The comparison also keeps the division away from a
  // zero time difference.
  return b.mTime > a.mTime ? static_cast<float>((t - a.mTime) / (b.mTime - a.mTime)) : 0.0f;
}

// Times before the first key or after the last hold that key's value, so nothing is extrapolated.
// Between two keys the value is linear. The default is used only when the channel has no keys of
// this kind.
aiVector3D SampleVec(const aiVectorKey* aKey, unsigned cnt, double t, aiVector3D def) {
  if (cnt == 0) return def;
  unsigned k = FindKey(aKey, cnt, t);
  if (k == 0) return aKey[0].mValue;
  if (k >= cnt) return aKey[cnt - 1].mValue;
  float f = BlendOf(aKey[k - 1], aKey[k], t);
  return aKey[k - 1].mValue + (aKey[k].mValue - aKey[k - 1].mValue) * f;
}

aiQuaternion SampleQuat(const aiQuatKey* aKey, unsigned cnt, double t, aiQuaternion def) {
  if (cnt == 0) return def;
  unsigned k = FindKey(aKey, cnt, t);
  if (k == 0) return aKey[0].mValue;
  if (k >= cnt) return aKey[cnt - 1].mValue;
  aiQuaternion q;
  // Rotations are interpolated spherically rather than per component, and the result is normalised
  // again so that rounding does not bring scale into the matrix built from it.
  aiQuaternion::Interpolate(q, aKey[k - 1].mValue, aKey[k].mValue, BlendOf(aKey[k - 1], aKey[k], t));
  return q.Normalize();
}

// Position, rotation and scale are sampled separately, as each has its own key array and times. A
// part without keys comes from the node's rest matrix, so a channel that only rotates keeps the
// node's own offset and scale.
aiMatrix4x4 SampleChannel(const aiNodeAnim* channel, const aiMatrix4x4& rest, double t) {
  aiVector3D rest_scale, rest_pos;
  aiQuaternion rest_rot;
  rest.Decompose(rest_scale, rest_rot, rest_pos);
  aiVector3D pos = SampleVec(channel->mPositionKeys, channel->mNumPositionKeys, t, rest_pos);
  aiQuaternion rot = SampleQuat(channel->mRotationKeys, channel->mNumRotationKeys, t, rest_rot);
  aiVector3D scale = SampleVec(channel->mScalingKeys, channel->mNumScalingKeys, t, rest_scale);
  return aiMatrix4x4(scale, rot, pos);
}

// morph weights of the anim meshes at t (cnt of them), 0 for a target no key names
void SampleMorph(const aiMeshMorphAnim* channel, double t, float* aWgh, unsigned cnt) {
  // The keys below only add to the weights, so the array has to start at zero. A key that names
  // the same target twice contributes the sum of both.
  std::fill(aWgh, aWgh + cnt, 0.0f);
  if (channel->mNumKeys == 0) return;
  unsigned k = FindKey(channel->mKeys, channel->mNumKeys, t);
  auto add = [&](const aiMeshMorphKey& key, float f) {
    for (unsigned j = 0; j < key.mNumValuesAndWeights; ++j)
      if (key.mValues[j] < cnt) aWgh[key.mValues[j]] += static_cast<float>(key.mWeights[j]) * f;
  };
  if (k == 0) return add(channel->mKeys[0], 1);
  if (k >= channel->mNumKeys) return add(channel->mKeys[channel->mNumKeys - 1], 1);
  // Both keys are added with complementary factors. If the first names only target 0 and the
  // second only target 1, each with weight 1, a factor of 0.25 gives 0.75 and 0.25. A target named
  // by just one of the two keys thus fades in or out.
  float f = BlendOf(channel->mKeys[k - 1], channel->mKeys[k], t);
  add(channel->mKeys[k - 1], 1 - f);
  add(channel->mKeys[k], f);
}

}  // namespace

// A node of the scene with its parent's index in the node array, -1 for the root. The matrix is
// the unanimated placement in model space; SampleFrames computes animated ones into its own array
// and leaves this one alone.
struct qel_CToolImportNode {
  const aiNode* node = nullptr;
  int parent = -1;
  aiMatrix4x4 global;
};

// One placement of a mesh by a node.
struct qel_CToolImportInst {
  // Points into the loaded scene, which keeps ownership. The vertex data is read through it each
  // time a vertex is made.
  const aiMesh* mesh = nullptr;
  int node_idx = 0;
  int vert_base = 0;
  std::vector<int> bone_idx_array;  // per mesh bone: its model bone
  // The bone numbers in these pairs index the mesh's own bones, not the model's. Skinning needs
  // them in that form to find the matrix at skin_base + bone, while bone_idx_array translates them
  // for output.
  std::vector<std::vector<std::pair<int, float>>> vert_bone_array;  // per vertex, when skinned
  int skin_base = 0;   // first of its bones' skin matrices in a frame
  int morph_base = 0;  // first of its anim meshes' weights in a frame
};

// Build runs once and fills the model's tables, but not its vertices. MakeVertex then computes one
// vertex at a time from the scene and the sampled matrices. The scene and the options are held
// without a copy, so both must outlive this object.
class qel_CToolImportSceneImpl {
 public:
  qel_CToolImportSceneImpl(qel_CUtilMsgHandler* handler, const qel_CToolImportOpt& opt, const aiScene* scene)
      : m_Handler(handler), m_Opt(opt), m_Scene(scene) {}

  void Build();
  void MakeVertex(int i, qel_CToolImportVertex& vert) const;

  qel_CToolImportModel m_Model;

 private:
  [[noreturn]] void Fail(const char* code, const char* text, const qel_CUtilStr& info = qel_CUtilStr()) const;
  void CollectNodes();
  void CollectInstances();
  void CollectFamilies();
  void CollectBones();
  // vertices of the instance with more than four influences, each cut to its four heaviest
  static int LimitInfluences(qel_CToolImportInst& inst);
  void CollectFaces();
  // the scene has an animation with a duration; else the model stays static, with a warning
  bool HasAnimation();
  void SampleFrames();

  qel_CUtilMsgHandler* m_Handler;
  const qel_CToolImportOpt& m_Opt;
  const aiScene* m_Scene;
  std::vector<qel_CToolImportNode> m_NodeArray;  // depth first, parents before children
  std::map<std::string, int> m_NodeByName;       // first node of each name
  std::vector<qel_CToolImportInst> m_InstArray;
  std::map<unsigned, int> m_FamilyByMtl;
  // per frame: the placement of every instance, the skin matrix of every instance bone
  // and the weight of every anim mesh
  std::vector<std::vector<aiMatrix4x4>> m_InstFrm;
  std::vector<std::vector<aiMatrix4x4>> m_SkinFrm;
  std::vector<std::vector<float>> m_MorphFrm;
};

// Callers rely on this not returning: the code after a failed check uses what was checked. The
// input path is passed as entry 0 of the message's values and info as entry 1, which is why the
// texts refer to \"[1]\".
void qel_CToolImportSceneImpl::Fail(const char* code, const char* text, const qel_CUtilStr& info) const {
  m_Handler->Throw(qel_CUtilMsg(code, text, {qel_CUtilStr(m_Opt.input.c_str()), info}));
}

void qel_CToolImportSceneImpl::Build() {
  m_Model.name = m_Opt.name.empty() ? ModelNameOf(m_Opt.input, std::string()) : m_Opt.name;
  m_Model.kind = m_Opt.kind;
  m_Model.prec = m_Opt.prec;
  if (!m_Scene->mRootNode) Fail("tool/import/tool_import_scene.no_mesh", "The scene has no polygon meshes.");
  // The order matters. Instances refer to node indices, families and bones are gathered from the
  // instances, and faces need both the vertex bases and the family numbers. Sampling comes last,
  // as it uses the skin_base that CollectBones assigns.
  CollectNodes();
  CollectInstances();
  CollectFamilies();
  CollectBones();
  CollectFaces();
  // Sampling divides by the frame count less one, so it needs at least two frames. Any smaller
  // count gives the static model without a warning.
  if (m_Opt.frames >= 2 && HasAnimation()) {
    SampleFrames();
  } else {
    // A static model has exactly one key, at time 0. MakeVertex takes its number of frames from
    // this array, so it must not stay empty.
    m_Model.key_array.assign(1, 0.0f);
  }
}

void qel_CToolImportSceneImpl::CollectNodes() {
  // iterative depth-first walk: hierarchies from files may be arbitrarily deep
  std::vector<std::pair<const aiNode*, int>> aStack{{m_Scene->mRootNode, -1}};
  while (!aStack.empty()) {
    auto [node, parent] = aStack.back();
    aStack.pop_back();
    qel_CToolImportNode rec;
    rec.node = node;
    rec.parent = parent;
    // The parent was recorded before its children were pushed, so its global matrix is already
    // final here.
    rec.global = parent < 0 ? node->mTransformation : m_NodeArray[parent].global * node->mTransformation;
    int idx = static_cast<int>(m_NodeArray.size());
    m_NodeArray.push_back(rec);
    // emplace leaves an existing entry alone, so with duplicate names the first node in
    // depth-first order is the one that channels and bones find.
    m_NodeByName.emplace(node->mName.C_Str(), idx);
    // The stack returns the last entry first, so children are pushed in reverse to be visited in
    // their original order. Testing before the decrement lets the unsigned counter stop at 0
    // without wrapping.
    for (unsigned c = node->mNumChildren; c-- > 0;) aStack.push_back({node->mChildren[c], idx});
  }
}

// Each use of a mesh by a node gets its own block of model vertices. A mesh of 100 vertices placed
// by two nodes takes, for example, 0 to 99 and 100 to 199. The bases therefore ascend in array
// order, which the search in MakeVertex depends on.
void qel_CToolImportSceneImpl::CollectInstances() {
  long long vert_cnt = 0;
  for (size_t n = 0; n < m_NodeArray.size(); ++n) {
    const aiNode* node = m_NodeArray[n].node;
    for (unsigned k = 0; k < node->mNumMeshes; ++k) {
      if (node->mMeshes[k] >= m_Scene->mNumMeshes) continue;
      const aiMesh* mesh = m_Scene->mMeshes[node->mMeshes[k]];
      if (!HasPolygons(mesh)) continue;
      qel_CToolImportInst inst;
      inst.mesh = mesh;
      inst.node_idx = static_cast<int>(n);
      // The cast cannot overflow, because the total was checked against INT_MAX after the previous
      // instance was added.
      inst.vert_base = static_cast<int>(vert_cnt);
      vert_cnt += mesh->mNumVertices;
      if (vert_cnt > INT_MAX) Fail("tool/import/tool_import_scene.too_big", "The scene has too many vertices.");
      m_InstArray.push_back(std::move(inst));
    }
  }
  if (m_InstArray.empty()) Fail("tool/import/tool_import_scene.no_mesh", "The scene has no polygon meshes.");
  m_Model.vert_cnt = static_cast<int>(vert_cnt);
}

void qel_CToolImportSceneImpl::CollectFamilies() {
  // Only materials used by an instance become families. The set removes duplicates and sorts them,
  // so materials 7, 2 and 7 give family 0 for material 2 and family 1 for material 7.
  std::set<unsigned> sMtl;
  for (const qel_CToolImportInst& inst : m_InstArray) {
    sMtl.insert(inst.mesh->mMaterialIndex);
    if (inst.mesh->GetNumUVChannels() > 0) m_Model.has_uv = true;
  }
  for (unsigned mtl_idx : sMtl) {
    m_FamilyByMtl[mtl_idx] = static_cast<int>(m_Model.family_array.size());
    qel_CToolImportFamily family;
    // A mesh may carry a material index the scene does not have. It still gets a family, with no
    // layers, so that the lookup in CollectFaces succeeds.
    if (mtl_idx < m_Scene->mNumMaterials) {
      const aiMaterial* mtl = m_Scene->mMaterials[mtl_idx];
      aiString name;
      if (mtl->Get(AI_MATKEY_NAME, name) == AI_SUCCESS) family.mtl = name.C_Str();
      for (int type = aiTextureType_NONE; type <= AI_TEXTURE_TYPE_MAX; ++type) {
        aiTextureType tex_type = static_cast<aiTextureType>(type);
        unsigned cnt = mtl->GetTextureCount(tex_type);
        for (unsigned t = 0; t < cnt; ++t) {
          aiString path;
          // The modes start as wrap, so a texture that states none comes out as wrap.
          aiTextureMapMode aMode[3] = {aiTextureMapMode_Wrap, aiTextureMapMode_Wrap, aiTextureMapMode_Wrap};
          if (mtl->GetTexture(tex_type, t, &path, nullptr, nullptr, nullptr, nullptr, aMode) != AI_SUCCESS) continue;
          family.layer_array.push_back(
              {NormalizeTexName(path.C_Str()), WrapOfMapMode(aMode[0]), WrapOfMapMode(aMode[1])});
        }
      }
    }
    m_Model.family_array.push_back(std::move(family));
  }
}

// Model bones are shared by name across all instances, while skin matrices are counted per
// instance bone. Two placements of a mesh with 20 bones thus give 20 model bones but 40 skin
// matrices a frame.
void qel_CToolImportSceneImpl::CollectBones() {
  std::map<std::string, int> mBoneByName;
  std::set<const aiMesh*> sWarned;  // one warning per mesh, however often it is placed
  int skin_cnt = 0;
  for (qel_CToolImportInst& inst : m_InstArray) {
    const aiMesh* mesh = inst.mesh;
    // Set even for an instance without bones, so that the bases stay the running sum of the bone
    // counts. SampleFrames lists the bones' nodes in the same order and indexes them by this base.
    inst.skin_base = skin_cnt;
    skin_cnt += static_cast<int>(mesh->mNumBones);
    if (mesh->mNumBones == 0) continue;
    const aiMatrix4x4& place = m_NodeArray[inst.node_idx].global;
    inst.vert_bone_array.resize(mesh->mNumVertices);
    for (unsigned b = 0; b < mesh->mNumBones; ++b) {
      const aiBone* bone = mesh->mBones[b];
      // The first instance that brings a bone name fixes its bind pose. Later ones only reuse the
      // index, even if their placement or offset matrix differs.
      auto [it, is_new] = mBoneByName.emplace(bone->mName.C_Str(), static_cast<int>(m_Model.bone_array.size()));
      if (is_new) {
        // bind pose in model space: the mesh's placement times the offset's inverse
        qel_CToolImportBone rec;
        rec.name = bone->mName.C_Str();
        aiMatrix4x4 offset = bone->mOffsetMatrix;
        // A singular offset matrix has no inverse. Such a bone is still added with its name, at
        // the record's default pose, so that the indices of the others hold.
        if (offset.Determinant() != 0) DecomposeBone(place * offset.Inverse(), rec);
        m_Model.bone_array.push_back(rec);
      }
      inst.bone_idx_array.push_back(it->second);
      for (unsigned w = 0; w < bone->mNumWeights; ++w) {
        const aiVertexWeight& vw = bone->mWeights[w];
        // Drops influences on vertices outside the mesh and weights that are zero, negative or not
        // a number. The index is checked before it is used on the per-vertex array.
        if (vw.mVertexId < mesh->mNumVertices && vw.mWeight > 0)
          inst.vert_bone_array[vw.mVertexId].push_back({static_cast<int>(b), vw.mWeight});
      }
    }
    int over_cnt = LimitInfluences(inst);
    if (over_cnt > 0 && sWarned.insert(mesh).second)
      m_Model.warn_array.push_back(qel_CUtilMsg(
          "tool/import/tool_import_scene.influences",
          "Mesh \"[1]\" has [2] with more than four bone influences: each keeps its four heaviest, renormalised.",
          {qel_CUtilStr(m_Opt.input.c_str()), qel_CUtilStr(mesh->mName.C_Str()),
           qel_CUtilStr(ToolCntText(over_cnt, "vertex", "vertices").c_str())}));
  }
}

// Vertices with four influences or fewer keep their weights as they are. For a larger set such as
// 0.4, 0.25, 0.15, 0.1, 0.06 and 0.04, the last two go and the rest are divided by 0.9, giving
// about 0.444, 0.278, 0.167 and 0.111.
int qel_CToolImportSceneImpl::LimitInfluences(qel_CToolImportInst& inst) {
  int over_cnt = 0;
  for (std::vector<std::pair<int, float>>& aWgh : inst.vert_bone_array) {
    if (aWgh.size() <= kMaxInfluences) continue;
    ++over_cnt;
    // heaviest first, the lower bone first among equals; then back in bone order
    std::stable_sort(aWgh.begin(), aWgh.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    aWgh.resize(kMaxInfluences);
    std::sort(aWgh.begin(), aWgh.end());
    float sum = 0;
    for (const auto& [b, w] : aWgh) sum += w;
    if (!std::isfinite(sum)) continue;  // an infinite weight has no share to scale to
    for (auto& [b, w] : aWgh) w /= sum;
  }
  return over_cnt;
}

void qel_CToolImportSceneImpl::CollectFaces() {
  for (const qel_CToolImportInst& inst : m_InstArray) {
    const aiMesh* mesh = inst.mesh;
    // Cannot miss: CollectFamilies entered the material index of every instance, valid or not.
    int family_idx = m_FamilyByMtl.at(mesh->mMaterialIndex);
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      const aiFace& face = mesh->mFaces[f];
      if (face.mNumIndices < 3) continue;
      qel_CToolImportFace rec;
      rec.family_idx = family_idx;
      rec.vertex_idx_array.reserve(face.mNumIndices);
      for (unsigned j = 0; j < face.mNumIndices; ++j) {
        // Checked here once for every corner that is written, so a face never refers to a vertex
        // of the next instance or beyond the model.
        if (face.mIndices[j] >= mesh->mNumVertices)
          Fail("tool/import/tool_import_scene.bad_index", "Mesh \"[1]\" has a face with a vertex index out of range.",
               qel_CUtilStr(mesh->mName.C_Str()));
        rec.vertex_idx_array.push_back(inst.vert_base + static_cast<int>(face.mIndices[j]));
      }
      m_Model.tri_cnt += PolygonTriCnt(face);
      m_Model.face_array.push_back(std::move(rec));
    }
  }
}

// Looks only at the first animation, the one SampleFrames uses.
bool qel_CToolImportSceneImpl::HasAnimation() {
  const char* why = nullptr;
  if (m_Scene->mNumAnimations == 0 || !m_Scene->mAnimations[0]) {
    // The negated comparison also catches a duration that is not a number, which a plain test for
    // zero or less would let through.
    why = "The scene has no animation: [1] frames were asked for, the model is static.";
  } else if (double duration = m_Scene->mAnimations[0]->mDuration; !(duration > 0) || !std::isfinite(duration)) {
    why = "The scene's first animation has no duration: [1] frames were asked for, the model is static.";
  }
  if (!why) return true;
  m_Model.warn_array.push_back(qel_CUtilMsg("tool/import/tool_import_scene.no_anim", why,
                                            {qel_CUtilStr(m_Opt.input.c_str()), StrOfInt(m_Opt.frames, 0, 0)}));
  return false;
}

void qel_CToolImportSceneImpl::SampleFrames() {
  const aiAnimation* anim = m_Scene->mAnimations[0];
  // Key times and the duration are in ticks. The rate is used only to turn them into seconds for
  // the model's keys.
  double tps = anim->mTicksPerSecond != 0 ? anim->mTicksPerSecond : kDefaultTicksPerSecond;
  double duration = anim->mDuration;

  int frm_cnt = m_Opt.frames;
  long long skin_cnt = 0, morph_cnt = 0;
  for (qel_CToolImportInst& inst : m_InstArray) {
    skin_cnt += inst.mesh->mNumBones;
    inst.morph_base = static_cast<int>(morph_cnt);
    morph_cnt += inst.mesh->mNumAnimMeshes;
  }
  // The product is formed in 64 bits before anything is allocated. With 10 instances and 200
  // bones, 1000 frames need 210,000 items and pass, while 20,000 frames need 4,200,000 and exceed
  // the limit of 4,194,304. Passing also bounds the totals well within int, which the morph bases
  // above are cast to.
  if (static_cast<long long>(frm_cnt) * (static_cast<long long>(m_InstArray.size()) + skin_cnt + morph_cnt) >
      kMaxFrameItems)
    Fail("tool/import/tool_import_scene.too_many_frames", "[1] frames are too many for this scene.",
         StrOfInt(frm_cnt, 0, 0));

  // channels by node, morph channels by the name of the node (or mesh) they move
  std::vector<const aiNodeAnim*> aChannel(m_NodeArray.size(), nullptr);
  for (unsigned c = 0; c < anim->mNumChannels; ++c) {
    auto it = m_NodeByName.find(anim->mChannels[c]->mNodeName.C_Str());
    // If several channels name the same node, the first one is kept.
    if (it != m_NodeByName.end() && !aChannel[it->second]) aChannel[it->second] = anim->mChannels[c];
  }
  std::vector<const aiMeshMorphAnim*> aMorph(m_InstArray.size(), nullptr);
  for (size_t k = 0; k < m_InstArray.size(); ++k) {
    const qel_CToolImportInst& inst = m_InstArray[k];
    // The search stops at the first morph channel whose name fits either the node or the mesh. A
    // channel named after the mesh therefore drives every placement of it that no earlier channel
    // matched.
    for (unsigned c = 0; c < anim->mNumMorphMeshChannels && !aMorph[k]; ++c) {
      const aiString& name = anim->mMorphMeshChannels[c]->mName;
      if (name == m_NodeArray[inst.node_idx].node->mName || name == inst.mesh->mName)
        aMorph[k] = anim->mMorphMeshChannels[c];
    }
  }
  std::vector<int> aBoneNode;  // per instance bone: its node, -1 when none has its name
  for (const qel_CToolImportInst& inst : m_InstArray)
    for (unsigned b = 0; b < inst.mesh->mNumBones; ++b) {
      auto it = m_NodeByName.find(inst.mesh->mBones[b]->mName.C_Str());
      aBoneNode.push_back(it == m_NodeByName.end() ? -1 : it->second);
    }

  std::vector<aiMatrix4x4> aGlobal(m_NodeArray.size());
  m_InstFrm.resize(frm_cnt);
  m_SkinFrm.resize(frm_cnt);
  m_MorphFrm.resize(frm_cnt);
  for (int f = 0; f < frm_cnt; ++f) {
    // The frames are spread evenly and include both ends. For a duration of 50 ticks at 25 ticks
    // per second, 5 frames fall on ticks 0, 12.5, 25, 37.5 and 50, stored as 0, 0.5, 1, 1.5 and 2
    // seconds.
    double t = duration * f / (frm_cnt - 1);
    m_Model.key_array.push_back(static_cast<float>(t / tps));
    for (size_t n = 0; n < m_NodeArray.size(); ++n) {
      const qel_CToolImportNode& rec = m_NodeArray[n];
      aiMatrix4x4 local = aChannel[n] ? SampleChannel(aChannel[n], rec.node->mTransformation, t)
                                      : rec.node->mTransformation;
      // One pass is enough because parents come before children in the node array, so the parent's
      // matrix already belongs to this frame.
      aGlobal[n] = rec.parent < 0 ? local : aGlobal[rec.parent] * local;
    }
    std::vector<aiMatrix4x4>& aInst = m_InstFrm[f];
    std::vector<aiMatrix4x4>& aSkin = m_SkinFrm[f];
    std::vector<float>& aWgh = m_MorphFrm[f];
    aSkin.resize(static_cast<size_t>(skin_cnt));
    aWgh.assign(static_cast<size_t>(morph_cnt), 0.0f);
    for (size_t k = 0; k < m_InstArray.size(); ++k) {
      const qel_CToolImportInst& inst = m_InstArray[k];
      aInst.push_back(aGlobal[inst.node_idx]);
      for (unsigned b = 0; b < inst.mesh->mNumBones; ++b) {
        int node = aBoneNode[inst.skin_base + b];
        // The offset takes a vertex from mesh space to bone space, and the bone node's matrix
        // takes it on to model space, so the instance's placement is not applied as well. A bone
        // without a node moves its vertices rigidly with the instance.
        aSkin[inst.skin_base + b] =
            node < 0 ? aGlobal[inst.node_idx] : aGlobal[node] * inst.mesh->mBones[b]->mOffsetMatrix;
      }
      if (aMorph[k]) SampleMorph(aMorph[k], t, &aWgh[inst.morph_base], inst.mesh->mNumAnimMeshes);
    }
  }
}

// The index must lie in 0 to vert_cnt - 1, and Build must have finished. The caller may pass the
// same record again: the arrays are cleared or resized here, and the colour is meaningful only
// while has_color is set.
void qel_CToolImportSceneImpl::MakeVertex(int i, qel_CToolImportVertex& vert) const {
  // Finds the first instance that starts after i, so the one before it holds the vertex. With
  // bases 0, 100 and 250, i = 100 stops at 250 and picks base 100, local vertex 0.
  auto it = std::upper_bound(m_InstArray.begin(), m_InstArray.end(), i,
                             [](int v, const qel_CToolImportInst& inst) { return v < inst.vert_base; });
  const qel_CToolImportInst& inst = *(it - 1);
  const aiMesh* mesh = inst.mesh;
  unsigned v = static_cast<unsigned>(i - inst.vert_base);
  size_t inst_idx = static_cast<size_t>(it - 1 - m_InstArray.begin());

  vert.has_color = mesh->HasVertexColors(0);
  if (vert.has_color) {
    const aiColor4D& c = mesh->mColors[0][v];
    vert.coloralpha[0] = c.r;
    vert.coloralpha[1] = c.g;
    vert.coloralpha[2] = c.b;
    vert.coloralpha[3] = c.a;
  }
  vert.tex_coord.clear();
  for (unsigned s = 0; s < mesh->GetNumUVChannels(); ++s) {
    vert.tex_coord.push_back(mesh->mTextureCoords[s][v].x);
    vert.tex_coord.push_back(mesh->mTextureCoords[s][v].y);
  }

  // weights by model bone, merged where two mesh bones share a name
  vert.has_bones = mesh->mNumBones > 0;
  vert.bone_wgh.clear();
  float wgh_sum = 0;
  if (vert.has_bones) {
    for (const auto& [b, w] : inst.vert_bone_array[v]) {
      vert.bone_wgh.push_back({inst.bone_idx_array[b], w});
      wgh_sum += w;
    }
    // Sorting brings equal model bones together so that the loop can merge them in place. If two
    // mesh bones both map to model bone 3 with 0.25 and 0.5, one entry of 0.75 remains. The write
    // position never passes the read position.
    std::sort(vert.bone_wgh.begin(), vert.bone_wgh.end());
    size_t out = 0;
    for (size_t k = 0; k < vert.bone_wgh.size(); ++k) {
      if (out > 0 && vert.bone_wgh[out - 1].first == vert.bone_wgh[k].first)
        vert.bone_wgh[out - 1].second += vert.bone_wgh[k].second;
      else
        vert.bone_wgh[out++] = vert.bone_wgh[k];
    }
    vert.bone_wgh.resize(out);
  }

  bool has_normal = mesh->HasNormals();
  size_t frm_cnt = m_Model.key_array.size();
  vert.point_frm.resize(frm_cnt);
  // An empty array tells the writer that the mesh has no normals.
  vert.normal_frm.resize(has_normal ? frm_cnt : 0);
  for (size_t f = 0; f < frm_cnt; ++f) {
    aiVector3D p = mesh->mVertices[v];
    aiVector3D n = has_normal ? mesh->mNormals[v] : aiVector3D();
    aiMatrix4x4 m;
    // No sampled frames means a static model: the vertex gets only the node's rest placement,
    // without morphing or skinning.
    if (m_InstFrm.empty()) {
      m = m_NodeArray[inst.node_idx].global;
    } else {
      const std::vector<float>& aWgh = m_MorphFrm[f];
      for (unsigned k = 0; k < mesh->mNumAnimMeshes; ++k) {
        const aiAnimMesh* target = mesh->mAnimMeshes[k];
        float w = aWgh[inst.morph_base + k];
        if (w == 0 || !target) continue;
        // The difference is taken from the mesh's base position, not from the running sum, so the
        // order of the targets does not matter. A base x of 1 and a target x of 3 at weight 0.5
        // give 2.
        if (target->mVertices) p += (target->mVertices[v] - mesh->mVertices[v]) * w;
        if (has_normal && target->mNormals) n += (target->mNormals[v] - mesh->mNormals[v]) * w;
      }
      // A vertex without influences, in a mesh with or without bones, follows its instance's
      // placement instead of collapsing under a zero matrix.
      if (wgh_sum > 0) {
        // linear blend skinning with the weights scaled to sum 1
        m = aiMatrix4x4(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        for (const auto& [b, w] : inst.vert_bone_array[v]) {
          aiMatrix4x4 s = m_SkinFrm[f][inst.skin_base + b];
          float k = w / wgh_sum;
          for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) m[r][c] += s[r][c] * k;
        }
      } else {
        m = m_InstFrm[f][inst_idx];
      }
    }
    vert.point_frm[f] = VecOf(m * p);
    // The normal gets the same blended matrix as the point, through its cofactors, so that it
    // stays perpendicular to the surface under uneven scale.
    if (has_normal) vert.normal_frm[f] = VecOf(Normalized(NormalMatrixOf(m) * n));
  }
}

qel_CToolImportScene::qel_CToolImportScene(qel_CUtilMsgHandler* handler, const qel_CToolImportOpt& opt,
                                           const aiScene* scene)
    : m_Impl(std::make_unique<qel_CToolImportSceneImpl>(handler, opt, scene)) {
  // All checks and table building happen in the constructor, so a scene object that exists has a
  // complete model. A failure leaves as an exception.
  m_Impl->Build();
}

// Defined here because destroying the unique_ptr needs the complete implementation class, which
// only this source file has.
qel_CToolImportScene::~qel_CToolImportScene() = default;

const qel_CToolImportModel& qel_CToolImportScene::GetModel() const { return m_Impl->m_Model; }

void qel_CToolImportScene::MakeVertex(int i, qel_CToolImportVertex& vert) const { m_Impl->MakeVertex(i, vert); }
