// Source model reader: models from a chunk file, polygons cut into triangles sharing vertex
// records, and every vertex of a variant resampled onto the variant's ascending key list.
#include "tool/prep/tool_prep.h"
#include "tool/prep/tool_prep_source.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr const char* kFormat = "trelvox_model_5";
// only keys strictly between the lowest and the highest finite float become frame keys
constexpr float kLowestKey = -3.4028235e38f;
constexpr float kHighestKey = 3.4028235e38f;
// pending keys are merged once they outnumber the merged ones (and at least this many wait)
constexpr size_t kKeyMergeMin = 64;
// Resampling gives every vertex of a variant a frame per key of the variant, so a small file
// whose vertices each bring a key of their own asks for vertices x keys frames. The frame data
// the reader makes is held to this many bytes per byte of the source file, all variants
// together: a frame stored in the file takes more bytes than its copy in memory, so only
// vertices spread over keys they do not have come near the limit.
constexpr uint64_t kFrameBytesPerFileByte = 64;
// and to this many bytes more, so that a small file of static vertices beside a long animated
// one still reads (1,000 vertices on 1,000 keys take 40 MB)
constexpr uint64_t kFrameBytesBase = uint64_t(64) << 20;
// bytes of one resampled frame of a vertex, and of each of its texture-coordinate sets
constexpr uint64_t kVertFrameBytes = 2 * sizeof(qel_CToolPrepVec3) + sizeof(qel_CToolPrepVec4);
constexpr uint64_t kTexFrameBytes = sizeof(qel_CToolPrepVec2);

bool IsKey(const qel_CUtilStr& key, std::string_view name) { return key.GetView() == name; }

qel_CUtilCoStr PoolStrOf(qel_CUtilMemPool* pool, const qel_CUtilStr& s) {
  return qel_CUtilMemPoolStr::Alloc(pool, s.GetChars(), s.GetLen());
}

template <class F>
F FrmOfRange(qel_CUtilMemPool* pool, const typename F::Elem* elem, int n) {
  auto* rec = qel_ToolPrepNewFrmRec<typename F::Elem>(pool, n);
  for (int i = 0; i < n; ++i) rec->elem_array.InsertBack(pool, elem[i]);
  return F(rec);
}

template <class F>
F FrmOfFill(qel_CUtilMemPool* pool, const typename F::Elem& elem, int n) {
  auto* rec = qel_ToolPrepNewFrmRec<typename F::Elem>(pool, n);
  for (int i = 0; i < n; ++i) rec->elem_array.InsertBack(pool, elem);
  return F(rec);
}

float Lerp(float a, float b, float f) { return a + (b - a) * f; }
qel_CToolPrepVec2 Lerp(const qel_CToolPrepVec2& a, const qel_CToolPrepVec2& b, float f) {
  return {Lerp(a.x, b.x, f), Lerp(a.y, b.y, f)};
}
qel_CToolPrepVec3 Lerp(const qel_CToolPrepVec3& a, const qel_CToolPrepVec3& b, float f) {
  return {Lerp(a.x, b.x, f), Lerp(a.y, b.y, f), Lerp(a.z, b.z, f)};
}
qel_CToolPrepVec4 Lerp(const qel_CToolPrepVec4& a, const qel_CToolPrepVec4& b, float f) {
  return {Lerp(a.x, b.x, f), Lerp(a.y, b.y, f), Lerp(a.z, b.z, f), Lerp(a.w, b.w, f)};
}

// Where a resampled frame comes from: frame a alone (b < 0), or a blended towards b by f.
struct FrmPick {
  int a = 0;
  int b = -1;
  float f = 0;
  template <class E>
  E Of(const qel_CToolPrepFrm<E>& v) const {
    return b < 0 ? v.GetFrmAt(a) : Lerp(v.GetFrmAt(a), v.GetFrmAt(b), f);
  }
};

// The distinct keys of a variant, ascending, as the repeated search for the least key above
// the previous one finds them: NaN and keys at or beyond the finite extremes are never taken,
// and of +0 and -0 the one met first stands for both.
class qel_CToolPrepLoadKeySet {
 public:
  void Clear() {
    m_Sorted.clear();
    m_Pending.clear();
    m_Cursor = 0;
    m_ZeroSeen = false;
    m_ZeroNeg = false;
  }
  void Add(float k) {
    if (!(k > kLowestKey && k < kHighestKey)) return;
    if (k == 0 && !m_ZeroSeen) {
      m_ZeroSeen = true;
      m_ZeroNeg = std::signbit(k);
    }
    // vertices mostly repeat one key sequence: try the slot after the last hit first
    if (m_Cursor < m_Sorted.size() && m_Sorted[m_Cursor] == k) {
      ++m_Cursor;
      return;
    }
    auto it = std::lower_bound(m_Sorted.begin(), m_Sorted.end(), k);
    if (it != m_Sorted.end() && *it == k) {
      m_Cursor = static_cast<size_t>(it - m_Sorted.begin()) + 1;
      return;
    }
    m_Pending.push_back(k);
    if (m_Pending.size() > std::max(m_Sorted.size(), kKeyMergeMin)) Merge();
  }
  const std::vector<float>& Finish() {
    Merge();
    auto it = std::lower_bound(m_Sorted.begin(), m_Sorted.end(), 0.0f);
    if (it != m_Sorted.end() && *it == 0) *it = m_ZeroNeg ? -0.0f : 0.0f;
    return m_Sorted;
  }

 private:
  void Merge() {
    if (m_Pending.empty()) return;
    std::sort(m_Pending.begin(), m_Pending.end());
    m_Merged.clear();
    std::merge(m_Sorted.begin(), m_Sorted.end(), m_Pending.begin(), m_Pending.end(), std::back_inserter(m_Merged));
    m_Merged.erase(std::unique(m_Merged.begin(), m_Merged.end()), m_Merged.end());
    m_Sorted.swap(m_Merged);
    m_Pending.clear();
    m_Cursor = 0;
  }

  std::vector<float> m_Sorted, m_Pending, m_Merged;
  size_t m_Cursor = 0;
  bool m_ZeroSeen = false;
  bool m_ZeroNeg = false;
};

struct qel_CToolPrepLoadHas {
  bool bones = false;
  bool normal = false;
  bool coloralpha = false;
};

// An animated source vertex (two frames or more) until the variant's keys are known; its
// texture-coordinate sets are tex_cnt entries of the reader's list from tex_begin.
struct qel_CToolPrepLoadVert {
  qel_CToolPrepVertex* vert = nullptr;
  qel_CToolPrepFrmFloat key;
  qel_CToolPrepFrmVec3 point;
  qel_CToolPrepFrmVec3 normal;
  qel_CToolPrepFrmVec4 coloralpha;
  int tex_begin = 0;
  int tex_cnt = 0;
};

