#pragma once
// Which window may call which framework command ("plugin:<facility>|<command>").
//
// Four capability declarations name windows by label and grant permissions drawn from the
// permission catalogue (per facility: a default set and one allow-/deny- permission per
// command). They are resolved once into a map command key -> grants; a call runs only
// when a grant matches the calling page's origin and the window's label.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zentho::config {

// A compiled window-label pattern: '*' matches any run of characters, '?' one character,
// everything else itself. Every pattern the program declares is a plain label.
class LabelPattern {
 public:
  static Result<LabelPattern> compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

enum class PageOrigin { Local, Remote };

struct Grant {
  PageOrigin context = PageOrigin::Local;  // every declaration covers local pages only
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;  // always empty
};

// One facility of the catalogue: its key ("core:window", "store", ...), the commands it
// offers and the members of its default set (commands, or other sets as "key:default").
struct Facility {
  std::string key;
  std::string plugin;  // the name in the command key: "window", "store", ...
  std::vector<std::string> commands;
  std::vector<std::string> default_set;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

const std::vector<Facility>& permission_catalogue();
const std::vector<Capability>& capability_declarations();

class AccessControl {
 public:
  // Resolves the declarations against the catalogue; fails on an unknown permission or a
  // pattern that does not compile.
  static Result<AccessControl> resolve(const std::vector<Facility>& catalogue,
                                       const std::vector<Capability>& capabilities);

  // Framework commands: allowed when a grant of the key matches origin and label.
  bool allowed(std::string_view label, std::string_view command_key,
               PageOrigin origin = PageOrigin::Local) const;
  // The same, as the refusal the page receives: "Command <key> not allowed by ACL".
  Status check(std::string_view label, std::string_view command_key,
               PageOrigin origin = PageOrigin::Local) const;

  const std::map<std::string, std::vector<Grant>, std::less<>>& allowed_commands() const {
    return allowed_;
  }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
};

// The resolved tables of the program (built on first use).
const AccessControl& app_access_control();

// Whether `name` is a framework command (checked by the grants) or one of the program's.
bool is_framework_command(std::string_view name);

// Text refusing a program command from a download window.
inline constexpr std::string_view kDownloadWindowRefusal = "下载网页不能调用Zentho命令";
// Text refusing a program command from a page that is not one of ours.
inline constexpr std::string_view kRemotePageRefusal = "外部网页不能调用Zentho命令";

// The check of every call on the command channel: framework commands against the grants;
// the program's own commands only from local pages of windows that are not download
// windows. Answers the refusal text, or success.
Status check_command(std::string_view label, std::string_view command, PageOrigin origin);

// Convenience for the dispatcher.
inline bool command_allowed(std::string_view label, std::string_view command,
                            PageOrigin origin = PageOrigin::Local) {
  return check_command(label, command, origin).ok();
}

}  // namespace zentho::config
