// mate_check's answers for the positions on standard input (one FEN a line), to compare two
// builds of the mate search: one line per position and mode on standard output,
// "FEN|exact|answer" with exact 1 or 0 and the answer as JSON; the time of each search on
// standard error. mate_answers.sh collects the positions from the record fixtures and
// compares two builds.
//
//   mate_answers [--max-moves N] < fens.txt

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "records/chess_mate.h"

using namespace zentho::records;

int main(int argc, char** argv) {
  int max_moves = 30;
  if (argc == 3 && std::string(argv[1]) == "--max-moves") max_moves = std::atoi(argv[2]);
  if (max_moves < 1 || max_moves > 255 || (argc != 1 && argc != 3)) {
    std::fprintf(stderr, "usage: mate_answers [--max-moves 1..255] < fens.txt\n");
    return 2;
  }
  std::string fen;
  while (std::getline(std::cin, fen)) {
    if (fen.empty()) continue;
    for (const bool exact : {true, false}) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto r = mate_check_report(fen, std::nullopt, static_cast<std::uint8_t>(max_moves), exact);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      std::printf("%s|%d|%s\n", fen.c_str(), exact ? 1 : 0, r.ok() ? r.value().dump().c_str() : r.error().c_str());
      std::fprintf(stderr, "%8.1f ms  %s%s\n", ms, fen.c_str(), exact ? " exact" : "");
    }
    std::fflush(stdout);
  }
  return 0;
}