// A polygon: idx_cnt vertex indices of the reader's index list from idx_begin.
struct qel_CToolPrepLoadFace {
  int family_idx = -1;
  size_t idx_begin = 0;
  size_t idx_cnt = 0;
};

struct qel_CToolPrepLoadSphere {
  int family_idx = 0;
  qel_CToolPrepVec3 center;
  float radius = 0;
};

struct qel_CToolPrepLoadCapsule {
  int family_idx = 0;
  qel_CToolPrepVec3 start;
  qel_CToolPrepVec3 end;
  float radius = 0;
};

struct qel_CToolPrepLoadBox {
  int family_idx = 0;
  qel_CToolPrepVec3 center;
  qel_CToolPrepQuat quat;
  qel_CToolPrepVec3 locextend;
};

using qel_CToolPrepBoneArray = qel_CUtilMemPoolArray<qel_CToolPrepBone*>;

qel_CUtilMsg FormatMsg(const qel_CUtilStr& stream_name, const qel_CUtilStr& format) {
  return qel_CUtilMsg("tool/prepare/tool_prep_load.format", "Found format \"[2]\" instead of '[1]'.",
                      {stream_name, qel_CUtilStr(kFormat), format});
}

qel_CUtilMsg NoFormatMsg(const qel_CUtilStr& stream_name) {
  return qel_CUtilMsg("tool/prepare/tool_prep_load.no_format", "No format \"[1]\".", {stream_name, qel_CUtilStr(kFormat)});
}

// A variant's place in its model's list: ascending by rank, then by file position.
struct VariantOrder {
  qel_CToolPrepVariant* variant = nullptr;
  float rank = 0;
  int serial = 0;
  bool operator<(const VariantOrder& o) const { return rank < o.rank || (!(o.rank < rank) && serial < o.serial); }
};

// The reading context: handler, sequential reader and the walk's place in the file, the pool
// of the model being read, and the scratch of the variant being read (reused from variant to
// variant and from model to model, none of it in the pool).
class qel_CToolPrepLoad : public qel_CToolPrepSourceWalk {
 public:
  qel_CToolPrepLoad(qel_CUtilMsgHandler* handler, qel_CUtilInStream* stream)
      : m_MsgHandler(handler),
        m_Snk(qel_CUtilSnkWork::CreateSeqReadStreamSimple(nullptr, "", stream, true)),
        m_In(m_Snk.Get()),
        m_StreamName(qel_CUtilStream::GetNameOf(stream)),
        m_StreamSize(stream ? stream->GetSize() : 0),
        m_FrameBytesLeft(kFrameBytesPerFileByte * m_StreamSize + kFrameBytesBase) {}

  Step Next() override;
  qel_CToolPrepModel* ReadModel(qel_CUtilMemPool* pool, qel_CUtilMemPool* bulk) override;
  void SkipModel() override;
  qel_CUtilPtr<qel_CToolPrepSourceWalk> ForkModel(qel_CUtilMsgHandler* handler) const override;
  uint64_t GetModelByteOffset() const override { return m_In->GetByteOffset(); }
  uint64_t GetModelByteCnt() const override { return m_In->GetRestByteCnt(); }
  int GetModelChunkCnt() const override { return m_ModelChunkCnt; }
  uint64_t GetFrameBytesLeft() const override { return m_FrameBytesLeft; }
  void SetFrameBytesLeft(uint64_t left) override { m_FrameBytesLeft = left; }

 private:
  // where the walk stands: at the top level, inside a data chunk, inside its model_array
  // entry (chunk m_ChunkIdx of a run of m_ChunkCnt), inside a model chunk, or past the end
  enum Level { LEVEL_TOP, LEVEL_DATA, LEVEL_ARRAY, LEVEL_MODEL, LEVEL_END };

  // calls step once inside every chunk value of the current entry
  template <class StepFn>
  void ForEachChunk(StepFn step) {
    for (int n; (n = m_In->GetRestChunkCnt()) > 0;) {
      for (int i = 0; i < n; ++i) {
        m_In->BeginChunk();
        step();
        m_In->EndChunk();
      }
    }
  }
  qel_CToolPrepVec3 ReadVec3() {
    qel_CToolPrepVec3 v;
    v.x = m_In->ReadFloat();
    v.y = m_In->ReadFloat();
    v.z = m_In->ReadFloat();
    return v;
  }
  qel_CToolPrepVec4 ReadVec4() {
    qel_CToolPrepVec4 v;
    v.x = m_In->ReadFloat();
    v.y = m_In->ReadFloat();
    v.z = m_In->ReadFloat();
    v.w = m_In->ReadFloat();
    return v;
  }
  qel_CToolPrepQuat ReadQuat() {
    qel_CToolPrepVec4 v = ReadVec4();
    return {v.x, v.y, v.z, v.w};
  }

  qel_CToolPrepModel* ReadModelChunk();
  void DropScratch();
  // records in the bulk pool, their serials from the model's pool
  qel_CToolPrepVertex* NewVertex() {
    qel_CToolPrepVertex* v = qel_PoolNew<qel_CToolPrepVertex>(m_Bulk);
    v->serial = m_Pool->NextSerial();
    return v;
  }
  qel_CToolPrepFace* NewFace() {
    qel_CToolPrepFace* f = qel_PoolNew<qel_CToolPrepFace>(m_Bulk);
    f->serial = m_Pool->NextSerial();
    return f;
  }
  qel_CToolPrepBone* ReadBone();
  qel_CToolPrepVariant* ReadVariant(const qel_CToolPrepBoneArray* bones);
  qel_CToolPrepFamily* ReadFamily();
  qel_CToolPrepLayer* ReadLayer();
  void ReadLoadVert(qel_CToolPrepLoadHas& has, const qel_CToolPrepBoneArray* bones);
  void ReadFrame(qel_CToolPrepLoadHas& has);
  void ReadLoadFace();
  void ReadSphere();
  void ReadCapsule();
  void ReadBox();
  qel_CToolPrepFrmFloat CollectKeys();
  void TakeFrameBytes(int key_cnt);
  void TakeTexPadBytes(int frm_cnt, int set_cnt);
  void ResampleVert(const qel_CToolPrepLoadVert& load_vert, const qel_CToolPrepFrmFloat& key_func);
  qel_CToolPrepBoneWghMap* BoneWghMapOf(const qel_CToolPrepBoneArray* bones);
  qel_CToolPrepFamily* FamilyAt(int idx) const {
    return idx >= 0 && static_cast<size_t>(idx) < m_aFamily.size() ? m_aFamily[static_cast<size_t>(idx)] : nullptr;
  }
  int VertCnt() const { return static_cast<int>(m_aVert.size()); }
  qel_CToolPrepVertex* FaceVertAt(size_t face_pos, int idx) const {
    if (idx < 0 || idx >= VertCnt()) ThrowFaceIdx(face_pos, idx);
    return m_aVert[static_cast<size_t>(idx)];
  }
  [[noreturn]] void ThrowFaceIdx(size_t face_pos, int idx) const;
  void BuildFaces(qel_CToolPrepVariant* variant);
  void BuildPrims(qel_CToolPrepVariant* variant);

