// Names of a model's runtime files, and the removal of variant files an earlier run left.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "tool/prep/tool_prep.h"

namespace {

// True for a decimal K >= variant_cnt written as StrOfInt writes it (no sign, no leading
// zero).
bool IsStaleIndex(const std::string& digits, int variant_cnt) {
  if (digits.empty()) return false;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (digits.size() > 1 && digits[0] == '0') return false;
  // more digits than any int has: beyond every variant index
  if (digits.size() > 10) return true;
  return std::stoll(digits) >= variant_cnt;
}

void ReportStale(qel_CUtilMsgHandler* handler, const char* code, const char* text, const std::string& path,
                 const std::error_code& ec) {
  qel_CUtilMsgHandler::ReportOf(handler, qel_MSG_ERROR,
                                qel_CUtilMsg(code, text, {qel_CUtilStr(), qel_CUtilStr(path), qel_CUtilStr(ec.message())}));
}

}  // namespace

qel_CUtilStr RtVariantPath(const qel_CUtilStr& model_path, int variant_idx) {
  return GetWithoutSuffix(model_path.GetChars()) + "$" + StrOfInt(variant_idx, 0, 0) +
         GetSuffix(model_path.GetChars());
}

std::vector<qel_CUtilStr> RtFilePaths(const qel_CUtilStr& model_path, int variant_cnt) {
  std::vector<qel_CUtilStr> paths{model_path};
  for (int i = 0; i < variant_cnt; ++i) paths.push_back(RtVariantPath(model_path, i));
  return paths;
}

void RemoveStaleVariantFiles(qel_CUtilMsgHandler* handler, const std::vector<qel_CToolPrepWrittenModel>& written,
                             const qel_CToolPrepPathSet& taken) {
  namespace fs = std::filesystem;
  // per folder (the model path up to its last '/'), the written models by their file names
  std::map<std::string, std::map<std::string, const qel_CToolPrepWrittenModel*>> aByDir;
  for (const qel_CToolPrepWrittenModel& model : written) {
    const std::string path = model.path.GetChars();
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    aByDir[dir][path.substr(dir.size())] = &model;
  }

  std::vector<std::string> stale;
  for (const auto& [dir, models] : aByDir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // name$K.ext belongs to the model file name.ext
      const size_t dollar = name.rfind('$');
      if (dollar == std::string::npos) continue;
      const size_t dot = std::min(name.find('.', dollar), name.size());
      auto model_it = models.find(name.substr(0, dollar) + name.substr(dot));
      if (model_it == models.end()) continue;
      if (!IsStaleIndex(name.substr(dollar + 1, dot - dollar - 1), model_it->second->variant_cnt)) continue;
      // spelt as the run spells its own paths
      const std::string path = dir + name;
      if (taken.count(qel_CUtilStr(path.c_str())) != 0) continue;
      // links and other non-regular entries stay, whatever they point at
      std::error_code status_ec;
      if (fs::is_regular_file(it->symlink_status(status_ec))) stale.push_back(path);
    }
    if (ec) {
      ReportStale(handler, "tool/prep/tool_prep.stale_list", "Stale variant files in \"[1]\" are not removed: [2].",
                  dir.empty() ? "." : dir, ec);
    }
  }
  std::sort(stale.begin(), stale.end());
  for (const std::string& path : stale) {
    qel_CUtilMsgHandler::ReportOf(
        handler, qel_MSG_INFO,
        qel_CUtilMsg("tool/prep/tool_prep.stale_remove", "Removing stale variant file \"[1]\"...",
                     {qel_CUtilStr(), qel_CUtilStr(path.c_str())}));
    std::error_code ec;
    if (!fs::remove(path, ec) && ec)
      ReportStale(handler, "tool/prep/tool_prep.stale_remove_failed", "Stale variant file \"[1]\" is not removed: [2].",
                  path, ec);
  }
}
