/*
 * Supplies the web import addresses from build-time values, with trailing slashes removed. The
 * conversion address can be overridden at run time through a mutex-guarded string, which is
 * consulted first.
 */
#include "webimport/web_config.h"

#include <mutex>

namespace zentho::webimport {

namespace {
std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
std::mutex test_mutex;
std::string test_share_base;
}  // namespace

std::string configured_record_site() { return without_trailing_slash(ZENTHO_RECORD_SITE_URL); }
std::string configured_share_convert_base() {
  {
    std::lock_guard lock(test_mutex);
    // The copy is made while the lock is held, so a concurrent set cannot change it midway.
    if (!test_share_base.empty()) return test_share_base;
  }
  return without_trailing_slash(ZENTHO_SHARE_CONVERT_URL);
}

void set_share_convert_base_for_tests(std::string base) {
  std::lock_guard lock(test_mutex);
  test_share_base = without_trailing_slash(std::move(base));
}

}  // namespace zentho::webimport
