// A process that works on an index until it is killed (the kill -9 tests):
//   index_child RESOURCES sync            full synchronisation, incremental
//   index_child RESOURCES reindex PATH..  re-indexes the paths again and again
#include <cstdio>
#include <string>
#include <vector>

#include "index/sync.h"
#include "index/updates.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  zentho::index::IndexStartOptions o;
  o.resource_dir = argv[1];
  auto state = zentho::index::init_game_index(std::move(o));
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return 1;
  }
  std::string mode = argv[2];
  if (mode == "sync") {
    auto r = zentho::index::sync_chess_files(**state, false);
    std::printf("%s\n", r ? r->c_str() : r.error().c_str());
    return r ? 0 : 1;
  }
  std::vector<std::string> paths(argv + 3, argv + argc);
  for (;;) {
    auto r = zentho::index::reindex_files(**state, paths, {});
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
  }
}
