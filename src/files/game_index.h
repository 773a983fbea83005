#pragma once
// The game index as the record commands see it. The commands that save, move, rename and
// delete games tell the index what changed through this interface; the program installs the
// real index (src/index) and everything else gets the stand-in that does nothing, so the
// record commands never depend on the index library.
//
// Paths are texts: file paths, folder paths (a folder given with one trailing backslash
// stands for everything below it) and virtual paths of library entries
// ("<library path>\<title>.zt"), none with a "\\?\" prefix.

#include "common/result.h"

#include <memory>
#include <string>
#include <vector>

namespace zentho::files {

class GameIndex {
 public:
  virtual ~GameIndex() = default;

  // Return at once; the work is chained after the previous background update and its
  // failure is reported later as an "app_event" (kind saved_game_index / renamed_ztl_index).
  virtual void schedule_index_update_after_save(const std::string& saved_path,
                                                const std::vector<std::string>& removed_paths) = 0;
  virtual void schedule_saved_game_index_update(const std::vector<std::string>& saved_paths,
                                                const std::vector<std::string>& removed_paths,
                                                bool from_library_add) = 0;
  virtual void schedule_renamed_ztl_index(const std::string& old_path,
                                          const std::string& new_path) = 0;

  // Awaited by the caller: ok, or the error text.
  virtual Status remove_paths_from_index(const std::vector<std::string>& paths) = 0;
  virtual Status check_partial_delete(const std::vector<std::string>& requested_paths) = 0;
  // Runs on the caller's thread (the property repair holds the update lock around it).
  virtual Status reindex_changed_files(const std::vector<std::string>& changed_paths,
                                       const std::vector<std::string>& removed_paths,
                                       bool from_library_add) = 0;
};

// The stand-in used until the real index is wired in: every call succeeds and does nothing.
class NullGameIndex final : public GameIndex {
 public:
  void schedule_index_update_after_save(const std::string&,
                                        const std::vector<std::string>&) override {}
  void schedule_saved_game_index_update(const std::vector<std::string>&,
                                        const std::vector<std::string>&, bool) override {}
  void schedule_renamed_ztl_index(const std::string&, const std::string&) override {}
  Status remove_paths_from_index(const std::vector<std::string>&) override { return ok_status(); }
  Status check_partial_delete(const std::vector<std::string>&) override { return ok_status(); }
  Status reindex_changed_files(const std::vector<std::string>&, const std::vector<std::string>&,
                               bool) override {
    return ok_status();
  }
};

}  // namespace zentho::files
