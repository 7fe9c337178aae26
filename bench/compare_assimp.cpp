// Peer import for bench/compare: reads a model with the peer importer's post-processing and prints its time.
//   compare_assimp FILE [--skin]
// --skin adds bone splitting and the four-weight limit; prints "import_ms" and the scene's counts.
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// the post-processing a renderer needs: triangles, welded vertices, normals, tangents, cache order
constexpr unsigned kSteps = aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_GenSmoothNormals |
                            aiProcess_CalcTangentSpace | aiProcess_ImproveCacheLocality | aiProcess_FindInvalidData;
constexpr unsigned kSkinSteps = aiProcess_SplitByBoneCount | aiProcess_LimitBoneWeights;

}  // namespace

int main(int argc, char** argv) {
  const bool skin = argc == 3 && std::strcmp(argv[2], "--skin") == 0;
  if (argc < 2 || argc > 3 || (argc == 3 && !skin)) {
    std::fputs("usage: compare_assimp FILE [--skin]\n", stderr);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(argv[1], kSteps | (skin ? kSkinSteps : 0u));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!scene) {
    std::fprintf(stderr, "compare_assimp: %s\n", importer.GetErrorString());
    return 1;
  }
  unsigned long verts = 0, faces = 0, bones = 0;
  for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
    verts += scene->mMeshes[i]->mNumVertices;
    faces += scene->mMeshes[i]->mNumFaces;
    bones += scene->mMeshes[i]->mNumBones;
  }
  std::printf("import_ms %.1f meshes %u vertices %lu faces %lu bones %lu\n", ms, scene->mNumMeshes, verts, faces,
              bones);
  return 0;
}
