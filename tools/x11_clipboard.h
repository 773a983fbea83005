#pragma once
// zentho-invoke's clipboard: a small reader of the X11 CLIPBOARD selection (text, copied
// files, pictures), so commands that read the clipboard work in the tool whenever a display is
// there. It owns nothing, so it cannot put anything on the clipboard.
#include "common/host.h"

#include <memory>

namespace zentho::tools {

// Nothing when DISPLAY is not set; the display is opened at the first read.
std::unique_ptr<Clipboard> open_x11_clipboard();

}  // namespace zentho::tools
