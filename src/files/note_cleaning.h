#pragma once
// Rich-text move notes reduced to plain text (HTML5 fragment parsing with gumbo), and the
// command that writes cleaned copies of record files beside them.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "files/game_index.h"

namespace zentho::files {

// The note as plain text: paragraphs and line breaks become line ends ("\r\n"), markup and
// comments go, character references are decoded, trailing line ends are dropped.
std::string clean_note_html(std::string_view note);

// Body of clean_notes_command: "<name>(清洗版).<ext>" beside every file.
Status clean_notes_worker(const std::vector<std::string>& paths, GameIndex& game_index);

}  // namespace zentho::files
