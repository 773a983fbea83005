#include "webimport/web_config.h"

namespace zentho::webimport {

namespace {
std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

std::string configured_record_site() { return without_trailing_slash(ZENTHO_RECORD_SITE_URL); }
std::string configured_share_convert_base() { return without_trailing_slash(ZENTHO_SHARE_CONVERT_URL); }

}  // namespace zentho::webimport
