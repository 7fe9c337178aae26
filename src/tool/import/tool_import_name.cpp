// Names the importer writes: the model's name from the input's path, texture names as written by the asset.
#include "tool/import/tool_import.h"

#include <filesystem>
#include <system_error>

namespace {

// the path without the last suffix of its file name ("a/b.c.obj" gives "a/b.c"); a name
// that starts with its only dot keeps it
std::string WithoutSuffix(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.find_last_of('.');
  return dot == std::string::npos || dot <= start ? path : path.substr(0, dot);
}

}  // namespace

std::string ModelNameOf(const std::string& input, const std::string& root) {
  namespace fs = std::filesystem;
  if (root.empty()) {
    size_t slash = input.find_last_of('/');
    return WithoutSuffix(slash == std::string::npos ? input : input.substr(slash + 1));
  }
  std::error_code ec;
  fs::path in = fs::absolute(fs::path(input), ec).lexically_normal();
  if (ec) return std::string();
  fs::path base = fs::absolute(fs::path(root), ec).lexically_normal();
  if (ec) return std::string();
  fs::path rel = in.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "." || *rel.begin() == "..") return std::string();
  return WithoutSuffix(rel.generic_string());
}

std::string NormalizeTexName(const std::string& name) {
  std::string out;
  size_t at = 0;
  // an absolute name stays absolute
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) out = "/";
  while (at <= name.size()) {
    size_t end = name.find_first_of("/\\", at);
    if (end == std::string::npos) end = name.size();
    std::string seg = name.substr(at, end - at);
    if (!seg.empty() && seg != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += seg;
    }
    at = end + 1;
  }
  return out;
}
