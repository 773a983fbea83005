// A scripted UCI engine for tests. Usage: fake_engine SCENARIO_FILE
//
// The scenario holds one directive per line ("#" starts a comment). Texts take the escapes
// \r \n \t \\ and \xNN (raw bytes, for invalid UTF-8).
//   transcript PATH     append every line received to PATH
//   id_lines N          print N "option name ..." lines before "uciok"
//   uciok TEXT|never    the reply to "uci" (default "uciok")
//   readyok TEXT|never  the reply to "isready" (default "readyok")
//   crlf                end every printed line with "\r\n"
//   info TEXT           a line printed for every "go" (in order; may repeat)
//   repeat N            print the info lines N times per "go"
//   raw TEXT            bytes printed as they are before the info lines of a "go"
//   bestmove TEXT       the final line of a search (default "bestmove h2e2")
//   die_after N         exit instead of printing line N + 1
//   die_on_go           exit on "go" after printing the info lines
//   hang_on_go          on "go" print the info lines, then never answer again
//   close_on_go         on "go" print the info lines, close the output and live on
//   delay_ms N          pause before each line printed during a search
//   print_pid PATH      write the process id to PATH at start
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'r') out += '\r';
    else if (c == 'n') out += '\n';
    else if (c == 't') out += '\t';
    else if (c == 'x' && i + 2 < s.size() + 1) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else out += c;
  }
  return out;
}

struct Scenario {
  std::string transcript;
  int id_lines = 0;
  std::string uciok = "uciok";
  std::string readyok = "readyok";
  bool crlf = false;
  std::vector<std::string> infos;
  int repeat = 1;
  std::string raw;
  std::string bestmove = "bestmove h2e2";
  long die_after = -1;
  bool die_on_go = false;
  bool close_on_go = false;
  bool hang_on_go = false;
  int delay_ms = 0;
  std::string print_pid;
};

Scenario g;
long g_printed = 0;

void out_line(const std::string& text) {
  if (g.die_after >= 0 && g_printed >= g.die_after) std::_Exit(0);
  std::string line = text + (g.crlf ? "\r\n" : "\n");
  (void)!::write(1, line.data(), line.size());
  ++g_printed;
}

void search_lines() {
  if (!g.raw.empty()) (void)!::write(1, g.raw.data(), g.raw.size());
  for (int r = 0; r < g.repeat; ++r)
    for (const auto& l : g.infos) {
      if (g.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(g.delay_ms));
      out_line(l);
    }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ifstream in(argv[1]);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto sp = line.find(' ');
    std::string key = line.substr(0, sp);
    std::string val = sp == std::string::npos ? "" : unescape(line.substr(sp + 1));
    if (key == "transcript") g.transcript = val;
    else if (key == "id_lines") g.id_lines = std::stoi(val);
    else if (key == "uciok") g.uciok = val;
    else if (key == "readyok") g.readyok = val;
    else if (key == "crlf") g.crlf = true;
    else if (key == "info") g.infos.push_back(val);
    else if (key == "repeat") g.repeat = std::stoi(val);
    else if (key == "raw") g.raw = val;
    else if (key == "bestmove") g.bestmove = val;
    else if (key == "die_after") g.die_after = std::stol(val);
    else if (key == "die_on_go") g.die_on_go = true;
    else if (key == "close_on_go") g.close_on_go = true;
    else if (key == "hang_on_go") g.hang_on_go = true;
    else if (key == "delay_ms") g.delay_ms = std::stoi(val);
    else if (key == "print_pid") g.print_pid = val;
  }
  if (!g.print_pid.empty()) std::ofstream(g.print_pid) << ::getpid() << "\n";
  std::ofstream transcript;
  if (!g.transcript.empty()) transcript.open(g.transcript, std::ios::app);
  bool infinite = false;
  while (std::getline(std::cin, line)) {
    if (transcript.is_open()) {
      transcript << line << "\n";
      transcript.flush();
    }
    if (line == "uci") {
      for (int i = 0; i < g.id_lines; ++i) out_line("option name Fake" + std::to_string(i) + " type spin default 1 min 1 max 9");
      if (g.uciok != "never") out_line(g.uciok);
    } else if (line == "isready") {
      if (g.readyok != "never") out_line(g.readyok);
    } else if (line.rfind("go", 0) == 0) {
      search_lines();
      if (g.die_on_go) std::_Exit(3);
      if (g.close_on_go) {
        std::fflush(stdout);
        std::cout.flush();
        ::close(1);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      }
      if (g.hang_on_go) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      }
      infinite = line.find("infinite") != std::string::npos;
      if (!infinite) out_line(g.bestmove);
    } else if (line == "stop") {
      if (infinite) out_line(g.bestmove);
      infinite = false;
    } else if (line == "quit") {
      return 0;
    }
  }
  return 0;
}
