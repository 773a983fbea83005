#pragma once
// Finding the one complete piece set among the entry names of an archive.

#include <string>
#include <vector>

#include "common/result.h"

namespace zentho::skins {

struct PieceSetFile {
  std::string target_name;  // "bk.png": front-end code and the set's extension
  std::string entry_name;   // the archive's entry, spelled as listed
};

inline constexpr const char* kUnsafeEntryText = "压缩包包含不安全的路径，已拒绝导入";
inline constexpr const char* kDuplicateEntryText = "压缩包包含重复文件名，已拒绝导入";
inline constexpr const char* kNoPieceSetText =
    "未找到完整棋子：需同一目录、相同图片扩展名的黑方 ba/bb/bc/bk/bn/bp/br 和红方 "
    "wa/wb/wc/wk/wn/wp/wr（也支持 r 前缀）";
inline constexpr const char* kSeveralPieceSetsText = "压缩包中有多套棋子，请每套单独打包导入";

// The 14 files (ba bb bc bk bn bp br wa wb wc wk wn wp wr) of the single complete set.
Result<std::vector<PieceSetFile>> find_piece_set(const std::vector<std::string>& entry_names);

}  // namespace zentho::skins
