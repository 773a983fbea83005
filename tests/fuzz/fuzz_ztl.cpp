// ztl library reading on arbitrary files: index, every game, full load, rewrite.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "files/file_ztl.h"

// Puts the input in a file, since the library loader takes a path, and also decodes the index
// straight from memory. A library that loads has its entries read singly, then all loaded and
// rewritten to a second file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  // The process id keeps parallel fuzz processes from overwriting each other's f.ztl.
  static const fs::path dir = fs::temp_directory_path() / ("zentho-fuzz-ztl-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "f.ztl";
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  (void)zentho::files::decode_ztl_index({data, size});
  auto lib = zentho::files::load_ztl_library(path);
  if (lib) {
    // The cap of 64 bounds the time one input can take.
    for (std::size_t i = 0; i < lib->entries.size() && i < 64; ++i) (void)zentho::files::read_ztl_game(*lib, i);
    if (zentho::files::load_all_ztl_games(*lib)) (void)zentho::files::write_ztl_file(*lib, dir / "out.ztl");
  }
  return 0;
}
