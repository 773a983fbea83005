#pragma once
// One running instance per user and application identifier. The first start takes a lock
// file and listens on a Unix socket beside it (both in $XDG_RUNTIME_DIR); a later start
// connects, hands over its working directory and arguments as length-prefixed UTF-8
// frames and ends. Peers of another user are refused on both sides.
//
// Frames: a 4-byte little-endian count N, then N frames, each a 4-byte little-endian
// length and that many bytes: the working directory first, then each argument. The
// running instance answers one byte (1) once it has taken the hand-over.

#include "common/result.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zentho::platform {

// Called on the listener thread with the arguments (program path first) and the
// working directory of the later start.
using SecondInstanceCallback = std::function<void(std::vector<std::string> args, std::string cwd)>;

struct InstanceClaim;

class InstanceServer {
 public:
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  friend struct InstanceClaim;
  friend InstanceClaim claim_single_instance(const std::string&, const std::vector<std::string>&,
                                             const std::string&, SecondInstanceCallback);
  InstanceServer() = default;
  void loop();
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  SecondInstanceCallback callback_;
  std::thread thread_;
};

struct InstanceClaim {
  enum class Outcome {
    Primary,     // this process is the instance; `server` listens
    HandedOver,  // another instance took the arguments: end with exit code 0
    Standalone,  // the instance is locked but cannot be reached: go on as an ordinary start
  };
  Outcome outcome = Outcome::Standalone;
  std::unique_ptr<InstanceServer> server;
  std::string warning;  // why a Standalone start could not become or reach the instance
};

// Folder of the lock and the socket of `identifier`: $XDG_RUNTIME_DIR, else a private folder
// of the user (below the user's cache folder, or /tmp/zentho-<uid> when there is none). A
// folder whose socket path would not fit a socket address is passed over for the next.
std::filesystem::path instance_runtime_dir(const std::string& identifier);

// Makes parent/parts[0]/parts[1]/... as folders of mode 0700, opening each one without
// following links; false (and nothing changed through a link) when one of them is a link,
// not a folder, or not the user's. Public for tests.
bool make_private_dirs(const std::filesystem::path& parent, const std::vector<std::string>& parts);

// Puts the shared folder used without HOME and XDG_CACHE_HOME (/tmp) elsewhere (tests);
// an empty path restores /tmp.
void set_instance_tmp_root_for_tests(std::filesystem::path root);

// Frame encoding and decoding, public for tests. decode returns false on a malformed or
// oversized message.
std::string encode_handover(const std::string& cwd, const std::vector<std::string>& args);
bool decode_handover(const std::string& bytes, std::string* cwd, std::vector<std::string>* args);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(const std::string& bytes);

InstanceClaim claim_single_instance(const std::string& identifier, const std::vector<std::string>& args,
                                    const std::string& cwd, SecondInstanceCallback callback);

}  // namespace zentho::platform
