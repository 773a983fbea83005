#pragma once
// The outside addresses of web import, fixed at build time (CMake cache values, empty by
// default: the commands then answer that nothing is configured and send nothing).
#include <string>

namespace zentho::webimport {

// The game-record website's root, scheme and host without a trailing slash.
std::string configured_record_site();
// Scheme and host of the share-link conversion service.
std::string configured_share_convert_base();
// Tests point the service at a loopback server; empty restores the built-in address.
void set_share_convert_base_for_tests(std::string base);

inline constexpr const char* kRecordSiteMissing = "未配置棋谱网站地址";
inline constexpr const char* kShareConvertMissing = "未配置转谱服务地址";

}  // namespace zentho::webimport