  qel_CUtilPtr<qel_CUtilMsgHandler> m_MsgHandler;
  qel_CUtilPtr<qel_CUtilSnkSeqRead> m_Snk;
  qel_CUtilSnkSeqRead* m_In;
  qel_CUtilStr m_StreamName;
  size_t m_StreamSize;
  uint64_t m_FrameBytesLeft;  // what resampling may still make, for the whole file
  qel_CUtilMemPool* m_Pool = nullptr;  // while a model is read
  qel_CUtilMemPool* m_Bulk = nullptr;  // its vertices and faces, their lists and frames

  Level m_Level = LEVEL_TOP;
  int m_ChunkCnt = 0;
  int m_ChunkIdx = 0;
  int m_ModelChunkCnt = 0;
  qel_CUtilStr m_Format;
  bool m_HasData = false;

  // where the reader is, for messages: the model (its name as far as read) and the
  // variant, by file position
  const qel_CToolPrepModel* m_Model = nullptr;
  int m_ModelPos = -1;
  int m_VariantPos = -1;

  // the variant being read
  std::vector<qel_CToolPrepFamily*> m_aFamily;
  std::vector<qel_CToolPrepVertex*> m_aVert;  // off the pool: it outlives the model's pool frame
  std::vector<int> m_VertLoad;  // per vertex: its entry of m_aLoadVert, -1 when final as read
  std::vector<qel_CToolPrepLoadVert> m_aLoadVert;
  std::vector<qel_CToolPrepFrmVec2> m_aLoadTex;
  std::vector<qel_CToolPrepLoadFace> m_aLoadFace;
  std::vector<int> m_aFaceIdx;
  std::vector<qel_CToolPrepLoadSphere> m_aLoadSphere;
  std::vector<qel_CToolPrepLoadCapsule> m_aLoadCapsule;
  std::vector<qel_CToolPrepLoadBox> m_aLoadBox;
  qel_CToolPrepLoadKeySet m_KeySet;

  // the vertex being read: its frames, texture-coordinate sets frame by frame, bone pairs
  std::vector<float> m_FrmKey;
  std::vector<qel_CToolPrepVec3> m_FrmPoint;
  std::vector<qel_CToolPrepVec3> m_FrmNormal;
  std::vector<qel_CToolPrepVec4> m_FrmColorAlpha;
  std::vector<int> m_FrmTexCnt;
  std::vector<qel_CToolPrepVec2> m_FrmTex;
  std::vector<qel_CToolPrepVec2> m_TexCoordFrm;  // sets of the frame being read
  std::vector<float> m_FloatTmp;
  std::vector<int> m_BoneIdxArray;
  std::vector<float> m_BoneWghArray;
  std::vector<std::pair<int, size_t>> m_BonePair;  // bone index, position of its weight
  std::vector<qel_CToolPrepFrmArray<qel_CToolPrepVec2>*> m_TexSetRec;
};

// The calls on the reader are those of one pass through the file reading every model, so a
// failure comes where that pass would meet it.
qel_CToolPrepSourceWalk::Step qel_CToolPrepLoad::Next() {
  assert(m_Level != LEVEL_MODEL);
  for (;;) {
    switch (m_Level) {
      case LEVEL_TOP:
        if (m_In->GetRestEntryCnt() == 0) {
          m_In->Finish();
          m_Level = LEVEL_END;
          if (!m_HasData) qel_CUtilMsgHandler::ThrowOf(m_MsgHandler.Get(), NoFormatMsg(m_StreamName));
          return STEP_END;
        }
        if (const qel_CUtilStr key = m_In->ReadKey(); IsKey(key, "data")) {
          m_In->BeginChunk();
          if (!(m_Format == kFormat)) qel_CUtilMsgHandler::ThrowOf(m_MsgHandler.Get(), FormatMsg(m_StreamName, m_Format));
          m_HasData = true;
          m_ModelPos = -1;
          m_Level = LEVEL_DATA;
          return STEP_DATA;
        } else if (IsKey(key, "format")) {
          m_Format = m_In->ReadStr();
        }
        m_In->EndEntry();
        break;
      case LEVEL_DATA:
        if (m_In->GetRestEntryCnt() == 0) {
          m_In->EndChunk();
          m_In->EndEntry();
          m_Level = LEVEL_TOP;
        } else if (IsKey(m_In->ReadKey(), "model_array")) {
          m_ChunkCnt = 0;
          m_ChunkIdx = 0;
          m_Level = LEVEL_ARRAY;
        } else {
          m_In->EndEntry();
        }
        break;
      case LEVEL_ARRAY:
        if (m_ChunkIdx < m_ChunkCnt) {
          ++m_ChunkIdx;
          m_In->BeginChunk();
          ++m_ModelPos;
          ++m_ModelChunkCnt;
          m_Level = LEVEL_MODEL;
          return STEP_MODEL;
        }
        m_ChunkCnt = m_In->GetRestChunkCnt();
        m_ChunkIdx = 0;
        if (m_ChunkCnt > 0) break;
        m_In->EndEntry();
        m_Level = LEVEL_DATA;
        break;
      case LEVEL_MODEL:
      case LEVEL_END:
        return STEP_END;
    }
  }
}

// The scratch that refers to the pool goes before the pool's frame can end, also on a throw.
qel_CToolPrepModel* qel_CToolPrepLoad::ReadModel(qel_CUtilMemPool* pool, qel_CUtilMemPool* bulk) {
  assert(m_Level == LEVEL_MODEL);
  m_Pool = pool;
  m_Bulk = bulk ? bulk : pool;
  qel_CToolPrepModel* model = nullptr;
  try {
    model = ReadModelChunk();
    m_In->EndChunk();
  } catch (...) {
    DropScratch();
    throw;
  }
  DropScratch();
  m_Level = LEVEL_ARRAY;
  return model;
}

// A copy of the walk (its scratch is empty between models) on a fork of the reader.
qel_CUtilPtr<qel_CToolPrepSourceWalk> qel_CToolPrepLoad::ForkModel(qel_CUtilMsgHandler* handler) const {
  assert(m_Level == LEVEL_MODEL);
  qel_CUtilPtr<qel_CUtilSnkSeqRead> snk = m_In->Fork();
  if (!snk) return {};
  qel_CUtilPtr<qel_CToolPrepLoad> fork = qel_MakePtr<qel_CToolPrepLoad>(*this);
  fork->m_MsgHandler = handler;
  fork->m_Snk = snk;
  fork->m_In = snk.Get();
  return fork;
}

