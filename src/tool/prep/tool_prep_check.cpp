// Model check: non-finite vertex data is reported once per kind and variant, zeroed in
// place, and the face that met it first is removed.
#include "tool/prep/tool_prep.h"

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
};

// replaces a broken value by the constant zero and sets its flag; true when it was fine
template <class F>
bool RepairValue(F& value, qel_CUtilInitBool& flag) {
  if (value.IsValid()) return true;
  value = F();
  flag = true;
  return false;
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
    CheckVariant(model->model_variant_array->GetAt(i), findings);
    for (const qel_CToolPrepCheckReport& report : kCheckReportArray) {
      if (!(findings.*report.flag)) continue;
      qel_CUtilMsgHandler::ReportOf(handler, qel_MSG_ERROR,
                                    qel_CUtilMsg(report.code, report.text, {qel_CUtilStr(), ModelName}));
      reported = true;
    }
  }
  return !reported;
}

// Removes every face through which broken data was found; true when none was.
bool CheckVariant(qel_CToolPrepVariant* variant, qel_CToolPrepCheckFindings& findings) {
  if (!variant || !variant->face_array) return true;
  qel_CUtilMemPoolArray<qel_CToolPrepFace*>& aFace = *variant->face_array;
  bool ok = true;
  int i = 0;
  while (i < aFace.GetCnt()) {
    if (CheckFace(aFace.GetAt(i), findings)) {
      ++i;
    } else {
      aFace.ExtractRange(i, 1);
      ok = false;
    }
  }
  return ok;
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
  return ok;
}
