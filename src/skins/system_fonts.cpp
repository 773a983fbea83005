/*
 * Lists the installed font families under the names that suit the user's language. The
 * environment's locale is first brought into the lower-case, hyphenated form of fontconfig's
 * language tags, and list_font_families then matches it against the tags of each font's names. The
 * fontconfig objects are released before the function returns; the result holds copies.
 */
#include "skins/system_fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace zentho::skins {

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::string user_font_locale() {
  const char* v = nullptr;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* s = std::getenv(var); s && *s) {
      v = s;
      break;
    }
  }
  if (!v) return "en-us";
  std::string s(v);
  // Cuts at the first '.' or '@'; with neither, both finds give npos and the whole text stays.
  // "zh_CN.UTF-8" becomes "zh_CN" and ends as "zh-cn", while "C.UTF-8" becomes "C" and yields
  // "en-us".
  s = s.substr(0, std::min(s.find('.'), s.find('@')));
  if (s.empty() || s == "C" || s == "POSIX") return "en-us";
  std::replace(s.begin(), s.end(), '_', '-');
  return lower(s);
}

Result<std::vector<std::string>> list_font_families(FcConfig* config, std::string_view locale) {
  static std::once_flag init;
  static bool init_ok = false;
  std::call_once(init, [] { init_ok = FcInit() == FcTrue; });
  // A caller with its own configuration can go on even when the default one failed to load.
  if (!init_ok && !config) return Err{"无法初始化 fontconfig"};
  // An empty pattern matches every font; the object set limits what is returned to the names and
  // their languages.
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, nullptr);
  FcFontSet* set = (pattern && objects) ? FcFontList(config, pattern, objects) : nullptr;
  if (objects) FcObjectSetDestroy(objects);
  if (pattern) FcPatternDestroy(pattern);
  if (!set) return Err{"无法读取系统字体列表"};
  std::string want = lower(std::string(locale));
  std::vector<std::string> names;
  for (int f = 0; f < set->nfont; ++f) {
    FcPattern* font = set->fonts[f];
    std::vector<std::string> families, langs;
    FcChar8* s = nullptr;
    for (int i = 0; FcPatternGetString(font, FC_FAMILY, i, &s) == FcResultMatch; ++i)
      families.emplace_back(reinterpret_cast<const char*>(s));
    for (int i = 0; FcPatternGetString(font, FC_FAMILYLANG, i, &s) == FcResultMatch; ++i)
      langs.push_back(lower(reinterpret_cast<const char*>(s)));
    if (families.empty()) continue;
    // The name at index i belongs to the language at index i, so the search stops at the end of
    // the shorter list.
    auto find = [&](auto pred) -> const std::string* {
      for (std::size_t i = 0; i < families.size() && i < langs.size(); ++i)
        if (pred(langs[i])) return &families[i];
      return nullptr;
    };
    const std::string* name = find([&](const std::string& l) { return l == want; });
    if (!name) name = find([](const std::string& l) { return l == "en-us" || l == "en"; });
    names.push_back(name ? *name : families.front());
  }
  FcFontSetDestroy(set);
  std::sort(names.begin(), names.end());
  // unique removes only neighbouring duplicates, so the sort must come first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<std::vector<std::string>> get_system_fonts() { return list_font_families(nullptr, user_font_locale()); }

}  // namespace zentho::skins