void qel_CToolPrepLoad::SkipModel() {
  assert(m_Level == LEVEL_MODEL);
  m_In->EndChunk();
  m_Level = LEVEL_ARRAY;
}

void qel_CToolPrepLoad::DropScratch() {
  m_aFamily.clear();
  m_aVert.clear();
  m_aLoadVert.clear();
  m_aLoadTex.clear();
  m_TexSetRec.clear();
  m_Model = nullptr;
  m_Pool = nullptr;
  m_Bulk = nullptr;
}

// Each variant goes in before the first variant read earlier whose prec is greater; a NaN
// prec is greater than nothing, so such a variant goes last at its time and stays before
// every later variant below the greatest prec read before it. The order is found by one
// sort on (prec, or for NaN that greatest prec; file position) instead of one insertion per
// variant, which files of many variants would make quadratic.
qel_CToolPrepModel* qel_CToolPrepLoad::ReadModelChunk() {
  qel_CToolPrepModel* model = qel_CToolPrepModel::Create(m_Pool);
  m_Model = model;
  std::vector<VariantOrder> aVariantOrder;
  float prec_max = -std::numeric_limits<float>::infinity();
  while (m_In->GetRestEntryCnt() > 0) {
    const qel_CUtilStr key = m_In->ReadKey();
    if (IsKey(key, "name")) {
      model->name = PoolStrOf(m_Pool, m_In->ReadStr());
    } else if (IsKey(key, "range")) {
      model->range[0] = m_In->ReadFloat();
      model->range[1] = m_In->ReadFloat();
    } else if (IsKey(key, "bone_array")) {
      ForEachChunk([&] { qel_InsertBackOf(m_Pool, model->bone_array, ReadBone()); });
    } else if (IsKey(key, "model_variant_array")) {
      ForEachChunk([&] {
        const int serial = static_cast<int>(aVariantOrder.size());
        m_VariantPos = serial;
        qel_CToolPrepVariant* variant = ReadVariant(model->bone_array);
        if (std::isnan(variant->prec)) {
          aVariantOrder.push_back({variant, prec_max, serial});
        } else {
          aVariantOrder.push_back({variant, variant->prec, serial});
          prec_max = std::max(prec_max, variant->prec);
        }
      });
    }
    m_In->EndEntry();
  }
  if (!aVariantOrder.empty()) {
    std::sort(aVariantOrder.begin(), aVariantOrder.end());
    model->model_variant_array = qel_CToolPrepVariantArray::Create(m_Pool);
    model->model_variant_array->Reserve(m_Pool, static_cast<int>(aVariantOrder.size()));
    for (const VariantOrder& order : aVariantOrder) model->model_variant_array->InsertBack(m_Pool, order.variant);
  }
  return model;
}

qel_CToolPrepBone* qel_CToolPrepLoad::ReadBone() {
  qel_CToolPrepBone* bone = qel_CToolPrepBone::Create(m_Pool);
  bone->quat = qel_CToolPrepQuat{0, 0, 0, 1};
  while (m_In->GetRestEntryCnt() > 0) {
    const qel_CUtilStr key = m_In->ReadKey();
    if (IsKey(key, "name")) {
      bone->name = PoolStrOf(m_Pool, m_In->ReadStr());
    } else if (IsKey(key, "transl")) {
      bone->transl = ReadVec3();
    } else if (IsKey(key, "quat")) {
      bone->quat = ReadQuat();
    }
    m_In->EndEntry();
  }
  return bone;
}

// Bone names are resolved against bones, the model's bones read so far.
qel_CToolPrepVariant* qel_CToolPrepLoad::ReadVariant(const qel_CToolPrepBoneArray* bones) {
  qel_CToolPrepVariant* variant = qel_CToolPrepVariant::Create(m_Pool);
  variant->kind_set = qel_CToolPrepKindSet::Create(m_Pool);
  qel_CToolPrepLoadHas has;
  m_aFamily.clear();
  m_aVert.clear();
  m_VertLoad.clear();
  m_aLoadVert.clear();
  m_aLoadTex.clear();
  m_aLoadFace.clear();
  m_aFaceIdx.clear();
  m_aLoadSphere.clear();
  m_aLoadCapsule.clear();
  m_aLoadBox.clear();
  m_KeySet.Clear();

  while (m_In->GetRestEntryCnt() > 0) {
    const qel_CUtilStr key = m_In->ReadKey();
    if (IsKey(key, "kind_set")) {
      while (m_In->GetRestStrCnt() > 0) {
        const qel_CUtilStr kind = m_In->ReadStr();
        if (!variant->kind_set->IsDefined(kind.GetCoStr())) variant->kind_set->DefineAt(m_Pool, PoolStrOf(m_Pool, kind));
      }
    } else if (IsKey(key, "prec")) {
      variant->prec = m_In->ReadFloat();
    } else if (IsKey(key, "surf_chan")) {
      variant->surf_chan = m_In->ReadInt();
    } else if (IsKey(key, "seal_tol")) {
      variant->seal_tol = m_In->ReadFloat();
    } else if (IsKey(key, "family_array")) {
      ForEachChunk([&] { m_aFamily.push_back(ReadFamily()); });
    } else if (IsKey(key, "vertex_array")) {
      ForEachChunk([&] { ReadLoadVert(has, bones); });
    } else if (IsKey(key, "face_array")) {
      ForEachChunk([&] { ReadLoadFace(); });
    } else if (IsKey(key, "prim_sphere_array")) {
      ForEachChunk([&] { ReadSphere(); });
    } else if (IsKey(key, "prim_capsule_array")) {
      ForEachChunk([&] { ReadCapsule(); });
    } else if (IsKey(key, "prim_box_array")) {
      ForEachChunk([&] { ReadBox(); });
    } else if (IsKey(key, "could_more_prim")) {
      variant->could_more_prim = m_In->ReadInt() != 0;
    }
    m_In->EndEntry();
  }

  variant->key = CollectKeys();
  BuildFaces(variant);
  BuildPrims(variant);
  variant->has_normal = has.normal;
  variant->has_coloralpha = has.coloralpha;
  variant->has_bones = has.bones;
  // drop the shares the scratch holds on frame data
  m_aLoadVert.clear();
  m_aLoadTex.clear();
  return variant;
}

