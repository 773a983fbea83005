// Build-time generator of a compiled-in asset table.
//
//   zentho_asset_pack --symbol NAME --out FILE.cpp --blobs DIR --root DIST [URL=FILE ...]
//
// Every regular file below DIST becomes the entry "/" + its relative path; each URL=FILE
// adds (or replaces) one more entry. Each file is compressed as one brotli stream into
// DIR, and FILE.cpp gets the perfect-hash table whose entries point at the streams, which
// the assembler includes into read-only data. Files are rewritten only when they change.

#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/asset_hash.h"

namespace fs = std::filesystem;
using zentho::config::asset_hashes;
using zentho::config::asset_slot;
using zentho::config::AssetHashes;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_if_changed(const fs::path& p, const std::string& data) {
  std::error_code ec;
  if (fs::exists(p, ec)) {
    if (read_file(p) == data) return;
  }
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

std::string compress(const std::string& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 64, '\0');
  std::size_t size = out.size();
  // Large files (fonts) get a lower quality: the highest one costs minutes per build.
  const int quality = raw.size() > (1u << 20) ? 9 : BROTLI_MAX_QUALITY;
  if (!BrotliEncoderCompress(quality, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Pending {
  std::string url;
  fs::path file;
};

struct Layout {
  std::uint64_t seed;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> disp;
  std::vector<int> slot_of;  // slot -> entry index
};

// Hash and displace: buckets of about five keys, largest first, each given the first
// displacement pair that puts all its keys into free slots.
Layout build_layout(const std::vector<std::string>& keys) {
  const auto n = static_cast<std::uint32_t>(keys.size());
  const std::uint32_t buckets = std::max<std::uint32_t>(1, (n + 4) / 5);
  for (std::uint64_t seed = 1;; ++seed) {
    std::vector<AssetHashes> hs;
    for (const auto& k : keys) hs.push_back(asset_hashes(seed, k));
    std::vector<std::vector<int>> by_bucket(buckets);
    for (std::uint32_t i = 0; i < n; ++i) by_bucket[hs[i].g % buckets].push_back(static_cast<int>(i));
    std::vector<std::uint32_t> order(buckets);
    for (std::uint32_t b = 0; b < buckets; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) {
      return by_bucket[a].size() > by_bucket[b].size();
    });
    Layout lay{seed, std::vector<std::pair<std::uint32_t, std::uint32_t>>(buckets, {0, 0}),
               std::vector<int>(n, -1)};
    bool ok = true;
    for (std::uint32_t b : order) {
      const auto& members = by_bucket[b];
      if (members.empty()) continue;
      bool placed = false;
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          std::vector<std::uint32_t> slots;
          bool fits = true;
          for (int m : members) {
            const auto s = asset_slot(hs[m], d1, d2, n);
            if (lay.slot_of[s] != -1 || std::find(slots.begin(), slots.end(), s) != slots.end()) {
              fits = false;
              break;
            }
            slots.push_back(s);
          }
          if (!fits) continue;
          for (std::size_t k = 0; k < members.size(); ++k) lay.slot_of[slots[k]] = members[k];
          lay.disp[b] = {d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (ok) return lay;
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string symbol, out_cpp;
    fs::path blobs, root;
    std::map<std::string, fs::path> files;  // url -> file
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
        return argv[++i];
      };
      if (a == "--symbol") symbol = next();
      else if (a == "--out") out_cpp = next();
      else if (a == "--blobs") blobs = next();
      else if (a == "--root") root = next();
      else if (auto eq = a.find('='); eq != std::string::npos && a[0] == '/')
        files[a.substr(0, eq)] = a.substr(eq + 1);
      else throw std::runtime_error("unknown argument " + a);
    }
    if (symbol.empty() || out_cpp.empty() || blobs.empty() || root.empty())
      throw std::runtime_error("usage: --symbol NAME --out FILE --blobs DIR --root DIST [URL=FILE...]");

    std::map<std::string, fs::path> walked;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file() || it->is_symlink()) continue;
      walked["/" + fs::relative(it->path(), root).generic_string()] = it->path();
    }
    for (auto& [url, file] : files) walked[url] = file;
    if (!walked.count("/index.html")) throw std::runtime_error("no index.html in " + root.string());

    std::vector<Pending> items;
    for (auto& [url, file] : walked) items.push_back({url, file});
    std::vector<std::string> keys;
    for (auto& it : items) keys.push_back(it.url);
    const Layout lay = build_layout(keys);

    fs::create_directories(blobs);
    std::ostringstream cpp;
    cpp << "// Generated by zentho_asset_pack; do not edit.\n"
        << "#include \"config/assets.h\"\n\n";
    std::vector<std::size_t> raw_sizes(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string raw = read_file(items[i].file);
      raw_sizes[i] = raw.size();
      const fs::path blob = fs::absolute(blobs / (symbol + "_" + std::to_string(i) + ".br"));
      const std::string packed = compress(raw);
      write_if_changed(blob, packed);
      // The digest makes this file change whenever a stream does, so the object is rebuilt.
      cpp << "// entry " << i << ": " << packed.size() << " "
          << zentho::config::asset_fnv1a(0, packed) << "\n";
      const std::string sym = "zentho_" + symbol + "_" + std::to_string(i);
      cpp << "__asm__(\".section .rodata." << sym << ",\\\"a\\\",@progbits\\n\"\n"
          << "        \".globl " << sym << "\\n.hidden " << sym << "\\n.balign 16\\n\"\n"
          << "        \"" << sym << ":\\n.incbin \\\"" << blob.string() << "\\\"\\n\"\n"
          << "        \".globl " << sym << "_end\\n.hidden " << sym << "_end\\n\"\n"
          << "        \"" << sym << "_end:\\n.previous\\n\");\n"
          << "extern \"C\" const unsigned char " << sym << "[];\n"
          << "extern \"C\" const unsigned char " << sym << "_end[];\n";
    }
    cpp << "\nnamespace zentho::config {\nnamespace {\n"
        << "const AssetEntry kEntries[] = {\n";
    for (std::size_t slot = 0; slot < items.size(); ++slot) {
      const auto i = static_cast<std::size_t>(lay.slot_of[slot]);
      const std::string sym = "zentho_" + symbol + "_" + std::to_string(i);
      cpp << "    {" << cpp_string(items[i].url) << ", " << sym << ", static_cast<std::size_t>("
          << sym << "_end - " << sym << "), " << raw_sizes[i] << "u},\n";
    }
    cpp << "};\nconst AssetDisplacement kDisplacements[] = {\n";
    for (auto& [d1, d2] : lay.disp) cpp << "    {" << d1 << "u, " << d2 << "u},\n";
    cpp << "};\n}  // namespace\n\n"
        << "const AssetTable& " << symbol << "() {\n"
        << "  static const AssetTable table{" << lay.seed << "ull, kDisplacements, kEntries, {}, {}};\n"
        << "  return table;\n}\n\n}  // namespace zentho::config\n";
    write_if_changed(out_cpp, cpp.str());
    std::cout << "asset table " << symbol << ": " << items.size() << " entries\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "zentho_asset_pack: " << e.what() << "\n";
    return 1;
  }
}
