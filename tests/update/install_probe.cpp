// Plays the main program for the install test: downloads and verifies the release from the
// given endpoint, starts the updater on itself and ends as the program would.
//   update_install_probe ENDPOINT PUBLIC_KEY_HEX EXE_PATH DOWNLOAD_DIR MD5
#include "update/update.h"

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  zentho::NullEventSink events;
  auto env = zentho::update::default_update_env(&events, nullptr, [](int code) {
    std::fflush(nullptr);
    _exit(code);
  });
  env.lines = {argv[1], "", ""};
  std::string hex = argv[2], key;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) key += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  env.public_key = key;
  env.exe_path = argv[3];
  env.download_dir = argv[4];
  if (auto st = zentho::update::download_update(env, argv[5]); !st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 3;
  }
  auto st = zentho::update::install_update(env);
  std::fprintf(stderr, "%s\n", st ? "exit_app not called" : st.error().c_str());
  return 4;
}
