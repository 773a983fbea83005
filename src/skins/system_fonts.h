#pragma once
// The installed font families for the note font, through fontconfig, by the names that the
// user's language shows.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

typedef struct _FcConfig FcConfig;

namespace zentho::skins {

// The user's language as fontconfig writes it ("zh-cn"), from LC_ALL, LC_MESSAGES or LANG;
// "en-us" for the C locale or none.
std::string user_font_locale();

// One name per family: its name for `locale`, else its English one, else its first; sorted by
// bytes, duplicates removed. `config` null: the process's default configuration.
Result<std::vector<std::string>> list_font_families(FcConfig* config, std::string_view locale);

// get_system_fonts: list_font_families of the default configuration and the user's language.
Result<std::vector<std::string>> get_system_fonts();

}  // namespace zentho::skins
