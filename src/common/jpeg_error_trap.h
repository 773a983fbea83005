#pragma once
// libjpeg's error manager for C++ callers: an error ends decoding with a longjmp back to the
// caller's setjmp, the library's text kept in `text`; warnings are not printed. Header only:
// whoever includes it links libjpeg.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace zentho {

struct JpegErrorTrap {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];

  // Makes this the error manager of `cinfo` (before jpeg_create_decompress).
  void install(jpeg_decompress_struct& cinfo) {
    cinfo.err = jpeg_std_error(&mgr);
    mgr.error_exit = [](j_common_ptr c) {
      auto* trap = reinterpret_cast<JpegErrorTrap*>(c->err);
      (*c->err->format_message)(c, trap->text);
      std::longjmp(trap->jump, 1);
    };
    mgr.emit_message = [](j_common_ptr, int) {};
  }
};

}  // namespace zentho
