// zt records from outside: decompression, decoding and the replay into moves.
#include <cstddef>
#include <cstdint>

#include "records/file_zt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentho::records;
  ByteSpan bytes(data, size);
  if (auto z = decode_zt_bytes(bytes); z.ok()) {
    auto info = zt_to_chess_info(*z);
    (void)zt_to_chess_info_fresh_ids(*z);
    (void)encode_zt_bytes(chess_info_to_zt(std::move(info)));
  }
  // The same bytes taken as an already decompressed record.
  if (auto z = decode_zt_v1(bytes); z.ok()) (void)zt_to_chess_info(*z);
  return 0;
}