qel_CToolPrepFamily* qel_CToolPrepLoad::ReadFamily() {
  qel_CToolPrepFamily* family = qel_CToolPrepFamily::Create(m_Pool);
  while (m_In->GetRestEntryCnt() > 0) {
    const qel_CUtilStr key = m_In->ReadKey();
    if (IsKey(key, "layer_array")) {
      ForEachChunk([&] { qel_InsertBackOf(m_Pool, family->layer_array, ReadLayer()); });
    } else if (IsKey(key, "mtl")) {
      family->mtl = PoolStrOf(m_Pool, m_In->ReadStr());
    } else if (IsKey(key, "softness")) {
      family->softness = m_In->ReadFloat();
    } else if (IsKey(key, "bounce")) {
      family->bounce = m_In->ReadFloat();
    } else if (IsKey(key, "frict")) {
      family->frict = m_In->ReadFloat();
    }
    m_In->EndEntry();
  }
  return family;
}

qel_CToolPrepLayer* qel_CToolPrepLoad::ReadLayer() {
  qel_CToolPrepLayer* layer = qel_CToolPrepLayer::Create(m_Pool);
  while (m_In->GetRestEntryCnt() > 0) {
    const qel_CUtilStr key = m_In->ReadKey();
    qel_CUtilCoStr* field = nullptr;
    if (IsKey(key, "tex_name")) {
      field = &layer->tex_name;
    } else if (IsKey(key, "wrap_x")) {
      field = &layer->wrap_x;
    } else if (IsKey(key, "wrap_y")) {
      field = &layer->wrap_y;
    } else if (IsKey(key, "wrap_z")) {
      field = &layer->wrap_z;
    } else if (IsKey(key, "filter")) {
      field = &layer->filter;
    }
    if (field) *field = PoolStrOf(m_Pool, m_In->ReadStr());
    m_In->EndEntry();
  }
  return layer;
}

// Creates the vertex record at once, so that vertices take their serials in source order.
// A vertex of at most one frame is final (its attributes constants); an animated one waits in
// m_aLoadVert for the variant's keys.
void qel_CToolPrepLoad::ReadLoadVert(qel_CToolPrepLoadHas& has, const qel_CToolPrepBoneArray* bones) {
  m_FrmKey.clear();
  m_FrmPoint.clear();
  m_FrmNormal.clear();
  m_FrmColorAlpha.clear();
  m_FrmTexCnt.clear();
  m_FrmTex.clear();
  m_BoneIdxArray.clear();
  m_BoneWghArray.clear();
  while (m_In->GetRestEntryCnt() > 0) {
    const qel_CUtilStr key = m_In->ReadKey();
    if (IsKey(key, "frame_array")) {
      ForEachChunk([&] { ReadFrame(has); });
    } else if (IsKey(key, "bone_idx_array")) {
      for (int n; (n = m_In->GetRestIntCnt()) > 0;)
        for (int i = 0; i < n; ++i) m_BoneIdxArray.push_back(m_In->ReadInt());
    } else if (IsKey(key, "bone_wgh_array")) {
      has.bones = true;
      for (int n; (n = m_In->GetRestFloatCnt()) > 0;)
        for (int i = 0; i < n; ++i) m_BoneWghArray.push_back(m_In->ReadFloat());
    }
    m_In->EndEntry();
  }

  qel_CToolPrepVertex* vert = NewVertex();
  m_aVert.push_back(vert);
  vert->bone_wgh_map = BoneWghMapOf(bones);

  const int frm_cnt = static_cast<int>(m_FrmKey.size());
  if (frm_cnt <= 1) {
    // a vertex without frames has the constant key 0 and zero attributes
    m_KeySet.Add(frm_cnt ? m_FrmKey[0] : 0.0f);
    m_VertLoad.push_back(-1);
    if (frm_cnt == 0) return;
    vert->point = qel_CToolPrepFrmVec3(m_FrmPoint[0]);
    vert->normal = qel_CToolPrepFrmVec3(m_FrmNormal[0]);
    vert->coloralpha = qel_CToolPrepFrmVec4(m_FrmColorAlpha[0]);
    vert->tex_coord_array.Reserve(m_Bulk, m_FrmTexCnt[0]);
    for (const qel_CToolPrepVec2& uv : m_FrmTex) vert->tex_coord_array.InsertBack(m_Bulk, qel_CToolPrepFrmVec2(uv));
    return;
  }

  for (float k : m_FrmKey) m_KeySet.Add(k);
  m_VertLoad.push_back(static_cast<int>(m_aLoadVert.size()));
  qel_CToolPrepLoadVert& load_vert = m_aLoadVert.emplace_back();
  load_vert.vert = vert;
  load_vert.key = FrmOfRange<qel_CToolPrepFrmFloat>(m_Bulk, m_FrmKey.data(), frm_cnt);
  load_vert.point = FrmOfRange<qel_CToolPrepFrmVec3>(m_Bulk, m_FrmPoint.data(), frm_cnt);
  load_vert.normal = FrmOfRange<qel_CToolPrepFrmVec3>(m_Bulk, m_FrmNormal.data(), frm_cnt);
  load_vert.coloralpha = FrmOfRange<qel_CToolPrepFrmVec4>(m_Bulk, m_FrmColorAlpha.data(), frm_cnt);

  // every set has a frame per frame of the vertex: its value where the frame gave the set,
  // (0, 0) where it did not
  int set_cnt = 0;
  for (int c : m_FrmTexCnt) set_cnt = std::max(set_cnt, c);
  TakeTexPadBytes(frm_cnt, set_cnt);
  m_TexSetRec.clear();
  for (int s = 0; s < set_cnt; ++s) m_TexSetRec.push_back(qel_ToolPrepNewFrmRec<qel_CToolPrepVec2>(m_Bulk, frm_cnt));
  size_t at = 0;
  for (int c : m_FrmTexCnt)
    for (int s = 0; s < set_cnt; ++s)
      m_TexSetRec[static_cast<size_t>(s)]->elem_array.InsertBack(m_Bulk, s < c ? m_FrmTex[at++] : qel_CToolPrepVec2());
  load_vert.tex_begin = static_cast<int>(m_aLoadTex.size());
  load_vert.tex_cnt = set_cnt;
  for (auto* rec : m_TexSetRec) m_aLoadTex.emplace_back(rec);
}

