// Model check: non-finite vertex data is reported once per kind and variant, zeroed in
// place, and the face that met it first is removed; non-finite collision primitives leave
// the variant's lists.
#include "tool/prep/tool_prep.h"

#include <cmath>

#include <tbb/parallel_reduce.h>

#include "tool/prep/tool_prep_par.h"
#include "tool/prep/tool_prep_stage.h"

namespace {

struct qel_CToolPrepCheckReport {
  qel_CUtilInitBool qel_CToolPrepCheckFindings::*flag;
  const char* code;
  const char* text;
};

// report order of the findings
const qel_CToolPrepCheckReport kCheckReportArray[] = {
    {&qel_CToolPrepCheckFindings::point, "tool/prepare/tool_prep_check.vert.point",
     "Model \"[1]\": Broken point vector."},
    {&qel_CToolPrepCheckFindings::normal, "tool/prepare/tool_prep_check.vert.normal",
     "Model \"[1]\": Broken normal vector."},
    {&qel_CToolPrepCheckFindings::tangentu, "tool/prepare/tool_prep_check.Vert.tangentu",
     "Model \"[1]\": Broken tangent-u vector."},
    {&qel_CToolPrepCheckFindings::tangentv, "tool/prepare/tool_prep_check.Vert.tangentv",
     "Model \"[1]\": Broken tangent-v vector."},
    {&qel_CToolPrepCheckFindings::coloralpha, "tool/prepare/tool_prep_check.vert.coloralpha",
     "Model \"[1]\": Broken color-alpha vector."},
    {&qel_CToolPrepCheckFindings::tex_coord, "tool/prepare/tool_prep_check.vert.excoord",
     "Model \"[1]\": Broken texture coordinates."},
    {&qel_CToolPrepCheckFindings::bone_wgh, "tool/prepare/tool_prep_check.vert.bonewgh",
     "Model \"[1]\": Broken bone weights."},
    {&qel_CToolPrepCheckFindings::prim_sphere, "tool/prepare/tool_prep_check.prim.sphere",
     "Model \"[1]\": Broken collision sphere."},
    {&qel_CToolPrepCheckFindings::prim_capsule, "tool/prepare/tool_prep_check.prim.capsule",
     "Model \"[1]\": Broken collision capsule."},
    {&qel_CToolPrepCheckFindings::prim_box, "tool/prepare/tool_prep_check.prim.box",
     "Model \"[1]\": Broken collision box."},
};

// replaces a broken value by the constant zero and sets its flag; true when it was fine
template <class F>
bool RepairValue(F& value, qel_CUtilInitBool& flag) {
  if (value.IsValid()) return true;
  value = F();
  flag = true;
  return false;
}

// a weight map with a non-finite weight goes whole: the vertex keeps no weights, as the reader
// gives a vertex whose weights all fall away; the map itself may be shared and stays
bool RepairBoneWgh(qel_CToolPrepVertex* vertex, qel_CUtilInitBool& flag) {
  const qel_CToolPrepBoneWghMap* map = vertex->bone_wgh_map;
  if (!map) return true;
  for (auto* n = map->GetFirstNode(); n; n = n->GetNext()) {
    if (std::isfinite(n->GetValue())) continue;
    vertex->bone_wgh_map = nullptr;
    flag = true;
    return false;
  }
  return true;
}

bool IsFinitePrim(const qel_CToolPrepPrimSphere* p) {
  return !p || (qel_ToolPrepIsFiniteElem(p->center) && qel_ToolPrepIsFinite(p->radius));
}
bool IsFinitePrim(const qel_CToolPrepPrimCapsule* p) {
  return !p || (qel_ToolPrepIsFiniteElem(p->start) && qel_ToolPrepIsFiniteElem(p->end) &&
                qel_ToolPrepIsFinite(p->radius));
}
bool IsFinitePrim(const qel_CToolPrepPrimBox* p) {
  return !p || (qel_ToolPrepIsFiniteElem(p->center) && qel_ToolPrepIsFiniteElem(p->quat) &&
                qel_ToolPrepIsFiniteElem(p->locextend));
}

// true when CheckFace would find nothing and change nothing in the face
bool IsSoundFace(const qel_CToolPrepFace* face) {
  if (!face) return true;
  for (int k = 0; k < 3; ++k) {
    const qel_CToolPrepVertex* v = face->vertex_array[k];
    const qel_CToolPrepVertex* opp = face->opp_array[k];
    if ((v && !IsVertexSound(v)) || (opp && !IsVertexSound(opp))) return false;
  }
  return true;
}

// The first face that is not sound, the face count when all are: faces before it are only
// read, by the workers at once.
int FirstUnsoundFace(const qel_CUtilMemPoolArray<qel_CToolPrepFace*>& array) {
  const size_t cnt = size_t(array.GetCnt());
  return int(tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, cnt, kParGrain), cnt,
      [&](const tbb::blocked_range<size_t>& r, size_t first) {
        for (size_t i = r.begin(); i < r.end() && i < first; ++i)
          if (!IsSoundFace(array.FetchAtRaw(int(i)))) return i;
        return first;
      },
      [](size_t a, size_t b) { return std::min(a, b); }));
}

