#pragma once
// The UCI face of Debian's fairy-stockfish: its UCCI mode counts ranks 0 to 9 as this program
// does, so only the handshake and the option lines differ. Used by the adapter program
// (adapter/fairy_uci_main.cpp) and by the choice of the default engine.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentho::engine {

// File name of the adapter program, beside the main program.
inline constexpr const char* kFairyAdapterName = "zentho-fairy-uci";

// What the adapter writes to fairy-stockfish before the program's first line: its hash
// table at the smallest size until the program's option block sets the user's.
inline constexpr const char* kIdleHashLine = "setoption name Hash value 1\n";

// The lines fairy-stockfish gets for one line of UCI from the program: "uci" becomes "ucci"
// followed by the xiangqi variant, "setoption name X Y value V" becomes "setoption X_Y V";
// everything else passes unchanged. A trailing "\r" is dropped.
std::vector<std::string> uci_to_ucci(std::string_view line);

// The line the program gets for one line of fairy-stockfish: "ucciok" becomes "uciok",
// "option X type …" becomes "option name X type …"; everything else passes unchanged.
std::string ucci_to_uci(std::string_view line);

// Debian's fairy-stockfish program (/usr/games, else /usr/bin), when it is installed.
std::optional<std::filesystem::path> find_fairy_stockfish();

}  // namespace zentho::engine