// Appends the frame to the vertex being read; a frame without normal or colour gives zeros.
void qel_CToolPrepLoad::ReadFrame(qel_CToolPrepLoadHas& has) {
  float key_frm = 0;
  qel_CToolPrepVec3 point_frm;
  qel_CToolPrepVec3 normal_frm;
  qel_CToolPrepVec4 color_alpha_frm;
  m_TexCoordFrm.clear();
  while (m_In->GetRestEntryCnt() > 0) {
    const qel_CUtilStr key = m_In->ReadKey();
    if (IsKey(key, "key")) {
      key_frm = m_In->ReadFloat();
    } else if (IsKey(key, "point")) {
      point_frm = ReadVec3();
    } else if (IsKey(key, "normal")) {
      has.normal = true;
      normal_frm = ReadVec3();
    } else if (IsKey(key, "coloralpha")) {
      has.coloralpha = true;
      color_alpha_frm = ReadVec4();
    } else if (IsKey(key, "tex_coord_array")) {
      // pairs (u, v); an odd last float is skipped
      m_FloatTmp.clear();
      for (int n; (n = m_In->GetRestFloatCnt()) > 0;)
        for (int i = 0; i < n; ++i) m_FloatTmp.push_back(m_In->ReadFloat());
      const size_t pair_cnt = m_FloatTmp.size() / 2;
      if (m_TexCoordFrm.size() < pair_cnt) m_TexCoordFrm.resize(pair_cnt);
      for (size_t i = 0; i < pair_cnt; ++i) m_TexCoordFrm[i] = {m_FloatTmp[2 * i], m_FloatTmp[2 * i + 1]};
    }
    m_In->EndEntry();
  }
  m_FrmKey.push_back(key_frm);
  m_FrmPoint.push_back(point_frm);
  m_FrmNormal.push_back(normal_frm);
  m_FrmColorAlpha.push_back(color_alpha_frm);
  m_FrmTexCnt.push_back(static_cast<int>(m_TexCoordFrm.size()));
  m_FrmTex.insert(m_FrmTex.end(), m_TexCoordFrm.begin(), m_TexCoordFrm.end());
}

void qel_CToolPrepLoad::ReadLoadFace() {
  qel_CToolPrepLoadFace face;
  face.idx_begin = m_aFaceIdx.size();
  while (m_In->GetRestEntryCnt() > 0) {
    const qel_CUtilStr key = m_In->ReadKey();
    if (IsKey(key, "family_idx")) {
      face.family_idx = m_In->ReadInt();
    } else if (IsKey(key, "vertex_idx_array")) {
      for (int n; (n = m_In->GetRestIntCnt()) > 0;)
        for (int i = 0; i < n; ++i) m_aFaceIdx.push_back(m_In->ReadInt());
    }
    m_In->EndEntry();
  }
  face.idx_cnt = m_aFaceIdx.size() - face.idx_begin;
  m_aLoadFace.push_back(face);
}

void qel_CToolPrepLoad::ReadSphere() {
  qel_CToolPrepLoadSphere& sphere = m_aLoadSphere.emplace_back();
  while (m_In->GetRestEntryCnt() > 0) {
    const qel_CUtilStr key = m_In->ReadKey();
    if (IsKey(key, "family_idx")) {
      sphere.family_idx = m_In->ReadInt();
    } else if (IsKey(key, "center")) {
      sphere.center = ReadVec3();
    } else if (IsKey(key, "radius")) {
      sphere.radius = std::fabs(m_In->ReadFloat());
    }
    m_In->EndEntry();
  }
}

void qel_CToolPrepLoad::ReadCapsule() {
  qel_CToolPrepLoadCapsule& capsule = m_aLoadCapsule.emplace_back();
  while (m_In->GetRestEntryCnt() > 0) {
    const qel_CUtilStr key = m_In->ReadKey();
    if (IsKey(key, "family_idx")) {
      capsule.family_idx = m_In->ReadInt();
    } else if (IsKey(key, "start")) {
      capsule.start = ReadVec3();
    } else if (IsKey(key, "end")) {
      capsule.end = ReadVec3();
    } else if (IsKey(key, "radius")) {
      capsule.radius = std::fabs(m_In->ReadFloat());
    }
    m_In->EndEntry();
  }
}

void qel_CToolPrepLoad::ReadBox() {
  qel_CToolPrepLoadBox& box = m_aLoadBox.emplace_back();
  while (m_In->GetRestEntryCnt() > 0) {
    const qel_CUtilStr key = m_In->ReadKey();
    if (IsKey(key, "family_idx")) {
      box.family_idx = m_In->ReadInt();
    } else if (IsKey(key, "center")) {
      box.center = ReadVec3();
    } else if (IsKey(key, "quat")) {
      box.quat = ReadQuat();
    } else if (IsKey(key, "locextend")) {
      const qel_CToolPrepVec3 e = ReadVec3();
      box.locextend = {std::fabs(e.x), std::fabs(e.y), std::fabs(e.z)};
    }
    m_In->EndEntry();
  }
}

// The variant's keys (the constant 0 when no key qualifies), and every vertex brought onto them:
// with one key or none all attributes are constants, otherwise every attribute has a frame per key.
qel_CToolPrepFrmFloat qel_CToolPrepLoad::CollectKeys() {
  const std::vector<float>& keys = m_KeySet.Finish();
  const int key_cnt = static_cast<int>(keys.size());
  qel_CToolPrepFrmFloat key_func;
  if (key_cnt > 1) TakeFrameBytes(key_cnt);
  if (key_cnt > 0) key_func = FrmOfRange<qel_CToolPrepFrmFloat>(m_Pool, keys.data(), key_cnt);
  const int n = key_func.GetFrmCnt();
  for (int i = 0; i < VertCnt(); ++i) {
    const int load = m_VertLoad[static_cast<size_t>(i)];
    if (load >= 0) {
      ResampleVert(m_aLoadVert[static_cast<size_t>(load)], key_func);
      continue;
    }
    if (n <= 1) continue;
    // a vertex of one frame or none repeats it on every key
    qel_CToolPrepVertex* vert = m_aVert[static_cast<size_t>(i)];
    vert->point = FrmOfFill<qel_CToolPrepFrmVec3>(m_Bulk, vert->point.GetConst(), n);
    vert->normal = FrmOfFill<qel_CToolPrepFrmVec3>(m_Bulk, vert->normal.GetConst(), n);
    vert->coloralpha = FrmOfFill<qel_CToolPrepFrmVec4>(m_Bulk, vert->coloralpha.GetConst(), n);
    for (qel_CToolPrepFrmVec2& set : vert->tex_coord_array) set = FrmOfFill<qel_CToolPrepFrmVec2>(m_Bulk, set.GetConst(), n);
  }
  return key_func;
}