// Keeps, in order, the elements from start on that keep accepts (called once each, in order)
// and drops the rest in one pass; true when none was dropped.
template <class T, class Keep>
bool KeepInPlace(qel_CUtilMemPoolArray<T>& array, Keep keep, int start = 0) {
  int w = start;
  const int n = array.GetCnt();
  for (int i = start; i < n; ++i) {
    T item = array.FetchAtRaw(i);
    if (keep(item)) array.RefAtRaw(w++) = item;
  }
  if (w < n) array.ExtractRange(w, n - w);
  return w == n;
}

// Removes the broken primitives from the list, in place like broken faces: the records stay
// as read, and a variant that shares the list with the one that met them first finds none.
template <class P>
bool FilterPrims(qel_CUtilMemPoolArray<P*>* array, qel_CUtilInitBool& flag) {
  if (!array) return true;
  const bool ok = KeepInPlace(*array, [](const P* prim) { return IsFinitePrim(prim); });
  if (!ok) flag = true;
  return ok;
}

}  // namespace

// Reports progress, then one error per set flag and variant; true when nothing was reported.
bool CheckModel(qel_CUtilMsgHandler* handler, [[maybe_unused]] qel_CUtilMemPool* pool, qel_CToolPrepModel* model) {
  if (!model) return true;
  qel_CUtilStr ModelName = ModelNameOf(model);
  qel_CUtilMsgHandler::ReportOf(
      handler, qel_MSG_INFO,
      qel_CUtilMsg("tool/prep/tool_prep_normal.check", "Checking \"[1]\"...", {qel_CUtilStr(), ModelName}));
  bool reported = false;
  int n = qel_CntOf(model->model_variant_array);
  for (int i = 0; i < n; ++i) {
    qel_CToolPrepCheckFindings findings;
    qel_CToolPrepVariant* variant = model->model_variant_array->GetAt(i);
    CheckVariant(variant, findings);
    CheckPrims(variant, findings);
    for (const qel_CToolPrepCheckReport& report : kCheckReportArray) {
      if (!(findings.*report.flag)) continue;
      qel_CUtilMsgHandler::ReportOf(handler, qel_MSG_ERROR,
                                    qel_CUtilMsg(report.code, report.text, {qel_CUtilStr(), ModelName}));
      reported = true;
    }
  }
  return !reported;
}

// Removes every face through which broken data was found; true when none was. The faces
// before the first unsound one are left as they are, as the face loop would leave them.
bool CheckVariant(qel_CToolPrepVariant* variant, qel_CToolPrepCheckFindings& findings) {
  if (!variant || !variant->face_array) return true;
  qel_CUtilMemPoolArray<qel_CToolPrepFace*>& array = *variant->face_array;
  return KeepInPlace(array, [&](qel_CToolPrepFace* face) { return CheckFace(face, findings); }, FirstUnsoundFace(array));
}

// All six vertices are checked (and repaired) whatever the earlier ones gave.
bool CheckFace(qel_CToolPrepFace* face, qel_CToolPrepCheckFindings& findings) {
  if (!face) return true;
  bool ok = true;
  for (int k = 0; k < 3; ++k) ok = CheckVertex(face->vertex_array[k], findings) && ok;
  for (int k = 0; k < 3; ++k) ok = CheckVertex(face->opp_array[k], findings) && ok;
  return ok;
}

bool CheckVertex(qel_CToolPrepVertex* vertex, qel_CToolPrepCheckFindings& findings) {
  if (!vertex) return true;
  bool ok = RepairValue(vertex->point, findings.point);
  ok = RepairValue(vertex->normal, findings.normal) && ok;
  ok = RepairValue(vertex->tangentu, findings.tangentu) && ok;
  ok = RepairValue(vertex->tangentv, findings.tangentv) && ok;
  ok = RepairValue(vertex->coloralpha, findings.coloralpha) && ok;
  for (qel_CToolPrepFrmVec2& tex_coord : vertex->tex_coord_array) ok = RepairValue(tex_coord, findings.tex_coord) && ok;
  ok = RepairBoneWgh(vertex, findings.bone_wgh) && ok;
  return ok;
}

bool CheckPrims(qel_CToolPrepVariant* variant, qel_CToolPrepCheckFindings& findings) {
  if (!variant) return true;
  bool ok = FilterPrims(variant->prim_sphere_array, findings.prim_sphere);
  ok = FilterPrims(variant->prim_capsule_array, findings.prim_capsule) && ok;
  ok = FilterPrims(variant->prim_box_array, findings.prim_box) && ok;
  return ok;
}