// Charges the frame data of the variant's vertices on key_cnt keys to what the file may take;
// a variant beyond it is reported (kind 3) and thrown before anything is made for it.
void qel_CToolPrepLoad::TakeFrameBytes(int key_cnt) {
  uint64_t key_bytes = 0;
  for (int i = 0; i < VertCnt(); ++i) {
    const int load = m_VertLoad[static_cast<size_t>(i)];
    const int set_cnt = load >= 0 ? m_aLoadVert[static_cast<size_t>(load)].tex_cnt
                                  : m_aVert[static_cast<size_t>(i)]->tex_coord_array.GetCnt();
    key_bytes += kVertFrameBytes + kTexFrameBytes * static_cast<uint64_t>(set_cnt);
  }
  const uint64_t n = static_cast<uint64_t>(key_cnt);
  if (key_bytes <= m_FrameBytesLeft / n) {
    m_FrameBytesLeft -= key_bytes * n;
    return;
  }
  const uint64_t limit = kFrameBytesPerFileByte * m_StreamSize + kFrameBytesBase;
  const qel_CUtilStr need = key_bytes > UINT64_MAX / n ? qel_CUtilStr("more than 2^64")
                                                       : qel_CUtilStr(std::to_string(key_bytes * n));
  qel_CUtilMsgHandler::ThrowOf(
      m_MsgHandler.Get(),
      qel_CUtilMsg("tool/prepare/tool_prep_load.too_many_frames",
                   "Too many frames: a variant with [1] vertices on [2] keys needs [3] bytes of frame data, beyond "
                   "the [4] bytes a source file of [5] bytes may have made for all its variants.",
                   {m_StreamName, qel_CUtilStr(std::to_string(VertCnt())), qel_CUtilStr(std::to_string(key_cnt)),
                    need, qel_CUtilStr(std::to_string(limit)), qel_CUtilStr(std::to_string(m_StreamSize))}));
}

// Charges the (0, 0) frames that the texture-coordinate sets of the vertex being read get where
// a frame gave fewer sets than another (nothing in a file whose frames agree); beyond what the
// file may take it is reported (kind 3) and thrown before they are made.
void qel_CToolPrepLoad::TakeTexPadBytes(int frm_cnt, int set_cnt) {
  const uint64_t pad_cnt = static_cast<uint64_t>(frm_cnt) * static_cast<uint64_t>(set_cnt) - m_FrmTex.size();
  if (pad_cnt <= m_FrameBytesLeft / kTexFrameBytes) {
    m_FrameBytesLeft -= pad_cnt * kTexFrameBytes;
    return;
  }
  const qel_CUtilStr pad_bytes = pad_cnt > UINT64_MAX / kTexFrameBytes
                                     ? qel_CUtilStr("more than 2^64")
                                     : qel_CUtilStr(std::to_string(pad_cnt * kTexFrameBytes));
  const uint64_t limit = kFrameBytesPerFileByte * m_StreamSize + kFrameBytesBase;
  qel_CUtilMsgHandler::ThrowOf(
      m_MsgHandler.Get(),
      qel_CUtilMsg("tool/prepare/tool_prep_load.too_many_frames",
                   "Too many frames: a vertex with [1] frames and up to [2] texture-coordinate sets per frame needs "
                   "[3] bytes more for the frames without them, beyond the [4] bytes a source file of [5] bytes may "
                   "have made for all its variants.",
                   {m_StreamName, qel_CUtilStr(std::to_string(frm_cnt)), qel_CUtilStr(std::to_string(set_cnt)),
                    pad_bytes, qel_CUtilStr(std::to_string(limit)), qel_CUtilStr(std::to_string(m_StreamSize))}));
}

// Frame i of the result is the source frame at key i, the blend of its two neighbours around
// it, or the nearest end frame outside the source's keys.
void qel_CToolPrepLoad::ResampleVert(const qel_CToolPrepLoadVert& load_vert, const qel_CToolPrepFrmFloat& key_func) {
  qel_CToolPrepVertex* vert = load_vert.vert;
  const qel_CToolPrepFrmVec2* tex = m_aLoadTex.data() + load_vert.tex_begin;
  const int set_cnt = load_vert.tex_cnt;
  const int n = key_func.GetFrmCnt();
  vert->tex_coord_array.Reserve(m_Bulk, set_cnt);
  if (n <= 1) {
    vert->point = qel_CToolPrepFrmVec3(load_vert.point.GetFrmAt(0));
    vert->normal = qel_CToolPrepFrmVec3(load_vert.normal.GetFrmAt(0));
    vert->coloralpha = qel_CToolPrepFrmVec4(load_vert.coloralpha.GetFrmAt(0));
    for (int s = 0; s < set_cnt; ++s) vert->tex_coord_array.InsertBack(m_Bulk, qel_CToolPrepFrmVec2(tex[s].GetFrmAt(0)));
    return;
  }
  if (load_vert.key.IsEqual(key_func)) {
    vert->point = load_vert.point;
    vert->normal = load_vert.normal;
    vert->coloralpha = load_vert.coloralpha;
    for (int s = 0; s < set_cnt; ++s) vert->tex_coord_array.InsertBack(m_Bulk, tex[s]);
    return;
  }

  auto* point = qel_ToolPrepNewFrmRec<qel_CToolPrepVec3>(m_Bulk, n);
  auto* normal = qel_ToolPrepNewFrmRec<qel_CToolPrepVec3>(m_Bulk, n);
  auto* color_alpha = qel_ToolPrepNewFrmRec<qel_CToolPrepVec4>(m_Bulk, n);
  m_TexSetRec.clear();
  for (int s = 0; s < set_cnt; ++s) m_TexSetRec.push_back(qel_ToolPrepNewFrmRec<qel_CToolPrepVec2>(m_Bulk, n));
  const qel_CToolPrepFrmFloat& key = load_vert.key;
  const int frm_cnt = key.GetFrmCnt();
  for (int i = 0; i < n; ++i) {
    const float k = key_func.GetFrmAt(i);
    const int t = key.FindFrm(k);
    FrmPick pick;
    if (t >= frm_cnt) {
      pick.a = frm_cnt - 1;
    } else if (t > 0 && key.GetFrmAt(t) != k) {
      const float key_a = key.GetFrmAt(t - 1);
      const float key_b = key.GetFrmAt(t);
      pick.a = t - 1;
      pick.b = t;
      pick.f = key_b > key_a ? (k - key_a) / (key_b - key_a) : 0.0f;
    } else {
      pick.a = t;
    }
    point->elem_array.InsertBack(m_Bulk, pick.Of(load_vert.point));
    normal->elem_array.InsertBack(m_Bulk, pick.Of(load_vert.normal));
    color_alpha->elem_array.InsertBack(m_Bulk, pick.Of(load_vert.coloralpha));
    for (int s = 0; s < set_cnt; ++s) m_TexSetRec[static_cast<size_t>(s)]->elem_array.InsertBack(m_Bulk, pick.Of(tex[s]));
  }
  vert->point = qel_CToolPrepFrmVec3(point);
  vert->normal = qel_CToolPrepFrmVec3(normal);
  vert->coloralpha = qel_CToolPrepFrmVec4(color_alpha);
  for (auto* rec : m_TexSetRec) vert->tex_coord_array.InsertBack(m_Bulk, qel_CToolPrepFrmVec2(rec));
}

// The weights of the vertex being read by bone name: pairs with an index of 0 or more and a
// weight above 0, a later pair of an index replacing an earlier one, taken in ascending index
// order (so of two bones with one name the higher index wins). Indices without a named bone
// are dropped. None when nothing remains.
qel_CToolPrepBoneWghMap* qel_CToolPrepLoad::BoneWghMapOf(const qel_CToolPrepBoneArray* bones) {
  m_BonePair.clear();
  for (size_t i = 0; i < m_BoneIdxArray.size(); ++i) {
    const float wgh = i < m_BoneWghArray.size() ? m_BoneWghArray[i] : 0.0f;
    if (m_BoneIdxArray[i] >= 0 && wgh > 0) m_BonePair.emplace_back(m_BoneIdxArray[i], i);
  }
  std::sort(m_BonePair.begin(), m_BonePair.end());
  qel_CToolPrepBoneWghMap* map = nullptr;
  // in (index, position) order a later pair of an index or a name overwrites the earlier one
  for (size_t p = 0; p < m_BonePair.size(); ++p) {
    const int idx = m_BonePair[p].first;
    if (idx >= qel_CntOf(bones)) continue;
    const qel_CUtilCoStr name = bones->FetchAtRaw(idx)->name;
    if (name.IsEmpty()) continue;
    if (!map) map = qel_CToolPrepBoneWghMap::Create(m_Bulk);
    map->DefineAt(m_Bulk, name, m_BoneWghArray[m_BonePair[p].second]);
  }
  return map;
}

// The pool array's range error for a face's vertex index, its context naming the source, the
// model, the variant and the face (positions in the file, from 0).
void qel_CToolPrepLoad::ThrowFaceIdx(size_t face_pos, int idx) const {
  qel_CUtilStrBuf place;
  place.Append(m_StreamName);
  place.Append(": model ");
  place.Append(StrOfInt(m_ModelPos, 0, 0));
  place.Append(" \"");
  qel_CUtilStrLit::ExpandStr(place, m_Model ? m_Model->name : qel_CUtilCoStr(), false, '"', '"');
  place.Append("\", variant ");
  place.Append(StrOfInt(m_VariantPos, 0, 0));
  place.Append(", face ");
  place.Append(StrOfIntps(static_cast<std::ptrdiff_t>(face_pos), 0, 0));
  qel_CUtilMemPoolArrayOutOfRange msg("GetAt", VertCnt(), idx);
  msg.SetInfo(0, place.GetStr());
  throw msg;
}

// A polygon is cut into the fan (0, j - 1, j); one without a family in the variant yields
// nothing. An index outside the vertices throws the pool array's range error.
void qel_CToolPrepLoad::BuildFaces(qel_CToolPrepVariant* variant) {
  int64_t tri_cnt = 0;
  for (const qel_CToolPrepLoadFace& face : m_aLoadFace)
    if (FamilyAt(face.family_idx) && face.idx_cnt >= 3) tri_cnt += static_cast<int64_t>(face.idx_cnt) - 2;
  if (tri_cnt == 0) return;
  variant->face_array = qel_CUtilMemPoolArray<qel_CToolPrepFace*>::Create(m_Bulk);
  variant->face_array->Reserve(m_Bulk, static_cast<int>(std::min<int64_t>(tri_cnt, INT32_MAX)));
  for (size_t face_pos = 0; face_pos < m_aLoadFace.size(); ++face_pos) {
    const qel_CToolPrepLoadFace& load_face = m_aLoadFace[face_pos];
    qel_CToolPrepFamily* family = FamilyAt(load_face.family_idx);
    if (!family) continue;
    const int* idx = m_aFaceIdx.data() + load_face.idx_begin;
    for (size_t j = 2; j < load_face.idx_cnt; ++j) {
      qel_CToolPrepFace* face = NewFace();
      face->family = family;
      face->vertex_array.RefAtRaw(0) = FaceVertAt(face_pos, idx[0]);
      face->vertex_array.RefAtRaw(1) = FaceVertAt(face_pos, idx[j - 1]);
      face->vertex_array.RefAtRaw(2) = FaceVertAt(face_pos, idx[j]);
      variant->face_array->InsertBack(m_Bulk, face);
    }
  }
}

void qel_CToolPrepLoad::BuildPrims(qel_CToolPrepVariant* variant) {
  for (const qel_CToolPrepLoadSphere& load : m_aLoadSphere) {
    auto* prim = qel_PoolNew<qel_CToolPrepPrimSphere>(m_Pool);
    prim->family = FamilyAt(load.family_idx);
    prim->center = load.center;
    prim->radius = load.radius;
    qel_InsertBackOf(m_Pool, variant->prim_sphere_array, prim);
  }
  for (const qel_CToolPrepLoadCapsule& load : m_aLoadCapsule) {
    auto* prim = qel_PoolNew<qel_CToolPrepPrimCapsule>(m_Pool);
    prim->family = FamilyAt(load.family_idx);
    prim->start = load.start;
    prim->end = load.end;
    prim->radius = load.radius;
    qel_InsertBackOf(m_Pool, variant->prim_capsule_array, prim);
  }
  for (const qel_CToolPrepLoadBox& load : m_aLoadBox) {
    auto* prim = qel_PoolNew<qel_CToolPrepPrimBox>(m_Pool);
    prim->family = FamilyAt(load.family_idx);
    prim->center = load.center;
    prim->quat = load.quat;
    prim->locextend = load.locextend;
    qel_InsertBackOf(m_Pool, variant->prim_box_array, prim);
  }
}

}  // namespace

qel_CUtilPtr<qel_CToolPrepSourceWalk> qel_CToolPrepSourceWalk::Create(qel_CUtilMsgHandler* handler,
                                                                      qel_CUtilInStream* stream) {
  qel_CUtilMsgHandler::ReportOf(handler, qel_MSG_INFO,
                                qel_CUtilMsg("tool/prep/tool_prep_load.loading", "Loading \"[1]\"...",
                                             {qel_CUtilStr(), qel_CUtilStream::GetNameOf(stream)}));
  return qel_MakePtr<qel_CToolPrepLoad>(handler, stream);
}

// The models of the stream in file order, each with its variants ascending by prec; of several
// data entries the last one's. A data entry met before a format entry naming the supported
// format, or no data entry at all, is reported (kind 3) and thrown, as is any failure of the
// chunk reader.
qel_CToolPrepModelArray* LoadModels(qel_CUtilMsgHandler* handler, qel_CUtilMemPool* pool, qel_CUtilInStream* stream) {
  qel_CUtilPtr<qel_CToolPrepSourceWalk> walk = qel_CToolPrepSourceWalk::Create(handler, stream);
  qel_CToolPrepModelArray* models = nullptr;
  for (qel_CToolPrepSourceWalk::Step step; (step = walk->Next()) != qel_CToolPrepSourceWalk::STEP_END;) {
    if (step == qel_CToolPrepSourceWalk::STEP_DATA) {
      models = qel_CToolPrepModelArray::Create(pool);
    } else {
      models->InsertBack(pool, walk->ReadModel(pool));
    }
  }
  return models;
}
